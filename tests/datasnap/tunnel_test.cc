// The HTTP tunnel: the DBX protocol of the TCP transport carried in POSTs and GETs, one session
// (and one module instance) per tunnel session.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <future>

#include "datasnap/admin/builtin_classes.h"
#include "http_fixture.h"
#include "support/dbx_client.h"

namespace {

using http_fixture::HttpTest;
using testing_support::DbxClient;
using testing_support::HttpClient;
using testing_support::TunnelChannel;
using namespace std::chrono_literals;

// Posted without a session id, this opens a session; the response then starts with 5, the number
// of bytes taken.
const std::string kHandshake(5, '\x05');

// Polls on the real steady clock, not on the fixture's clock_, so advancing that one does not
// shorten the wait. The condition is tried before the deadline is looked at, so it runs at least
// once.
template <typename Pred>
bool Eventually(Pred pred, std::chrono::milliseconds within = 5s) {
  auto deadline = std::chrono::steady_clock::now() + within;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class Tunnel : public HttpTest {
 protected:
  void SetUp() override {
    auto o = BaseOptions();
    o.tunnel_read_wait = 300ms;
    // Measured on the fixture's clock_, which the idle test moves by hand, so no test has to wait
    // for 20 real minutes.
    o.session_timeout = 20min;
    o.sweep_interval = 50ms;
    StartService(o, datasnap::admin::BuiltinClasses(table_));
  }

  /// Opens a session with the handshake; its id.
  std::string Open(HttpClient& client) {
    auto r = client.Request("POST", "/datasnap/tunnel", kHandshake);
    EXPECT_EQ(r.status, 200);
    boost::json::value v = boost::json::parse(r.body);
    EXPECT_EQ(v.at("response").at(0), 5);
    return std::string(v.at("response").at(1).as_string());
  }

  // A missing id, an unknown one and one whose session has ended all get this same answer, so a
  // client cannot tell them apart.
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
  // Keeps the low byte of i * 7, so i = 37 gives 259 - 256 = 3. As 7 is odd, every 256 bytes in a
  // row hold each byte value once, zeros and quotes among them, and a block lost or cut at the
  // wrong place is likely to show.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7);
  auto stream =
      client.Call("TServerMethods1.GetstreamByPackets", {datasnap::Stream{payload}, int64_t{4}});
  EXPECT_TRUE(stream.ok) << stream.raw.substr(0, 200);

  auto platform = client.Call("DSAdmin.GetPlatformName", {std::monostate{}});
  ASSERT_TRUE(platform.ok) << platform.raw;
  EXPECT_EQ(std::get<rtl::Text>(platform.values.at(0)), rtl::Utf8ToText("Linux"));
  // Only GetPlatformName of the built-ins is offered on the DBX channel.
  EXPECT_FALSE(client.Call("DSAdmin.ListClasses", {std::monostate{}}).ok);

  // The call that failed and the method that was not found leave no entry here.
  EXPECT_EQ(state_.Calls(),
            (std::vector<std::string>{"Hello:h\xC3\xA9llo", "GetstreamByPackets:100000 bytes/4"}));
  // One instance for the whole tunnel session, kept across the failed call.
  EXPECT_EQ(state_.created, 1);
  EXPECT_EQ(state_.released, 0);

  client.Disconnect();
  EXPECT_TRUE(client.ServerClosed(2s));
  // Checked without polling: the instance must already be released by the time the client sees the
  // close.
  EXPECT_EQ(state_.released, 1);
}

TEST_F(Tunnel, TwoSessionsHaveTwoInstances) {
  DbxClient a(TunnelChannel(port())), b(TunnelChannel(port()));
  a.Start();
  b.Start();
  EXPECT_TRUE(a.Call("TServerMethods1.Hello", {rtl::Utf8ToText("a")}).ok);
  EXPECT_TRUE(b.Call("TServerMethods1.Hello", {rtl::Utf8ToText("b")}).ok);
  // Comes after b's call on purpose: a has to get its own instance back, and a third one made for
  // it would show in the count.
  EXPECT_TRUE(a.Call("TServerMethods1.Hello", {rtl::Utf8ToText("a")}).ok);
  EXPECT_EQ(state_.created, 2);
}

TEST_F(Tunnel, WritesAndReadsOnTheWire) {
  HttpClient client(port());
  std::string id = Open(client);
  // The id is decimal text within the positive range of a signed 32-bit integer. Zero is left out
  // because it names no session, as the refusal test shows.
  EXPECT_GE(std::stoll(id), 1);
  EXPECT_LE(std::stoll(id), 2147483647);

  // Fewer bytes than are there: the rest stays for the next read.
  auto part = client.Request("GET", "/datasnap/tunnel?dss=" + id + "&c=2");
  EXPECT_EQ(part.status, 200);
  EXPECT_EQ(part.Header("Content-Type"), "application/octet-stream");
  // The answer to the handshake is five bytes: c=2 takes 06 00 here, and the next read, which
  // gives no count, takes the three zeros that are left.
  EXPECT_EQ(part.body, std::string("\x06\x00", 2));
  EXPECT_FALSE(part.HasHeader("Pragma"));
  EXPECT_EQ(part.Header("Server"), "DatasnapHTTPService/2011");
  // The path matches in any case and with a slash at its end, and sid names the session just as
  // dss does.
  auto rest = client.Request("GET", "/DataSnap/Tunnel/?sid=" + id);
  EXPECT_EQ(rest.body, std::string(3, '\0'));

  // Nothing there: the read waits, then answers with nothing.
  auto start = std::chrono::steady_clock::now();
  // SessionID is a third name for the same parameter, and a count that is not a number does not
  // fail the read.
  auto empty = client.Request("GET", "/datasnap/tunnel?SessionID=" + id + "&c=x");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "");
  EXPECT_EQ(empty.Header("Content-Length"), "0");
  // The read waits for tunnel_read_wait, 300 ms; the check asks for a little less to leave room
  // for timer differences.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);

  // A message in two writes, and its answer to a read already waiting.
  HttpClient reader(port());
  // The read needs a connection and a thread of its own, since it stays open until the writes
  // below have completed a message.
  auto waiting = std::async(
      std::launch::async, [&] { return reader.Request("GET", "/datasnap/tunnel?dss=" + id).body; });
  std::string connect = R"({"method":"connect","params":[{"BufferKBSize":"32"}]})";
  // PUT writes as POST does. The first 10 bytes end just after {"method": so the server has to
  // keep them until the rest arrives; the response counts the bytes of this write, not of the
  // message.
  auto w1 = client.Request("PUT", "/datasnap/tunnel?dss=" + id, connect.substr(0, 10));
  EXPECT_EQ(w1.body, R"({"response":[10,")" + id + R"("]})");
  // Where both names are given dss is the one that counts: the answer reaches the reader waiting
  // on `id`.
  client.Request("POST", "/datasnap/tunnel?dss=" + id + "&sid=1", connect.substr(10));
  EXPECT_EQ(waiting.get(), R"({"result":[0,"DataSnap",2]})");

  // The disconnect's answer says close; the session is gone after it.
  auto bye = client.Request("POST", "/datasnap/tunnel?dss=" + id,
                            R"({"method":"disconnect","params":[0]})");
  EXPECT_EQ(bye.status, 200);
  EXPECT_EQ(bye.Header("Connection"), "close");
  EXPECT_TRUE(client.ServerClosed(2s));
  // The server has closed this connection, so the next request goes over a new one, and its
  // refusal comes from the session being gone.
  client.Close();
  ExpectRefused(client.Request("GET", "/datasnap/tunnel?dss=" + id));
}

TEST_F(Tunnel, RefusesWhatNamesNoLiveSession) {
  HttpClient client(port());
  ExpectRefused(client.Request("GET", "/datasnap/tunnel"));
  ExpectRefused(client.Request("GET", "/datasnap/tunnel?dss=0"));
  ExpectRefused(client.Request("GET", "/datasnap/tunnel?dss=12345"));
  // A handshake opens a session when no id is given; with an id that names none it is refused
  // instead of opening another.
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
  // The write itself succeeds and still names a session, but the close says that session is over,
  // as the refused read below confirms.
  EXPECT_EQ(r.Header("Connection"), "close");
  std::string id = std::string(boost::json::parse(r.body).at("response").at(1).as_string());
  client.Close();
  ExpectRefused(client.Request("GET", "/datasnap/tunnel?dss=" + id));
}

TEST_F(Tunnel, ASessionIdleForTheTimeoutEndsAndReleasesItsInstance) {
  // Taken before any session exists. Coming back to this number later shows that the ended session
  // left no thread behind.
  const size_t socket_threads = service_->thread_count();
  DbxClient client(TunnelChannel(port()));
  client.Start();
  EXPECT_TRUE(client.Call("TServerMethods1.Hello", {rtl::Utf8ToText("x")}).ok);
  EXPECT_EQ(state_.created, 1);

  clock_->Advance(19min);  // renewed by the next request
  EXPECT_TRUE(client.Call("TServerMethods1.Hello", {rtl::Utf8ToText("y")}).ok);
  // Counted from the call at minute 19, which restarted the time. Exactly the timeout is enough to
  // end the session; nothing beyond it is needed.
  clock_->Advance(20min);
  // The sweep ends it without any request asking.
  EXPECT_TRUE(Eventually([&] { return state_.released == 1; }));
  EXPECT_TRUE(Eventually([&] { return service_->thread_count() == socket_threads; }));
  // The tunnel refuses the session, which the client sees as a lost connection.
  EXPECT_THROW(client.Call("TServerMethods1.Hello", {rtl::Utf8ToText("z")}), std::runtime_error);
  // The third call was refused before it reached an instance, so two are on record.
  EXPECT_EQ(state_.Calls().size(), 2u);
}

TEST_F(Tunnel, StopEndsTunnelSessionsAndReleasesTheirInstances) {
  DbxClient client(TunnelChannel(port()));
  client.Start();
  EXPECT_TRUE(client.Call("TServerMethods1.Hello", {rtl::Utf8ToText("x")}).ok);
  service_->Stop();
  // Not polled: when Stop returns, the instance of a client that never disconnected is released
  // and the threads have ended.
  EXPECT_EQ(state_.released, 1);
  EXPECT_EQ(service_->thread_count(), 0u);
}

}  // namespace
