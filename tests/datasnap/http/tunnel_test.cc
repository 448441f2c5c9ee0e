// The HTTP tunnel: the DBX protocol of the TCP transport carried in POSTs and GETs, one session
// (and one module instance) per tunnel session.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <future>

#include "datasnap/admin/builtin_classes.h"
#include "http_fixture.h"
#include "support/dbx_client.h"
#include "support/wait.h"

namespace {

using http_fixture::HttpTest;
using testing_support::DbxClient;
using testing_support::Eventually;
using testing_support::HttpClient;
using testing_support::TunnelChannel;
using namespace std::chrono_literals;

const std::string kHandshake(5, '\x05');

rtl::Text Text(std::string_view utf8) { return rtl::Utf8ToText(utf8); }

class Tunnel : public HttpTest {
 protected:
  void SetUp() override { StartService(TunnelOptions(), datasnap::admin::BuiltinClasses(table_)); }

  datasnap::http::HttpOptions TunnelOptions() {
    auto o = BaseOptions();
    o.tunnel_read_wait = 300ms;
    o.session_timeout = 20min;
    o.sweep_interval = 50ms;
    return o;
  }

  /// Opens a session with the handshake; its id.
  std::string Open(HttpClient& client) {
    auto r = client.Request("POST", "/datasnap/tunnel", kHandshake);
    EXPECT_EQ(r.status, 200);
    boost::json::value v = boost::json::parse(r.body);
    EXPECT_EQ(v.at("response").at(0), 5);
    return std::string(v.at("response").at(1).as_string());
  }

  void ExpectRefused(const testing_support::HttpResponse& r) {
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.reason, "Session has expired");
    EXPECT_EQ(r.body, R"({"SessionExpired":"Session has expired"})");
    EXPECT_FALSE(r.HasHeader("Pragma"));
  }
};

TEST_F(Tunnel, CarriesTheSameCallsAsTcp) {
  DbxClient client(TunnelChannel(port()));
  client.Start();
  EXPECT_EQ(client.GetDatabase().size(), 790u);
  client.ReaderClose(1, 0);

  auto hello = client.Call("TServerMethods1.Hello", {rtl::Utf8ToText("h\xC3\xA9llo")});
  EXPECT_TRUE(hello.ok) << hello.raw;
  auto fail =
      client.Call("TServerMethods1.Fail", {rtl::Utf8ToText("Bild \"\xC3\xA9/\xE2\x82\xAC\"")});
  EXPECT_FALSE(fail.ok);
  EXPECT_EQ(fail.error.name, "EFake");
  EXPECT_EQ(fail.error.code, 5);
  EXPECT_EQ(fail.error.message, "Remote error: Bild \"\xC3\xA9/\xE2\x82\xAC\"");
  auto missing = client.Call("TServerMethods1.NoSuch", {});
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.error.message,
            "Remote error: TServerMethods1.NoSuch method not found in the server method list");

  // Large enough to be cut into blocks the server pulls through the tunnel.
  std::string payload(100000, '\0');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7);
  auto stream =
      client.Call("TServerMethods1.GetstreamByPackets", {datasnap::Stream{payload}, int64_t{4}});
  EXPECT_TRUE(stream.ok) << stream.raw.substr(0, 200);

  auto platform = client.Call("DSAdmin.GetPlatformName", {std::monostate{}});
  ASSERT_TRUE(platform.ok) << platform.raw;
  EXPECT_EQ(std::get<rtl::Text>(platform.values.at(0)), rtl::Utf8ToText("Linux"));
  // Only GetPlatformName of the built-ins is offered on the DBX channel.
  EXPECT_FALSE(client.Call("DSAdmin.ListClasses", {std::monostate{}}).ok);

  EXPECT_EQ(state_.Calls(),
            (std::vector<std::string>{"Hello:h\xC3\xA9llo", "GetstreamByPackets:100000 bytes/4"}));
  // One instance for the whole tunnel session, kept across the failed call.
  EXPECT_EQ(state_.created, 1);
  EXPECT_EQ(state_.released, 0);

  client.Disconnect();
  EXPECT_TRUE(client.ServerClosed(2s));
  EXPECT_EQ(state_.released, 1);
}

