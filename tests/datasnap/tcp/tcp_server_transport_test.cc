#include "datasnap/tcp/tcp_server_transport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <spdlog/sinks/base_sink.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "datasnap/method_binder.h"
#include "datasnap/tcp/dbx_connection.h"
#include "datasnap/tcp/reply_budget.h"
#include "logging/log.h"
#include "rtl/byte_budget.h"
#include "support/dbx_client.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using datasnap::tcp::ByteProtocol;
using datasnap::tcp::TcpOptions;
using datasnap::tcp::TcpServerTransport;
using testing_support::DbxClient;
using testing_support::Eventually;

const std::string kHandshake("\x05\x05\x05\x05\x05", 5);

// Instances count themselves, so a test sees when the transport releases them.
std::atomic<int> live_instances{0};
struct Counted {
  Counted() { ++live_instances; }
  ~Counted() { --live_instances; }
};

datasnap::MethodTable MakeTable(std::atomic<bool>* in_call, std::atomic<bool>* release) {
  using datasnap::declared::kOleVariant;
  datasnap::ClassBuilder<Counted> c("TFake", [] { return std::make_shared<Counted>(); });
  c.Add("Wait", {}, [in_call, release](Counted&) {
    *in_call = true;
    while (!*release) std::this_thread::sleep_for(5ms);
  });
  c.Add("Quick", {}, [](Counted&) {});
  // A reply far larger than what the socket buffers hold.
  c.Add("Big", {datasnap::Result(kOleVariant)},
        [](Counted&) { return rtl::OleVariant::ByteArray(std::string(24 << 20, 'x')); });
  // A provider-sized reply, several blocks of a large BufferKBSize.
  c.Add("Huge", {datasnap::Result(kOleVariant)},
        [](Counted&) { return rtl::OleVariant::ByteArray(std::string(40 << 20, 'y')); });
  datasnap::MethodTable t;
  t.AddClass(std::move(c).Build());
  return t;
}

TcpOptions TestOptions() {
  TcpOptions options;
  options.port = 0;
  return options;
}

/// A plain IPv4 client socket; every wait is bounded.
class Socket {
 public:
  /// `from`: the local address to connect from (any 127.x.y.z on loopback).
  explicit Socket(const char* from = nullptr)
      : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (fd_ < 0) throw std::runtime_error("socket: " + std::string(std::strerror(errno)));
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);  // bounds connect too
    if (from) {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      ::inet_pton(AF_INET, from, &a.sin_addr);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        throw std::runtime_error("bind: " + std::string(std::strerror(errno)));
      }
    }
  }
  Socket(Socket&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  ~Socket() { Close(); }

  int fd() const { return fd_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  void Connect(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      throw std::runtime_error("connect: " + std::string(std::strerror(errno)));
    }
  }

  /// False when the connection is gone.
  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  /// One line from the server without its '\n'; nullopt when the server closed or nothing came
  /// within `wait`.
  std::optional<std::string> ReadLine(std::chrono::milliseconds wait = 5s) {
    auto end = Clock::now() + wait;
    for (;;) {
      if (auto nl = in_.find('\n'); nl != std::string::npos) {
        std::string line = in_.substr(0, nl);
        in_.erase(0, nl + 1);
        return line;
      }
      if (!Receive(end)) return std::nullopt;
    }
  }

  /// What the server sends until it closes or `wait` passes.
  std::string Drain(std::chrono::milliseconds wait = 5s) {
    auto end = Clock::now() + wait;
    while (Receive(end)) {
    }
    return std::exchange(in_, {});
  }
  /// What the server sends until it holds `needle`, closes, or `wait` passes.
  std::string Until(std::string_view needle, std::chrono::milliseconds wait = 5s) {
    auto end = Clock::now() + wait;
    while (in_.find(needle) == std::string::npos && Receive(end)) {
    }
    return std::exchange(in_, {});
  }
  bool open() const { return open_; }

  /// True when the server closes (or resets) the connection within `wait`, sending nothing.
  bool Closed(std::chrono::milliseconds wait = 5s) {
    auto end = Clock::now() + wait;
    size_t had = in_.size();
    while (Receive(end)) {
      if (in_.size() != had) return false;
    }
    return Clock::now() < end && !open_;
  }

 private:
  /// Appends what arrives before `end`; false when the server closed or `end` passed.
  bool Receive(Clock::time_point end) {
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(left.count()));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) continue;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        open_ = false;
        return false;
      }
      in_.append(buf, static_cast<size_t>(n));
      return true;
    }
  }

  int fd_;
  bool open_ = true;
  std::string in_;
};

