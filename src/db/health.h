#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace db {

/// Whether the database serves this program, decided by one rule: it is up when a statement on
/// the table succeeded since the last link-level failure or refusal. A connect alone proves
/// nothing: a cluster node outside its primary component takes connections and refuses every
/// statement. Fed by the connections (their failures to connect, links that end, refusals) and
/// by the server's probe, whose statement on the table is the only thing that marks it up and
/// keeps it fresh. Read by the window, the metrics page, /healthz and readiness. Writes one line
/// to the log (component db) when the state changes, never one per call or per probe round.
/// Made by the server container; thread-safe.
class Health {
 public:
  enum class State {
    kUnknown,      ///< nothing has answered yet
    kUp,           ///< a statement on the table succeeded
    kRefuses,      ///< the server answers but refuses: login, privilege, table, node not ready
    kUnreachable,  ///< the server cannot be reached, or the link to it was lost
  };

  /// The state with the reason for it (the client library's or server's text, or the probe's
  /// account of what the table lacks; empty when up), and while refusing the refusal's MySQL
  /// error number.
  struct Reading {
    State state = State::kUnknown;
    std::string reason;
    unsigned code = 0;
  };

  /// `target` says where and as whom the program connects ("127.0.0.1:3306 as root"), for the
  /// log lines; never a password.
  explicit Health(std::string target);
  Health(const Health&) = delete;
  Health& operator=(const Health&) = delete;

  /// Taken before a statement on the table is sent; given back to Served. A failure noted in
  /// between wins over that statement's success.
  uint64_t Ticket() const { return failures_.load(std::memory_order_acquire); }
  /// A statement on the table succeeded; it was sent when Ticket() gave `ticket`.
  void Served(uint64_t ticket);
  /// The server could not be reached, or a link to it was lost, with the library's `reason`.
  void Unreachable(std::string_view reason);
  /// The server answered with refusal `code` and its `reason`.
  void Refused(unsigned code, std::string_view reason);

  /// The state now; one atomic load.
  State state() const { return state_.load(std::memory_order_acquire); }
  bool up() const { return state() == State::kUp; }
  /// The state with its reason.
  Reading reading() const;

  /// "up", "refuses", "unreachable", "unknown": the names the metrics page gives the states.
  static const char* Name(State state);

 private:
  /// Moves to `to` for `code` and `reason`; writes the line when the state (or, while refusing,
  /// the refusal's code) changes.
  void Move(State to, unsigned code, std::string_view reason);

  const std::string target_;
  std::atomic<State> state_{State::kUnknown};
  /// Failures noted so far: a success sent before the last of them says nothing.
  std::atomic<uint64_t> failures_{0};
  mutable std::mutex mutex_;  ///< keeps a change and its line together, and guards the reason
  unsigned code_ = 0;         ///< the refusal's code while refusing
  std::string reason_;
};

}  // namespace db
