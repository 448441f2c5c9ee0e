/*
 * Counts the reply bytes still waiting for clients to pull, per command and against one cap shared
 * by connections. Hold charges a value's unsent bytes, Sent gives them back as they go out, and
 * clear gives back the remainder.
 */
#include "datasnap/tcp/reply_budget.h"

#include <algorithm>
#include <utility>

namespace datasnap::tcp {

bool ReplyBudget::TryCharge(size_t bytes) {
  size_t used = used_.load(std::memory_order_relaxed);
  do {
    const size_t cap = this->cap();
    // A cap lowered below what is in use makes used exceed it, and the subtraction would then
    // wrap. Comparing with the difference also avoids overflow in used + bytes.
    if (used > cap || bytes > cap - used) return false;
  } while (!used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
  return true;
}

bool PendingReplies::Hold(std::vector<PendingValue>& values) {
  size_t total = 0;
  for (const PendingValue& v : values) total += v.content.size() - v.offset;
  if (total > 0 && budget_ && !budget_->TryCharge(total)) return false;
  bytes_ += total;
  for (PendingValue& v : values) {
    auto it = values_.find(v.ordinal);
    if (it == values_.end()) {
      values_.emplace(v.ordinal, std::move(v));
      continue;
    }
    // The new value was charged before the old one is released, so both count against the cap for
    // a moment.
    const size_t replaced = it->second.content.size() - it->second.offset;
    bytes_ -= replaced;
    Release(replaced);
    it->second = std::move(v);
  }
  return true;
}

PendingValue* PendingReplies::Find(size_t ordinal) {
  auto it = values_.find(ordinal);
  return it == values_.end() ? nullptr : &it->second;
}

void PendingReplies::Sent(size_t ordinal, size_t n) {
  auto it = values_.find(ordinal);
  if (it == values_.end()) return;
  PendingValue& v = it->second;
  n = std::min(n, v.content.size() - v.offset);
  v.offset += n;
  bytes_ -= n;
  Release(n);
  if (v.offset == v.content.size()) values_.erase(it);
}

void PendingReplies::clear() {
  values_.clear();
  Release(std::exchange(bytes_, 0));
}

}  // namespace datasnap::tcp
