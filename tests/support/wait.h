#pragma once

#include <chrono>
#include <thread>
#include <utility>

namespace testing_support {

/// Asks `done` every `period` until it answers true or `within` has passed, and asks once more
/// at the deadline. True when it answered true.
template <class Pred>
bool Eventually(Pred&& done, std::chrono::milliseconds within = std::chrono::seconds(5),
                std::chrono::milliseconds period = std::chrono::milliseconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(period);
  }
  return done();
}

/// Reads `read()` every `period` until it gives `want` or `within` has passed; returns the last
/// value read, so that a failed comparison shows where the value stopped.
template <class T, class Read>
auto WaitForValue(const T& want, Read&& read,
                  std::chrono::milliseconds within = std::chrono::seconds(10),
                  std::chrono::milliseconds period = std::chrono::milliseconds(50)) {
  auto value = read();
  Eventually([&] { return (value = read()) == want; }, within, period);
  return value;
}

}  // namespace testing_support
