#include "datasnap/tcp/tcp_server_transport.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "datasnap/call_log.h"
#include "datasnap/call_pool.h"
#include "datasnap/failure_report.h"
#include "datasnap/listen.h"
#include "datasnap/tcp/dbx_connection.h"
#include "datasnap/tcp/policy.h"
#include "logging/log.h"

namespace datasnap::tcp {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

/// How long Stop lets closed connections wind down before it drops what is left.
constexpr std::chrono::seconds kDrainTime{2};
/// The handshake is this many bytes; until they are in, the handshake deadline applies.
constexpr size_t kHandshakeBytes = protocol::kHandshakeRequest.size();
/// The smallest read buffer taken, so that a burst just behind the first bytes comes in one go.
constexpr size_t kMinReadBytes = 16 * 1024;
/// A reply buffer larger than this is given back once written.
constexpr size_t kKeepReplyBytes = 64 * 1024;
constexpr Clock::time_point kNever = Clock::time_point::max();

/// A failure to listen other than a taken port.
[[noreturn]] void ThrowSocketError(const error_code& ec) {
  throw rtl::Exception("EIdSocketError", "Socket error: " + ec.message());
}

class DbxByteProtocol : public ByteProtocol {
 public:
  DbxByteProtocol(const MethodTable& table, DbxOptions options)
      : connection_(table, std::move(options)) {}
  bool Feed(std::string_view in, std::string& out) override {
    return connection_.Feed(in, out) == DbxConnection::Status::kOpen;
  }
  bool mid_message() const override { return connection_.mid_message(); }
  std::chrono::milliseconds reply_delay() const override { return connection_.reply_delay(); }
  bool logged_in() const override { return connection_.logged_in(); }

 private:
  DbxConnection connection_;
};

// --- Connections ------------------------------------------------------------------------------

spdlog::logger& Log() {
  static spdlog::logger& log = logging::Get("tcp");
  return log;
}

/// A client's address as the log shows it: an IPv4 client on the IPv6 socket as its IPv4 address.
std::string PeerText(const net::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return net::ip::make_address_v4(net::ip::v4_mapped, a.to_v6()).to_string();
  }
  return a.to_string();
}

/// `d` for the log: whole seconds, or milliseconds below ten seconds.
std::string Seconds(Clock::duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 10000 ? std::to_string(ms) + " ms" : std::to_string(ms / 1000) + " s";
}

class Connection;

/// What every connection of one running transport shares.
struct Shared {
  Shared(const TcpOptions& o, const ProtocolFactory& f, const MethodTable& t, CallPool& p)
      : options(o), factory(f), table(t), pool(p) {}

  const TcpOptions& options;
  const ProtocolFactory& factory;
  const MethodTable& table;
  CallPool& pool;

  /// Registers a new connection within the limits, closing the connection idle longest to
  /// make room when the table is full; false when the newcomer is to be closed at once.
  bool Add(const std::shared_ptr<Connection>& c, const net::ip::address& peer);
  void Remove(const Connection* c, const net::ip::address& peer);
  /// Closes every live connection (each on its own strand) and refuses every later one.
  void CloseAll();
  /// A connection taken out of the table to make room.
  struct Evicted {
    /// Null when it is being destroyed already (it closes itself).
    std::shared_ptr<Connection> connection;
    std::string peer;
    Clock::duration idle{};
  };
  /// With the lock held: takes out of the table the connection idle longest (only those from
  /// `only`, when given) if it has been idle at least options.evict_idle, marking it evicted so
  /// that it serves nothing more. Nullopt when there is none.
  std::optional<Evicted> TakeIdlestLocked(const net::ip::address* only);
  size_t size() const {
    std::lock_guard lock(mutex);
    return live.size();
  }

  mutable std::mutex mutex;
  bool closing = false;
  std::unordered_map<const Connection*, std::weak_ptr<Connection>> live;
  std::map<net::ip::address, size_t> per_address;
};

