// The HTTP layer: headers, keep-alive, verbs, limits, module instances per call, parallel
// connections, start and stop.

#include "datasnap/http/http_service.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <regex>
#include <thread>
#include <tuple>

#include "datasnap/admin/builtin_classes.h"
#include "datasnap/instance_limit.h"
#include "http_fixture.h"
#include "rtl/ascii.h"
#include "support/test_certificates.h"
#include "support/wait.h"

namespace {

using http_fixture::HttpTest;
using http_fixture::SessionOf;
using testing_support::Eventually;
using testing_support::HttpClient;
using namespace std::chrono_literals;

const std::string kHello = "/datasnap/rest/TServerMethods1/Hello/x/";

/// Threads of this process, from /proc.
size_t ProcessThreads() {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

/// The process's virtual size in bytes, from /proc: what it has reserved, touched or not.
size_t VirtualBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmSize:")) return std::stoull(line.substr(7)) * 1024;
  }
  return 0;
}

/// A bare loopback connection for requests sent piece by piece, seeing the interim answers
/// HttpClient skips.
class RawConnection {
 public:
  explicit RawConnection(uint16_t port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      throw std::runtime_error("connect failed");
    }
  }
  ~RawConnection() { close(fd_); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  void Send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send failed");
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }
  /// True once `text` has arrived; false when the server closes first or it does not come soon.
  bool WaitFor(std::string_view text, std::chrono::milliseconds within = 5s) {
    auto deadline = std::chrono::steady_clock::now() + within;
    while (received.find(text) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[4096];
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return false;
      received.append(buf, static_cast<size_t>(n));
    }
    return true;
  }

  /// True once the server has closed the connection (what it sent before is kept).
  bool Closed(std::chrono::milliseconds within = 10s) {
    auto deadline = std::chrono::steady_clock::now() + within;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[4096];
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return true;
      received.append(buf, static_cast<size_t>(n));
    }
  }

  std::string received;

 private:
  int fd_;
};

/// The head of a Hello POST whose body (a JSON string) declares `length` bytes.
std::string HelloHead(size_t length, std::string_view extra = {}) {
  return "POST /datasnap/rest/TServerMethods1/%22Hello%22/ HTTP/1.1\r\nHost: x\r\n"
         "Content-Length: " +
         std::to_string(length) + "\r\n" + std::string(extra) + "\r\n";
}

/// A JSON string of `length` bytes in all.
std::string JsonString(size_t length) { return "\"" + std::string(length - 2, 'a') + "\""; }

class HttpService : public HttpTest {};

TEST_F(HttpService, EveryAnswerHasTheFixedHeadersAndALength) {
  StartService(BaseOptions());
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
    if (row.status == 403) headers = {{"Pragma", "dssession=1.2.3"}};
    auto r = Call(row.method, row.target, {}, headers);
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(r.Header("Server"), "DatasnapHTTPService/2011");
    EXPECT_EQ(r.Header("Connection"), "keep-alive");
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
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
  EXPECT_EQ(state_.Calls().size(), 2u);
}

TEST_F(HttpService, KeepAliveUnlessTheClientAsksToClose) {
  StartService(BaseOptions());
  HttpClient client(port());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(client.Request("GET", kHello).status, 200);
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
  EXPECT_FALSE(kept.ServerClosed(200ms));
}

