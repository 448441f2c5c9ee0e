#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace server {

/// An answer of the admin listener.
struct AdminReply {
  unsigned status = 200;
  std::string content_type = "text/plain; charset=utf-8";
  std::string body;
};

/// Where the admin listener listens, and its small limits: it serves operators' scrapers, not
/// clients, so it takes little and never holds on to a connection.
struct AdminOptions {
  /// An IPv4 or IPv6 address written out.
  std::string address = "127.0.0.1";
  /// 0 picks a free port (see AdminListener::port()).
  uint16_t port = 0;
  /// Open connections at most. A newcomer beyond closes the oldest connection whose request
  /// has not come in yet (a checker sends its request at once, so that is one holding a place
  /// for nothing); when every one is being answered, the newcomer is closed.
  size_t max_connections = 8;
  /// Open connections from one client address at most, made room for the same way among that
  /// address's own. 0: no cap but max_connections.
  size_t max_connections_per_address = 2;
  /// A larger request header is refused with 431.
  size_t max_header_bytes = 8 * 1024;
  /// A request must be in within this of its connection being accepted, and its answer written
  /// within as long again.
  std::chrono::milliseconds timeout{5000};
};

/// Answers a GET for `path` (the target without its query).
using AdminPages = std::function<AdminReply(std::string_view path)>;

/// A small HTTP/1.1 listener for GET and HEAD, one request per connection, on one thread of its
/// own, apart from the DataSnap transports: nothing it does waits on them or they on it.
class AdminListener {
 public:
  AdminListener(AdminOptions options, AdminPages pages);
  /// Stop().
  ~AdminListener();
  AdminListener(const AdminListener&) = delete;
  AdminListener& operator=(const AdminListener&) = delete;

  /// Listens; throws std::runtime_error naming the address and the reason when it cannot.
  void Start();
  /// Stops listening, drops open connections and joins the thread.
  void Stop();
  /// The port listened on; 0 before Start.
  uint16_t port() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace server
