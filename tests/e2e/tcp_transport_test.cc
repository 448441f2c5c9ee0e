// The real program, the sandbox MariaDB and our DBX client over real sockets.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "e2e/program_test.h"
#include "support/dbx_client.h"
#include "support/sandbox.h"
#include "support/server_process.h"

namespace {

using namespace std::chrono_literals;
using testing_support::DbxClient;
using testing_support::ReadPictures;
using testing_support::ResetPictures;
using testing_support::Sandbox;
using testing_support::ServerProcess;

// The tests compare connection counts and row keys before and after calls. The pictures table
// starts with keys 1 to 3, so the first row a call inserts gets key 4.
class TcpTransport : public e2e::ProgramTest {
 protected:
  // Returns a client that has already run Start. Tests that must send something else first, or
  // nothing at all, open their connection themselves.
  std::unique_ptr<DbxClient> NewClient() {
    auto c = std::make_unique<DbxClient>(server_->tcp_port());
    c->Start();
    return c;
  }
};

TEST_F(TcpTransport, OneInstancePerConnectionReleasedWithIt) {
  // Later counts are compared with this one, taken before any client connects, so connections that
  // are already open do not matter.
  const long long base = Connections();
  auto first = NewClient();
  EXPECT_EQ(Connections(), base);  // no instance before the first prepare
  ASSERT_TRUE(first->Call("TServerMethods1.Hello", {rtl::Text(u"one")}).ok);
  EXPECT_EQ(Connections(), base + 1);
  ASSERT_TRUE(first->Call("TServerMethods1.Hello", {rtl::Text(u"two")}).ok);
  EXPECT_EQ(Connections(), base + 1);  // the same instance, the same MySQL connection
  EXPECT_EQ(Keys(), (std::vector<int>{1, 2, 3, 4, 5}));

  // ApplyUpdates with nothing to store is still a prepared call, so it is enough to give this
  // connection its own instance and one more MySQL connection.
  auto second = NewClient();
  ASSERT_TRUE(second->Call("TServerMethods1.ApplyUpdates", {}).ok);
  EXPECT_EQ(Connections(), base + 2);

  first->Disconnect();
  first.reset();
  // Polled rather than read once, because the server drops the instance in its own time after the
  // client has gone.
  EXPECT_TRUE(WaitForConnections(base + 1));
  second.reset();  // dropped without a disconnect message
  EXPECT_TRUE(WaitForConnections(base));
}

TEST_F(TcpTransport, NamesMatchWithoutRegardToCaseAndUnknownNamesAreNotFound) {
  auto c = NewClient();
  EXPECT_TRUE(c->Call("TSERVERMETHODS1.HELLO", {rtl::Text(u"abc")}).ok);
  EXPECT_EQ(ReadPictures(*admin_).back().second, "abc");
  auto r = c->Call("TServerMethods1.Nope", {});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error.name, "TDBXError");
  EXPECT_EQ(r.error.message,
            "Remote error: TServerMethods1.Nope method not found in the server method list");
}

TEST_F(TcpTransport, AfterAnErrorTheSameConnectionAndInstanceCarryOn) {
  auto c = NewClient();
  ASSERT_TRUE(c->Call("TServerMethods1.Hello", {rtl::Text(u"a")}).ok);  // key 4
  // The stream carries 3 bytes but the call announces 10, so the server runs out of data while
  // reading.
  auto failed =
      c->Call("TServerMethods1.GetstreamByPackets", {datasnap::Stream{"xyz"}, int64_t{10}});
  ASSERT_FALSE(failed.ok);
  EXPECT_EQ(failed.error.name, "EReadError");
  EXPECT_EQ(failed.error.code, 5);
  EXPECT_EQ(failed.error.message, "Remote error: Stream read error");
  ASSERT_TRUE(c->Call("TServerMethods1.Hello", {rtl::Text(u"b")}).ok);  // same copy: key 5
  EXPECT_EQ(Keys(), (std::vector<int>{1, 2, 3, 4, 5}));
}

