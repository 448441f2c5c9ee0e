#pragma once

// MySQL connections kept between module instances. A REST call makes an instance per request,
// and a new connection costs several round trips and a server thread; the pool gives the next
// instance the connection the last one left, with its prepared statements.

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

#include "db/connection.h"

namespace db {

class ConnectionPool {
 public:
  struct Options {
    /// Connections kept while no instance uses them; beyond, a returned one is closed. The
    /// pool never opens a connection while it holds one, so the connections open in all stay
    /// at the most instances ever live at once.
    size_t max_idle = 32;
    /// An idle connection older than this is closed instead of handed out.
    std::chrono::milliseconds max_idle_time{30000};
  };

  explicit ConnectionPool(ConnectParams params);
  ConnectionPool(ConnectParams params, Options options);
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  /// A connection with no transaction open: the most recently returned one that the server has
  /// not closed (Connection::Alive), or a new one. Throws Error as Connection's constructor does.
  std::unique_ptr<Connection> Take();
  /// Takes `connection` back for the next Take. One that was lost, has a transaction open or a
  /// test's fault injector set is closed instead.
  void Give(std::unique_ptr<Connection> connection);

  size_t idle() const;

 private:
  struct Idle {
    std::unique_ptr<Connection> connection;
    std::chrono::steady_clock::time_point since;
  };

  const ConnectParams params_;
  const Options options_;
  mutable std::mutex mutex_;
  std::deque<Idle> idle_;  ///< oldest first
};

}  // namespace db
