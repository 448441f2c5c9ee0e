/*
 * Turns the command line into an Options value, or throws UsageError with the reason. ParseOptions
 * first lets getopt_long read the options before the command, then checks the rules that span
 * several options, and last splits off the command and its arguments and measures them against
 * kCommands. Options written after the command, such as get's -o, are therefore read by hand in
 * that last step. getopt keeps its position in process-wide variables, so two threads must not
 * parse at the same time.
 */
#include "cli/options.h"

#include <getopt.h>

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>

namespace cli {
namespace {

/// The commands and the number of arguments each takes (-1: any number).
struct CommandShape {
  std::string_view name;
  int min_args;
  int max_args;
};
// Arguments are counted before a command's own options are read: get allows 3 for KEY, -o and
// FILE, list allows 1 for --provider. A command added here also needs a branch in RunCommand,
// which otherwise opens a connection and returns kOk without doing anything.
constexpr CommandShape kCommands[] = {
    {"ping", 0, 0}, {"call", 1, -1}, {"upload", 1, 1}, {"list", 0, 1}, {"get", 1, 3},
};

// Accepts a whole decimal number from low to high, both included. Callers cast the result to a
// smaller type, so the range they pass has to fit it: 65535 is the most a uint16_t holds.
long ParseNumber(const char* text, long low, long high, std::string_view what) {
  std::string_view s(text);
  long value = 0;
  // from_chars takes no leading space or plus sign and stops at the first character it cannot use.
  // For "80x" it gives 80 with end at the x, which the comparison with the end of the text then
  // refuses. Empty text and a number too large for long are reported through ec.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size() || value < low || value > high) {
    throw UsageError(std::string(what) + " must be a number from " + std::to_string(low) + " to " +
                     std::to_string(high) + ", not '" + std::string(s) + "'");
  }
  return value;
}

/// The first line of the file, without its line end.
std::string ReadPasswordFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw UsageError("cannot read the password file " + path);
  std::string line;
  std::getline(f, line);
  // getline drops the newline but leaves the carriage return of a file with CRLF line ends, which
  // would become part of the password. Other blanks are kept, and an empty file gives an empty
  // password.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// What getopt_long returns for the long options. The values lie above 255 so that none equals a
// character code, such as the ':' and '?' getopt returns for a missing value and an unknown
// option.
enum OptionId {
  kHost = 'h' + 256,
  kPort,
  kTransport,
  kUser,
  kPasswordFile,
  kPassword,
  kTls,
  kCaFile,
  kTimeout,
  kAdminPort,
  kHelp,
  kVersion,
};

}  // namespace

uint16_t Options::effective_port() const {
  if (port != 0) return port;
  if (transport == Transport::kTcp) return 211;
  return tls ? 8443 : 8080;
}

