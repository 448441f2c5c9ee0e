#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "datasnap/http/clock.h"
#include "datasnap/http/tunnel_session.h"
#include "datasnap/method_table.h"

namespace datasnap::http {

/// The live tunnel sessions by id (apart from the REST sessions). A session ends after `timeout`
/// without a request naming it. Ending never waits on a session's thread, except in EndAll.
/// Thread-safe.
class TunnelRegistry {
 public:
  struct Options {
    size_t feed_bytes = 32 * 1024;
    std::chrono::milliseconds timeout{1200000};
    size_t max_sessions = 1000;
    std::shared_ptr<const Clock> clock;
  };

  TunnelRegistry(const MethodTable& table, Options options);
  /// EndAll().
  ~TunnelRegistry();
  TunnelRegistry(const TunnelRegistry&) = delete;
  TunnelRegistry& operator=(const TunnelRegistry&) = delete;

  /// A new session with a fresh id; null when the limit is reached or the registry is closed.
  std::shared_ptr<TunnelSession> Open();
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
  /// Moves the session at `it` to ending_, asking it to end. Called with the lock held.
  void RetireLocked(std::map<uint32_t, std::shared_ptr<TunnelSession>>::iterator it);

  /// What the sessions' DBX connections call.
  const MethodTable& table_;
  const Options options_;
  /// Guards everything below.
  mutable std::mutex mutex_;
  /// Sessions by id.
  std::map<uint32_t, std::shared_ptr<TunnelSession>> live_;
  /// Asked to end; kept until their thread has finished, so no request thread ever joins one.
  std::vector<std::shared_ptr<TunnelSession>> ending_;
  /// Set by EndAll: the service is stopping.
  bool closed_ = false;
};

}  // namespace datasnap::http
