#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/spawn.h"

namespace bench {

using testing_support::Accepts;
using testing_support::Environment;
using testing_support::FreePort;

/// A program started by the bench, its output going to a log file. The destructor stops it.
class ChildProcess {
 public:
  ChildProcess(const std::vector<std::string>& argv, const Environment& env,
               const std::string& log_path);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  /// False once the process has ended; `exit_status()` then tells how.
  bool Alive();
  /// Sends `signal`, waits up to `wait` and kills it after that; the exit code (128 + signal when
  /// killed by one).
  int Stop(int signal, std::chrono::milliseconds wait);
  int exit_status() const { return exit_status_; }

 private:
  pid_t pid_ = -1;
  int exit_status_ = -1;
};

/// Runs a program to its end and returns what it wrote to stdout; throws when it fails or takes
/// longer than `timeout`.
std::string RunCaptured(const std::vector<std::string>& argv, std::chrono::seconds timeout);

/// A "Vm..." line of /proc/PID/status in KiB (VmRSS, VmHWM); -1 when unreadable.
long StatusKb(pid_t pid, const char* key);
/// Starts a new peak (VmHWM) for `pid`; false where the kernel does not allow it.
bool ResetPeak(pid_t pid);

/// Samples a process's VmRSS every few milliseconds and keeps the largest, for kernels that do
/// not let us reset VmHWM.
class RssSampler {
 public:
  explicit RssSampler(pid_t pid);
  ~RssSampler();
  RssSampler(const RssSampler&) = delete;
  RssSampler& operator=(const RssSampler&) = delete;
  long max_kb() const { return max_kb_.load(); }

 private:
  pid_t pid_;
  std::atomic<bool> stop_{false};
  std::atomic<long> max_kb_{0};
  std::thread thread_;
};

/// The peak resident memory of `pid` over a measurement that starts now: VmHWM after a reset,
/// else the sampled maximum of VmRSS.
class PeakMemory {
 public:
  explicit PeakMemory(pid_t pid);
  /// KiB; call at the end of the measurement.
  long Peak() const;

 private:
  pid_t pid_;
  bool reset_;
  RssSampler sampler_;
};

/// Waits until `port` accepts connections or `child` ends; false on timeout or exit.
bool WaitForPort(ChildProcess& child, uint16_t port, std::chrono::seconds timeout);

}  // namespace bench
