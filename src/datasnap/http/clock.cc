/*
 * Supplies monotonic time through one stateless clock, created on first use and shared by every
 * caller.
 */
#include "datasnap/http/clock.h"

namespace datasnap::http {
namespace {

class SteadyClock : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::steady_clock::now(); }
};

}  // namespace

std::shared_ptr<const Clock> Clock::Steady() {
  static const auto clock = std::make_shared<SteadyClock>();
  return clock;
}

}  // namespace datasnap::http
