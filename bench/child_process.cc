/*
 * Starts other programs, waits for their end and reads how much memory they hold. ChildProcess
 * keeps the pid and exit code of a process that logs to a file, while RunCaptured forks, reads and
 * reaps in one call for helpers whose stdout is wanted. PeakMemory prefers the kernel's own peak
 * under /proc and falls back on a sampling thread. A process can be reaped only once, so its exit
 * code is stored when first seen and looked at before any further wait.
 */
#include "child_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;

// The pointers lead into argv's strings, which must stay unchanged until execv has run; execv
// finds the end by the null.
std::vector<char*> Argv(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

using testing_support::ExitCode;

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const Environment& env,
                           const std::string& log_path)
    : pid_(testing_support::SpawnLogged(argv, env, log_path)) {}

ChildProcess::~ChildProcess() {
  // An ended process has been reaped and its pid may be in use again, so only a live one is
  // signalled.
  if (pid_ > 0 && Alive()) Stop(SIGTERM, std::chrono::seconds(20));
}

bool ChildProcess::Alive() {
  if (exit_status_ >= 0) return false;
  int status = 0;
  // WNOHANG returns at once, with 0 while the process runs. A return of the pid also reaps it, so
  // the status has to be kept here.
  pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    exit_status_ = ExitCode(status);
    return false;
  }
  return true;
}

int ChildProcess::Stop(int signal, std::chrono::milliseconds wait) {
  if (!Alive()) return exit_status_;
  kill(pid_, signal);
  exit_status_ = testing_support::WaitForExit(pid_, wait);
  return exit_status_;
}

std::string RunCaptured(const std::vector<std::string>& argv, std::chrono::seconds timeout) {
  int fds[2];
  // Close-on-exec keeps the write end out of programs started meanwhile; a stray copy would hold
  // back the end of file that the loop waits for.
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // Built before the fork, as allocating in the child could hang on a heap lock another thread
  // held.
  std::vector<char*> args = Argv(argv);
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // The copy made by dup2 lacks the close-on-exec flag, so stdout survives execv.
    dup2(fds[1], 1);
    execv(args[0], args.data());
    // _exit leaves the stdio buffers inherited from the parent unflushed, so their text is not
    // written twice.
    _exit(127);
  }
  close(fds[1]);
  std::string out;
  const auto deadline = Clock::now() + timeout;
  bool timed_out = false;
  for (;;) {
    // Worked out anew each round, so that neither signals nor a trickle of output extends the
    // deadline.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) continue;
    char buf[4096];
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  // Killed before the wait, so that waitpid can return, and reaped before any throw, so that no
  // zombie stays.
  if (timed_out) kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  if (timed_out) throw std::runtime_error(argv[0] + " took too long");
  if (ExitCode(status) != 0) {
    throw std::runtime_error(argv[0] + " " + (argv.size() > 1 ? argv[1] : "") + " failed with " +
                             std::to_string(ExitCode(status)));
  }
  return out;
}

long StatusKb(pid_t pid, const char* key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  const size_t n = std::strlen(key);
  while (std::getline(f, line)) {
    // The colon makes the whole name match. "VmRSS:   5124 kB" gives 5124: strtol skips the blanks
    // and stops at the unit.
    if (line.compare(0, n, key) == 0 && line.size() > n && line[n] == ':') {
      return std::strtol(line.c_str() + n + 1, nullptr, 10);
    }
  }
  return -1;
}

bool ResetPeak(pid_t pid) {
  std::ofstream f("/proc/" + std::to_string(pid) + "/clear_refs");
  if (!f) return false;
  f << "5";
  // The write is buffered, so a refusal by the kernel shows only after the flush.
  f.flush();
  return static_cast<bool>(f);
}

RssSampler::RssSampler(pid_t pid) : pid_(pid) {
  thread_ = std::thread([this] {
    while (!stop_.load()) {
      long kb = StatusKb(pid_, "VmRSS");
      // Only this thread stores the maximum, so a plain load and store loses nothing; the -1 of an
      // ended process never beats the initial 0.
      if (kb > max_kb_.load()) max_kb_.store(kb);
      usleep(20000);
    }
  });
}

RssSampler::~RssSampler() {
  stop_.store(true);
  thread_.join();
}

// Members are initialised in declaration order, so the reset comes before the first sample.
PeakMemory::PeakMemory(pid_t pid) : pid_(pid), reset_(ResetPeak(pid)), sampler_(pid) {}

long PeakMemory::Peak() const {
  long sampled = sampler_.max_kb();
  if (!reset_) return sampled;
  long hwm = StatusKb(pid_, "VmHWM");
  return hwm > 0 ? hwm : sampled;
}

bool WaitForPort(ChildProcess& child, uint16_t port, std::chrono::seconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    // Asked before the port: if the child ended because another program holds the port, that
    // program's answer must not pass for the child's.
    if (!child.Alive()) return false;
    if (Accepts(port)) return true;
    usleep(50000);
  }
  return false;
}

}  // namespace bench
