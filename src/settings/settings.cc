/*
 * Turns an INI-like text into a Settings value and reads the files that settings name, refusing
 * both with SettingsError and a message meant for the person who edits them. Load picks the file,
 * LoadFile opens it through OpenChecked, and Parse walks its lines, sending values through the
 * small Parse helpers before CheckTogether judges the result as a whole. Two constant tables,
 * kLimits and kOtherKeys, feed Keys(), from which both the help text and the test for unknown
 * names come. File checks and reading share one descriptor, so ownership and access are settled
 * before the first byte is read.
 */
#include "settings/settings.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <set>
#include <sstream>

#include "rtl/ansi_code_page.h"

namespace settings {
namespace {

/// An IPv4 or IPv6 address written out (no host name: the listener binds before any lookup).
bool IsAddress(const std::string& text) {
  // Sixteen bytes hold the longer of the two binary forms, IPv6; the converted address itself is
  // thrown away. Brackets are refused here, unlike in ParseAddress, and so is an empty text.
  unsigned char buf[16];
  return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

// The '\r' among the blanks lets files with CRLF line ends parse, since getline takes away just
// the '\n'. A text of nothing but blanks gives "", which Parse relies on to skip such lines. For "
// ab " b is 1 and e is 2, so two characters are kept.
std::string Trim(const std::string& s) {
  const char* ws = " \t\r";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// A value ends at a ';' or '#' that follows a blank, so a password may hold either character.
std::string StripComment(const std::string& value) {
  // Parse hands over the raw text after '=', so " ab;c ; note" keeps the ';' at index 3, which
  // follows a letter, and is cut at index 6, leaving " ab;c " for Trim. The test for i == 0 covers
  // "key =;note". A value that begins with either mark therefore reads as empty.
  for (size_t i = 0; i < value.size(); ++i) {
    if ((value[i] == ';' || value[i] == '#') &&
        (i == 0 || value[i - 1] == ' ' || value[i - 1] == '\t')) {
      return value.substr(0, i);
    }
  }
  return value;
}

// Both bounds are inclusive, and the caller's cast to a narrower or unsigned type is sound only
// because lo and hi fit that type. `where` opens the error message, so it should name the line and
// key.
long ParseNumber(const std::string& value, long lo, long hi, const std::string& where) {
  long n = 0;
  auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  // from_chars skips no blanks and takes no '+'. It stops at the first character that is not a
  // digit, so "20s" leaves p short of the end and is refused; an empty value or one too large for
  // a long sets ec.
  if (ec != std::errc() || p != value.data() + value.size() || n < lo || n > hi) {
    throw SettingsError(where + ": '" + value + "' is not a number from " + std::to_string(lo) +
                        " to " + std::to_string(hi));
  }
  return n;
}

/// An IPv4 or IPv6 literal (an IPv6 one may stand in brackets); empty is every address.
std::string ParseAddress(const std::string& value, const std::string& where) {
  std::string a = value;
  // The brackets are dropped so that the result is the bare literal: "[::1]" is returned as "::1".
  if (a.size() >= 2 && a.front() == '[' && a.back() == ']') a = a.substr(1, a.size() - 2);
  if (a.empty()) return a;
  unsigned char buf[sizeof(struct in6_addr)];
  if (inet_pton(AF_INET, a.c_str(), buf) != 1 && inet_pton(AF_INET6, a.c_str(), buf) != 1) {
    throw SettingsError(where + ": '" + value +
                        "' is not an IPv4 or IPv6 address (such as 127.0.0.1 or ::1)");
  }
  return a;
}

// Works on ASCII letters alone, so the result does not depend on the locale; other bytes pass
// unchanged.
std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

/// The items of a comma-separated list, blanks around them dropped, empty ones skipped.
std::vector<std::string> SplitList(const std::string& value) {
  // "a, ,b" gives "a" and "b": the middle item is empty once trimmed. An empty value gives an
  // empty list.
  std::vector<std::string> items;
  std::istringstream in(value);
  std::string item;
  while (std::getline(in, item, ',')) {
    item = Trim(item);
    if (!item.empty()) items.push_back(item);
  }
  return items;
}

// Has no upper-case range, so callers must lower the text first, as ParseHost and ParseOrigin do.
bool IsHostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

/// A host name or address as a Host header carries it, without its port, in lower case.
std::string ParseHost(const std::string& item, const std::string& where) {
  std::string h = Lower(item);
  // A bracketed address is taken apart first, because its own colons would otherwise be mistaken
  // for the one before a port. "[::1]:8080" gives inside "::1" and rest ":8080", and returns
  // "[::1]".
  if (!h.empty() && h.front() == '[') {
    size_t close = h.find(']');
    std::string inside = close == std::string::npos ? "" : h.substr(1, close - 1);
    unsigned char buf[sizeof(struct in6_addr)];
    std::string rest = close == std::string::npos ? "" : h.substr(close + 1);
    // A missing ']' has left `inside` empty, so it is refused here too. After the bracket nothing
    // may follow but a colon and what comes after it.
    if (inside.empty() || inet_pton(AF_INET6, inside.c_str(), buf) != 1 ||
        !(rest.empty() || rest[0] == ':')) {
      throw SettingsError(where + ": '" + item + "' is not a host name");
    }
    return "[" + inside + "]";
  }
  // Without a colon find gives npos and the whole text stays; "Example.com:8080" has become
  // "example.com" after this line. An item that starts with a colon becomes empty and is refused
  // below.
  h = h.substr(0, h.find(':'));
  if (h.empty() || !std::all_of(h.begin(), h.end(), IsHostChar)) {
    throw SettingsError(where + ": '" + item + "' is not a host name");
  }
  return h;
}

/// An origin as browsers send it: scheme://host[:port], nothing after.
std::string ParseOrigin(const std::string& item, const std::string& where) {
  std::string o = Lower(item);
  if (!o.empty() && o.back() == '/') o.pop_back();
  size_t sep = o.find("://");
  // The scheme must not be empty (sep > 0), and at least one character must follow "://". These
  // tests come first because the block below indexes and cuts the text by `sep`.
  bool ok = sep != std::string::npos && sep > 0 && sep + 3 < o.size() &&
            o.find('/', sep + 3) == std::string::npos;
  if (ok) {
    for (size_t i = 0; i < sep; ++i) ok &= (o[i] >= 'a' && o[i] <= 'z') || o[i] == '+';
    std::string authority = o.substr(sep + 3);
    ok &= std::all_of(authority.begin(), authority.end(),
                      [](char c) { return IsHostChar(c) || c == ':' || c == '[' || c == ']'; });
  }
  if (!ok) {
    throw SettingsError(where + ": '" + item +
                        "' is not an origin (scheme://host or scheme://host:port)");
  }
  return o;
}

/// The numeric keys of [limits]: each a field of Settings, the values it may take and its help
/// line.
struct Limit {
  // The name as written in the file; Parse compares it with the key alone, without the section.
  const char* key;
  // A pointer to member, so that Parse can store the value of whichever row matched with one
  // statement instead of a branch per key.
  std::optional<uint64_t> Settings::*field;
  // Inclusive bounds handed to ParseNumber. No row has a negative lo, which keeps the cast to
  // uint64_t in Parse from wrapping.
  long lo, hi;
  const char* help;
};
// A row here is all that a new numeric limit needs in this code: Keys() then lists it, the help
// text shows it and Parse accepts it. The field it points to must exist in Settings as an optional
// uint64_t.
constexpr Limit kLimits[] = {
    {"max_instances", &Settings::max_instances, 1, 100000,
     "live module instances (MySQL connections) of all transports together"},
    {"accumulator_bytes", &Settings::accumulator_bytes, 0, 2147483647,
     "what each upload accumulator may hold"},
    {"accumulator_total_bytes", &Settings::accumulator_total_bytes, 1, 1099511627776,
     "what every upload accumulator may hold together"},
    {"tcp_max_connections", &Settings::tcp_max_connections, 1, 1000000,
     "open TCP/IP connections in all"},
    {"tcp_max_connections_per_address", &Settings::tcp_max_connections_per_address, 0, 1000000,
     "open TCP/IP connections from one address (0: no cap)"},
    {"tcp_call_threads", &Settings::tcp_call_threads, 1, 1024, "TCP/IP calls running at once"},
    {"tcp_io_threads", &Settings::tcp_io_threads, 1, 64, "threads driving the TCP/IP sockets"},
    {"tcp_handshake_timeout_seconds", &Settings::tcp_handshake_timeout_seconds, 1, 3600,
     "the handshake's time after connecting"},
    {"tcp_message_timeout_seconds", &Settings::tcp_message_timeout_seconds, 1, 86400,
     "a message's time once begun"},
    {"tcp_send_timeout_seconds", &Settings::tcp_send_timeout_seconds, 1, 86400,
     "a reply's time once its first byte is sent"},
    {"tcp_login_timeout_seconds", &Settings::tcp_login_timeout_seconds, 0, 86400,
     "a connection's time to log in after connecting (0: no limit)"},
    {"tcp_idle_timeout_seconds", &Settings::tcp_idle_timeout_seconds, 0, 31536000,
     "a logged-in connection's idle time (0: no limit)"},
    {"tcp_evict_idle_seconds", &Settings::tcp_evict_idle_seconds, 0, 86400,
     "idle time after which a connection gives way to a newcomer when all are taken"},
    {"tcp_keepalive_idle_seconds", &Settings::tcp_keepalive_idle_seconds, 0, 32767,
     "silence before the first keepalive probe"},
    {"tcp_keepalive_interval_seconds", &Settings::tcp_keepalive_interval_seconds, 0, 32767,
     "time between keepalive probes"},
    {"tcp_keepalive_count", &Settings::tcp_keepalive_count, 0, 127,
     "unanswered probes that end a connection (0: the system's)"},
    {"http_max_header_bytes", &Settings::http_max_header_bytes, 1024, 1048576,
     "the largest HTTP request header"},
    {"http_max_body_bytes", &Settings::http_max_body_bytes, 1, 1073741824,
     "the largest HTTP request body"},
    {"http_idle_timeout_seconds", &Settings::http_idle_timeout_seconds, 1, 86400,
     "an idle HTTP connection, or a header's arrival"},
    {"http_body_timeout_seconds", &Settings::http_body_timeout_seconds, 1, 86400,
     "a body's arrival, and an answer's writing"},
    {"http_max_connections", &Settings::http_max_connections, 1, 1000000, "open HTTP connections"},
    {"http_call_threads", &Settings::http_call_threads, 1, 1024, "threads running REST calls"},
    {"http_io_threads", &Settings::http_io_threads, 1, 64, "threads driving the HTTP sockets"},
    {"http_max_tunnel_sessions", &Settings::http_max_tunnel_sessions, 1, 100000,
     "live HTTP tunnel sessions"},
    {"http_max_tunnel_sessions_per_address", &Settings::http_max_tunnel_sessions_per_address, 0,
     100000, "tunnel sessions opened from one address (0: no cap)"},
    {"http_tunnel_first_call_timeout_seconds", &Settings::http_tunnel_first_call_timeout_seconds, 1,
     86400, "a tunnel session holding an instance with no call finished"},
    {"http_max_tunnel_unread_bytes", &Settings::http_max_tunnel_unread_bytes, 1, 4294967296,
     "a tunnel session's replies not yet read"},
    {"http_max_tunnel_queued_bytes", &Settings::http_max_tunnel_queued_bytes, 1024, 4294967296,
     "a tunnel session's written bytes not yet handled"},
    {"http_max_rest_sessions", &Settings::http_max_rest_sessions, 1, 10000000,
     "live REST sessions"},
    {"http_max_rest_sessions_per_address", &Settings::http_max_rest_sessions_per_address, 0,
     10000000, "live REST sessions of one address (0: no cap)"},
    {"http_max_body_total_bytes", &Settings::http_max_body_total_bytes, 0, 1099511627776,
     "request bytes the HTTP service holds at once (0: no cap)"},
    {"http_body_reserve_bytes", &Settings::http_body_reserve_bytes, 0, 67108864,
     "what a body reserves before its bytes come"},
    {"idle_mysql_connections", &Settings::idle_mysql_connections, 0, 100000,
     "MySQL connections kept for the next instance"},
    {"unfetched_reply_bytes", &Settings::unfetched_reply_bytes, 0, 1099511627776,
     "reply bytes all DBX connections may leave unfetched"},
    {"row_count_refresh_seconds", &Settings::row_count_refresh_seconds, 0, 86400,
     "the longest a table's kept row count goes unread (0: only after another writer)"},
    {"tcp_max_buffered_total_bytes", &Settings::tcp_max_buffered_total_bytes, 0, 1099511627776,
     "request bytes all TCP/IP connections hold at once, parsing included (0: no cap)"},
    {"tcp_refused_pause_max_seconds", &Settings::tcp_refused_pause_max_seconds, 0, 86400,
     "the longest pause of an address whose request found no room there (0: none)"},
    {"http_min_body_bytes_per_second", &Settings::http_min_body_bytes_per_second, 0, 1073741824,
     "the slowest pace of a body after its first seconds (0: any)"},
    {"login_max_parallel_checks", &Settings::login_max_parallel_checks, 1, 1024,
     "password checks running at once (at most the cores)"},
};

/// The keys of the other sections; [limits] follows from kLimits.
constexpr KeyHelp kOtherKeys[] = {
    {"database", "host", "the MySQL server (default localhost)"},
    {"database", "port", "its TCP port (default 3306)"},
    {"database", "socket", "a Unix socket used instead of host and port"},
    {"database", "user", "the MySQL user (default root)"},
    {"database", "password", "the password of that user (the file must then be private)"},
    {"database", "tls", "off (default), preferred or required: TLS on the MySQL link"},
    {"database", "tls_ca", "with tls = required: the CA file the server is verified against"},
    {"database", "read_timeout_seconds", "how long a statement waits for its answer (default 20)"},
    {"database", "write_timeout_seconds", "how long sending a statement may take (default 20)"},
    {"server", "tcp_port", "the DataSnap TCP/IP port (default 211)"},
    {"server", "http_port", "the HTTP port (default 8080)"},
    {"server", "https_port", "the HTTPS port (default: no HTTPS)"},
    {"server", "tls_certificate", "with https_port: the certificate chain (PEM)"},
    {"server", "tls_private_key", "with https_port: its private key (PEM, private to its owner)"},
    {"server", "tcp_address", "the one IP address the TCP/IP port listens on (default: every one)"},
    {"server", "http_address", "the one IP address the HTTP ports listen on (default: every one)"},
    {"server", "allowed_hosts", "Host names HTTP requests may name, comma-separated (default any)"},
    {"server", "allowed_origins", "Origins HTTP requests may carry, comma-separated (default any)"},
    {"text", "ansi_code_page", "the code page standing for the ANSI code page (default 1252)"},
    {"uploads", "accumulators",
     "process (default): one pair all clients share; client: one pair each"},
    {"log", "level", "error, warning, info (default) or debug: one more line per call"},
    {"log", "access_log", "the HTTP access log, common format: stderr or a file (default off)"},
    {"admin", "port", "the metrics and health listener's port (default: no such listener)"},
    {"admin", "address", "its IP address (default 127.0.0.1)"},
    {"auth", "users_file", "the users clients log in as (default: no login asked)"},
    {"auth", "basic_over_plain_http",
     "allow (default) or refuse: Basic credentials on the plain HTTP port while HTTPS is on"},
};

// Asks Keys() rather than kOtherKeys, since [limits] has no row in the latter.
bool IsKnownSection(const std::string& section) {
  for (const KeyHelp& k : Keys()) {
    if (section == k.section) return true;
  }
  return false;
}

bool IsKnownKey(const std::string& section, const std::string& key) {
  for (const KeyHelp& k : Keys()) {
    if (section == k.section && key == k.key) return true;
  }
  return false;
}

// Relies on no section name being the tail of another, because a name counts as listed when
// "name," is found anywhere in the text so far. The last two characters cut at the end are the
// final ", ".
std::string KnownSections() {
  std::string list;
  for (const KeyHelp& k : Keys()) {
    if (list.find(std::string(k.section) + ",") != std::string::npos) continue;
    list += k.section;
    list += ", ";
  }
  return list.substr(0, list.size() - 2);
}

/// The settings that only make sense with others.
void CheckTogether(const Settings& s, const std::string& name) {
  // True when either file is named, so that a lone certificate or key without https_port is
  // reported instead of being silently ignored.
  const bool files = !s.tls_certificate.empty() || !s.tls_private_key.empty();
  if (s.https_port && (s.tls_certificate.empty() || s.tls_private_key.empty())) {
    throw SettingsError(name +
                        ": [server] https_port needs both tls_certificate and tls_private_key");
  }
  if (!s.https_port && files) {
    throw SettingsError(name +
                        ": [server] tls_certificate and tls_private_key are used only with "
                        "https_port; set it or remove them");
  }
  // The two other ports take part with their defaults when the file leaves them out, so a clash
  // can be reported for a port the file never mentions. The message carries the file's name but no
  // line, as the conflict lies between keys.
  if (s.https_port && (*s.https_port == s.http_port || *s.https_port == s.tcp_port)) {
    throw SettingsError(name + ": [server] https_port " + std::to_string(*s.https_port) +
                        " is already the TCP/IP or HTTP port");
  }
  // A CA file next to off or preferred is refused, so that nobody takes the server for verified
  // when it is not.
  if (!s.db_tls_ca.empty() && s.db_tls != DatabaseTls::kRequired) {
    throw SettingsError(name +
                        ": [database] tls_ca is used only with tls = required, which verifies "
                        "the server against it");
  }
  // https_port is looked at only when it has a value; the other two always count.
  if (s.admin_port && (*s.admin_port == s.tcp_port || *s.admin_port == s.http_port ||
                       (s.https_port && *s.admin_port == *s.https_port))) {
    throw SettingsError(name + ": [admin] port " + std::to_string(*s.admin_port) +
                        " is already the TCP/IP or the HTTP port; give the admin listener a "
                        "port of its own");
  }
}

}  // namespace

const std::vector<KeyHelp>& Keys() {
  // Built on the first call and kept for the program's life, so the returned reference stays
  // valid, and C++ makes that first build happen once even with several threads calling.
  static const std::vector<KeyHelp> keys = [] {
    std::vector<KeyHelp> all(std::begin(kOtherKeys), std::end(kOtherKeys));
    // [limits] between [text] and [log], as the manual lists them.
    auto at = std::find_if(all.begin(), all.end(),
                           [](const KeyHelp& k) { return std::string_view(k.section) == "log"; });
    // insert may move the vector's storage, so `at` is taken anew from its result. The + 1 steps
    // past the row just added, which keeps the rows in the order of kLimits; without it they would
    // come out reversed.
    for (const Limit& l : kLimits) at = all.insert(at, KeyHelp{"limits", l.key, l.help}) + 1;
    return all;
  }();
  return keys;
}

std::string KeysHelpText() {
  size_t width = 0;
  for (const KeyHelp& k : Keys()) {
    // The 3 stands for "[", "]" and the blank between section and key: "[log] level" is 3 + 5 + 3
    // = 11 characters wide.
    width = std::max(width, std::strlen(k.section) + std::strlen(k.key) + 3);
  }
  std::string text;
  for (const KeyHelp& k : Keys()) {
    std::string name = std::string("[") + k.section + "] " + k.key;
    // Pads with blanks to the widest name so that the explanations line up; `width` is the
    // maximum, so no name is ever cut short.
    name.resize(width, ' ');
    text += "  " + name + "  " + k.text + "\n";
  }
  return text;
}

// Works on text alone and touches no file, with `name` serving just for messages. It stops at the
// first problem by throwing, so a caller never gets half-read settings. Key order is free: what
// depends on several keys is judged after the loop.
Settings Parse(const std::string& text, const std::string& name) {
  Settings s;
  std::istringstream in(text);
  std::string line, section;
  // Holds "section.key" names for the whole text, so a section may be opened twice but a key
  // repeated in the second part is still caught.
  std::set<std::string> seen;
  std::string address_line;  // where [admin] address was set, if it was
  int line_no = 0;
  while (std::getline(in, line)) {
    ++line_no;
    std::string where = name + ", line " + std::to_string(line_no);
    std::string t = Trim(line);
    // Comment lines are dropped before the search for '=' and section headers, so they may hold
    // anything.
    if (t.empty() || t[0] == ';' || t[0] == '#') continue;
    if (t.front() == '[') {
      // Comments are not stripped from a header, so "[log] ; note" is refused here. A lone "["
      // fails as well, which guarantees the two characters that the next line cuts away.
      if (t.back() != ']') throw SettingsError(where + ": a section header must end with ']'");
      section = Trim(t.substr(1, t.size() - 2));
      if (!IsKnownSection(section)) {
        throw SettingsError(where + ": unknown section [" + section +
                            "] (known: " + KnownSections() + ")");
      }
      continue;
    }
    // The first '=' divides the line, so a value may contain more of them: "password = a=b" gives
    // "a=b".
    size_t eq = t.find('=');
    if (eq == std::string::npos) throw SettingsError(where + ": expected 'key = value'");
    std::string key = Trim(t.substr(0, eq));
    // The comment goes first and the blanks second, since stripping leaves behind the blank that
    // stood before the mark.
    std::string value = Trim(StripComment(t.substr(eq + 1)));
    if (section.empty()) throw SettingsError(where + ": '" + key + "' stands before any section");
    std::string full = section + "." + key;
    // The name is recorded before its value is looked at, so a key given with an empty value also
    // counts as set.
    if (!seen.insert(full).second) throw SettingsError(where + ": " + full + " is set twice");
    where += " (" + full + ")";
    // The branches below may therefore assume a listed key. A key unknown to the tables is refused
    // even if a branch for it exists.
    if (!IsKnownKey(section, key)) {
      throw SettingsError(where + ": unknown key '" + key + "' in [" + section + "]");
    }
    if (full == "database.host") {
      // For keys with a default, an empty value means the default: "host =" leaves what Settings{}
      // put there. Keys without one, such as socket or password, take the empty text as it is.
      if (!value.empty()) s.db_host = value;
    } else if (full == "database.port") {
      if (!value.empty()) s.db_port = static_cast<uint16_t>(ParseNumber(value, 1, 65535, where));
    } else if (full == "database.socket") {
      s.db_socket = value;
    } else if (full == "database.password") {
      s.db_password = value;
    } else if (full == "database.user") {
      if (!value.empty()) s.db_user = value;
    } else if (full == "database.tls") {
      if (value.empty() || value == "off") {
        s.db_tls = DatabaseTls::kOff;
      } else if (value == "preferred") {
        s.db_tls = DatabaseTls::kPreferred;
      } else if (value == "required") {
        s.db_tls = DatabaseTls::kRequired;
      } else {
        throw SettingsError(where + ": '" + value + "' is none of off, preferred, required");
      }
    } else if (full == "database.tls_ca") {
      s.db_tls_ca = value;
    } else if (full == "database.read_timeout_seconds") {
      if (!value.empty()) {
        s.db_read_timeout_seconds = static_cast<uint32_t>(ParseNumber(value, 1, 3600, where));
      }
    } else if (full == "database.write_timeout_seconds") {
      if (!value.empty()) {
        s.db_write_timeout_seconds = static_cast<uint32_t>(ParseNumber(value, 1, 3600, where));
      }
    } else if (full == "server.https_port") {
      if (!value.empty()) s.https_port = static_cast<uint16_t>(ParseNumber(value, 1, 65535, where));
    } else if (full == "server.tls_certificate") {
      s.tls_certificate = value;
    } else if (full == "server.tls_private_key") {
      s.tls_private_key = value;
    } else if (full == "server.tcp_port") {
      if (!value.empty()) s.tcp_port = static_cast<uint16_t>(ParseNumber(value, 1, 65535, where));
    } else if (full == "server.http_port") {
      if (!value.empty()) s.http_port = static_cast<uint16_t>(ParseNumber(value, 1, 65535, where));
    } else if (full == "admin.port") {
      if (!value.empty()) s.admin_port = static_cast<uint16_t>(ParseNumber(value, 1, 65535, where));
    } else if (full == "admin.address") {
      if (!value.empty()) {
        if (!IsAddress(value)) {
          throw SettingsError(where + ": '" + value +
                              "' is not an IPv4 or IPv6 address (such as 127.0.0.1 or ::1)");
        }
        s.admin_address = value;
        // Kept for the check after the loop, because [admin] port may stand on a later line than
        // the address.
        address_line = where;
      }
    } else if (full == "server.tcp_address") {
      s.tcp_address = ParseAddress(value, where);
    } else if (full == "server.http_address") {
      s.http_address = ParseAddress(value, where);
    } else if (full == "server.allowed_hosts") {
      for (const std::string& item : SplitList(value)) {
        s.allowed_hosts.push_back(ParseHost(item, where));
      }
    } else if (full == "server.allowed_origins") {
      for (const std::string& item : SplitList(value)) {
        s.allowed_origins.push_back(ParseOrigin(item, where));
      }
    } else if (full == "auth.users_file") {
      s.users_file = value;
    } else if (full == "auth.basic_over_plain_http") {
      if (value == "allow" || value.empty()) {
        s.basic_over_plain_http = true;
      } else if (value == "refuse") {
        s.basic_over_plain_http = false;
      } else {
        throw SettingsError(where + ": '" + value + "' is neither allow nor refuse");
      }
    } else if (full == "text.ansi_code_page") {
      if (!value.empty()) {
        // The range is checked first, then whether the code page tables know the number, so a
        // misspelt number and an unknown page get different messages.
        int cp = static_cast<int>(ParseNumber(value, 1, 65535, where));
        if (!rtl::AnsiCodePage::IsKnown(cp)) {
          throw SettingsError(where + ": unknown code page " + value);
        }
        s.ansi_code_page = cp;
      }
    } else if (full == "uploads.accumulators") {
      if (value.empty() || value == "process") {
        s.upload_accumulators = UploadAccumulators::kProcess;
      } else if (value == "client") {
        s.upload_accumulators = UploadAccumulators::kClient;
      } else {
        throw SettingsError(where + ": '" + value + "' is neither process nor client");
      }
    } else if (full == "log.level") {
      if (!value.empty()) {
        if (value != "error" && value != "warning" && value != "info" && value != "debug") {
          throw SettingsError(where + ": '" + value +
                              "' is not a level (error, warning, info or debug)");
        }
        s.log_level = value;
      }
    } else if (full == "log.access_log") {
      s.access_log = value;
    } else if (section == "limits") {
      const Limit* limit = nullptr;
      for (const Limit& l : kLimits) {
        if (key == l.key) limit = &l;
      }
      if (!limit) throw SettingsError(where + ": unknown key '" + key + "' in [limits]");
      // An empty value leaves the field as Settings{} has it, without applying the row's bounds.
      if (!value.empty()) {
        s.*(limit->field) = static_cast<uint64_t>(ParseNumber(value, limit->lo, limit->hi, where));
      }
    } else {
      // A row added to kOtherKeys without a branch above ends here when a file uses it, so a new
      // key needs both.
      throw SettingsError(where + ": unknown key '" + key + "' in [" + section + "]");
    }
  }
  // Reported with the line of the address, which CheckTogether could not do as it sees just the
  // finished settings.
  if (!address_line.empty() && !s.admin_port) {
    throw SettingsError(address_line +
                        ": the admin listener is off without [admin] port; set "
                        "the port or remove the address");
  }
  CheckTogether(s, name);
  return s;
}

namespace {

/// The file's descriptor, closed when it goes.
class OpenFile {
 public:
  explicit OpenFile(int fd) : fd_(fd) {}
  ~OpenFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Two copies would close the same descriptor twice, and the second close could hit a file opened
  // in between under the same number.
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

/// `what` ("settings file") and `path`, followed by the reason it is refused.
SettingsError Refusal(const std::string& what, const std::filesystem::path& path,
                      const std::string& reason) {
  // Returns the error instead of throwing it, so that the throw stays visible at the caller.
  // `reason` must go on from the path, as in "is not a regular file".
  return SettingsError("The " + what + " " + path.string() + " " + reason);
}

/// What a user other than the file's owner may do with it.
struct OthersAccess {
  // Unlike `read`, this makes no exception for the program's own user: an ACL entry that lets it
  // write a root's file counts too.
  bool write = false;
  /// Reads by the group or others, or by a user of an ACL entry other than this program's.
  bool read = false;
};

// POSIX ACL entries as the kernel keeps them in the system.posix_acl_access attribute
// (little-endian): a 4-byte version 2, then per entry a 2-byte tag, 2-byte permissions and
// 4-byte id.
constexpr uint16_t kAclUser = 0x02, kAclGroupObj = 0x04, kAclGroup = 0x08, kAclMask = 0x10,
                   kAclOther = 0x20;
// The permission bits of an ACL entry have the values of one octal mode digit.
constexpr uint16_t kAclRead = 4, kAclWrite = 2;

uint32_t LittleEndian(const unsigned char* p, size_t n) {
  uint32_t v = 0;
  // Goes from the last byte to the first, so the highest one is shifted furthest: the bytes 04 01
  // give 1, then 1 * 256 + 4 = 260. More than four bytes would not fit the result.
  for (size_t i = n; i-- > 0;) v = v << 8 | p[i];
  return v;
}

/// The group the packaged service runs as: a root's file of that group, readable by the group
/// (root:vornhold 0640), is one only root and the service can read.
constexpr const char* kServiceGroup = "vornhold";

/// Whether `gid` is the service's group: its read of a root's file is not a read by others.
bool IsServiceGroup(gid_t gid) {
  // Root's own group gets no exception, whatever the group database says.
  if (gid == 0) return false;
  struct group entry {};
  struct group* found = nullptr;
  char buf[4096];
  // A failed lookup, a group that does not exist and an entry too long for the buffer all give
  // false. The group's read bit then counts as a read by others, which is the stricter answer.
  return ::getgrnam_r(kServiceGroup, &entry, buf, sizeof buf, &found) == 0 && found != nullptr &&
         found->gr_gid == gid;
}

/// Who besides the owner may read or write the open file: its mode bits, or its ACL when it
/// has one. A systemd credential is such a file: root's, mode 0400, with one ACL entry that
/// lets the service's own user read it, which shows in the mode as the group's read bit. A
/// root's file may be read by its group when that is the service's group (IsServiceGroup).
OthersAccess AccessOfOthers(int fd, const struct stat& st, const std::string& what,
                            const std::filesystem::path& path) {
  const bool service_group = st.st_uid == 0 && IsServiceGroup(st.st_gid);
  OthersAccess access;
  // This first verdict comes from the mode bits and stands only when the file has no ACL.
  access.write = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  access.read = (st.st_mode & S_IROTH) != 0 || ((st.st_mode & S_IRGRP) != 0 && !service_group);
  unsigned char acl[4 + 8 * 1024];  // room for more entries than a file system keeps
  const ssize_t n = ::fgetxattr(fd, "system.posix_acl_access", acl, sizeof acl);
  if (n < 0) {
    // ENODATA means the file has no such attribute, ENOTSUP that its file system keeps none. Other
    // errors, including a list too long for the buffer, refuse the file rather than fall back on
    // the mode.
    if (errno == ENODATA || errno == ENOTSUP) return access;  // the mode bits are all there is
    throw Refusal(what, path, std::string("cannot be checked: ") + std::strerror(errno));
  }
  // A 4-byte head and entries of 8 bytes: a list of five entries is 4 + 5 * 8 = 44 bytes long. Any
  // other shape or version is refused instead of being guessed at.
  if (n < 4 || (n - 4) % 8 != 0 || LittleEndian(acl, 4) != 2) {
    throw Refusal(what, path, "cannot be checked: its access control list is not understood");
  }
  // 7 grants all three permissions, so a list without a mask entry limits nothing. The mask is
  // looked for in a pass of its own because the entries it limits may stand before it.
  uint16_t mask = 7;
  for (ssize_t at = 4; at < n; at += 8) {
    if (LittleEndian(acl + at, 2) == kAclMask) mask = LittleEndian(acl + at + 2, 2);
  }
  // With an ACL the group bits of the mode show the mask, not the owning group's rights, so the
  // verdict from the mode is dropped and built anew.
  access = {};
  for (ssize_t at = 4; at < n; at += 8) {
    const uint32_t tag = LittleEndian(acl + at, 2);
    uint32_t perm = LittleEndian(acl + at + 2, 2);
    const uint32_t id = LittleEndian(acl + at + 4, 4);
    if (tag == kAclUser || tag == kAclGroupObj || tag == kAclGroup) {
      // The mask caps named users, the owning group and named groups, but not the entry for
      // everyone else. A user entry of 6 (read and write) under a mask of 4 comes to 4, which is
      // read alone.
      perm &= mask;
    } else if (tag != kAclOther) {
      continue;  // the owner, and the mask itself
    }
    access.write |= (perm & kAclWrite) != 0;
    // Two reads are not by others: that of the program's own effective user, and that of the
    // owning group when it is the service's. For the systemd credential the mode's group read bit
    // first gives true, then the one user entry falls under the first exception and the result is
    // false.
    access.read |= (perm & kAclRead) != 0 && !(tag == kAclUser && id == ::geteuid()) &&
                   !(tag == kAclGroupObj && service_group);
  }
  return access;
}

// Reads from the descriptor's current position, so it must not have been read before. Nothing caps
// the size; callers have already made sure that it is a regular file.
std::string ReadAll(int fd, const std::string& what, const std::filesystem::path& path) {
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) return text;
    if (n < 0) {
      // A signal that arrives before any byte was read is no error; the read is simply tried
      // again.
      if (errno == EINTR) continue;
      throw SettingsError("Cannot read the " + what + " " + path.string() + ": " +
                          std::strerror(errno));
    }
    text.append(buf, static_cast<size_t>(n));
  }
}

/// A file opened to be read, checked as a settings file is.
struct OpenChecked {
  std::string what;
  // A member with its own destructor, so the descriptor is closed even when a check in the
  // constructor throws and ~OpenChecked never runs.
  OpenFile file;
  // Read access is recorded here but not judged, since whether it matters depends on the file's
  // content or use. Write access has already been refused by the time construction ends.
  OthersAccess others;

  // The file is opened once and everything is checked on that descriptor, so what is checked is
  // what is read. A symbolic link is followed: the file it leads to is the one checked. Without
  // O_NONBLOCK a FIFO would block the open; it is then refused as not a regular file.
  OpenChecked(const std::filesystem::path& path, std::string what_it_is)
      : what(std::move(what_it_is)),
        file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)) {
    if (file.fd() < 0) {
      throw SettingsError("Cannot read the " + what + " " + path.string() + ": " +
                          std::strerror(errno));
    }
    struct stat st {};
    if (::fstat(file.fd(), &st) != 0) {
      throw Refusal(what, path, std::string("cannot be checked: ") + std::strerror(errno));
    }
    if (!S_ISREG(st.st_mode)) throw Refusal(what, path, "is not a regular file");
    const uid_t euid = ::geteuid();
    // The owner can change a file's mode and content at will, so a file of a third user is refused
    // whatever its permissions are at the moment.
    if (st.st_uid != euid && st.st_uid != 0) {
      throw Refusal(what, path,
                    "belongs to user " + std::to_string(st.st_uid) +
                        "; it must belong to this program's user (" + std::to_string(euid) +
                        ") or to root");
    }
    others = AccessOfOthers(file.fd(), st, what, path);
    if (others.write) {
      throw Refusal(what, path,
                    "can be written by group or others; run: chmod go-w " + path.string());
    }
  }
};

/// `name` as the settings give it, a relative path taken from the folder of `settings_file`.
void ResolveBeside(std::string& name, const std::filesystem::path& settings_file) {
  // An empty name means "not set" and must stay empty; joined, it would turn into the folder
  // itself. "tls/key.pem" named in /etc/x/a.conf becomes /etc/x/tls/key.pem.
  if (name.empty() || std::filesystem::path(name).is_absolute()) return;
  name = (settings_file.parent_path() / name).string();
}

}  // namespace

