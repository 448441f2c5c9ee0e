#include "server/memory_trimmer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using namespace std::chrono_literals;
using server::MemoryTrimmer;

TEST(MemoryTrimmer, TrimsOnlyWhileMuchIsFreeAndStopsWithItsOwner) {
  std::atomic<size_t> free_bytes{100};
  std::atomic<int> asked{0}, trims{0};
  {
    MemoryTrimmer trimmer({5ms, 1000}, {[&] {
                                          ++asked;
                                          return free_bytes.load();
                                        },
                                        [&] {
                                          ++trims;
                                          free_bytes = 0;
                                        }});
    while (asked < 3) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(trims, 0);  // little is free
    free_bytes = 5000;
    while (free_bytes != 0) std::this_thread::sleep_for(1ms);
    const int after = asked;
    while (asked < after + 3) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(trims, 1);  // nothing more to give back
  }
}

TEST(MemoryTrimmer, StopsWithoutWaitingForItsPeriod) {
  // A period longer than the test's timeout: only a stop that wakes the thread lets it end.
  MemoryTrimmer trimmer({std::chrono::hours(1), 0}, MemoryTrimmer::Malloc());
}

}  // namespace
