#pragma once

#include <QObject>
#include <QSocketNotifier>
#include <functional>
#include <memory>

namespace shell {

/// SIGTERM and SIGINT as requests to stop, and SIGHUP as one to stop or to read the settings
/// again, taken on the main thread's event loop. The signal handler only writes the signal's
/// number into a pipe; the loop reads it and calls the action there, so no work ever runs inside
/// the handler.
class StopSignals {
 public:
  /// Blocks the three signals in this thread, and so in every thread started from it later:
  /// they stay pending until Listen, and never land on a server thread.
  StopSignals();
  /// Restores the previous handlers and signal mask.
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  /// Installs the handlers and unblocks the signals on this thread; each signal from now on (and
  /// any that came while blocked) calls `on_stop` from the event loop, SIGHUP `on_hang_up`
  /// instead when one is given. Several that arrive together make one call: a stop among them
  /// wins. Needs the application object.
  void Listen(std::function<void()> on_stop, std::function<void()> on_hang_up = nullptr);

 private:
  /// The actions for the signals, run by the event loop.
  std::function<void()> on_stop_;
  std::function<void()> on_hang_up_;
  /// Watches the pipe's read end.
  std::unique_ptr<QSocketNotifier> notifier_;
  /// Whether Listen installed handlers that the destructor must restore.
  bool listening_ = false;
};

}  // namespace shell
