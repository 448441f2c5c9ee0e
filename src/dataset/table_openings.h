#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "db/connection.h"
#include "rtl/shared_read.h"

namespace dataset {

/// What opening a copy takes: the columns and the row count, with the moment (by the key book's
/// clock) just before the count was taken.
struct Opening {
  std::vector<db::Column> columns;
  int64_t count = 0;
  uint64_t snapshot = 0;
  /// The moment (by the same clock) just before the count was last read from the database;
  /// since then it moved by this process's commits alone.
  uint64_t counted_at = 0;
};

/// The server's state per table, shared by every copy of that table; the server's runtime makes
/// one for all of them. Tables are named as "<database target>/<table>", as in the key book.
///
/// The row count of each table is kept here: counted once, when a copy of the table first
/// opens, then moved by every change of this process as it commits (CountMove), so that a copy
/// opening later takes it with no statement. Other writers (other processes, SQL typed by hand)
/// are not seen that way: the count is read again in the background, on a connection of its
/// own, never on a call's path — once another writer shows (OtherWriter), and at the latest
/// `refresh` after the last read. Thread-safe.
class TableOpenings {
  struct Table;

 public:
  struct Options {
    /// The longest a kept count goes without being read again; zero: only after another writer
    /// showed.
    std::chrono::seconds refresh{300};
    /// How long the columns a copy read serve the copies opened after it; zero: each copy reads
    /// them. A change of the table's columns is seen by copies opened this long after it at the
    /// latest, at once after a statement failed for it (ColumnsChanged).
    std::chrono::milliseconds columns_kept{1000};
  };
  /// Reads after another writer showed wait this long since the last read ended, and at least
  /// this many times as long as that read took, so that the counting costs the database at most
  /// a tenth of one thread however often other writers show.
  static constexpr std::chrono::seconds kShortestGap{1};
  static constexpr int kGapPerReadTime = 10;

  TableOpenings() : TableOpenings(Options{}) {}
  explicit TableOpenings(Options options);
  /// Stops the background reads; one under way is waited for.
  ~TableOpenings();
  TableOpenings(const TableOpenings&) = delete;
  TableOpenings& operator=(const TableOpenings&) = delete;

  /// How a copy reads what it needs, on its own connection: `columns`, always; `count` only the
  /// first time the table is opened (or until a first count succeeded); `now`, the key book's
  /// clock, just before the count is taken. The first count's `now` is kept for the background
  /// reads, so what it reads must outlive this object.
  struct Reads {
    std::function<std::vector<db::Column>()> columns;
    std::function<int64_t()> count;
    std::function<uint64_t()> now;
  };
  /// The opening of `table`. The columns are the ones read last if that read began less than
  /// `columns_kept` ago; otherwise copies of the table opened at once share one read of them,
  /// begun after each of them asked (rtl::SharedRead). The count is the kept one once there is
  /// one.
  Opening Open(const std::string& table, const Reads& reads);

  /// The kept count of `table`; nothing before it was first counted.
  std::optional<int64_t> Count(const std::string& table);

  /// A change of `table` that moves its row count by `by` is about to be committed (the
  /// COMMIT, or a statement that commits by itself): the count moves only once Committed says
  /// so, and a read of the count running meanwhile knows it may or may not see the change.
  class CountMove {
   public:
    CountMove(TableOpenings& openings, const std::string& table, int64_t by);
    ~CountMove() { End(false); }
    CountMove(const CountMove&) = delete;
    CountMove& operator=(const CountMove&) = delete;
    /// The change is committed: the count moves now.
    void Committed() { End(true); }

   private:
    void End(bool committed);
    TableOpenings* openings_;
    Table* table_;
    int64_t by_;
    bool ended_ = false;
  };

  /// A statement on `table` failed in a way that shows its columns differ from the ones kept
  /// (a column or the table unknown, a column that must have a value): the next copy reads them.
  void ColumnsChanged(const std::string& table);

  /// A key of `table` was taken that this process did not store: another writer is there, and
  /// the count is read again in the background soon.
  void OtherWriter(const std::string& table);

  /// Starts the background reads, on connections made with `params` (one at a time, kept
  /// between reads); tables of another database target are never read again.
  void StartReading(const db::ConnectParams& params);
  /// Reads the count of every table counted so far now, on this thread, and lets the next copy of
  /// each table read its columns (with the background
  /// reads' connection, made here when there is none yet: StartReading first). For tests and
  /// tools; a server leaves it to the background.
  void ReadNow();
  /// Reads of counts finished so far (first counts not included), and the last one's failure.
  uint64_t reads() const;
  std::string last_failure() const;

 private:
  using Clock = std::chrono::steady_clock;
  /// What is kept of one table; made on first use, kept as long as this object.
  struct Table {
    std::string target;  ///< the database target the name begins with
    std::string name;    ///< the table's own name
    rtl::SharedRead<std::vector<db::Column>> columns;
    /// Under count_mutex_: the columns read last, and when that read began.
    std::shared_ptr<const std::vector<db::Column>> kept_columns;
    Clock::time_point columns_at{};
    rtl::SharedRead<Opening> first;  ///< the first count, with the columns
    // Under count_mutex_:
    bool counted = false;
    int64_t count = 0;
    /// The clock's moment before the count was last read, and the clock.
    uint64_t counted_at = 0;
    std::function<uint64_t()> now;
    /// Another writer showed since the last read.
    bool stale = false;
    Clock::time_point read_at{};
    Clock::duration read_took{};
    /// Commits under way (begun, not ended) and, while a read runs, what they make uncertain.
    int committing = 0;
    bool reading = false;
    /// Changes of commits under way when the read began or begun since (each may or may not be
    /// in what the read sees), and the net move of those that ended since it began.
    int64_t uncertain = 0;
    int64_t moved_while_reading = 0;
  };
  Table& Of(const std::string& table);
  /// Keeps `columns` as the table's, read by a read asked for at `asked`.
  void Keep(Table& t, const std::vector<db::Column>& columns, Clock::time_point asked);
  /// Reads the count of `t` again on the reading connection (under read_mutex_); a failure is
  /// kept as last_failure() and thrown on when `rethrow`.
  void Read(Table& t, bool rethrow);
  /// Tables due for a read now, and the moment the next one will be when none is.
  std::vector<Table*> Due(Clock::time_point now, Clock::time_point& next);
  void Loop();

  const Options options_;

  /// Most calls find their table there already and take the lock shared.
  std::shared_mutex mutex_;
  std::unordered_map<std::string, std::unique_ptr<Table>> tables_;

  /// The counts and what the background reader waits on.
  mutable std::mutex count_mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  /// The tables counted so far, which the background reads again.
  std::vector<Table*> counted_;
  uint64_t reads_ = 0;
  std::string last_failure_;

  /// The reading connection and what makes it; one read at a time.
  std::mutex read_mutex_;
  std::optional<db::ConnectParams> params_;
  std::unique_ptr<db::Connection> reader_;
  std::thread thread_;
};

}  // namespace dataset
