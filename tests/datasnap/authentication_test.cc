// Logins over TCP/IP, the HTTP tunnel and REST on real listeners, the slowing down of repeated
// failures, and the Host and Origin rules of the HTTP service.
#include "datasnap/authentication.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "datasnap/dbx_errors.h"
#include "datasnap/http/http_connection.h"
#include "datasnap/tcp/tcp_server_transport.h"
#include "http_fixture.h"
#include "support/dbx_client.h"
#include "support/http_client.h"

namespace {

using namespace std::chrono_literals;
using datasnap::Authentication;
using datasnap::LoginThrottle;
using testing_support::DbxClient;
using testing_support::HttpHeaders;
using testing_support::HttpResponse;

/// One user, alice with the password "s3cret:x" (a ':' in a password is allowed). The hashing
/// is the users file's business and tested with it.
class OneUser : public datasnap::PasswordCheck {
 public:
  bool Verify(std::string_view user, std::string_view password) const override {
    return user == "alice" && password == "s3cret:x";
  }
};

std::string Base64(std::string_view in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = uint8_t(in[i]) << 16 | uint8_t(in[i + 1]) << 8 | uint8_t(in[i + 2]);
    for (int k = 18; k >= 0; k -= 6) out += kAlphabet[(v >> k) & 63];
  }
  if (i + 1 == in.size()) {
    uint32_t v = uint8_t(in[i]) << 16;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    uint32_t v = uint8_t(in[i]) << 16 | uint8_t(in[i + 1]) << 8;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += '=';
  }
  return out;
}

HttpHeaders Basic(const std::string& user, const std::string& password) {
  return {{"Authorization", "Basic " + Base64(user + ":" + password)}};
}

const std::string kRefusal = R"({"error":{"name":"TDBXError","code":0,"message":"Remote error: )" +
                             std::string(datasnap::dbx_text::kCredentialsRejected) + "\"}}";

/// Both transports over the fake table, with the way in the test chooses.
class Logins : public http_fixture::HttpTest {
 protected:
  void Start(const datasnap::PasswordCheck* users, LoginThrottle::Options throttle) {
    Authentication::Options options;
    options.throttle = throttle;
    auth_ = std::make_unique<Authentication>(users, options);
    datasnap::http::HttpOptions http = BaseOptions();
    http.authentication = auth_.get();
    StartService(std::move(http));
    datasnap::tcp::TcpOptions tcp;
    tcp.port = 0;
    tcp.address = "127.0.0.1";
    tcp_ = std::make_unique<datasnap::tcp::TcpServerTransport>(
        tcp, datasnap::tcp::DbxProtocol(auth_.get()));
    tcp_->Start(table_);
  }
  /// No failure is held back: the table's cases would otherwise wait for each other.
  void Start(const datasnap::PasswordCheck* users) {
    LoginThrottle::Options never;
    never.free_failures = 1 << 30;
    Start(users, never);
  }
  void TearDown() override {
    if (tcp_) tcp_->Stop();
    HttpTest::TearDown();
  }

  std::unique_ptr<DbxClient> Dbx(bool tunnel, const HttpHeaders& headers = {}) {
    auto c = tunnel ? std::make_unique<DbxClient>(
                          testing_support::TunnelChannel(port(), "127.0.0.1", headers), 10s)
                    : std::make_unique<DbxClient>(tcp_->bound_port(), 10s);
    c->Handshake();
    return c;
  }

  OneUser users_;
  std::unique_ptr<Authentication> auth_;
  std::unique_ptr<datasnap::tcp::TcpServerTransport> tcp_;
};

struct Credentials {
  const char* what;
  const char* user;
  const char* password;
  bool right;
};
constexpr Credentials kCredentials[] = {
    {"none", "", "", false},
    {"wrong user", "bob", "s3cret:x", false},
    {"wrong password", "alice", "s3cret", false},
    {"right", "alice", "s3cret:x", true},
};

