#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace server {

/// A request to the admin listener, as its pages see it.
struct AdminRequest {
  /// The target up to its query, as sent (not decoded).
  std::string path;
  /// What follows the '?', as sent; empty when there is none.
  std::string query;
  /// The Authorization header; empty when there is none.
  std::string authorization;
  /// The client's address as text.
  std::string address;
};

struct AdminReply;
/// The body of an answer written in pieces: each call replaces `piece` with the next one and
/// returns true, or returns false at the end. Called on a work thread, one call at a time, each
/// once the piece before was sent; an exception ends the connection.
using AdminPieces = std::function<bool(std::string& piece)>;

/// An answer of the admin listener.
struct AdminReply {
  AdminReply() = default;
  AdminReply(unsigned s, std::string type, std::string text)
      : status(s), content_type(std::move(type)), body(std::move(text)) {}

  unsigned status = 200;
  std::string content_type = "text/plain; charset=utf-8";
  std::string body;
  /// Further header fields.
  std::vector<std::pair<std::string, std::string>> headers;
  /// Set when the answer needs time (the database, decoding an image): the listener runs it on
  /// one of its work threads, never its own, and sends what it returns; the rest of this reply
  /// is unused.
  std::function<AdminReply()> later;
  /// Set: the body is these pieces, `length` bytes in all, and `body` is unused.
  AdminPieces pieces;
  uint64_t length = 0;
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
  /// Threads that run the answers that need time (AdminReply::later) and make the pieces of
  /// bodies sent in pieces; at most this many of those are under way at once.
  size_t work_threads = 4;
};

/// Answers a GET; runs on the listener's own thread, so it must not wait (see
/// AdminReply::later).
using AdminPages = std::function<AdminReply(const AdminRequest& request)>;

/// A small HTTP/1.1 listener for GET and HEAD, one request per connection, on one thread of its
/// own (and its work threads), apart from the DataSnap transports: nothing it does waits on them
/// or they on it. A write must make progress within the timeout; a body in pieces may take
/// longer in all.
class AdminListener {
 public:
  AdminListener(AdminOptions options, AdminPages pages);
  /// Pages that need only the path (the target without its query).
  AdminListener(AdminOptions options, std::function<AdminReply(std::string_view path)> pages);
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
