#pragma once

#include <QTimer>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "db/connection.h"

namespace shell {

/// What the service manager hears (sd_notify, when $NOTIFY_SOCKET names it; nothing otherwise):
/// READY=1 once the listeners are bound and the database answered once, or after a bounded
/// wait with a warning; WATCHDOG=1 at half the interval the manager asks for, from a timer of the
/// event loop, so that a stuck loop stops the pings; STOPPING=1 when the stop begins. Lives on
/// the main thread, with the application object.
class Readiness {
 public:
  /// How long ready waits for the database.
  static constexpr std::chrono::seconds kDatabaseWait{10};

  Readiness() = default;
  /// Joins the database probe.
  ~Readiness();
  Readiness(const Readiness&) = delete;
  Readiness& operator=(const Readiness&) = delete;

  /// The listeners are bound: probes the database from a thread of its own and reports ready on
  /// the event loop once it answers or the wait is over. Starts the watchdog pings.
  void ListenersBound(const db::ConnectParams& database);
  /// Reports that the stop begins; ready is never reported after it.
  void Stopping();

 private:
  void ReportReady(bool database_answered);

  /// What the probe's report is queued on: it goes, with what is still queued, with this object.
  QObject context_;
  std::unique_ptr<QTimer> watchdog_;
  std::thread probe_;
  std::atomic<bool> stop_{false};
  bool ready_ = false;
  bool stopping_ = false;
};

}  // namespace shell
