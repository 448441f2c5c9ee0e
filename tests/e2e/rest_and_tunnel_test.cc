// REST and the HTTP tunnel against the real program and the sandbox MariaDB.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "e2e/program_test.h"
#include "support/dbx_client.h"
#include "support/http_client.h"
#include "support/sandbox.h"
#include "support/server_process.h"

namespace {

using namespace std::chrono_literals;
using testing_support::DbxClient;
using testing_support::HttpClient;
using testing_support::HttpResponse;
using testing_support::ReadPictures;
using testing_support::ResetPictures;
using testing_support::Sandbox;
using testing_support::ServerProcess;
using testing_support::TunnelChannel;

std::string SessionId(const HttpResponse& r) {
  std::string pragma = r.Header("Pragma");
  auto b = pragma.find("dssession=");
  if (b == std::string::npos) return "";
  // Skips the 10 characters of "dssession=". The id runs to the next comma: in "dssession=12,x" b
  // is 10, the comma is at 12 and two characters are taken. Without a comma, the count is huge and
  // substr takes all that is left.
  b += 10;
  return pragma.substr(b, pragma.find(',', b) - b);
}

class RestAndTunnel : public e2e::ProgramTest {
 protected:
  long long Status(const char* name) { return testing_support::GlobalStatus(*admin_, name); }
};

TEST_F(RestAndTunnel, EachRestCallHasAFreshInstanceEvenInOneSession) {
  HttpClient http(server_->http_port());
  const long long connections = testing_support::ConnectionCount(*admin_);
  // Unlike the number of connections open now, this status value only grows, so it also reveals
  // connections that were opened and closed between two readings.
  const long long opened = Status("Connections");
  HttpResponse first = http.Request("GET", "/datasnap/rest/TServerMethods1/Hello/one");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.body, "{\"result\":[]}");
  const std::string sid = SessionId(first);
  ASSERT_FALSE(sid.empty());
  // Sends the session id back and spells the method in capitals: the session must stay the same
  // and the name must match regardless of case.
  HttpResponse second = http.Request("GET", "/datasnap/rest/TServerMethods1/HELLO/two", {},
                                     {{"Pragma", "dssession=" + sid}});
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_EQ(SessionId(second), sid);
  // Two instances: two MySQL connections opened, both closed before their answers.
  EXPECT_EQ(Status("Connections") - opened, 2);
  EXPECT_EQ(testing_support::ConnectionCount(*admin_), connections);
  EXPECT_EQ(Keys(), (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_EQ(ReadPictures(*admin_)[4].second, "two");
}

// With connections kept for the next instance, REST calls (an instance each) reuse one MySQL
// connection instead of opening one each; one the server ended meanwhile is not handed out.
TEST_F(RestAndTunnel, RestCallsReuseAKeptConnectionAndNotOneTheServerEnded) {
  // A separate program, because keeping connections is a start setting and the shared server runs
  // without this one.
  ServerProcess pooled("[limits]\nidle_mysql_connections = 4\n");
  // The connections there before the calls: the database probes' of each program, and ours.
  auto ids = [&] {
    std::set<std::string> found;
    db::Table t = admin_->Select(
        "SELECT CAST(ID AS CHAR) FROM information_schema.PROCESSLIST WHERE DB = 'test_db'");
    // The ids are cast to CHAR in the query, so each arrives as a string, as std::get requires
    // here.
    for (const auto& row : t.rows) found.insert(std::get<std::string>(row[0]));
    return found;
  };
  // Taken after the pooled program has started, so its probe's connection counts as already there
  // and is not mistaken for the kept one.
  const std::set<std::string> before = ids();
  HttpClient http(pooled.http_port());
  const long long opened = Status("Connections");
  auto hello = [&](const std::string& text) {
    return http.Request("GET", "/datasnap/rest/TServerMethods1/Hello/" + text).status;
  };
  for (int i = 0; i < 10; ++i) ASSERT_EQ(hello("p" + std::to_string(i)), 200);
  EXPECT_EQ(Status("Connections") - opened, 1);

  // End the kept connection from the server's side; the next call still stores its row.
  std::vector<std::string> kept;
  // Whatever is connected now but was not before the calls must be the connection kept for reuse.
  for (const std::string& id : ids()) {
    if (!before.count(id)) kept.push_back(id);
  }
  ASSERT_EQ(kept.size(), 1u);
  admin_->Execute("KILL " + kept[0], {});
  EXPECT_EQ(hello("after"), 200);
  // One connection served the ten calls and one replaced the killed one. The client saw only a
  // normal answer.
  EXPECT_EQ(Status("Connections") - opened, 2);
  // Three starting rows, ten from the loop and one sent after the kill make 14.
  EXPECT_EQ(Keys(), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}));
  EXPECT_EQ(LastPicture(), "after");
  EXPECT_EQ(pooled.Stop(), 0) << pooled.Output();
}

