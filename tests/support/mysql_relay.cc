/*
 * Relays MySQL connections from a loopback port to a server on the same host and can break one at
 * a chosen statement. Accept pairs each client with a server connection and starts one thread per
 * direction. Arm sets a text to look for; the client's thread matches it in queries directly, and
 * in prepared statements through the id that the server's thread learns from the prepare answer.
 * The first match disarms the relay, so one Arm gives at most one cut.
 */
#include "support/mysql_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <stdexcept>

namespace testing_support {

namespace {

constexpr uint8_t kComQuery = 0x03;
constexpr uint8_t kComStmtPrepare = 0x16;
constexpr uint8_t kComStmtExecute = 0x17;

bool ReadExactly(int fd, void* to, size_t n) {
  auto* p = static_cast<char*>(to);
  while (n > 0) {
    ssize_t got = ::recv(fd, p, n, 0);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

bool WriteAll(int fd, const void* from, size_t n) {
  const auto* p = static_cast<const char*>(from);
  while (n > 0) {
    ssize_t put = ::send(fd, p, n, MSG_NOSIGNAL);
    if (put <= 0) return false;
    p += put;
    n -= static_cast<size_t>(put);
  }
  return true;
}

/// One packet as it travels: its four header bytes, then its payload.
struct Packet {
  uint8_t header[4];
  std::string payload;
  uint8_t sequence() const { return header[3]; }
};

bool ReadPacket(int fd, Packet& p) {
  if (!ReadExactly(fd, p.header, 4)) return false;
  // The length is three bytes, lowest first: a header of 05 01 00 00 means 5 + 256 = 261 payload
  // bytes and sequence 0.
  const size_t n = p.header[0] | (p.header[1] << 8) | (size_t{p.header[2]} << 16);
  p.payload.resize(n);
  return ReadExactly(fd, p.payload.data(), n);
}

bool WritePacket(int fd, const Packet& p) {
  return WriteAll(fd, p.header, 4) && WriteAll(fd, p.payload.data(), p.payload.size());
}

// Reads bytes 1 to 4, lowest first, where both an execute and a prepare answer hold the id: 17 02
// 01 00 00 gives 258. at() throws on a shorter payload, so callers check for 5 bytes.
uint32_t StatementId(const std::string& payload) {
  uint32_t id = 0;
  for (int i = 0; i < 4; ++i) id |= uint32_t(uint8_t(payload.at(1 + i))) << (8 * i);
  return id;
}

}  // namespace

// Shared by the two threads of one connection; `mutex` guards prepare_watched and watched. The
// threads only shut the sockets down, which wakes a blocked recv. The descriptors are closed by
// the relay's destructor after joining, so their numbers cannot be reused under a running thread.
struct MysqlRelay::Link {
  int client = -1;
  int server = -1;
  std::mutex mutex;
  /// A prepare of the armed text was sent: the server's next answer names its statement.
  bool prepare_watched = false;
  std::set<uint32_t> watched;
  /// After a kAfter cut: the server's answer is dropped and its side closed.
  std::atomic<bool> draining{false};
  void ShutBoth() {
    ::shutdown(client, SHUT_RDWR);
    ::shutdown(server, SHUT_RDWR);
  }
};

MysqlRelay::MysqlRelay(unsigned server_port) : server_port_(server_port) {
  listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int one = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listener_, 64) != 0) {
    throw std::runtime_error("relay: cannot listen");
  }
  // The port was bound as 0, so the system picked a free one, read back here.
  socklen_t len = sizeof a;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  acceptor_ = std::thread([this] { Accept(); });
}

MysqlRelay::~MysqlRelay() {
  stopping_ = true;
  ::shutdown(listener_, SHUT_RDWR);
  acceptor_.join();
  ::close(listener_);
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    for (auto& l : links_) l->ShutBoth();
    // Joined outside the lock, because ClientToServer takes mutex_ and would deadlock with a join
    // that held it. The acceptor has ended by now, so no thread is added.
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  for (auto& l : links_) {
    ::close(l->client);
    ::close(l->server);
  }
}

void MysqlRelay::Arm(std::string pattern, Cut cut) {
  std::lock_guard lock(mutex_);
  pattern_ = std::move(pattern);
  cut_ = cut;
  armed_ = true;
  cut_done_ = false;
}

void MysqlRelay::Accept() {
  for (;;) {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, 100) < 0 || stopping_) return;
    if (!(p.revents & POLLIN)) continue;
    int client = ::accept(listener_, nullptr, nullptr);
    if (client < 0) {
      if (stopping_) return;
      continue;
    }
    int server = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(server_port_));
    if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(client);
      ::close(server);
      continue;
    }
    // A packet goes out as two sends, header and payload; without TCP_NODELAY the second could
    // wait for the first to be acknowledged.
    int one = 1;
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto link = std::make_shared<Link>();
    link->client = client;
    link->server = server;
    std::lock_guard lock(mutex_);
    links_.push_back(link);
    threads_.emplace_back([this, link] { ClientToServer(link); });
    threads_.emplace_back([this, link] { ServerToClient(link); });
  }
}

void MysqlRelay::ClientToServer(std::shared_ptr<Link> link) {
  Packet p;
  while (ReadPacket(link->client, p)) {
    bool cut_here = false;
    Cut cut = Cut::kAfter;
    // A command starts a new exchange (sequence 0); the handshake and continuations do not.
    if (p.sequence() == 0 && !p.payload.empty()) {
      const uint8_t command = uint8_t(p.payload[0]);
      std::lock_guard lock(mutex_);
      const std::string_view text = std::string_view(p.payload).substr(1);
      if (armed_ && command == kComQuery && text.find(pattern_) != std::string_view::npos) {
        cut_here = true;
      } else if (armed_ && command == kComStmtPrepare &&
                 text.find(pattern_) != std::string_view::npos) {
        std::lock_guard l(link->mutex);
        // Set before the prepare is passed on, so its answer cannot arrive unwatched. The relay
        // stays armed, as the cut belongs to the execution.
        link->prepare_watched = true;
      } else if (armed_ && command == kComStmtExecute && p.payload.size() >= 5) {
        std::lock_guard l(link->mutex);
        cut_here = link->watched.contains(StatementId(p.payload));
      }
      if (cut_here) {
        armed_ = false;
        cut = cut_;
      }
    }
    if (cut_here && cut == Cut::kBefore) {
      cut_done_ = true;
      link->ShutBoth();
      return;
    }
    if (!WritePacket(link->server, p)) break;
    if (cut_here) {
      // The server has the statement; the client hears nothing more.
      link->draining = true;
      ::shutdown(link->client, SHUT_RDWR);
      cut_done_ = true;
      // The server's side is left open so that ServerToClient can wait for the answer and then
      // shut it.
      return;
    }
  }
  link->ShutBoth();
}

void MysqlRelay::ServerToClient(std::shared_ptr<Link> link) {
  Packet p;
  while (ReadPacket(link->server, p)) {
    if (link->draining) {
      // The answer of the cut statement: the server is done with it.
      ::shutdown(link->server, SHUT_RDWR);
      return;
    }
    {
      std::lock_guard l(link->mutex);
      // A prepare succeeded if its answer starts with 0: 00 05 00 00 00 at sequence 1 makes
      // statement 5 watched.
      if (link->prepare_watched && p.sequence() == 1 && p.payload.size() >= 5 &&
          p.payload[0] == 0) {
        link->watched.insert(StatementId(p.payload));
        link->prepare_watched = false;
      }
    }
    if (!WritePacket(link->client, p)) break;
  }
  link->ShutBoth();
}

}  // namespace testing_support
