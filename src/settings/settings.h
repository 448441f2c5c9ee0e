#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace settings {

/// A settings file that cannot be used; the message names the file and what to do.
class SettingsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// How the link to MySQL is encrypted: not at all, when the server offers it (unverified), or
/// always, with the server's certificate verified.
enum class DatabaseTls { kOff, kPreferred, kRequired };

/// [uploads] accumulators: where an upload's pieces gather, in the process's one pair of
/// accumulators every client shares, or in a pair of each client's own.
enum class UploadAccumulators { kProcess, kClient };

/// The deployment settings. Defaults are those of a missing file.
struct Settings {
  /// The MySQL server. `socket`, when set, is used instead of host and port.
  std::string db_host = "localhost";
  std::optional<uint16_t> db_port;
  std::string db_socket;
  /// The database user and its password.
  std::string db_user = "root";
  std::string db_password;
  /// TLS on the MySQL link, and the CA file the server's certificate is verified against when
  /// it is required (empty: the system's CAs).
  DatabaseTls db_tls = DatabaseTls::kOff;
  std::string db_tls_ca;
  /// How long a statement may wait for the server to answer (read) or to take its bytes
  /// (write), in seconds. Below the 30 s a client commonly waits, so that a call answers before
  /// its client gives up on it.
  uint32_t db_read_timeout_seconds = 20;
  uint32_t db_write_timeout_seconds = 20;
  /// Listening ports.
  uint16_t tcp_port = 211;
  uint16_t http_port = 8080;
  /// [admin]: the listener of /metrics and /healthz, off unless a port is set; it listens on
  /// admin_address, 127.0.0.1 unless the file names another IP address.
  std::optional<uint16_t> admin_port;
  std::string admin_address = "127.0.0.1";
  /// The address each transport listens on, an IPv4 or IPv6 literal; empty: every address of
  /// both families.
  std::string tcp_address;
  std::string http_address;
  /// HTTP: the host names a request's Host header may name (lower case, without a port); empty:
  /// any. Guards against DNS rebinding.
  std::vector<std::string> allowed_hosts;
  /// HTTP: the origins (`scheme://host[:port]`, lower case) a request that carries an Origin
  /// header may come from; empty: no check. Requests without an Origin header always pass.
  std::vector<std::string> allowed_origins;
  /// [auth]: the users file (`name:hash` lines); empty: no authentication. A relative path is
  /// taken from the settings file's folder.
  std::filesystem::path users_file;
  /// [auth] basic_over_plain_http: false (refuse) answers 403 to a request carrying Basic
  /// credentials on the plain HTTP port while HTTPS is configured; true (allow) serves it.
  bool basic_over_plain_http = true;
  /// HTTPS: off unless a port is set; then the certificate chain and the private key (PEM files)
  /// are required.
  std::optional<uint16_t> https_port;
  std::string tls_certificate;
  std::string tls_private_key;
  /// The code page that stands for the host's ANSI code page.
  int ansi_code_page = 1252;
  /// [limits]: what one client, or all of them together, may make the server hold. Each is
  /// empty unless the file sets it; the component it configures has the default then, stated
  /// once in its options (doc/limits.md's Limits table is printed from them).
  /// Live module instances (each one MySQL connection) of all transports together.
  std::optional<uint64_t> max_instances;
  /// Bytes each of the two upload accumulators may hold (text counts two bytes a character).
  std::optional<uint64_t> accumulator_bytes;
  /// Bytes every upload accumulator may hold together (unset: a few times accumulator_bytes).
  std::optional<uint64_t> accumulator_total_bytes;
  /// Open TCP/IP connections in all, and from one client address (0: no cap per address).
  std::optional<uint64_t> tcp_max_connections;
  std::optional<uint64_t> tcp_max_connections_per_address;
  /// TCP/IP: calls running at once, and the threads driving the sockets.
  std::optional<uint64_t> tcp_call_threads;
  std::optional<uint64_t> tcp_io_threads;
  /// TCP/IP deadlines, in seconds: the handshake after connecting, a message once begun, a reply
  /// once its first byte is sent.
  std::optional<uint64_t> tcp_handshake_timeout_seconds;
  std::optional<uint64_t> tcp_message_timeout_seconds;
  std::optional<uint64_t> tcp_send_timeout_seconds;
  /// TCP/IP, in seconds: a connection's time to log in after connecting, a logged-in
  /// connection's idle time (both 0: never), and how long a connection must have been idle to
  /// be closed for a newcomer when the table is full.
  std::optional<uint64_t> tcp_login_timeout_seconds;
  std::optional<uint64_t> tcp_idle_timeout_seconds;
  std::optional<uint64_t> tcp_evict_idle_seconds;
  /// TCP keepalive: first probe after this much silence, then one every interval, giving up
  /// after count unanswered ones (0: the system's value).
  std::optional<uint64_t> tcp_keepalive_idle_seconds;
  std::optional<uint64_t> tcp_keepalive_interval_seconds;
  std::optional<uint64_t> tcp_keepalive_count;
  /// HTTP: the largest request header and body, and the deadlines (seconds) for an idle
  /// connection or a header, and for a body once its header is read (or an answer's writing).
  std::optional<uint64_t> http_max_header_bytes;
  std::optional<uint64_t> http_max_body_bytes;
  std::optional<uint64_t> http_idle_timeout_seconds;
  std::optional<uint64_t> http_body_timeout_seconds;
  /// HTTP: open connections, threads for REST calls, threads driving the sockets.
  std::optional<uint64_t> http_max_connections;
  std::optional<uint64_t> http_call_threads;
  std::optional<uint64_t> http_io_threads;
  /// HTTP tunnel: live sessions in all and from one client address (0: no cap per address); how
  /// long a session holding an instance but no finished call may stay idle; unread replies
  /// beyond which a session takes no input; queued written bytes beyond which writes get 503.
  std::optional<uint64_t> http_max_tunnel_sessions;
  std::optional<uint64_t> http_max_tunnel_sessions_per_address;
  std::optional<uint64_t> http_tunnel_first_call_timeout_seconds;
  std::optional<uint64_t> http_max_tunnel_unread_bytes;
  std::optional<uint64_t> http_max_tunnel_queued_bytes;
  /// HTTP: live REST sessions (beyond, the least recently used ends).
  std::optional<uint64_t> http_max_rest_sessions;
  /// Live REST sessions one client address may hold (0: no cap per address).
  std::optional<uint64_t> http_max_rest_sessions_per_address;
  /// HTTP: request bytes the service holds at once (0: no cap; else at least
  /// http_max_body_bytes), and what a body reserves before its bytes come.
  std::optional<uint64_t> http_max_body_total_bytes;
  std::optional<uint64_t> http_body_reserve_bytes;
  /// MySQL connections kept open for the next module instance while none uses them.
  std::optional<uint64_t> idle_mysql_connections;
  /// Reply bytes that all DBX connections together may leave for their clients to fetch.
  std::optional<uint64_t> unfetched_reply_bytes;
  /// The longest a table's kept row count goes without being read again (0: only after another
  /// writer showed).
  std::optional<uint64_t> row_count_refresh_seconds;
  /// [uploads]: the process's accumulators (the default) or each client's.
  UploadAccumulators upload_accumulators = UploadAccumulators::kProcess;
  /// TCP/IP: what all connections may hold together of their clients' requests (messages being
  /// read, values being gathered, the parsers of running calls; 0: no cap).
  std::optional<uint64_t> tcp_max_buffered_total_bytes;
  /// TCP/IP: the longest pause of an address whose request found no room there (0: none).
  std::optional<uint64_t> tcp_refused_pause_max_seconds;
  /// HTTP: the slowest a body may arrive once its first seconds are over (0: any pace).
  std::optional<uint64_t> http_min_body_bytes_per_second;
  /// Password checks that run at once (at most the machine's cores).
  std::optional<uint64_t> login_max_parallel_checks;
  /// [log]: how much the log says ("error", "warning", "info", "debug"), and where the HTTP
  /// access log goes ("stderr" or a file path; empty: nowhere).
  std::string log_level = "info";
  std::string access_log;
  /// The file these came from; empty when none was found.
  std::filesystem::path source;
};