/// One client connection. Its handlers run on its strand; only Feed runs elsewhere, on a call
/// thread, and while it does the strand leaves the protocol and the buffers alone. Each step
/// starts the next: wait for bytes, read them, hand them to a call thread, write the reply,
/// wait again. So there is one Feed at a time, in the order the bytes came.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket&& socket, Shared& shared, net::ip::address peer)
      : socket_(std::move(socket)),
        timer_(socket_.get_executor()),
        hold_(socket_.get_executor()),
        shared_(shared),
        peer_(std::move(peer)),
        peer_text_(PeerText(peer_)),
        connected_at_(Clock::now()),
        idle_since_(connected_at_.time_since_epoch().count()) {}

  ~Connection() {
    if (registered_) shared_.Remove(this, peer_);
  }

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  const net::ip::address& peer() const { return peer_; }
  const std::string& peer_text() const { return peer_text_; }
  void set_registered() { registered_ = true; }

  /// Since when the connection has been idle (between messages, no call running, no reply being
  /// sent), as Clock ticks; kBusy or kEvicted otherwise. Read from any thread.
  int64_t idle_since() const { return idle_since_.load(); }
  static constexpr int64_t kBusy = INT64_MAX;
  static constexpr int64_t kEvicted = INT64_MIN;
  /// Marks the connection evicted if it is still idle since `seen`: it then serves nothing more,
  /// and the caller closes it. False when it has become busy meanwhile.
  bool TryEvict(int64_t seen) { return idle_since_.compare_exchange_strong(seen, kEvicted); }

  void Start() {
    net::dispatch(socket_.get_executor(), [self = shared_from_this()] {
      self->Safely([&] {
        self->socket_.non_blocking(true);
        self->Read();
      });
    });
  }

  /// Ends the connection, from any thread.
  void Close() {
    net::post(socket_.get_executor(), [self = shared_from_this()] { self->DoClose(false); });
  }

 private:
  /// Runs a step; whatever escapes it ends this connection and nothing else.
  template <class Step>
  void Safely(Step&& step) {
    try {
      step();
    } catch (...) {
      ReportCaught("a TCP/IP connection is closed");
      DoClose(true);
    }
  }

  void Read() {
    if (closed_) return;
    const TcpOptions& o = shared_.options;
    Clock::time_point deadline = message_deadline_;
    Why why = Why::kMessage;
    auto sooner = [&](Clock::time_point when, Why reason) {
      if (when < deadline) {
        deadline = when;
        why = reason;
      }
    };
    if (received_ < kHandshakeBytes) sooner(connected_at_ + o.handshake_timeout, Why::kHandshake);
    if (!logged_in_ && o.login_timeout.count() > 0) {
      sooner(connected_at_ + o.login_timeout, Why::kLogin);
    }
    if (message_deadline_ == kNever) {
      const Clock::time_point since = MarkIdle();
      if (logged_in_ && o.idle_timeout.count() > 0) sooner(since + o.idle_timeout, Why::kIdle);
    }
    SetDeadline(deadline, why);
    // Wait for bytes without a buffer: an idle connection holds none.
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](error_code ec) {
      self->Safely([&] { self->OnReadable(ec); });
    });
  }

  void OnReadable(error_code ec) {
    if (closed_) return;
    if (ec) return DoClose(false);
    size_t ready = socket_.available(ec);
    if (ec) return DoClose(false);
    const size_t most = std::max<size_t>(1, shared_.options.read_buffer_bytes);
    size_t want = std::min(std::max(ready, kMinReadBytes), most);
    if (in_capacity_ < want) {
      // A buffer beyond the smallest counts against the budget of what clients send; when that
      // is full, the connection reads in small steps.
      if (want > kMinReadBytes && !in_held_.Set(want)) want = std::max(kMinReadBytes, in_capacity_);
      if (in_capacity_ < want) {
        in_.reset();
        in_.reset(new char[want]);
        in_capacity_ = want;
        if (want <= kMinReadBytes) in_held_.Release();
      }
    }
    size_t n = socket_.read_some(net::buffer(in_.get(), want), ec);
    if (ec == net::error::would_block || ec == net::error::try_again) return Read();
    if (ec) return DoClose(false);           // the client closed, or the connection broke
    if (!MarkBusy()) return DoClose(false);  // it made room for a newcomer: nothing more is served
    in_size_ = n;
    read_at_ = Clock::now();
    received_ += n;
    SetDeadline(kNever, Why::kMessage);  // a call is not the client's time
    feeding_ = true;
    if (!shared_.pool.Post([self = shared_from_this()] { self->RunFeed(); })) {
      feeding_ = false;
      DoClose(false);
    }
  }

  /// On a call thread: the protocol handles the bytes read, and may run calls. A client that
  /// sends its next request as soon as it has the reply gets it handled on the same thread.
  void RunFeed() {
    bool keep = false;
    bool mid = false;
    bool logged_in = false;
    size_t sent = 0;
    std::chrono::milliseconds delay{0};
    do {
      keep = false;
      mid = false;
      try {
        const CallerScope caller(Channel::kTcp, peer_text_);
        if (!protocol_) protocol_ = shared_.factory(shared_.table, peer_text_);
        if (protocol_) {
          keep = protocol_->Feed(std::string_view(in_.get(), in_size_), out_);
          mid = keep && protocol_->mid_message();
          delay = protocol_->reply_delay();
          logged_in = protocol_->logged_in();
        }
      } catch (...) {
        ReportCaught("a TCP/IP connection is closed");
        keep = false;  // the connection ends; what was half written for it is not sent
        out_.clear();
      }
      if (delay.count() > 0) break;
      sent = SendFromCallThread();
    } while (keep && sent == out_.size() && TakeNextRequest(mid));
    HandBack();
    if (delay.count() > 0) {
      // The refusal waits on a timer, so a client that keeps guessing costs no thread.
      net::post(socket_.get_executor(), [self = shared_from_this(), delay, keep, mid, logged_in] {
        self->Safely([&] {
          self->hold_.expires_after(delay);
          self->hold_.async_wait([self, keep, mid, logged_in](error_code) {
            self->Safely([&] { self->OnFed(keep, mid, 0, logged_in); });
          });
        });
      });
      return;
    }
    net::post(socket_.get_executor(), [self = shared_from_this(), keep, mid, sent, logged_in] {
      self->Safely([&] { self->OnFed(keep, mid, sent, logged_in); });
    });
  }

  /// The reply goes out from the call thread as far as the socket takes it at once, so the
  /// client does not wait for the socket thread to wake; the socket thread sends the rest.
  /// Returns the bytes sent.
  size_t SendFromCallThread() noexcept {
    if (out_.empty()) return 0;
    std::lock_guard lock(close_mutex_);  // the socket thread may be closing the socket
    if (closed_) return 0;
    if (held_ >= 0) {
      const ssize_t n = ::send(held_, out_.data(), out_.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      return n > 0 ? static_cast<size_t>(n) : 0;
    }
    error_code ec;
    const size_t n = socket_.write_some(net::buffer(out_), ec);
    return ec ? 0 : n;  // a failure shows again, and is handled, on the socket thread
  }

  /// After a whole reply has gone out from the call thread: waits a moment for the client's
  /// next request, or for the rest of the message under way (`mid`: a piece of a stream the
  /// server pulls, a message longer than one read), and reads it, so that a client sending at
  /// once costs no wake-up of a socket thread and of a call thread. Not while other
  /// connections' work waits for a thread, nor once a message under way is past its deadline.
  /// False when nothing came: the socket thread waits for the connection again, as always.
  ///
  /// Meanwhile the call thread holds the socket itself, out of the socket threads' sight (their
  /// epoll would wake for every request it reads); HandBack returns it.
  bool TakeNextRequest(bool mid) noexcept {
    if (shared_.pool.backlogged() || received_ < kHandshakeBytes) return false;
    // As OnFed would leave it: between messages no deadline; within one, the message's.
    if (!mid) {
      message_deadline_ = kNever;
    } else {
      if (message_deadline_ == kNever || !out_.empty()) {
        message_deadline_ = read_at_ + shared_.options.message_timeout;
      }
      if (Clock::now() >= message_deadline_) return false;
    }
    DropReply();
    // Held while the socket is polled and read, so that it is not closed meanwhile; a close
    // waits at most the poll's time.
    std::lock_guard lock(close_mutex_);
    if (closed_ || in_capacity_ == 0) return false;
    if (held_ < 0) {
      error_code ec;
      protocol_family_ = socket_.local_endpoint(ec).protocol();
      if (ec) return false;
      held_ = socket_.release(ec);
      if (ec) {
        held_ = -1;
        return false;
      }
    }
    pollfd ready{held_, POLLIN, 0};
    const timespec wait{0, std::chrono::nanoseconds(kNextRequestWait).count()};
    if (::ppoll(&ready, 1, &wait, nullptr) != 1 || ready.revents != POLLIN) return false;
    // Into the buffer the last read took (OnReadable sized it); a longer request comes in parts.
    const ssize_t n = ::recv(held_, in_.get(), in_capacity_, MSG_DONTWAIT);
    if (n <= 0) return false;  // the socket thread sees the end or the error again
    in_size_ = static_cast<size_t>(n);
    read_at_ = Clock::now();
    received_ += in_size_;
    return true;
  }

  /// Gives the socket the call thread held back to the socket threads; one closed meanwhile is
  /// closed here.
  void HandBack() noexcept {
    std::lock_guard lock(close_mutex_);
    if (held_ < 0) return;
    const int fd = std::exchange(held_, -1);
    if (!closed_) {
      error_code ec;
      socket_.assign(protocol_family_, fd, ec);
      if (!ec) {
        socket_.non_blocking(true, ec);
        return;
      }
    }
    ::close(fd);
  }

  void OnFed(bool keep, bool mid, size_t sent, bool logged_in) {
    feeding_ = false;
    logged_in_ = logged_in_ || logged_in;
    if (closed_) return ReleaseProtocol();
    if (!mid) {
      message_deadline_ = kNever;
      // Between messages nothing is held for the next read.
      in_.reset();
      in_capacity_ = 0;
      in_held_.Release();
    } else if (message_deadline_ == kNever || !out_.empty()) {
      // A message began in this read (a reply means the one before it ended).
      message_deadline_ = read_at_ + shared_.options.message_timeout;
    }
    if (sent < out_.size()) return Write(keep, sent);
    DropReply();
    if (!keep) return DoClose(false);
    Read();
  }

  /// Sends the reply from byte `from` on.
  void Write(bool keep, size_t from) {
    SetDeadline(Clock::now() + shared_.options.send_timeout, Why::kSend);
    net::async_write(socket_, net::buffer(out_.data() + from, out_.size() - from),
                     [self = shared_from_this(), keep](error_code ec, size_t) {
                       self->Safely([&] { self->OnWritten(keep, ec); });
                     });
  }

  void OnWritten(bool keep, error_code ec) {
    if (closed_) return;
    if (ec) return DoClose(true);
    DropReply();
    if (!keep) return DoClose(false);
    Read();
  }

  void DropReply() {
    out_.clear();
    if (out_.capacity() > kKeepReplyBytes) std::string().swap(out_);
  }

  /// What a deadline is for.
  enum class Why { kHandshake, kMessage, kSend, kLogin, kIdle };

  /// One deadline at a time: the read's (handshake, message, login, idle) or the reply's.
  /// kNever: none.
  void SetDeadline(Clock::time_point when, Why why) {
    timer_.expires_at(when);  // cancels the wait for the one before
    if (when == kNever) return;
    timer_.async_wait([self = shared_from_this(), why](error_code ec) {
      if (ec || self->closed_ || self->timer_.expiry() > Clock::now()) return;
      self->OnDeadline(why);
    });
  }

  void OnDeadline(Why why) {
    static logging::Throttle login_lines, idle_lines;
    const TcpOptions& o = shared_.options;
    if (why == Why::kLogin) {
      if (Log().should_log(spdlog::level::info)) {
        logging::Throttled(Log(), spdlog::level::info, login_lines,
                           fmt::format("a connection from {} is closed: it has not logged in "
                                       "within {} (tcp_login_timeout_seconds)",
                                       peer_text_, Seconds(o.login_timeout)));
      }
      return DoClose(false);
    }
    if (why == Why::kIdle) {
      if (Log().should_log(spdlog::level::info)) {
        logging::Throttled(Log(), spdlog::level::info, idle_lines,
                           fmt::format("a connection from {} is closed: idle for {} "
                                       "(tcp_idle_timeout_seconds)",
                                       peer_text_, Seconds(o.idle_timeout)));
      }
      return DoClose(false);
    }
    DoClose(true);  // a client that stopped half way, or does not take its reply
  }

  /// Between messages: the connection is idle from now on, unless it was already. Returns
  /// since when.
  Clock::time_point MarkIdle() noexcept {
    int64_t v = idle_since_.load();
    if (v == kBusy) {
      const int64_t now = Clock::now().time_since_epoch().count();
      if (idle_since_.compare_exchange_strong(v, now)) v = now;
    }
    if (v == kBusy || v == kEvicted) return Clock::now();
    return Clock::time_point(Clock::duration(v));
  }

  /// Bytes came: the connection is busy until it is idle again. False when it was evicted
  /// first (its close is on the way).
  bool MarkBusy() noexcept {
    int64_t v = idle_since_.load();
    while (v != kBusy) {
      if (v == kEvicted) return false;
      if (idle_since_.compare_exchange_weak(v, kBusy)) return true;
    }
    return true;
  }

  /// `abort`: reset rather than close, dropping what the client has not taken.
  void DoClose(bool abort) noexcept {
    if (closed_) return;
    error_code ignored;
    timer_.cancel();
    hold_.cancel();  // a held refusal is not sent
    {
      std::lock_guard lock(close_mutex_);
      closed_ = true;
      if (abort) socket_.set_option(net::socket_base::linger(true, 0), ignored);
      if (abort && held_ >= 0) {
        // The call thread holding it closes it (HandBack); it resets then too.
        const ::linger reset{1, 0};
        ::setsockopt(held_, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      }
      socket_.close(ignored);
    }
    if (registered_) {
      registered_ = false;
      try {
        shared_.Remove(this, peer_);
      } catch (...) {
        registered_ = true;  // the destructor tries again
      }
    }
    if (!feeding_) {
      in_.reset();
      in_capacity_ = 0;
      in_held_.Release();
      std::string().swap(out_);
      ReleaseProtocol();
    }
  }

  /// The protocol goes, and with it the session and its module instance. That may take a while
  /// (a large table copy gives its memory back), so it goes on a call thread when one is there.
  void ReleaseProtocol() noexcept {
    if (!protocol_) return;
    try {
      auto held = std::make_shared<std::unique_ptr<ByteProtocol>>(std::move(protocol_));
      shared_.pool.Post([held] { held->reset(); });  // refused: released right here
    } catch (...) {
      protocol_.reset();
    }
  }

  tcp::socket socket_;
  /// The deadline of the step under way.
  net::steady_timer timer_;
  /// Holds back a refusal of credentials.
  net::steady_timer hold_;
  Shared& shared_;
  const net::ip::address peer_;
  /// The address as the log names it.
  const std::string peer_text_;
  const Clock::time_point connected_at_;
  /// Made by the first Feed; lives as long as the connection.
  std::unique_ptr<ByteProtocol> protocol_;
  /// The bytes of the last read.
  std::unique_ptr<char[]> in_;
  size_t in_capacity_ = 0;
  size_t in_size_ = 0;
  /// What in_ holds of TcpOptions::buffered: its capacity, when beyond kMinReadBytes.
  rtl::ByteBudget::Charge in_held_{shared_.options.buffered};
  /// When the last read came.
  Clock::time_point read_at_{};
  /// The reply being written.
  std::string out_;
  /// When the message under way must be complete; kNever between messages.
  Clock::time_point message_deadline_ = kNever;
  /// Bytes received so far (counted up to the handshake's).
  size_t received_ = 0;
  /// A call thread has the protocol and the buffers.
  bool feeding_ = false;
  /// Set on the socket thread; read by a call thread under close_mutex_, which is held while
  /// the socket is closed.
  bool closed_ = false;
  std::mutex close_mutex_;
  /// The socket while a call thread holds it (TakeNextRequest), -1 otherwise; guarded by
  /// close_mutex_.
  int held_ = -1;
  tcp protocol_family_ = tcp::v4();
  /// Counted in Shared.
  bool registered_ = false;
  /// The protocol said the client logged in (read after each Feed, on the socket thread).
  bool logged_in_ = false;
  /// See idle_since().
  std::atomic<int64_t> idle_since_;
};

bool Shared::Add(const std::shared_ptr<Connection>& c, const net::ip::address& peer) {
  static logging::Throttle refused_total, refused_per_address, evicted, paused;
  if (options.paused) {
    // An address whose request found no room a moment ago waits out its pause.
    const std::string text = PeerText(peer);
    if (const auto owed = options.paused->Owed(text); owed.count() > 0) {
      if (Log().should_log(spdlog::level::warn)) {
        logging::Throttled(Log(), spdlog::level::warn, paused,
                           fmt::format("a connection from {} is refused: a request of that "
                                       "address found no room in tcp_max_buffered_total_bytes, "
                                       "and it is paused for {} more",
                                       text, Seconds(owed)));
      }
      return false;
    }
  }
  // Declared before the lock, so that the last reference to the evicted connection, if it is
  // ours, goes after the lock is released (its destructor takes it).
  std::optional<Evicted> victim;
  std::lock_guard lock(mutex);
  if (closing) return false;
  const bool total_full = live.size() >= options.max_connections;
  auto from = per_address.find(peer);
  const size_t from_peer = from == per_address.end() ? 0 : from->second;
  const bool address_full =
      options.max_connections_per_address != 0 && from_peer >= options.max_connections_per_address;
  if (total_full || address_full) {
    // Room is made among the address's own connections when it is the address that is full.
    victim = TakeIdlestLocked(address_full ? &peer : nullptr);
    if (!victim) {
      if (!Log().should_log(spdlog::level::warn)) return false;
      if (address_full) {
        logging::Throttled(Log(), spdlog::level::warn, refused_per_address,
                           fmt::format("a connection from {} is refused: it has {} open, as many "
                                       "as tcp_max_connections_per_address allows, none idle "
                                       "for {}",
                                       PeerText(peer), from_peer, Seconds(options.evict_idle)));
      } else {
        logging::Throttled(Log(), spdlog::level::warn, refused_total,
                           fmt::format("a connection from {} is refused: {} connections are "
                                       "open, as many as tcp_max_connections allows, none idle "
                                       "for {}",
                                       PeerText(peer), live.size(), Seconds(options.evict_idle)));
      }
      return false;
    }
    if (Log().should_log(spdlog::level::warn)) {
      logging::Throttled(
          Log(), spdlog::level::warn, evicted,
          fmt::format("a connection from {} idle for {} is closed to let in one from {}: {}",
                      victim->peer, Seconds(victim->idle), PeerText(peer),
                      address_full ? "that address has as many open as "
                                     "tcp_max_connections_per_address allows"
                                   : "as many are open as tcp_max_connections allows"));
    }
  }
  live.emplace(c.get(), c);
  ++per_address[peer];
  c->set_registered();
  if (victim && victim->connection) victim->connection->Close();
  return true;
}

std::optional<Shared::Evicted> Shared::TakeIdlestLocked(const net::ip::address* only) {
  const int64_t now = Clock::now().time_since_epoch().count();
  const int64_t latest =
      now - std::chrono::duration_cast<Clock::duration>(options.evict_idle).count();
  for (;;) {
    // Every connection in the table is alive, or in its destructor waiting for the lock we
    // hold: its state may be read.
    const Connection* best = nullptr;
    int64_t best_since = 0;
    for (const auto& [raw, weak] : live) {
      if (only && raw->peer() != *only) continue;
      const int64_t since = raw->idle_since();
      if (since == Connection::kBusy || since == Connection::kEvicted || since > latest) continue;
      if (!best || since < best_since) {
        best = raw;
        best_since = since;
      }
    }
    if (!best) return std::nullopt;
    auto at = live.find(best);
    // Only its own strand moves it from idle to busy; when it did, look again.
    if (!const_cast<Connection*>(best)->TryEvict(best_since)) continue;
    Evicted out{at->second.lock(), best->peer_text(), Clock::duration(now - best_since)};
    live.erase(at);
    auto count = per_address.find(best->peer());
    if (count != per_address.end() && --count->second == 0) per_address.erase(count);
    return out;
  }
}

void Shared::Remove(const Connection* c, const net::ip::address& peer) {
  std::lock_guard lock(mutex);
  if (live.erase(c) == 0) return;
  auto it = per_address.find(peer);
  if (it != per_address.end() && --it->second == 0) per_address.erase(it);
}

void Shared::CloseAll() {
  std::vector<std::shared_ptr<Connection>> all;
  {
    std::lock_guard lock(mutex);
    closing = true;
    for (auto& [raw, weak] : live) {
      if (auto c = weak.lock()) all.push_back(std::move(c));
    }
  }
  for (auto& c : all) c->Close();
}

// --- Listener ---------------------------------------------------------------------------------

void SetConnectionOptions(tcp::socket& socket, const TcpOptions& options) {
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  socket.set_option(net::socket_base::keep_alive(true), ignored);
  const int fd = socket.native_handle();
  auto set = [fd](int name, long long value) {
    if (value <= 0) return;  // the system's own
    int v = static_cast<int>(std::min<long long>(value, 32767));
    ::setsockopt(fd, IPPROTO_TCP, name, &v, sizeof v);
  };
#ifdef TCP_KEEPIDLE
  set(TCP_KEEPIDLE, options.keepalive_idle.count());
#endif
#ifdef TCP_KEEPINTVL
  set(TCP_KEEPINTVL, options.keepalive_interval.count());
#endif
#ifdef TCP_KEEPCNT
  set(TCP_KEEPCNT, options.keepalive_count);
#endif
}

/// Accepts connections on one listening socket, on a thread of its own (the acceptor's
/// io_context), handing each to a strand of the socket threads' `ioc`: a burst of connections
/// is taken in while the socket threads are busy, rather than overflowing the listen queue.
class Listener : public std::enable_shared_from_this<Listener> {
 public:
  Listener(net::io_context& ioc, tcp::acceptor&& acceptor, Shared& shared)
      : ioc_(ioc),
        acceptor_(std::move(acceptor)),
        retry_(acceptor_.get_executor()),
        shared_(shared) {}

  void Start() {
    net::dispatch(acceptor_.get_executor(), [self = shared_from_this()] { self->DoAccept(); });
  }

  /// Stops accepting, from any thread.
  void Close() {
    net::post(acceptor_.get_executor(), [self = shared_from_this()] {
      error_code ignored;
      self->retry_.cancel();
      self->acceptor_.close(ignored);
    });
  }

 private:
  void DoAccept() {
    if (!acceptor_.is_open()) return;
    acceptor_.async_accept(net::make_strand(ioc_),
                           [self = shared_from_this()](error_code ec, tcp::socket socket) {
                             self->OnAccept(ec, std::move(socket));
                           });
  }

  void OnAccept(error_code ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted || !acceptor_.is_open()) return;
    if (ec && ec != net::error::connection_aborted) {
      // Out of descriptors or memory, or anything else that may last: wait rather than spin.
      retry_.expires_after(shared_.options.accept_retry);
      retry_.async_wait([self = shared_from_this()](error_code e) {
        if (!e) self->DoAccept();
      });
      return;
    }
    if (!ec) {
      try {
        Take(std::move(socket));
      } catch (...) {
        // No memory for it: that client is closed, the next one may fare better.
        ReportCaught("a TCP/IP client is closed as it is accepted");
      }
    }
    DoAccept();
  }

  /// Serves an accepted socket, or closes it at once when a limit is reached.
  void Take(tcp::socket socket) {
    error_code ec;
    tcp::endpoint peer = socket.remote_endpoint(ec);
    if (ec) return;  // gone already
    SetConnectionOptions(socket, shared_.options);
    auto c = std::make_shared<Connection>(std::move(socket), shared_, peer.address());
    if (!shared_.Add(c, c->peer())) return;  // closed as `c` goes
    c->Start();
  }

  net::io_context& ioc_;
  tcp::acceptor acceptor_;
  /// Delays the next accept after a failed one.
  net::steady_timer retry_;
  Shared& shared_;
};

}  // namespace

