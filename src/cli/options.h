#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace cli {

/// What vornhold-cli exits with.
enum ExitCode : int {
  kOk = 0,
  /// The server refused the request or the call failed there, or its answer made no sense.
  kFailed = 1,
  /// The command line is wrong: an unknown option, command or argument.
  kUsage = 2,
  /// Nothing answered at the address: unknown host, refused, unreachable, or no answer in time.
  kCannotConnect = 3,
};

/// A command line vornhold-cli cannot run; its text says what is wrong.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class Transport { kTcp, kRest };

struct Options {
  std::string host = "127.0.0.1";
  /// 0: the transport's usual port (211 for TCP/IP, 8080 for REST, 8443 for REST over TLS).
  uint16_t port = 0;
  Transport transport = Transport::kTcp;
  bool tls = false;
  /// With --tls: the certificates (PEM) to trust instead of the system's.
  std::string ca_file;
  std::string user;
  /// From --password-file or VORNHOLD_PASSWORD, never from the command line itself, where every
  /// user of the machine could read it.
  std::string password;
  /// Above the longest a server with its default database timeouts makes a call wait (a
  /// statement, then a lost change looked up over a new connection), so the client hears the
  /// server's own answer.
  int timeout_seconds = 90;
  /// The server's admin port ([admin] port), where get and list read the console's routes; 0:
  /// not given.
  uint16_t admin_port = 0;
  /// get -o FILE: where the picture goes; empty: standard output.
  std::string output;
  /// list --provider: the rows through DataSetProvider1 instead of the admin port.
  bool provider = false;
  bool help = false;
  bool version = false;
  /// ping, call, upload, get or list; empty with --help or --version.
  std::string command;
  std::vector<std::string> args;

  uint16_t effective_port() const;
};

/// Reads the command line (and VORNHOLD_PASSWORD, and the password file it names); throws
/// UsageError.
Options ParseOptions(int argc, char** argv);

/// The --help text, exit codes included.
std::string HelpText();

}  // namespace cli