Options ParseOptions(int argc, char** argv) {
  static const option kLong[] = {
      {"host", required_argument, nullptr, kHost},
      {"port", required_argument, nullptr, kPort},
      {"transport", required_argument, nullptr, kTransport},
      {"user", required_argument, nullptr, kUser},
      {"password-file", required_argument, nullptr, kPasswordFile},
      {"password", optional_argument, nullptr, kPassword},
      {"tls", no_argument, nullptr, kTls},
      {"ca-file", required_argument, nullptr, kCaFile},
      {"timeout", required_argument, nullptr, kTimeout},
      {"admin-port", required_argument, nullptr, kAdminPort},
      {"help", no_argument, nullptr, kHelp},
      {"version", no_argument, nullptr, kVersion},
      {nullptr, 0, nullptr, 0},
  };
  Options o;
  std::string password_file;
  // "+": options end at the command, so a call's arguments may start with "-" ("-1").
  // ":": a missing argument is reported here rather than by getopt on its own.
  optind = 1;
  // Keeps getopt from printing messages of its own; the UsageError carries the text instead.
  opterr = 0;
  for (;;) {
    // getopt_long moves optind past what it reads, so the position is kept first: argv[prev] is
    // then the option as typed, for the two error texts below.
    int prev = optind;
    int c = getopt_long(argc, argv, "+:", kLong, nullptr);
    if (c == -1) break;
    switch (c) {
      case kHost:
        o.host = optarg;
        if (o.host.empty()) throw UsageError("--host must not be empty");
        break;
      case kPort:
        // The range starts at 1 because 0 in Options means that no port was given.
        o.port = static_cast<uint16_t>(ParseNumber(optarg, 1, 65535, "--port"));
        break;
      case kTransport:
        if (std::string_view(optarg) == "tcp") {
          o.transport = Transport::kTcp;
        } else if (std::string_view(optarg) == "rest") {
          o.transport = Transport::kRest;
        } else {
          throw UsageError("--transport is tcp or rest, not '" + std::string(optarg) + "'");
        }
        break;
      case kUser:
        o.user = optarg;
        break;
      case kPasswordFile:
        password_file = optarg;
        break;
      case kPassword:
        // The option is declared with an optional argument so that both --password and
        // --password=X arrive here, not at the errors for a missing value or an unknown option.
        // The message does not repeat the value.
        throw UsageError(
            "a password is not taken on the command line, where other users can read it; "
            "use --password-file FILE or the environment variable VORNHOLD_PASSWORD");
      case kTls:
        o.tls = true;
        break;
      case kCaFile:
        o.ca_file = optarg;
        break;
      case kTimeout:
        o.timeout_seconds = static_cast<int>(ParseNumber(optarg, 1, 3600, "--timeout"));
        break;
      case kAdminPort:
        o.admin_port = static_cast<uint16_t>(ParseNumber(optarg, 1, 65535, "--admin-port"));
        break;
      case kHelp:
        o.help = true;
        break;
      case kVersion:
        o.version = true;
        break;
      case ':':
        throw UsageError(std::string(argv[prev]) + " needs a value");
      default:
        throw UsageError("unknown option " + std::string(argv[prev]));
    }
  }
  // Returned before a password file is read or a command is asked for, so --help works alone. A
  // bad option on the same line still throws, as the loop has run to its end.
  if (o.help || o.version) return o;

  // A password file wins over the environment variable, which is not looked at when a file is
  // named. With neither, the password stays empty.
  if (!password_file.empty()) {
    o.password = ReadPasswordFile(password_file);
  } else if (const char* env = std::getenv("VORNHOLD_PASSWORD")) {
    o.password = env;
  }
  // Checked after the loop, when both are known, so the options may come in either order.
  if (!o.ca_file.empty() && !o.tls) throw UsageError("--ca-file goes with --tls");
  if (o.tls && o.transport == Transport::kTcp) {
    throw UsageError("--tls needs --transport rest: DataSnap TCP/IP is served without TLS");
  }

  if (optind >= argc) throw UsageError("no command given");
  o.command = argv[optind];
  // Arguments are copied as they stand, dashes included: "call A.B -1" gives the command call with
  // the arguments A.B and -1.
  for (int i = optind + 1; i < argc; ++i) o.args.emplace_back(argv[i]);
  for (const CommandShape& shape : kCommands) {
    if (shape.name != o.command) continue;
    int n = static_cast<int>(o.args.size());
    if (n < shape.min_args || (shape.max_args >= 0 && n > shape.max_args)) {
      throw UsageError("wrong number of arguments for " + o.command);
    }
    // The count alone lets "get 7 8" and "get -o F" through, with two arguments each. Sorting them
    // shows two keys in the first and none in the second, so both are refused. "get 7 -o a.jpg"
    // leaves 7 in rest and a.jpg in output.
    if (o.command == "get") {
      // get KEY [-o FILE], the option before or after the key.
      std::vector<std::string> rest;
      for (size_t i = 0; i < o.args.size(); ++i) {
        if (o.args[i] == "-o" || o.args[i] == "--output") {
          if (i + 1 == o.args.size()) throw UsageError(o.args[i] + " needs a value");
          o.output = o.args[++i];
        } else {
          rest.push_back(o.args[i]);
        }
      }
      if (rest.size() != 1) throw UsageError("get takes one KEY (and -o FILE)");
      // Get in run.cc takes the key from args[0], so -o and its file have to be gone from args,
      // wherever they stood.
      o.args = rest;
      if (o.admin_port == 0) throw UsageError("get reads the admin port: give --admin-port P");
    }
    if (o.command == "list") {
      // With --provider the rows come over the DataSnap connection and no admin port is needed;
      // the plain list cannot do without one.
      if (o.args.size() == 1) {
        if (o.args[0] != "--provider") throw UsageError("list takes only --provider");
        o.provider = true;
        o.args.clear();
      } else if (o.admin_port == 0) {
        throw UsageError(
            "list reads the admin port: give --admin-port P, or list --provider for the rows "
            "through DataSetProvider1");
      }
    }
    return o;
  }
  throw UsageError("unknown command '" + o.command + "'");
}