// Leaves it to the caller to decide on read access by others: the second field of the result says
// whether there is any, and the text is returned either way.
CheckedFile ReadCheckedFile(const std::filesystem::path& path, const std::string& what) {
  OpenChecked checked(path, what);
  return {ReadAll(checked.file.fd(), what, path), checked.others.read};
}

Settings LoadFile(const std::filesystem::path& path) {
  OpenChecked checked(path, "settings file");
  Settings s = Parse(ReadAll(checked.file.fd(), checked.what, path), path.string());
  s.source = path;
  // Can be judged only after parsing, which shows whether there is a password at all. A file
  // without one may be readable by anybody.
  if (!s.db_password.empty() && checked.others.read) {
    throw Refusal(
        checked.what, path,
        "holds a password but can be read by group or others; run: chmod 600 " + path.string());
  }
  // The file names are resolved after Parse, which knows no folder, so the program's working
  // directory plays no part when the settings file is given by an absolute path.
  ResolveBeside(s.tls_certificate, path);
  ResolveBeside(s.tls_private_key, path);
  ResolveBeside(s.db_tls_ca, path);
  if (!s.users_file.empty() && s.users_file.is_relative()) {
    s.users_file = path.parent_path() / s.users_file;
  }
  return s;
}

// For files that are secret in themselves: read access by others is refused whatever the content,
// and before anything is read.
std::string ReadPrivateFile(const std::filesystem::path& path, const std::string& what) {
  OpenChecked checked(path, what);
  if (checked.others.read) {
    throw Refusal(what, path, "can be read by group or others; run: chmod 600 " + path.string());
  }
  return ReadAll(checked.file.fd(), what, path);
}