TEST_F(Tunnel, TwoSessionsHaveTwoInstances) {
  DbxClient a(TunnelChannel(port())), b(TunnelChannel(port()));
  a.Start();
  b.Start();
  EXPECT_TRUE(a.Call("TServerMethods1.Hello", {rtl::Utf8ToText("a")}).ok);
  EXPECT_TRUE(b.Call("TServerMethods1.Hello", {rtl::Utf8ToText("b")}).ok);
  EXPECT_TRUE(a.Call("TServerMethods1.Hello", {rtl::Utf8ToText("a")}).ok);
  EXPECT_EQ(state_.created, 2);
}

TEST_F(Tunnel, WritesAndReadsOnTheWire) {
  HttpClient client(port());
  std::string id = Open(client);
  EXPECT_GE(std::stoll(id), 1);
  EXPECT_LE(std::stoll(id), 2147483647);

  // Fewer bytes than are there: the rest stays for the next read.
  auto part = client.Request("GET", "/datasnap/tunnel?dss=" + id + "&c=2");
  EXPECT_EQ(part.status, 200);
  EXPECT_EQ(part.Header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(part.body, std::string("\x06\x00", 2));
  EXPECT_FALSE(part.HasHeader("Pragma"));
  EXPECT_EQ(part.Header("Server"), "DatasnapHTTPService/2011");
  auto rest = client.Request("GET", "/DataSnap/Tunnel/?sid=" + id);
  EXPECT_EQ(rest.body, std::string(3, '\0'));

  // Nothing there: the read waits, then answers with nothing.
  auto start = std::chrono::steady_clock::now();
  auto empty = client.Request("GET", "/datasnap/tunnel?SessionID=" + id + "&c=x");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "");
  EXPECT_EQ(empty.Header("Content-Length"), "0");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);

  // A message in two writes, and its answer to a read already waiting.
  HttpClient reader(port());
  auto waiting = std::async(
      std::launch::async, [&] { return reader.Request("GET", "/datasnap/tunnel?dss=" + id).body; });
  std::string connect = R"({"method":"connect","params":[{"BufferKBSize":"32"}]})";
  auto w1 = client.Request("PUT", "/datasnap/tunnel?dss=" + id, connect.substr(0, 10));
  EXPECT_EQ(w1.body, R"({"response":[10,")" + id + R"("]})");
  client.Request("POST", "/datasnap/tunnel?dss=" + id + "&sid=1", connect.substr(10));
  EXPECT_EQ(waiting.get(), R"({"result":[0,"DataSnap",2]})");

  // The disconnect's answer says close; the session is gone after it.
  auto bye = client.Request("POST", "/datasnap/tunnel?dss=" + id,
                            R"({"method":"disconnect","params":[0]})");
  EXPECT_EQ(bye.status, 200);
  EXPECT_EQ(bye.Header("Connection"), "close");
  EXPECT_TRUE(client.ServerClosed(2s));
  client.Close();
  ExpectRefused(client.Request("GET", "/datasnap/tunnel?dss=" + id));
}

TEST_F(Tunnel, RefusesWhatNamesNoLiveSession) {
  HttpClient client(port());
  ExpectRefused(client.Request("GET", "/datasnap/tunnel"));
  ExpectRefused(client.Request("GET", "/datasnap/tunnel?dss=0"));
  ExpectRefused(client.Request("GET", "/datasnap/tunnel?dss=12345"));
  ExpectRefused(client.Request("POST", "/datasnap/tunnel?dss=12345", kHandshake));
  ExpectRefused(client.Request("POST", "/datasnap/tunnel?dss=abc", kHandshake));
  // A REST session id is not a tunnel id.
  auto rest = client.Request("GET", "/datasnap/rest/TServerMethods1/Hello/x/");
  std::string rest_id = http_fixture::SessionOf(rest);
  ExpectRefused(client.Request("GET", "/datasnap/tunnel?dss=" + rest_id));
  EXPECT_EQ(client.Request("DELETE", "/datasnap/tunnel").status, 501);
  EXPECT_EQ(client.Request("GET", "/datasnap/tunnel/x").status, 404);
}

TEST_F(Tunnel, MalformedInputEndsTheSession) {
  HttpClient client(port());
  auto r = client.Request("POST", "/datasnap/tunnel", "GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Connection"), "close");
  std::string id = std::string(boost::json::parse(r.body).at("response").at(1).as_string());
  client.Close();
  ExpectRefused(client.Request("GET", "/datasnap/tunnel?dss=" + id));
}

