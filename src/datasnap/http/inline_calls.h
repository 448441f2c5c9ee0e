#pragma once

#include <atomic>
#include <cstddef>

namespace datasnap::http {

/// How many calls run on socket threads right now, bounded so that threads are always left for
/// the sockets. Thread-safe.
class InlineCalls {
 public:
  explicit InlineCalls(size_t limit) : limit_(limit) {}

  /// One call's place while it runs; true when it got one, and given back when it goes.
  class Slot {
   public:
    explicit Slot(InlineCalls& calls) : calls_(calls), taken_(calls.TryEnter()) {}
    ~Slot() {
      if (taken_) calls_.running_.fetch_sub(1, std::memory_order_release);
    }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    explicit operator bool() const { return taken_; }

   private:
    InlineCalls& calls_;
    const bool taken_;
  };

 private:
  bool TryEnter() {
    size_t n = running_.load(std::memory_order_relaxed);
    while (n < limit_) {
      if (running_.compare_exchange_weak(n, n + 1, std::memory_order_acquire)) return true;
    }
    return false;
  }

  const size_t limit_;
  std::atomic<size_t> running_{0};
};

}  // namespace datasnap::http
