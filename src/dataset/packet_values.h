#pragma once

// Table rows in packets: the packet for a table's columns, db::Value to packet values and back.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dataset/data_packet.h"
#include "db/connection.h"

namespace dataset {

/// A packet with the table's field descriptors and dataset properties and no records yet.
DataPacket TablePacket(const std::vector<db::Column>& columns);

/// Adds a record of `values` (one per column) to a packet made by TablePacket.
void AppendRow(DataPacket& packet, const std::vector<db::Column>& columns,
               const std::vector<db::Value>& values, uint8_t status = record_status::kUnmodified);

/// The bytes WritePacket writes for TablePacket(columns) with a record of each of `rows`
/// (AppendRow, unmodified), encoded straight from the values into the packet bytes, which are
/// sized up front: no value is held a second time on the way. Throws as AppendRow does.
std::string WriteTableRows(const std::vector<db::Column>& columns,
                           const std::vector<const std::vector<db::Value>*>& rows);

/// The packet form of a column's value under `field` (FieldForColumn of that column). Throws
/// PacketError for a value the field cannot carry: an integer out of range, a TIME outside
/// 00:00:00 ... 24:00:00, a string wider than WIDTH, text that is not a date.
Cell EncodeValue(const db::Column& column, const FieldDescriptor& field, const db::Value& value);
/// EncodeValue appending to `out`: the stored bytes (without a length prefix) go at its end and
/// the cell's state is returned; nothing is appended for a null, part of the value may be
/// after a throw. The one value encoder.
CellState AppendValue(const db::Column& column, const FieldDescriptor& field,
                      const db::Value& value, std::string& out);

/// A stored or null cell as the db::Value db::Connection would have read for the column: texts
/// in UTF-8, dates and times as MySQL writes them, DECIMAL with the column's scale, BIT as
/// big-endian bytes. Throws PacketError for a flag-2 cell or a value the column cannot hold.
db::Value DecodeValue(const db::Column& column, const FieldDescriptor& field, const Cell& cell);

/// Every cell of a record, nullopt for flag-2 ("not changed") cells. The packet's fields must
/// be the table's columns, in order.
std::vector<std::optional<db::Value>> DecodeRow(const DataPacket& packet,
                                                const std::vector<db::Column>& columns,
                                                const Record& record);

/// Calendar conversions of the packet's date types: day 1 is 0001-01-01.
int64_t DayNumber(int year, unsigned month, unsigned day);
void CivilFromDayNumber(int64_t day_number, int& year, unsigned& month, unsigned& day);

}  // namespace dataset
