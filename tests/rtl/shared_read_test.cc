#include "rtl/shared_read.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

/// A read that counts itself and, while `hold` is set, waits until it is let go.
struct Reads {
  std::atomic<int> begun{0};
  std::atomic<bool> hold{false};
  std::atomic<bool> fail_next{false};
  int Read() {
    const int n = ++begun;
    while (hold) std::this_thread::sleep_for(1ms);
    if (fail_next.exchange(false))
      throw std::runtime_error("read " + std::to_string(n) + " failed");
    return n;
  }
  void AwaitBegun(int n) {
    while (begun < n) std::this_thread::sleep_for(1ms);
  }
};

TEST(SharedRead, CallersThatComeDuringAReadShareTheNextOneAndNeverTakeAnEarlierResult) {
  rtl::SharedRead<int> shared;
  Reads reads;
  auto get = [&] { return shared.Get([&] { return reads.Read(); }); };

  EXPECT_EQ(get(), 1);  // alone: its own read

  reads.hold = true;
  auto first = std::async(std::launch::async, get);
  reads.AwaitBegun(2);  // read 2 runs for `first`; these come after it began
  std::vector<std::future<int>> later;
  for (int i = 0; i < 5; ++i) later.push_back(std::async(std::launch::async, get));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(reads.begun, 2) << "a caller read while another read ran";
  reads.hold = false;
  EXPECT_EQ(first.get(), 2);
  for (auto& f : later) EXPECT_GE(f.get(), 3) << "took a read begun before it came";
  // They share: one read for all five (two, should one of them come late).
  EXPECT_LE(reads.begun, 4);
}

TEST(SharedRead, AFailedReadFailsOnlyItsCallerAndTheWaitingOnesReadAgain) {
  rtl::SharedRead<int> shared;
  Reads reads;
  auto get = [&] { return shared.Get([&] { return reads.Read(); }); };

  reads.hold = true;
  reads.fail_next = true;
  auto failing = std::async(std::launch::async, get);
  reads.AwaitBegun(1);
  std::vector<std::future<int>> waiting;
  for (int i = 0; i < 3; ++i) waiting.push_back(std::async(std::launch::async, get));
  std::this_thread::sleep_for(20ms);
  reads.hold = false;
  EXPECT_THROW(failing.get(), std::runtime_error);
  for (auto& f : waiting) EXPECT_GE(f.get(), 2);
  EXPECT_LE(reads.begun, 3);
}

}  // namespace
