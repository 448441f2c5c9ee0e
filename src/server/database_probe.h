#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "db/connection.h"
#include "db/health.h"

namespace server {

/// The table the server stores in, and its two columns.
inline constexpr const char* kPicturesTable = "pictures";
inline constexpr const char* kKeyColumn = "Primary_key";
inline constexpr const char* kPictureColumn = "Picture";

/// Asks the database whether it serves, once a period, on a thread of its own, and tells the
/// health what it found: the health's readers never wait on MySQL, and its "up" stays fresh. A
/// round runs what the server's calls need of the table, since a ping is not enough: a cluster
/// node outside its primary component answers pings and connects, but refuses every statement,
/// and a user who may only read the table connects and reads. So a round reads both columns
/// and, in a transaction it rolls back, inserts, updates and deletes no row: the server checks
/// the privileges each statement needs however they were granted (to the user, a role, the
/// database or all of them), and nothing changes. The probe keeps one connection of its own
/// between rounds; its failures are not counted among the server's MySQL errors.
class DatabaseProbe {
 public:
  /// What one round found: `answers`, or not with the failure's code (0 when it is not the
  /// database's) and the reason: the client library's or server's own text, or for the table,
  /// a column or a privilege missing, what is missing followed by the server's text.
  /// `missing` says what is missing, one entry each (the table; each column; each of SELECT,
  /// INSERT, UPDATE and DELETE), and is empty for any other failure.
  struct Answer {
    bool answers = false;
    unsigned code = 0;
    std::string reason;
    std::vector<std::string> missing;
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
