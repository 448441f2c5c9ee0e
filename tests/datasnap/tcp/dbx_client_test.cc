// The test client against the connection handler over a real loopback socket: both sides of
// every exchange, large values both ways, and the closing behaviour a transport sees.

#include "support/dbx_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "datasnap/tcp/dbx_connection.h"
#include "fake_methods.h"
#include "support/wait.h"

namespace datasnap::tcp {
namespace {

using datasnap::testing::FakeTable;
using datasnap::testing::Probe;
using testing_support::DbxClient;

/// Serves DbxConnections on an ephemeral loopback port, one client at a time, the way a
/// transport drives them: read, Feed, write, close on kClose.
class LoopbackServer {
 public:
  explicit LoopbackServer(const MethodTable& table) : table_(table) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listener_, 4) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("cannot listen");
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~LoopbackServer() {
    stopping_ = true;
    thread_.join();
    ::close(listener_);
  }
  uint16_t port() const { return port_; }
  /// Connections the server has closed so far.
  int closed() const { return closed_; }
  /// Waits, bounded, until the server has closed `n` connections. What its thread did before
  /// is then visible here; the client seeing the socket end does not order that by itself.
  bool WaitForClosed(int n) const {
    return testing_support::Eventually([&] { return closed_ >= n; });
  }

 private:
  void Run() {
    while (!stopping_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      Serve(fd);
      ::close(fd);
      ++closed_;
    }
  }
  void Serve(int fd) {
    DbxConnection connection(table_);
    std::string out;
    char buf[16384];
    while (!stopping_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      out.clear();
      auto status = connection.Feed(std::string_view(buf, static_cast<size_t>(n)), out);
      for (size_t sent = 0; sent < out.size();) {
        ssize_t k = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
        if (k <= 0) return;
        sent += static_cast<size_t>(k);
      }
      if (status == DbxConnection::Status::kClose) return;
    }
  }

  const MethodTable& table_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> closed_{0};
  std::thread thread_;
};

class DbxClientTest : public ::testing::Test {
 protected:
  DbxClientTest() : table_(FakeTable(probe_)), server_(table_) {}
  Probe probe_;
  MethodTable table_;
  LoopbackServer server_;
};

std::string Pattern(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed) % 256);
  return s;
}

TEST_F(DbxClientTest, RunsAWholeSessionOverASocket) {
  DbxClient client(server_.port());
  client.Start();
  EXPECT_EQ(client.GetDatabase().size(), 790u);
  client.ReaderClose(1, 0);

  auto hello = client.Call("TFake.Hello", {rtl::Utf8ToText("h\xC3\xA9llo")});
  EXPECT_TRUE(hello.ok) << hello.raw;
  EXPECT_EQ(probe_.calls.back(), "Hello h\xC3\xA9llo");

  // 100 000 bytes up: a first block and three pulled pieces.
  const std::string payload = Pattern(100000, 7);
  auto insert = client.Call("TFake.DataInsert", {rtl::OleVariant::ByteArray(payload)});
  EXPECT_TRUE(insert.ok) << insert.raw.substr(0, 200);
  EXPECT_EQ(insert.server_pulls, std::vector<std::string>(3, R"({"more_blob":[2,0,0,0,0]})"));
  size_t sum = 0;
  for (unsigned char b : payload) sum += b;
  EXPECT_EQ(probe_.calls.back(), "DataInsert 100000 sum " + std::to_string(sum));

  // A stream of 100 000 bytes, sent as a reference whose rest the server pulls.
  auto stream =
      client.Call("TFake.GetstreamByPackets", {Stream{Pattern(100000, 3)}, int64_t{100000}});
  EXPECT_TRUE(stream.ok) << stream.raw.substr(0, 200);
  EXPECT_EQ(stream.server_pulls.size(), 3u);

  // 100 000 bytes down: the client pulls the rest of the cut value.
  probe_.download = Pattern(100000, 11);
  auto download = client.Call("TFake.Download", {rtl::Utf8ToText("x"), {}, {}});
  ASSERT_TRUE(download.ok) << download.raw.substr(0, 200);
  EXPECT_EQ(download.client_pulls, 3);
  ASSERT_EQ(download.values.size(), 3u);
  EXPECT_EQ(std::get<int64_t>(download.values[1]), 1000);
  const auto& got = std::get<rtl::OleVariant>(download.values[2]);
  ASSERT_TRUE(got.is_array());
  EXPECT_TRUE(got.array->bytes == probe_.download);

  auto failed = client.Call("TFake.Nope", {});
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.error.code, 105);
  EXPECT_EQ(failed.error.message,
            "Remote error: TFake.Nope method not found in the server method list");

  for (int h = 1; h <= 4; ++h) client.CommandClose(h);
  client.Disconnect();
  EXPECT_TRUE(client.ServerClosed(std::chrono::seconds(5)));
  ASSERT_TRUE(server_.WaitForClosed(1));
  EXPECT_EQ(probe_.destroyed, 1);
}

TEST_F(DbxClientTest, LargerBuffersMeanFewerPieces) {
  DbxClient client(server_.port());
  client.Start(512);
  EXPECT_EQ(client.block_bytes(), 522240u);
  const std::string payload = Pattern(300000, 1);
  auto insert = client.Call("TFake.DataInsert", {rtl::OleVariant::ByteArray(payload)});
  EXPECT_TRUE(insert.ok);
  EXPECT_EQ(insert.server_pulls.size(), 1u);  // 65535 inline, the rest in one piece
  probe_.download = payload;
  auto download = client.Call("TFake.Download", {rtl::Utf8ToText("x"), {}, {}});
  ASSERT_TRUE(download.ok);
  EXPECT_EQ(download.client_pulls, 1);
  EXPECT_TRUE(std::get<rtl::OleVariant>(download.values[2]).array->bytes == payload);
}

TEST_F(DbxClientTest, ServerClosesOnBadInputWithoutAReply) {
  {
    DbxClient client(server_.port());
    client.Send("\x05\x05\x05\x05\x04");
    EXPECT_TRUE(client.ServerClosed(std::chrono::seconds(5)));
  }
  {
    DbxClient client(server_.port());
    client.Start();
    client.Send(R"({"method":"execute","params":[{"handle":[1]},{"data":[x]}]})");
    EXPECT_TRUE(client.ServerClosed(std::chrono::seconds(5)));
  }
  // The next client is served as if nothing happened.
  DbxClient client(server_.port());
  client.Start();
  EXPECT_TRUE(client.Call("TFake.Nothing", {}).ok);
}

}  // namespace
}  // namespace datasnap::tcp
