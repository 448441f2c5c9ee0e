// The real program when the database, the clients and the input go wrong (loopback only,
// bounded in count and time).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <random>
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
using testing_support::ReadPictures;
using testing_support::ResetPictures;
using testing_support::Sandbox;
using testing_support::ServerProcess;

// Puts a running server through a database outage, a client that vanishes in mid-upload, random
// bytes and stalled connections, and checks that other clients are still answered. The tests run
// against one shared process, server_, so harm done by one of them can surface in a later call or
// when the suite stops the program. Results are checked from two sides: what clients are answered,
// and what admin_ reads straight from the table. Waits and receives are bounded, so a server that
// hangs shows up as a failure.
int Sandboxctl(const char* verb) {
  std::string cmd = std::string(VORNHOLD_SOURCE_DIR) + "/scripts/mariadb-sandbox " + verb + " " +
                    Sandbox::Get().dir + " >/dev/null 2>&1";
  return std::system(cmd.c_str());
}

int RawConnect(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

class Faults : public e2e::ProgramTest {
 protected:
  // An empty table instead of the base class's rows 1 to 3, so that what a test reads back, such
  // as back().second, is what its own calls stored.
  void SetUp() override { ResetTable({}); }
};

TEST_F(Faults, MySqlStoppedWhileClientsCallThenBackWithoutARestart) {
  std::atomic<bool> done{false};
  std::mutex m;
  std::set<std::string> acknowledged;
  std::atomic<int> successes{0}, failures{0};
  auto caller = [&](int id, bool rest) {
    int n = 0;
    while (!done) {
      // The caller's id and a rising counter make each text unique: caller 1 sends c1-0, c1-1 and
      // so on. A stored row can therefore be matched to exactly one call.
      std::string text = "c" + std::to_string(id) + "-" + std::to_string(n++);
      bool ok = false;
      try {
        if (rest) {
          HttpClient http(server_->http_port(), "127.0.0.1", 30s);
          ok = http.Request("GET", "/datasnap/rest/TServerMethods1/Hello/" + text).status == 200;
        } else {
          // A fresh connection each time: its instance reads the table afresh, so keys stay free.
          DbxClient c(server_->tcp_port(), 30s);
          c.Start();
          ok = c.Call("TServerMethods1.Hello", {rtl::Utf8ToText(text)}).ok;
          c.Disconnect();
        }
      } catch (const std::runtime_error&) {
        ok = false;  // an answer that did not come in time would be a hang: counted below
        ++failures;
        // Skips the pause below, so after an exception the next attempt starts at once.
        continue;
      }
      if (ok) {
        // Both threads insert into the same set, which needs the lock; the counters are atomic and
        // would not.
        std::lock_guard lock(m);
        acknowledged.insert(text);
        ++successes;
      } else {
        ++failures;
      }
      std::this_thread::sleep_for(20ms);
    }
  };
  // Both callers key rows by the table's row count, so they may collide: a refused row is an
  // error answer, never an acknowledged one.
  std::thread tcp(caller, 1, false);
  std::thread rest(caller, 2, true);
  // Gives both callers time to have rows acknowledged before the database goes away; these are the
  // rows the later check could find lost.
  std::this_thread::sleep_for(500ms);
  ASSERT_EQ(Sandboxctl("stop"), 0);
  std::this_thread::sleep_for(1500ms);
  // Read before the restart, so that failures during recovery cannot satisfy the check below.
  const int failures_while_down = failures;
  ASSERT_EQ(Sandboxctl("start"), 0);
  std::this_thread::sleep_for(1000ms);
  // The flag is read only at the top of the loop, so a call under way still finishes and is
  // counted. After both joins, the set can be read without the lock.
  done = true;
  tcp.join();
  rest.join();
  EXPECT_GT(failures_while_down, 0);
  // The connection made in SetUp belonged to the database that was stopped, so reading the table
  // needs a new one.
  admin_ = Sandbox::Get().Connect();
  // New instances work again, over both transports, without restarting the program.
  DbxClient after(server_->tcp_port());
  after.Start();
  EXPECT_TRUE(after.Call("TServerMethods1.Hello", {rtl::Text(u"after")}).ok);
  HttpClient http(server_->http_port());
  EXPECT_EQ(http.Request("GET", "/datasnap/rest/TServerMethods1/Hello/rest-after").status, 200);
  std::set<std::string> stored;
  for (auto& [k, v] : ReadPictures(*admin_)) {
    if (v) stored.insert(*v);
  }
  // Checked in one direction only: each acknowledged text must be stored, but a stored text may
  // lack an acknowledgement, as when the database fell away between the insert and the answer.
  for (const std::string& a : acknowledged) EXPECT_TRUE(stored.count(a)) << a << " was lost";
  EXPECT_GT(successes, 0);
}

TEST_F(Faults, AClientGoneInTheMiddleOfALargeUploadLeavesOnlyWholePieces) {
  // Taken before any client of this test starts, so the later count of one more stands for a's
  // instance alone.
  const long long connections = testing_support::ConnectionCount(*admin_);
  DbxClient a(server_->tcp_port());
  a.Start();
  ASSERT_TRUE(a.Call("TServerMethods1.ZeroGlobalBuffer", {}).ok);
  ASSERT_TRUE(
      a.Call("TServerMethods1.GetstreamByPackets", {datasnap::Stream{"whole"}, int64_t{5}}).ok);
  {
    DbxClient b(server_->tcp_port());
    b.Start();
    auto cmd = b.Prepare("TServerMethods1.GetstreamByPackets");
    ASSERT_TRUE(cmd.ok());
    // The first block of a 1 MB stream, then the client vanishes while the server pulls.
    std::string head = "\x0C" + std::string("\x00\x00\x10\x00", 4) +
                       std::string("\x00\x00\x00\x00\x00\x10\x00\x00", 8) + std::string(4096, 'x');
    std::string row = head + "\x63\x10\x00\x00";
    // The announced length is that of the bytes really sent, so the message is complete in itself.
    // Only the stream it introduces is short: 4096 bytes of 1048576.
    b.Send("{\"method\":\"execute\",\"params\":[{\"handle\":[" + std::to_string(cmd.handle) +
           "]},{\"data\":[" + std::to_string(row.size()) + "," + row + "]}]}");
    // Lets the server take the message and ask for the next block before b goes out of scope.
    std::this_thread::sleep_for(200ms);
  }
  // Its instance goes with it, and the others are served as before.
  for (int i = 0; i < 200 && testing_support::ConnectionCount(*admin_) != connections + 1; ++i) {
    // At most 200 waits of 25 ms, about 5 seconds; the expectation below then reports a count that
    // never settled.
    std::this_thread::sleep_for(25ms);
  }
  EXPECT_EQ(testing_support::ConnectionCount(*admin_), connections + 1);  // a's instance only
  std::vector<std::unique_ptr<DbxClient>> others;
  for (int i = 0; i < 9; ++i) {
    others.push_back(std::make_unique<DbxClient>(server_->tcp_port()));
    others.back()->Start();
  }
  // The piece was sent by a but is stored through another client's instance, so the buffer is
  // shared between instances. Finding exactly "whole" shows that none of b's 4096 bytes were
  // appended.
  ASSERT_TRUE(others.back()->Call("TServerMethods1.GlobalBufferToMySQL", {}).ok);
  EXPECT_EQ(ReadPictures(*admin_).back().second, "whole");
}

TEST_F(Faults, GarbageOnBothPortsClosesOnlyThoseConnections) {
  DbxClient good(server_->tcp_port());
  good.Start();
  HttpClient http(server_->http_port());
  // A fixed seed gives the same junk on each run, so a failure can be repeated.
  std::mt19937 rng(1234);
  for (int round = 0; round < 60; ++round) {
    // The length runs from 1 to 4096, so the junk is never empty.
    std::string junk(1 + rng() % 4096, '\0');
    for (char& c : junk) c = static_cast<char>(rng());
    // The rounds take turns: 0, 3, 6 and so on send bare junk, 1, 4, 7 put five bytes before it,
    // and 2, 5, 8 wrap it in a GET request. Each kind gets 20 rounds on both ports.
    if (round % 3 == 1) junk = std::string("\x05\x05\x05\x05\x05", 5) + junk;  // past the handshake
    if (round % 3 == 2) junk = "GET /datasnap/rest/" + junk + " HTTP/1.1\r\n" + junk + "\r\n\r\n";
    for (uint16_t port : {server_->tcp_port(), server_->http_port()}) {
      int fd = RawConnect(port);
      ASSERT_GE(fd, 0);
      timeval tv{2, 0};
      // Without the timeout, the read loop would wait forever on a server that keeps the
      // connection open for more input. With it, recv fails after 2 seconds and the loop ends just
      // as it does on a close.
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      (void)!send(fd, junk.data(), junk.size(), MSG_NOSIGNAL);
      char buf[512];
      while (recv(fd, buf, sizeof buf, 0) > 0) {
      }
      close(fd);
    }
  }
  // This connection was opened before the junk and has to have lived through all 120 bad ones.
  EXPECT_TRUE(good.Call("TServerMethods1.Hello", {rtl::Text(u"still served")}).ok);
  EXPECT_EQ(http.Request("GET", "/datasnap/rest/DSAdmin/GetPlatformName").status, 200);
}

TEST_F(Faults, ManyIdleAndSlowHttpConnectionsDoNotStopWellBehavedClients) {
  std::vector<int> idle;
  for (int i = 0; i < 200; ++i) {
    int fd = RawConnect(server_->http_port());
    if (fd < 0) break;
    // Odd connections send 33 bytes of a request line with no line end, and even ones send
    // nothing, giving 100 of each.
    if (i % 2) (void)!send(fd, "GET /datasnap/rest/DSAdmin/GetPla", 33, MSG_NOSIGNAL);  // and stall
    idle.push_back(fd);
  }
  // A refused connection ends the loop early, so this confirms that the full load is in place
  // before the good clients are tried.
  EXPECT_EQ(idle.size(), 200u);
  HttpClient http(server_->http_port());
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(http.Request("GET", "/datasnap/rest/DSAdmin/GetPlatformName").status, 200);
  }
  DbxClient tcp(server_->tcp_port());
  tcp.Start();
  EXPECT_TRUE(tcp.Call("TServerMethods1.ApplyUpdates", {}).ok);
  for (int fd : idle) close(fd);
}

}  // namespace
