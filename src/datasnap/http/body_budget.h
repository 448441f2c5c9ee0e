#pragma once

#include <atomic>
#include <cstddef>

namespace datasnap::http {

/// The request-body bytes the whole service may hold at once. Each body takes a Charge and
/// raises it before its bytes come; the charge goes back when the body is gone, wherever it
/// went (a call, a tunnel session's queue). Thread-safe.
class BodyBudget {
 public:
  /// `limit` 0: no limit.
  explicit BodyBudget(size_t limit) : limit_(limit) {}
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  /// What one body holds of a budget; move-only, given back when it goes. A charge of no budget
  /// may grow without bound.
  class Charge {
   public:
    Charge() = default;
    explicit Charge(BodyBudget& budget) : budget_(&budget) {}
    Charge(Charge&& other) noexcept : budget_(other.budget_), bytes_(other.bytes_) {
      other.budget_ = nullptr;
      other.bytes_ = 0;
    }
    Charge& operator=(Charge&& other) noexcept {
      if (this != &other) {
        Release();
        budget_ = other.budget_;
        bytes_ = other.bytes_;
        other.budget_ = nullptr;
        other.bytes_ = 0;
      }
      return *this;
    }
    ~Charge() { Release(); }

    /// Raises the charge to `total` bytes; false, with nothing changed, when the budget has not
    /// that much left. A smaller `total` changes nothing.
    bool Reserve(size_t total) {
      if (total <= bytes_) return true;
      if (budget_ && !budget_->Take(total - bytes_)) return false;
      bytes_ = total;
      return true;
    }
    size_t bytes() const { return bytes_; }
    /// Gives everything back.
    void Release() {
      if (budget_ && bytes_) budget_->Give(bytes_);
      bytes_ = 0;
    }

   private:
    BodyBudget* budget_ = nullptr;
    size_t bytes_ = 0;
  };

  Charge Open() { return Charge(*this); }
  /// Whether `n` bytes more would fit right now.
  bool Fits(size_t n) const {
    const size_t used = used_.load(std::memory_order_relaxed);
    return limit_ == 0 || (n <= limit_ && used <= limit_ - n);
  }
  /// Bytes charged right now.
  size_t in_use() const { return used_.load(std::memory_order_relaxed); }

 private:
  bool Take(size_t n) {
    size_t used = used_.load(std::memory_order_relaxed);
    do {
      if (limit_ && (n > limit_ || used > limit_ - n)) return false;
    } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
    return true;
  }
  void Give(size_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }

  const size_t limit_;
  std::atomic<size_t> used_{0};
};

}  // namespace datasnap::http
