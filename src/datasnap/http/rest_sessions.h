#pragma once

#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "datasnap/client.h"
#include "datasnap/http/clock.h"

namespace datasnap::http {

/// The REST sessions: an id and a last-use time each, and the session's Client once a call ran
/// in it (a REST session holds no module instance; what code above the framework keeps with
/// the client is released when the session ends, times out or is pushed out). A session ends
/// after `timeout` without a request naming it. Ids come from the system's random source
/// (getrandom), so one cannot be guessed from others. At most `max_sessions` live at once:
/// opening one more ends the least recently used, whose next request is answered as for an
/// expired session. Since a session holds nothing, that costs its client one answer, where
/// refusing would leave clients that keep no session without service until sessions expire. At
/// most `max_per_address` live for one client address: opening one more ends that address's
/// least recently used, so one address cannot push out everyone else's. Thread-safe.
class RestSessions {
 public:
  /// `max_sessions`: live sessions at most (no limit by default; at least 1);
  /// `max_per_address`: of one address (0: no cap but that one).
  RestSessions(std::shared_ptr<const Clock> clock, std::chrono::milliseconds timeout,
               size_t max_sessions = static_cast<size_t>(-1), size_t max_per_address = 0);
  RestSessions(const RestSessions&) = delete;
  RestSessions& operator=(const RestSessions&) = delete;

  /// Opens a new session for the client at `address` and returns its id. With `max_per_address`
  /// of that address alive, its least recently used one ends first; else with `max_sessions`
  /// alive, the least recently used of all. An empty address counts for no address.
  std::string Open(std::string_view address = {});
  /// Renews the session `id` if it is alive; false when it is unknown or has expired.
  bool Renew(std::string_view id);
  /// Ends the session `id`; false when it was not alive.
  bool Close(std::string_view id);
  /// The client of the live session `id`, made on first need with `address`; null when the
  /// session is not alive. A call holds it while it runs, so what the client keeps outlives a
  /// session that ends meanwhile until that call is done.
  std::shared_ptr<Client> ClientOf(std::string_view id, std::string_view address);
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
  /// What Use does with the session it finds: renew it (when alive), or end it.
  enum class Then { kRenew, kEnd };
  /// Finds the session `id` and renews or ends it; an expired one is ended either way. Whether it
  /// was alive.
  bool Use(std::string_view id, Then then);
  /// Clients of sessions that ended, released once the lock is free.
  using Gone = std::vector<std::shared_ptr<Client>>;
  /// Drops the sessions that have expired by `now`, their clients into `gone`. Called with the
  /// lock held.
  void DropExpiredLocked(Clock::TimePoint now, Gone& gone);
  /// Ends the session `key`, its client into `gone`. Called with the lock held.
  void EraseLocked(Key key, Gone& gone);

  std::shared_ptr<const Clock> clock_;
  /// SessionTimeout.
  std::chrono::milliseconds timeout_;
  const size_t max_sessions_;
  const size_t max_per_address_;
  /// Guards everything below.
  mutable std::mutex mutex_;
  struct Entry {
    Clock::TimePoint last_use;
    /// Its place in by_use_.
    std::list<Key>::iterator place;
    /// The address that opened it (empty: none), and its place in that address's list.
    std::string address;
    std::list<Key>::iterator address_place;
    /// Made by the session's first call.
    std::shared_ptr<Client> client;
  };
  /// Packed id to its entry.
  std::unordered_map<Key, Entry> sessions_;
  /// Every key in sessions_, least recently used first. Times are read under the lock, so this
  /// is also the order of last use and expiry: dropping expired sessions and making room take
  /// only the front.
  std::list<Key> by_use_;
  /// The keys of each address's sessions, least recently used first.
  std::unordered_map<std::string, std::list<Key>> by_address_;
};

}  // namespace datasnap::http
