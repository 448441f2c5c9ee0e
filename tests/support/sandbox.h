#pragma once

#include <memory>
#include <string>
#include <vector>

#include "db/connection.h"

namespace testing_support {

/// The private MariaDB that ctest started for this run (scripts/mariadb-sandbox).
struct Sandbox {
  std::string dir;
  std::string socket;
  unsigned port = 0;
  std::string password;

  /// Reads $VORNHOLD_TEST_SANDBOX/sandbox.env; fails the test when the sandbox is not running.
  static const Sandbox& Get();
  /// The sandbox scripts/mariadb-sandbox runs in `dir` (its sandbox.env).
  static Sandbox At(const std::string& dir);

  db::ConnectParams Params() const;
  /// A connection of the test's own, for preparing and checking the table.
  std::unique_ptr<db::Connection> Connect() const;
  /// The deployment settings file the sandbox wrote.
  std::string settings_file() const { return dir + "/vornhold.conf"; }
};

/// Empties test_db.pictures and fills it with rows keyed `keys`, each picture "row<key>".
void ResetPictures(db::Connection& c, const std::vector<int>& keys = {});

/// While on, the database refuses every INSERT into test_db.pictures with "Inserts are refused
/// here" (a trigger; ResetPictures turns it off again).
void RefuseInserts(db::Connection& c, bool on);

/// (key, picture or nullopt) of every row, by key.
std::vector<std::pair<int, std::optional<std::string>>> ReadPictures(db::Connection& c);

/// A global status counter of the server (Com_insert, Threads_connected, ...).
long long GlobalStatus(db::Connection& c, const std::string& name);

/// How many server connections (process list) the sandbox has right now, ours included.
long long ConnectionCount(db::Connection& c);

}  // namespace testing_support
