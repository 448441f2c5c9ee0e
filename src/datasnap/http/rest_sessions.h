#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>

#include "datasnap/http/clock.h"

namespace datasnap::http {

/// What Open throws when `max_sessions` sessions are alive.
class TooManySessions : public std::runtime_error {
 public:
  TooManySessions() : std::runtime_error("Too many sessions") {}
};

/// The REST sessions: an id and a last-use time each, nothing more (a REST session holds no module
/// instance). A session ends after `timeout` without a request naming it. Ids come from the
/// system's random source (getrandom), so one cannot be guessed from others. Thread-safe.
class RestSessions {
 public:
  /// `max_sessions`: live sessions at most (no limit by default).
  RestSessions(std::shared_ptr<const Clock> clock, std::chrono::milliseconds timeout,
               size_t max_sessions = static_cast<size_t>(-1));
  RestSessions(const RestSessions&) = delete;
  RestSessions& operator=(const RestSessions&) = delete;

  /// Opens a new session and returns its id. Throws TooManySessions when `max_sessions` are
  /// alive (expired ones are dropped first).
  std::string Open();
  /// Renews the session `id` if it is alive; false when it is unknown or has expired.
  bool Renew(std::string_view id);
  /// Ends the session `id`; false when it was not alive.
  bool Close(std::string_view id);
  /// The Pragma header announcing `id`, its expiry counted from now.
  std::string Announce(std::string_view id) const;
  /// Drops every expired session.
  void Sweep();
  size_t size() const;

 private:
  /// The three parts of an id packed in one number, so a session costs a few bytes.
  using Key = uint64_t;
  /// The key of a well-formed id; nullopt for anything we never hand out.
  static std::optional<Key> Parse(std::string_view id);
  static std::string Format(Key key);
  bool Alive(Clock::TimePoint last_use, Clock::TimePoint now) const;

  std::shared_ptr<const Clock> clock_;
  /// SessionTimeout.
  std::chrono::milliseconds timeout_;
  const size_t max_sessions_;
  /// Guards sessions_.
  mutable std::mutex mutex_;
  /// Packed id to last use.
  std::unordered_map<Key, Clock::TimePoint> sessions_;
};

}  // namespace datasnap::http
