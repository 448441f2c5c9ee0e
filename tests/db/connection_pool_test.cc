#include "db/connection_pool.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "support/sandbox.h"

namespace {

using db::Connection;
using db::ConnectionPool;
using testing_support::Sandbox;

// A connection handed back is the next one handed out, with its session; a second instance
// at the same time gets a connection of its own.
TEST(ConnectionPool, HandsOutTheConnectionLastGivenBackAndOpensOneOnlyWhenNoneIsIdle) {
  auto pool = std::make_shared<ConnectionPool>(Sandbox::Get().Params());
  std::unique_ptr<Connection> a = pool->Take();
  std::unique_ptr<Connection> b = pool->Take();
  const unsigned long a_id = a->server_thread_id();
  EXPECT_NE(a_id, b->server_thread_id());
  // Handing out a connection the server has not closed costs no round trip (no ping).
  auto pings = [](Connection& c) {
    return c.Select("SHOW SESSION STATUS LIKE 'Com_admin_commands'").rows.at(0).at(1);
  };
  const db::Value pinged = pings(*a);
  pool->Give(std::move(b));
  pool->Give(std::move(a));
  EXPECT_EQ(pool->idle(), 2u);
  std::unique_ptr<Connection> again = pool->Take();
  EXPECT_EQ(again->server_thread_id(), a_id);
  EXPECT_EQ(pings(*again), pinged);
  EXPECT_EQ(again->Select("SELECT 1").rows.size(), 1u);
  EXPECT_EQ(pool->idle(), 1u);
}

// What the connection went through before it was given back decides whether anyone gets it
// again; whatever happened, the next Take gives one that works and has no transaction open.
TEST(ConnectionPool, KeepsOnlyConnectionsAnotherInstanceCanUseAsTheyAre) {
  struct Case {
    const char* name;
    std::function<void(Connection&)> before_give;
    bool kept;
    bool reused;  // the next Take hands out this same connection
  };
  const Case cases[] = {
      {"used and left clean", [](Connection& c) { c.Select("SELECT 1"); }, true, true},
      {"a transaction left open", [](Connection& c) { c.Begin(); }, false, false},
      {"a transaction ended",
       [](Connection& c) {
         c.Begin();
         c.Commit();
       },
       true, true},
      {"a test's fault injector set",
       [](Connection& c) { c.set_fault_injector([](std::string_view) { return std::nullopt; }); },
       false, false},
      {"killed by the server while idle",
       [](Connection& c) {
         Connection killer(Sandbox::Get().Params());
         killer.Execute("KILL " + std::to_string(c.server_thread_id()), {});
       },
       true, false},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    auto pool = std::make_shared<ConnectionPool>(Sandbox::Get().Params());
    std::unique_ptr<Connection> c = pool->Take();
    const unsigned long id = c->server_thread_id();
    t.before_give(*c);
    pool->Give(std::move(c));
    EXPECT_EQ(pool->idle(), t.kept ? 1u : 0u);
    std::unique_ptr<Connection> next = pool->Take();
    EXPECT_EQ(next->server_thread_id() == id, t.reused);
    EXPECT_FALSE(next->in_transaction());
    EXPECT_EQ(next->Select("SELECT 1").rows.size(), 1u);
  }
}

TEST(ConnectionPool, HoldsAtMostItsIdleCapAndNothingOlderThanItsIdleTime) {
  {
    auto pool = std::make_shared<ConnectionPool>(
        Sandbox::Get().Params(), ConnectionPool::Options{2, std::chrono::minutes(1)});
    auto a = pool->Take(), b = pool->Take(), c = pool->Take();
    const unsigned long oldest = a->server_thread_id();
    pool->Give(std::move(a));
    pool->Give(std::move(b));
    pool->Give(std::move(c));
    EXPECT_EQ(pool->idle(), 2u);
    auto x = pool->Take(), y = pool->Take();
    EXPECT_NE(x->server_thread_id(), oldest);  // the oldest was the one closed
    EXPECT_NE(y->server_thread_id(), oldest);
  }
  {
    auto pool = std::make_shared<ConnectionPool>(
        Sandbox::Get().Params(), ConnectionPool::Options{4, std::chrono::milliseconds(0)});
    auto a = pool->Take();
    const unsigned long id = a->server_thread_id();
    pool->Give(std::move(a));
    EXPECT_NE(pool->Take()->server_thread_id(), id);
    EXPECT_EQ(pool->idle(), 0u);
  }
}

}  // namespace
