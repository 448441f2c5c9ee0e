#pragma once

// Who may use the server: the check of a user name and password, the slowing down of repeated
// failures from one address, and the line each failure leaves in the log. Every transport asks
// the same Authentication; with none configured every client is let in, as before.

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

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
/// doubling up to `max_delay`. At most `max_addresses` are kept: when full, addresses whose
/// count has decayed go first, then the one that failed longest ago. Thread-safe.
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
  size_t size() const;

 private:
  struct Entry {
    int count = 0;
    Clock::time_point last;
  };
  /// The count left of `e` at `now`.
  int Decayed(const Entry& e, Clock::time_point now) const;

  const Options options_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
};

/// The way in, shared by every transport. Without users every client is let in.
class Authentication {
 public:
  /// `users` null: authentication is off. It must outlive this.
  explicit Authentication(const PasswordCheck* users = nullptr,
                          LoginThrottle::Options throttle = {})
      : users_(users), throttle_(throttle) {}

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
  LoginThrottle throttle_;
};

/// Writes one line on a failed login: who tried from where over what, never the password.
void ReportLoginFailure(std::string_view peer, std::string_view user, std::string_view transport);

/// The user name and password of an `Authorization: Basic …` header value; false when it is not
/// one or does not decode.
bool ParseBasicCredentials(std::string_view header, std::string& user, std::string& password);

}  // namespace datasnap
