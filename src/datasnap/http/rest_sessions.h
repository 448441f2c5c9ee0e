#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "datasnap/http/clock.h"

namespace datasnap::http {

/// The REST sessions: an id and a last-use time each, nothing more (a REST session holds no module
/// instance). A session ends after `timeout` without a request naming it. Thread-safe.
class RestSessions {
 public:
  RestSessions(std::shared_ptr<const Clock> clock, std::chrono::milliseconds timeout);
  RestSessions(const RestSessions&) = delete;
  RestSessions& operator=(const RestSessions&) = delete;

  /// Opens a new session and returns its id.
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
  /// Guards sessions_.
  mutable std::mutex mutex_;
  /// Packed id to last use.
  std::unordered_map<Key, Clock::TimePoint> sessions_;
};

}  // namespace datasnap::http
