// The HTTP layer: headers, keep-alive, verbs, limits, module instances per call, parallel
// connections, start and stop.

#include "datasnap/http/http_service.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <regex>

#include "datasnap/admin/builtin_classes.h"
#include "http_fixture.h"

namespace {

using http_fixture::HttpTest;
using http_fixture::SessionOf;
using testing_support::HttpClient;
using namespace std::chrono_literals;

// A call on this target that reaches the fake adds "Hello:x" to state_.Calls(), so the tests can
// count which requests really ran a method.
const std::string kHello = "/datasnap/rest/TServerMethods1/Hello/x/";

/// Threads of this process, from /proc.
size_t ProcessThreads() {
  // Stays 0 when the directory cannot be opened, so a caller comparing counts would then see no
  // threads at all.
  size_t n = 0;
  // The directory holds one entry per thread, named by its id; names that start with a dot are "."
  // and "..", and are not counted.
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

// Polls every 10 ms in real time, not on the fixture's manual clock. The predicate is tried before
// the deadline is looked at, so one that already holds returns at once, and one that turns true
// during the last sleep still counts.
template <typename Pred>
bool Eventually(Pred pred, std::chrono::milliseconds within = 5s) {
  auto deadline = std::chrono::steady_clock::now() + within;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Inherits the empty SetUp, so each test must call StartService itself before it uses port() or
// service_. Inside this namespace the name hides nothing of the real service, which is spelled
// datasnap::http::HttpService.
class HttpService : public HttpTest {};

TEST_F(HttpService, EveryAnswerHasTheFixedHeadersAndALength) {
  StartService(BaseOptions());
  // regex_match needs the whole header to fit, so a one-digit day or a zone other than GMT fails.
  const std::regex date(
      R"((Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d GMT)");
  struct Row {
    std::string method, target;
    int status;
    bool pragma;
  };
  for (const Row& row :
       std::vector<Row>{{"GET", kHello, 200, true},
                        {"GET", "/datasnap/rest/TServerMethods1/NoSuch/", 500, true},
                        {"GET", kHello, 403, true},
                        {"GET", "/index.html", 404, false},
                        {"OPTIONS", kHello, 501, false},
                        {"PATCH", "/index.html", 501, false}}) {
    SCOPED_TRACE(row.method + " " + row.target);
    testing_support::HttpHeaders headers;
    // Only the 403 row sends a session id, one the service does not know. That is why the same
    // target gives 200 in the first row and 403 here.
    if (row.status == 403) headers = {{"Pragma", "dssession=1.2.3"}};
    auto r = Call(row.method, row.target, {}, headers);
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(r.Header("Server"), "DatasnapHTTPService/2011");
    EXPECT_EQ(r.Header("Connection"), "keep-alive");
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    // Compares the announced length with the bytes that were actually read as the body.
    EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.body.size()));
    EXPECT_TRUE(std::regex_match(r.Header("Date"), date)) << r.Header("Date");
    EXPECT_EQ(r.HasHeader("Pragma"), row.pragma);
    EXPECT_FALSE(r.HasHeader("Transfer-Encoding"));
  }
  auto options = Call("OPTIONS", kHello);
  EXPECT_EQ(options.body, R"({"error":"Not Implemented"})");

  HttpClient client(port());
  auto head = client.Request("HEAD", kHello);
  EXPECT_EQ(head.status, 501);
  EXPECT_EQ(head.Header("Content-Length"), "0");
  // No body followed: the connection carries the next answer cleanly.
  EXPECT_EQ(client.Request("GET", kHello).status, 200);
  // The first row and the GET after HEAD are the two calls. The refused session, the unknown
  // method and the unsupported verbs never reached the fake.
  EXPECT_EQ(state_.Calls().size(), 2u);
}

TEST_F(HttpService, KeepAliveUnlessTheClientAsksToClose) {
  StartService(BaseOptions());
  HttpClient client(port());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(client.Request("GET", kHello).status, 200);
  // Three answers over a single counted connection show that it was reused, not reopened for each
  // request.
  EXPECT_EQ(service_->connection_count(), 1u);

  auto last = client.Request("GET", kHello, {}, {{"Connection", "close"}});
  EXPECT_EQ(last.status, 200);
  EXPECT_EQ(last.Header("Connection"), "close");
  EXPECT_TRUE(client.ServerClosed(2s));

  // HTTP/1.0 closes unless it asks for keep-alive.
  HttpClient old(port());
  old.Send("GET " + kHello + " HTTP/1.0\r\n\r\n");
  EXPECT_EQ(old.Read().Header("Connection"), "close");
  EXPECT_TRUE(old.ServerClosed(2s));
  HttpClient kept(port());
  kept.Send("GET " + kHello + " HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  EXPECT_EQ(kept.Read().Header("Connection"), "keep-alive");
  // Staying open can only be shown by waiting a while, so this check takes its full 200 ms when it
  // passes.
  EXPECT_FALSE(kept.ServerClosed(200ms));
}

TEST_F(HttpService, PipelinedRequestsAreAnsweredInOrder) {
  StartService(BaseOptions());
  HttpClient client(port());
  std::string base = "/datasnap/rest/TServerMethods1/Hello/";
  // Both requests go out in one send, before any answer is read, so the second is already there
  // while the first is handled.
  client.Send("GET " + base + "one HTTP/1.1\r\nHost: x\r\n\r\nGET " + base +
              "two HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(client.Read().status, 200);
  EXPECT_EQ(client.Read().status, 200);
  // The two answers have the same status, so the order is proved by what the fake recorded.
  EXPECT_EQ(state_.Calls(), (std::vector<std::string>{"Hello:one", "Hello:two"}));
}

TEST_F(HttpService, EveryRestCallGetsAFreshInstanceReleasedBeforeTheAnswer) {
  StartService(BaseOptions());
  auto first = Get(kHello);
  EXPECT_EQ(state_.created, 1);
  // Read straight after the answer, without Eventually: an instance released only after the answer
  // was sent could still be counted as alive here.
  EXPECT_EQ(state_.released, 1);
  // Sending the id back keeps the session, yet the counters go from 1 to 2: a REST session does
  // not hold on to an instance.
  auto second = Get(kHello, {{"Pragma", "dssession=" + SessionOf(first)}});
  EXPECT_EQ(SessionOf(second), SessionOf(first));
  EXPECT_EQ(state_.created, 2);
  EXPECT_EQ(state_.released, 2);
  // A call that fails also releases its instance before answering.
  Get("/datasnap/rest/TServerMethods1/Fail/boom/");
  EXPECT_EQ(state_.created, 3);
  EXPECT_EQ(state_.released, 3);
}

TEST_F(HttpService, AnInstanceThatCannotBeMadeFailsTheCallOnly) {
  StartService(BaseOptions());
  // Makes the factory in FakeClass throw before a FakeModule exists; the text of that exception
  // becomes the error body.
  state_.fail_create = true;
  auto r = Get(kHello);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"error":"Can't connect to MySQL"})");
  state_.fail_create = false;
  EXPECT_EQ(Get(kHello).status, 200);
}

TEST_F(HttpService, LargeBodiesWorkAndTooLargeOnesAreRefused) {
  auto o = BaseOptions();
  // 16 << 20 is 16,777,216 bytes, enough for the stream below.
  o.max_body_bytes = 16 << 20;
  StartService(o);

  // A 3 MB stream as a JSON byte array: about 12 MB of body.
  std::string body = R"({"_parameters":[[)";
  const size_t n = 3'000'000;
  for (size_t i = 0; i < n; ++i) body += i ? ",-1" : "-1";
  body += "],7]}";
  HttpClient client(port(), "127.0.0.1", 30s);
  auto r = client.Request("POST", "/datasnap/rest/TServerMethods1/%22GetstreamByPackets%22/", body,
                          {{"Expect", "100-continue"}});
  EXPECT_EQ(r.status, 200);
  // The fake records streams of more than 64 bytes by their length, not their content; the 7 after
  // the slash is the second parameter of the body.
  EXPECT_EQ(state_.Calls(), std::vector<std::string>{"GetstreamByPackets:3000000 bytes/7"});

  // One byte over the limit, so the test pins the exact boundary.
  std::string big(o.max_body_bytes + 1, ' ');
  auto refused = client.Request("POST", "/datasnap/rest/TServerMethods1/%22Hello%22/", big);
  EXPECT_EQ(refused.status, 413);
  EXPECT_EQ(refused.body, R"({"error":"Request too large"})");
  EXPECT_EQ(refused.Header("Connection"), "close");
  EXPECT_TRUE(client.ServerClosed(5s));

  // Chunked bodies count the same way.
  HttpClient chunked(port());
  // The chunk size 5 covers abc and its two quotes. This connection must stay open after the
  // answer, as the oversized request follows on it.
  chunked.Send(
      "POST /datasnap/rest/TServerMethods1/%22Hello%22/ HTTP/1.1\r\nHost: x\r\n"
      "Transfer-Encoding: chunked\r\n\r\n5\r\n\"abc\"\r\n0\r\n\r\n");
  EXPECT_EQ(chunked.Read().status, 200);
  // The chunk size is hexadecimal: 0x1000001 is 16,777,217, again one byte more than the limit.
  std::string huge = std::string("1000001\r\n") + std::string(0x1000001, 'a') + "\r\n0\r\n\r\n";
  chunked.Send(
      "POST /datasnap/rest/TServerMethods1/%22Hello%22/ HTTP/1.1\r\nHost: x\r\n"
      "Transfer-Encoding: chunked\r\n\r\n");
  try {
    chunked.Send(huge);
  } catch (const std::runtime_error&) {
    // the server may stop reading as soon as it refuses
  }
  // Even if the send broke off, the refusal must still arrive and be readable.
  EXPECT_EQ(chunked.Read().status, 413);
}

TEST_F(HttpService, MalformedAndOversizedHeadersAreRefused) {
  auto o = BaseOptions();
  o.max_header_bytes = 2048;
  StartService(o);
  HttpClient client(port());
  // The filler alone is twice the 2048 bytes allowed for the header.
  auto big = client.Request("GET", kHello, {}, {{"X-Filler", std::string(4096, 'a')}});
  EXPECT_EQ(big.status, 431);
  EXPECT_TRUE(client.ServerClosed(5s));

  HttpClient bad(port());
  bad.Send("GET\x01 / HTTP/1.1\r\n\r\n");
  auto r = bad.Read();
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"error":"Bad Request"})");
  EXPECT_TRUE(bad.ServerClosed(5s));
  EXPECT_TRUE(state_.Calls().empty());
}

