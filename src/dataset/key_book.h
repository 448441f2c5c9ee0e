#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace dataset {

/// What the server knows of the keys of each table: the new rows' keys its storing calls are
/// sending right now, and the keys it stored lately, each with the moment it did. A key stored
/// after a copy read its row count is taken for that copy's calls: they move to a free key at
/// once instead of learning it from a refused INSERT and asking for the largest key. What the
/// book says is only ever a first guess; the database still decides (a refusal moves the row as
/// before). A copy's own keys follow its row count as before whenever no call of this server
/// stored that key after the copy read its count, so a client on its own keeps its keys.
///
/// One book serves every table copy of a server; the server container makes it. Tables are
/// named as "<database target>/<table>". Thread-safe.
class KeyBook {
 public:
  KeyBook() = default;
  KeyBook(const KeyBook&) = delete;
  KeyBook& operator=(const KeyBook&) = delete;

  /// The moment now, for a copy about to read its row count (or its rows).
  uint64_t Now();

  /// Claims `key` for a row about to be sent, or when another call is sending it or this server
  /// stored it after `since`, the first key past the largest stored since then that is neither.
  int64_t Claim(const std::string& table, int64_t key, uint64_t since);
  /// Lets go of a claimed key; `stored`: its row is committed (as Stored, under the same lock).
  void Release(const std::string& table, int64_t key, bool stored = false);
  /// The database now holds a row of `key` (committed).
  void Stored(const std::string& table, int64_t key);
  /// The database no longer holds the row of `key` (a delete committed).
  void Removed(const std::string& table, int64_t key);
  /// Whether a call of this server stored `key` lately (among the keys the book remembers).
  bool StoredHere(const std::string& table, int64_t key);

 private:
  /// Keys stored lately, at most this many per table; an older one is forgotten, and a call
  /// that would have needed it learns of it from the database.
  static constexpr size_t kRemembered = 4096;
  /// How many of the latest stores the largest key is looked for among.
  static constexpr size_t kLargestAmong = 256;

  struct Keys {
    std::unordered_set<int64_t> claimed;
    /// Key to the moment it was stored; `order` holds the same stores oldest first.
    std::unordered_map<int64_t, uint64_t> stored;
    std::deque<std::pair<int64_t, uint64_t>> order;

    bool StoredSince(int64_t key, uint64_t since) const;
    int64_t LargestSince(uint64_t since) const;
    void Add(int64_t key, uint64_t at);
  };

  std::mutex mutex_;
  /// Moved by Now outside the lock, by a store under it: each moment is handed out once.
  std::atomic<uint64_t> clock_ = 0;
  std::unordered_map<std::string, Keys> tables_;
};

/// A claimed key, given back to its book when the statement that sends it is done.
class KeyClaim {
 public:
  KeyClaim(KeyBook& book, const std::string& table, int64_t key)
      : book_(&book), table_(&table), key_(key) {}
  KeyClaim(const KeyClaim&) = delete;
  KeyClaim& operator=(const KeyClaim&) = delete;
  ~KeyClaim() { book_->Release(*table_, key_, stored_); }
  /// The row of the key is committed: the book learns it as the claim goes.
  void MarkStored() { stored_ = true; }

 private:
  KeyBook* book_;
  const std::string* table_;
  int64_t key_;
  bool stored_ = false;
};

}  // namespace dataset