TEST_F(TcpTransport,
       ConnectionsOnTheSameRowsBothStoreAndARefusedRowIsReportedWithTheDatabasesMessage) {
  auto a = NewClient();
  auto b = NewClient();
  // Both copies must be loaded before either client inserts. Each then expects 4 to be the next
  // free key, which makes b collide with a's row. Loaded after a's insert, b's copy would already
  // hold key 4 and nothing would be tested.
  ASSERT_TRUE(a->Call("TServerMethods1.ApplyUpdates", {}).ok);  // both copies count 3 rows
  ASSERT_TRUE(b->Call("TServerMethods1.ApplyUpdates", {}).ok);
  ASSERT_TRUE(a->Call("TServerMethods1.Hello", {rtl::Text(u"a")}).ok);  // key 4
  ASSERT_TRUE(b->Call("TServerMethods1.Hello", {rtl::Text(u"b")}).ok);  // 4 is taken: 5
  EXPECT_EQ(Keys(), (std::vector<int>{1, 2, 3, 4, 5}));

  testing_support::RefuseInserts(*admin_, true);
  auto r = b->Call("TServerMethods1.Hello", {rtl::Text(u"refused")});
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.error.name, "TDBXError");
  EXPECT_EQ(r.error.code, 101);
  EXPECT_EQ(r.error.message, "Remote error: Inserts are refused here");
  testing_support::RefuseInserts(*admin_, false);
  ASSERT_TRUE(b->Call("TServerMethods1.Hello", {rtl::Text(u"b2")}).ok);  // the refused row is gone
  // A refused row left in b's copy would be sent again with b2 and add a seventh key.
  EXPECT_EQ(Keys(), (std::vector<int>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(ReadPictures(*admin_).back().second, "b2");
}

TEST_F(TcpTransport, ClientsBeyondTheTenCallThreadsAreServedWhileTheOthersStayConnected) {
  // Ten connected clients, each with its instance, hold no thread between calls.
  std::vector<std::unique_ptr<DbxClient>> connected;
  // The call matters as well as the connection, since an instance is made only at the first
  // prepare.
  for (int i = 0; i < 10; ++i) {
    connected.push_back(NewClient());
    ASSERT_TRUE(connected.back()->Call("TServerMethods1.ApplyUpdates", {}).ok);
  }
  // And two that connected and said nothing yet.
  int silent[2];
  for (int& fd : silent) {
    // Plain sockets, because a started DbxClient would already have spoken to the server.
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(server_->tcp_port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  // Twelve connections are open by now. If each kept one of the ten call threads, this call would
  // find none free.
  auto eleventh = NewClient();
  EXPECT_TRUE(eleventh->Call("TServerMethods1.Hello", {rtl::Text(u"eleventh")}).ok);
  EXPECT_EQ(ReadPictures(*admin_).back().second, "eleventh");
  for (int fd : silent) close(fd);
  // The others are still served, each on its own instance.
  for (auto& c : connected) EXPECT_TRUE(c->Call("TServerMethods1.ApplyUpdates", {}).ok);
}

TEST_F(TcpTransport, BadInputClosesOnlyThatConnection) {
  // Given its instance before the bad clients come, so that the last call shows this connection
  // outlived all four closures.
  auto good = NewClient();
  ASSERT_TRUE(good->Call("TServerMethods1.ApplyUpdates", {}).ok);
  struct Case {
    // When false, the bytes are the first thing the server reads; when true, they follow a valid
    // handshake and are read as a message.
    bool handshake;
    std::string bytes;
  } cases[] = {
      {false, "GET / HTTP/1.1\r\n\r\n"},  // not our handshake
      {true, "{\"method\":]]]"},          // not JSON
      {true, "{\"data\":[99x,]}"},        // a block length that is no number
      {true, "[1,2,3]"},                  // JSON, but no message
  };
  for (const Case& c : cases) {
    DbxClient bad(server_->tcp_port());
    if (c.handshake) bad.Handshake();
    bad.Send(c.bytes);
    EXPECT_TRUE(bad.ServerClosed(5s)) << c.bytes;
  }
  EXPECT_TRUE(good->Call("TServerMethods1.Hello", {rtl::Text(u"still here")}).ok);
}

// A plain TEST without the fixture, since the program is expected to exit instead of serving.
TEST(TcpTransportStart, APortAlreadyTakenFailsTheStartWithTheBindMessage) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  // The port is still zero here, so the system picks a free one; getsockname below reads back
  // which.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const uint16_t taken = ntohs(a.sin_port);
  // A free HTTP port leaves the TCP/IP port as the only conflict.
  const uint16_t http = testing_support::FreePort();
  std::string output;
  // The socket stays open until the program has exited; closed earlier, the port could be bound
  // and the start would succeed.
  int code = ServerProcess::RunToExit("[server]\ntcp_port = " + std::to_string(taken) +
                                          "\nhttp_port = " + std::to_string(http) + "\n",
                                      &output);
  close(fd);
  EXPECT_EQ(code, 1) << output;
  EXPECT_NE(output.find("Could not bind socket. Address and port are already in use."),
            std::string::npos)
      << output;
}

}  // namespace
