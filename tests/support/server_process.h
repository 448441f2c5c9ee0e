#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/spawn.h"

namespace testing_support {

/// The real vornhold program, started against the sandbox MariaDB on ports of its own.
class ServerProcess {
 public:
  /// Writes a settings file (the sandbox's, plus the ports, plus `extra` lines) and starts
  /// $VORNHOLD_BIN with it. Waits until the TCP port accepts connections, or fails the test.
  explicit ServerProcess(const std::string& extra_settings = "");
  /// The same with `env` added to the program's environment and `args` on its command line.
  ServerProcess(const std::string& extra_settings, const Environment& env,
                const std::vector<std::string>& args = {});
  /// The same with `database_settings` (a [database] section, say) in place of the sandbox's
  /// settings file.
  ServerProcess(const std::string& extra_settings, const std::string& database_settings);
  ServerProcess(const std::string& extra_settings, const std::string& database_settings,
                const Environment& env, const std::vector<std::string>& args = {});
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  uint16_t tcp_port() const { return tcp_port_; }
  uint16_t http_port() const { return http_port_; }
  pid_t pid() const { return pid_; }
  /// The settings file the program was started with (private to its owner).
  std::string settings_file() const { return dir_ + "/vornhold.conf"; }

  /// Sends `signal` and waits for the exit; returns the exit code (128 + signal if killed).
  int Stop(int signal = 15);
  /// Waits up to `timeout_s` for the program to end by itself (killing it after that); returns
  /// the exit code as Stop does.
  int WaitForExit(int timeout_s = 60);
  /// Everything the program wrote to stdout and stderr so far.
  std::string Output() const;

  /// Runs the program with a settings file and waits for it to end (for start-up failures);
  /// returns the exit code and fills `output`.
  static int RunToExit(const std::string& settings_text, std::string* output, int timeout_s = 30);

 private:
  pid_t pid_ = -1;
  uint16_t tcp_port_ = 0;
  uint16_t http_port_ = 0;
  std::string dir_;
};

}  // namespace testing_support
