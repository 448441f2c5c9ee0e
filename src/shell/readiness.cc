/*
 * Reports the process's state to the service manager: ready, alive, reloading, stopping.
 * ListenersBound starts the watchdog pings and looks at the database's health until Decide ends
 * the wait, then ReportReady sends the message once. `ready_` and `stopping_` gate the later
 * reports; they are plain flags without a lock, so calls belong on the thread that runs the
 * timers.
 */
#include "shell/readiness.h"

#include <systemd/sd-daemon.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <string>

#include "logging/log.h"

namespace shell {
namespace {

spdlog::logger& Log() {
  static spdlog::logger& log = logging::Get("server");
  return log;
}

}  // namespace

Readiness::Decision Readiness::Decide(db::Health::State state,
                                      std::chrono::steady_clock::duration waited) {
  // Health is tested before time, so a database that comes up just at the deadline still counts.
  // Otherwise 9.95 s means wait, and exactly 10 s means ready without it.
  if (state == db::Health::State::kUp) return Decision::kReady;
  return waited >= kDatabaseWait ? Decision::kReadyWithoutDatabase : Decision::kWait;
}

void Readiness::ListenersBound(const db::Health& database) {
  uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) > 0 && usec > 0) {
    watchdog_ = std::make_unique<QTimer>();
    // Microseconds to half the interval in milliseconds: 30000000 gives 15000. The floor of 1
    // matters below 2000, where the division gives 0 and the timer would fire on every pass of the
    // loop.
    watchdog_->setInterval(std::max<int>(1, static_cast<int>(usec / 2000)));
    QObject::connect(watchdog_.get(), &QTimer::timeout, [] { sd_notify(0, "WATCHDOG=1"); });
    watchdog_->start();
    Log().info("answering the service manager's watchdog every {} ms", watchdog_->interval());
  }
  const auto bound = std::chrono::steady_clock::now();
  // Returns true when there is nothing left to wait for.
  auto look = [this, &database, bound] {
    switch (Decide(database.state(), std::chrono::steady_clock::now() - bound)) {
      case Decision::kWait:
        return false;
      case Decision::kReady:
        ReportReady(true);
        return true;
      case Decision::kReadyWithoutDatabase:
        ReportReady(false);
        return true;
    }
    return true;
  };
  if (look()) return;
  // Reading the health is one atomic load: looking often costs nothing.
  waiting_ = std::make_unique<QTimer>();
  waiting_->setInterval(50);
  QObject::connect(waiting_.get(), &QTimer::timeout, [this, look] {
    // Stopped, not destroyed: this lambda belongs to the timer's connection and is still running.
    if (look()) waiting_->stop();
  });
  waiting_->start();
}

void Readiness::ReportReady(bool database_answered) {
  if (ready_ || stopping_) return;
  ready_ = true;
  if (!database_answered) {
    Log().warn("MySQL did not answer within {} s; reporting ready without it",
               kDatabaseWait.count());
  }
  sd_notify(0, "READY=1");
  Log().info("ready");
}

void Readiness::Stopping() {
  if (stopping_) return;
  stopping_ = true;
  if (waiting_) waiting_->stop();
  if (watchdog_) watchdog_->stop();
  sd_notify(0, "STOPPING=1");
}

void Readiness::Reloading() {
  if (!ready_ || stopping_) return;
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  // The moment lets a manager that waits for this (Type=notify-reload) tell this reload from an
  // earlier one; older managers read RELOADING=1 alone.
  const long long usec = static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
  const std::string message = "RELOADING=1\nMONOTONIC_USEC=" + std::to_string(usec);
  sd_notify(0, message.c_str());
}

void Readiness::Reloaded() {
  if (!ready_ || stopping_) return;
  // Sent directly, because ReportReady does nothing once `ready_` is set.
  sd_notify(0, "READY=1");
}

}  // namespace shell
