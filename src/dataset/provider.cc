/*
 * Serves a table copy's rows as packets, page by page, and applies client deltas back to that
 * copy. Incoming packets have their field names checked against the copy's columns, then are
 * decoded into values with which the copy locates its rows. Changes from a delta run between
 * BeginChanges and EndChanges, so they can be undone together. The paging position is the only
 * state kept here between calls; rows and pending changes belong to the copy.
 */
#include "dataset/provider.h"

#include <utility>
#include <vector>

#include "dataset/data_packet.h"
#include "dataset/delta_packet.h"
#include "dataset/packet_reader.h"
#include "dataset/packet_values.h"
#include "dataset/packet_writer.h"

namespace dataset {
namespace {

constexpr char kNotFound[] = "Record not found or changed by another user";

// A delta or row packet must describe the copy's own columns, in order; checked before its
// records are read.
void CheckFields(const DataPacket& packet, const std::vector<db::Column>& columns) {
  bool same = packet.fields.size() == columns.size();
  // The size test comes first, so the loop cannot index past the end of packet.fields.
  for (size_t i = 0; same && i < columns.size(); ++i)
    same = packet.fields[i].name == columns[i].name;
  if (!same) throw DatabaseError("The packet's fields do not match the table's");
}

// Gives one record's values in the form Locate compares; a cell that decodes to nothing becomes
// null.
std::vector<db::Value> Values(const DataPacket& packet, const std::vector<db::Column>& columns,
                              const Record& record) {
  std::vector<db::Value> out;
  out.reserve(columns.size());
  for (auto& v : DecodeRow(packet, columns, record)) out.push_back(v.value_or(std::monostate{}));
  return out;
}

}  // namespace

// The copy is held by reference and must outlive the provider.
DataSetProvider::DataSetProvider(std::string name, TableCopy& data_set)
    : name_(std::move(name)), data_set_(data_set) {}

std::string DataSetProvider::GetRecords(int count, int options, int& recs_out) {
  if (options & (kXml | kXmlUtf8)) throw DatabaseError("XML data packets are not supported");
  // A row still being entered is posted if a field was assigned, else dropped, so the page sees
  // only finished rows.
  data_set_.CompleteStartedRow();
  const auto& columns = data_set_.columns();
  if (options & kReset || count < 0) position_ = 0;
  std::vector<const std::vector<db::Value>*> page;
  size_t index = 0;
  const size_t limit = count < 0 ? SIZE_MAX : static_cast<size_t>(count);
  for (const Row& r : data_set_.rows()) {
    if (r.deleted) continue;
    // position_ counts undeleted rows. With position_ 2, count 2 and five such rows, the first two
    // are skipped, the next two are taken and position_ becomes 4; the next call takes the fifth,
    // falls short of 2 and returns to 0.
    if (index++ < position_) continue;
    if (page.size() == limit) break;
    page.push_back(&r.values);
  }
  std::string packet = WriteTableRows(columns, page);
  const size_t taken = page.size();
  // A count of 0 leaves the position alone, so asking for metadata does not disturb paging.
  if (count > 0)
    position_ = taken < limit ? 0 : position_ + taken;  // the end goes back to the first
  recs_out = static_cast<int>(taken);
  return packet;
}

std::optional<std::string> DataSetProvider::ApplyUpdates(std::string_view delta_bytes,
                                                         int max_errors, int& error_count) {
  const auto& columns = data_set_.columns();
  // Reading and checking finish before BeginChanges, so a packet that throws here leaves the
  // copy's rows untouched.
  DataPacket delta = ReadPacket(delta_bytes, [&](const DataPacket& p) { CheckFields(p, columns); });
  std::vector<DeltaChange> changes = ReadDeltaChanges(delta, TableCopy::kMaxDeltaChanges);
  std::vector<FailedChange> failures;
  data_set_.BeginChanges();
  bool undo = false;
  try {
    for (const DeltaChange& change : changes) {
      try {
        if (change.kind == DeltaChange::Kind::kInsert) {
          std::vector<db::Value> values;
          std::vector<bool> assigned;
          for (size_t i = 0; i < columns.size(); ++i) {
            const Cell& cell = change.cells.at(i);
            values.push_back(cell.state() == CellState::kValue
                                 ? DecodeValue(columns[i], delta.fields[i], cell)
                                 : db::Value{});
            // Null and unchanged cells stay unassigned, and the copy leaves unassigned columns out
            // of its INSERT statement.
            assigned.push_back(cell.is_value());
          }
          data_set_.AppendRow(std::move(values), std::move(assigned));
          continue;
        }
        // The search runs on the copy as it stands now, so earlier changes of this delta count.
        // Blob columns are not compared, and among equal rows the first in copy order is taken.
        const Row* row = data_set_.Locate(Values(delta, columns, delta.records.at(change.locate)));
        if (!row) throw DatabaseError(kNotFound);
        if (change.kind == DeltaChange::Kind::kDelete) {
          data_set_.DeleteRow(*row);
          continue;
        }
        // Only the cells the delta gives; the row's other values are never copied.
        std::vector<std::pair<size_t, db::Value>> cells;
        for (size_t i = 0; i < columns.size(); ++i) {
          const Cell& cell = change.cells.at(i);
          // An unchanged cell is skipped, whereas a null cell is a real change that sets the
          // column to null.
          if (cell.state() == CellState::kUnchanged) continue;
          cells.emplace_back(i, cell.state() == CellState::kNull
                                    ? db::Value{}
                                    : DecodeValue(columns[i], delta.fields[i], cell));
        }
        data_set_.ModifyCells(*row, std::move(cells));
      } catch (const rtl::Exception& e) {
        const auto* db_error = dynamic_cast<const db::Error*>(&e);
        failures.push_back({change.record_number, e.what(), db_error ? db_error->code() : 0});
        // With max_errors 0 the first failure stops the loop, with 2 the third; a negative value
        // never stops it.
        if (max_errors >= 0 && static_cast<int>(failures.size()) > max_errors) {
          undo = true;
          break;
        }
      }
    }
  } catch (...) {
    // Exceptions other than rtl::Exception are not counted as failed changes: they undo the whole
    // call and go on to the caller.
    data_set_.EndChanges(true);
    throw;
  }
  data_set_.EndChanges(undo);
  // Includes the failure that stopped the loop; changes after it were not tried and are not
  // counted.
  error_count = static_cast<int>(failures.size());
  if (failures.empty()) return std::nullopt;
  return WritePacket(ErrorPacket(delta, failures));
}

std::optional<std::string> DataSetProvider::RowRequest(std::string_view row_bytes,
                                                       int request_type) {
  constexpr int kRecord = 1, kBlobs = 2;
  if (!(request_type & (kRecord | kBlobs))) return std::nullopt;
  data_set_.CompleteStartedRow();
  const auto& columns = data_set_.columns();
  DataPacket request = ReadPacket(row_bytes, [&](const DataPacket& p) { CheckFields(p, columns); });
  std::vector<const std::vector<db::Value>*> found;
  if (!request.records.empty()) {
    // The pointer refers to the copy's own row, so the packet is written before anything can
    // change it.
    if (const Row* r = data_set_.Locate(Values(request, columns, request.records.front()))) {
      found.push_back(&r->values);
    }
  }
  return WriteTableRows(columns, found);
}

void DataSetProvider::Execute() {
  throw DatabaseError(data_set_.name() + ": Execute not supported");
}

}  // namespace dataset
