#pragma once

#include <algorithm>
#include <cstdint>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "db/connection.h"
#include "rtl/exception.h"

namespace dataset {

/// Failures the dataset raises about itself or its rows ("SimpleDataSet1: Field 'x' not found").
class DatabaseError : public rtl::Exception {
 public:
  explicit DatabaseError(const std::string& message) : rtl::Exception("EDatabaseError", message) {}
};

/// One row of the copy. `values` as they stand now; `original` as read from (or last accepted
/// by) the database, which is what an UPDATE or DELETE condition compares with. Most rows are
/// never changed, so `original` stays empty while it would equal `values`: the copy holds each
/// payload once.
struct Row {
  std::vector<db::Value> values;
  std::vector<db::Value> original;
  const db::Value& Original(size_t i) const { return original.empty() ? values[i] : original[i]; }
  bool Unchanged() const { return original.empty() || values == original; }
  /// Which values a new row was given; an INSERT names only these columns. Empty for rows read
  /// from the database, which are never inserted.
  std::vector<bool> assigned;
  bool deleted = false;
};

/// One change the database has not accepted yet.
struct Change {
  enum class Kind { kInsert, kModify, kDelete };
  uint64_t id = 0;
  Kind kind = Kind::kInsert;
  Row* row = nullptr;
};

/// What one apply did. `refusals` are in change-log order.
struct ApplyResult {
  struct Refusal {
    uint64_t change_id;
    std::string message;
    unsigned code;  ///< MySQL error number; 0 for "not found" and "more than 1 record"
  };
  int sent = 0;
  std::vector<Refusal> refusals;
  int refused() const { return static_cast<int>(refusals.size()); }
  /// The refusal of change `id`, if it was refused.
  const Refusal* RefusalOf(uint64_t id) const;
};

/// The in-memory copy of one table: its rows in server order, its change log and at most one
/// started row. Changes reach the database only through ApplyUpdates, over the given connection.
///
/// Opening reads only the columns and the row count. The rows are read when something first
/// needs them (a client reading or changing rows): that is the copy's snapshot. Until then the
/// copy holds only the rows it added that the database has not accepted; an accepted row is
/// not kept, since the snapshot will hold it.
class TableCopy {
 public:
  /// `name` is the dataset's own name, put in front of the messages it raises about itself.
  TableCopy(std::string name, db::Connection& connection, std::string table);
  TableCopy(const TableCopy&) = delete;
  TableCopy& operator=(const TableCopy&) = delete;

  /// Reads the table's columns and its row count. The change log starts empty.
  void Open();
  /// Reads every row of the table in one statement, once; rows the copy added that the
  /// database has not accepted follow them. Called by whatever needs the rows.
  void Load();
  bool loaded() const { return loaded_; }

  const std::string& name() const { return name_; }
  const std::string& table() const { return table_; }
  const std::vector<db::Column>& columns() const { return columns_; }
  /// Rows read at creation plus rows added since, less deleted ones; a started row is not counted.
  int RecordCount() const { return record_count_; }
  /// The key a new row of this copy is given first: RecordCount() + 1, or one past the last key
  /// a conflict made the copy take, when that is larger.
  int64_t NextKey() const { return std::max<int64_t>(int64_t{record_count_} + 1, key_floor_); }
  /// Every row, deleted ones included (flagged), in copy order; reads them first (Load).
  const std::list<Row>& rows() {
    Load();
    return rows_;
  }
  /// The rows held now, without reading any.
  const std::list<Row>& held_rows() const { return rows_; }
  const std::list<Change>& change_log() const { return log_; }
  bool has_started_row() const { return started_.has_value(); }
  /// Bytes of text and blob values the copy holds, original values included.
  size_t HeldBytes() const;

  /// Index of a column, or throws "<name>: Field '<column>' not found".
  size_t FieldIndex(std::string_view column) const;

  /// Starts a new row, completing a started one first (CompleteStartedRow).
  void Insert();
  /// Sets a value of the started row.
  void SetField(size_t index, db::Value value);
  /// Completes the started row: it joins the rows and the change log. Throws "Field '%s' must
  /// have a value" (the row stays started) when a required column has none. Returns the id of
  /// its change.
  uint64_t Post();
  /// Posts the started row if any of its values was set, drops it otherwise.
  void CompleteStartedRow();

