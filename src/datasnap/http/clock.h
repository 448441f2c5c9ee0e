#pragma once

#include <chrono>
#include <memory>

namespace datasnap::http {

/// The time source of session timeouts. Tests swap in a clock they move by hand, so a session can
/// expire without waiting for it.
class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;

  /// The process's monotonic clock.
  static std::shared_ptr<const Clock> Steady();
};

}  // namespace datasnap::http
