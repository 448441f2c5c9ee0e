#pragma once

// Delta packets: the changes a client sends to AS_ApplyUpdates, and the error packet that
// answers the changes that failed.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "dataset/data_packet.h"

namespace dataset {

/// One change of a delta, in the delta's stored order.
struct DeltaChange {
  enum class Kind { kInsert, kModify, kDelete };
  Kind kind = Kind::kInsert;
  /// The 1-based position in the delta of the row that carries the change (the new version of
  /// a modification, the inserted or deleted row otherwise).
  uint32_t record_number = 0;
  /// Modify and delete: the index in delta.records of the row whose values locate the target.
  size_t locate = 0;
  /// Insert: the new row's cells, none of them flag 2. Modify: the new version's cells, where
  /// kUnchanged keeps the row's value. Delete: empty.
  std::vector<Cell> cells;
};

/// Maps the delta's rows, in order, to changes (packet_policy::MatchDeltaRows); CHANGE_LOG is
/// not consulted. Throws PacketError naming the record when a status or pair is not one we
/// accept, or when the delta makes more than `max_changes` changes; then no change of the delta
/// may be applied.
std::vector<DeltaChange> ReadDeltaChanges(const DataPacket& delta, size_t max_changes = SIZE_MAX);

/// A change that failed, for the error packet.
struct FailedChange {
  uint32_t record_number = 0;  ///< DeltaChange::record_number
  std::string message;         ///< UTF-8; sent in the ANSI code page, cut to the field's width
  int64_t error_code = 0;      ///< the MySQL error number, 0 when there is none
};

/// The apply-updates error packet: the delta's fields plus the ERROR_* fields, one record per
/// failure holding the carrying delta row and the error values; LCID as the only property.
DataPacket ErrorPacket(const DataPacket& delta, const std::vector<FailedChange>& failures);

}  // namespace dataset
