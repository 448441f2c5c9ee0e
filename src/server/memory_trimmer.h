#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>

namespace server {

/// Gives freed memory back to the system, from one thread of its own. The allocator keeps
/// what calls free for the next calls (see the shell's start-up); after a burst of large calls
/// that would hold hundreds of megabytes for nobody. Every `period` the trimmer looks at how
/// much freed memory the allocator holds and, beyond `hold_bytes`, trims it.
class MemoryTrimmer {
 public:
  struct Options {
    std::chrono::milliseconds period{10000};
    size_t hold_bytes = size_t{64} << 20;
  };
  /// What the trimmer asks of the allocator.
  struct Allocator {
    /// Freed memory the allocator holds, in bytes.
    std::function<size_t()> free_bytes;
    /// Hands as much of it as it can back to the system.
    std::function<void()> trim;
  };
  /// glibc's malloc: mallinfo2's free bytes, malloc_trim(0).
  static Allocator Malloc();

  explicit MemoryTrimmer(Options options, Allocator allocator = Malloc());
  /// Stops the thread; a trim under way is finished first.
  ~MemoryTrimmer();
  MemoryTrimmer(const MemoryTrimmer&) = delete;
  MemoryTrimmer& operator=(const MemoryTrimmer&) = delete;

 private:
  void Run();

  const Options options_;
  const Allocator allocator_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;  ///< under mutex_
  std::thread thread_;     ///< last: started once everything it uses exists
};

}  // namespace server