TEST_F(HttpService, PipelinedRequestsAreAnsweredInOrder) {
  StartService(BaseOptions());
  HttpClient client(port());
  std::string base = "/datasnap/rest/TServerMethods1/Hello/";
  client.Send("GET " + base + "one HTTP/1.1\r\nHost: x\r\n\r\nGET " + base +
              "two HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(client.Read().status, 200);
  EXPECT_EQ(client.Read().status, 200);
  EXPECT_EQ(state_.Calls(), (std::vector<std::string>{"Hello:one", "Hello:two"}));
}

// After a REST answer the thread that wrote it reads the connection's next request itself; what
// it cannot serve there (a header in parts, a body, another path, a HEAD) goes back to the socket
// threads. On one kept connection every such request must be answered as it is on a fresh one.
// The thread that answered a REST call reads what follows itself, over plain HTTP and HTTPS
// alike: requests right behind the answer, a header in parts, requests it leaves to the strand, a
// pause, and a close.
TEST_F(HttpService, RequestsFollowingARestAnswerAreAnsweredHoweverTheyArrive) {
  const auto certificates = testing_support::TestCertificates::Make();
  auto read = [](const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "HTTPS" : "plain HTTP");
    auto o = BaseOptions();
    if (tls) {
      o.https_port = 0;
      o.tls.certificate_pem = read(certificates.certificate);
      o.tls.private_key_pem = read(certificates.key);
    }
    state_.Clear();
    table_ = datasnap::MethodTable();
    StartService(o);
    auto connect = [&] {
      return tls ? std::make_unique<HttpClient>(service_->https_port(),
                                                testing_support::TlsClient{certificates.ca})
                 : std::make_unique<HttpClient>(port());
    };
    const std::string hello = "/datasnap/rest/TServerMethods1/Hello/";
    auto without_date = [](testing_support::HttpResponse r) {
      // Each request opens a session of its own and is answered at its own time.
      std::erase_if(r.headers, [](const auto& h) {
        return rtl::EqualsNoCase(h.first, "Date") || rtl::EqualsNoCase(h.first, "Pragma");
      });
      return std::make_tuple(r.status, r.reason, r.headers, r.body);
    };
    auto fresh = connect();
    const auto expected = without_date(fresh->Request("GET", hello + "same"));

    auto client = connect();
    EXPECT_EQ(client->Request("GET", hello + "a").status, 200);
    // Right behind the answer, and again: the same bytes as on a fresh connection.
    EXPECT_EQ(without_date(client->Request("GET", hello + "same")), expected);
    EXPECT_EQ(without_date(client->Request("GET", hello + "same")), expected);
    // Two requests sent at once: answered in order.
    client->Send("GET " + hello + "p1 HTTP/1.1\r\nHost: x\r\n\r\nGET " + hello +
                 "p2 HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(client->Read().status, 200);
    EXPECT_EQ(client->Read().status, 200);
    // A header in two parts, the second long after the first.
    client->Send("GET " + hello + "split HTTP/1.1\r\nHo");
    std::this_thread::sleep_for(50ms);
    client->Send("st: x\r\n\r\n");
    EXPECT_EQ(client->Read().status, 200);
    // A request with a body, one for no method, a verb REST does not serve, then REST again.
    EXPECT_EQ(
        client->Request("POST", "/datasnap/rest/TServerMethods1/%22Hello%22/", "\"b\"").status,
        200);
    // A body that takes many reads; one in two parts, the second long after the first.
    EXPECT_EQ(client
                  ->Request("POST", "/datasnap/rest/TServerMethods1/%22Hello%22/",
                            std::string(300'000, ' ') + "\"big\"")
                  .status,
              200);
    client->Send(
        "POST /datasnap/rest/TServerMethods1/%22Hello%22/ HTTP/1.1\r\nHost: x\r\n"
        "Content-Length: 6\r\n\r\n\"sl");
    std::this_thread::sleep_for(50ms);
    client->Send("ow\"");
    EXPECT_EQ(client->Read().status, 200);
    EXPECT_EQ(client->Request("GET", "/nowhere").status, 404);
    client->Send("HEAD " + hello + "h HTTP/1.1\r\nHost: x\r\n\r\n");
    auto head = client->Read(true);
    EXPECT_EQ(head.status, 501);
    EXPECT_EQ(without_date(client->Request("GET", hello + "same")), expected);
    // Nothing for a while: the connection waits on the socket threads and is served from there.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(client->Request("GET", hello + "z").status, 200);
    EXPECT_EQ(state_.Calls(),
              (std::vector<std::string>{"Hello:same", "Hello:a", "Hello:same", "Hello:same",
                                        "Hello:p1", "Hello:p2", "Hello:split", "Hello:b",
                                        "Hello:big", "Hello:slow", "Hello:same", "Hello:z"}));
    EXPECT_EQ(service_->connection_count(), 2u);
    // Closed by the client right after an answer: the connection goes.
    client->Close();
    fresh->Close();
    for (int i = 0; i < 200 && service_->connection_count() > 0; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(service_->connection_count(), 0u);
    service_->Stop();
    service_.reset();
  }
  certificates.Remove();
}

TEST_F(HttpService, EveryRestCallGetsAFreshInstanceReleasedBeforeTheAnswer) {
  StartService(BaseOptions());
  auto first = Get(kHello);
  EXPECT_EQ(state_.created, 1);
  EXPECT_EQ(state_.released, 1);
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
  state_.fail_create = true;
  auto r = Get(kHello);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"error":"Can't connect to MySQL"})");
  state_.fail_create = false;
  EXPECT_EQ(Get(kHello).status, 200);
}

TEST_F(HttpService, RestCallsCountAsTheRestChannelOfTheInstanceLimit) {
  // Two instances in all, one kept for each channel. With the REST channel's one taken, a REST
  // call finds no room, as the other channels' reserves are kept; a TCP/IP instance instead leaves
  // REST its own.
  datasnap::InstanceLimit limit({.max_instances = 2, .reserve_per_channel = 1, .wait = 0ms});
  table_.set_instance_limit(&limit);
  StartService(BaseOptions());
  {
    datasnap::InstanceLimit::Slot held = limit.Acquire(datasnap::Channel::kRest);
    auto r = Get(kHello);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(
        r.body,
        R"({"error":"The server is serving as many clients as it may (2); try again later"})");
    EXPECT_EQ(state_.created, 0);
  }
  datasnap::InstanceLimit::Slot held = limit.Acquire(datasnap::Channel::kTcp);
  EXPECT_EQ(Get(kHello).status, 200);
  EXPECT_EQ(state_.created, 1);
  EXPECT_EQ(limit.live(), 1u);  // the call's instance went with its slot
  service_->Stop();             // before the limit goes
}

TEST_F(HttpService, LargeBodiesWorkAndTooLargeOnesAreRefused) {
  auto o = BaseOptions();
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
  EXPECT_EQ(state_.Calls(), std::vector<std::string>{"GetstreamByPackets:3000000 bytes/7"});

  std::string big(o.max_body_bytes + 1, ' ');
  auto refused = client.Request("POST", "/datasnap/rest/TServerMethods1/%22Hello%22/", big);
  EXPECT_EQ(refused.status, 413);
  EXPECT_EQ(refused.body, R"({"error":"Request too large"})");
  EXPECT_EQ(refused.Header("Connection"), "close");
  EXPECT_TRUE(client.ServerClosed(5s));

  // Chunked bodies count the same way.
  HttpClient chunked(port());
  chunked.Send(
      "POST /datasnap/rest/TServerMethods1/%22Hello%22/ HTTP/1.1\r\nHost: x\r\n"
      "Transfer-Encoding: chunked\r\n\r\n5\r\n\"abc\"\r\n0\r\n\r\n");
  EXPECT_EQ(chunked.Read().status, 200);
  std::string huge = std::string("1000001\r\n") + std::string(0x1000001, 'a') + "\r\n0\r\n\r\n";
  chunked.Send(
      "POST /datasnap/rest/TServerMethods1/%22Hello%22/ HTTP/1.1\r\nHost: x\r\n"
      "Transfer-Encoding: chunked\r\n\r\n");
  try {
    chunked.Send(huge);
  } catch (const std::runtime_error&) {
    // the server may stop reading as soon as it refuses
  }
  EXPECT_EQ(chunked.Read().status, 413);
}

TEST_F(HttpService, TheBodiesHeldAtOnceStayWithinTheBudget) {
  auto o = BaseOptions();
  o.max_body_bytes = 8 << 20;
  o.max_body_total_bytes = 12 << 20;
  o.min_body_bytes_per_second = 0;  // the slow client below stops on purpose
  StartService(o);
  // A client that has sent all but the last byte of an 8 MiB body holds 8 MiB of the budget
  // (what has come, and the room ahead up to its declared length); a refusal says it is held.
  auto slow = std::make_unique<RawConnection>(port());
  slow->Send(HelloHead(8 << 20, "Expect: 100-continue\r\n"));
  ASSERT_TRUE(slow->WaitFor("100 Continue"));
  slow->Send(JsonString(8 << 20).substr(0, (8 << 20) - 1));
  ASSERT_TRUE(Eventually([&] {
    HttpClient client(port());
    try {
      return client
                 .Request("POST", "/datasnap/rest/TServerMethods1/%22Hello%22/",
                          JsonString((4 << 20) + 1))
                 .status == 503;
    } catch (const std::runtime_error&) {
      return false;
    }
  }));

  struct Row {
    std::string name;
    size_t length;
    bool chunked;
    int status;
  };
  for (const Row& row : std::vector<Row>{{"what is left", 4 << 20, false, 200},
                                         {"more than is left", (4 << 20) + 1, false, 503},
                                         {"chunked, growing past it", 5 << 20, true, 503},
                                         {"small, after the refusals", 1000, false, 200}}) {
    SCOPED_TRACE(row.name);
    HttpClient client(port());
    std::string body = JsonString(row.length);
    testing_support::HttpResponse r;
    if (row.chunked) {
      client.Send(
          "POST /datasnap/rest/TServerMethods1/%22Hello%22/ HTTP/1.1\r\nHost: x\r\n"
          "Transfer-Encoding: chunked\r\n\r\n");
      try {
        for (size_t at = 0; at < body.size(); at += 65536) {
          std::string piece = body.substr(at, 65536);
          char size[32];
          std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
          client.Send(size + piece + "\r\n");
        }
        client.Send("0\r\n\r\n");
      } catch (const std::runtime_error&) {
        // the server may stop reading as soon as it refuses
      }
      r = client.Read();
    } else {
      r = client.Request("POST", "/datasnap/rest/TServerMethods1/%22Hello%22/", body);
    }
    EXPECT_EQ(r.status, row.status);
    if (row.status == 503) {
      EXPECT_EQ(r.body, R"({"error":"Service Unavailable"})");
      EXPECT_EQ(r.Header("Connection"), "close");
      EXPECT_TRUE(client.ServerClosed(5s));
    }
  }
  EXPECT_EQ(state_.Calls().size(), 2u);

  // Once the slow client goes, its share is free again.
  slow.reset();
  EXPECT_TRUE(Eventually([&] {
    HttpClient client(port());
    try {
      return client
                 .Request("POST", "/datasnap/rest/TServerMethods1/%22Hello%22/",
                          JsonString(8 << 20))
                 .status == 200;
    } catch (const std::runtime_error&) {
      return false;
    }
  }));
}

// Slow senders beside a polite client: a body that declares much and sends little holds only
// what has come, so others' bodies still fit; one that falls behind the least pace is ended.
class SlowBodies : public HttpService, public ::testing::WithParamInterface<size_t> {};

TEST_P(SlowBodies, HoldLittleAndAreEndedWhenTooSlow) {
  const size_t min_rate = GetParam();
  auto o = BaseOptions();
  o.max_body_bytes = 8 << 20;
  o.max_body_total_bytes = 12 << 20;
  o.min_body_bytes_per_second = min_rate;
  o.body_rate_grace = 200ms;
  StartService(o);
  // Two clients each declare 8 MiB (16 MiB, more than the budget) and send one byte.
  std::vector<std::unique_ptr<RawConnection>> slow;
  for (int i = 0; i < 2; ++i) {
    slow.push_back(std::make_unique<RawConnection>(port()));
    slow.back()->Send(HelloHead(8 << 20, "Expect: 100-continue\r\n"));
    ASSERT_TRUE(slow.back()->WaitFor("100 Continue"));
    slow.back()->Send("\"");
  }
  // The polite client's body fits, whatever the slow ones declared.
  HttpClient polite(port());
  EXPECT_EQ(
      polite.Request("POST", "/datasnap/rest/TServerMethods1/%22Hello%22/", JsonString(4 << 20))
          .status,
      200);
  for (auto& s : slow) {
    if (min_rate != 0) {
      EXPECT_TRUE(s->Closed());
    } else {
      EXPECT_FALSE(s->Closed(300ms));
    }
  }
  EXPECT_EQ(
      polite.Request("POST", "/datasnap/rest/TServerMethods1/%22Hello%22/", JsonString(100)).status,
      200);
}

INSTANTIATE_TEST_SUITE_P(AnyPaceAndALeastPace, SlowBodies,
                         ::testing::Values(size_t{0}, size_t{64 * 1024}));

TEST_F(HttpService, AHeaderDeclaringAHugeBodyReservesLittle) {
  auto o = BaseOptions();
  o.max_body_total_bytes = 0;  // the budget would refuse them all first
  StartService(o);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(Get(kHello).status, 200);  // every thread warmed up
  size_t before = VirtualBytes();
  // Each declares 60 MB and sends its first byte.
  constexpr int kClients = 30;
  std::vector<std::unique_ptr<RawConnection>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<RawConnection>(port()));
    clients.back()->Send(HelloHead(60'000'000, "Expect: 100-continue\r\n"));
    ASSERT_TRUE(clients.back()->WaitFor("100 Continue"));
    clients.back()->Send("\"");
  }
  std::this_thread::sleep_for(300ms);  // lets the server take the first bytes
  size_t grown = VirtualBytes() - std::min(before, VirtualBytes());
  // A body reserved from its declared length would have grown by 1.8 GB.
  EXPECT_LT(grown, size_t{512} << 20) << grown;
  EXPECT_EQ(Get(kHello).status, 200);
}

