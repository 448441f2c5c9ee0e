#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "db/connection.h"

namespace server {

/// Asks the database whether it answers, once a period, on a thread of its own, and keeps the
/// answer: a health check reads it without waiting on MySQL. It keeps one connection of its own
/// between rounds; its failures are not counted among the server's MySQL errors.
class DatabaseProbe {
 public:
  /// The last answer. `answers` with an empty reason, or not with the client library's reason.
  struct Answer {
    bool answers = false;
    std::string reason;
  };

  /// Starts asking at once. `params`' timeouts bound each round; `stats` is ignored.
  DatabaseProbe(db::ConnectParams params, std::chrono::milliseconds period);
  /// Stops asking; waits for a round under way (at most its timeouts).
  ~DatabaseProbe();
  DatabaseProbe(const DatabaseProbe&) = delete;
  DatabaseProbe& operator=(const DatabaseProbe&) = delete;

  /// The answer of the last round; nullopt before the first has ended.
  std::optional<Answer> last() const;

 private:
  void Loop();
  /// One round: ping the kept connection, or make a new one.
  Answer Ask();

  const db::ConnectParams params_;
  const std::chrono::milliseconds period_;
  std::unique_ptr<db::Connection> connection_;  // the probe thread's alone
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::optional<Answer> last_;
  std::thread thread_;  // last: it starts once everything above is made
};

}  // namespace server
