#pragma once

#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace rtl {

/// A read whose result serves every caller that came before the read began: callers that come
/// while one runs wait for it to end and then share the next one, which the first of them runs.
/// So many callers at once cost about two reads, not one each, and no caller takes a result
/// read before it came. Each waiting caller is woken once, by the caller that read for it.
///
/// A read that fails fails only its own caller; the callers waiting for it ask again, as if it
/// had not run. Thread-safe.
template <class T>
class SharedRead {
 public:
  /// A result read after this call began: by `read` on this thread, or by another caller's.
  T Get(const std::function<T()>& read) {
    for (;;) {
      Waiter me;
      std::vector<Waiter*> served;  // the callers this one reads for, when it reads
      {
        std::unique_lock lock(mutex_);
        if (running_) {
          next_.push_back(&me);
          lock.unlock();
          me.Wait();
          if (me.result) return *me.result;
          if (!me.lead) continue;  // the read it waited for failed: ask again
          served = std::move(me.served);
        } else {
          running_ = true;
        }
      }
      std::optional<T> got;
      std::exception_ptr failure;
      try {
        got.emplace(read());
      } catch (...) {
        failure = std::current_exception();
      }
      std::shared_ptr<const T> result = got ? std::make_shared<const T>(*got) : nullptr;
      // The callers that came while this read ran get the next read: the first of them runs it.
      Waiter* next_reader = nullptr;
      {
        std::lock_guard lock(mutex_);
        if (next_.empty()) {
          running_ = false;
        } else {
          next_reader = next_.front();
          next_reader->served.assign(next_.begin() + 1, next_.end());
          next_.clear();
        }
      }
      // Each woken caller may return and be gone at once: nothing of it is touched after.
      for (Waiter* w : served) {
        w->result = result;
        w->Wake();
      }
      if (next_reader) {
        next_reader->lead = true;
        next_reader->Wake();
      }
      if (failure) std::rethrow_exception(failure);
      return std::move(*got);
    }
  }

 private:
  /// A caller waiting for a read: it sleeps in the kernel at once (a semaphore would spin and
  /// yield first, which on a busy machine takes the cores the reads need).
  struct Waiter {
    void Wait() {
      std::unique_lock lock(mutex);
      woken.wait(lock, [this] { return ready; });
    }
    /// Under the lock, so that the waiter cannot return before the notification is made.
    void Wake() {
      std::lock_guard lock(mutex);
      ready = true;
      woken.notify_one();
    }
    std::mutex mutex;
    std::condition_variable woken;
    bool ready = false;
    /// Set for a caller served by another's read; null when that read failed.
    std::shared_ptr<const T> result;
    /// Set for the caller that is to run the next read, with the callers it reads for.
    bool lead = false;
    std::vector<Waiter*> served;
  };

  std::mutex mutex_;
  /// A read is running, or about to (its reader woken but not yet reading).
  bool running_ = false;
  /// Callers that came while the read ran: the next read is theirs.
  std::vector<Waiter*> next_;
};

}  // namespace rtl