TEST_F(HttpService, OnlyAChunkedBodyIsReadOfTheTransferCodings) {
  StartService(BaseOptions());
  const std::string smuggled =
      "GET /datasnap/rest/TServerMethods1/Hello/smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Row {
    std::string headers;
    int status;
  };
  for (const Row& row :
       std::vector<Row>{{"Transfer-Encoding: gzip\r\n", 400},
                        {"Transfer-Encoding: chunked, gzip\r\n", 400},
                        {"Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n", 400},
                        {"Transfer-Encoding: chunked, chunked\r\n", 400},
                        {"Transfer-Encoding: gzip, chunked\r\n", 501},
                        {"Transfer-Encoding: chunked\r\nContent-Length: 12\r\n", 400},
                        {"Transfer-Encoding: Chunked\r\n", 200}}) {
    SCOPED_TRACE(row.headers);
    state_.Clear();
    HttpClient client(port());
    client.Send("POST /datasnap/rest/TServerMethods1/%22Hello%22/ HTTP/1.1\r\nHost: x\r\n" +
                row.headers + "\r\n5\r\n\"abc\"\r\n0\r\n\r\n" + smuggled);
    auto r = client.Read();
    EXPECT_EQ(r.status, row.status);
    if (row.status == 200) {
      // Read as it says: the request after it is a request of its own.
      EXPECT_EQ(client.Read().status, 200);
      EXPECT_EQ(state_.Calls(), (std::vector<std::string>{"Hello:abc", "Hello:smuggled"}));
      continue;
    }
    EXPECT_EQ(r.Header("Connection"), "close");
    EXPECT_TRUE(client.ServerClosed(5s));
    EXPECT_TRUE(state_.Calls().empty());
  }
}