/// One key of the settings file, as the program's help lists it.
struct KeyHelp {
  const char* section;
  const char* key;
  /// One line: what it sets, and its default where that is not in the Limits table.
  const char* text;
};
/// Every key the settings file may hold, section by section; the parser takes these and no
/// others.
const std::vector<KeyHelp>& Keys();
/// Keys() as the help text shows them, one "[section] key  text" line each.
std::string KeysHelpText();

/// Parses settings text. `name` is used in messages only.
Settings Parse(const std::string& text, const std::string& name);

/// A file read with the settings file's checks: regular, its owner this program's user or root,
/// writable by no one else; `readable_by_others` tells whether anyone else may read it.
struct CheckedFile {
  std::string text;
  bool readable_by_others = false;
};

/// Reads `path` with those checks; `what` names the file in refusals ("settings file").
CheckedFile ReadCheckedFile(const std::filesystem::path& path, const std::string& what);

/// Reads one settings file, checking that a file holding a password is private to its owner.
/// The files it names by relative paths are taken from the settings file's folder.
Settings LoadFile(const std::filesystem::path& path);

/// Reads a file that holds a secret (a private key), checked as a settings file holding a
/// password is: a regular file of this program's user or root, which nobody else may write or
/// read. `what` names it in the SettingsError that refuses it ("TLS private key").
std::string ReadPrivateFile(const std::filesystem::path& path, const std::string& what);

/// Reads a file the settings name that holds nothing secret (a certificate); a SettingsError
/// names `what` and the file when it cannot be read.
std::string ReadNamedFile(const std::filesystem::path& path, const std::string& what);

/// Whether the program in `executable_dir` runs from a CMake build tree (build/bin/vornhold,
/// beside build/CMakeCache.txt) rather than from where it was installed.
bool IsBuildTree(const std::filesystem::path& executable_dir);

/// The settings file of a program in `executable_dir` when $VORNHOLD_SETTINGS names none: in a
/// build tree vornhold.conf beside the program; installed, etc/vornhold/vornhold.conf under
/// its prefix (the folder above bin/), /etc/vornhold/vornhold.conf for a program in /usr/bin.
/// This is where the install puts the sample.
std::filesystem::path SettingsFileOf(const std::filesystem::path& executable_dir);

/// Finds and loads the deployment settings: $VORNHOLD_SETTINGS if set, else SettingsFileOf()
/// if it exists, else the defaults.
Settings Load(const std::filesystem::path& executable_dir);

}  // namespace settings
