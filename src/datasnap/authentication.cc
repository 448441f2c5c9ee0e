/*
 * Decides whether a login may be tried, runs the password check and makes addresses that keep
 * failing wait longer. Login asks LoginThrottle for a wait still owed, counts the attempt against
 * its address, takes a slot of HashGate for the check and tells the throttle the result. The rank
 * the throttle derives from an address's failures and successes decides whether the gate refuses
 * it, queues it or lets it go ahead. Throttle, gate and the count of running checks each have
 * their own mutex. ParseBasicCredentials stands apart and takes user and password from an HTTP
 * Basic header.
 */
#include "datasnap/authentication.h"

#include <algorithm>
#include <cstdio>
#include <thread>

#include "logging/log.h"
#include "rtl/ascii.h"

namespace datasnap {

// Forgives one failure per full decay period since the last event, computed on reading: a count of
// 5 after two and a half periods reads as 3. A decay of zero or less switches forgiving off.
// Callers hold the lock.
int LoginThrottle::Decayed(const Entry& e, Clock::time_point now) const {
  if (options_.decay.count() <= 0) return e.count;
  const auto steps = (now - e.last) / options_.decay;
  return steps >= e.count ? 0 : e.count - static_cast<int>(steps);
}

std::chrono::milliseconds LoginThrottle::Fail(const std::string& address, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(address);
  if (it == entries_.end()) {
    if (entries_.size() >= options_.max_addresses) {
      // A full table first drops every address whose failures have decayed to nothing. If that
      // frees no room, the entry with the oldest last event goes.
      for (auto e = entries_.begin(); e != entries_.end();) {
        e = Decayed(e->second, now) == 0 ? entries_.erase(e) : std::next(e);
      }
      if (entries_.size() >= options_.max_addresses && !entries_.empty()) {
        entries_.erase(std::min_element(
            entries_.begin(), entries_.end(),
            [](const auto& a, const auto& b) { return a.second.last < b.second.last; }));
      }
    }
    it = entries_.emplace(address, Entry{0, now, {}, false}).first;
  }
  Entry& e = it->second;
  e.count = std::min(Decayed(e, now) + 1, 64);
  e.last = now;
  if (e.count <= options_.free_failures) return std::chrono::milliseconds(0);
  std::chrono::milliseconds delay = options_.first_delay;
  // With 3 free failures and a first delay of 1 s, the fourth failure costs 1 s, the fifth 2 s and
  // the sixth 4 s. Stopping at max_delay keeps the doubling from running on; the min below trims
  // the last step.
  for (int i = options_.free_failures + 1; i < e.count && delay < options_.max_delay; ++i) {
    delay *= 2;
  }
  delay = std::min(delay, options_.max_delay);
  e.until = std::max(e.until, now + delay);
  const Clock::rep until = e.until.time_since_epoch().count();
  if (until > latest_until_.load(std::memory_order_relaxed)) {
    latest_until_.store(until, std::memory_order_release);  // under the lock: only grows
  }
  return delay;
}

std::chrono::milliseconds LoginThrottle::Owed(const std::string& address,
                                              Clock::time_point now) const {
  // Lets the usual case through without the lock. latest_until_ is never lowered, so after a
  // Succeed it may send a caller to the lock needlessly, but it does not hide a back-off.
  if (now.time_since_epoch().count() >= latest_until_.load(std::memory_order_acquire)) {
    return std::chrono::milliseconds(0);  // no address is in back-off
  }
  std::lock_guard lock(mutex_);
  auto it = entries_.find(address);
  if (it == entries_.end() || it->second.until <= now) return std::chrono::milliseconds(0);
  // Rounded up, so that a refusal never comes before the back-off is over.
  return std::chrono::ceil<std::chrono::milliseconds>(it->second.until - now);
}

// Lower goes first at the gate: -1 for an address that has logged in and has no failures left, 0
// for one without a record or history, otherwise the number of failures.
int LoginThrottle::Rank(const std::string& address, Clock::time_point now) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(address);
  if (it == entries_.end()) return 0;
  const int failures = Decayed(it->second, now);
  return failures == 0 && it->second.good ? -1 : failures;
}

