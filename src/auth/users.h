#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace auth {

/// A users file that cannot be used, or a user entry that cannot be made; the message says why.
class UsersError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// One user: the name, and the salted Argon2id hash of the password in libsodium's string form.
struct UserEntry {
  std::string name;
  std::string hash;
};

/// Whether `name` may stand in a users file: 1 to 64 printable ASCII characters, no ':' and no
/// blank (a client sends it as DSAuthenticationUser or in HTTP Basic, where ':' ends it).
bool IsValidUserName(std::string_view name);

/// The entries of a users file's text: one `name:hash` a line; blank lines and lines starting
/// with '#' are skipped. Throws UsersError naming `source` and the line.
std::vector<UserEntry> ParseUsers(const std::string& text, const std::string& source);

/// The hash string of `password`: Argon2id with a random salt, at libsodium's interactive cost.
std::string HashPassword(std::string_view password);

/// The users who may log in, loaded once at start. Thread-safe.
class Users {
 public:
  /// Reads `path`, which must be private to its owner as a settings file with a password is.
  static std::unique_ptr<Users> Load(const std::filesystem::path& path);
  explicit Users(std::vector<UserEntry> entries);
  Users(const Users&) = delete;
  Users& operator=(const Users&) = delete;

  /// Whether `password` is `user`'s. An unknown user costs the same as a known one (one
  /// verify against a hash no password matches), so the time taken tells no user names. A
  /// pair verified lately is found in memory instead: a REST client sends its credentials with
  /// every request.
  bool Verify(std::string_view user, std::string_view password) const;
  size_t size() const { return entries_.size(); }

 private:
  using Digest = std::array<unsigned char, 32>;
  using Clock = std::chrono::steady_clock;
  Digest DigestOf(std::string_view user, std::string_view password) const;

  std::vector<UserEntry> entries_;
  /// Verified against when the user is unknown.
  std::string dummy_hash_;
  /// Key of the remembered pairs' digests, random per process, so the digests held in memory
  /// say nothing without it.
  std::array<unsigned char, 32> digest_key_{};
  /// Pairs verified lately, by their keyed digest, with the time they are forgotten.
  mutable std::mutex mutex_;
  mutable std::map<Digest, Clock::time_point> verified_;
};

/// `vornhold --add-user NAME`: reads the password (from the terminal without echo, asked twice,
/// when standard input is one; else one line of it), and adds NAME to `users_file` or replaces
/// its entry, creating the file private to its owner (mode 0600). Reports to `err`; returns the
/// process's exit code.
int AddUser(const std::filesystem::path& users_file, const std::string& name, int in_fd,
            std::FILE* err);

}  // namespace auth