TEST_F(Logins, DbxClientsAreLetInOnlyWithTheirConnectCredentials) {
  Start(&users_);
  for (bool tunnel : {false, true}) {
    for (const Credentials& c : kCredentials) {
      SCOPED_TRACE(std::string(tunnel ? "tunnel, " : "TCP/IP, ") + c.what);
      auto client = Dbx(tunnel);
      // The connect's own answer tells the client whether it is in.
      EXPECT_EQ(client->Connect(32, c.user, c.password),
                c.right ? R"({"result":[0,"DataSnap",2]})" : kRefusal);
      client->Send(R"({"method":"prepare","params":[-1,false,"DataSnap.ServerMethod",)"
                   R"("TServerMethods1.Hello"]})");
      std::string reply = client->ReadMessage();
      if (c.right) {
        EXPECT_NE(reply.find("\"handle\""), std::string::npos) << reply;
        EXPECT_TRUE(client->Call("TServerMethods1.Hello", {rtl::Text(u"hi")}).ok);
      } else {
        // What comes next is refused the same way, and ends the connection.
        EXPECT_EQ(reply, kRefusal);
        EXPECT_TRUE(client->ServerClosed(5s));  // over the tunnel: the session has ended
      }
    }
  }
  EXPECT_EQ(state_.Calls(), (std::vector<std::string>{"Hello:hi", "Hello:hi"}));
}

TEST_F(Logins, ARefusedConnectionRefusesEvenALaterRightConnect) {
  Start(&users_);
  for (bool tunnel : {false, true}) {
    SCOPED_TRACE(tunnel ? "tunnel" : "TCP/IP");
    auto client = Dbx(tunnel);
    // A wrong connect and a right one in one write: both are refused, nothing runs.
    client->Send(R"({"method":"connect","params":[{"DSAuthenticationUser":"alice",)"
                 R"("DSAuthenticationPassword":"guess"}]})"
                 R"({"method":"connect","params":[{"DSAuthenticationUser":"alice",)"
                 R"("DSAuthenticationPassword":"s3cret:x"}]})"
                 R"({"method":"prepare","params":[-1,false,"DataSnap.ServerMethod",)"
                 R"("TServerMethods1.Hello"]})");
    EXPECT_EQ(client->ReadMessage(), kRefusal);
    EXPECT_EQ(client->ReadMessage(), kRefusal);
    EXPECT_TRUE(client->ServerClosed(5s));
  }
  // A connection let in that connects again with wrong credentials is refused from then on.
  auto client = Dbx(false);
  EXPECT_EQ(client->Connect(32, "alice", "s3cret:x"), R"({"result":[0,"DataSnap",2]})");
  EXPECT_EQ(client->Connect(32, "alice", "guess"), kRefusal);
  EXPECT_EQ(client->Call("TServerMethods1.Hello", {rtl::Text(u"no")}).error.code, 0);
  EXPECT_TRUE(state_.Calls().empty());
}

TEST_F(Logins, RestAndTunnelTakeBasicCredentials) {
  Start(&users_);
  for (const Credentials& c : kCredentials) {
    SCOPED_TRACE(c.what);
    HttpHeaders headers = *c.user ? Basic(c.user, c.password) : HttpHeaders{};
    HttpResponse rest = Get("/datasnap/rest/TServerMethods1/Hello/rest", headers);
    HttpResponse tunnel = Call("POST", "/datasnap/tunnel?dss=0", std::string(5, '\x05'), headers);
    if (c.right) {
      EXPECT_EQ(rest.status, 200) << rest.body;
      EXPECT_EQ(tunnel.status, 200) << tunnel.body;
    } else {
      for (const HttpResponse* r : {&rest, &tunnel}) {
        // Without credentials a tunnel write is taken: its connect decides (above).
        if (r == &tunnel && !*c.user) {
          EXPECT_EQ(r->status, 200);
          continue;
        }
        EXPECT_EQ(r->status, 401) << r->body;
        EXPECT_EQ(r->Header("WWW-Authenticate"), R"(Basic realm="Vornhold")");
        EXPECT_EQ(r->Header("Pragma"), "");  // no session is opened for it
      }
    }
  }
  // A tunnel whose requests carry valid Basic credentials needs none in its connect.
  auto client = Dbx(true, Basic("alice", "s3cret:x"));
  client->Connect(32);
  EXPECT_TRUE(client->Call("TServerMethods1.Hello", {rtl::Text(u"tunnel")}).ok);
  // Malformed Basic credentials are wrong credentials.
  EXPECT_EQ(Get("/datasnap/rest/TServerMethods1/Hello/x", {{"Authorization", "Basic !!"}}).status,
            401);
  EXPECT_EQ(state_.Calls(), (std::vector<std::string>{"Hello:rest", "Hello:tunnel"}));
}