TEST_F(HttpService, MalformedAndOversizedHeadersAreRefused) {
  auto o = BaseOptions();
  o.max_header_bytes = 2048;
  StartService(o);
  HttpClient client(port());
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
  auto o = BaseOptions();
  o.idle_timeout = 300ms;
  o.body_timeout = 300ms;
  StartService(o);
  HttpClient idle(port());
  idle.Connect();
  HttpClient slow_header(port());
  slow_header.Send("GET / HTTP/1.1\r\nHost: x\r\n");  // never finished
  HttpClient slow_body(port());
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
  size_t threads_before = ProcessThreads();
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
  EXPECT_GT(state_.max_running, 1);                         // in parallel
  EXPECT_LE(state_.max_running, 32 + int(o.inline_calls));  // and bounded
  EXPECT_EQ(state_.created, kClients);
  EXPECT_EQ(state_.released, kClients);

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
  StartService(o, datasnap::admin::BuiltinClasses(table_));
  state_.delay_ms = 1500;
  // Two calls on the socket threads set aside for them, four on the call threads: every thread
  // that may run a call is taken. Answers that need no instance still come while they run.
  const int busy = 6;
  std::vector<std::future<int>> slow;
  for (int i = 0; i < busy; ++i) {
    slow.push_back(std::async(std::launch::async, [&] { return Get(kHello).status; }));
  }
  EXPECT_TRUE(Eventually([&] { return state_.running == busy; }));
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Get("/index.html").status, 404);
  EXPECT_EQ(Get("/datasnap/rest/DSAdmin/GetPlatformName").status, 200);
  EXPECT_EQ(Get("/datasnap/rest/TServerMethods1/NoSuchMethod").status, 500);
  EXPECT_EQ(state_.running, busy);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
  for (auto& s : slow) EXPECT_EQ(s.get(), 200);
}

