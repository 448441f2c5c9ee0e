#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "datasnap/http/clock.h"
#include "datasnap/method_table.h"

namespace datasnap::http {

/// One HTTP tunnel session: a DBX connection (so a module instance) driven by a thread of its own.
/// Write requests hand it bytes; read requests take what it answered. It ends with the DBX
/// disconnect, malformed input, or RequestEnd, releasing its instance on its own thread.
/// Thread-safe.
class TunnelSession {
 public:
  /// `feed_bytes`: the most handed to the protocol at once, as one socket read would.
  TunnelSession(uint32_t id, const MethodTable& table, size_t feed_bytes, Clock::TimePoint now);
  /// RequestEnd() and Join().
  ~TunnelSession();
  TunnelSession(const TunnelSession&) = delete;
  TunnelSession& operator=(const TunnelSession&) = delete;

  uint32_t id() const { return id_; }

  /// Queues `bytes` for the session's thread; `handled` runs once they have been fed to the
  /// protocol or the session has ended. It runs on the session's thread (or the caller's).
  void Write(std::string bytes, std::function<void()> handled);
  /// Calls `ready` once there is output or the session has ended: at once (on the caller's
  /// thread) if so already, else later on the session's thread.
  void WhenReadable(std::function<void()> ready);
  /// Takes up to `max` bytes of output; the rest stays for the next read.
  std::string Take(size_t max);
  bool has_output() const;
  /// True once the protocol is closed and the instance released.
  bool ended() const;

  void Touch(Clock::TimePoint now);
  Clock::TimePoint last_use() const;

  /// Asks the thread to end after the call it is in; does not wait.
  void RequestEnd();
  /// Waits for the thread to end.
  void Join();
  /// True once the thread has nothing left to do (Join returns at once).
  bool finished() const;

 private:
  /// One write request's bytes and whom to tell once they are handled.
  struct Chunk {
    std::string bytes;
    std::function<void()> handled;
  };

  /// The session's thread: feeds chunks to the protocol until it closes or is asked to end.
  void Run(const MethodTable& table);

  const uint32_t id_;
  const size_t feed_bytes_;
  /// Guards everything below but thread_.
  mutable std::mutex mutex_;
  /// Wakes the thread for input or for the end.
  std::condition_variable wake_;
  /// Written bytes not yet handled.
  std::deque<Chunk> input_;
  /// Replies not yet read.
  std::string output_;
  /// Reads waiting for output or the end.
  std::vector<std::function<void()>> readers_;
  /// The last request naming the session, on the service's clock.
  Clock::TimePoint last_use_;
  /// Set when the thread is to end (or has).
  bool stop_ = false;
  /// Set once the protocol is closed and the instance released.
  bool ended_ = false;
  /// Set once the thread has made its last callback.
  bool finished_ = false;
  /// Lets Join be called from two threads.
  std::mutex join_mutex_;
  /// Started last, so it sees every member built.
  std::thread thread_;
};

}  // namespace datasnap::http