TEST_F(Logins, ARestSessionOpenedWithCredentialsStaysLoggedInUntilItEnds) {
  Start(&users_);
  HttpResponse first = Get("/datasnap/rest/TServerMethods1/Hello/one", Basic("alice", "s3cret:x"));
  ASSERT_EQ(first.status, 200);
  const std::string sid = http_fixture::SessionOf(first);
  ASSERT_FALSE(sid.empty());
  HttpResponse again =
      Get("/datasnap/rest/TServerMethods1/Hello/two", {{"Pragma", "dssession=" + sid}});
  EXPECT_EQ(again.status, 200) << again.body;
  // Wrong credentials are refused even with a live session.
  HttpHeaders wrong = Basic("alice", "nope");
  wrong.emplace_back("Pragma", "dssession=" + sid);
  EXPECT_EQ(Get("/datasnap/rest/TServerMethods1/Hello/three", wrong).status, 401);
  EXPECT_EQ(Get("/datasnap/rest/CloseSession", {{"Pragma", "dssession=" + sid}}).status, 200);
  EXPECT_EQ(
      Get("/datasnap/rest/TServerMethods1/Hello/four", {{"Pragma", "dssession=" + sid}}).status,
      401);
  // A session id nobody was given stands for nothing.
  EXPECT_EQ(
      Get("/datasnap/rest/TServerMethods1/Hello/five", {{"Pragma", "dssession=1.2.3"}}).status,
      401);
  EXPECT_EQ(state_.Calls(), (std::vector<std::string>{"Hello:one", "Hello:two"}));
}

TEST_F(Logins, WithoutUsersEveryClientIsServedAsBefore) {
  Start(nullptr);
  for (bool tunnel : {false, true}) {
    auto client = Dbx(tunnel);
    client->Connect(32, "anyone", "anything");
    EXPECT_TRUE(client->Call("TServerMethods1.Hello", {rtl::Text(u"dbx")}).ok);
  }
  EXPECT_EQ(Get("/datasnap/rest/TServerMethods1/Hello/rest", Basic("who", "ever")).status, 200);
  EXPECT_EQ(Get("/datasnap/rest/TServerMethods1/Hello/rest").status, 200);
}

TEST_F(Logins, RepeatedFailuresFromOneAddressAreAnsweredLater) {
  LoginThrottle::Options slow;
  slow.free_failures = 1;
  slow.first_delay = 400ms;
  Start(&users_, slow);
  auto timed = [](auto&& f) {
    auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::steady_clock::now() - start;
  };
  // The first failure is answered at once, the next ones after the delay: over TCP/IP ...
  auto refused = [&] {
    auto client = Dbx(false);
    EXPECT_EQ(client->Connect(32, "alice", "guess"), kRefusal);
  };
  EXPECT_LT(timed(refused), 300ms);
  EXPECT_GE(timed(refused), 400ms);
  // ... and over HTTP, where the count goes on: the delay has doubled.
  EXPECT_GE(timed([&] {
              EXPECT_EQ(
                  Get("/datasnap/rest/TServerMethods1/Hello/x", Basic("alice", "guess")).status,
                  401);
            }),
            800ms);
  // Others meanwhile are served at once.
  EXPECT_LT(timed([&] {
              EXPECT_EQ(
                  Get("/datasnap/rest/TServerMethods1/Hello/x", Basic("alice", "s3cret:x")).status,
                  200);
            }),
            300ms);
}

