#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

namespace rtl {

/// A read whose result serves every caller that came before the read began: callers that come
/// while one runs wait for it to end and then share the next one. So many callers at once cost
/// about two reads, not one each, and no caller takes a result read before it came.
///
/// A read that fails fails only its own caller; the callers waiting for it go on as if it had
/// not run, and one of them reads next. Thread-safe.
template <class T>
class SharedRead {
 public:
  /// A result read after this call began: by `read` on this thread, or by another caller's.
  T Get(const std::function<T()>& read) {
    std::unique_lock lock(mutex_);
    // Any read that starts from now on will do; one running now began too early.
    const uint64_t mine = started_ + 1;
    for (;;) {
      if (finished_ >= mine) return *result_;
      if (!running_) break;
      done_.wait(lock);
    }
    running_ = true;
    const uint64_t run = ++started_;
    lock.unlock();
    std::optional<T> got;
    std::exception_ptr failure;
    try {
      got.emplace(read());
    } catch (...) {
      failure = std::current_exception();
    }
    lock.lock();
    running_ = false;
    if (got) {
      result_ = *got;
      finished_ = run;
    }
    done_.notify_all();
    if (failure) std::rethrow_exception(failure);
    return std::move(*got);
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  /// The number of the last read begun, and of the last one that gave a result (result_).
  uint64_t started_ = 0;
  uint64_t finished_ = 0;
  bool running_ = false;
  std::optional<T> result_;
};

}  // namespace rtl
