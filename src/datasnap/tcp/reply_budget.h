#pragma once

#include <atomic>
#include <cstddef>
#include <map>

#include "datasnap/tcp/row_codec.h"

namespace datasnap::tcp {

/// The reply bytes that every DBX connection of a server (TCP/IP and tunnel) has left for its
/// clients to fetch, against one cap, so that many connections cannot together hold what each
/// may hold alone. The server container makes one and hands it to every connection.
class ReplyBudget {
 public:
  ReplyBudget() = default;
  ReplyBudget(const ReplyBudget&) = delete;
  ReplyBudget& operator=(const ReplyBudget&) = delete;

  /// The most all connections may leave unfetched at once.
  void set_cap(size_t bytes) { cap_.store(bytes, std::memory_order_relaxed); }
  size_t cap() const { return cap_.load(std::memory_order_relaxed); }
  size_t used() const { return used_.load(std::memory_order_relaxed); }

  /// Takes `bytes` from the budget; false, taking nothing, when they do not fit.
  bool TryCharge(size_t bytes);
  void Release(size_t bytes) { used_.fetch_sub(bytes, std::memory_order_relaxed); }

 private:
  std::atomic<size_t> used_{0};
  std::atomic<size_t> cap_{size_t{1} << 30};
};

/// The reply values of one command that its client has yet to pull, by ordinal; the bytes
/// still to send are charged to `budget` while they are held (null: to no shared budget).
class PendingReplies {
 public:
  explicit PendingReplies(ReplyBudget* budget) : budget_(budget) {}
  ~PendingReplies() { clear(); }
  PendingReplies(const PendingReplies&) = delete;
  PendingReplies& operator=(const PendingReplies&) = delete;

  /// Holds `values` (each whole, from its offset on); false, holding none of them, when the
  /// budget cannot take their bytes.
  bool Hold(std::vector<PendingValue>& values);
  /// The value of `ordinal`, or null.
  PendingValue* Find(size_t ordinal);
  /// `n` more bytes of the value of `ordinal` went to the client; a value sent whole goes.
  void Sent(size_t ordinal, size_t n);
  void clear();
  /// The bytes still to send.
  size_t bytes() const { return bytes_; }

 private:
  void Release(size_t n) {
    if (budget_) budget_->Release(n);
  }

  ReplyBudget* budget_;
  std::map<size_t, PendingValue> values_;
  size_t bytes_ = 0;
};

}  // namespace datasnap::tcp
