#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace testing_support {

/// Variables set in a child's environment, on top of the parent's.
using Environment = std::vector<std::pair<std::string, std::string>>;

/// Starts `argv` (argv[0] a path) with `env` added to its environment and its standard output
/// and error written to `log_path` (created or emptied). Throws when it cannot fork; a program
/// that cannot be run exits with 127.
pid_t SpawnLogged(const std::vector<std::string>& argv, const Environment& env,
                  const std::string& log_path);

/// The exit code a wait status stands for: 128 + the signal for a process a signal ended.
int ExitCode(int status);

/// Waits up to `within` for `pid` to end, kills it after that, and reaps it; returns its exit
/// code as ExitCode does.
int WaitForExit(pid_t pid, std::chrono::milliseconds within);

/// True when something accepts TCP connections on 127.0.0.1:`port`.
bool Accepts(uint16_t port);

/// A free loopback TCP port (bound and released at once), never one this process was given
/// before.
uint16_t FreePort();

}  // namespace testing_support
