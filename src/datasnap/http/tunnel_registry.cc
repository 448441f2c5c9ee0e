#include "datasnap/http/tunnel_registry.h"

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

std::shared_ptr<TunnelSession> TunnelRegistry::Open() {
  Clock::TimePoint now = ClockOf(options_.clock).Now();
  std::lock_guard lock(mutex_);
  if (closed_ || live_.size() >= options_.max_sessions) return nullptr;
  uint32_t id;
  do {
    id = SecureRandom(tunnel_policy::kIdMin, tunnel_policy::kIdMax);
  } while (live_.count(id));
  auto session = std::make_shared<TunnelSession>(id, table_, options_.feed_bytes, now);
  live_.emplace(id, session);
  return session;
}

void TunnelRegistry::RetireLocked(std::map<uint32_t, std::shared_ptr<TunnelSession>>::iterator it) {
  it->second->RequestEnd();
  ending_.push_back(std::move(it->second));
  live_.erase(it);
}

std::shared_ptr<TunnelSession> TunnelRegistry::Find(uint32_t id) {
  Clock::TimePoint now = ClockOf(options_.clock).Now();
  std::lock_guard lock(mutex_);
  auto it = live_.find(id);
  if (it == live_.end()) return nullptr;
  const auto& session = it->second;
  if (now - session->last_use() >= options_.timeout ||
      (session->ended() && !session->has_output())) {
    RetireLocked(it);
    return nullptr;
  }
  session->Touch(now);
  return session;
}

void TunnelRegistry::Sweep() {
  Clock::TimePoint now = ClockOf(options_.clock).Now();
  std::vector<std::shared_ptr<TunnelSession>> finished;
  {
    std::lock_guard lock(mutex_);
    for (auto it = live_.begin(); it != live_.end();) {
      auto next = std::next(it);
      const auto& session = it->second;
      if (now - session->last_use() >= options_.timeout ||
          (session->ended() && !session->has_output())) {
        RetireLocked(it);
      }
      it = next;
    }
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
    for (auto& [id, s] : live_) all.push_back(std::move(s));
    live_.clear();
    for (auto& s : ending_) all.push_back(std::move(s));
    ending_.clear();
  }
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
  for (const auto& [id, s] : live_) n += !s->finished();
  for (const auto& s : ending_) n += !s->finished();
  return n;
}

}  // namespace datasnap::http
