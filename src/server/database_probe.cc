#include "server/database_probe.h"

#include <exception>

namespace server {
namespace {

/// One round: ping `connection`, or make it anew, and run the statement on the table.
DatabaseProbe::Answer Round(std::unique_ptr<db::Connection>& connection,
                            const db::ConnectParams& params) {
  try {
    if (!connection || !connection->Ping()) {
      connection.reset();
      connection = std::make_unique<db::Connection>(params);
    }
    connection->Select("SELECT 1 FROM `pictures` LIMIT 1");
    return {true, 0, {}};
  } catch (const db::Error& e) {
    connection.reset();
    return {false, e.code(), e.detail().empty() ? std::string(e.what()) : e.detail()};
  } catch (const std::exception& e) {
    connection.reset();
    return {false, 0, e.what()};
  }
}

}  // namespace

DatabaseProbe::Answer DatabaseProbe::AskOnce(const db::ConnectParams& params) {
  db::ConnectParams own = params;
  own.report_failures = false;  // the answer carries the reason
  std::unique_ptr<db::Connection> connection;
  return Round(connection, own);
}

DatabaseProbe::DatabaseProbe(db::ConnectParams params, db::Health& health,
                             std::chrono::milliseconds period)
    : params_([&] {
        params.stats = nullptr;
        // Its connection's failures reach the health once more through Ask, with the rest.
        params.health = &health;
        params.report_failures = false;
        return params;
      }()),
      health_(health),
      period_(period),
      thread_([this] { Loop(); }) {}

DatabaseProbe::~DatabaseProbe() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void DatabaseProbe::Ask() {
  const uint64_t ticket = health_.Ticket();
  const Answer answer = Round(connection_, params_);
  if (answer.answers) {
    health_.Served(ticket);
  } else if (db::HealthOfFailure(answer.code) == db::FailureKind::kLink) {
    health_.Unreachable(answer.reason);
  } else {
    // Whatever else fails the statement on the table (a privilege, the table, a timeout of a
    // lock) leaves the database unable to serve.
    health_.Refused(answer.code, answer.reason);
  }
}

void DatabaseProbe::Loop() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    lock.unlock();
    Ask();
    lock.lock();
    wake_.wait_for(lock, period_, [this] { return stopping_; });
  }
  lock.unlock();
  connection_.reset();
}

}  // namespace server