ProtocolFactory DbxProtocol(Authentication* authentication, ReplyBudget* replies,
                            rtl::ByteBudget* buffered, LoginThrottle* paused) {
  return [authentication, replies, buffered, paused](const MethodTable& table,
                                                     const std::string& peer) {
    DbxOptions options;
    options.authentication = authentication;
    options.replies = replies;
    options.buffered = buffered;
    options.paused = paused;
    options.peer = peer;
    return std::make_unique<DbxByteProtocol>(table, std::move(options));
  };
}

// --- TcpServerTransport -----------------------------------------------------------------------

struct TcpServerTransport::Impl {
  Impl(const TcpOptions& opts, const ProtocolFactory& factory, const MethodTable& table)
      : options(opts),
        pool(static_cast<size_t>(std::max(1, options.max_threads)), std::nullopt,
             {"a TCP/IP call is refused", "a TCP/IP call thread goes on"}),
        shared(options, factory, table, pool) {}

  /// Opens both listeners; the port they share.
  uint16_t Open();
  void Stop();

  const TcpOptions options;
  CallPool pool;
  Shared shared;
  std::vector<std::thread> io_threads;
  /// After the pool and the shared state: the handlers it still holds reach both as they go.
  net::io_context ioc;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
  /// The listening sockets' own: one thread for each (accept_threads) does nothing but accept.
  net::io_context accept_ioc;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> accept_work;
  std::vector<std::thread> accept_threads;
  std::vector<std::shared_ptr<Listener>> listeners;
};

