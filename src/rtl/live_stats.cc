/*
 * Keeps call counts in one flat array of atomics and durations in one histogram per transport,
 * both sized by SetShape and then updated without a lock. Readers load each counter separately, so
 * totals taken while calls end are no single snapshot. Only the last error's text sits behind a
 * mutex.
 */
#include "rtl/live_stats.h"

#include <algorithm>

namespace rtl {

// Replaces plain, unsynchronised pointers and sizes, hence the need for quiet. With 3 methods and
// 2 transports, slots is (3 + 1) * 2 * 2 = 16.
void LiveStats::SetShape(size_t transports, size_t methods) {
  // One row per method and one for the unknown ones.
  const size_t slots = (methods + 1) * transports * 2;
  auto fresh = std::make_unique<std::atomic<uint64_t>[]>(slots);
  for (size_t i = 0; i < slots; ++i) fresh[i].store(0, std::memory_order_relaxed);
  calls_ = std::move(fresh);
  durations_ = std::make_unique<Histogram[]>(transports);
  transports_ = transports;
  methods_ = methods;
}

void LiveStats::CallEnded(size_t transport, size_t method, bool ok,
                          std::chrono::nanoseconds took) noexcept {
  // Before SetShape both sizes are 0, so this also keeps the null arrays from being touched.
  if (!Counted(transport, method)) return;
  calls_[Slot(transport, method, ok)].fetch_add(1, std::memory_order_relaxed);
  const double seconds = std::chrono::duration<double>(took).count();
  // The first bound not below the duration: 3 ms gives index 3 (0.005), 12 s gives 14, the last
  // bucket.
  const size_t bucket = static_cast<size_t>(
      std::lower_bound(kDurationBounds.begin(), kDurationBounds.end(), seconds) -
      kDurationBounds.begin());
  Histogram& h = durations_[transport];
  h.buckets[bucket].fetch_add(1, std::memory_order_relaxed);
  // A negative duration would wrap to a huge unsigned number.
  h.nanoseconds.fetch_add(static_cast<uint64_t>(std::max<int64_t>(0, took.count())),
                          std::memory_order_relaxed);
}

void LiveStats::NoteError(std::string_view text) noexcept {
  try {
    // Copied before locking, so the allocation holds up no reader.
    LastError e{std::string(text), std::chrono::system_clock::now()};
    std::lock_guard lock(error_mutex_);
    last_error_ = std::move(e);
  } catch (...) {
    // No memory for the text: the earlier one stays.
  }
}

uint64_t LiveStats::calls(size_t transport, size_t method, bool ok) const {
  if (!Counted(transport, method)) return 0;
  return calls_[Slot(transport, method, ok)].load(std::memory_order_relaxed);
}

uint64_t LiveStats::calls(bool ok) const {
  uint64_t total = 0;
  for (size_t m = 0; m < methods_; ++m) {
    for (size_t t = 0; t < transports_; ++t) total += calls(t, m, ok);
  }
  // The unknown row lies outside 0..methods_ - 1, so the loop above misses it.
  for (size_t t = 0; t < transports_; ++t) total += calls(t, kUnknownMethod, ok);
  return total;
}

LiveStats::Durations LiveStats::durations(size_t transport) const {
  Durations d;
  if (transport >= transports_) return d;
  const Histogram& h = durations_[transport];
  for (size_t i = 0; i < d.buckets.size(); ++i) {
    d.buckets[i] = h.buckets[i].load(std::memory_order_relaxed);
    // Summed from the loaded buckets, so count always matches them; seconds may differ by calls
    // just ending.
    d.count += d.buckets[i];
  }
  d.seconds = static_cast<double>(h.nanoseconds.load(std::memory_order_relaxed)) / 1e9;
  return d;
}

std::optional<LiveStats::LastError> LiveStats::last_error() const {
  std::lock_guard lock(error_mutex_);
  return last_error_;
}

}  // namespace rtl
