#include <fcntl.h>
#include <grp.h>
#include <sodium.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

#include "auth/users.h"
#include "settings/settings.h"

namespace auth {
namespace {

/// The longest password read; a longer line is refused rather than cut.
constexpr size_t kMaxPasswordBytes = 4096;

/// A string whose bytes are wiped when it goes.
struct Secret {
  std::string text;
  ~Secret() { sodium_memzero(text.data(), text.size()); }
};

/// One line from `fd` into `line`, without its line end; false at end of input before any
/// byte, or when the line is too long.
bool ReadLine(int fd, Secret& line) {
  line.text.clear();
  line.text.reserve(kMaxPasswordBytes + 1);  // no reallocation leaves copies behind
  bool any = false;
  for (;;) {
    char c = 0;
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    any = true;
    if (c == '\n') break;
    if (line.text.size() == kMaxPasswordBytes) return false;
    line.text.push_back(c);
  }
  if (!any) return false;
  if (!line.text.empty() && line.text.back() == '\r') line.text.pop_back();
  return true;
}

/// Asks for a line on the terminal `fd` with echo off.
bool AskHidden(int fd, std::FILE* err, const char* prompt, Secret& line) {
  std::fputs(prompt, err);
  std::fflush(err);
  termios saved{};
  const bool restore = ::tcgetattr(fd, &saved) == 0;
  if (restore) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    ::tcsetattr(fd, TCSAFLUSH, &quiet);
  }
  const bool got = ReadLine(fd, line);
  if (restore) ::tcsetattr(fd, TCSAFLUSH, &saved);
  return got;
}

/// The users file's lines as they are (comments included), or none when it does not exist yet.
std::vector<std::string> ExistingLines(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return {};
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
  ParseUsers(file.text, path.string());  // a broken file is not written over
  std::vector<std::string> lines;
  std::istringstream in(file.text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

/// Who the rewritten users file is shared with: the group of the file it replaces, with that
/// file's group read bit; a new file in a folder of the service's group (the package's
/// /etc/vornhold, root:vornhold) is that group's to read, so that the service can; any other new
/// file is its owner's alone.
struct Sharing {
  gid_t group = static_cast<gid_t>(-1);  ///< -1: the one the new file gets
  mode_t mode = S_IRUSR | S_IWUSR;
};
Sharing SharingFor(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    return {st.st_gid, static_cast<mode_t>(S_IRUSR | S_IWUSR | (st.st_mode & S_IRGRP))};
  }
  const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : ".";
  struct group entry {};
  struct group* service = nullptr;
  char buf[4096];
  if (::stat(folder.c_str(), &st) == 0 && st.st_gid != 0 &&
      ::getgrnam_r("vornhold", &entry, buf, sizeof buf, &service) == 0 && service != nullptr &&
      service->gr_gid == st.st_gid) {
    return {st.st_gid, S_IRUSR | S_IWUSR | S_IRGRP};
  }
  return {};
}

/// Writes `text` to `path` through a private temporary file beside it, renamed over it.
void WritePrivately(const std::filesystem::path& path, const std::string& text) {
  const Sharing sharing = SharingFor(path);
  std::string temp = path.string() + ".XXXXXX";
  int fd = ::mkstemp(temp.data());  // mode 0600
  if (fd < 0) {
    throw UsersError("Cannot write beside the users file " + path.string() + ": " +
                     std::strerror(errno));
  }
  bool ok = (sharing.group == static_cast<gid_t>(-1) || ::fchown(fd, -1, sharing.group) == 0) &&
            ::fchmod(fd, sharing.mode) == 0;
  size_t done = 0;
  while (ok && done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  ok = ok && ::fsync(fd) == 0;
  const int saved_errno = errno;
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
    const int e = ok ? errno : saved_errno;
    ::unlink(temp.c_str());
    throw UsersError("Cannot write the users file " + path.string() + ": " + std::strerror(e));
  }
}

}  // namespace

int AddUser(const std::filesystem::path& users_file, const std::string& name, int in_fd,
            std::FILE* err) {
  try {
    if (users_file.empty()) {
      throw UsersError(
          "No users file is configured: set [auth] users_file in the settings file first");
    }
    if (!IsValidUserName(name)) {
      throw UsersError("'" + name +
                       "' is not a user name (1 to 64 printable characters, no ':' or blank)");
    }
    std::vector<std::string> lines = ExistingLines(users_file);
    Secret password;
    if (::isatty(in_fd)) {
      Secret again;
      std::string prompt = "Password for " + name + ": ";
      if (!AskHidden(in_fd, err, prompt.c_str(), password) ||
          !AskHidden(in_fd, err, "Password again: ", again)) {
        throw UsersError("No password was entered");
      }
      if (password.text != again.text) throw UsersError("The two passwords differ");
    } else if (!ReadLine(in_fd, password)) {
      throw UsersError("No password on standard input (one line, at most 4096 bytes)");
    }
    if (password.text.empty()) throw UsersError("The password is empty");

    const std::string entry = name + ":" + HashPassword(password.text);
    bool replaced = false;
    std::string text;
    for (const std::string& line : lines) {
      if (line.rfind(name + ":", 0) == 0) {
        text += entry + "\n";
        replaced = true;
      } else {
        text += line + "\n";
      }
    }
    if (!replaced) text += entry + "\n";
    WritePrivately(users_file, text);
    std::fprintf(err, "vornhold: %s user %s in %s\n", replaced ? "replaced" : "added", name.c_str(),
                 users_file.c_str());
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(err, "vornhold: %s\n", e.what());
    return 1;
  }
}

}  // namespace auth
