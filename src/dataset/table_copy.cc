#include "dataset/table_copy.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <random>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "dataset/in_doubt.h"
#include "rtl/ascii.h"

namespace dataset {

const ApplyResult::Refusal* ApplyResult::RefusalOf(uint64_t id) const {
  for (const Refusal& r : refusals) {
    if (r.change_id == id) return &r;
  }
  return nullptr;
}

TableCopy::TableCopy(std::string name, db::Connection& connection, std::string table, KeyBook& keys,
                     TableOpenings& openings)
    : name_(std::move(name)),
      connection_(&connection),
      table_(std::move(table)),
      keys_(&keys),
      openings_(&openings) {}

TableCopy::TableCopy(std::string name, std::string table, db::Table snapshot)
    : name_(std::move(name)), connection_(nullptr), table_(std::move(table)) {
  columns_ = std::move(snapshot.columns);
  for (size_t i = 0; i < columns_.size(); ++i) {
    if (!columns_[i].is_blob()) located_.push_back(i);
  }
  for (auto& values : snapshot.rows) {
    Row r;
    r.values = std::move(values);
    rows_.push_back(std::move(r));
  }
  record_count_ = static_cast<int>(rows_.size());
  loaded_ = true;
  RebuildIndex();
}

db::Connection& TableCopy::Db() {
  if (!connection_) throw DatabaseError(name_ + ": the copy has no database connection");
  return *connection_;
}

void TableCopy::Open() {
  book_name_ = Db().target() + "/" + table_;
  // The count is read only when the table is first opened; later copies take the kept one.
  TableOpenings::Reads reads;
  reads.columns = [this] { return Db().ReadColumns(table_); };
  reads.count = [this] { return Db().CountRows(table_); };
  // Kept by the openings for their background reads: the book outlives them.
  reads.now = [keys = keys_] { return keys->Now(); };
  Opening opening = openings_->Open(book_name_, reads);
  columns_ = std::move(opening.columns);
  located_.clear();
  for (size_t i = 0; i < columns_.size(); ++i) {
    if (!columns_[i].is_blob()) located_.push_back(i);
  }
  rows_.clear();
  log_.clear();
  pending_.clear();
  index_.clear();
  started_.reset();
  loaded_ = false;
  unique_key_ = kNoKey;
  size_t in_key = 0;
  for (size_t i = 0; i < columns_.size(); ++i) {
    if (!columns_[i].in_primary_key()) continue;
    ++in_key;
    if (columns_[i].is_integer()) unique_key_ = i;
  }
  if (in_key != 1) unique_key_ = kNoKey;
  snapshot_ = opening.snapshot;
  opened_count_ = opening.count;
  counted_at_ = opening.counted_at;
  record_count_ = static_cast<int>(opening.count);
}

void TableCopy::Load() {
  if (loaded_) return;
  const uint64_t snapshot = keys_->Now();
  db::Table t = Db().ReadTable(table_);
  bool same = t.columns.size() == columns_.size();
  for (size_t i = 0; same && i < columns_.size(); ++i) {
    same = t.columns[i].name == columns_[i].name && t.columns[i].type == columns_[i].type;
  }
  if (!same) throw DatabaseError(name_ + ": the table's columns changed since it was opened");
  std::list<Row> read;
  for (auto& values : t.rows) {
    Row r;
    r.values = std::move(values);
    read.push_back(std::move(r));
  }
  // What the copy holds so far are its own rows the database has not accepted.
  record_count_ = static_cast<int>(read.size() + rows_.size());
  rows_.splice(rows_.begin(), read);
  loaded_ = true;
  snapshot_ = snapshot;
  RebuildIndex();
}

size_t TableCopy::LocateHash(const std::vector<db::Value>& values) const {
  uint64_t h = 0x9E3779B97F4A7C15u;
  for (size_t i : located_) {
    // std::hash agrees with == for every alternative (0.0 and -0.0 included).
    uint64_t v = std::hash<db::Value>{}(values.at(i));
    v ^= v >> 33;
    v *= 0xFF51AFD7ED558CCDu;
    v ^= v >> 33;
    h = (h ^ v) * 0x100000001B3u + 0x9E3779B97F4A7C15u;
  }
  return static_cast<size_t>(h);
}

void TableCopy::Index(RowIt row) {
  if (row->indexed) return;
  row->locate_hash = LocateHash(row->values);
  index_[row->locate_hash].emplace(row->place, row);
  row->indexed = true;
}

void TableCopy::Unindex(Row& row) {
  if (!row.indexed) return;
  auto bucket = index_.find(row.locate_hash);
  if (bucket != index_.end()) {
    bucket->second.erase(row.place);
    if (bucket->second.empty()) index_.erase(bucket);
  }
  row.indexed = false;
}

void TableCopy::Reindex(Row& row) {
  if (!row.indexed) return;
  RowIt it = Find(row);
  Unindex(row);
  Index(it);
}

void TableCopy::RebuildIndex() {
  index_.clear();
  next_place_ = 0;
  for (auto it = rows_.begin(); it != rows_.end(); ++it) {
    it->place = next_place_++;
    it->indexed = false;
    if (!it->deleted) Index(it);
  }
}

TableCopy::RowIt TableCopy::Find(const Row& row) {
  if (row.indexed) {
    auto bucket = index_.find(row.locate_hash);
    if (bucket != index_.end()) {
      auto at = bucket->second.find(row.place);
      if (at != bucket->second.end() && &*at->second == &row) return at->second;
    }
  }
  throw DatabaseError("Record not found or changed by another user");
}

void TableCopy::AddChange(Change::Kind kind, RowIt row) {
  log_.push_back(Change{next_change_id_++, kind, &*row});
  pending_[&*row] = Pending{std::prev(log_.end()), row};
}

size_t TableCopy::HeldBytes() const {
  size_t bytes = 0;
  auto add = [&bytes](const db::Value& v) {
    if (const auto* s = std::get_if<std::string>(&v)) bytes += s->size();
  };
  for (const Row& r : rows_) {
    for (const db::Value& v : r.values) add(v);
    for (const auto& v : r.original) {
      if (v) add(*v);
    }
  }
  for (const Row& r : removed_rows_) {
    for (const db::Value& v : r.values) add(v);
  }
  if (started_) {
    for (const db::Value& v : started_->values) add(v);
  }
  return bytes;
}

size_t TableCopy::FieldIndex(std::string_view column) const {
  for (size_t i = 0; i < columns_.size(); ++i) {
    if (rtl::EqualsNoCase(columns_[i].name, column)) return i;
  }
  throw DatabaseError(name_ + ": Field '" + std::string(column) + "' not found");
}

void TableCopy::Insert() {
  CompleteStartedRow();
  Row r;
  r.values.assign(columns_.size(), std::monostate{});
  r.assigned.assign(columns_.size(), false);
  started_ = std::move(r);
}

void TableCopy::SetField(size_t index, db::Value value) {
  started_->values.at(index) = std::move(value);
  started_->assigned.at(index) = true;
}

uint64_t TableCopy::Post() {
  Row& r = *started_;
  for (size_t i = 0; i < columns_.size(); ++i) {
    if (columns_[i].required() && db::IsNull(r.values[i])) {
      throw DatabaseError("Field '" + columns_[i].name + "' must have a value");
    }
  }
  rows_.push_back(std::move(r));
  started_.reset();
  RowIt it = std::prev(rows_.end());
  it->place = next_place_++;
  Index(it);
  ++record_count_;
  const uint64_t id = next_change_id_;
  AddChange(Change::Kind::kInsert, it);
  return id;
}

void TableCopy::CompleteStartedRow() {
  if (!started_) return;
  if (std::find(started_->assigned.begin(), started_->assigned.end(), true) !=
      started_->assigned.end()) {
    Post();
  } else {
    started_.reset();
  }
}

void TableCopy::Cancel(uint64_t change_id) {
  auto c = std::find_if(log_.begin(), log_.end(),
                        [change_id](const Change& x) { return x.id == change_id; });
  if (c == log_.end() || c->kind != Change::Kind::kInsert) return;
  auto pending = pending_.find(c->row);
  RowIt row = pending->second.row;
  pending_.erase(pending);
  log_.erase(c);
  Unindex(*row);
  rows_.erase(row);
  --record_count_;
}

uint64_t TableCopy::AppendRow(std::vector<db::Value> values, std::vector<bool> assigned) {
  Load();
  CheckRoomForAChange();
  Insert();
  started_->values = std::move(values);
  started_->assigned = std::move(assigned);
  try {
    uint64_t id = Post();
    if (journal_) {
      journal_->appended.push_back(std::prev(rows_.end()));
      journal_->touched.emplace(&rows_.back(), kAppended);
    }
    return id;
  } catch (...) {
    started_.reset();  // a client's row that cannot be posted is not left half made
    throw;
  }
}

const Row* TableCopy::Locate(const std::vector<db::Value>& values) {
  Load();
  auto bucket = index_.find(LocateHash(values));
  if (bucket == index_.end()) return nullptr;
  // In copy order; rows of another value that share the hash are passed over.
  for (const auto& [place, row] : bucket->second) {
    bool same = true;
    for (size_t i : located_) {
      if (!(same = row->values[i] == values[i])) break;
    }
    if (same) return &*row;
  }
  return nullptr;
}

TableCopy::SavedRow* TableCopy::Journal(RowIt row) {
  if (!journal_) return nullptr;
  // An appended row is undone by removing it; a saved one is saved once.
  auto [at, fresh] = journal_->touched.try_emplace(&*row, journal_->saved.size());
  if (!fresh) return at->second == kAppended ? nullptr : &journal_->saved[at->second];
  journal_->saved.push_back(SavedRow{row, row->deleted, {}});
  return &journal_->saved.back();
}

void TableCopy::BeginChanges() {
  Load();
  CompleteStartedRow();
  journal_.emplace();
  journal_->record_count = record_count_;
  journal_->next_change_id = next_change_id_;
}

void TableCopy::EndChanges(bool undo) {
  if (!journal_) return;
  if (undo) {
    Journal_& j = *journal_;
    // Rows taken out come back where they stood, latest first.
    for (auto it = j.removed.rbegin(); it != j.removed.rend(); ++it) {
      rows_.splice(it->first, removed_rows_, it->second);
      Index(it->second);
    }
    for (SavedRow& saved : j.saved) {
      Row& r = *saved.row;
      for (SavedCell& c : saved.cells) {
        if (c.original_was_set) {
          r.values[c.index] = std::move(c.value);
        } else {
          r.values[c.index] = std::move(*r.original[c.index]);
          r.original[c.index].reset();
        }
        if (c.index < r.assigned.size()) r.assigned[c.index] = c.assigned;
      }
      r.deleted = saved.deleted;
      Unindex(r);
      if (!r.deleted) Index(saved.row);
    }
    for (RowIt row : j.appended) {
      Unindex(*row);
      rows_.erase(row);
    }
    // The log: what the call added goes (it is all at the end), then what it took out of the
    // changes before it comes back, latest first.
    while (!log_.empty() && log_.back().id >= j.next_change_id) {
      pending_.erase(log_.back().row);
      log_.pop_back();
    }
    for (auto it = j.removed_change_at.rbegin(); it != j.removed_change_at.rend(); ++it) {
      log_.splice(it->next, j.removed_changes, it->node);
      pending_[it->node->row] = Pending{it->node, it->row};
    }
    for (auto& [change, kind] : j.kinds) change->kind = kind;
    record_count_ = j.record_count;
    next_change_id_ = j.next_change_id;
  }
  removed_rows_.clear();
  journal_.reset();
}

void TableCopy::ModifyRow(const Row& row, std::vector<db::Value> values) {
  std::vector<std::pair<size_t, db::Value>> cells;
  for (size_t i = 0; i < values.size() && i < columns_.size(); ++i) {
    cells.emplace_back(i, std::move(values[i]));
  }
  ModifyCells(row, std::move(cells));
}

void TableCopy::ModifyCells(const Row& row, std::vector<std::pair<size_t, db::Value>> cells) {
  RowIt it = Find(row);
  Row& r = *it;
  const bool pending = pending_.contains(&r);
  if (!pending) CheckRoomForAChange();
  SavedRow* saved = Journal(it);
  bool located_changed = false;
  for (auto& [i, value] : cells) {
    if (i >= r.values.size() || value == r.values[i]) continue;
    if (r.original.empty()) r.original.resize(r.values.size());
    const bool original_was_set = r.original[i].has_value();
    if (saved && std::none_of(saved->cells.begin(), saved->cells.end(),
                              [i = i](const SavedCell& c) { return c.index == i; })) {
      SavedCell c;
      c.index = i;
      c.assigned = i < r.assigned.size() && r.assigned[i];
      c.original_was_set = original_was_set;
      if (original_was_set) c.value = std::move(r.values[i]);
      saved->cells.push_back(std::move(c));
    }
    if (!original_was_set) r.original[i] = std::move(r.values[i]);
    r.values[i] = std::move(value);
    if (i < r.assigned.size()) r.assigned[i] = true;
    located_changed = located_changed || !columns_[i].is_blob();
  }
  if (located_changed) {
    Unindex(r);
    Index(it);
  }
  // An inserted row stays an insert with new values; a modified one stays one change.
  if (!pending) AddChange(Change::Kind::kModify, it);
}

void TableCopy::DeleteRow(const Row& row) {
  RowIt it = Find(row);
  Row* r = &*it;
  auto pending = pending_.find(r);
  if (pending == pending_.end()) CheckRoomForAChange();
  Journal(it);
  --record_count_;
  Unindex(*r);
  if (pending != pending_.end() && pending->second.change->kind == Change::Kind::kInsert) {
    // Never reached the database: it simply goes.
    ChangeIt change = pending->second.change;
    pending_.erase(pending);
    if (journal_ && change->id < journal_->next_change_id) {
      // The changes after it that the journal added go on undo; it comes back before them.
      ChangeIt next = std::next(change);
      if (next != log_.end() && next->id >= journal_->next_change_id) next = log_.end();
      journal_->removed_changes.splice(journal_->removed_changes.end(), log_, change);
      journal_->removed_change_at.push_back({next, change, it});
    } else {
      log_.erase(change);
    }
    if (journal_) {
      auto next = std::next(it);
      removed_rows_.splice(removed_rows_.end(), rows_, it);
      journal_->removed.emplace_back(next, it);
    } else {
      rows_.erase(it);
    }
    return;
  }
  r->deleted = true;
  if (pending != pending_.end()) {
    ChangeIt change = pending->second.change;
    if (journal_ && change->id < journal_->next_change_id) {
      journal_->kinds.emplace_back(change, change->kind);
    }
    change->kind = Change::Kind::kDelete;
  } else {
    AddChange(Change::Kind::kDelete, it);
  }
}

void TableCopy::AppendCondition(const Row& row, Statement& st) const {
  // upWhereAll: every non-blob column compared with the value it had when read.
  std::string where;
  for (size_t i = 0; i < columns_.size(); ++i) {
    if (columns_[i].is_blob()) continue;
    if (!where.empty()) where += " AND ";
    where += db::QuoteIdentifier(columns_[i].name);
    const db::Value& original = row.Original(i);
    if (db::IsNull(original)) {
      where += " IS NULL";
    } else {
      where += " = ?";
      st.params.push_back(&original);
      st.blob.push_back(false);
    }
  }
  st.sql += " WHERE " + (where.empty() ? std::string("1 = 1") : where);
}

TableCopy::Statement TableCopy::BuildStatement(const Change& change) const {
  Statement st;
  const Row& row = *change.row;
  const std::string table = db::QuoteIdentifier(table_);
  switch (change.kind) {
    case Change::Kind::kInsert: {
      std::string names, marks;
      for (size_t i = 0; i < columns_.size(); ++i) {
        if (i >= row.assigned.size() || !row.assigned[i]) continue;
        if (!names.empty()) {
          names += ", ";
          marks += ", ";
        }
        names += db::QuoteIdentifier(columns_[i].name);
        marks += "?";
        st.params.push_back(&row.values[i]);
        st.blob.push_back(columns_[i].is_binary_blob());
      }
      st.sql = "INSERT INTO " + table + " (" + names + ") VALUES (" + marks + ")";
      break;
    }
    case Change::Kind::kModify: {
      std::string set;
      for (size_t i = 0; i < columns_.size(); ++i) {
        if (row.values[i] == row.Original(i)) continue;
        if (!set.empty()) set += ", ";
        set += db::QuoteIdentifier(columns_[i].name) + " = ?";
        st.params.push_back(&row.values[i]);
        st.blob.push_back(columns_[i].is_binary_blob());
      }
      st.sql = "UPDATE " + table + " SET " + set;
      AppendCondition(row, st);
      break;
    }
    case Change::Kind::kDelete:
      st.sql = "DELETE FROM " + table;
      AppendCondition(row, st);
      break;
  }
  return st;
}

namespace {

/// After a conflict: waits a random while, longer with each attempt (up to 4 ms, 8 ms, ... at
/// most 100 ms), and returns how far past the next free key the new key may lie (none after the
/// first conflict, then up to 8, 16, ... 128 keys). On a cluster the transaction that won has been
/// committed but may not yet be applied on this node, and every other process picks its keys from
/// the same largest key + 1: without the wait and the spread two processes would lose to each other
/// again and again.
int64_t PauseAfterConflict(int attempt) {
  thread_local std::minstd_rand random(std::random_device{}());
  const int most_ms = std::min(100, 4 << std::min(attempt, 5));
  std::uniform_int_distribution<int> ms(1, most_ms);
  std::this_thread::sleep_for(std::chrono::milliseconds(ms(random)));
  if (attempt == 0) return 0;
  std::uniform_int_distribution<int64_t> spread(0, (int64_t{4} << std::min(attempt, 5)) - 1);
  return spread(random);
}

bool PrimaryKeyTaken(const db::Error& e) {
  return e.code() == db::code::kDuplicateEntry &&
         std::string_view(e.what()).find("PRIMARY'") != std::string_view::npos;
}

}  // namespace

ApplyResult TableCopy::ApplyUpdates(std::optional<OwnRow> own) {
  CompleteStartedRow();
  if (log_.empty()) return {};
  // The own row's key before the apply: a row stored under another one raises NextKey past it.
  const db::Value* own_key = nullptr;
  int64_t chosen = 0;
  if (own) {
    for (const Change& c : log_) {
      if (c.id == own->change_id) own_key = &c.row->values.at(own->key_column);
    }
    if (const auto* k = own_key ? std::get_if<int64_t>(own_key) : nullptr) chosen = *k;
  }
  for (int attempt = 0;; ++attempt) {
    try {
      Pass pass = SendLog(own);
      if (own_key && std::find(pass.accepted.begin(), pass.accepted.end(), own->change_id) !=
                         pass.accepted.end()) {
        const auto* stored = std::get_if<int64_t>(own_key);
        if (stored && *stored != chosen) key_floor_ = std::max(key_floor_, *stored + 1);
      }
      TakeBack(pass.accepted);
      return std::move(pass.result);
    } catch (const db::Error& e) {
      // The transaction is gone and nothing of it was accepted: every change is still pending.
      if (!db::IsConflict(e.code()) || attempt == kConflictRetries) throw;
      const int64_t spread = PauseAfterConflict(attempt);
      if (own) {
        auto c = std::find_if(log_.begin(), log_.end(),
                              [&](const Change& x) { return x.id == own->change_id; });
        if (c != log_.end() && !Rekey(*c->row, own->key_column, spread)) throw;
      }
    }
  }
}

bool TableCopy::StatementOnly(const db::Error& e, bool single) {
  if (db::EndsConnection(e.code()) || db::IsConflict(e.code())) return false;
  // A statement that commits by itself takes nothing else with it.
  return single || Db().TransactionOpen();
}

bool TableCopy::Rekey(Row& row, size_t key_column, int64_t spread) {
  const auto* tried = std::get_if<int64_t>(&row.values.at(key_column));
  std::optional<int64_t> largest = Db().MaxValue(table_, columns_.at(key_column).name);
  int64_t next = std::max({NextKey(), largest ? *largest + 1 : 1, tried ? *tried + 1 : 1});
  if (next > INT32_MAX) return false;
  if (next + spread <= INT32_MAX) next += spread;
  row.values[key_column] = next;
  Reindex(row);
  return true;
}

std::optional<int64_t> TableCopy::ClaimKey(Row& row, size_t key_column) {
  auto* key = std::get_if<int64_t>(&row.values.at(key_column));
  // Not the table's primary key: the database may hold a key twice, and no key is moved.
  if (!key || key_column != unique_key_) return std::nullopt;
  KeyBook& book = *keys_;
  // Another call of this process is sending this key now, or stored it since this copy read its
  // count, or stored it beyond that count since the count was read (a row committed ahead of one
  // with a lower key): the key it gives instead is the likeliest to be free.
  const uint64_t since = *key > opened_count_ ? std::min(snapshot_, counted_at_) : snapshot_;
  const int64_t claimed = book.Claim(book_name_, *key, since);
  if (claimed > INT32_MAX) {
    book.Release(book_name_, claimed);
    return std::nullopt;
  }
  if (claimed != *key) {
    row.values[key_column] = claimed;
    Reindex(row);
  }
  return claimed;
}

int64_t TableCopy::CountDelta(const Change& change) {
  switch (change.kind) {
    case Change::Kind::kInsert:
      return 1;
    case Change::Kind::kDelete:
      return -1;
    case Change::Kind::kModify:
      break;
  }
  return 0;
}

void TableCopy::NoteKeyTaken(const Row& row, size_t key_column) {
  const auto* key = std::get_if<int64_t>(&row.values.at(key_column));
  if (key_column != unique_key_ || !key || keys_->StoredHere(book_name_, *key)) return;
  openings_->OtherWriter(book_name_);
}

void TableCopy::NoteStored(const Change& change) {
  if (unique_key_ == kNoKey) return;
  const Row& row = *change.row;
  const auto* now = std::get_if<int64_t>(&row.values.at(unique_key_));
  const auto* before = std::get_if<int64_t>(&row.Original(unique_key_));
  KeyBook& book = *keys_;
  switch (change.kind) {
    case Change::Kind::kInsert:
      if (now) book.Stored(book_name_, *now);
      break;
    case Change::Kind::kModify:
      if (before && (!now || *now != *before)) book.Removed(book_name_, *before);
      if (now && (!before || *now != *before)) book.Stored(book_name_, *now);
      break;
    case Change::Kind::kDelete:
      if (before) book.Removed(book_name_, *before);
      break;
  }
}

TableCopy::Pass TableCopy::SendLog(const std::optional<OwnRow>& own) {
  Pass pass;
  ApplyResult& result = pass.result;
  // Changes sent in the open transaction; they count only once it commits.
  std::vector<uint64_t> in_transaction;
  std::vector<const Change*> sent_in_transaction;
  size_t statements = 0;
  bool only_inserts = true;
  for (const Change& change : log_) {
    if (change.kind == Change::Kind::kModify && change.row->Unchanged()) continue;
    ++statements;
    only_inserts = only_inserts && change.kind == Change::Kind::kInsert;
  }
  // One new row is one statement that commits by itself. An UPDATE or DELETE always goes in a
  // transaction, so that one matching more than one row can be rolled back.
  const bool outer = Db().in_transaction();
  const bool single = !outer && statements == 1 && only_inserts;
  const bool own_transaction = !outer && !single;
  if (own_transaction) Db().Begin();
  try {
    for (const Change& change : log_) {
      if (change.kind == Change::Kind::kModify && change.row->Unchanged()) {
        pass.accepted.push_back(change.id);  // its values ended where they began
        continue;
      }
      ++result.sent;
      const bool mine = own && own->change_id == change.id;
      uint64_t matched = 0;
      std::optional<db::Error> refusal;
      for (int tries = 0;; ++tries) {
        std::optional<KeyClaim> claim;
        if (mine) {
          if (std::optional<int64_t> key = ClaimKey(*change.row, own->key_column)) {
            claim.emplace(*keys_, book_name_, *key);
          }
        }
        Statement st = BuildStatement(change);
        // A row that commits by itself moves the kept count as it does, before the book learns
        // its key (the claim lets go of it).
        std::optional<TableOpenings::CountMove> move;
        if (single) move.emplace(*openings_, book_name_, CountDelta(change));
        bool landed = false;
        try {
          matched = Db().Execute(st.sql, st.params, st.blob);
          landed = true;
        } catch (const db::Error& e) {
          if (db::ShowsOtherColumns(e.code())) openings_->ColumnsChanged(book_name_);
          // The statement commits by itself and its answer never came: it may be stored.
          if (single && db::InDoubt(e.code())) {
            const unsigned long session = Db().server_thread_id();  // the lost one's, until reused
            switch (SettleInDoubt(Db(), table_, columns_, unique_key_, {&change}, session,
                                  kInDoubtWait)) {
              case Landed::kStored:
                landed = true;
                matched = 1;
                break;
              case Landed::kNotStored:
                throw;
              case Landed::kUnknown:
                throw OutcomeUnknown(e);
            }
          }
          if (!landed) {
            if (mine && PrimaryKeyTaken(e)) NoteKeyTaken(*change.row, own->key_column);
            if (mine && PrimaryKeyTaken(e) && tries < kKeyRetries &&
                Rekey(*change.row, own->key_column)) {
              continue;  // a duplicate key ends only its statement
            }
            if (!StatementOnly(e, single)) throw;
            refusal = e;
            break;
          }
        }
        if (move) move->Committed();
        // Committed by itself: known to the book before the claim on its key is let go.
        if (single && claim) {
          claim->MarkStored();
        } else if (single) {
          NoteStored(change);
        }
        break;
      }
      if (refusal) {
        result.refusals.push_back({change.id, refusal->what(), refusal->code()});
        continue;
      }
      if (change.kind != Change::Kind::kInsert && matched == 0) {
        result.refusals.push_back({change.id, "Record not found or changed by another user", 0});
      } else if (change.kind != Change::Kind::kInsert && matched > 1) {
        constexpr char kMoreThanOne[] = "Update affected more than 1 record.";
        Db().Rollback();
        // What the rollback undid was never accepted: those changes stay pending, each refused
        // with the reason. The rest of the log goes on in a transaction of its own.
        for (uint64_t id : in_transaction) {
          result.refusals.push_back(
              {id, std::string("rolled back with the transaction: ") + kMoreThanOne, 0});
        }
        result.refusals.push_back({change.id, kMoreThanOne, 0});
        in_transaction.clear();
        sent_in_transaction.clear();
        if (own_transaction) Db().Begin();
      } else {
        in_transaction.push_back(change.id);
        sent_in_transaction.push_back(&change);
      }
    }
    if (own_transaction && Db().in_transaction()) {
      int64_t moved = 0;
      for (const Change* c : sent_in_transaction) moved += CountDelta(*c);
      TableOpenings::CountMove move(*openings_, book_name_, moved);
      try {
        Db().Commit();
      } catch (const db::Error& e) {
        // The COMMIT went and its answer never came: the transaction may be stored.
        if (!db::InDoubt(e.code()) || sent_in_transaction.empty()) throw;
        const unsigned long session = Db().server_thread_id();
        switch (SettleInDoubt(Db(), table_, columns_, unique_key_, sent_in_transaction, session,
                              kInDoubtWait)) {
          case Landed::kStored:
            break;
          case Landed::kNotStored:
            throw;
          case Landed::kUnknown:
            throw OutcomeUnknown(e);
        }
      }
      move.Committed();
      for (const Change* c : sent_in_transaction) NoteStored(*c);
    }
  } catch (...) {
    if (own_transaction && Db().in_transaction()) {
      try {
        Db().Rollback();
      } catch (const db::Error&) {
        // the transaction is gone either way
      }
    }
    throw;
  }
  pass.accepted.insert(pass.accepted.end(), in_transaction.begin(), in_transaction.end());
  return pass;
}

void TableCopy::TakeBack(const std::vector<uint64_t>& accepted_ids) {
  const std::unordered_set<uint64_t> accepted(accepted_ids.begin(), accepted_ids.end());
  for (auto it = log_.begin(); it != log_.end();) {
    if (!accepted.contains(it->id)) {
      ++it;
      continue;
    }
    auto pending = pending_.find(it->row);
    RowIt row = pending->second.row;
    pending_.erase(pending);
    if (it->kind == Change::Kind::kDelete || !loaded_) {
      // A deleted row goes; before the rows are read, an accepted row is the database's to hold.
      Unindex(*row);
      rows_.erase(row);
    } else {
      row->original.clear();  // what it holds now is what the database holds
    }
    it = log_.erase(it);
  }
}

void TableCopy::CheckRoomForAChange() const {
  if (log_.size() >= kMaxPendingChanges) {
    throw DatabaseError("The copy holds " + std::to_string(log_.size()) +
                        " changes the database has not accepted; apply them first");
  }
}

}  // namespace dataset
