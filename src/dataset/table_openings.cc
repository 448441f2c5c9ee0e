#include "dataset/table_openings.h"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <stdexcept>

namespace dataset {

TableOpenings::TableOpenings(Options options) : options_(options) {}

TableOpenings::~TableOpenings() {
  {
    std::lock_guard lock(count_mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

Opening TableOpenings::Open(const std::string& table, const Reads& reads) {
  Table& t = Of(table);
  const Clock::time_point asked = Clock::now();
  Opening o;
  std::shared_ptr<const std::vector<db::Column>> kept;
  bool counted;
  {
    std::lock_guard lock(count_mutex_);
    counted = t.counted;
    if (counted && t.kept_columns && asked - t.columns_at < options_.columns_kept) {
      // Most openings: everything kept, under one lock. The moment comes before the count, as
      // below.
      kept = t.kept_columns;
      o.snapshot = reads.now();
      o.count = t.count;
      o.counted_at = t.counted_at;
    }
  }
  if (kept) {
    o.columns = *kept;
    return o;
  }
  if (!counted) {
    return t.first.Get([&] {
      Opening first;
      first.columns = reads.columns();
      Keep(t, first.columns, asked);
      first.snapshot = reads.now();
      {
        // Counted by a read that ended after this one was asked for.
        std::lock_guard lock(count_mutex_);
        if (t.counted) {
          first.count = t.count;
          first.counted_at = t.counted_at;
          return first;
        }
      }
      first.count = reads.count();
      first.counted_at = first.snapshot;
      {
        std::lock_guard lock(count_mutex_);
        // No copy of the table has opened before this first count, so none has committed a
        // change the count may miss.
        t.counted = true;
        t.count = first.count;
        t.counted_at = first.snapshot;
        t.now = reads.now;
        t.read_at = Clock::now();
        counted_.push_back(&t);
      }
      wake_.notify_all();
      return first;
    });
  }
  o.columns = t.columns.Get(reads.columns);
  Keep(t, o.columns, asked);
  // The moment before the count: a key stored since then counts as taken for this copy. A
  // change moves the count before the book learns its key, so a count that already holds a
  // row always comes with a moment after that row's key was known, or the key counts as taken.
  o.snapshot = reads.now();
  std::lock_guard lock(count_mutex_);
  o.count = t.count;
  o.counted_at = t.counted_at;
  return o;
}

void TableOpenings::Keep(Table& t, const std::vector<db::Column>& columns,
                         Clock::time_point asked) {
  if (options_.columns_kept.count() <= 0) return;
  auto kept = std::make_shared<const std::vector<db::Column>>(columns);
  std::lock_guard lock(count_mutex_);
  // A read asked for later may have ended first: the later one stands.
  if (t.kept_columns && t.columns_at > asked) return;
  t.kept_columns = std::move(kept);
  t.columns_at = asked;
}

void TableOpenings::ColumnsChanged(const std::string& table) {
  Table& t = Of(table);
  std::lock_guard lock(count_mutex_);
  t.kept_columns = nullptr;
}

std::optional<int64_t> TableOpenings::Count(const std::string& table) {
  Table& t = Of(table);
  std::lock_guard lock(count_mutex_);
  if (!t.counted) return std::nullopt;
  return t.count;
}

TableOpenings::CountMove::CountMove(TableOpenings& openings, const std::string& table, int64_t by)
    : openings_(&openings), table_(&openings.Of(table)), by_(by), ended_(by == 0) {
  if (ended_) return;
  std::lock_guard lock(openings_->count_mutex_);
  table_->committing += std::llabs(by_);
  if (table_->reading) table_->uncertain += std::llabs(by_);
}

void TableOpenings::CountMove::End(bool committed) {
  if (ended_) return;
  ended_ = true;
  std::lock_guard lock(openings_->count_mutex_);
  table_->committing -= std::llabs(by_);
  if (!committed) return;
  table_->count += by_;
  if (table_->reading) table_->moved_while_reading += by_;
}

void TableOpenings::OtherWriter(const std::string& table) {
  Table& t = Of(table);
  {
    std::lock_guard lock(count_mutex_);
    if (t.stale) return;
    t.stale = true;
  }
  wake_.notify_all();
}

void TableOpenings::StartReading(const db::ConnectParams& params) {
  {
    std::lock_guard lock(read_mutex_);
    params_ = params;
    // Its failures are its own, not the server's calls'.
    params_->stats = nullptr;
  }
  if (!thread_.joinable()) thread_ = std::thread([this] { Loop(); });
}

void TableOpenings::ReadNow() {
  std::lock_guard read_lock(read_mutex_);
  if (!params_) throw std::logic_error("TableOpenings::ReadNow before StartReading");
  std::vector<Table*> tables;
  {
    std::shared_lock tables_lock(mutex_);
    std::lock_guard lock(count_mutex_);
    for (auto& [name, t] : tables_) t->kept_columns = nullptr;
    tables = counted_;
  }
  for (Table* t : tables) Read(*t, true);
}

uint64_t TableOpenings::reads() const {
  std::lock_guard lock(count_mutex_);
  return reads_;
}

std::string TableOpenings::last_failure() const {
  std::lock_guard lock(count_mutex_);
  return last_failure_;
}

TableOpenings::Table& TableOpenings::Of(const std::string& table) {
  {
    std::shared_lock lock(mutex_);
    auto it = tables_.find(table);
    if (it != tables_.end()) return *it->second;
  }
  std::unique_lock lock(mutex_);
  auto& entry = tables_[table];
  if (!entry) {
    entry = std::make_unique<Table>();
    // Table names hold no '/'; a target may.
    const size_t slash = table.rfind('/');
    entry->target = slash == std::string::npos ? std::string() : table.substr(0, slash);
    entry->name = slash == std::string::npos ? table : table.substr(slash + 1);
  }
  return *entry;
}

void TableOpenings::Read(Table& t, bool rethrow) {
  std::function<uint64_t()> now;
  {
    std::lock_guard lock(count_mutex_);
    t.reading = true;
    t.uncertain = t.committing;
    t.moved_while_reading = 0;
    now = t.now;
  }
  // Every key this process stored before this moment is in what the read counts.
  const uint64_t moment = now ? now() : 0;
  const Clock::time_point start = Clock::now();
  int64_t read = 0;
  try {
    if (!reader_) reader_ = std::make_unique<db::Connection>(*params_);
    if (reader_->target() != t.target) {
      std::lock_guard lock(count_mutex_);
      t.reading = false;
      t.stale = false;
      t.read_at = Clock::now();
      return;  // not the server's database: moved by this process's changes alone
    }
    read = reader_->CountRows(t.name);
  } catch (const std::exception& e) {
    reader_.reset();
    {
      std::lock_guard lock(count_mutex_);
      t.reading = false;
      t.read_at = Clock::now();
      last_failure_ = e.what();
    }
    if (rethrow) throw;
    return;
  }
  std::lock_guard lock(count_mutex_);
  t.reading = false;
  t.read_at = Clock::now();
  t.read_took = t.read_at - start;
  ++reads_;
  last_failure_.clear();
  if (t.uncertain == 0) {
    // No change of this process committed while the count ran: it is exact.
    t.count = read;
    t.counted_at = moment;
    t.stale = false;
  } else if (std::llabs(read - t.count) > t.uncertain) {
    // More changed than this process's own commits under way can explain: another writer. The
    // count is near; the next read, after the gap, makes it exact.
    t.count = read + t.moved_while_reading;
    t.counted_at = moment;
    t.stale = true;
  }
  // Otherwise the difference may be this process's own commits: the kept count stands.
}

std::vector<TableOpenings::Table*> TableOpenings::Due(Clock::time_point now,
                                                      Clock::time_point& next) {
  std::vector<Table*> due;
  for (Table* t : counted_) {
    Clock::time_point at = Clock::time_point::max();
    if (options_.refresh.count() > 0) at = t->read_at + options_.refresh;
    if (t->stale) {
      const Clock::duration gap =
          std::max<Clock::duration>(kShortestGap, t->read_took * kGapPerReadTime);
      at = std::min(at, t->read_at + gap);
    }
    if (at <= now) {
      due.push_back(t);
    } else {
      next = std::min(next, at);
    }
  }
  return due;
}

void TableOpenings::Loop() {
  std::unique_lock lock(count_mutex_);
  while (!stopping_) {
    Clock::time_point next = Clock::time_point::max();
    std::vector<Table*> due = Due(Clock::now(), next);
    if (due.empty()) {
      if (next == Clock::time_point::max()) {
        wake_.wait(lock);
      } else {
        wake_.wait_until(lock, next);
      }
      continue;
    }
    lock.unlock();
    {
      std::lock_guard read_lock(read_mutex_);
      for (Table* t : due) Read(*t, false);
    }
    lock.lock();
  }
  lock.unlock();
  std::lock_guard read_lock(read_mutex_);
  reader_.reset();
}

}  // namespace dataset
