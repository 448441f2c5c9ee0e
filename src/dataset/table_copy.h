#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "dataset/key_book.h"
#include "dataset/table_openings.h"
#include "db/connection.h"
#include "rtl/exception.h"

namespace dataset {

/// Failures the dataset raises about itself or its rows ("SimpleDataSet1: Field 'x' not found").
class DatabaseError : public rtl::Exception {
 public:
  explicit DatabaseError(const std::string& message) : rtl::Exception("EDatabaseError", message) {}
};

/// One row of the copy. `values` as they stand now; `original` as read from (or last accepted
/// by) the database, which is what an UPDATE or DELETE condition compares with. `original` holds
/// only the cells changed since, each the value the change replaced (moved, not copied), and is
/// empty for a row never changed: the copy holds each payload once.
struct Row {
  std::vector<db::Value> values;
  std::vector<std::optional<db::Value>> original;
  const db::Value& Original(size_t i) const {
    return i < original.size() && original[i] ? *original[i] : values[i];
  }
  bool Unchanged() const {
    for (size_t i = 0; i < original.size(); ++i) {
      if (original[i] && *original[i] != values[i]) return false;
    }
    return true;
  }
  /// Which values a new row was given; an INSERT names only these columns. Empty for rows read
  /// from the database, which are never inserted.
  std::vector<bool> assigned;
  bool deleted = false;
  /// Kept by the copy for finding rows: where the row stands in copy order, the hash of the
  /// values Locate compares, and whether the row is in the copy's index (every live row is).
  uint64_t place = 0;
  size_t locate_hash = 0;
  bool indexed = false;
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
  /// `keys` and `openings` are the server's, shared with every other copy; they outlive it.
  TableCopy(std::string name, db::Connection& connection, std::string table, KeyBook& keys,
            TableOpenings& openings);
  /// A copy of rows read elsewhere, held apart from any database: it takes client changes and
  /// undoes them as an opened copy does, but has nowhere to apply them (ApplyUpdates fails).
  TableCopy(std::string name, std::string table, db::Table snapshot);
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
  /// Changes one delta may make; a delta of more is refused whole, before any is applied.
  static constexpr size_t kMaxDeltaChanges = 10000;
  /// Whole passes over the log after the server rolled one back for a conflict.
  static constexpr int kConflictRetries = 8;
  /// New keys tried for a storing call's row whose key was taken.
  static constexpr int kKeyRetries = 16;
  /// How long, after a statement or COMMIT whose answer never came, the server's old session
  /// is waited for before the change is looked up. Past it, or when the database cannot be
  /// reached again at once, the outcome is not known.
  static constexpr std::chrono::milliseconds kInDoubtWait{5000};

  /// Changes from a remote client (the provider): `row` must be a live row of this copy.
  uint64_t AppendRow(std::vector<db::Value> values, std::vector<bool> assigned);
  void ModifyRow(const Row& row, std::vector<db::Value> values);
  /// Gives the cells named the values paired with them; cells not named keep theirs. Only the
  /// cells that change are touched, and the values they held are moved, never copied.
  void ModifyCells(const Row& row, std::vector<std::pair<size_t, db::Value>> cells);
  void DeleteRow(const Row& row);
  /// The first live row, in copy order, whose non-blob values equal those of `values` (null
  /// equals null). Found through the copy's index, not by reading the rows.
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
  /// case every change stays pending; a conflict is first tried again a few times. When the
  /// link ends after the statement that stores the changes went (a COMMIT, or the one statement
  /// that commits by itself) and before its answer came, the table is asked whether they are
  /// there (SettleInDoubt): when they are they count as accepted, when they are not the lost
  /// connection is thrown, and when that cannot be told, OutcomeUnknown.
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
  /// Gives a new row the next free key, or one up to `spread` keys past it; false when there is
  /// none left in 32 bits.
  bool Rekey(Row& row, size_t key_column, int64_t spread = 0);
  /// Claims the row's key for the statement about to send it, moving the row to a free key
  /// first when another call of this server is sending the same one or stored it since the
  /// copy read its count. Nothing when the key is not the table's integer primary key or none is
  /// left.
  std::optional<int64_t> ClaimKey(Row& row, size_t key_column);
  /// Tells the book of keys what a change the database now holds did to its key.
  void NoteStored(const Change& change);
  /// How a committed change moves the table's row count.
  static int64_t CountDelta(const Change& change);
  /// The database refused the row's key as taken: unless this process stored that key lately,
  /// another writer is there, and the kept row count is read again.
  void NoteKeyTaken(const Row& row, size_t key_column);
  void TakeBack(const std::vector<uint64_t>& accepted);
  /// Throws when the change log is full.
  void CheckRoomForAChange() const;
  void AppendCondition(const Row& row, Statement& st) const;

