#pragma once

#include <atomic>
#include <cstddef>

namespace rtl {

/// Bytes that many holders together may take of one ceiling: each holder keeps a Charge, raises
/// it before it takes the memory, and lowers it or lets it go when the memory is gone. A holder
/// that finds no room is refused; the others go on. Thread-safe.
class ByteBudget {
 public:
  /// `limit` 0: no limit.
  explicit ByteBudget(size_t limit = 0) : limit_(limit) {}
  ByteBudget(const ByteBudget&) = delete;
  ByteBudget& operator=(const ByteBudget&) = delete;

  /// What one holder has of a budget; move-only, given back when it goes. A charge of no budget
  /// always fits.
  class Charge {
   public:
    Charge() = default;
    explicit Charge(ByteBudget* budget) : budget_(budget) {}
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

    /// Sets the charge to `total` bytes: a lower one gives the difference back at once, a higher
    /// one is false, with nothing changed, when the budget has not that much left.
    bool Set(size_t total) {
      if (total < bytes_) {
        if (budget_) budget_->Give(bytes_ - total);
        bytes_ = total;
        return true;
      }
      if (total == bytes_) return true;
      if (budget_ && !budget_->Take(total - bytes_)) return false;
      bytes_ = total;
      return true;
    }
    /// Raises the charge to `total` bytes; false, with nothing changed, when the budget has not
    /// that much left. A smaller `total` changes nothing.
    bool Reserve(size_t total) { return total <= bytes_ || Set(total); }
    size_t bytes() const { return bytes_; }
    void Release() { Set(0); }

   private:
    ByteBudget* budget_ = nullptr;
    size_t bytes_ = 0;
  };

  Charge Open() { return Charge(this); }
  /// Whether `n` bytes more would fit right now.
  bool Fits(size_t n) const {
    const size_t used = used_.load(std::memory_order_relaxed);
    return limit_ == 0 || (n <= limit_ && used <= limit_ - n);
  }
  /// Bytes charged right now.
  size_t in_use() const { return used_.load(std::memory_order_relaxed); }
  size_t limit() const { return limit_; }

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

}  // namespace rtl