TEST_F(HttpService, IdleAndSlowConnectionsAreDropped) {
  // The manual clock is never advanced in this test, so these timeouts have to run on real time.
  auto o = BaseOptions();
  o.idle_timeout = 300ms;
  o.body_timeout = 300ms;
  StartService(o);
  HttpClient idle(port());
  idle.Connect();
  HttpClient slow_header(port());
  slow_header.Send("GET / HTTP/1.1\r\nHost: x\r\n");  // never finished
  HttpClient slow_body(port());
  // Announces 10 bytes of body but sends 3, so the server is left waiting for the other 7.
  slow_body.Send(
      "POST /datasnap/rest/TServerMethods1/%22Hello%22/ HTTP/1.1\r\nHost: x\r\n"
      "Content-Length: 10\r\n\r\n\"ab");
  EXPECT_TRUE(idle.ServerClosed(3s));
  EXPECT_TRUE(slow_header.ServerClosed(3s));
  EXPECT_TRUE(slow_body.ServerClosed(3s));
  EXPECT_TRUE(Eventually([&] { return service_->connection_count() == 0; }));
  EXPECT_EQ(Get(kHello).status, 200);
}

TEST_F(HttpService, ManyConcurrentConnectionsAreAllAnsweredAndLeaveNothingBehind) {
  auto o = BaseOptions();
  o.call_thread_idle = 200ms;
  o.max_call_threads = 32;
  StartService(o);
  // Taken after the start, so the baseline already holds the threads the service keeps while
  // nothing is called.
  size_t threads_before = ProcessThreads();
  // Without a delay the calls could finish too fast to overlap, and max_running might never rise
  // above 1.
  state_.delay_ms = 20;

  constexpr int kClients = 300;
  std::vector<std::unique_ptr<HttpClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<HttpClient>(port(), "127.0.0.1", 30s));
    clients.back()->Connect();
    // The listen queue is 15 deep: connecting faster than the server accepts only makes the
    // kernel drop SYNs, which costs a second each.
    ASSERT_TRUE(Eventually([&] { return service_->connection_count() == size_t(i) + 1; }));
  }
  std::vector<std::future<int>> answers;
  for (int i = 0; i < kClients; ++i) {
    answers.push_back(std::async(std::launch::async, [&, i] {
      return clients[i]
          ->Request("GET", "/datasnap/rest/TServerMethods1/Hello/" + std::to_string(i))
          .status;
    }));
  }
  for (auto& a : answers) EXPECT_EQ(a.get(), 200);
  EXPECT_EQ(state_.Calls().size(), size_t{kClients});
  EXPECT_GT(state_.max_running, 1);   // in parallel
  // A call runs either on one of the 32 call threads or on a socket thread set aside for calls, so
  // the bound is the sum of both.
  EXPECT_LE(state_.max_running, 32 + int(o.inline_calls));  // and bounded
  EXPECT_EQ(state_.created, kClients);
  EXPECT_EQ(state_.released, kClients);

  // Destroying the clients closes their connections. Client threads belong to this same process
  // and would count in ProcessThreads, so the futures are dropped too before comparing. The 200 ms
  // idle limit lets the call threads end well within the wait.
  clients.clear();
  answers.clear();
  EXPECT_TRUE(Eventually([&] { return service_->connection_count() == 0; }));
  EXPECT_TRUE(Eventually([&] { return ProcessThreads() <= threads_before; }))
      << ProcessThreads() << " threads, " << threads_before << " before";
}

