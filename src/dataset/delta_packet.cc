/*
 * Groups the records of a delta into insert, modify and delete changes, and builds the packet that
 * reports the changes that failed. The packet policy decides from a record's status and the next
 * one's how many records make up a change. Each change keeps the 1-based number of its last
 * record, and the error packet uses such numbers to look records up again, so both steps need the
 * same delta with its records in the same order.
 */
#include "dataset/delta_packet.h"

#include <cstdio>

#include "dataset/packet_policy.h"
#include "rtl/ansi_code_page.h"
#include "rtl/byte_io.h"

namespace dataset {
namespace {

using packet_policy::DeltaRule;

std::string Hex2(uint8_t v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%02X", v);
  return buf;
}

// The size 4 must agree with the four bytes IntegerCell writes.
FieldDescriptor IntegerField(std::string_view name) {
  return FieldDescriptor{std::string(name), 4, field_type::kInteger, 0, {}};
}

FieldDescriptor TextField(std::string_view name) {
  return FieldDescriptor{
      std::string(name),
      2,
      field_type::kAnsiStringWord,
      0,
      {Property::MakeInteger("WIDTH", field_type::kUnsigned, 2, packet_policy::kErrorTextWidth)}};
}

Cell IntegerCell(int64_t v) {
  std::string bytes;
  rtl::PutLittleEndian(bytes, static_cast<uint64_t>(v), 4);
  return Cell::Value(bytes);
}

Cell TextCell(const std::string& utf8) {
  std::string bytes = rtl::AnsiCodePage::Current().Encode(rtl::Utf8ToText(utf8));
  // The limit applies to the encoded bytes, not to the UTF-8 input, and equals the WIDTH that
  // TextField announces.
  if (bytes.size() > static_cast<size_t>(packet_policy::kErrorTextWidth)) {
    bytes.resize(packet_policy::kErrorTextWidth);
  }
  return Cell::Value(bytes);
}

}  // namespace

std::vector<DeltaChange> ReadDeltaChanges(const DataPacket& delta, size_t max_changes) {
  std::vector<DeltaChange> out;
  const std::vector<Record>& rows = delta.records;
  // The loop header does not advance: each path that goes on adds the number of matched records,
  // so a record is never used for two changes.
  for (size_t i = 0; i < rows.size();) {
    std::optional<uint8_t> next;
    if (i + 1 < rows.size()) next = rows[i + 1].status;
    const std::optional<packet_policy::DeltaMatch> match =
        packet_policy::MatchDeltaRows(rows[i].status, next);
    // One unmatched status rejects the whole delta; changes already collected are not returned.
    if (!match) {
      std::string message =
          "Invalid delta: record " + std::to_string(i + 1) + " has status " + Hex2(rows[i].status);
      message += next ? ", followed by " + Hex2(*next) : std::string(", and is the last");
      throw PacketError(message);
    }
    // The last record of the match carries the new values. With i = 4 and two matched rows, the
    // carrier is index 5, the record number 6 and locate 4.
    const size_t carrier = i + match->rows - 1;
    // Skipped records do not count towards the limit. With a limit of 2, the third real change
    // throws.
    if (match->rule != DeltaRule::kSkip && out.size() == max_changes) {
      throw PacketError("Invalid delta: record " + std::to_string(carrier + 1) + " makes change " +
                        std::to_string(out.size() + 1) + "; a delta holds at most " +
                        std::to_string(max_changes) + " changes");
    }
    DeltaChange change;
    change.record_number = static_cast<uint32_t>(carrier + 1);
    change.locate = i;
    switch (match->rule) {
      case DeltaRule::kSkip:
        i += match->rows;
        continue;
      case DeltaRule::kInsert:
        change.kind = DeltaChange::Kind::kInsert;
        change.cells = rows[i].cells;
        for (Cell& c : change.cells) {
          // A plain insert has no earlier version that "unchanged" could refer to, so such a cell
          // becomes null.
          if (c.state() == CellState::kUnchanged) c = Cell::Null();
        }
        break;
      case DeltaRule::kInsertOverFirst:
        change.kind = DeltaChange::Kind::kInsert;
        change.cells = rows[carrier].cells;
        // Lays the second record over the first: {7, "a"} followed by {unchanged, "b"} inserts {7,
        // "b"}. A cell unchanged in both becomes null. Both records need one cell per field, as
        // the first is indexed by the second's positions.
        for (size_t f = 0; f < change.cells.size(); ++f) {
          if (change.cells[f].state() != CellState::kUnchanged) continue;
          const Cell& first = rows[i].cells[f];
          change.cells[f] = first.state() == CellState::kUnchanged ? Cell::Null() : first;
        }
        break;
      case DeltaRule::kModify:
        change.kind = DeltaChange::Kind::kModify;
        // Unchanged cells stay as they are, so that they remain distinct from cells set to null.
        change.cells = rows[carrier].cells;
        break;
      case DeltaRule::kDelete:
      case DeltaRule::kDeleteFirst:
        // No cells are copied; locate leads to the record that describes the row.
        change.kind = DeltaChange::Kind::kDelete;
        break;
    }
    out.push_back(std::move(change));
    i += match->rows;
  }
  return out;
}

DataPacket ErrorPacket(const DataPacket& delta, const std::vector<FailedChange>& failures) {
  DataPacket p;
  p.version = packet_policy::kWrittenVersion;
  // The delta's own fields come first and the error fields after them. The cells appended to each
  // record below must follow this same order, since cells are matched to fields by position.
  p.fields = delta.fields;
  p.fields.push_back(IntegerField(packet_policy::kErrorRecordNo));
  p.fields.push_back(IntegerField(packet_policy::kErrorResponse));
  p.fields.push_back(TextField(packet_policy::kErrorMessage));
  p.fields.push_back(TextField(packet_policy::kErrorContext));
  p.fields.push_back(IntegerField(packet_policy::kErrorCategory));
  p.fields.push_back(IntegerField(packet_policy::kErrorCode));
  p.properties.push_back(
      Property::MakeInteger("LCID", field_type::kInteger, 4, packet_policy::kLcid));
  p.records.reserve(failures.size());
  for (const FailedChange& f : failures) {
    // Record numbers start at 1; a 0 would wrap around in the subtraction below and index far
    // outside the records.
    if (f.record_number == 0 || f.record_number > delta.records.size()) {
      throw PacketError("No delta record " + std::to_string(f.record_number) + " for an error");
    }
    Record r = delta.records[f.record_number - 1];
    r.cells.push_back(IntegerCell(f.record_number));
    r.cells.push_back(IntegerCell(packet_policy::kErrorResponseSkipped));
    r.cells.push_back(TextCell(f.message));
    r.cells.push_back(Cell::Value(""));
    r.cells.push_back(IntegerCell(0));
    r.cells.push_back(IntegerCell(f.error_code));
    p.records.push_back(std::move(r));
  }
  return p;
}

}  // namespace dataset