TEST_F(Tunnel, ASessionIdleForTheTimeoutEndsAndReleasesItsInstance) {
  const size_t socket_threads = service_->thread_count();
  DbxClient client(TunnelChannel(port()));
  client.Start();
  EXPECT_TRUE(client.Call("TServerMethods1.Hello", {rtl::Utf8ToText("x")}).ok);
  EXPECT_EQ(state_.created, 1);

  clock_->Advance(19min);  // renewed by the next request
  EXPECT_TRUE(client.Call("TServerMethods1.Hello", {rtl::Utf8ToText("y")}).ok);
  clock_->Advance(20min);
  // The sweep ends it without any request asking.
  EXPECT_TRUE(Eventually([&] { return state_.released == 1; }));
  EXPECT_TRUE(Eventually([&] { return service_->thread_count() == socket_threads; }));
  // The tunnel refuses the session, which the client sees as a lost connection.
  EXPECT_THROW(client.Call("TServerMethods1.Hello", {rtl::Utf8ToText("z")}), std::runtime_error);
  EXPECT_EQ(state_.Calls().size(), 2u);
}

TEST_F(Tunnel, StopEndsTunnelSessionsAndReleasesTheirInstances) {
  DbxClient client(TunnelChannel(port()));
  client.Start();
  EXPECT_TRUE(client.Call("TServerMethods1.Hello", {rtl::Utf8ToText("x")}).ok);
  service_->Stop();
  EXPECT_EQ(state_.released, 1);
  EXPECT_EQ(service_->thread_count(), 0u);
}

// --- What one client can make the service hold -----------------------------------------------

/// The tunnel as a DBX channel that shows the test its session and the last bytes written.
class OpenTunnel : public testing_support::DbxChannel {
 public:
  explicit OpenTunnel(uint16_t port) : client_(port) {}

  void Write(std::string_view bytes) override {
    auto r = client_.Request("POST", "/datasnap/tunnel?dss=" + id, bytes);
    if (r.status != 200) throw std::runtime_error("tunnel write refused: " + r.body);
    id = std::string(boost::json::parse(r.body).at("response").at(1).as_string());
    last_write = std::string(bytes);
  }

  bool Read(std::string& out, std::chrono::steady_clock::time_point deadline) override {
    while (std::chrono::steady_clock::now() < deadline) {
      auto r = client_.Request("GET", "/datasnap/tunnel?dss=" + id);
      if (r.status != 200) return false;
      out += r.body;
      if (!r.body.empty()) return true;
    }
    throw std::runtime_error("tunnel: no bytes in time");
  }

  std::string id = "0";
  std::string last_write;

 private:
  HttpClient client_;
};

class TunnelLimits : public Tunnel {
 protected:
  void SetUp() override {}

  /// A session with Hello prepared and run once: the execute message that runs it again, and
  /// the reply each run adds to the output.
  struct Prepared {
    std::unique_ptr<DbxClient> client;
    OpenTunnel* channel = nullptr;
    testing_support::DbxCommand hello;
    std::string execute;
    std::string reply;
  };

  Prepared Prepare() {
    Prepared p;
    auto channel = std::make_unique<OpenTunnel>(port());
    p.channel = channel.get();
    p.client = std::make_unique<DbxClient>(std::move(channel));
    p.client->Start();
    p.hello = p.client->Prepare("TServerMethods1.Hello");
    auto first = p.client->Execute(p.hello, {rtl::Utf8ToText("x")});
    EXPECT_TRUE(first.ok) << first.raw;
    p.execute = p.channel->last_write;
    p.reply = first.raw;
    state_.Clear();
    return p;
  }

  /// Calls run so far, once no more come for a while.
  size_t SettledCalls() {
    size_t seen = state_.Calls().size();
    for (;;) {
      std::this_thread::sleep_for(300ms);
      size_t now = state_.Calls().size();
      if (now == seen) return now;
      seen = now;
    }
  }

