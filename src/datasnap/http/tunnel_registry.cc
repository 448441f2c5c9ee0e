/*
 * Takes tunnel sessions through their life: a request opens one or finds it in live_, retiring
 * asks it to stop and moves it to ending_, and a sweep drops it once its thread has finished. One
 * mutex guards these containers and stays held during calls that take a session's own lock, so the
 * order is registry first, then session. Sweep and EndAll release it before they join threads.
 */
#include "datasnap/http/tunnel_registry.h"

#include "datasnap/failure_report.h"
#include "datasnap/http/random_source.h"
#include "datasnap/http/tunnel_policy.h"

namespace datasnap::http {

namespace {

const Clock& ClockOf(const std::shared_ptr<const Clock>& clock) {
  return clock ? *clock : *Clock::Steady();
}

}  // namespace

TunnelRegistry::TunnelRegistry(const MethodTable& table, Options options)
    : table_(table), options_(std::move(options)) {}

TunnelRegistry::~TunnelRegistry() { EndAll(); }

// Idle time runs from the last request that found the session. With the default options, one
// holding an instance without a finished call is over after 60 s, another after 1200 s. An ended
// session with unread output stays, so its last answer can still be fetched until a timeout
// passes.
bool TunnelRegistry::Over(const TunnelSession& session, Clock::TimePoint now) const {
  auto idle = now - session.last_use();
  if (idle >= options_.timeout) return true;
  if (idle >= options_.first_call_timeout && session.awaiting_first_call()) return true;
  return session.ended() && !session.has_output();
}

std::shared_ptr<TunnelSession> TunnelRegistry::Open(std::string_view address) {
  Clock::TimePoint now = ClockOf(options_.clock).Now();
  std::lock_guard lock(mutex_);
  if (closed_) return nullptr;
  auto per_address = [&] {
    auto it = per_address_.find(address);
    return it == per_address_.end() ? size_t{0} : it->second;
  };
  const size_t address_limit = options_.max_sessions_per_address;
  auto full = [&] {
    return live_.size() >= options_.max_sessions ||
           (address_limit && per_address() >= address_limit);
  };
  // Sessions that are over count until a sweep; when they stand in the way, retire them now.
  if (full()) RetireOverLocked(now);
  if (full()) return nullptr;
  try {
    // The lock is held from this draw to the insertion, so no other Open can claim the same id in
    // between.
    uint32_t id;
    do {
      id = SecureRandom(tunnel_policy::kIdMin, tunnel_policy::kIdMax);
    } while (live_.count(id));
    auto session =
        std::make_shared<TunnelSession>(id, table_, options_.limits, now, std::string(address));
    auto counted = per_address_.try_emplace(std::string(address), 0).first;
    live_.emplace(id, Live{session, counted->first});
    ++counted->second;
    return session;
  } catch (...) {
    // No thread or no memory for it: the client is refused like one beyond the limit.
    ReportCaught("an HTTP tunnel session is refused");
    return nullptr;
  }
}

// The address count goes down with the live entry, so the client may open another session at once,
// even while this one's thread still runs. Erasing comes last because the steps before it read
// through the iterator.
void TunnelRegistry::RetireLocked(LiveMap::iterator it) {
  it->second.session->RequestEnd();
  auto counted = per_address_.find(it->second.address);
  if (counted != per_address_.end() && --counted->second == 0) per_address_.erase(counted);
  ending_.push_back(std::move(it->second.session));
  live_.erase(it);
}

void TunnelRegistry::RetireOverLocked(Clock::TimePoint now) {
  for (auto it = live_.begin(); it != live_.end();) {
    // Retiring erases the current element and invalidates its iterator, so the next one is taken
    // first.
    auto next = std::next(it);
    if (Over(*it->second.session, now)) RetireLocked(it);
    it = next;
  }
}

std::shared_ptr<TunnelSession> TunnelRegistry::Find(uint32_t id) {
  Clock::TimePoint now = ClockOf(options_.clock).Now();
  std::lock_guard lock(mutex_);
  auto it = live_.find(id);
  if (it == live_.end()) return nullptr;
  if (Over(*it->second.session, now)) {
    RetireLocked(it);
    return nullptr;
  }
  it->second.session->Touch(now);
  return it->second.session;
}

void TunnelRegistry::Sweep() {
  Clock::TimePoint now = ClockOf(options_.clock).Now();
  std::vector<std::shared_ptr<TunnelSession>> finished;
  {
    std::lock_guard lock(mutex_);
    RetireOverLocked(now);
    std::erase_if(ending_, [&](std::shared_ptr<TunnelSession>& s) {
      if (!s->finished()) return false;
      finished.push_back(std::move(s));
      return true;
    });
  }
  for (auto& s : finished) s->Join();  // their threads are done: no wait
}

void TunnelRegistry::EndAll() {
  std::vector<std::shared_ptr<TunnelSession>> all;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    for (auto& [id, live] : live_) all.push_back(std::move(live.session));
    live_.clear();
    per_address_.clear();
    for (auto& s : ending_) all.push_back(std::move(s));
    ending_.clear();
  }
  // All are asked to end before the first join, so they wind down side by side instead of one
  // after another. A second call finds the containers empty and does nothing.
  for (auto& s : all) s->RequestEnd();
  for (auto& s : all) s->Join();
}

size_t TunnelRegistry::size() const {
  std::lock_guard lock(mutex_);
  return live_.size();
}

size_t TunnelRegistry::thread_count() const {
  std::lock_guard lock(mutex_);
  size_t n = 0;
  for (const auto& [id, live] : live_) n += !live.session->finished();
  for (const auto& s : ending_) n += !s->finished();
  return n;
}

}  // namespace datasnap::http
