// REST sessions: ids, renewal, the sid parameter, expiry on the service's clock, CloseSession.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <regex>
#include <set>

#include "datasnap/client.h"
#include "datasnap/http/rest_sessions.h"
#include "http_fixture.h"

namespace {

using http_fixture::HttpTest;
using http_fixture::SessionOf;
using namespace std::chrono_literals;

const std::string kHello = "/datasnap/rest/TServerMethods1/Hello/x/";

testing_support::HttpHeaders Pragma(const std::string& id) {
  return {{"Pragma", "dssession=" + id}};
}

class RestSessions : public HttpTest {
 protected:
  void SetUp() override {
    auto o = BaseOptions();
    o.session_timeout = 20min;
    StartService(o);
  }

  void ExpectExpired(const testing_support::HttpResponse& r, const std::string& dead) {
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.reason, "Session has expired");
    EXPECT_EQ(r.body, R"({"SessionExpired":"Session has expired"})");
    // A new session takes the dead one's place.
    EXPECT_FALSE(SessionOf(r).empty());
    EXPECT_NE(SessionOf(r), dead);
  }
};

TEST_F(RestSessions, FirstCallOpensASessionAndLaterOnesRenewIt) {
  auto first = Get(kHello);
  ASSERT_EQ(first.status, 200);
  std::string pragma = first.Header("Pragma");
  EXPECT_TRUE(std::regex_match(
      pragma,
      std::regex(R"(dssession=[1-9]\d{0,5}\.[1-9]\d{0,5}\.[1-9]\d{0,5},dssessionexpires=1200000)")))
      << pragma;
  std::string id = SessionOf(first);

  clock_->Advance(19min);
  auto second = Get(kHello, Pragma(id));
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(SessionOf(second), id);
  // Renewed by the second call, so alive 19 minutes after it, 38 after the first.
  clock_->Advance(19min);
  auto third = Get(kHello, Pragma(" " + id + " ,other"));
  EXPECT_EQ(third.status, 200);
  EXPECT_EQ(SessionOf(third), id);
  EXPECT_EQ(state_.Calls().size(), 3u);

  // A call without a session gets a different one.
  EXPECT_NE(SessionOf(Get(kHello)), id);
}

TEST_F(RestSessions, ErrorAnswersCarryTheSessionToo) {
  auto r = Get("/datasnap/rest/TServerMethods1/NoSuch/");
  EXPECT_EQ(r.status, 500);
  EXPECT_FALSE(SessionOf(r).empty());
}

TEST_F(RestSessions, SidParameterWinsOverTheHeader) {
  std::string a = SessionOf(Get(kHello));
  std::string b = SessionOf(Get(kHello));
  ASSERT_NE(a, b);
  auto r = Get(kHello + "?sid=" + a, Pragma(b));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(SessionOf(r), a);
  // A dead sid is refused even when the header names a live session.
  ExpectExpired(Get(kHello + "?sid=1.2.3", Pragma(b)), "1.2.3");
}

TEST_F(RestSessions, UnknownAndExpiredSessionsAreRefusedBeforeAnyLookup) {
  for (std::string unknown : {"1.2.3", "garbage", "01.2.3", "1.2.3.4"}) {
    SCOPED_TRACE(unknown);
    ExpectExpired(Get(kHello, Pragma(unknown)), unknown);
    // Even a method that does not exist.
    ExpectExpired(Get("/datasnap/rest/TServerMethods1/NoSuch/", Pragma(unknown)), unknown);
  }

  std::string id = SessionOf(Get(kHello));
  clock_->Advance(20min);
  ExpectExpired(Get(kHello, Pragma(id)), id);
  // It stays dead; the one the refusal announced is alive.
  auto again = Get(kHello, Pragma(id));
  ExpectExpired(again, id);
  auto adopted = Get(kHello, Pragma(SessionOf(again)));
  EXPECT_EQ(adopted.status, 200);
  EXPECT_EQ(state_.Calls().size(), 2u);  // the first call and the adopted one
}

TEST_F(RestSessions, CloseSessionEndsTheNamedSession) {
  std::string id = SessionOf(Get(kHello));
  for (std::string path : {"/datasnap/rest/CloseSession/", "/datasnap/rest/closesession"}) {
    SCOPED_TRACE(path);
    auto closed = Get(path, Pragma(id));
    EXPECT_EQ(closed.status, 200);
    EXPECT_EQ(closed.body, R"({"result":[]})");
    std::string next = SessionOf(closed);
    EXPECT_FALSE(next.empty());
    EXPECT_NE(next, id);
    ExpectExpired(Get(path, Pragma(id)), id);
    id = next;
  }
  auto unnamed = Get("/datasnap/rest/CloseSession");
  EXPECT_EQ(unnamed.status, 200);
  EXPECT_FALSE(SessionOf(unnamed).empty());
}

TEST_F(RestSessions, AnswersOutsideRestOpenNoSession) {
  for (std::string path : {"/index.html", "/datasnap/other/x", "/datasnap/cache/1/0/0?sid=1.2.3",
                           "/datasnap/rest/", "/datasnap/rest/TServerMethods1"}) {
    SCOPED_TRACE(path);
    auto r = Get(path, Pragma("1.2.3"));
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, R"({"error":"Not Found"})");
    EXPECT_FALSE(r.HasHeader("Pragma"));
  }
  EXPECT_TRUE(state_.Calls().empty());
}

