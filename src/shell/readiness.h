#pragma once

#include <QTimer>
#include <chrono>
#include <memory>

#include "db/health.h"

namespace shell {

/// What the service manager hears (sd_notify, when $NOTIFY_SOCKET names it; nothing otherwise):
/// READY=1 once the listeners are bound and the database's health says it serves, or after a
/// bounded wait with a warning; WATCHDOG=1 at half the interval the manager asks for, from a
/// timer of the event loop, so that a stuck loop stops the pings; RELOADING=1 and READY=1 around
/// a reload; STOPPING=1 when the stop begins. Lives on the main thread, with the application
/// object.
class Readiness {
 public:
  /// How long ready waits for the database.
  static constexpr std::chrono::seconds kDatabaseWait{10};

  /// What to report while waiting.
  enum class Decision { kWait, kReady, kReadyWithoutDatabase };
  /// The decision for the database in `state` when `waited` has passed since the listeners were
  /// bound: ready once it serves (a node that takes connections and refuses statements does
  /// not), and without it once the wait is over.
  static Decision Decide(db::Health::State state, std::chrono::steady_clock::duration waited);

  Readiness() = default;
  Readiness(const Readiness&) = delete;
  Readiness& operator=(const Readiness&) = delete;

  /// The listeners are bound: reports ready on the event loop once `database` says it serves or
  /// the wait is over. `database` outlives the event loop. Starts the watchdog pings.
  void ListenersBound(const db::Health& database);
  /// Reports that the stop begins; ready is never reported after it.
  void Stopping();
  /// Around a reload of the settings (SIGHUP): RELOADING=1 when it begins, READY=1 again when it
  /// is done, so that `systemctl reload` returns once the settings are in use. Nothing before
  /// ready was first reported or after the stop began.
  void Reloading();
  void Reloaded();

 private:
  void ReportReady(bool database_answered);

  std::unique_ptr<QTimer> watchdog_;
  /// Looks at the health until ready is reported.
  std::unique_ptr<QTimer> waiting_;
  bool ready_ = false;
  bool stopping_ = false;
};

}  // namespace shell
