#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "dataset/data_packet.h"

namespace dataset {

/// Encodes a packet: the header (with the exact data offset), the field descriptors, the
/// dataset properties and the records. Throws PacketError when the structure cannot be
/// encoded (a name over 255 bytes, a fixed value of the wrong size, a length over its prefix,
/// metadata past 64 KiB, a record with the wrong number of cells).
std::string WritePacket(const DataPacket& packet);

/// What WritePacket writes before the records of a packet with `shape`'s fields and properties
/// and `record_count` records; `shape.records` is not looked at. The records go after it, each
/// written by a RecordWriter. Throws PacketError as WritePacket does for the metadata.
std::string WritePacketHead(const DataPacket& shape, size_t record_count);

/// Writes one record at the end of packet bytes: its status, its field flags and the values of
/// its fields in order, each with its length prefix. The one record encoding of the writer.
/// Every field gets exactly one BeginValue / EndValue, in field order.
class RecordWriter {
 public:
  /// Appends the status and the (still clear) field flags of a record of `fields` to `out`.
  /// Both must outlive the writer.
  RecordWriter(std::string& out, const std::vector<FieldDescriptor>& fields, uint8_t status);
  RecordWriter(const RecordWriter&) = delete;
  RecordWriter& operator=(const RecordWriter&) = delete;

  /// Starts the next field's value: its bytes, without a length prefix, are to be appended to
  /// the string returned (the packet bytes), then EndValue called. Throws PacketError when every
  /// field already has its value.
  std::string& BeginValue();
  /// Ends the value begun: for kValue the bytes appended stay and get their length prefix; for
  /// kNull and kUnchanged they are dropped and only the flag is set. Throws PacketError when
  /// the bytes do not fit the field (a fixed value of the wrong size, a length over its prefix).
  void EndValue(CellState state);

 private:
  std::string& out_;
  const std::vector<FieldDescriptor>& fields_;
  size_t flags_at_;
  size_t field_ = 0;
  /// Where the value begun starts: its length prefix, then its bytes.
  size_t prefix_at_ = 0;
  size_t bytes_at_ = 0;
};

}  // namespace dataset