// The defaults named in the text are written out by hand, so a change in Options or effective_port
// has to be repeated here.
std::string HelpText() {
  return R"(Usage: vornhold-cli [OPTION]... COMMAND [ARGUMENT]...
A client of a Vornhold server: DataSnap over TCP/IP (DBX) or REST over HTTP.

Commands:
  ping                      calls DSAdmin.GetPlatformName and prints the answer
  call CLASS.METHOD [ARG]...
                            calls any remote method and prints {"result":[...]}: the out
                            and in/out values, then the return value. TCP/IP: each ARG
                            goes to the next in or in/out parameter, converted to the type
                            the server declares for it (integers, Boolean true/false,
                            strings; an OleVariant gets an integer when ARG is one, else a
                            string; a stream gets ARG's bytes). REST: each ARG is one
                            URL segment and the server converts it.
  upload FILE               stores FILE as one row of the pictures table: ZeroGlobalBuffer,
                            GetstreamByPackets in pieces of 1 MiB, GlobalBufferToMySQL;
                            prints "stored N bytes", and with --admin-port the key it is
                            stored under (a progress bar with the rate and the time left
                            goes to standard error when it is a terminal)
  get KEY [-o FILE]         with --admin-port: writes the picture stored under KEY, byte
                            for byte, to standard output or FILE
  list                      with --admin-port: prints every row, newest first, as
                            "KEY SIZE TYPE" (SIZE and TYPE are "null" for a row without a
                            picture), reading the index page by page, never the pictures
  list --provider           prints each row of DataSetProvider1 as "KEY SIZE": every
                            picture travels, so this checks the DataSnap path

Options:
  --host H                  the server's name or address (default 127.0.0.1)
  --port P                  its port (default 211 for tcp, 8080 for rest, 8443 with --tls)
  --transport tcp|rest      DataSnap TCP/IP (default) or REST over HTTP
  --tls                     REST over HTTPS (with --transport rest); the server's
                            certificate must name the host and be trusted by the system
  --ca-file F               with --tls: trust the certificates in F (PEM) instead, e.g. a
                            deployment's own certificate authority or self-signed certificate
  --user U                  the DataSnap user (DSAuthenticationUser; HTTP Basic for REST)
  --password-file F         the password: the first line of F (keep it chmod 600); without
                            it, the environment variable VORNHOLD_PASSWORD. A password is
                            never taken on the command line itself.
  --admin-port P            the server's admin port ([admin] port, on --host), for get,
                            list and upload's key; --user and the password log in there
                            too when the server has a users file
  --timeout S               seconds to wait for a connection or an answer (default 90)
  --help                    this text
  --version                 the program's version

Exit codes:
  0  done
  1  the server refused the request or the call failed there (the error's class, code
     and message are printed), or it answered with something that makes no sense
  2  wrong usage: an unknown option or command, a wrong argument
  3  cannot connect: unknown host, connection refused, unreachable, or no answer in time
)";
}

}  // namespace cli