void LoginThrottle::Succeed(const std::string& address, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(address);
  if (it == entries_.end()) {
    if (entries_.size() >= options_.max_addresses) return;  // room is kept for the failing
    it = entries_.emplace(address, Entry{0, now, {}, true}).first;
  }
  // Replaces the whole entry, which also ends a back-off still running.
  it->second = Entry{0, now, {}, true};
}

bool HashGate::Enter(int rank) {
  std::unique_lock lock(mutex_);
  if (rank > 0) {
    // An address with recent failures does not wait, and leaves the kept slots alone.
    if (busy_ >= slots_ || failing_busy_ >= failing_slots_ || !waiting_.empty()) return false;
    ++busy_;
    ++failing_busy_;
    return true;
  }
  if (busy_ < slots_ && waiting_.empty()) {
    ++busy_;
    return true;
  }
  // As many unknown addresses may queue as there are slots; further ones are refused. Rank -1 is
  // not limited here.
  if (rank == 0 && std::count_if(waiting_.begin(), waiting_.end(), [](const auto& w) {
                     return w.first == 0;
                   }) >= static_cast<std::ptrdiff_t>(slots_)) {
    return false;
  }
  // Pairs compare by rank, then by ticket: {-1, 7} goes before {0, 3}, and equal ranks go in order
  // of arrival.
  const std::pair<int, uint64_t> me{rank, next_ticket_++};
  waiting_.push_back(me);
  freed_.wait(lock, [&] {
    return busy_ < slots_ && *std::min_element(waiting_.begin(), waiting_.end()) == me;
  });
  waiting_.erase(std::find(waiting_.begin(), waiting_.end(), me));
  ++busy_;
  // Waiters that woke while this one was still in front have gone back to sleep, so with another
  // slot free they must be woken again.
  if (busy_ < slots_ && !waiting_.empty()) freed_.notify_all();
  return true;
}

// Takes the rank given to Enter; another one would put failing_busy_ out of step.
void HashGate::Leave(int rank) {
  {
    std::lock_guard lock(mutex_);
    --busy_;
    if (rank > 0) --failing_busy_;
  }
  freed_.notify_all();
}

Authentication::Authentication(const PasswordCheck* users) : Authentication(users, Options()) {}

// Slots are limited by the option and by the processor count, which counts as 1 when reported as
// 0. The outer max keeps at least one slot, without which nobody could enter.
Authentication::Authentication(const PasswordCheck* users, Options options)
    : users_(users),
      options_(options),
      throttle_(options.throttle),
      gate_(
          std::max<size_t>(1, std::min<size_t>(options.max_parallel_checks,
                                               std::max(1u, std::thread::hardware_concurrency()))),
          options.kept_checks) {}

// Counts as a failure of the peer. Fail alone may return less than an earlier back-off still has
// to run, so the longer wait is given.
std::chrono::milliseconds Authentication::UnknownSession(const std::string& peer) {
  return std::max(throttle_.Owed(peer), throttle_.Fail(peer));
}

size_t LoginThrottle::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

