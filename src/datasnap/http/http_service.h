#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "datasnap/authentication.h"
#include "datasnap/http/clock.h"
#include "datasnap/http/tls_context.h"
#include "datasnap/method_table.h"

namespace datasnap::tcp {
class ReplyBudget;
}

namespace datasnap::http {

/// Settings of the HTTP service (DSHTTPService1) and the limits we add. Defaults are the stored
/// settings and the framework defaults.
struct HttpOptions {
  /// HttpPort. 0 picks a free port (see HttpService::port()).
  uint16_t port = 8080;
  /// The address listened on, an IPv4 or IPv6 literal; empty: every address of both families.
  std::string address;
  /// Host names (lower case, without a port) a request's Host header may name; another one is
  /// answered 421, so a page whose name was rebound to this server's address reads nothing.
  /// Empty: any.
  std::vector<std::string> allowed_hosts;
  /// Origins (`scheme://host[:port]`, lower case) a request with an Origin header may come
  /// from; another one is answered 403. Requests without the header (DataSnap's clients send
  /// none) always pass. Empty: no check.
  std::vector<std::string> allowed_origins;
  /// Who may call REST methods and use the tunnel; null or disabled: everyone. It must outlive
  /// the service.
  Authentication* authentication = nullptr;
  /// The reply bytes the tunnel's DBX connections, with every other of the server, may leave
  /// unfetched (tcp::DbxOptions::replies); null: no cap but each connection's own. It must
  /// outlive the service.
  tcp::ReplyBudget* replies = nullptr;
  /// SessionTimeout: a REST or tunnel session ends after this long without a request.
  std::chrono::milliseconds session_timeout{1200000};
  /// BufferKBSize of tunnel sessions.
  size_t tunnel_buffer_kb = 32;
  int listen_backlog = 15;
  /// A second listener that speaks HTTPS (TLS 1.2 and 1.3) for the same service: the same
  /// sessions, limits and call threads. Off unless set; port 0 picks a free one.
  std::optional<uint16_t> https_port;
  /// What the HTTPS listener presents; read only when https_port is set.
  TlsIdentity tls;
  /// With https_port set, whether a request carrying credentials (an Authorization header) is
  /// served on the plain port; false answers it 403, so that no password crosses in clear.
  bool basic_over_plain_http = true;

  /// Largest request header; more is refused with 431 and the connection closed.
  size_t max_header_bytes = 16 * 1024;
  /// Largest request body; more is refused with 413 and the connection closed.
  size_t max_body_bytes = size_t{64} << 20;
  /// How long a connection may sit between requests, and the time a request's header has to
  /// arrive in once the connection is idle.
  std::chrono::milliseconds idle_timeout{60000};
  /// The time a request's body has to arrive in once its header is read, and the time an
  /// answer has to be written in.
  std::chrono::milliseconds body_timeout{120000};
  /// Connections beyond this are closed as soon as they are accepted.
  size_t max_connections = 10000;

  /// Threads that run REST calls (which block on MySQL); made on demand up to this many.
  size_t max_call_threads = 64;
  /// A call thread with nothing to do for this long ends.
  std::chrono::milliseconds call_thread_idle{30000};
  /// Threads that drive the sockets; they never block on a call.
  int io_threads = 2;
  /// REST calls that may run where their request was read, each on a socket thread of its own
  /// beyond io_threads, so that the hand-off to a call thread and back is saved while few calls
  /// run. Calls beyond go to the call threads.
  size_t inline_calls = 1;

  /// Live tunnel sessions beyond this are refused with 503 (each holds a thread and a module
  /// instance).
  size_t max_tunnel_sessions = 1000;
  /// Live tunnel sessions one client address may hold; beyond, opening one is refused with 503 as
  /// at max_tunnel_sessions. 0: no limit but that one.
  size_t max_tunnel_sessions_per_address = 16;
  /// A tunnel session that holds a module instance but has completed no call yet ends after this
  /// long without a request, instead of session_timeout.
  std::chrono::milliseconds tunnel_first_call_timeout{60000};
  /// How long a tunnel read waits for the first byte before it answers with none, and a write
  /// for its bytes to be handled before it answers anyway.
  std::chrono::milliseconds tunnel_read_wait{5000};
  /// Replies of one tunnel session not yet read: while more than this waits, the session takes
  /// no more input (it goes on as reads take the replies). One piece of input
  /// (tunnel_buffer_kb) may answer a little beyond.
  size_t max_tunnel_unread_bytes = size_t{8} << 20;
  /// Written bytes one tunnel session holds before it has handled them (each write counts at
  /// least 1 KiB); a write beyond is refused with 503. A write is always taken when none waits.
  /// By default twice max_body_bytes.
  size_t max_tunnel_queued_bytes = size_t{128} << 20;

