/*
 * Checks passwords against the name and hash pairs of a users file. Load reads the file and has
 * ParseUsers turn its text into entries; the constructor then makes the dummy hash and the digest
 * key that Verify depends on. Verify looks for a keyed digest of the pair in verified_ and pays
 * for an Argon2id check on a miss, remembering a success for a while. mutex_ guards that map;
 * entries_, dummy_hash_ and digest_key_ stay as the constructor left them, so they are read
 * without it.
 */
#include "auth/users.h"

#include <sodium.h>

#include <algorithm>
#include <sstream>

#include "settings/settings.h"

namespace auth {
namespace {

/// How long a verified pair is remembered, and how many are at most.
constexpr std::chrono::minutes kRememberFor{10};
constexpr size_t kMaxRemembered = 1024;

// sodium_init returns 1 when the library is already up, so repeated calls are harmless and a
// negative result alone means failure.
void InitSodium() {
  if (sodium_init() < 0) throw UsersError("The password library (libsodium) cannot start");
}

/// libsodium's verify reads a NUL-terminated string of at most crypto_pwhash_STRBYTES.
bool VerifyHash(const std::string& hash, std::string_view password) {
  if (hash.size() >= crypto_pwhash_STRBYTES) return false;
  return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

}  // namespace

bool IsValidUserName(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  // A byte of 0x80 or above fails whether char is signed (it is negative, so below ' ') or
  // unsigned (it is above 0x7f).
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return c > ' ' && c < 0x7f && c != ':'; });
}

std::vector<UserEntry> ParseUsers(const std::string& text, const std::string& source) {
  InitSodium();
  std::vector<UserEntry> entries;
  std::istringstream in(text);
  std::string line;
  int line_no = 0;
  while (std::getline(in, line)) {
    ++line_no;
    // getline strips the '\n' alone; a '\r' left from a CRLF file would end up at the end of the
    // hash.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string where = source + ", line " + std::to_string(line_no);
    // Blanks before a '#' are tolerated, but blanks before a name are not: they stay in the name,
    // which IsValidUserName then refuses.
    size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] == '#') continue;
    size_t colon = line.find(':');
    if (colon == std::string::npos) throw UsersError(where + ": expected 'name:hash'");
    UserEntry e{line.substr(0, colon), line.substr(colon + 1)};
    if (!IsValidUserName(e.name)) {
      throw UsersError(where + ": '" + e.name +
                       "' is not a user name (1 to 64 printable characters, no ':' or blank)");
    }
    // -1: not a hash string libsodium makes; 0 or 1: one of its hashes (1: other costs).
    if (e.hash.size() >= crypto_pwhash_STRBYTES ||
        e.hash.rfind(crypto_pwhash_argon2id_STRPREFIX, 0) != 0 ||
        crypto_pwhash_str_needs_rehash(e.hash.c_str(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                                       crypto_pwhash_MEMLIMIT_INTERACTIVE) < 0) {
      throw UsersError(where + ": the entry of " + e.name +
                       " holds no Argon2id hash; make it with vornhold --add-user " + e.name);
    }
    for (const UserEntry& other : entries) {
      if (other.name == e.name) throw UsersError(where + ": " + e.name + " is listed twice");
    }
    entries.push_back(std::move(e));
  }
  return entries;
}

std::string HashPassword(std::string_view password) {
  InitSodium();
  char out[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str(out, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                        crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0) {
    throw UsersError("Not enough memory to hash the password");
  }
  return out;
}

std::unique_ptr<Users> Users::Load(const std::filesystem::path& path) {
  settings::CheckedFile file;
  try {
    file = settings::ReadCheckedFile(path, "users file");
  } catch (const settings::SettingsError& e) {
    throw UsersError(e.what());
  }
  if (file.readable_by_others) {
    throw UsersError("The users file " + path.string() +
                     " can be read by group or others; run: chmod 600 " + path.string());
  }
  auto users = std::make_unique<Users>(ParseUsers(file.text, path.string()));
  // A plain memset of a buffer about to be freed could be optimised away; sodium_memzero is not.
  sodium_memzero(file.text.data(), file.text.size());
  if (users->size() == 0) {
    throw UsersError("The users file " + path.string() +
                     " names no user, so nobody could log in; add one with vornhold --add-user");
  }
  return users;
}

Users::Users(std::vector<UserEntry> entries) : entries_(std::move(entries)) {
  InitSodium();
  unsigned char random[32];
  randombytes_buf(random, sizeof random);
  // The random bytes are not kept, and HashPassword gives the dummy the same cost settings as a
  // hash made for a real user.
  dummy_hash_ =
      HashPassword(std::string_view(reinterpret_cast<const char*>(random), sizeof random));
  randombytes_buf(digest_key_.data(), digest_key_.size());
}

Users::Digest Users::DigestOf(std::string_view user, std::string_view password) const {
  Digest d{};
  crypto_generichash_state state;
  crypto_generichash_init(&state, digest_key_.data(), digest_key_.size(), d.size());
  const unsigned char zero = 0;
  crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(user.data()),
                            user.size());
  // Without the separator, "ab" with "c" and "a" with "bc" would share one digest.
  crypto_generichash_update(&state, &zero, 1);  // a name holds no NUL: the pair is unambiguous
  crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(password.data()),
                            password.size());
  crypto_generichash_final(&state, d.data(), d.size());
  return d;
}

bool Users::Verify(std::string_view user, std::string_view password) const {
  const Digest digest = DigestOf(user, password);
  const Clock::time_point now = Clock::now();
  {
    // The lock ends with this block, so a slow Argon2id check holds up no other thread. Two
    // threads may then check the same pair at once; both store it under the same digest.
    std::lock_guard lock(mutex_);
    auto it = verified_.find(digest);
    if (it != verified_.end()) {
      // A hit does not extend the time, so a pair in constant use is still hashed again after ten
      // minutes.
      if (it->second > now) return true;
      verified_.erase(it);
    }
  }
  const std::string* hash = &dummy_hash_;
  bool known = false;
  // The loop runs on after a match, so its length does not depend on where the name stands.
  for (const UserEntry& e : entries_) {
    if (e.name.size() == user.size() &&
        sodium_memcmp(e.name.data(), user.data(), user.size()) == 0) {
      hash = &e.hash;
      known = true;
    }
  }
  // VerifyHash stands left of && so that it also runs for an unknown name; swapped, the short
  // circuit would skip it.
  const bool ok = VerifyHash(*hash, password) && known;
  if (!ok) return false;
  std::lock_guard lock(mutex_);
  // At 1024 pairs the expired ones go first. If none had expired, the pair with the smallest
  // digest goes, which is an arbitrary one and not the oldest.
  if (verified_.size() >= kMaxRemembered) {
    for (auto it = verified_.begin(); it != verified_.end();) {
      it = it->second <= now ? verified_.erase(it) : std::next(it);
    }
    if (verified_.size() >= kMaxRemembered) verified_.erase(verified_.begin());
  }
  verified_[digest] = now + kRememberFor;
  return true;
}

}  // namespace auth
