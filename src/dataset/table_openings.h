#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "db/connection.h"
#include "rtl/shared_read.h"

namespace dataset {

/// What opening a copy reads: the columns and the row count, with the moment (by the key book's
/// clock) just before the count.
struct Opening {
  std::vector<db::Column> columns;
  int64_t count = 0;
  uint64_t snapshot = 0;
};

/// The server's state per table, shared by every copy of that table; the server container makes
/// one for all of them. Tables are named as "<database target>/<table>", as in the key book.
/// Thread-safe.
class TableOpenings {
 public:
  TableOpenings() = default;
  TableOpenings(const TableOpenings&) = delete;
  TableOpenings& operator=(const TableOpenings&) = delete;

  /// The opening of `table` as `read` reads it. Copies of one table opened at once share one
  /// read, begun after each of them asked: as exact for each as a read of its own, and one
  /// statement pair on the server instead of one per copy (rtl::SharedRead).
  Opening Open(const std::string& table, const std::function<Opening()>& read);

 private:
  /// What is kept of one table; made on first use, kept as long as this object.
  struct Table {
    rtl::SharedRead<Opening> opening;
  };
  Table& Of(const std::string& table);

  /// Most calls find their table there already and take the lock shared.
  std::shared_mutex mutex_;
  std::unordered_map<std::string, std::unique_ptr<Table>> tables_;
};

}  // namespace dataset
