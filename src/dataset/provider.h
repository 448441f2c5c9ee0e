#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "dataset/table_copy.h"

namespace dataset {

/// Offers a table copy to remote client datasets (ResolveToDataSet, upWhereAll): they read its
/// rows as data packets and send back deltas, which are applied to the copy itself and reach
/// the database only with the copy's next ApplyUpdates.
class DataSetProvider {
 public:
  /// Options bits of get records.
  static constexpr int kMetaData = 1;
  static constexpr int kReset = 2;
  static constexpr int kXml = 4;
  static constexpr int kXmlUtf8 = 8;

  DataSetProvider(std::string name, TableCopy& data_set);

  const std::string& name() const { return name_; }

  /// A data packet of at most `count` rows (-1: all, from the first; 0: metadata only), the
  /// copy's rows as they stand. `recs_out` is the number of rows in it.
  std::string GetRecords(int count, int options, int& recs_out);
  /// Applies a delta to the copy. Null when every change was applied; otherwise the error
  /// packet of the failed ones. With `max_errors` >= 0, more failures than that stop the call
  /// and undo what it applied.
  std::optional<std::string> ApplyUpdates(std::string_view delta, int max_errors, int& error_count);
  /// A data packet of the row that `row`'s first record locates (none when not found), when
  /// the record or its blobs are asked for; null otherwise.
  std::optional<std::string> RowRequest(std::string_view row, int request_type);
  /// The copy takes no commands: fails with "<data set>: Execute not supported".
  [[noreturn]] void Execute();

 private:
  std::string name_;
  TableCopy& data_set_;
  /// Where the next get records of a positive count starts.
  size_t position_ = 0;
};

}  // namespace dataset
