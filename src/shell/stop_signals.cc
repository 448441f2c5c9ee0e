/*
 * Moves signals out of handler context and onto the Qt event loop through a pipe. The constructor
 * blocks them and opens the pipe, Listen attaches the reader and the handlers and then unblocks,
 * and the destructor undoes this. The pipe, the saved actions and the saved mask belong to the
 * file, not the object, so only one StopSignals may exist at a time.
 */
#include "shell/stop_signals.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>
#include <system_error>

namespace shell {
namespace {

constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};

/// The self-pipe; one per process, since a signal handler has no other way to find it.
int pipe_fds[2] = {-1, -1};
struct sigaction previous_actions[std::size(kStopSignals)];
sigset_t previous_mask;

sigset_t StopSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : kStopSignals) sigaddset(&set, s);
  return set;
}

extern "C" void OnStopSignal(int signal_number) {
  // write() may change errno, which the interrupted code may be about to read.
  int saved_errno = errno;
  unsigned char byte = static_cast<unsigned char>(signal_number);
  // A full pipe already holds requests enough: the loop acts once on what it reads.
  [[maybe_unused]] ssize_t n = write(pipe_fds[1], &byte, 1);
  errno = saved_errno;
}

}  // namespace

StopSignals::StopSignals() {
  sigset_t set = StopSet();
  pthread_sigmask(SIG_BLOCK, &set, &previous_mask);
  if (pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    throw std::system_error(errno, std::generic_category(), "pipe2");
  }
}

StopSignals::~StopSignals() {
  // The notifier goes before the descriptor it watches is closed. The old handlers return before
  // that too, so OnStopSignal cannot write to a closed pipe.
  notifier_.reset();
  if (listening_) {
    for (size_t i = 0; i < std::size(kStopSignals); ++i) {
      sigaction(kStopSignals[i], &previous_actions[i], nullptr);
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
  close(pipe_fds[0]);
  close(pipe_fds[1]);
  pipe_fds[0] = pipe_fds[1] = -1;
}

void StopSignals::Listen(std::function<void()> on_stop, std::function<void()> on_hang_up) {
  on_stop_ = std::move(on_stop);
  on_hang_up_ = std::move(on_hang_up);
  notifier_ = std::make_unique<QSocketNotifier>(pipe_fds[0], QSocketNotifier::Read);
  QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] {
    unsigned char bytes[64];
    bool stop = false, hang_up = false;
    // The pipe is non-blocking, so read() fails once it is empty and ends the loop. With SIGHUP
    // and SIGTERM both waiting, both flags are set and only `on_stop_` runs.
    for (ssize_t n; (n = read(pipe_fds[0], bytes, sizeof bytes)) > 0;) {
      for (ssize_t i = 0; i < n; ++i) {
        (bytes[i] == SIGHUP && on_hang_up_ ? hang_up : stop) = true;
      }
    }
    if (stop) {
      on_stop_();
    } else if (hang_up) {
      on_hang_up_();
    }
  });

  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  // System calls that can be restarted resume after the handler instead of failing with EINTR.
  action.sa_flags = SA_RESTART;
  // Handlers go in before the signals are unblocked: a pending SIGTERM would otherwise take its
  // earlier action, by default ending the process.
  for (size_t i = 0; i < std::size(kStopSignals); ++i) {
    sigaction(kStopSignals[i], &action, &previous_actions[i]);
  }
  listening_ = true;
  sigset_t set = StopSet();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);  // pending signals are handled right here
}

}  // namespace shell
