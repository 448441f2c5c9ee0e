/*
 * Checks how a cap on live instances is shared between channels and how sessions run into it.
 * Slots are owning handles: a call to Acquire adds to the live count, and destroying or resetting
 * the slot takes it off again. An Acquire that finds no room waits for the configured time and
 * then throws DbxError.
 */
#include "datasnap/instance_limit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "datasnap/method_table.h"
#include "datasnap/session.h"
#include "fake_methods.h"

namespace datasnap {
namespace {

using namespace std::chrono_literals;

// Five slots in all, one reserved per channel; the short default wait keeps the expected refusals
// quick.
InstanceLimit::Options Small(std::chrono::milliseconds wait = 20ms) {
  return InstanceLimit::Options{5, 1, wait};
}

TEST(InstanceLimit, OneChannelCannotTakeTheOthersReserves) {
  InstanceLimit limit(Small());
  std::vector<InstanceLimit::Slot> held;
  // Five in all, one kept for each of the other two channels: TCP gets three.
  for (int i = 0; i < 3; ++i) held.push_back(limit.Acquire(Channel::kTcp));
  // Two slots are still free, but both are reserved, one for kRest and one for kTunnel.
  EXPECT_THROW(limit.Acquire(Channel::kTcp), DbxError);
  held.push_back(limit.Acquire(Channel::kRest));
  held.push_back(limit.Acquire(Channel::kTunnel));
  EXPECT_EQ(limit.live(), 5u);
  for (Channel c : {Channel::kTcp, Channel::kRest, Channel::kTunnel}) {
    EXPECT_THROW(limit.Acquire(c), DbxError);
  }
  // A slot given back goes to whoever asks next, within its channel's bounds.
  held.erase(held.begin());
  EXPECT_EQ(limit.live(Channel::kTcp), 2u);
  held.push_back(limit.Acquire(Channel::kRest));
  EXPECT_EQ(limit.live(), 5u);
}

TEST(InstanceLimit, AWaitingCallerTakesTheFirstSlotThatComesFree) {
  InstanceLimit limit(Small(10s));
  std::vector<InstanceLimit::Slot> held;
  for (int i = 0; i < 3; ++i) held.push_back(limit.Acquire(Channel::kTcp));
  // The 10s wait far outlasts the 50ms sleep, so Acquire can return only through this release. The
  // main thread leaves `held` alone until the join.
  std::thread release([&] {
    std::this_thread::sleep_for(50ms);
    held.front().reset();
  });
  InstanceLimit::Slot got = limit.Acquire(Channel::kTcp);  // waits for the release
  release.join();
  EXPECT_EQ(limit.live(Channel::kTcp), 3u);
}

TEST(InstanceLimit, ASessionBeyondTheLimitFailsItsPrepareAndHoldsNothing) {
  testing::Probe probe;
  MethodTable table = testing::FakeTable(probe);
  InstanceLimit limit(InstanceLimit::Options{1, 0, 10ms});
  table.set_instance_limit(&limit);
  const Method* method = table.Find("TFake.Hello");
  ASSERT_NE(method, nullptr);
  Session first(table, Channel::kTcp);
  first.Prepare(*method);
  Session second(table, Channel::kRest);
  try {
    second.Prepare(*method);
    ADD_FAILURE() << "a second instance was made";
  } catch (const DbxError& e) {
    EXPECT_EQ(std::string(e.what()),
              "The server is serving as many clients as it may (1); try again later");
  }
  EXPECT_EQ(second.instance_count(), 0u);
  EXPECT_EQ(probe.constructed, 1);
  // Closing must destroy the session's instance, because the limit of 1 leaves no other room for
  // the second Prepare.
  first.Close();
  second.Prepare(*method);  // the slot came free
  EXPECT_EQ(probe.constructed, 2);
}

}  // namespace
}  // namespace datasnap
