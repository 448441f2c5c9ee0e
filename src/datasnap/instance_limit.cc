/*
 * Hands out slots counted per channel and in total under one mutex. Acquire waits until Available
 * agrees, then returns a shared_ptr whose deleter calls Release, which lowers both counts and
 * wakes the waiters. The object must outlive its slots, since the deleter calls back into it.
 */
#include "datasnap/instance_limit.h"

#include <algorithm>
#include <string>

#include "datasnap/dbx_errors.h"

namespace datasnap {

InstanceLimit::InstanceLimit(Options options) : options_(options) {}

bool InstanceLimit::Available(size_t channel) const {
  if (total_ >= options_.max_instances) return false;
  // What the other channels may still claim of their reserves stays free.
  size_t kept = 0;
  for (size_t c = 0; c < used_.size(); ++c) {
    if (c != channel && used_[c] < options_.reserve_per_channel) {
      kept += options_.reserve_per_channel - used_[c];
    }
  }
  // Below its own reserve a channel needs only a free slot. Beyond it, with 100 slots and 6 kept,
  // 94 taken refuses (6 > 6 fails) and 93 taken admits (7 > 6).
  return used_[channel] < options_.reserve_per_channel || options_.max_instances - total_ > kept;
}

InstanceLimit::Slot InstanceLimit::Acquire(Channel which) {
  const size_t channel = static_cast<size_t>(which);
  std::unique_lock<std::mutex> lock(mutex_);
  if (!freed_.wait_for(lock, options_.wait, [&] { return Available(channel); })) {
    throw DbxError(dbx_code::kMethodFailed, "The server is serving as many clients as it may (" +
                                                std::to_string(options_.max_instances) +
                                                "); try again later");
  }
  ++used_[channel];
  ++total_;
  // The slot's deleter gives it back; the pointer itself carries nothing.
  return Slot(static_cast<void*>(this), [this, channel](void*) { Release(channel); });
}

void InstanceLimit::Release(size_t channel) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    --used_[channel];
    --total_;
  }
  // Waiters may test different channels, so waking just one could pick a caller that still has to
  // wait.
  freed_.notify_all();
}

size_t InstanceLimit::live() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return total_;
}

size_t InstanceLimit::live(Channel channel) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return used_[static_cast<size_t>(channel)];
}

}  // namespace datasnap