TEST(LoginThrottle, CountsDecayAndTheTableStaysBounded) {
  LoginThrottle::Options o;
  o.max_addresses = 3;
  LoginThrottle t(o);
  const auto t0 = LoginThrottle::Clock::now();
  std::vector<long> delays;
  for (int i = 0; i < 9; ++i) delays.push_back(t.Fail("10.0.0.1", t0).count());
  EXPECT_EQ(delays, (std::vector<long>{0, 0, 0, 250, 500, 1000, 2000, 4000, 5000}));
  // Nine failures decay one per 30 s: four minutes later one is left, so the third failure
  // from then on is the fourth counted.
  EXPECT_EQ(t.Fail("10.0.0.1", t0 + 240s).count(), 0);
  EXPECT_EQ(t.Fail("10.0.0.1", t0 + 240s).count(), 0);
  EXPECT_EQ(t.Fail("10.0.0.1", t0 + 240s).count(), 250);
  for (const char* a : {"10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5"}) t.Fail(a, t0 + 271s);
  EXPECT_EQ(t.size(), 3u);
}

TEST(LoginThrottle, AFullTableForgetsTheAddressThatFailedLongestAgo) {
  LoginThrottle::Options o;
  o.max_addresses = 4;
  LoginThrottle t(o);
  const auto t0 = LoginThrottle::Clock::now();
  // Four failures each (the fourth is delayed 250 ms), the last ones at these times; the table
  // is filled in another order than their age.
  const std::pair<const char*, std::chrono::seconds> filled[] = {
      {"10.0.0.1", 3s}, {"10.0.0.2", 1s}, {"10.0.0.3", 4s}, {"10.0.0.4", 2s}};
  for (const auto& [address, at] : filled) {
    for (int i = 0; i < 4; ++i) t.Fail(address, t0 + at);
  }
  t.Fail("10.0.0.9", t0 + 5s);
  ASSERT_EQ(t.size(), 4u);
  // A remembered address's next failure is its fifth (500 ms); a forgotten one starts over.
  const std::pair<const char*, long> after[] = {
      {"10.0.0.1", 500}, {"10.0.0.3", 500}, {"10.0.0.4", 500}, {"10.0.0.9", 0}, {"10.0.0.2", 0}};
  for (const auto& [address, delay] : after) {
    EXPECT_EQ(t.Fail(address, t0 + 6s).count(), delay) << address;
  }
}

TEST(BasicCredentials, DecodesOnlyWellFormedHeaders) {
  struct Case {
    std::string header;
    bool ok;
    const char* user;
    const char* password;
  } cases[] = {
      {"Basic " + Base64("alice:s3cret:x"), true, "alice", "s3cret:x"},
      {"basic  " + Base64("a:"), true, "a", ""},
      {"Basic " + Base64("no colon"), false, "", ""},
      {"Bearer " + Base64("a:b"), false, "", ""},
      {"Basic", false, "", ""},
      {"Basic YQ==Yg", false, "", ""},
      {"Basic a$b=", false, "", ""},
  };
  for (const Case& c : cases) {
    std::string user, password;
    EXPECT_EQ(datasnap::ParseBasicCredentials(c.header, user, password), c.ok) << c.header;
    if (c.ok) {
      EXPECT_EQ(user, c.user);
      EXPECT_EQ(password, c.password);
    }
  }
}

class BrowserRules : public http_fixture::HttpTest {};

TEST_F(BrowserRules, OtherHostsGet421AndOtherOrigins403) {
  datasnap::http::HttpOptions o = BaseOptions();
  o.allowed_hosts = {"app.example.com", "127.0.0.1", "[::1]"};
  o.allowed_origins = {"https://app.example.com"};
  StartService(std::move(o));
  struct Case {
    HttpHeaders headers;
    int status;
  } cases[] = {
      {{{"Host", "app.example.com"}}, 200},
      {{{"Host", "APP.example.com:8080"}}, 200},
      {{{"Host", "[::1]:8080"}}, 200},
      {{{"Host", "evil.example.net"}}, 421},
      {{{"Host", "app.example.com.evil.net"}}, 421},
      {{{"Host", "app.example.com"}, {"Origin", "https://app.example.com"}}, 200},
      {{{"Host", "app.example.com"}, {"Origin", "http://app.example.com"}}, 403},
      {{{"Host", "app.example.com"}, {"Origin", "null"}}, 403},
      {{{"Host", "evil.example.net"}, {"Origin", "https://app.example.com"}}, 421},
  };
  // The client names 127.0.0.1 itself when the case names no host: allowed too.
  EXPECT_EQ(Get("/datasnap/rest/TServerMethods1/Hello/x").status, 200);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.headers[0].second + (c.headers.size() > 1 ? " " + c.headers[1].second : ""));
    EXPECT_EQ(Get("/datasnap/rest/TServerMethods1/Hello/x", c.headers).status, c.status);
  }
}

