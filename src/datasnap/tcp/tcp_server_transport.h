#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "datasnap/authentication.h"
#include "datasnap/ds_server.h"
#include "datasnap/method_table.h"
#include "rtl/byte_budget.h"

namespace datasnap::tcp {

class ReplyBudget;

/// The protocol spoken on one connection, as the transport sees it: bytes in, bytes out.
class ByteProtocol {
 public:
  virtual ~ByteProtocol() = default;
  /// Handles received bytes, appending what to send to `out`. False: close the connection once
  /// `out` is written.
  virtual bool Feed(std::string_view in, std::string& out) = 0;
  /// True while a message has begun and not ended; such a client is given a time limit.
  virtual bool mid_message() const = 0;
  /// How long the output of the last Feed waits before it is sent (a refused login from an
  /// address that failed often); the connection goes on or closes afterwards as Feed said.
  virtual std::chrono::milliseconds reply_delay() const { return std::chrono::milliseconds(0); }
  /// True once the client has logged in (DBX: its connect was accepted); until then the
  /// transport's login time runs. A protocol without a login is logged in from the start.
  virtual bool logged_in() const { return true; }
};

/// Makes the protocol of one new connection from the client at `peer` (its address as text);
/// the protocol owns the connection's session.
using ProtocolFactory =
    std::function<std::unique_ptr<ByteProtocol>(const MethodTable& table, const std::string& peer)>;

/// The DataSnap DBX protocol as a connection's ByteProtocol; `authentication` (null: none) lets
/// clients in, `replies` (null: none) caps the reply bytes all connections leave unfetched
/// (DbxOptions::replies), `buffered` (null: none) what they hold of their clients' requests
/// (DbxOptions::buffered), `paused` (null: none) the addresses such a refusal pauses
/// (DbxOptions::paused); each must outlive the transport.
ProtocolFactory DbxProtocol(Authentication* authentication = nullptr,
                            ReplyBudget* replies = nullptr, rtl::ByteBudget* buffered = nullptr,
                            LoginThrottle* paused = nullptr);

/// How long a call thread that has sent a whole reply waits for the client's next request, to
/// serve it itself, while no other connection's bytes wait for a thread.
inline constexpr std::chrono::milliseconds kNextRequestWait{1};

/// The stored settings of the TCP/IP transport, and the limits we add. Every limit applies to
/// one connection and, when passed, ends only that connection (its instance goes with it).
struct TcpOptions {
  /// The port listened on, IPv4 and IPv6. 0 picks a free one (see bound_port()).
  uint16_t port = 211;
  /// The address listened on, an IPv4 or IPv6 literal; empty: every address of both families.
  std::string address;
  int listen_backlog = 15;

  /// Calls that run at once: the threads that feed received bytes to the connections' protocols
  /// (where remote methods run, and wait on MySQL). Made when needed, kept until stop. A
  /// connection holds one only while its bytes are handled; more waiting calls queue in order.
  int max_threads = 10;
  /// Threads that drive the sockets (accepting, reading, writing, the deadlines); they never
  /// run a call.
  int io_threads = 2;

  /// Open connections beyond this are not served: the one idle longest makes room (see
  /// evict_idle), else the newcomer is closed as soon as it is accepted. Each one is a file
  /// descriptor: keep it well under the process's open-file limit (often 1024, up to 65536 or
  /// more), which MySQL connections and the HTTP service share.
  size_t max_connections = 1000;
  /// Open connections from one client address beyond this are treated the same way, making
  /// room among that address's own; 0 means no limit per address.
  size_t max_connections_per_address = 64;
  /// When a newcomer finds the table full (in all, or for its address), the connection idle
  /// longest there (between messages, no call running, no reply being sent) is closed to let
  /// it in, if it has been idle at least this long; otherwise the newcomer is closed.
  std::chrono::milliseconds evict_idle{60000};

  /// Most bytes taken from a socket at once (BufferKBSize 1000). A connection holds a buffer
  /// only while it is in the middle of a message.
  size_t read_buffer_bytes = 1000 * 1024;
  /// What every connection's read buffer is charged to beyond its smallest (16 KiB): the budget
  /// of what clients send that the protocol charges too (DbxOptions::buffered). With no room, a
  /// connection reads 16 KiB at a time. Null: no charge. It must outlive the transport.
  rtl::ByteBudget* buffered = nullptr;
  /// Addresses paused after the protocol refused one of their requests for want of room in
  /// `buffered` (DbxOptions::paused): a connection from one is closed as soon as it is accepted.
  /// Null: none. It must outlive the transport.
  const LoginThrottle* paused = nullptr;

  /// A new connection must have sent its handshake (the first 5 bytes) within this.
  std::chrono::milliseconds handshake_timeout{10000};
  /// A message, once begun, must be complete within this of the read that brought its first
  /// byte, however the bytes trickle in. A value the server pulls in pieces counts as one
  /// message from piece to piece: each piece must follow within this of the last reply. A
  /// client idle between messages may stay.
  std::chrono::milliseconds message_timeout{60000};
  /// A whole reply must be taken by the client within this of its first byte being sent.
  std::chrono::milliseconds send_timeout{60000};
  /// A connection that has not logged in (ByteProtocol::logged_in) within this of being
  /// accepted is closed. 0: never.
  std::chrono::milliseconds login_timeout{30000};
  /// A logged-in connection idle between messages for longer than this is closed; one with a
  /// call running or a reply being sent is not idle. 0: never.
  std::chrono::milliseconds idle_timeout{std::chrono::hours(8)};

  /// TCP keepalive on every connection (SO_KEEPALIVE), so that a peer gone without a word is
  /// found: the first probe after this much silence, then one every keepalive_interval, and the
  /// connection ends after keepalive_count unanswered ones. Zero leaves the system's value.
  std::chrono::seconds keepalive_idle{60};
  std::chrono::seconds keepalive_interval{10};
  int keepalive_count = 5;

  /// When accepting fails for want of file descriptors (or memory), the next attempt waits
  /// this long, so the listener does not spin.
  std::chrono::milliseconds accept_retry{100};
};

/// The TCP/IP transport: listeners on IPv4 and (where the host has it) IPv6, socket threads
/// that read and write every connection without blocking, and a pool of call threads that
/// handle what was read. Each connection keeps its own protocol object, and so its own session
/// and module instance, for as long as it is open; it takes a call thread only while its bytes
/// are being handled, so idle and slow clients cost no thread.
class TcpServerTransport : public ServerTransport {
 public:
  TcpServerTransport(TcpOptions options, ProtocolFactory protocol);
  ~TcpServerTransport() override;
  TcpServerTransport(const TcpServerTransport&) = delete;
  TcpServerTransport& operator=(const TcpServerTransport&) = delete;

  /// Listens on options.address, or when it is empty on 0.0.0.0 and, where the host has IPv6,
  /// on :: (IPv6 only). Throws DbxError
  /// "Could not bind socket. Address and port are already in use." when the port is taken,
  /// leaving nothing listening.
  void Start(const MethodTable& table) override;
  /// Stops accepting, closes every connection, waits for the running calls to finish (their
  /// replies are not sent), releases every protocol object and joins every thread.
  void Stop() override;

  /// Open connections right now.
  size_t connection_count() const;
  /// The port the listeners are bound to (useful when options.port is 0); 0 before Start.
  uint16_t bound_port() const { return bound_port_; }

 private:
  struct Impl;

  TcpOptions options_;
  ProtocolFactory protocol_;
  uint16_t bound_port_ = 0;
  /// The running transport: made by Start, ended by Stop.
  std::unique_ptr<Impl> impl_;
};

}  // namespace datasnap::tcp
