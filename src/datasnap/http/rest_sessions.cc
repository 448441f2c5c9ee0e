#include "datasnap/http/rest_sessions.h"

#include <charconv>

#include "datasnap/http/random_source.h"
#include "datasnap/http/rest_policy.h"

namespace datasnap::http {
namespace {

constexpr uint64_t kPartBase = 1000000;  // packs the three parts in one number

}  // namespace

RestSessions::RestSessions(std::shared_ptr<const Clock> clock, std::chrono::milliseconds timeout,
                           size_t max_sessions)
    : clock_(clock ? std::move(clock) : Clock::Steady()),
      timeout_(timeout),
      max_sessions_(max_sessions) {}

std::optional<RestSessions::Key> RestSessions::Parse(std::string_view id) {
  Key key = 0;
  for (int part = 0; part < rest_policy::kSessionIdParts; ++part) {
    size_t end = part + 1 < rest_policy::kSessionIdParts ? id.find('.') : id.size();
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

bool RestSessions::Alive(Clock::TimePoint last_use, Clock::TimePoint now) const {
  return now - last_use < timeout_;
}

std::string RestSessions::Open() {
  Clock::TimePoint now = clock_->Now();
  std::lock_guard lock(mutex_);
  if (sessions_.size() >= max_sessions_) {
    std::erase_if(sessions_, [&](const auto& entry) { return !Alive(entry.second, now); });
    if (sessions_.size() >= max_sessions_) throw TooManySessions();
  }
  for (;;) {
    Key key = 0;
    for (int part = 0; part < rest_policy::kSessionIdParts; ++part) {
      key = key * kPartBase + SecureRandom(1, rest_policy::kSessionIdPartMax);
    }
    if (sessions_.emplace(key, now).second) return Format(key);
  }
}

bool RestSessions::Renew(std::string_view id) {
  std::optional<Key> key = Parse(id);
  if (!key) return false;
  Clock::TimePoint now = clock_->Now();
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(*key);
  if (it == sessions_.end()) return false;
  if (!Alive(it->second, now)) {
    sessions_.erase(it);
    return false;
  }
  it->second = now;
  return true;
}

bool RestSessions::Close(std::string_view id) {
  std::optional<Key> key = Parse(id);
  if (!key) return false;
  Clock::TimePoint now = clock_->Now();
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(*key);
  if (it == sessions_.end()) return false;
  bool alive = Alive(it->second, now);
  sessions_.erase(it);
  return alive;
}

std::string RestSessions::Announce(std::string_view id) const {
  int64_t left = timeout_.count();
  if (std::optional<Key> key = Parse(id)) {
    Clock::TimePoint now = clock_->Now();
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(*key);
    if (it != sessions_.end()) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(it->second + timeout_ - now);
      left = std::max<int64_t>(0, ms.count());
    }
  }
  return rest_policy::SessionPragma(id, left);
}

void RestSessions::Sweep() {
  Clock::TimePoint now = clock_->Now();
  std::lock_guard lock(mutex_);
  std::erase_if(sessions_, [&](const auto& entry) { return !Alive(entry.second, now); });
}

size_t RestSessions::size() const {
  std::lock_guard lock(mutex_);
  return sessions_.size();
}

}  // namespace datasnap::http
