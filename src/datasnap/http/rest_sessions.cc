/*
 * Keeps live sessions in one hash map, with their keys also in lists ordered by last use: one over
 * all sessions and one for each address. Open drops expired sessions, evicts one if a limit is
 * reached, then enters a randomly drawn key in the map and lists together. Renew and Close both go
 * through Use, which moves a live key to the back of its lists or removes it. One mutex guards the
 * map and all lists.
 */
#include "datasnap/http/rest_sessions.h"

#include <algorithm>
#include <charconv>
#include <iterator>

#include "datasnap/http/http_policy.h"
#include "datasnap/http/random_source.h"

namespace datasnap::http {
namespace {

constexpr uint64_t kPartBase = 1000000;  // packs the three parts in one number

}  // namespace

RestSessions::RestSessions(std::shared_ptr<const Clock> clock, std::chrono::milliseconds timeout,
                           size_t max_sessions, size_t max_per_address)
    : clock_(clock ? std::move(clock) : Clock::Steady()),
      timeout_(timeout),
      max_sessions_(max_sessions),
      max_per_address_(max_per_address) {}

// Packs the parts as digits in base 1000000, the first part highest: 12.345.6 gives
// 12000345000006. Whether such a session exists is not checked here.
std::optional<RestSessions::Key> RestSessions::Parse(std::string_view id) {
  Key key = 0;
  for (int part = 0; part < http_policy::kSessionIdParts; ++part) {
    // The last part takes all that is left, so a surplus dot lands among its digits, where
    // from_chars stops early and the id is refused.
    size_t end = part + 1 < http_policy::kSessionIdParts ? id.find('.') : id.size();
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view digits = id.substr(0, end);
    // Our ids never have a sign or a leading zero, so one text names one session.
    if (digits.empty() || digits.size() > 6 || digits.front() < '1' || digits.front() > '9') {
      return std::nullopt;
    }
    uint32_t value = 0;
    auto res = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (res.ec != std::errc() || res.ptr != digits.data() + digits.size()) return std::nullopt;
    key = key * kPartBase + value;
    id.remove_prefix(std::min(id.size(), end + 1));
  }
  return key;
}

std::string RestSessions::Format(Key key) {
  std::string out;
  for (Key div = kPartBase * kPartBase; div >= 1; div /= kPartBase) {
    if (!out.empty()) out += '.';
    out += std::to_string((key / div) % kPartBase);
  }
  return out;
}

// A session idle for exactly the timeout already counts as expired.
bool RestSessions::Alive(Clock::TimePoint last_use, Clock::TimePoint now) const {
  return now - last_use < timeout_;
}

// The map entry goes last because it holds the iterators that unlink the key from both lists. An
// address's list is removed with its last key, so a pointer to it must be looked up again after
// this call.
void RestSessions::EraseLocked(Key key, Gone& gone) {
  auto it = sessions_.find(key);
  if (it == sessions_.end()) return;
  if (it->second.client) gone.push_back(std::move(it->second.client));
  by_use_.erase(it->second.place);
  if (!it->second.address.empty()) {
    auto own = by_address_.find(it->second.address);
    own->second.erase(it->second.address_place);
    if (own->second.empty()) by_address_.erase(own);
  }
  sessions_.erase(it);
}

void RestSessions::DropExpiredLocked(Clock::TimePoint now, Gone& gone) {
  while (!by_use_.empty()) {
    auto it = sessions_.find(by_use_.front());
    if (Alive(it->second.last_use, now)) return;
    EraseLocked(it->first, gone);
  }
}

std::string RestSessions::Open(std::string_view address) {
  Gone gone;  // released after the lock
  // Locals are destroyed in reverse order, so the lock must be declared after `gone` for clients
  // to be released outside it.
  std::lock_guard lock(mutex_);
  Clock::TimePoint now = clock_->Now();
  DropExpiredLocked(now, gone);
  std::list<Key>* own = nullptr;
  if (!address.empty()) own = &by_address_[std::string(address)];
  if (own && max_per_address_ != 0 && own->size() >= max_per_address_) {
    EraseLocked(own->front(), gone);           // the address's own least recently used makes room
    own = &by_address_[std::string(address)];  // the list may have gone with its last session
  } else if (sessions_.size() >= std::max<size_t>(max_sessions_, 1)) {
    EraseLocked(by_use_.front(), gone);
    if (own) own = &by_address_[std::string(address)];
  }
  for (;;) {
    Key key = 0;
    for (int part = 0; part < http_policy::kSessionIdParts; ++part) {
      // Parts start at 1 because Parse refuses a leading zero.
      key = key * kPartBase + SecureRandom(1, http_policy::kSessionIdPartMax);
    }
    if (sessions_.count(key)) continue;
    // The key now enters up to three containers. If one of them throws, the catch blocks take back
    // what was added, so no list names a key without a session.
    by_use_.push_back(key);
    Entry entry{now, std::prev(by_use_.end()), std::string(address), {}, nullptr};
    try {
      if (own) {
        own->push_back(key);
        entry.address_place = std::prev(own->end());
      }
      try {
        sessions_.emplace(key, std::move(entry));
      } catch (...) {
        if (own) own->pop_back();
        throw;
      }
    } catch (...) {
      by_use_.pop_back();
      if (own && own->empty()) by_address_.erase(std::string(address));
      throw;
    }
    return Format(key);
  }
}

bool RestSessions::Use(std::string_view id, Then then) {
  std::optional<Key> key = Parse(id);
  if (!key) return false;
  Gone gone;  // released after the lock
  std::lock_guard lock(mutex_);
  Clock::TimePoint now = clock_->Now();
  auto it = sessions_.find(*key);
  if (it == sessions_.end()) return false;
  const bool alive = Alive(it->second.last_use, now);
  if (alive && then == Then::kRenew) {
    it->second.last_use = now;
    // splice relinks the node without copying it, so the iterators kept in the entry stay valid.
    by_use_.splice(by_use_.end(), by_use_, it->second.place);
    if (!it->second.address.empty()) {
      std::list<Key>& own = by_address_[it->second.address];
      own.splice(own.end(), own, it->second.address_place);
    }
  } else {
    EraseLocked(*key, gone);
  }
  return alive;
}

// Does not renew the session, and leaves an expired one in place. The client is made under the
// lock, so concurrent first calls share one; `address` is ignored once it exists.
std::shared_ptr<Client> RestSessions::ClientOf(std::string_view id, std::string_view address) {
  std::optional<Key> key = Parse(id);
  if (!key) return nullptr;
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(*key);
  if (it == sessions_.end() || !Alive(it->second.last_use, clock_->Now())) return nullptr;
  if (!it->second.client) {
    it->second.client = std::make_shared<Client>(Channel::kRest, std::string(address));
  }
  return it->second.client;
}

bool RestSessions::Renew(std::string_view id) { return Use(id, Then::kRenew); }

bool RestSessions::Close(std::string_view id) { return Use(id, Then::kEnd); }

// A malformed or unknown id gets the full timeout, an expired one still held gets 0. With a
// timeout of 60000 ms and a last use 15000 ms ago, 45000 is left.
std::string RestSessions::Announce(std::string_view id) const {
  int64_t left = timeout_.count();
  if (std::optional<Key> key = Parse(id)) {
    Clock::TimePoint now = clock_->Now();
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(*key);
    if (it != sessions_.end()) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(it->second.last_use +
                                                                      timeout_ - now);
      left = std::max<int64_t>(0, ms.count());
    }
  }
  return http_policy::SessionPragma(id, left);
}

void RestSessions::Sweep() {
  Gone gone;  // released after the lock
  std::lock_guard lock(mutex_);
  DropExpiredLocked(clock_->Now(), gone);
}

// Expired sessions count too until something drops them.
size_t RestSessions::size() const {
  std::lock_guard lock(mutex_);
  return sessions_.size();
}

}  // namespace datasnap::http