  /// Reads the session's output until `bytes` have come (or nothing comes for a few seconds).
  std::string Drain(const std::string& id, size_t bytes) {
    HttpClient reader(port());
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (out.size() < bytes && std::chrono::steady_clock::now() < deadline) {
      auto r = reader.Request("GET", "/datasnap/tunnel?dss=" + id + "&c=1048576");
      if (r.status != 200) break;
      out += r.body;
    }
    return out;
  }

  static std::string Times(const std::string& s, size_t n) {
    std::string out;
    out.reserve(s.size() * n);
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
  }
};

TEST_F(TunnelLimits, ASessionWhoseRepliesAreNotReadStopsTakingInput) {
  auto o = TunnelOptions();
  o.tunnel_buffer_kb = 1;
  o.max_tunnel_unread_bytes = 16 * 1024;
  StartService(o);
  Prepared p = Prepare();

  // Thousands of calls in one write and no read: the session stops once the cap is unread.
  const size_t n = 4000;
  HttpClient writer(port());
  EXPECT_EQ(
      writer.Request("POST", "/datasnap/tunnel?dss=" + p.channel->id, Times(p.execute, n)).status,
      200);
  size_t ran = SettledCalls();
  EXPECT_GT(ran, 0u);
  // The cap, and what one piece of input (1 KiB) answers beyond it.
  size_t slack = 1024 / p.execute.size() + 2;
  EXPECT_LE(ran, o.max_tunnel_unread_bytes / p.reply.size() + slack) << ran << " of " << n;

  // Reads make room: every call runs, every reply comes, in order, and the session goes on.
  EXPECT_EQ(Drain(p.channel->id, n * p.reply.size()), Times(p.reply, n));
  EXPECT_EQ(state_.Calls().size(), n);
  auto after = p.client->Execute(p.hello, {rtl::Utf8ToText("after")});
  EXPECT_TRUE(after.ok) << after.raw;
  EXPECT_EQ(state_.Calls().back(), "Hello:after");
}

TEST_F(TunnelLimits, WritesQueuedBeyondTheCapAreRefused) {
  auto o = TunnelOptions();
  o.tunnel_buffer_kb = 1;
  o.max_tunnel_unread_bytes = 4 * 1024;
  o.max_tunnel_queued_bytes = 96 * 1024;
  StartService(o);
  Prepared p = Prepare();
  const std::string target = "/datasnap/tunnel?dss=" + p.channel->id;

  // A stalled session: one write it cannot finish until its replies are read.
  const size_t stall = 40 * 1024 / p.execute.size();
  HttpClient writer(port());
  EXPECT_EQ(writer.Request("POST", target, Times(p.execute, stall)).status, 200);
  SettledCalls();

  struct Row {
    size_t messages;
    int status;
  };
  size_t queued = stall;
  for (const Row& row : std::vector<Row>{{stall, 200},       // about 80 KiB queued: fits
                                         {stall, 503},       // would make about 120 KiB
                                         {1, 200},           // counts 1 KiB: still fits
                                         {stall / 2, 503}})  // about 101 KiB
  {
    SCOPED_TRACE(row.messages);
    auto r = writer.Request("POST", target, Times(p.execute, row.messages));
    EXPECT_EQ(r.status, row.status);
    if (row.status == 503) {
      EXPECT_EQ(r.body, R"({"error":"Service Unavailable"})");
      EXPECT_EQ(r.Header("Connection"), "keep-alive");
    } else {
      queued += row.messages;
    }
  }
  // Once read, the session runs what it took and nothing of what it refused.
  EXPECT_EQ(Drain(p.channel->id, queued * p.reply.size()).size(), queued * p.reply.size());
  EXPECT_EQ(SettledCalls(), queued);
}