TEST_F(HttpService, SlowCallsDoNotHoldUpOthers) {
  auto o = BaseOptions();
  o.max_call_threads = 4;
  o.inline_calls = 2;
  // The built-in classes supply DSAdmin. FakeClass wraps only its own methods with the delay, so
  // GetPlatformName answers without sleeping.
  StartService(o, datasnap::admin::BuiltinClasses(table_));
  state_.delay_ms = 1500;
  // Two calls on the socket threads set aside for them, four on the call threads: every thread
  // that may run a call is taken. Answers that need no instance still come while they run.
  const int busy = 6;
  std::vector<std::future<int>> slow;
  for (int i = 0; i < busy; ++i) {
    slow.push_back(std::async(std::launch::async, [&] { return Get(kHello).status; }));
  }
  // The quick requests must not start before all six calls are inside the fake, or a free thread
  // could serve them and the test would prove nothing.
  EXPECT_TRUE(Eventually([&] { return state_.running == busy; }));
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Get("/index.html").status, 404);
  EXPECT_EQ(Get("/datasnap/rest/DSAdmin/GetPlatformName").status, 200);
  EXPECT_EQ(Get("/datasnap/rest/TServerMethods1/NoSuchMethod").status, 500);
  // Still six running: the three answers came during the slow calls, not after one of them had
  // freed a thread.
  EXPECT_EQ(state_.running, busy);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
  for (auto& s : slow) EXPECT_EQ(s.get(), 200);
}