// What a browser sends for a page of another site: no Origin on an image or a link followed, but a
// Sec-Fetch-Site mark on everything. A refused request runs nothing.
TEST_F(BrowserRules, BrowserRequestsFromOtherSitesNeedAnAllowedOrigin) {
  datasnap::http::HttpOptions o = BaseOptions();
  o.allowed_origins = {"https://app.example.com"};
  StartService(std::move(o));
  struct Case {
    const char* what;
    HttpHeaders headers;
    bool runs;
  } cases[] = {
      {"DataSnap client: no marks", {}, true},
      {"<img> on another site",
       {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Dest", "image"}},
       false},
      {"<img> on a sibling subdomain",
       {{"Sec-Fetch-Site", "same-site"}, {"Sec-Fetch-Dest", "image"}},
       false},
      {"link followed from another site",
       {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "navigate"}},
       false},
      {"address typed by the user",
       {{"Sec-Fetch-Site", "none"}, {"Sec-Fetch-Mode", "navigate"}},
       true},
      {"page of the server's own origin", {{"Sec-Fetch-Site", "same-origin"}}, true},
      {"fetch from the allowed origin",
       {{"Sec-Fetch-Site", "cross-site"}, {"Origin", "https://app.example.com"}},
       true},
      {"fetch from another origin",
       {{"Sec-Fetch-Site", "cross-site"}, {"Origin", "https://evil.example.net"}},
       false},
      {"fetch from a sibling origin",
       {{"Sec-Fetch-Site", "same-site"}, {"Origin", "https://other.example.com"}},
       false},
      {"mark in other letter case", {{"Sec-Fetch-Site", " Cross-Site "}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t before = state_.Calls().size();
    HttpResponse r = Get("/datasnap/rest/TServerMethods1/Hello/x", c.headers);
    EXPECT_EQ(r.status, c.runs ? 200 : 403) << r.body;
    EXPECT_EQ(state_.Calls().size(), before + (c.runs ? 1 : 0));
  }
  // The tunnel is refused the same way, before any session is made.
  HttpHeaders image = {{"Sec-Fetch-Site", "cross-site"}};
  HttpResponse tunnel = Call("POST", "/datasnap/tunnel?dss=0", std::string(5, '\x05'), image);
  EXPECT_EQ(tunnel.status, 403);
  EXPECT_EQ(tunnel.Header("Pragma"), "");
}

TEST(SecFetchSite, OnlyCrossSiteAndSameSiteMarksCount) {
  for (std::string_view v : {"cross-site", "same-site", "SAME-SITE", "\tcross-site"}) {
    EXPECT_TRUE(datasnap::http::CrossSiteFetch(v)) << v;
  }
  for (std::string_view v : {"same-origin", "none", "", "cross-site-ish", "cross site"}) {
    EXPECT_FALSE(datasnap::http::CrossSiteFetch(v)) << v;
  }
}

/// alice/s3cret:x, checked slowly as a real hash is, counting the checks and how many ran at once.
class CountingUsers : public datasnap::PasswordCheck {
 public:
  bool Verify(std::string_view user, std::string_view password) const override {
    const int now = ++running_;
    int seen = most_.load();
    while (now > seen && !most_.compare_exchange_weak(seen, now)) {
    }
    ++checks_;
    std::this_thread::sleep_for(20ms);
    --running_;
    return user == "alice" && password == "s3cret:x";
  }
  int checks() const { return checks_.load(); }
  int most_at_once() const { return most_.load(); }

 private:
  mutable std::atomic<int> running_{0}, most_{0}, checks_{0};
};

// Floods of wrong passwords, from one address and from several: each address is checked only a
// few times before it is refused unchecked, no more checks run at once than the gate allows, and
// a right login from another address gets in throughout.
TEST(Authentication, FloodsAreRefusedBeforeTheyAreCheckedAndOthersGetIn) {
  struct Case {
    const char* what;
    int addresses;
    int threads_per_address;
  };
  for (const Case& c : {Case{"one address", 1, 32}, Case{"eight addresses", 8, 4}}) {
    SCOPED_TRACE(c.what);
    CountingUsers users;
    Authentication::Options options;
    options.throttle.free_failures = 3;
    options.throttle.first_delay = 60s;  // the back-off outlasts the flood
    options.max_parallel_checks = 2;
    options.max_checks_per_address = 2;
    Authentication auth(&users, options);
    // The polite client has logged in before, as clients that use the server have.
    ASSERT_TRUE(auth.Login("alice", "s3cret:x", "192.0.2.7", "test").ok);
    std::vector<std::thread> flood;
    std::atomic<int> let_in{0};
    for (int a = 0; a < c.addresses; ++a) {
      for (int t = 0; t < c.threads_per_address; ++t) {
        flood.emplace_back([&, a] {
          const std::string peer = "10.0.0." + std::to_string(a + 1);
          for (int i = 0; i < 50; ++i) {
            if (auth.Login("alice", "guess", peer, "test").ok) ++let_in;
          }
        });
      }
    }
    // A client with the right password, from an address of its own, gets in each time.
    for (int i = 0; i < 5; ++i) {
      EXPECT_TRUE(auth.Login("alice", "s3cret:x", "192.0.2.7", "test").ok);
    }
    for (std::thread& t : flood) t.join();
    EXPECT_EQ(let_in, 0);
    EXPECT_LE(users.most_at_once(), 2);
    // Per address: the free failures, the one that starts the back-off, and one more that was
    // already running; plus the right logins.
    EXPECT_LE(users.checks(), c.addresses * (options.throttle.free_failures + 2) + 6);
    // Its back-off refuses even the right password from a flooding address, unchecked.
    for (int i = 0; i < 10 && auth.Owed("10.0.0.1").count() == 0; ++i) {
      auth.Login("alice", "guess", "10.0.0.1", "test");
    }
    const int before = users.checks();
    EXPECT_FALSE(auth.Login("alice", "s3cret:x", "10.0.0.1", "test").ok);
    EXPECT_EQ(users.checks(), before);
  }
}

// A freed check goes first to an address known good, then to one not known; one that has failed
// does not wait, and the unknown wait only as many as there are checks.
TEST(HashGate, AFreedSlotGoesToTheAddressThatFailedLeast) {
  datasnap::HashGate gate(1);
  ASSERT_TRUE(gate.Enter(0));
  EXPECT_FALSE(gate.Enter(3));  // busy: an address that failed does not wait
  std::mutex mu;
  std::vector<int> order;
  std::vector<std::thread> waiters;
  for (int rank : {0, -1}) {
    waiters.emplace_back([&, rank] {
      gate.Enter(rank);
      {
        std::lock_guard lock(mu);
        order.push_back(rank);
      }
      gate.Leave(rank);
    });
    std::this_thread::sleep_for(50ms);  // both are waiting before the slot comes free
  }
  EXPECT_FALSE(gate.Enter(0));  // as many unknown addresses wait as there are slots
  gate.Leave(0);
  for (std::thread& t : waiters) t.join();
  EXPECT_EQ(order, (std::vector<int>{-1, 0}));
}

/// alice/s3cret:x; a check of the password "hold" waits until Release, so that a test can fill
/// the checks and see who gets one meanwhile.
class HeldUsers : public datasnap::PasswordCheck {
 public:
  bool Verify(std::string_view user, std::string_view password) const override {
    std::unique_lock lock(mu_);
    ++entered_;
    changed_.notify_all();
    if (password == "hold") changed_.wait(lock, [&] { return released_; });
    return user == "alice" && password == "s3cret:x";
  }
  /// Waits until `n` checks have begun; false if they do not within a minute (a hang).
  bool Entered(int n) const {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 60s, [&] { return entered_ >= n; });
  }
  int entered() const {
    std::lock_guard lock(mu_);
    return entered_;
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  mutable int entered_ = 0;
  bool released_ = false;
};

// Addresses that failed lately fill every check they may have; a login from an address without
// failures is still checked at once, beside theirs rather than after them, while one more from
// a failing address is refused unchecked.
TEST(Authentication, ALoginFromAnAddressWithoutFailuresIsCheckedBesideAFullFlood) {
  struct Case {
    const char* what;
    size_t checks, kept;
    /// Checks the failing addresses hold at once.
    int flood;
  };
  for (const Case& c : {Case{"one of three kept", 3, 1, 2}, Case{"two of four kept", 4, 2, 2},
                        Case{"one of two kept", 2, 1, 1},
                        Case{"no more kept than leave one for the others", 3, 5, 1}}) {
    SCOPED_TRACE(c.what);
    if (std::thread::hardware_concurrency() < c.checks) GTEST_SKIP() << "fewer cores than checks";
    HeldUsers users;
    Authentication::Options options;
    options.throttle.free_failures = 100;  // no back-off: only the checks limit the flood
    options.max_parallel_checks = c.checks;
    options.kept_checks = c.kept;
    options.max_checks_per_address = 1;
    Authentication auth(&users, options);
    // Each flooding address has failed once.
    std::vector<std::string> flooders;
    for (int i = 0; i <= c.flood; ++i) {
      flooders.push_back("10.0.0." + std::to_string(i + 1));
      EXPECT_FALSE(auth.Login("alice", "guess", flooders.back(), "test").ok);
    }
    const int before = users.entered();
    std::vector<std::thread> held;
    for (int i = 0; i < c.flood; ++i) {
      held.emplace_back(
          [&, i] { EXPECT_FALSE(auth.Login("alice", "hold", flooders[i], "test").ok); });
    }
    ASSERT_TRUE(users.Entered(before + c.flood));
    // One more failing address finds no check it may take: refused unchecked.
    EXPECT_FALSE(auth.Login("alice", "guess", flooders.back(), "test").ok);
    EXPECT_EQ(users.entered(), before + c.flood);
    // A new address and one known good are both checked while the flood's checks still run.
    std::thread clean([&] { EXPECT_FALSE(auth.Login("alice", "hold", "192.0.2.9", "test").ok); });
    const bool checked_beside = users.Entered(before + c.flood + 1);
    users.Release();
    clean.join();
    for (std::thread& t : held) t.join();
    EXPECT_TRUE(checked_beside);
    EXPECT_TRUE(auth.Login("alice", "s3cret:x", "192.0.2.7", "test").ok);
  }
}

// Requests naming tunnel sessions that do not exist count against their address as failed
// logins: once it is in back-off, its next request waits, and meanwhile its logins are refused
// without their password being checked.
TEST_F(Logins, TunnelSessionGuessesAreThrottledAsLogins) {
  CountingUsers users;
  auth_ = nullptr;
  Authentication::Options options;
  options.throttle.free_failures = 2;
  options.throttle.first_delay = 2s;
  auth_ = std::make_unique<Authentication>(&users, options);
  datasnap::http::HttpOptions http = BaseOptions();
  http.authentication = auth_.get();
  StartService(std::move(http));
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(Get("/datasnap/tunnel?dss=12345").status, 403);
  }
  // The third starts the back-off; its answer waits for it.
  std::thread third([&] { EXPECT_EQ(Get("/datasnap/tunnel?dss=12346").status, 403); });
  for (int i = 0; i < 2000 && auth_->Owed("127.0.0.1").count() == 0; ++i) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_GT(auth_->Owed("127.0.0.1").count(), 0);
  EXPECT_EQ(Get("/datasnap/rest/TServerMethods1/Hello/x", Basic("alice", "s3cret:x")).status, 401);
  EXPECT_EQ(users.checks(), 0);
  third.join();
}

}  // namespace