/// A DBX channel that takes what the server sends slowly: a few KB a millisecond at most, so
/// that each write makes progress while a large reply takes seconds.
class SlowChannel : public testing_support::DbxChannel {
 public:
  explicit SlowChannel(uint16_t port) { socket_.Connect(port); }
  void Write(std::string_view bytes) override {
    if (!socket_.Send(bytes)) throw std::runtime_error("send failed");
  }
  bool Read(std::string& out, Clock::time_point deadline) override {
    std::this_thread::sleep_for(1ms);
    for (;;) {
      if (Clock::now() >= deadline) throw std::runtime_error("timed out waiting for the server");
      pollfd p{socket_.fd(), POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char b[3000];
      ssize_t n = ::recv(socket_.fd(), b, sizeof b, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      out.append(b, static_cast<size_t>(n));
      return true;
    }
  }

 private:
  Socket socket_;
};

/// A line protocol standing in for the DBX one; each line is handled once complete:
/// "slow N" takes N ms (counting the calls running at once) and answers "ok", "throw" throws,
/// "quit" answers "bye" and ends the connection, any other line comes back as it is.
struct LineProtocol : ByteProtocol {
  static inline std::atomic<int> live{0}, running{0}, most_running{0};
  LineProtocol() { ++live; }
  ~LineProtocol() override { --live; }

  bool Feed(std::string_view in, std::string& out) override {
    for (char ch : in) {
      if (ch != '\n') {
        line_ += ch;
        continue;
      }
      std::string line = std::exchange(line_, {});
      if (line.starts_with("slow ")) {
        int now = ++running;
        for (int m = most_running; now > m && !most_running.compare_exchange_weak(m, now);) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(line.substr(5))));
        --running;
        out += "ok\n";
      } else if (line == "throw") {
        throw std::runtime_error("failed");
      } else if (line == "quit") {
        out += "bye\n";
        return false;
      } else {
        out += line + "\n";
      }
    }
    return true;
  }
  bool mid_message() const override { return !line_.empty(); }

  std::string line_;
};

datasnap::tcp::ProtocolFactory Lines() {
  return [](const datasnap::MethodTable&, const std::string&) {
    return std::make_unique<LineProtocol>();
  };
}

/// A line client that is served: its echo comes back.
bool Served(Socket& s, const std::string& line = "hello") {
  return s.Send(line + "\n") && s.ReadLine() == line;
}

class TcpServerTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LineProtocol::running = 0;
    LineProtocol::most_running = 0;
  }
  void TearDown() override {
    transport_.reset();
    EXPECT_EQ(LineProtocol::live, 0);
    EXPECT_EQ(live_instances, 0);
  }
  TcpServerTransport& Start(TcpOptions options, datasnap::tcp::ProtocolFactory protocol) {
    transport_ = std::make_unique<TcpServerTransport>(options, std::move(protocol));
    transport_->Start(table_);
    return *transport_;
  }
  uint16_t port() const { return transport_->bound_port(); }

  datasnap::MethodTable table_ = MakeTable(nullptr, nullptr);
  std::unique_ptr<TcpServerTransport> transport_;
};

TEST_F(TcpServerTransportTest, IdleAndTricklingClientsDoNotKeepAnotherFromBeingServed) {
  auto& transport = Start(TestOptions(), datasnap::tcp::DbxProtocol());  // ten call threads
  std::vector<Socket> silent(12), trickling(10);
  for (Socket& s : silent) s.Connect(port());
  for (Socket& s : trickling) {
    s.Connect(port());
    ASSERT_TRUE(s.Send(kHandshake));
  }
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    const std::string message = R"({"method":"prepare","params":[{"text":"TFake.Quick"}]})";
    for (size_t i = 0; !done; ++i) {
      for (Socket& s : trickling) s.Send(message.substr(i % message.size(), 1));
      for (int t = 0; t < 20 && !done; ++t) std::this_thread::sleep_for(50ms);
    }
  });
  DbxClient eleventh(port(), 5s);
  EXPECT_NO_THROW({
    eleventh.Start();
    EXPECT_TRUE(eleventh.Call("TFake.Quick", {}).ok);
  });
  EXPECT_EQ(transport.connection_count(), 23u);  // nobody was dropped to make room
  done = true;
  trickle.join();
}

