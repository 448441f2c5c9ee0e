#include "server/memory_trimmer.h"

#include <malloc.h>

namespace server {

MemoryTrimmer::Allocator MemoryTrimmer::Malloc() {
  return Allocator{[] { return static_cast<size_t>(mallinfo2().fordblks); },
                   [] { malloc_trim(0); }};
}

MemoryTrimmer::MemoryTrimmer(Options options, Allocator allocator)
    : options_(options), allocator_(std::move(allocator)), thread_([this] { Run(); }) {}

MemoryTrimmer::~MemoryTrimmer() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void MemoryTrimmer::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!wake_.wait_for(lock, options_.period, [this] { return stopping_; })) {
    lock.unlock();
    // Both walk every arena under its lock, which is why this runs here, once a period, and
    // not where the memory is freed.
    if (allocator_.free_bytes() > options_.hold_bytes) allocator_.trim();
    lock.lock();
  }
}

}  // namespace server