uint16_t TcpServerTransport::Impl::Open() {
  Listening listening = ListenOn(accept_ioc, options.address, options.port, options.listen_backlog,
                                 &ThrowSocketError);
  LogListening(Log(), "DataSnap TCP/IP", listening);
  for (tcp::acceptor& a : listening.acceptors) {
    listeners.push_back(std::make_shared<Listener>(ioc, std::move(a), shared));
  }
  return listening.port;
}

void TcpServerTransport::Impl::Stop() {
  for (auto& l : listeners) l->Close();
  // Once closed, an acceptor has nothing left to wait for: its thread ends.
  accept_work.reset();
  if (accept_threads.empty()) accept_ioc.stop();
  for (std::thread& t : accept_threads) t.join();
  accept_threads.clear();
  shared.CloseAll();
  pool.Shutdown();  // running calls finish; their replies find the connection closed
  work.reset();
  auto deadline = Clock::now() + kDrainTime;
  while (!ioc.stopped() && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ioc.stop();
  for (std::thread& t : io_threads) t.join();
  io_threads.clear();
  listeners.clear();
}

TcpServerTransport::TcpServerTransport(TcpOptions options, ProtocolFactory protocol)
    : options_(options), protocol_(std::move(protocol)) {}

TcpServerTransport::~TcpServerTransport() { Stop(); }

void TcpServerTransport::Start(const MethodTable& table) {
  if (impl_) return;
  auto impl = std::make_unique<Impl>(options_, protocol_, table);
  const uint16_t port = impl->Open();  // throws with nothing left open
  impl->work.emplace(impl->ioc.get_executor());
  impl->accept_work.emplace(impl->accept_ioc.get_executor());
  for (auto& l : impl->listeners) l->Start();
  try {
    for (int i = 0; i < std::max(1, options_.io_threads); ++i) {
      impl->io_threads.emplace_back(
          [s = impl.get()] { RunHandlers(s->ioc, "a TCP/IP socket thread goes on"); });
    }
    for (size_t i = 0; i < impl->listeners.size(); ++i) {
      impl->accept_threads.emplace_back(
          [s = impl.get()] { RunHandlers(s->accept_ioc, "a TCP/IP accepting thread goes on"); });
    }
  } catch (...) {
    impl->Stop();
    throw;
  }
  bound_port_ = port;
  impl_ = std::move(impl);
}

void TcpServerTransport::Stop() {
  if (!impl_) return;
  impl_->Stop();
  impl_.reset();  // what the stopped handlers still held goes here, instances included
  Log().info("DataSnap TCP/IP stopped listening on port {}", bound_port_);
}

size_t TcpServerTransport::connection_count() const { return impl_ ? impl_->shared.size() : 0; }

}  // namespace datasnap::tcp