TEST_F(RestAndTunnel, RestErrorsAndUnknownPaths) {
  HttpClient http(server_->http_port());
  // A POST to a plain method name looks for it with "update" in front, hence updateHello in the
  // first report, while a name in encoded quotes (%22) is taken as it stands. The last case sends
  // two bytes but claims five, so reading the stream fails.
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;
    const char* request_body = "";
  } cases[] = {
      {"POST", "/datasnap/rest/TServerMethods1/Hello/x", 500,
       "{\"error\":\"TServerMethods1.updateHello method not found in the server method list\"}"},
      {"GET", "/datasnap/rest/TServerMethods1/Nope", 500,
       "{\"error\":\"TServerMethods1.Nope method not found in the server method list\"}"},
      {"POST", "/datasnap/rest/TServerMethods1/%22GetstreamByPackets%22/", 500,
       "{\"error\":\"Stream read error\"}", "{\"_parameters\":[[1,2],5]}"},
  };
  for (const Case& c : cases) {
    HttpResponse r = http.Request(c.method, c.target, c.request_body);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
    EXPECT_EQ(r.Header("Server"), "DatasnapHTTPService/2011");
  }
  HttpResponse other = http.Request("GET", "/notdatasnap/rest/TServerMethods1/Hello/x");
  EXPECT_EQ(other.status, 404);
  // None of the refused requests may have stored a row.
  EXPECT_EQ(Keys(), (std::vector<int>{1, 2, 3}));
}

TEST_F(RestAndTunnel, PiecesOverTcpAndRestGatherAndAFiveMegabyteStreamArrivesOverRest) {
  DbxClient tcp(server_->tcp_port());
  tcp.Start();
  HttpClient http(server_->http_port(), "127.0.0.1", 60s);
  ASSERT_TRUE(tcp.Call("TServerMethods1.ZeroGlobalBuffer", {}).ok);
  ASSERT_TRUE(
      tcp.Call("TServerMethods1.GetstreamByPackets", {datasnap::Stream{"abc"}, int64_t{3}}).ok);
  // The bytes 100, 101 and 102 are "def". They must join the "abc" sent over TCP, although this
  // call runs in another instance, so the buffer belongs to the program and not to an instance.
  HttpResponse piece =
      http.Request("POST", "/datasnap/rest/TServerMethods1/%22GetstreamByPackets%22",
                   "{\"_parameters\":[[100,101,102],3]}");
  ASSERT_EQ(piece.status, 200) << piece.body;
  HttpResponse store = http.Request("GET", "/datasnap/rest/TServerMethods1/GlobalBufferToMySQL");
  ASSERT_EQ(store.status, 200) << store.body;
  EXPECT_EQ(ReadPictures(*admin_).back().second, "abcdef");

  std::string big(5 << 20, '\0'), json = "{\"_parameters\":[[";
  for (size_t i = 0; i < big.size(); ++i) {
    big[i] = static_cast<char>(i % 253);
    json += std::to_string(static_cast<unsigned char>(big[i]));
    // A comma follows each byte but the last, after which the list is closed for the size to
    // follow. Three bytes would give {"_parameters":[[0,1,2],3]}.
    json += i + 1 < big.size() ? "," : "],";
  }
  json += std::to_string(big.size()) + "]}";
  // Empties the shared buffer so that the large stream is stored without the earlier "abcdef" in
  // front of it.
  ASSERT_EQ(http.Request("GET", "/datasnap/rest/TServerMethods1/ZeroGlobalBuffer").status, 200);
  HttpResponse upload =
      http.Request("POST", "/datasnap/rest/TServerMethods1/%22GetstreamByPackets%22", json);
  ASSERT_EQ(upload.status, 200) << upload.body.substr(0, 200);
  ASSERT_EQ(http.Request("GET", "/datasnap/rest/TServerMethods1/GlobalBufferToMySQL").status, 200);
  EXPECT_TRUE(ReadPictures(*admin_).back().second == big);
}

TEST_F(RestAndTunnel, TheTunnelSpeaksTheSameProtocolWithOneInstancePerSession) {
  const long long connections = testing_support::ConnectionCount(*admin_);
  {
    DbxClient client(TunnelChannel(server_->http_port()), 30s);
    client.Start();
    ASSERT_TRUE(client.Call("TServerMethods1.Hello", {rtl::Text(u"tunnel one")}).ok);
    ASSERT_TRUE(client.Call("TServerMethods1.Hello", {rtl::Text(u"tunnel two")}).ok);
    // Two calls have been made, yet only one connection was added: the session keeps its instance
    // between calls.
    EXPECT_EQ(testing_support::ConnectionCount(*admin_), connections + 1);
    auto failed =
        client.Call("TServerMethods1.GetstreamByPackets", {datasnap::Stream{"ab"}, int64_t{-1}});
    // A negative size fails this call only; the upload that follows uses the same session and must
    // succeed.
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.error.message, "Remote error: Range check error");
    const std::string big(3 << 20, 'z');
    auto upload = client.Call("TServerMethods1.DataInsert", {rtl::OleVariant::ByteArray(big)});
    ASSERT_TRUE(upload.ok) << upload.error.message;
    EXPECT_TRUE(ReadPictures(*admin_).back().second == big);
    client.Disconnect();
  }
  // Three starting rows, two from Hello and one from DataInsert; the failed call added none.
  EXPECT_EQ(Keys(), (std::vector<int>{1, 2, 3, 4, 5, 6}));
  bool released = false;
  // The instance may end a little after the client has disconnected, so the count is polled for up
  // to 200 waits of 25 ms, about 5 seconds.
  for (int i = 0; i < 200 && !released; ++i) {
    released = testing_support::ConnectionCount(*admin_) == connections;
    if (!released) std::this_thread::sleep_for(25ms);
  }
  EXPECT_TRUE(released) << "the tunnel session's instance was not released";
}

}  // namespace
