#pragma once

// The read-only web console on the admin listener: a page of the server's state and the stored
// pictures, newest first; each picture's bytes and thumbnail; the index as JSON.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "datasnap/authentication.h"
#include "db/connection.h"
#include "db/connection_pool.h"
#include "db/health.h"
#include "server/admin_listener.h"
#include "thumbnails/thumbnailer.h"

namespace server {

/// What the console page shows of the running server, read when the page is asked for.
struct ConsoleState {
  std::string version;
  std::chrono::seconds uptime{0};
  /// Each listener: its name and "address:port".
  std::vector<std::pair<std::string, std::string>> listeners;
  size_t connections = 0;
  /// Calls served and failed, by transport.
  struct Calls {
    std::string transport;
    uint64_t ok = 0;
    uint64_t failed = 0;
  };
  std::vector<Calls> calls;
  db::Health::Reading database;
  /// The upload accumulators: scope, how many, bytes held.
  struct Accumulators {
    std::string scope;
    size_t count = 0;
    size_t bytes = 0;
  };
  std::vector<Accumulators> accumulators;
};

/// One row of the index: the key, the picture's size and type (null pictures have none).
struct IndexRow {
  int32_t key = 0;
  std::optional<uint64_t> size;
  std::string type;
};

/// A key as a route names it: a 32-bit signed integer in decimal, nothing else.
std::optional<int32_t> ParseKey(std::string_view text);

class Console {
 public:
  /// Rows a page of the console shows.
  static constexpr size_t kPageRows = 60;
  /// Rows /pictures.json gives at most, and without a limit.
  static constexpr size_t kMaxIndexRows = 1000;
  /// Bytes of a picture sent in one piece.
  static constexpr size_t kPieceBytes = size_t{256} << 10;
  /// A login the console checked is taken again for this long without a new hash.
  static constexpr std::chrono::seconds kLoginKept{300};
  /// Logins kept so at most.
  static constexpr size_t kMaxKeptLogins = 64;
  /// Idle MySQL connections the console keeps for its pages.
  static constexpr size_t kIdleConnections = 4;

  struct Options {
    thumbnails::Thumbnailer::Options thumbnails;
  };

  /// `authentication` (its users, when it has them, are who may see the console) and `state`
  /// outlive the console.
  Console(const db::ConnectParams& database, datasnap::Authentication& authentication,
          std::function<ConsoleState()> state, Options options);
  ~Console();
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  /// The answer to `request` when its path is one of the console's; nullopt otherwise.
  std::optional<AdminReply> Answer(const AdminRequest& request);

  /// The page of up to `limit` rows whose keys are below `before` (all when none), newest first.
  std::vector<IndexRow> Index(std::optional<int32_t> before, size_t limit);

 private:
  /// Whether the request may see the console: no users, or a login that checks (401 otherwise).
  std::optional<AdminReply> Refusal(const AdminRequest& request);
  AdminReply Page(const AdminRequest& request);
  AdminReply Json(const AdminRequest& request);
  AdminReply Picture(int32_t key);
  AdminReply ThumbnailOf(int32_t key);

  db::ConnectionPool pool_;
  datasnap::Authentication& authentication_;
  const std::function<ConsoleState()> state_;
  thumbnails::Thumbnailer thumbnailer_;
  std::mutex logins_mutex_;
  /// Digests of Authorization headers that checked, and until when each is taken.
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> logins_;
};

}  // namespace server
