#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "datasnap/authentication.h"
#include "datasnap/http/body_budget.h"
#include "datasnap/http/clock.h"
#include "datasnap/method_table.h"

namespace datasnap::tcp {
class DbxConnection;
class ReplyBudget;
}  // namespace datasnap::tcp

namespace datasnap::http {

/// One HTTP tunnel session: a DBX connection (so a module instance) driven by a thread of its own.
/// Write requests hand it bytes; read requests take what it answered. It ends with the DBX
/// disconnect, malformed input, RequestEnd, or a failure of its own (out of memory), releasing
/// its instance on its own thread; nothing it does ends more than itself. Thread-safe.
class TunnelSession {
 public:
  struct Limits {
    /// The most handed to the protocol at once, as one socket read would.
    size_t feed_bytes = 32 * 1024;
    /// While more output than this is unread, the thread takes no more input.
    size_t max_unread_bytes = size_t{8} << 20;
    /// Written bytes not yet handled beyond which Write refuses (each write counts at least
    /// kWriteCost).
    size_t max_queued_bytes = size_t{128} << 20;
    /// Who may connect (null: everyone); it must outlive the session.
    Authentication* authentication = nullptr;
    /// The server's cap on unfetched reply bytes (null: none); it must outlive the session.
    tcp::ReplyBudget* replies = nullptr;
  };

  /// What a queued write counts at least, for what its request holds besides its bytes.
  static constexpr size_t kWriteCost = 1024;

  /// Why a waiting read is woken.
  enum class Wake {
    kReadable,  ///< there is output, or the session has ended
    kReplaced,  ///< a newer read took its place: it answers as one that timed out
  };

  /// `table`: what the protocol calls; it must outlive the session. Throws when the thread
  /// cannot be started.
  /// `peer`: the client's address, for the log.
  TunnelSession(uint32_t id, const MethodTable& table, Limits limits, Clock::TimePoint now,
                std::string peer = {});
  /// RequestEnd() and Join().
  ~TunnelSession();
  TunnelSession(const TunnelSession&) = delete;
  TunnelSession& operator=(const TunnelSession&) = delete;

  uint32_t id() const { return id_; }

  /// Queues `bytes` (and what they hold of the body budget) for the session's thread; `handled`
  /// runs once they have been fed to the protocol or the session has ended, on the session's
  /// thread (or the caller's). False, with nothing queued and `handled` not run, when the bytes
  /// already queued leave no room.
  bool Write(std::string bytes, BodyBudget::Charge charge, std::function<void()> handled);
  /// Lets the session's client in whatever its connect carries: a request of the session came
  /// with valid HTTP Basic credentials. Takes effect before the bytes written after it.
  void MarkAuthenticated() { authenticated_.store(true, std::memory_order_release); }
  /// Calls `ready` once there is output or the session has ended: at once (on the caller's
  /// thread) if so already, else later on the session's thread. One read waits at a time: a
  /// reader still waiting is woken with kReplaced (on the caller's thread).
  void WhenReadable(std::function<void(Wake)> ready);
  /// Takes up to `max` bytes of output; the rest stays for the next read.
  std::string Take(size_t max);
  bool has_output() const;
  /// True once the protocol is closed and the instance released.
  bool ended() const;
  /// True while the session holds a module instance but none of its calls has finished yet.
  bool awaiting_first_call() const;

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
    BodyBudget::Charge charge;
    std::function<void()> handled;
    /// What it counts of max_queued_bytes.
    size_t cost = 0;
  };

  /// The session's thread: feeds chunks to the protocol until it closes, is asked to end, or
  /// fails; then ends the session.
  void Run(const MethodTable& table);
  /// Waits for the next chunk and moves it to `chunk`; false once the session is to end.
  bool Next(Chunk& chunk);
  /// Feeds one chunk piece by piece, publishing each piece's output and waiting while too much
  /// is unread; false once the protocol has closed or the session is to end.
  bool Feed(tcp::DbxConnection& connection, const std::string& bytes);
  /// Adds `out` to the unread output, wakes the waiting read, and waits while too much is
  /// unread; false once the session is to end.
  bool Publish(std::string out);
  /// Marks the session ended and tells everyone still waiting, `current` (the write that ended
  /// it, if any) first.
  void End(Chunk& current);

  const uint32_t id_;
  const std::string peer_;
  const Limits limits_;
  /// Guards everything below but the atomics and thread_.
  mutable std::mutex mutex_;
  /// Wakes the thread for input, for the end, or when reads have taken output.
  std::condition_variable wake_;
  /// Written bytes not yet handled.
  std::deque<Chunk> input_;
  /// The cost of the chunks queued or being fed.
  size_t queued_ = 0;
  /// Replies not yet read, oldest first; `offset_` bytes of the first are read already.
  std::deque<std::string> output_;
  size_t offset_ = 0;
  /// Bytes in output_ not yet read.
  size_t unread_ = 0;
  /// The read waiting for output or the end, if any.
  std::function<void(Wake)> reader_;
  /// The last request naming the session, on the service's clock.
  Clock::TimePoint last_use_;
  /// Set when the thread is to end (or has).
  bool stop_ = false;
  /// Set once the protocol is closed and the instance released.
  bool ended_ = false;
  /// Set once the thread has made its last callback.
  bool finished_ = false;
  /// Set by MarkAuthenticated; the thread passes it on to the protocol.
  std::atomic<bool> authenticated_{false};
  /// Set by the thread after each piece: the connection holds a module instance.
  std::atomic<bool> holds_instance_{false};
  /// Set by the thread after each piece once a call on the session has finished (returned or
  /// raised), as its DBX connection tells.
  std::atomic<bool> call_finished_{false};
  /// Lets Join be called from two threads.
  std::mutex join_mutex_;
  /// Started last, so it sees every member built.
  std::thread thread_;
};

}  // namespace datasnap::http
