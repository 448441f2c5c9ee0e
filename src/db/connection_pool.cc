#include "db/connection_pool.h"

#include <utility>
#include <vector>

namespace db {

ConnectionPool::ConnectionPool(ConnectParams params) : ConnectionPool(std::move(params), {}) {}

ConnectionPool::ConnectionPool(ConnectParams params, Options options)
    : params_(std::move(params)), options_(options) {}

std::unique_ptr<Connection> ConnectionPool::Take() {
  for (;;) {
    std::unique_ptr<Connection> candidate;
    std::vector<std::unique_ptr<Connection>> expired;  // closed after the lock is let go
    {
      std::lock_guard lock(mutex_);
      const auto oldest = std::chrono::steady_clock::now() - options_.max_idle_time;
      while (!idle_.empty() && idle_.front().since < oldest) {
        expired.push_back(std::move(idle_.front().connection));
        idle_.pop_front();
      }
      if (!idle_.empty()) {
        candidate = std::move(idle_.back().connection);
        idle_.pop_back();
      }
    }
    expired.clear();
    if (!candidate) return std::make_unique<Connection>(params_);
    // The server may have closed it meanwhile (a restart, wait_timeout, a KILL).
    if (candidate->Alive()) return candidate;
  }
}

void ConnectionPool::Give(std::unique_ptr<Connection> connection) {
  if (!connection || !connection->Reusable() || options_.max_idle == 0) return;
  std::unique_ptr<Connection> dropped;
  std::lock_guard lock(mutex_);
  if (idle_.size() >= options_.max_idle) {
    dropped = std::move(idle_.front().connection);
    idle_.pop_front();
  }
  idle_.push_back({std::move(connection), std::chrono::steady_clock::now()});
  // `dropped` is closed after the lock is let go (declared before the guard).
}

size_t ConnectionPool::idle() const {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

}  // namespace db
