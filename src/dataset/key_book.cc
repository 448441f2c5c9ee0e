/*
 * Keeps, per table, the keys being sent and those stored lately, so that Claim can hand out a key
 * no other call is using. A caller takes `since` from Now, claims, sends its row, then releases.
 * Claims and stores meet in `tables_` under one mutex, and one rising clock orders the stores.
 */
#include "dataset/key_book.h"

#include <algorithm>

namespace dataset {

uint64_t KeyBook::Now() { return ++clock_; }

int64_t KeyBook::Claim(const std::string& table, int64_t key, uint64_t since) {
  std::lock_guard<std::mutex> lock(mutex_);
  Keys& keys = tables_[table];
  if (!keys.claimed.contains(key) && !keys.StoredSince(key, since)) {
    keys.claimed.insert(key);
    return key;
  }
  // If 11 and 12 were stored after `since`, a claim of 11 starts looking at 13, and a claimed 13
  // moves it on to 14.
  int64_t next = std::max(key + 1, keys.LargestSince(since) + 1);
  while (keys.claimed.contains(next) || keys.StoredSince(next, since)) ++next;
  keys.claimed.insert(next);
  return next;
}

void KeyBook::Release(const std::string& table, int64_t key, bool stored) {
  std::lock_guard<std::mutex> lock(mutex_);
  Keys& keys = tables_[table];
  if (stored) keys.Add(key, ++clock_);
  keys.claimed.erase(key);
}

void KeyBook::Stored(const std::string& table, int64_t key) {
  std::lock_guard<std::mutex> lock(mutex_);
  tables_[table].Add(key, ++clock_);
}

void KeyBook::Removed(const std::string& table, int64_t key) {
  std::lock_guard<std::mutex> lock(mutex_);
  tables_[table].stored.erase(key);
}

bool KeyBook::StoredHere(const std::string& table, int64_t key) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = tables_.find(table);
  return it != tables_.end() && it->second.stored.contains(key);
}

bool KeyBook::Keys::StoredSince(int64_t key, uint64_t since) const {
  auto it = stored.find(key);
  return it != stored.end() && it->second > since;
}

int64_t KeyBook::Keys::LargestSince(uint64_t since) const {
  int64_t largest = 0;
  size_t looked = 0;
  for (auto it = order.rbegin(); it != order.rend() && looked < kLargestAmong; ++it, ++looked) {
    // `order` runs oldest first, so walking back, the first store not after `since` ends the
    // search.
    if (it->second <= since) break;
    // Removed leaves its key in `order`; asking `stored` again skips it.
    if (StoredSince(it->first, since)) largest = std::max(largest, it->first);
  }
  return largest;
}

void KeyBook::Keys::Add(int64_t key, uint64_t at) {
  stored[key] = at;
  order.emplace_back(key, at);
  while (order.size() > kRemembered) {
    auto [old_key, old_at] = order.front();
    order.pop_front();
    auto it = stored.find(old_key);
    // A key stored again has a newer moment in `stored`; its old entry must not erase that.
    if (it != stored.end() && it->second == old_at) stored.erase(it);
  }
}

}  // namespace dataset
