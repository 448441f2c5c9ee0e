#include "server/database_probe.h"

#include <exception>

namespace server {

DatabaseProbe::DatabaseProbe(db::ConnectParams params, std::chrono::milliseconds period)
    : params_([&] {
        params.stats = nullptr;
        return params;
      }()),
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

std::optional<DatabaseProbe::Answer> DatabaseProbe::last() const {
  std::lock_guard lock(mutex_);
  return last_;
}

DatabaseProbe::Answer DatabaseProbe::Ask() {
  try {
    if (!connection_ || !connection_->Ping()) {
      connection_.reset();
      connection_ = std::make_unique<db::Connection>(params_);
    }
    // A ping is not enough: a cluster node outside its primary component answers pings and
    // connects, but refuses every statement on the table.
    connection_->Select("SELECT 1 FROM `pictures` LIMIT 1");
    return {true, {}};
  } catch (const std::exception& e) {
    connection_.reset();
    return {false, e.what()};
  }
}

void DatabaseProbe::Loop() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    lock.unlock();
    Answer answer = Ask();
    lock.lock();
    last_ = std::move(answer);
    wake_.wait_for(lock, period_, [this] { return stopping_; });
  }
  lock.unlock();
  connection_.reset();
}

}  // namespace server
