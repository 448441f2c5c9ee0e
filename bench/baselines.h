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
  /// kInsert: client i stores keys i * key_stride + 1, + 2, ... (the ranges the program's
  /// instances get in the same scenario).
  int key_stride = 0;
};

/// Runs a baseline in a process of its own (this program again, in baseline mode), so that its
/// memory is measured alone; its stats with its peak RSS.
Stats RunBaseline(const std::string& self, const std::string& sandbox, const BaselinePlan& plan);

/// Baseline mode: runs the plan in this process and prints its stats for RunBaseline.
int BaselineMain(const std::vector<std::string>& args);

}  // namespace bench
