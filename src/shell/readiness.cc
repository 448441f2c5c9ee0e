#include "shell/readiness.h"

#include <systemd/sd-daemon.h>

#include <QMetaObject>
#include <algorithm>
#include <chrono>

#include "db/reachability.h"
#include "logging/log.h"

namespace shell {
namespace {

spdlog::logger& Log() {
  static spdlog::logger& log = logging::Get("server");
  return log;
}

}  // namespace

Readiness::~Readiness() {
  stop_ = true;
  if (probe_.joinable()) probe_.join();
}

void Readiness::ListenersBound(const db::ConnectParams& database) {
  uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) > 0 && usec > 0) {
    watchdog_ = std::make_unique<QTimer>();
    watchdog_->setInterval(std::max<int>(1, static_cast<int>(usec / 2000)));
    QObject::connect(watchdog_.get(), &QTimer::timeout, [] { sd_notify(0, "WATCHDOG=1"); });
    watchdog_->start();
    Log().info("answering the service manager's watchdog every {} ms", watchdog_->interval());
  }
  if (db::LastReachability() == db::Reachability::kReachable) return ReportReady(true);
  db::ConnectParams probe = database;
  probe.connect_timeout_s = 2;  // each try; the whole wait is kDatabaseWait
  probe_ = std::thread([this, probe] {
    const auto deadline = std::chrono::steady_clock::now() + kDatabaseWait;
    bool answered = false;
    while (!stop_ && !answered && std::chrono::steady_clock::now() < deadline) {
      try {
        db::Connection connection(probe);
        answered = true;
      } catch (const std::exception&) {
        // Reported once by the database layer; try again shortly.
        for (int i = 0; i < 5 && !stop_; ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
      }
    }
    if (stop_) return;
    QMetaObject::invokeMethod(
        &context_, [this, answered] { ReportReady(answered); }, Qt::QueuedConnection);
  });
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
  stop_ = true;
  if (watchdog_) watchdog_->stop();
  sd_notify(0, "STOPPING=1");
}

}  // namespace shell
