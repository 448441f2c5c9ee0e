#include "settings/settings.h"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "rtl/ansi_code_page.h"

namespace settings {
namespace {

std::string Trim(const std::string& s) {
  const char* ws = " \t\r";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// A value ends at a ';' or '#' that follows a blank, so a password may hold either character.
std::string StripComment(const std::string& value) {
  for (size_t i = 0; i < value.size(); ++i) {
    if ((value[i] == ';' || value[i] == '#') && (i == 0 || value[i - 1] == ' ' || value[i - 1] == '\t')) {
      return value.substr(0, i);
    }
  }
  return value;
}

long ParseNumber(const std::string& value, long lo, long hi, const std::string& where) {
  long n = 0;
  auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  if (ec != std::errc() || p != value.data() + value.size() || n < lo || n > hi) {
    throw SettingsError(where + ": '" + value + "' is not a number from " + std::to_string(lo) +
                        " to " + std::to_string(hi));
  }
  return n;
}

/// The numeric keys of [limits]: each a field of Settings and the values it may take.
struct Limit {
  const char* key;
  uint64_t Settings::*field;
  long lo, hi;
};
constexpr Limit kLimits[] = {
    {"max_instances", &Settings::max_instances, 1, 100000},
    {"accumulator_bytes", &Settings::accumulator_bytes, 0, 2147483647},
    {"tcp_max_connections", &Settings::tcp_max_connections, 1, 1000000},
    {"tcp_max_connections_per_address", &Settings::tcp_max_connections_per_address, 0, 1000000},
    {"idle_mysql_connections", &Settings::idle_mysql_connections, 0, 100000},
    {"unfetched_reply_bytes", &Settings::unfetched_reply_bytes, 0, 1099511627776},
};

}  // namespace

Settings Parse(const std::string& text, const std::string& name) {
  Settings s;
  std::istringstream in(text);
  std::string line, section;
  std::set<std::string> seen;
  int line_no = 0;
  while (std::getline(in, line)) {
    ++line_no;
    std::string where = name + ", line " + std::to_string(line_no);
    std::string t = Trim(line);
    if (t.empty() || t[0] == ';' || t[0] == '#') continue;
    if (t.front() == '[') {
      if (t.back() != ']') throw SettingsError(where + ": a section header must end with ']'");
      section = Trim(t.substr(1, t.size() - 2));
      if (section != "database" && section != "server" && section != "text" &&
          section != "limits") {
        throw SettingsError(where + ": unknown section [" + section +
                            "] (known: database, server, text, limits)");
      }
      continue;
    }
    size_t eq = t.find('=');
    if (eq == std::string::npos) throw SettingsError(where + ": expected 'key = value'");
    std::string key = Trim(t.substr(0, eq));
    std::string value = Trim(StripComment(t.substr(eq + 1)));
    if (section.empty()) throw SettingsError(where + ": '" + key + "' stands before any section");
    std::string full = section + "." + key;
    if (!seen.insert(full).second) throw SettingsError(where + ": " + full + " is set twice");
    where += " (" + full + ")";
    if (full == "database.host") {
      if (!value.empty()) s.db_host = value;
    } else if (full == "database.port") {
      if (!value.empty()) s.db_port = static_cast<uint16_t>(ParseNumber(value, 1, 65535, where));
    } else if (full == "database.socket") {
      s.db_socket = value;
    } else if (full == "database.password") {
      s.db_password = value;
    } else if (full == "server.tcp_port") {
      if (!value.empty()) s.tcp_port = static_cast<uint16_t>(ParseNumber(value, 1, 65535, where));
    } else if (full == "server.http_port") {
      if (!value.empty()) s.http_port = static_cast<uint16_t>(ParseNumber(value, 1, 65535, where));
    } else if (full == "text.ansi_code_page") {
      if (!value.empty()) {
        int cp = static_cast<int>(ParseNumber(value, 1, 65535, where));
        if (!rtl::AnsiCodePage::IsKnown(cp)) {
          throw SettingsError(where + ": unknown code page " + value);
        }
        s.ansi_code_page = cp;
      }
    } else if (section == "limits") {
      const Limit* limit = nullptr;
      for (const Limit& l : kLimits) {
        if (key == l.key) limit = &l;
      }
      if (!limit) throw SettingsError(where + ": unknown key '" + key + "' in [limits]");
      if (!value.empty()) s.*(limit->field) = ParseNumber(value, limit->lo, limit->hi, where);
    } else {
      throw SettingsError(where + ": unknown key '" + key + "' in [" + section + "]");
    }
  }
  return s;
}

Settings LoadFile(const std::filesystem::path& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    throw SettingsError("Cannot read the settings file " + path.string() + ": " +
                        std::strerror(errno));
  }
  std::stringstream buf;
  buf << f.rdbuf();
  Settings s = Parse(buf.str(), path.string());
  s.source = path;
  if (!s.db_password.empty()) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && (st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
      throw SettingsError("The settings file " + path.string() +
                          " holds a password but can be read by group or others; run: chmod 600 " +
                          path.string());
    }
  }
  return s;
}

Settings Load(const std::filesystem::path& executable_dir) {
  if (const char* env = std::getenv("VORNHOLD_SETTINGS"); env && *env) return LoadFile(env);
  for (const std::filesystem::path& p :
       {executable_dir / "vornhold.conf", std::filesystem::path("/etc/vornhold/vornhold.conf")}) {
    std::error_code ec;
    if (std::filesystem::exists(p, ec)) return LoadFile(p);
  }
  return Settings{};
}

}  // namespace settings
