// The call threads both transports share: how many run, how long they stay, what Shutdown does.

#include "datasnap/call_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// These tests drive a real call pool through Post, thread_count and Shutdown, and hold its threads
// busy with promises the test releases itself. Tasks report back through atomics or a locked
// vector. Because they finish on other threads, results are polled for with a deadline, except
// after Shutdown, where they are checked at once.
constexpr datasnap::CallPool::Reports kReports{"a test call is refused",
                                               "a test call thread goes on"};

/// Polls `done` for up to five seconds.
template <class F>
bool Eventually(F done) {
  for (auto until = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(2ms)) {
    if (done()) return true;
  }
  // One last look after the deadline, so a condition that came true during the final sleep still
  // counts.
  return done();
}

TEST(CallPool, TasksBeyondTheLimitWaitTheirTurnInOrder) {
  datasnap::CallPool pool(1, std::nullopt, kReports);
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::mutex mutex;
  std::vector<int> order;
  // This task occupies the only thread until the gate opens, so the three posted next must queue:
  // thread_count stays 1 and they run as 0, 1, 2.
  ASSERT_TRUE(pool.Post([gate] { gate.wait(); }));
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(pool.Post([&, i] {
      std::lock_guard lock(mutex);
      order.push_back(i);
    }));
  }
  EXPECT_EQ(pool.thread_count(), 1u);
  release.set_value();
  EXPECT_TRUE(Eventually([&] {
    std::lock_guard lock(mutex);
    return order.size() == 3;
  }));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

TEST(CallPool, IdleThreadsEndOnlyWhenTheyHaveATimeout) {
  for (bool timeout : {true, false}) {
    SCOPED_TRACE(timeout ? "timeout" : "no timeout");
    datasnap::CallPool pool(4, timeout ? std::optional(20ms) : std::nullopt, kReports);
    std::atomic<int> ran{0};
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    for (int i = 0; i < 3; ++i) {
      // Each task blocks on the gate, so no thread is idle when the next one is posted: three
      // tasks need three threads, under the limit of four.
      ASSERT_TRUE(pool.Post([&, gate] {
        gate.wait();
        ++ran;
      }));
    }
    EXPECT_EQ(pool.thread_count(), 3u);
    release.set_value();
    ASSERT_TRUE(Eventually([&] { return ran == 3; }));
    if (timeout) {
      // The tasks being done does not mean their threads have ended; that takes another 20 ms
      // idle, hence a second poll.
      EXPECT_TRUE(Eventually([&] { return pool.thread_count() == 0; }));
      // A task after the threads ended makes a new one.
      ASSERT_TRUE(pool.Post([&] { ++ran; }));
      EXPECT_TRUE(Eventually([&] { return ran == 4; }));
    } else {
      // Five times the timeout of the other case, long enough for a thread that wrongly ends to
      // show.
      std::this_thread::sleep_for(100ms);
      EXPECT_EQ(pool.thread_count(), 3u);
    }
  }
}

TEST(CallPool, ShutdownFinishesRunningTasksDropsQueuedOnesAndRefusesNewOnes) {
  datasnap::CallPool pool(1, std::nullopt, kReports);
  std::promise<void> started;
  std::atomic<bool> finished{false};
  std::atomic<bool> queued_ran{false};
  auto held = std::make_shared<int>(0);
  ASSERT_TRUE(pool.Post([&] {
    started.set_value();
    std::this_thread::sleep_for(50ms);
    finished = true;
  }));
  ASSERT_TRUE(pool.Post([&, held] { queued_ran = true; }));
  // Without this wait Shutdown could come while the first task is still queued, and drop it too.
  started.get_future().wait();
  pool.Shutdown();
  EXPECT_TRUE(finished);
  EXPECT_FALSE(queued_ran);
  EXPECT_EQ(held.use_count(), 1);  // the dropped task let go of what it held
  EXPECT_FALSE(pool.Post([held] {}));
  EXPECT_EQ(held.use_count(), 1);  // and so did the refused one, before Post returned
  EXPECT_EQ(pool.thread_count(), 0u);
}

TEST(CallPool, ATaskThatThrowsEndsOnlyItself) {
  datasnap::CallPool pool(1, std::nullopt, kReports);
  std::atomic<bool> next{false};
  ASSERT_TRUE(pool.Post([] { throw std::runtime_error("task failure"); }));
  // With a limit of one, this task runs only if the throw did not leave the single place taken.
  ASSERT_TRUE(pool.Post([&] { next = true; }));
  EXPECT_TRUE(Eventually([&] { return next.load(); }));
  EXPECT_EQ(pool.thread_count(), 1u);
}

}  // namespace