TEST_F(TcpServerTransportTest, EachDeadlineClosesTheConnectionAndReleasesItsInstance) {
  TcpOptions options = TestOptions();
  options.handshake_timeout = 300ms;
  options.message_timeout = 600ms;
  options.send_timeout = 3s;
  auto& transport = Start(options, datasnap::tcp::DbxProtocol());
  DbxClient idle(port());
  idle.Start();
  ASSERT_TRUE(idle.Call("TFake.Quick", {}).ok);

  struct Case {
    const char* name;
    /// Drives a client past one deadline; true when the server closed it before the client was
    /// done, which would take far longer than the deadline.
    std::function<bool()> run;
  } cases[] = {
      {"no handshake",
       [&] {
         Socket s;
         s.Connect(port());
         return s.Closed(5s);
       }},
      {"a message trickled a byte every 100 ms",
       [&] {
         DbxClient c(port());
         c.Start();
         if (!c.Call("TFake.Quick", {}).ok || live_instances != 2) return false;
         const std::string message = R"({"method":"prepare","params":[{"text":"TFake.Quick"}]})";
         try {
           for (char b : message) {
             c.Send(std::string(1, b));
             if (c.ServerClosed(100ms)) return true;
           }
         } catch (const std::runtime_error&) {
           return true;  // reset while sending
         }
         return false;
       }},
      {"a reply taken slowly",
       [&] {
         DbxClient c(std::make_unique<SlowChannel>(port()), 60s);
         c.Start(65536);  // the whole reply in one message
         if (!c.Call("TFake.Quick", {}).ok || live_instances != 2) return false;
         try {
           c.Call("TFake.Big", {});
         } catch (const std::runtime_error& e) {
           return std::string(e.what()).find("closed") != std::string::npos;
         }
         return false;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(c.run());
    EXPECT_TRUE(Eventually([&] {
      return transport.connection_count() == 1 && live_instances == 1;
    })) << transport.connection_count()
        << " connections, " << live_instances << " instances";
  }
  // The idle client sat between messages through all of it, and is still served.
  EXPECT_TRUE(idle.Call("TFake.Quick", {}).ok);
}

// A client that reads a large reply at a trickle: the rest of the reply beyond the block being
// sent is held against the server's unfetched-reply budget, the send deadline ends the
// connection while the first block is still on its way, and the budget is whole again after.
TEST_F(TcpServerTransportTest, ASlowReaderOfALargeReplyIsEndedAndHoldsOnlyWhatTheBudgetCounts) {
  TcpOptions options = TestOptions();
  options.send_timeout = 1s;
  datasnap::tcp::ReplyBudget budget;
  budget.set_cap(size_t{64} << 20);
  auto& transport = Start(options, datasnap::tcp::DbxProtocol(nullptr, &budget));
  constexpr int kBufferKb = 16 * 1024;  // 16 MiB blocks: far more than the socket buffers hold
  std::atomic<bool> ended{false};
  std::string outcome;
  std::thread reader([&] {
    DbxClient c(std::make_unique<SlowChannel>(port()), 120s);
    c.Start(kBufferKb);
    try {
      outcome = c.Call("TFake.Huge", {}).ok ? "the whole reply came" : "refused";
    } catch (const std::runtime_error& e) {
      outcome = e.what();
    }
    ended = true;
  });
  // Held while a block trickles out: what the client has not pulled yet, within the cap.
  size_t held = 0;
  EXPECT_TRUE(Eventually([&] { return (held = budget.used()) > 0 || ended; }, 30s));
  reader.join();
  EXPECT_NE(outcome.find("closed"), std::string::npos) << outcome;
  EXPECT_GT(held, size_t{20} << 20);
  EXPECT_LE(held, budget.cap());
  EXPECT_TRUE(Eventually([&] { return transport.connection_count() == 0 && budget.used() == 0; }))
      << budget.used() << " bytes still held";
  // A reply beyond what the budget has left is refused at once, and nothing of it is held.
  budget.set_cap(size_t{8} << 20);
  DbxClient refused(port());
  refused.Start(kBufferKb);
  EXPECT_FALSE(refused.Call("TFake.Huge", {}).ok);
  EXPECT_EQ(budget.used(), 0u);
  transport_.reset();  // before the budget goes: its connections give their charges back to it
}

// A connection in the middle of a message keeps its read buffer, which counts against the budget
// of what clients send; with no room left there the connection reads in small steps and is
// served all the same. Between messages it holds nothing.
TEST_F(TcpServerTransportTest,
       ReadBuffersCountAgainstTheRequestBudgetAndNoRoomOnlyMakesReadsSmall) {
  struct Case {
    const char* what;
    size_t limit;
    bool charged;
  };
  for (const Case& c : {Case{"room", size_t{64} << 20, true}, Case{"no room", 1, false}}) {
    SCOPED_TRACE(c.what);
    rtl::ByteBudget budget(c.limit);
    TcpOptions options = TestOptions();
    options.buffered = &budget;
    Start(options, Lines());
    Socket s;
    s.Connect(port());
    // A long line at once, so that reads find far more than the smallest buffer's worth ready;
    // what the budget holds meanwhile is watched.
    std::atomic<bool> sent{false};
    std::atomic<size_t> most{0};
    std::thread watch([&] {
      while (!sent) {
        most = std::max(most.load(), budget.in_use());
        std::this_thread::sleep_for(1ms);
      }
    });
    const std::string line(4 << 20, 'x');
    const bool whole = s.Send(std::string_view(line).substr(0, line.size() - 10));
    std::this_thread::sleep_for(100ms);  // mid-message: the buffer is kept
    sent = true;
    watch.join();
    ASSERT_TRUE(whole);
    if (c.charged) {
      EXPECT_GT(most, size_t{16} << 10);
      EXPECT_LE(most, options.read_buffer_bytes);
    } else {
      EXPECT_EQ(most, 0u);
    }
    ASSERT_TRUE(s.Send(std::string_view(line).substr(line.size() - 10)));
    ASSERT_TRUE(s.Send("\n"));
    EXPECT_EQ(s.ReadLine(10s), line);
    EXPECT_TRUE(Eventually([&] { return budget.in_use() == 0; }));
    EXPECT_TRUE(Served(s));
    s.Close();
    transport_.reset();  // before the budget goes
    EXPECT_EQ(budget.in_use(), 0u);
  }
}

// A message the request budget refuses pauses its address: a connection from it is closed as it
// is accepted, and one it had open is refused its next message; another address goes on as
// before. (How long the pause lasts, and that it ends, is LoginThrottle's: see its tests.)
TEST_F(TcpServerTransportTest, AMessageRefusedForWantOfRoomPausesItsAddressAndNoOther) {
  rtl::ByteBudget budget(size_t{4} << 20);
  datasnap::LoginThrottle::Options pause;
  pause.free_failures = 0;
  pause.first_delay = 10min;  // outlasts the test
  pause.max_delay = 10min;
  datasnap::LoginThrottle paused(pause);
  TcpOptions options = TestOptions();
  options.buffered = &budget;
  options.paused = &paused;
  Start(options, datasnap::tcp::DbxProtocol(nullptr, nullptr, &budget, &paused));
  const std::string connect =
      kHandshake + R"({"method":"connect","params":[{"DriverName":"DataSnap"}]})";
  const std::string prepare = R"({"method":"prepare","params":[{"text":"TFake.Quick"}]})";
  const std::string refusal = "The server holds as much of its clients' requests as it may";
  auto logged_in = [&](const char* from) {
    auto s = std::make_unique<Socket>(from);
    s->Connect(port());
    EXPECT_TRUE(s->Send(connect));
    EXPECT_NE(s->Until("result").find("result"), std::string::npos) << from;
    return s;
  };
  auto open_sibling = logged_in("127.0.0.41");
  auto other = logged_in("127.0.0.42");

  // A message larger than the whole budget, from 127.0.0.41.
  auto greedy = logged_in("127.0.0.41");
  greedy->Send(R"({"method":"execute","params":[{"handle":[1]},{"data":[8388608,)" +
               std::string(size_t{6} << 20, 'x'));
  EXPECT_NE(greedy->Drain().find(refusal), std::string::npos);
  EXPECT_FALSE(greedy->open());
  EXPECT_GT(paused.Owed("127.0.0.41").count(), 0);
  EXPECT_EQ(paused.Owed("127.0.0.42").count(), 0);

  struct Case {
    const char* what;
    std::function<bool()> refused;
  } cases[] = {
      {"a new connection from the paused address is closed at once",
       [&] {
         Socket s("127.0.0.41");
         s.Connect(port());
         return s.Closed();
       }},
      {"its open connection's next message is refused and the connection closed",
       [&] {
         open_sibling->Send(prepare);
         const std::string answer = open_sibling->Drain();
         return answer.find(refusal) != std::string::npos && !open_sibling->open();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(c.refused());
  }
  // The other address: its open connection is answered, not refused, and a new one is served.
  ASSERT_TRUE(other->Send(prepare));
  const std::string answer = other->Until("}}");
  EXPECT_FALSE(answer.empty());
  EXPECT_EQ(answer.find(refusal), std::string::npos) << answer;
  EXPECT_TRUE(other->open());
  auto newcomer = logged_in("127.0.0.42");
  EXPECT_TRUE(newcomer->open());
  other.reset();
  newcomer.reset();
  transport_.reset();  // before the budget goes
}

// The pause after each refusal for want of room: one second after the first, doubling up to the
// longest; it ends when its time is over, and refusals are forgotten one a minute.
TEST(RefusedPause, GrowsWithEachRefusalUpToTheLongestEndsAndIsForgotten) {
  datasnap::LoginThrottle paused(datasnap::tcp::RefusedPauseOptions(30s));
  const auto t0 = datasnap::LoginThrottle::Clock::now();
  struct Case {
    std::chrono::seconds pause;
  };
  auto now = t0;
  for (const Case& c : {Case{1s}, Case{2s}, Case{4s}, Case{8s}, Case{16s}, Case{30s}, Case{30s}}) {
    SCOPED_TRACE(c.pause.count());
    const auto ms = std::chrono::milliseconds(c.pause).count();
    EXPECT_EQ(paused.Fail("192.0.2.1", now).count(), ms);
    EXPECT_EQ(paused.Owed("192.0.2.1", now).count(), ms);
    EXPECT_EQ(paused.Owed("192.0.2.2", now).count(), 0);
    EXPECT_GT(paused.Owed("192.0.2.1", now + c.pause - 1ms).count(), 0);
    now += c.pause;
    EXPECT_EQ(paused.Owed("192.0.2.1", now).count(), 0);  // over
  }
  // Seven refusals, forgotten one a minute: six minutes on, the next is the second counted.
  EXPECT_EQ(paused.Fail("192.0.2.1", now + 6min).count(), 2000);
  // The longest below a second is the only pause.
  datasnap::LoginThrottle short_pauses(datasnap::tcp::RefusedPauseOptions(200ms));
  EXPECT_EQ(short_pauses.Fail("192.0.2.1", t0).count(), 200);
  EXPECT_EQ(short_pauses.Fail("192.0.2.1", t0).count(), 200);
}

TEST_F(TcpServerTransportTest, ConnectionsBeyondACapAreClosedAtOnceAndAcceptedAgainOnceOneLeaves) {
  struct Case {
    const char* name;
    size_t total, per_address;
    /// Where the connections that fill the cap come from.
    std::vector<const char*> held;
    /// Where the refused one comes from, and one that is still served.
    const char* refused;
    const char* other;
  } cases[] = {
      {"total", 3, 0, {"127.0.0.1", "127.0.0.2", "127.0.0.1"}, "127.0.0.3", nullptr},
      {"per address", 100, 2, {"127.0.0.1", "127.0.0.1"}, "127.0.0.1", "127.0.0.2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TcpOptions options = TestOptions();
    options.max_connections = c.total;
    options.max_connections_per_address = c.per_address;
    auto& transport = Start(options, Lines());
    std::vector<Socket> held;
    for (const char* from : c.held) {
      held.emplace_back(from);
      held.back().Connect(port());
      ASSERT_TRUE(Served(held.back()));
    }
    Socket refused(c.refused);
    refused.Connect(port());
    refused.Send("hello\n");
    EXPECT_TRUE(refused.Closed(2s));  // long before the handshake deadline
    if (c.other) {
      Socket other(c.other);
      other.Connect(port());
      EXPECT_TRUE(Served(other));
    }
    EXPECT_TRUE(Served(held.front(), "still"));
    // One leaves: a client from the same place is served again.
    held.back().Close();
    ASSERT_TRUE(Eventually([&] { return transport.connection_count() == c.held.size() - 1; }));
    Socket again(c.refused);
    again.Connect(port());
    EXPECT_TRUE(Served(again));
    transport_.reset();
  }
}

/// The lines the TCP/IP transport logs while it is attached.
class LogLines : public spdlog::sinks::base_sink<std::mutex> {
 public:
  /// True when one line holds every part.
  bool Has(std::initializer_list<std::string_view> parts) {
    std::lock_guard lock(mutex_);
    for (const std::string& line : lines_) {
      bool all = true;
      for (std::string_view p : parts) all = all && line.find(p) != std::string::npos;
      if (all) return true;
    }
    return false;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& m) override {
    lines_.emplace_back(m.payload.data(), m.payload.size());
  }
  void flush_() override {}

 private:
  std::vector<std::string> lines_;
};

/// The line protocol with a login: "login" answers "in", and from then on the client is
/// logged in.
struct LoginLineProtocol : LineProtocol {
  bool Feed(std::string_view in, std::string& out) override {
    for (char ch : in) {
      if (ch == '\n' && line_ == "login") {
        line_.clear();
        logged_in_ = true;
        out += "in\n";
        continue;
      }
      if (!LineProtocol::Feed(std::string_view(&ch, 1), out)) return false;
    }
    return true;
  }
  bool logged_in() const override { return logged_in_; }
  bool logged_in_ = false;
};

datasnap::tcp::ProtocolFactory LoginLines() {
  return [](const datasnap::MethodTable&, const std::string&) {
    return std::make_unique<LoginLineProtocol>();
  };
}

class GivingWayTest : public TcpServerTransportTest {
 protected:
  void SetUp() override {
    TcpServerTransportTest::SetUp();
    logging::Get("tcp").sinks().push_back(log_);
  }
  void TearDown() override {
    TcpServerTransportTest::TearDown();
    auto& sinks = logging::Get("tcp").sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), log_), sinks.end());
  }
  std::shared_ptr<LogLines> log_ = std::make_shared<LogLines>();
};

/// Logs a client in; true when the server said so.
bool LogIn(Socket& s) { return s.Send("login\n") && s.ReadLine() == "in"; }

TEST_F(GivingWayTest, ConnectionsThatNeverLogInOrSitIdleAreClosedAndTheLogSaysWhy) {
  TcpOptions options = TestOptions();
  options.login_timeout = 300ms;
  options.idle_timeout = 500ms;
  Start(options, LoginLines());
  struct Case {
    const char* name;
    const char* from;
    /// What the client does after connecting; true when it went as expected.
    std::function<bool(Socket&)> run;
    bool closed;
    /// What the log line of its close says, beside its address.
    const char* logged;
  } cases[] = {
      {"never logs in, though it is served", "127.0.0.21",
       [](Socket& s) { return Served(s) && Served(s, "again"); }, true, "has not logged in"},
      {"logs in, then stays idle", "127.0.0.22", [](Socket& s) { return LogIn(s); }, true,
       "idle for"},
      {"logs in and calls more often than the idle time", "127.0.0.23",
       [](Socket& s) {
         if (!LogIn(s)) return false;
         for (int i = 0; i < 12; ++i) {
           std::this_thread::sleep_for(100ms);
           if (!Served(s)) return false;
         }
         return true;
       },
       false, nullptr},
      {"logs in and runs one call longer than the idle time", "127.0.0.24",
       [](Socket& s) { return LogIn(s) && s.Send("slow 1200\n") && s.ReadLine(10s) == "ok"; },
       false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Socket s(c.from);
    s.Connect(port());
    ASSERT_TRUE(c.run(s));
    if (c.closed) {
      EXPECT_TRUE(s.Closed(5s));
      EXPECT_TRUE(Eventually([&] { return log_->Has({c.from, c.logged}); }));
    } else {
      EXPECT_TRUE(Served(s, "still here"));
      EXPECT_FALSE(log_->Has({c.from}));
    }
  }
}

TEST_F(GivingWayTest, ADbxClientThatNeverConnectsIsClosedAndOneThatDidStays) {
  TcpOptions options = TestOptions();
  options.login_timeout = 300ms;
  Start(options, datasnap::tcp::DbxProtocol());
  DbxClient handshake_only(port());
  handshake_only.Handshake();
  DbxClient connected(port());
  connected.Start();
  EXPECT_TRUE(handshake_only.ServerClosed(5s));
  EXPECT_TRUE(Eventually([&] { return log_->Has({"127.0.0.1", "has not logged in"}); }));
  EXPECT_TRUE(connected.Call("TFake.Quick", {}).ok);  // past its login time, still served
}

TEST_F(GivingWayTest, AFullTableClosesTheConnectionIdleLongestButNeverOneWithACallRunning) {
  struct Case {
    const char* name;
    size_t total, per_address;
    /// The connections that fill the table, oldest first, each logged in; the first `busy` of
    /// them run a long call when the newcomer comes.
    std::vector<const char*> held;
    size_t busy;
    /// Those of `held` that have called since, so that they are idle for a shorter time.
    std::vector<size_t> called_again;
    const char* newcomer;
    /// The one of `held` closed to let it in; -1: none, the newcomer is closed.
    int evicted;
  } cases[] = {
      {"in all: the one idle longest goes, whatever its address",
       3,
       0,
       {"127.0.0.31", "127.0.0.32", "127.0.0.33"},
       0,
       {0},
       "127.0.0.34",
       1},
      {"per address: the address's own idle longest goes, not another's",
       10,
       2,
       {"127.0.0.35", "127.0.0.36", "127.0.0.36"},
       0,
       {},
       "127.0.0.36",
       1},
      {"a call running: the idle one goes, not the one idle before its call",
       2,
       0,
       {"127.0.0.37", "127.0.0.38"},
       1,
       {},
       "127.0.0.39",
       1},
      {"every one running a call: the newcomer is closed",
       2,
       0,
       {"127.0.0.40", "127.0.0.41"},
       2,
       {},
       "127.0.0.42",
       -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TcpOptions options = TestOptions();
    options.max_connections = c.total;
    options.max_connections_per_address = c.per_address;
    options.evict_idle = 200ms;
    options.login_timeout = 0ms;
    options.idle_timeout = 0ms;
    auto& transport = Start(options, LoginLines());
    std::vector<Socket> held;
    for (const char* from : c.held) {
      held.emplace_back(from);
      held.back().Connect(port());
      ASSERT_TRUE(LogIn(held.back()));
      // The server marks a connection idle once its reply is written, a little after the
      // client has read it: apart by this much, the order they went idle in is the order here.
      std::this_thread::sleep_for(50ms);
    }
    std::this_thread::sleep_for(300ms);  // every one idle long enough to give way
    for (size_t i : c.called_again) ASSERT_TRUE(Served(held[i]));
    std::this_thread::sleep_for(300ms);
    for (size_t i = 0; i < c.busy; ++i) ASSERT_TRUE(held[i].Send("slow 1500\n"));
    ASSERT_TRUE(Eventually([&] { return LineProtocol::running == static_cast<int>(c.busy); }));

    Socket newcomer(c.newcomer);
    newcomer.Connect(port());
    if (c.evicted < 0) {
      newcomer.Send("hello\n");
      EXPECT_TRUE(newcomer.Closed(2s));
    } else {
      EXPECT_TRUE(Served(newcomer));
      EXPECT_TRUE(held[static_cast<size_t>(c.evicted)].Closed(5s));
      EXPECT_TRUE(Eventually([&] {
        return log_->Has({c.held[static_cast<size_t>(c.evicted)], c.newcomer});
      }));
    }
    for (size_t i = 0; i < held.size(); ++i) {
      if (static_cast<int>(i) == c.evicted) continue;
      SCOPED_TRACE(i);
      if (i < c.busy) {
        EXPECT_EQ(held[i].ReadLine(10s), "ok");  // the call ran to its end and answered
      }
      EXPECT_TRUE(Served(held[i], "still"));
    }
    EXPECT_EQ(transport.connection_count(), c.held.size());
    transport_.reset();
  }
}

TEST_F(TcpServerTransportTest,
       CallsRunningAtOnceNeverExceedMaxThreadsWhileMoreClientsAreConnected) {
  TcpOptions options = TestOptions();
  options.max_threads = 3;
  auto& transport = Start(options, Lines());
  std::vector<Socket> clients(8);
  for (Socket& s : clients) {
    s.Connect(port());
    ASSERT_TRUE(Served(s));
  }
  for (Socket& s : clients) ASSERT_TRUE(s.Send("slow 300\n"));
  for (Socket& s : clients) EXPECT_EQ(s.ReadLine(10s), "ok");
  EXPECT_EQ(LineProtocol::most_running, 3);
  EXPECT_EQ(transport.connection_count(), 8u);
}

TEST_F(TcpServerTransportTest, AFailingOrClosingProtocolEndsOnlyItsOwnConnection) {
  auto& transport = Start(TestOptions(), Lines());
  Socket good;
  good.Connect(port());
  ASSERT_TRUE(Served(good));
  struct Case {
    const char* line;
    std::optional<std::string> reply;
  } cases[] = {
      {"throw", std::nullopt},
      {"quit", "bye"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Socket s;
    s.Connect(port());
    ASSERT_TRUE(Served(s));
    s.Send(std::string(c.line) + "\n");
    if (c.reply) {
      EXPECT_EQ(s.ReadLine(), *c.reply);
    }
    EXPECT_TRUE(s.Closed());
    EXPECT_TRUE(Eventually([&] { return LineProtocol::live == 1; }));
  }
  EXPECT_TRUE(Served(good, "still"));
  EXPECT_EQ(transport.connection_count(), 1u);
}

int OpenDescriptors() {
  int n = 0;
  for (int fd = 0; fd < 4096; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) ++n;
  }
  return n;
}

// A client that sends its next request as soon as its reply is in is served by the call thread
// that sent the reply, which holds the socket meanwhile; whatever the client does next, the
// connection behaves as one served by the socket threads.
TEST_F(TcpServerTransportTest, AClientCallingAgainAtOnceIsServedInOrderWhateverItDoesNext) {
  const int descriptors = OpenDescriptors();
  auto& transport = Start(TestOptions(), Lines());
  Socket s;
  s.Connect(port());
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(Served(s, "call " + std::to_string(i)));
  struct Case {
    const char* name;
    std::function<void()> step;
  } cases[] = {{"two requests in one send",
                [&] {
                  ASSERT_TRUE(s.Send("a\nb\n"));
                  EXPECT_EQ(s.ReadLine(), "a");
                  EXPECT_EQ(s.ReadLine(), "b");
                }},
               {"a request in two halves, the second later",
                [&] {
                  ASSERT_TRUE(Served(s, "first"));
                  ASSERT_TRUE(s.Send("hal"));
                  std::this_thread::sleep_for(30ms);
                  ASSERT_TRUE(s.Send("ves\n"));
                  EXPECT_EQ(s.ReadLine(), "halves");
                }},
               {"a pause longer than the call thread waits",
                [&] {
                  ASSERT_TRUE(Served(s, "before"));
                  std::this_thread::sleep_for(50ms);
                  EXPECT_TRUE(Served(s, "after"));
                }},
               {"a request that ends the connection", [&] {
                  ASSERT_TRUE(Served(s, "last"));
                  ASSERT_TRUE(s.Send("quit\n"));
                  EXPECT_EQ(s.ReadLine(), "bye");
                  EXPECT_TRUE(s.Closed());
                }}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.step();
  }
  EXPECT_TRUE(Eventually([&] { return LineProtocol::live == 0; }));

  // A client that leaves right after a reply, and clients calling while the transport stops.
  for (int i = 0; i < 20; ++i) {
    Socket quick;
    quick.Connect(port());
    ASSERT_TRUE(Served(quick));
  }
  EXPECT_TRUE(Eventually([&] { return transport.connection_count() == 0; }));
  std::vector<std::thread> callers;
  std::vector<Socket> busy(4);
  for (Socket& b : busy) {
    b.Connect(port());
    ASSERT_TRUE(Served(b));
  }
  for (Socket& b : busy) {
    callers.emplace_back([&] {
      while (Served(b)) {
      }
    });
  }
  std::this_thread::sleep_for(100ms);
  const auto stopping = Clock::now();
  transport_.reset();
  EXPECT_LT(Clock::now() - stopping, 2s);
  for (std::thread& t : callers) t.join();  // each ends when its connection does
  for (Socket& b : busy) EXPECT_TRUE(b.Closed());
  busy.clear();
  s.Close();
  EXPECT_EQ(OpenDescriptors(), descriptors);
}

/// Spins until `done` answers true; false when it has not within `within` (a hang guard only).
template <class Pred>
bool SpinUntil(Pred&& done, std::chrono::seconds within = 10s) {
  const auto end = Clock::now() + within;
  while (!done()) {
    if (Clock::now() >= end) return false;
    std::this_thread::yield();
  }
  return true;
}

/// Two clients on one call thread: "a" is the eager client's call, which returns only once that
/// client has sent its next one (so the call thread always finds the next request waiting);
/// "b" is the other client's call, which notes whether the eager client was still calling.
struct EagerClientProtocol : ByteProtocol {
  static inline std::atomic<int> a_sent{0}, a_started{0};
  static inline std::atomic<bool> a_stopped{false}, b_done{false}, b_saw_a_stopped{false};

  bool Feed(std::string_view in, std::string& out) override {
    for (char ch : in) {
      if (ch != '\n') {
        line_ += ch;
        continue;
      }
      if (std::exchange(line_, {}) == "a") {
        const int k = ++a_started;
        SpinUntil([k] { return a_sent > k || a_stopped; });
        out += "a\n";
      } else {
        b_saw_a_stopped = a_stopped.load();
        b_done = true;
        out += "b\n";
      }
    }
    return true;
  }
  bool mid_message() const override { return !line_.empty(); }

  std::string line_;
};

TEST_F(TcpServerTransportTest, AClientCallingAgainAtOnceGivesWayToAnotherConnectionsCall) {
  using P = EagerClientProtocol;
  P::a_sent = 0;
  P::a_started = 0;
  P::a_stopped = false;
  P::b_done = false;
  P::b_saw_a_stopped = false;
  TcpOptions options = TestOptions();
  options.max_threads = 1;
  Start(options, [](const datasnap::MethodTable&, const std::string&) {
    return std::make_unique<EagerClientProtocol>();
  });
  Socket a, b;
  a.Connect(port());
  b.Connect(port());
  // The eager client sends its next call as soon as the last one has started, so every reply
  // finds the next request already there; it stops once the other client was served, or after
  // so many calls that the other one was plainly kept waiting.
  constexpr int kMostCalls = 20000;
  std::thread eager([&] {
    while (P::a_sent < kMostCalls && !P::b_done) {
      if (!a.Send("a\n")) break;
      ++P::a_sent;
      if (!SpinUntil([] { return P::a_started >= P::a_sent; })) break;
    }
    P::a_stopped = true;
  });
  ASSERT_TRUE(SpinUntil([] { return P::a_started >= 10; }));
  ASSERT_TRUE(b.Send("b\n"));
  EXPECT_EQ(b.ReadLine(30s), "b");
  eager.join();
  EXPECT_TRUE(P::b_done);
  EXPECT_FALSE(P::b_saw_a_stopped) << "the other client was served only after " << P::a_started
                                   << " calls of the eager one, once it stopped";
  EXPECT_LT(P::a_started, kMostCalls);
}

double CpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

TEST_F(TcpServerTransportTest, OutOfFileDescriptorsTheListenerWaitsAndAcceptsAgainAfter) {
  Start(TestOptions(), Lines());
  Socket client;  // its descriptor is made while there are some
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  int highest = 0;
  for (int fd = 0; fd < 65536 && fd < static_cast<int>(old.rlim_cur); ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) highest = fd;
  }
  rlimit low = old;
  low.rlim_cur = static_cast<rlim_t>(highest) + 1;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fillers;  // take every free number below the limit too
  for (int fd; (fd = ::dup(client.fd())) >= 0;) fillers.push_back(fd);
  client.Connect(port());  // the listen queue takes it; accepting it fails
  const double before = CpuSeconds();
  std::this_thread::sleep_for(1s);
  const double spent = CpuSeconds() - before;
  for (int fd : fillers) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  EXPECT_LT(spent, 0.25) << "the listener spins while accepting fails";
  EXPECT_TRUE(Served(client));
}

TEST(TcpServerTransport, StopWaitsForTheRunningCallThenReleasesEveryInstance) {
  std::atomic<bool> in_call{false}, release{false};
  auto table = MakeTable(&in_call, &release);
  TcpServerTransport transport(TestOptions(), datasnap::tcp::DbxProtocol());
  transport.Start(table);
  DbxClient busy(transport.bound_port());
  busy.Start();
  DbxClient idle(transport.bound_port());
  idle.Start();
  ASSERT_TRUE(idle.Call("TFake.Quick", {}).ok);
  std::thread call([&] {
    try {
      busy.Call("TFake.Wait", {});
    } catch (const std::runtime_error&) {
      // Stopping disconnects the client; the reply may not reach it.
    }
  });
  ASSERT_TRUE(Eventually([&] { return in_call.load(); }));
  EXPECT_EQ(live_instances, 2);
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    transport.Stop();
    stopped = true;
  });
  EXPECT_TRUE(idle.ServerClosed(5s));  // the other connections end at once
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(stopped) << "stop did not wait for the running call";
  release = true;
  stopper.join();
  call.join();
  EXPECT_EQ(live_instances, 0);
  EXPECT_EQ(transport.connection_count(), 0u);
  // Nothing listens any more.
  Socket late;
  EXPECT_THROW(late.Connect(transport.bound_port()), std::runtime_error);
}

TEST(TcpServerTransport, APortInUseFailsTheStartAndLeavesNothingListening) {
  auto table = MakeTable(nullptr, nullptr);
  TcpOptions options = TestOptions();
  TcpServerTransport first(options, datasnap::tcp::DbxProtocol());
  first.Start(table);
  options.port = first.bound_port();
  TcpServerTransport second(options, datasnap::tcp::DbxProtocol());
  try {
    second.Start(table);
    FAIL() << "bound a port in use";
  } catch (const rtl::Exception& e) {
    EXPECT_EQ(std::string(e.what()),
              "Could not bind socket. Address and port are already in use. "
              "Address 0.0.0.0 port " +
                  std::to_string(options.port) + ".");
  }
  EXPECT_EQ(second.connection_count(), 0u);
  second.Stop();
  first.Stop();
}

}  // namespace
