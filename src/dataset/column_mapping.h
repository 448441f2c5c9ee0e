#pragma once

// How a MySQL column becomes a packet field: which packet type carries its values, and the
// descriptor and dataset properties a table's packet announces. The values chosen where no
// capture shows them (PROVFLAGS, LCID, widths) are packet_policy's.

#include <cstdint>
#include <vector>

#include "dataset/data_packet.h"
#include "db/connection.h"

namespace dataset {

/// How a MySQL column's values are read from db::Value and which packet type carries them.
enum class ColumnKind {
  kInteger,   ///< TINYINT ... BIGINT, YEAR: a signed integer field
  kBit,       ///< BIT(n): MySQL's big-endian bytes, sent as a signed integer
  kFloat,     ///< FLOAT, DOUBLE: a double field
  kDecimal,   ///< DECIMAL, NUMERIC: a double field; digits beyond double precision are lost
  kDate,      ///< DATE
  kTime,      ///< TIME
  kDateTime,  ///< DATETIME, TIMESTAMP
  kString,    ///< CHAR, VARCHAR, ENUM, SET: a UTF-16 string field (a memo when too wide)
  kText,      ///< TINYTEXT ... LONGTEXT, JSON: a WideText memo
  kBinary,    ///< BINARY, VARBINARY, the BLOBs, GEOMETRY: a Binary blob, bytes as MySQL gives them
};

/// Throws PacketError for a column type no table can hold (or one we do not know).
ColumnKind KindOf(const db::Column& column);

/// The integers a column of ColumnKind::kInteger holds, as far as a packet integer reaches
/// (BIGINT UNSIGNED up to 2^63 - 1). YEAR: 0 ... 2155.
struct IntegerRange {
  int64_t min, max;
};
IntegerRange IntegerRangeOf(const db::Column& column);

/// The descriptor we send for a MySQL column: size, type word, attributes, properties.
/// Throws PacketError for a column type no table can hold.
FieldDescriptor FieldForColumn(const db::Column& column);

/// The dataset properties of a table's packet.
std::vector<Property> TableProperties(const std::vector<db::Column>& columns);

}  // namespace dataset