TEST_F(HttpService, ATakenPortFailsTheStartAndLeavesNothingListening) {
  StartService(BaseOptions());
  datasnap::MethodTable table;
  auto o = BaseOptions();
  o.port = port();
  datasnap::http::HttpService second(table, o);
  try {
    second.Start();
    FAIL() << "started on a taken port";
  } catch (const datasnap::DbxError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Could not bind socket. Address and port are already in use. "
              "Address 0.0.0.0 port " +
                  std::to_string(o.port) + ".");
  }

  // Only the IPv6 side taken: the IPv4 listener it opened first must be closed again.
  int v6 = socket(AF_INET6, SOCK_STREAM, 0);
  int one = 1;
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
  getsockname(v6, reinterpret_cast<sockaddr*>(&addr), &len);
  o.port = ntohs(addr.sin6_port);
  datasnap::http::HttpService third(table, o);
  EXPECT_THROW(third.Start(), datasnap::DbxError);
  HttpClient probe(o.port);
  EXPECT_THROW(probe.Connect(), std::runtime_error);
  close(v6);
}

TEST_F(HttpService, ServesIpv6Too) {
  StartService(BaseOptions());
  HttpClient client(port(), "::1");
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
  HttpClient a(port()), b(port());
  EXPECT_EQ(a.Request("GET", kHello).status, 200);
  b.Connect();
  auto start = std::chrono::steady_clock::now();
  service_->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_TRUE(a.ServerClosed(2s));
  EXPECT_TRUE(b.ServerClosed(2s));
  EXPECT_EQ(service_->thread_count(), 0u);
  EXPECT_LT(ProcessThreads(), threads_before_calls);
  HttpClient c(port());
  EXPECT_THROW(c.Connect(), std::runtime_error);
}

