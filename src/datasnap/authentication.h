#pragma once

// Who may use the server: the check of a user name and password, the slowing down of repeated
// failures from one address, and the line each failure leaves in the log. Every transport asks
// the same Authentication; with none configured every client is let in, as before.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace datasnap {

/// Checks a user name and password. Thread-safe; may take a while (a slow hash), so it runs
/// where blocking is allowed.
class PasswordCheck {
 public:
  virtual ~PasswordCheck() = default;
  virtual bool Verify(std::string_view user, std::string_view password) const = 0;
};

/// Login failures by client address. Each failure adds one to the address's count, which loses
/// one every `decay`; the refusal of a failure beyond `free_failures` waits, from `first_delay`
/// doubling up to `max_delay`, and until that wait is over the address is in back-off: its
/// attempts are refused before any password is checked (Admit). A success clears the address.
/// At most `max_addresses` are kept: when full, addresses whose count has decayed go first, then
/// the one that failed longest ago. Thread-safe.
class LoginThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  struct Options {
    int free_failures = 3;
    std::chrono::milliseconds first_delay{250};
    std::chrono::milliseconds max_delay{5000};
    std::chrono::milliseconds decay{30000};
    size_t max_addresses = 4096;
  };

  LoginThrottle() : LoginThrottle(Options{}) {}
  explicit LoginThrottle(Options options) : options_(options) {}

  /// Counts a failure from `address` at `now`; how long its refusal is to wait.
  std::chrono::milliseconds Fail(const std::string& address, Clock::time_point now = Clock::now());
  /// How long `address` is still in back-off at `now`: 0 when it may try.
  std::chrono::milliseconds Owed(const std::string& address,
                                 Clock::time_point now = Clock::now()) const;
  /// Where `address` stands at `now`: its failures as counted (decayed), or -1 when it has none
  /// and a client of it got in before.
  int Rank(const std::string& address, Clock::time_point now = Clock::now()) const;
  /// Forgets the failures of `address` and remembers that a client of it got in.
  void Succeed(const std::string& address, Clock::time_point now = Clock::now());
  size_t size() const;

 private:
  struct Entry {
    int count = 0;
    Clock::time_point last;
    /// Until when its attempts are refused unchecked.
    Clock::time_point until;
    /// A client of it got in.
    bool good = false;
  };
  /// The count left of `e` at `now`.
  int Decayed(const Entry& e, Clock::time_point now) const;

  const Options options_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
  /// The latest `until` of any entry so far: before it nothing is owed, and Owed, asked for every
  /// message a TCP/IP client sends, answers without the lock.
  std::atomic<Clock::rep> latest_until_{Clock::time_point::min().time_since_epoch().count()};
};

/// The password checks that run at once: at most `capacity`, of which `kept` are kept for
/// addresses without recent failures (a rank of 0 or -1): an address that keeps failing gets at
/// most `capacity - kept` checks at once, so a login from an address that has not failed finds
/// a check free however hard others guess. A slot that comes free goes to the waiter of the
/// lowest rank (LoginThrottle::Rank), then the earliest. A waiter of rank 0 (an address not
/// known) waits only while fewer than `capacity` such wait; one of rank -1 (known good) always
/// may, so that the threads held waiting stay few. With one slot none is kept. Thread-safe.
class HashGate {
 public:
  explicit HashGate(size_t capacity, size_t kept = 0)
      : slots_(capacity == 0 ? 1 : capacity),
        failing_slots_(kept >= slots_ ? (slots_ > 1 ? 1 : slots_) : slots_ - kept) {}

  /// Takes a slot for a waiter of `rank`: a rank above 0 gets one only when one is free at once
  /// and fewer than `capacity - kept` such checks run, else it is refused (false); a rank of 0
  /// is refused when none is free and as many such wait as there are slots. True: the slot is
  /// the caller's until Leave, which is given the same rank.
  bool Enter(int rank);
  void Leave(int rank);
  size_t capacity() const { return slots_; }
  /// The checks that addresses with recent failures may have at once.
  size_t failing_capacity() const { return failing_slots_; }

 private:
  const size_t slots_;
  const size_t failing_slots_;
  std::mutex mutex_;
  std::condition_variable freed_;
  size_t busy_ = 0;
  /// Of busy_, the checks of addresses with recent failures.
  size_t failing_busy_ = 0;
  uint64_t next_ticket_ = 0;
  /// Waiters by (failures, ticket).
  std::vector<std::pair<int, uint64_t>> waiting_;
};

/// The way in, shared by every transport. Without users every client is let in.
///
/// Refusals cost little: an address in back-off is refused before its password is checked, an
/// address with `max_checks_per_address` checks already running or waiting is refused too, and
/// an address that has failed before gets a check only when a slot of the HashGate is free at
/// once, and never one of the `kept_checks`. Addresses with no recent failures wait for a slot,
/// those known good first.
class Authentication {
 public:
  struct Options {
    LoginThrottle::Options throttle = {};
    /// Password checks (each an Argon2id hash of 64 MiB) running at once: at most the machine's
    /// cores.
    size_t max_parallel_checks = 3;
    /// Of those, the checks kept for addresses without recent failures: a flood of wrong
    /// passwords from other addresses never takes them (none is kept when only one check may
    /// run).
    size_t kept_checks = 1;
    /// Checks running or waiting for one address at once.
    int max_checks_per_address = 2;
  };

  /// `users` null: authentication is off. It must outlive this.
  explicit Authentication(const PasswordCheck* users = nullptr);
  Authentication(const PasswordCheck* users, Options options);

  /// A request named a tunnel session that does not exist: counted against `peer` as a failed
  /// login is; how long its refusal is to wait. Counted whether or not users are configured.
  std::chrono::milliseconds UnknownSession(const std::string& peer);
  /// How long `peer` is still in back-off (0: not).
  std::chrono::milliseconds Owed(const std::string& peer) const { return throttle_.Owed(peer); }
  size_t max_parallel_checks() const { return gate_.capacity(); }

  bool enabled() const { return users_ != nullptr; }

  /// The outcome of one login: let in, or refused after `delay`.
  struct Outcome {
    bool ok = true;
    std::chrono::milliseconds delay{0};
  };
  /// Checks `user` and `password` from the client at `peer` (over `transport`, for the log);
  /// a failure is reported and counted against the address. Blocks for the hash.
  Outcome Login(std::string_view user, std::string_view password, const std::string& peer,
                std::string_view transport);

 private:
  const PasswordCheck* users_;
  const Options options_;
  LoginThrottle throttle_;
  HashGate gate_;
  std::mutex checks_mutex_;
  /// Checks running or waiting, by address.
  std::unordered_map<std::string, int> checks_;
};

/// Writes one line on a failed login: who tried from where over what, never the password.
void ReportLoginFailure(std::string_view peer, std::string_view user, std::string_view transport);

/// The user name and password of an `Authorization: Basic …` header value; false when it is not
/// one or does not decode.
bool ParseBasicCredentials(std::string_view header, std::string& user, std::string& password);

}  // namespace datasnap