class RestSessionLimit : public HttpTest {};

TEST_F(RestSessionLimit, BeyondTheLimitTheLeastRecentlyUsedSessionEnds) {
  auto o = BaseOptions();
  o.session_timeout = 20min;
  o.max_rest_sessions = 3;
  StartService(o);
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(SessionOf(Get(kHello)));
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 3u);
  clock_->Advance(1min);
  EXPECT_EQ(Get(kHello, Pragma(ids[0])).status, 200);  // ids[1] is now the least recently used

  // A client that keeps no session is still served: its session takes the place of ids[1].
  auto fourth = Get(kHello);
  EXPECT_EQ(fourth.status, 200);
  EXPECT_EQ(state_.Calls().size(), 5u);
  auto ended = Get(kHello, Pragma(ids[1]));
  EXPECT_EQ(ended.status, 403);
  EXPECT_EQ(ended.body, R"({"SessionExpired":"Session has expired"})");
  EXPECT_EQ(state_.Calls().size(), 5u);  // the request of an ended session does not run
  // The answer's new session took the place of ids[2], the least recently used by then.
  EXPECT_EQ(Get(kHello, Pragma(ids[0])).status, 200);
  EXPECT_EQ(Get(kHello, Pragma(SessionOf(fourth))).status, 200);
  EXPECT_EQ(Get(kHello, Pragma(SessionOf(ended))).status, 200);
  EXPECT_EQ(Get(kHello, Pragma(ids[2])).status, 403);
}

TEST_F(RestSessionLimit, OneAddressEndsItsOwnOldestSessionsNotAnothers) {
  auto o = BaseOptions();
  o.session_timeout = 20min;
  o.max_rest_sessions = 100;
  o.max_rest_sessions_per_address = 2;
  StartService(o);
  struct Client {
    const char* from;
    std::string session;
  };
  // The first session of each address is opened first; then the flooding address opens many.
  Client victim{"127.0.0.81", {}}, flooder{"127.0.0.82", {}};
  auto open_from = [&](const char* from) {
    testing_support::HttpClient c(service_->port());
    c.set_source(from);
    return SessionOf(c.Request("GET", kHello));
  };
  auto status_from = [&](const char* from, const std::string& id) {
    testing_support::HttpClient c(service_->port());
    c.set_source(from);
    return c.Request("GET", kHello, {}, Pragma(id)).status;
  };
  victim.session = open_from(victim.from);
  flooder.session = open_from(flooder.from);
  std::vector<std::string> flood;
  for (int i = 0; i < 20; ++i) flood.push_back(open_from(flooder.from));
  struct Case {
    const char* name;
    const char* from;
    std::string id;
    int status;
  } cases[] = {
      {"another address's session lives on", victim.from, victim.session, 200},
      {"the flooder's latest session lives", flooder.from, flood.back(), 200},
      // Each of these answers opens the flooder one more, which ends another of its own.
      {"the flooder's first session ended", flooder.from, flooder.session, 403},
      {"an early session of the flood ended", flooder.from, flood[0], 403},
      {"still the other address's session lives on", victim.from, victim.session, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(status_from(c.from, c.id), c.status);
  }
}

}  // namespace

namespace {

// A session's client is made by its first call and is the same for every call of the session;
// what is kept with it goes when the session ends, however it ends.
TEST(RestSessionClients, WhatAClientKeepsGoesWithItsSession) {
  struct Case {
    const char* how;
    std::function<void(datasnap::http::RestSessions&, http_fixture::ManualClock&,
                       const std::string&)>
        end;
  } cases[] = {
      {"CloseSession", [](auto& s, auto&, const std::string& id) { s.Close(id); }},
      {"a timeout and a sweep",
       [](auto& s, auto& clock, const std::string&) {
         clock.Advance(21min);
         s.Sweep();
       }},
      {"a request after the timeout",
       [](auto& s, auto& clock, const std::string& id) {
         clock.Advance(21min);
         EXPECT_FALSE(s.Renew(id));
       }},
      {"pushed out by newer sessions", [](auto& s, auto&, const std::string&) { s.Open(); }},
  };
  const char key = 0;
  for (const Case& c : cases) {
    auto clock = std::make_shared<http_fixture::ManualClock>();
    datasnap::http::RestSessions sessions(clock, 20min, 1);
    const std::string id = sessions.Open();
    std::shared_ptr<datasnap::Client> client = sessions.ClientOf(id, "10.0.0.1");
    ASSERT_TRUE(client) << c.how;
    EXPECT_EQ(sessions.ClientOf(id, "10.0.0.2"), client) << c.how;
    EXPECT_EQ(client->address(), "10.0.0.1");
    std::weak_ptr<void> kept = client->Keep(&key, [] { return std::make_shared<int>(1); });
    client.reset();  // the call ended; the session still holds its client
    EXPECT_FALSE(kept.expired()) << c.how;
    c.end(sessions, *clock, id);
    EXPECT_TRUE(kept.expired()) << c.how;
    EXPECT_EQ(sessions.ClientOf(id, "10.0.0.1"), nullptr) << c.how;
  }
}

}  // namespace