  using RowIt = std::list<Row>::iterator;
  using ChangeIt = std::list<Change>::iterator;
  /// The connection changes are applied over; throws for a copy that has none.
  db::Connection& Db();
  /// The index: live rows by the hash of the values Locate compares, each bucket in copy order.
  size_t LocateHash(const std::vector<db::Value>& values) const;
  void Index(RowIt row);
  void Unindex(Row& row);
  /// Puts a row whose located values changed under their new hash.
  void Reindex(Row& row);
  void RebuildIndex();
  /// The live row `row` names, or throws "Record not found or changed by another user".
  RowIt Find(const Row& row);
  /// Adds a change of the row to the log.
  void AddChange(Change::Kind kind, RowIt row);
  /// What the journal saved of a row the journal must put back; null when there is none open
  /// or the row is one the call added.
  struct SavedRow;
  SavedRow* Journal(RowIt row);

  /// The pending change of each row that has one, and where that row stands.
  struct Pending {
    ChangeIt change;
    RowIt row;
  };

  /// What BeginChanges saved: only what was touched, never the whole copy or log.
  struct SavedCell {
    size_t index = 0;
    bool assigned = false;
    /// Whether `original` held the cell before; when not, the value the cell had went there and
    /// is taken back from there. When it did, `value` is the value the cell had.
    bool original_was_set = false;
    db::Value value;
  };
  struct SavedRow {
    RowIt row;
    bool deleted = false;
    std::vector<SavedCell> cells;  ///< each cell once, as it was before its first change
  };
  struct Journal_ {
    // Set by BeginChanges. No default member initializers: those would keep the struct from
    // counting as default-constructible inside TableCopy, where std::optional needs it to.
    int record_count;
    uint64_t next_change_id;
    std::vector<SavedRow> saved;
    std::vector<RowIt> appended;
    /// Rows saved or appended, so each is journalled once: the index into `saved`, or kAppended.
    std::unordered_map<const Row*, size_t> touched;
    /// Rows taken out (a pending insert deleted again): where they stood, and the node.
    std::vector<std::pair<RowIt, RowIt>> removed;
    /// Changes from before the journal taken out of the log: the next such change after each
    /// (or the end), the node, and its row. Changes the journal added are all after these.
    std::list<Change> removed_changes;
    struct RemovedChange {
      ChangeIt next;
      ChangeIt node;
      RowIt row;
    };
    std::vector<RemovedChange> removed_change_at;
    /// Pending changes from before the journal whose kind changed (a modify became a delete).
    std::vector<std::pair<ChangeIt, Change::Kind>> kinds;
  };
  static constexpr size_t kAppended = SIZE_MAX;

  std::string name_;
  db::Connection* connection_;
  std::string table_;
  /// The server's book of keys and its openings of tables; null for a copy with no database.
  KeyBook* keys_ = nullptr;
  TableOpenings* openings_ = nullptr;
  std::vector<db::Column> columns_;
  std::list<Row> rows_;
  std::list<Change> log_;
  std::unordered_map<const Row*, Pending> pending_;
  /// Live rows by LocateHash, then by place.
  std::unordered_map<size_t, std::map<uint64_t, RowIt>> index_;
  /// Columns Locate compares: every non-blob one.
  std::vector<size_t> located_;
  uint64_t next_place_ = 0;
  std::optional<Row> started_;
  int record_count_ = 0;
  bool loaded_ = false;
  /// Raised past each key a conflict made the copy take.
  int64_t key_floor_ = 0;
  /// The table's primary key when it is one integer column, by which new rows' keys are kept
  /// apart; kNoKey otherwise.
  static constexpr size_t kNoKey = SIZE_MAX;
  size_t unique_key_ = kNoKey;
  /// The database and table, as the book of keys and the openings know them.
  std::string book_name_;
  /// When, by the book's clock, the copy read its row count or its rows.
  uint64_t snapshot_ = 0;
  /// The count the copy took when it opened, and when (by the book's clock) that count was last
  /// read from the database: a key beyond the count that this process stored since then is in
  /// the table all the same (commits land out of key order), so a claim moves past it.
  int64_t opened_count_ = 0;
  uint64_t counted_at_ = 0;
  uint64_t next_change_id_ = 1;
  std::optional<Journal_> journal_;
  /// Rows taken out while a journal is open, kept so an undo can put them back.
  std::list<Row> removed_rows_;
};

}  // namespace dataset
