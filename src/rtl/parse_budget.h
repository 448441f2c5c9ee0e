#pragma once

#include <cstddef>
#include <limits>

namespace rtl {

/// What a parse may allocate: `factor` × the size of its input + `constant` bytes. The parser
/// takes from the budget what it is about to allocate and, when that does not fit, fails with
/// its usual error instead, so no input costs more than a fixed multiple of its own size.
class ParseBudget {
 public:
  constexpr ParseBudget(size_t input_bytes, size_t factor, size_t constant)
      : left_(factor != 0 && input_bytes > (kMost - constant) / factor
                  ? kMost
                  : input_bytes * factor + constant) {}

  /// Takes `bytes`; false, taking nothing, when fewer are left.
  [[nodiscard]] constexpr bool Take(size_t bytes) {
    if (bytes > left_) return false;
    left_ -= bytes;
    return true;
  }
  /// Takes `count` items of `each` bytes.
  [[nodiscard]] constexpr bool Take(size_t count, size_t each) {
    return each == 0 || (count <= left_ / each && Take(count * each));
  }
  /// Gives back what was taken for memory freed before the parse ended.
  constexpr void Give(size_t bytes) { left_ = bytes > kMost - left_ ? kMost : left_ + bytes; }

  constexpr size_t left() const { return left_; }

 private:
  static constexpr size_t kMost = std::numeric_limits<size_t>::max();
  size_t left_;
};

}  // namespace rtl