// basic_over_plain_http = refuse: credentials sent in clear while HTTPS is on are answered 403
// with a message saying where to send them; everything else is served as before.
TEST_F(HttpService, CredentialsOverPlainHttpAreRefusedOnlyWhenAskedAndHttpsIsOn) {
  const auto certificates = testing_support::TestCertificates::Make();
  auto read = [](const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  struct Case {
    const char* name;
    bool refuse, https_on, over_https, credentials;
    int status;
  } cases[] = {
      {"refuse: credentials on the plain port", true, true, false, true, 403},
      {"refuse: no credentials on the plain port", true, true, false, false, 200},
      {"refuse: credentials over HTTPS", true, true, true, true, 200},
      {"refuse without HTTPS: nowhere else to send them", true, false, false, true, 200},
      {"allow: credentials on the plain port", false, true, false, true, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = BaseOptions();
    o.basic_over_plain_http = !c.refuse;
    if (c.https_on) {
      o.https_port = 0;
      o.tls.certificate_pem = read(certificates.certificate);
      o.tls.private_key_pem = read(certificates.key);
    }
    table_ = datasnap::MethodTable();
    StartService(o);
    testing_support::HttpHeaders headers;
    if (c.credentials) headers.emplace_back("Authorization", "Basic YWxpY2U6c2VjcmV0");
    auto client = c.over_https
                      ? std::make_unique<testing_support::HttpClient>(
                            service_->https_port(), testing_support::TlsClient{certificates.ca})
                      : std::make_unique<testing_support::HttpClient>(port());
    auto r = client->Request("GET", kHello, {}, headers);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 403) {
      EXPECT_NE(r.body.find("use the HTTPS port"), std::string::npos) << r.body;
      EXPECT_FALSE(r.HasHeader("Pragma"));  // no session is opened for it
    }
    service_->Stop();
    service_.reset();
  }
  certificates.Remove();
}

}  // namespace