Authentication::Outcome Authentication::Login(std::string_view user, std::string_view password,
                                              const std::string& peer, std::string_view transport) {
  // Without a password check, the outcome is the same as for a verified login.
  if (!users_) return {};
  const auto now = LoginThrottle::Clock::now();
  // An address in back-off is refused before anything is checked: its wait is what is left.
  if (std::chrono::milliseconds owed = throttle_.Owed(peer, now); owed.count() > 0) {
    ReportLoginFailure(peer, user, transport);
    return {false, owed};
  }
  const Outcome busy{false, options_.throttle.first_delay};
  {
    std::lock_guard lock(checks_mutex_);
    int& running = checks_[peer];
    if (running >= options_.max_checks_per_address) {
      ReportLoginFailure(peer, user, transport);
      return busy;
    }
    ++running;
  }
  // Undoes the count on every way out, exceptions included, and removes the entry at zero so that
  // the map holds only addresses with attempts under way.
  struct Running {
    Authentication& a;
    const std::string& peer;
    ~Running() {
      std::lock_guard lock(a.checks_mutex_);
      auto it = a.checks_.find(peer);
      if (it != a.checks_.end() && --it->second <= 0) a.checks_.erase(it);
    }
  } running{*this, peer};
  // Looked at again now that the attempt is counted: a failure of the address meanwhile may
  // have begun its back-off.
  if (std::chrono::milliseconds owed = throttle_.Owed(peer); owed.count() > 0) {
    ReportLoginFailure(peer, user, transport);
    return {false, owed};
  }
  // An address that has failed before is checked only when a slot not kept for others is free
  // right now.
  const int rank = throttle_.Rank(peer, now);
  if (!gate_.Enter(rank)) {
    ReportLoginFailure(peer, user, transport);
    return busy;
  }
  bool ok = false;
  // A check that throws gives its slot back but counts neither as success nor as failure.
  try {
    ok = users_->Verify(user, password);
  } catch (...) {
    gate_.Leave(rank);
    throw;
  }
  gate_.Leave(rank);
  if (ok) {
    throttle_.Succeed(peer);
    return {};
  }
  ReportLoginFailure(peer, user, transport);
  return {false, throttle_.Fail(peer)};
}

void ReportLoginFailure(std::string_view peer, std::string_view user, std::string_view transport) {
  // The name is the client's text: cut, and its control characters and quotes replaced, so that
  // it cannot forge lines of the log. A client failing on purpose is throttled like any refusal.
  static spdlog::logger& log = logging::Get("auth");
  static logging::Throttle throttle(100);
  std::string name = logging::Printable(user.substr(0, 128));
  for (char& c : name) {
    if (c == '"') c = '?';
  }
  logging::Throttled(log, spdlog::level::warn, throttle,
                     "login refused over " + std::string(transport) + " from " + std::string(peer) +
                         " for user \"" + name + "\"");
}

namespace {

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

// Writes user and password only on success. Padding may be absent, but nothing except "=" may
// follow it.
bool ParseBasicCredentials(std::string_view header, std::string& user, std::string& password) {
  while (!header.empty() && header.front() == ' ') header.remove_prefix(1);
  constexpr std::string_view kScheme = "Basic";
  if (header.size() <= kScheme.size() || !rtl::EqualsNoCase(header.substr(0, 5), kScheme) ||
      header[kScheme.size()] != ' ') {
    return false;
  }
  header.remove_prefix(kScheme.size());
  while (!header.empty() && header.front() == ' ') header.remove_prefix(1);
  while (!header.empty() && header.back() == ' ') header.remove_suffix(1);
  std::string decoded;
  uint32_t bits = 0;
  int nbits = 0;
  size_t padding = 0;
  for (char c : header) {
    if (c == '=') {
      ++padding;
      continue;
    }
    int v = Base64Value(c);
    if (v < 0 || padding > 0) return false;
    // Six bits come in per character and a byte leaves once eight are there: "YTpi" becomes "a:b".
    bits = bits << 6 | static_cast<uint32_t>(v);
    nbits += 6;
    if (nbits >= 8) {
      nbits -= 8;
      decoded.push_back(static_cast<char>((bits >> nbits) & 0xff));
    }
  }
  if (padding > 2) return false;
  // Split at the first colon, so a password may contain colons and a user name cannot.
  size_t colon = decoded.find(':');
  if (colon == std::string::npos) return false;
  user = decoded.substr(0, colon);
  password = decoded.substr(colon + 1);
  return true;
}

}  // namespace datasnap
