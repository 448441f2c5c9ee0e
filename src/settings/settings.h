#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace settings {

/// A settings file that cannot be used; the message names the file and what to do.
class SettingsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// The deployment settings. Defaults are those of a missing file.
struct Settings {
  /// The MySQL server. `socket`, when set, is used instead of host and port.
  std::string db_host = "localhost";
  std::optional<uint16_t> db_port;
  std::string db_socket;
  /// The password of the database user root.
  std::string db_password;
  /// Listening ports; the stored component settings unless overridden.
  uint16_t tcp_port = 211;
  uint16_t http_port = 8080;
  /// The code page that stands for the host's ANSI code page.
  int ansi_code_page = 1252;
  /// [limits]: what one client, or all of them together, may make the server hold.
  /// Live module instances (each one MySQL connection) of all transports together.
  uint64_t max_instances = 100;
  /// Bytes each of the two upload accumulators may hold (text counts two bytes a character).
  uint64_t accumulator_bytes = uint64_t{256} << 20;
  /// Open TCP/IP connections in all, and from one client address (0: no cap per address).
  uint64_t tcp_max_connections = 1000;
  uint64_t tcp_max_connections_per_address = 64;
  /// MySQL connections kept open for the next module instance while none uses them.
  uint64_t idle_mysql_connections = 32;
  /// Reply bytes that all DBX connections together may leave for their clients to fetch.
  uint64_t unfetched_reply_bytes = uint64_t{1} << 30;
  /// The file these came from; empty when none was found.
  std::filesystem::path source;
};

/// Parses settings text. `name` is used in messages only.
Settings Parse(const std::string& text, const std::string& name);

/// Reads one settings file, checking that a file holding a password is private to its owner.
Settings LoadFile(const std::filesystem::path& path);

/// Finds and loads the deployment settings: $VORNHOLD_SETTINGS if set, else vornhold.conf beside
/// the executable, else /etc/vornhold/vornhold.conf, else the defaults.
Settings Load(const std::filesystem::path& executable_dir);

}  // namespace settings