  /// Live REST sessions; opening one more ends the least recently used (its next request is
  /// answered as for an expired session). A REST session holds nothing but its id.
  size_t max_rest_sessions = 10000;
  /// Live REST sessions one client address may hold; opening one more ends that address's
  /// least recently used, so that one address cannot push out the sessions of others. 0: no cap
  /// but max_rest_sessions.
  size_t max_rest_sessions_per_address = 1000;

  /// The request bodies the whole service holds at once: those being read (charged as their
  /// bytes arrive; a declared Content-Length larger than the room left is refused at its header),
  /// waiting for their call, or queued in a tunnel session. A request that would go beyond is
  /// refused with 503 and its connection closed. 0: no limit. At least max_body_bytes, or the
  /// largest bodies are always refused.
  size_t max_body_total_bytes = size_t{256} << 20;
  /// Memory a request body takes before its bytes come, whatever length it declares; it grows
  /// as they arrive.
  size_t body_reserve_bytes = 64 * 1024;
  /// The slowest a body may arrive, in bytes a second on average since its header, once
  /// body_rate_grace has passed; a slower one ends its connection. 0: any pace (body_timeout
  /// still bounds it).
  size_t min_body_bytes_per_second = 16 * 1024;
  std::chrono::milliseconds body_rate_grace{10000};

  /// How often ended sessions are swept from both registries.
  std::chrono::milliseconds sweep_interval{60000};

  /// Time source of the session timeouts; null is the steady clock.
  std::shared_ptr<const Clock> clock;
};

/// DSHTTPService1: DataSnap over HTTP/1.1 (REST, the HTTP tunnel and the cache context) on one
/// port, and over HTTPS on a second one when asked, IPv4 and IPv6 on all addresses.
class HttpService {
 public:
  HttpService(const MethodTable& table, HttpOptions options);
  /// Stops the service if it is running.
  ~HttpService();
  HttpService(const HttpService&) = delete;
  HttpService& operator=(const HttpService&) = delete;

  /// Listens on options.address, or when it is empty on 0.0.0.0 and, where the host has IPv6,
  /// on :: (IPv6 only), listen queue 15; the same for the HTTPS port when there is one.
  /// Throws DbxError "Could not bind socket. Address and port are already in use." when a port
  /// is taken, or naming the file when the TLS certificate or key cannot be used, leaving
  /// nothing listening.
  void Start();
  /// Ends the tunnel sessions, stops listening, closes open connections and joins every thread
  /// the service made. Running calls finish first.
  void Stop();

  /// Makes the HTTPS listener present `identity` from its next handshake on; connections
  /// already open keep the one they began with. False, and nothing changed, while it has no
  /// HTTPS listener (stopped, or HTTPS off). Throws DbxError naming the file when the new
  /// certificate or key cannot be used, and the old ones stay. Thread-safe.
  bool ReplaceTlsIdentity(const TlsIdentity& identity);

  /// The port listened on (the chosen one when options.port was 0); 0 before Start.
  uint16_t port() const;
  /// The HTTPS port listened on; 0 before Start or without HTTPS.
  uint16_t https_port() const;
  /// Open HTTP connections right now.
  size_t connection_count() const;
  /// Live tunnel sessions right now.
  size_t tunnel_session_count() const;
  /// Threads the service runs right now (socket, call and tunnel threads).
  size_t thread_count() const;

 private:
  struct Impl;
  /// The Beast and Asio machinery; kept apart so the server container includes only this.
  std::unique_ptr<Impl> impl_;
};

}  // namespace datasnap::http
