#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "datasnap/http/clock.h"
#include "datasnap/http/tunnel_session.h"
#include "datasnap/method_table.h"

namespace datasnap::http {

/// The live tunnel sessions by id (apart from the REST sessions). A session ends after `timeout`
/// without a request naming it, or after `first_call_timeout` while it holds a module instance
/// but has finished no call. Ending never waits on a session's thread, except in EndAll.
/// Thread-safe.
class TunnelRegistry {
 public:
  struct Options {
    TunnelSession::Limits limits;
    std::chrono::milliseconds timeout{1200000};
    std::chrono::milliseconds first_call_timeout{60000};
    size_t max_sessions = 1000;
    /// Live sessions one client address may hold; 0: no limit of its own.
    size_t max_sessions_per_address = 16;
    std::shared_ptr<const Clock> clock;
  };

  /// `table`: what the sessions' DBX connections call; it must outlive the registry.
  TunnelRegistry(const MethodTable& table, Options options);
  /// EndAll().
  ~TunnelRegistry();
  TunnelRegistry(const TunnelRegistry&) = delete;
  TunnelRegistry& operator=(const TunnelRegistry&) = delete;

  /// A new session with a fresh id for the client at `address`; null when a limit is reached,
  /// the registry is closed, or the session cannot be started (no thread, no memory).
  std::shared_ptr<TunnelSession> Open(std::string_view address);
  /// The live session `id`, renewed; null when it is unknown, expired, or ended with nothing left
  /// to read.
  std::shared_ptr<TunnelSession> Find(uint32_t id);
  /// Ends expired sessions and forgets finished ones.
  void Sweep();
  /// Ends every session and waits for their threads; later Opens fail.
  void EndAll();

  size_t size() const;
  /// Session threads not yet joined.
  size_t thread_count() const;

 private:
  struct Live {
    std::shared_ptr<TunnelSession> session;
    /// The client address that opened it.
    std::string address;
  };
  using LiveMap = std::map<uint32_t, Live>;

  /// True when the session is to end: idle too long, or ended with nothing left to read.
  bool Over(const TunnelSession& session, Clock::TimePoint now) const;
  /// Moves the session at `it` to ending_, asking it to end. Called with the lock held.
  void RetireLocked(LiveMap::iterator it);
  /// Retires every session that is over. Called with the lock held.
  void RetireOverLocked(Clock::TimePoint now);

  /// What the sessions' DBX connections call: the service's table.
  const MethodTable& table_;
  const Options options_;
  /// Guards everything below.
  mutable std::mutex mutex_;
  /// Sessions by id.
  LiveMap live_;
  /// Live sessions by client address; an address with none has no entry.
  std::map<std::string, size_t, std::less<>> per_address_;
  /// Asked to end; kept until their thread has finished, so no request thread ever joins one.
  std::vector<std::shared_ptr<TunnelSession>> ending_;
  /// Set by EndAll: the service is stopping.
  bool closed_ = false;
};

}  // namespace datasnap::http
