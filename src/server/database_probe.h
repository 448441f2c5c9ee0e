#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "db/connection.h"
#include "db/health.h"

namespace server {

/// Asks the database whether it serves, once a period, on a thread of its own, and tells the
/// health what it found: the health's readers never wait on MySQL, and its "up" stays fresh. A
/// round is a statement on the table, since a ping is not enough: a cluster node outside its
/// primary component answers pings and connects, but refuses every statement. The probe keeps
/// one connection of its own between rounds; its failures are not counted among the server's
/// MySQL errors.
class DatabaseProbe {
 public:
  /// What one round found: `answers`, or not with the failure's code (0 when it is not the
  /// database's) and the client library's or server's own text.
  struct Answer {
    bool answers = false;
    unsigned code = 0;
    std::string reason;
  };

  /// One round on a connection made for it and closed after: what --check-settings asks.
  static Answer AskOnce(const db::ConnectParams& params);

  /// Starts asking at once, telling `health`. `params`' timeouts bound each round; their stats
  /// and health are ignored.
  DatabaseProbe(db::ConnectParams params, db::Health& health, std::chrono::milliseconds period);
  /// Stops asking; waits for a round under way (at most its timeouts).
  ~DatabaseProbe();
  DatabaseProbe(const DatabaseProbe&) = delete;
  DatabaseProbe& operator=(const DatabaseProbe&) = delete;

 private:
  void Loop();
  /// One round on the kept connection, told to the health.
  void Ask();

  const db::ConnectParams params_;
  db::Health& health_;
  const std::chrono::milliseconds period_;
  std::unique_ptr<db::Connection> connection_;  // the probe thread's alone
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;  // last: it starts once everything above is made
};

}  // namespace server