  /// Takes a new row that was never stored out of the copy and its change log again.
  void Cancel(uint64_t change_id);

  /// Changes the copy may hold that the database has not accepted; a client change beyond
  /// fails.
  static constexpr size_t kMaxPendingChanges = 100000;

  /// Changes from a remote client (the provider): `row` must be a live row of this copy.
  uint64_t AppendRow(std::vector<db::Value> values, std::vector<bool> assigned);
  void ModifyRow(const Row& row, std::vector<db::Value> values);
  void DeleteRow(const Row& row);
  /// The first live row whose non-blob values equal those of `values` (null equals null).
  const Row* Locate(const std::vector<db::Value>& values);

  /// Marks a point the client changes above can be undone to: everything they do until
  /// EndChanges is journalled, and EndChanges(true) puts the copy back as it was.
  void BeginChanges();
  void EndChanges(bool undo);

  /// A storing call's own new row, whose key the copy chose: when the database refuses that key
  /// as taken, or rolls the transaction back for a conflict, the row is stored under the next
  /// free key instead (a bounded number of times).
  struct OwnRow {
    uint64_t change_id = 0;
    size_t key_column = 0;
  };

  /// Sends the change log, one statement per change in log order, and takes back the outcome:
  /// accepted changes leave the log, refused ones stay. A log of one new row is one statement
  /// that commits by itself; anything more is one transaction. A change counts as accepted
  /// only once its transaction has committed. Throws when the transaction cannot be opened or
  /// committed, or is lost part way (a lost connection, a rollback by the server), in which
  /// case every change stays pending; a conflict is first tried again a few times.
  ApplyResult ApplyUpdates(std::optional<OwnRow> own = std::nullopt);

 private:
  struct Statement {
    std::string sql;
    /// Values of the row itself, so a payload is not copied on its way to the client library.
    std::vector<const db::Value*> params;
    std::vector<bool> blob;
  };
  Statement BuildStatement(const Change& change) const;
  /// What one pass over the log gave: its refusals and the changes the database now holds.
  struct Pass {
    ApplyResult result;
    std::vector<uint64_t> accepted;
  };
  Pass SendLog(const std::optional<OwnRow>& own);
  /// Whether the transaction a statement failed in is still there to go on with.
  bool StatementOnly(const db::Error& e, bool single);
  /// Gives a new row the next free key; false when there is none left in 32 bits.
  bool Rekey(Row& row, size_t key_column);
  /// Claims the row's key for the statement about to send it, moving the row to a free key
  /// first when another call of this process is sending the same one. Nothing when the key
  /// is not an integer or none is left.
  std::optional<int64_t> ClaimKey(Row& row, size_t key_column);
  void TakeBack(const std::vector<uint64_t>& accepted);
  /// Throws when the change log is full.
  void CheckRoomForAChange() const;
  void AppendCondition(const Row& row, Statement& st) const;
  Row* Mutable(const Row& row);
  Change* PendingChangeOf(const Row* row);
  void Journal(Row* row);

  /// What BeginChanges saved: only the rows that were touched, never the whole copy.
  struct Journal_ {
    std::list<Change> log;
    int record_count = 0;
    uint64_t next_change_id = 0;
    std::vector<std::pair<Row*, Row>> saved;
    std::vector<Row*> appended;
    /// Rows saved or appended, so each is journalled once.
    std::unordered_set<const Row*> touched;
    /// Rows taken out (a pending insert deleted again): where they stood, and the node.
    std::vector<std::pair<std::list<Row>::iterator, std::list<Row>::iterator>> removed;
  };

  std::string name_;
  db::Connection& connection_;
  std::string table_;
  std::vector<db::Column> columns_;
  std::list<Row> rows_;
  std::list<Change> log_;
  std::optional<Row> started_;
  int record_count_ = 0;
  bool loaded_ = false;
  /// Raised past each key a conflict made the copy take.
  int64_t key_floor_ = 0;
  uint64_t next_change_id_ = 1;
  std::optional<Journal_> journal_;
  /// Rows taken out while a journal is open, kept so an undo can put them back.
  std::list<Row> removed_rows_;
};

}  // namespace dataset