TEST_F(HttpService, ATakenPortFailsTheStartAndLeavesNothingListening) {
  StartService(BaseOptions());
  // An empty table is enough, since neither service built on it gets as far as serving a request.
  datasnap::MethodTable table;
  auto o = BaseOptions();
  o.port = port();
  datasnap::http::HttpService second(table, o);
  try {
    second.Start();
    FAIL() << "started on a taken port";
  } catch (const datasnap::DbxError& e) {
    EXPECT_STREQ(e.what(), "Could not bind socket. Address and port are already in use.");
  }

  // Only the IPv6 side taken: the IPv4 listener it opened first must be closed again.
  int v6 = socket(AF_INET6, SOCK_STREAM, 0);
  int one = 1;
  // Keeps this socket off the IPv4 side of its port; otherwise the service could fail on IPv4
  // first and the case meant here would not arise.
  setsockopt(v6, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_any;
  addr.sin6_port = 0;
  if (bind(v6, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(v6, 1) != 0) {
    close(v6);
    GTEST_SKIP() << "no IPv6 here";
  }
  socklen_t len = sizeof addr;
  // Binding to port 0 let the kernel choose; this reads the chosen port back so that the third
  // service can ask for the same one.
  getsockname(v6, reinterpret_cast<sockaddr*>(&addr), &len);
  o.port = ntohs(addr.sin6_port);
  datasnap::http::HttpService third(table, o);
  EXPECT_THROW(third.Start(), datasnap::DbxError);
  HttpClient probe(o.port);
  // The socket v6 is still listening but takes no IPv4 connections, so an IPv4 connect that
  // succeeded would have found a listener left over from the failed start.
  EXPECT_THROW(probe.Connect(), std::runtime_error);
  close(v6);
}

TEST_F(HttpService, ServesIpv6Too) {
  StartService(BaseOptions());
  HttpClient client(port(), "::1");
  // Only the connect is guarded: a host without IPv6 skips the test, while a failure of the
  // request itself still fails it.
  try {
    client.Connect();
  } catch (const std::runtime_error&) {
    GTEST_SKIP() << "no IPv6 loopback here";
  }
  EXPECT_EQ(client.Request("GET", kHello).status, 200);
}

TEST_F(HttpService, StopClosesOpenConnectionsAndJoinsItsThreads) {
  auto o = BaseOptions();
  StartService(o);
  size_t threads_before_calls = ProcessThreads();
  // Two kinds of open connection: a has had an answer and is kept alive, b has sent nothing. Stop
  // must close both without waiting for the clients.
  HttpClient a(port()), b(port());
  EXPECT_EQ(a.Request("GET", kHello).status, 200);
  b.Connect();
  auto start = std::chrono::steady_clock::now();
  // TearDown calls Stop again on the same service, so a second Stop has to be harmless.
  service_->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_TRUE(a.ServerClosed(2s));
  EXPECT_TRUE(b.ServerClosed(2s));
  EXPECT_EQ(service_->thread_count(), 0u);
  // The baseline was taken with the service running, so the count must fall below it, not just
  // return to it.
  EXPECT_LT(ProcessThreads(), threads_before_calls);
  // Asks the stopped service for its port, which it must still report for this probe to aim at the
  // right place.
  HttpClient c(port());
  EXPECT_THROW(c.Connect(), std::runtime_error);
}

}  // namespace
