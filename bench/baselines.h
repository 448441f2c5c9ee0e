#pragma once

#include <string>
#include <vector>

#include "db_work.h"
#include "load_runner.h"

namespace bench {

/// What a baseline does per operation, straight on Connector/C.
enum class BaselineKind {
  /// INSERT and COMMIT on a connection kept open: a storing call on a TCP/IP connection.
  kInsert,
  /// One INSERT in autocommit on a connection kept open, no START TRANSACTION or COMMIT: the
  /// least a durable row costs.
  kAutocommit,
  /// Connect, INSERT, COMMIT, close: a storing call on a fresh connection, whatever the
  /// table holds.
  kConnectInsert,
  /// Connect, read the whole table, INSERT, COMMIT, close: a REST storing call, whose module
  /// instance is made for it alone.
  kRestCall,
  /// Connect, read the whole table, close: making and releasing a module instance.
  kInstance,
};

struct BaselinePlan {
  BaselineKind kind = BaselineKind::kInsert;
  int clients = 1;
  Limits limits;
  /// The bytes each INSERT stores.
  std::string payload;
  /// kInsert, kAutocommit, kConnectInsert: client i stores keys key_base + i * key_stride + 1,
  /// + 2, ..., distinct from every other client's.
  int key_stride = 0;
  int32_t key_base = 0;
};

/// Runs a baseline in a process of its own (this program again, in baseline mode), so that its
/// memory is measured alone; its stats with its peak RSS.
Stats RunBaseline(const std::string& self, const std::string& sandbox, const BaselinePlan& plan);

/// Baseline mode: runs the plan in this process and prints its stats for RunBaseline.
int BaselineMain(const std::vector<std::string>& args);

}  // namespace bench