// Skips the checks on owner and permissions that OpenChecked makes, so it suits files whose
// content may be public and whose owner does not matter.
std::string ReadNamedFile(const std::filesystem::path& path, const std::string& what) {
  OpenFile file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  struct stat st {};
  // fstat runs only after a successful open, so errno belongs to whichever of the two failed.
  // O_NONBLOCK above keeps a FIFO from holding up the open until the type check refuses it.
  if (file.fd() < 0 || ::fstat(file.fd(), &st) != 0) {
    throw SettingsError("Cannot read the " + what + " " + path.string() + ": " +
                        std::strerror(errno));
  }
  if (!S_ISREG(st.st_mode)) throw Refusal(what, path, "is not a regular file");
  return ReadAll(file.fd(), what, path);
}

bool IsBuildTree(const std::filesystem::path& executable_dir) {
  std::error_code ec;
  // CMake writes this file at the top of a build folder, so the executable is expected one level
  // below it. The overload with an error code does not throw for a failed lookup; that counts as
  // no build tree.
  return std::filesystem::exists(executable_dir.parent_path() / "CMakeCache.txt", ec);
}

// Only composes a path; the file need not exist. From /usr/bin the result lies under /etc, from
// /usr/local/bin under /usr/local/etc. The folder must come without a closing slash, as
// parent_path() of "/usr/bin/" is "/usr/bin" and the prefix would be wrong.
std::filesystem::path SettingsFileOf(const std::filesystem::path& executable_dir) {
  if (IsBuildTree(executable_dir)) return executable_dir / "vornhold.conf";
  const std::filesystem::path prefix = executable_dir.parent_path();
  // The file system's own programs keep their settings in /etc, not /usr/etc.
  const std::filesystem::path etc =
      prefix == "/usr" ? std::filesystem::path("/etc") : prefix / "etc";
  return etc / "vornhold" / "vornhold.conf";
}

Settings Load(const std::filesystem::path& executable_dir) {
  // A file named by the environment must be there: LoadFile throws when it cannot be opened, with
  // no fallback to the usual place. An empty variable counts as unset.
  if (const char* env = std::getenv("VORNHOLD_SETTINGS"); env && *env) return LoadFile(env);
  const std::filesystem::path p = SettingsFileOf(executable_dir);
  std::error_code ec;
  if (std::filesystem::exists(p, ec)) return LoadFile(p);
  // No file at the usual place is no error; the program then runs on the defaults, which skip
  // Parse and its checks.
  return Settings{};
}

}  // namespace settings