TEST_F(TunnelLimits, ANewReadTakesThePlaceOfOneStillWaiting) {
  auto o = TunnelOptions();
  o.tunnel_read_wait = 30s;
  StartService(o);
  HttpClient opener(port());
  std::string id = Open(opener);
  EXPECT_EQ(opener.Request("GET", "/datasnap/tunnel?dss=" + id).body.size(), 5u);  // handshake

  // Two reads wait; whichever came second replaces the other, which is answered at once with
  // nothing, long before its own wait ends.
  HttpClient a(port(), "127.0.0.1", 60s), b(port(), "127.0.0.1", 60s);
  auto read = [&](HttpClient& c) {
    return std::async(std::launch::async,
                      [&c, id] { return c.Request("GET", "/datasnap/tunnel?dss=" + id); });
  };
  auto first = read(a);
  std::this_thread::sleep_for(100ms);
  auto second = read(b);
  auto ready = [](auto& f) { return f.wait_for(0s) == std::future_status::ready; };
  ASSERT_TRUE(Eventually([&] { return ready(first) || ready(second); }, 10s));
  bool first_went = ready(first);
  auto& replaced = first_went ? first : second;
  auto& waiting = first_went ? second : first;
  auto gone = replaced.get();
  EXPECT_EQ(gone.status, 200);
  EXPECT_EQ(gone.body, "");
  EXPECT_FALSE(ready(waiting));

  // The output goes to the read still waiting.
  opener.Request("POST", "/datasnap/tunnel?dss=" + id,
                 R"({"method":"connect","params":[{"BufferKBSize":"32"}]})");
  EXPECT_EQ(waiting.get().body, R"({"result":[0,"DataSnap",2]})");
}

TEST_F(TunnelLimits, OneAddressOpensOnlySoManySessions) {
  auto o = TunnelOptions();
  o.max_tunnel_sessions_per_address = 2;
  o.max_tunnel_sessions = 3;
  StartService(o);
  auto open = [&](const std::string& host) {
    HttpClient c(port(), host);
    return c.Request("POST", "/datasnap/tunnel", kHandshake);
  };
  auto v4 = open("127.0.0.1");
  EXPECT_EQ(v4.status, 200);
  EXPECT_EQ(open("127.0.0.1").status, 200);
  auto refused = open("127.0.0.1");
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, R"({"error":"Too many sessions"})");
  EXPECT_EQ(refused.Header("Connection"), "keep-alive");

  // A session that ends, its last output read, gives its place back at once.
  std::string id = std::string(boost::json::parse(v4.body).at("response").at(1).as_string());
  HttpClient ender(port());
  EXPECT_EQ(ender.Request("GET", "/datasnap/tunnel?dss=" + id).body.size(), 5u);
  ender.Request("POST", "/datasnap/tunnel?dss=" + id, R"({"method":"disconnect","params":[0]})");
  EXPECT_EQ(open("127.0.0.1").status, 200);
  EXPECT_EQ(open("127.0.0.1").status, 503);

  // Another address has places of its own, up to the limit of the whole service.
  HttpClient probe(port(), "::1");
  try {
    probe.Connect();
  } catch (const std::runtime_error&) {
    GTEST_SKIP() << "no IPv6 loopback here";
  }
  EXPECT_EQ(open("::1").status, 200);
  EXPECT_EQ(open("::1").status, 503);
}

TEST_F(TunnelLimits, ASessionHoldingAnInstanceWithoutACallEndsSoon) {
  auto o = TunnelOptions();
  o.tunnel_first_call_timeout = 1min;
  StartService(o);
  struct Row {
    std::string name;
    std::function<void(DbxClient&)> use;
    bool ends;
  };
  std::vector<Row> rows = {
      {"prepared only", [](DbxClient& c) { EXPECT_TRUE(c.Prepare("TServerMethods1.Hello").ok()); },
       true},
      {"called", [](DbxClient& c) { EXPECT_TRUE(c.Call("TServerMethods1.Hello", {Text("x")}).ok); },
       false},
      {"call raised",
       [](DbxClient& c) { EXPECT_FALSE(c.Call("TServerMethods1.Fail", {Text("x")}).ok); }, false},
      {"no instance", [](DbxClient&) {}, false},
  };
  std::vector<std::unique_ptr<DbxClient>> clients;
  for (const Row& row : rows) {
    clients.push_back(std::make_unique<DbxClient>(TunnelChannel(port())));
    clients.back()->Start();
    row.use(*clients.back());
  }
  EXPECT_EQ(state_.created, 3);

  clock_->Advance(61s);
  EXPECT_TRUE(Eventually([&] { return state_.released == 1; }));
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    if (rows[i].ends) {
      EXPECT_THROW(clients[i]->Call("TServerMethods1.Hello", {Text("y")}), std::runtime_error);
    } else {
      EXPECT_TRUE(clients[i]->Call("TServerMethods1.Hello", {Text("y")}).ok);
    }
  }
  EXPECT_EQ(state_.released, 1);
}

}  // namespace
