/*
 * Tracks connections by address through weak references, so being listed does not keep one alive,
 * and closes those still living on shutdown.
 */
#include "datasnap/http/connection_set.h"

#include <vector>

#include "datasnap/http/http_connection.h"

namespace datasnap::http {

bool ConnectionSet::Add(const std::shared_ptr<HttpConnection>& c) {
  std::lock_guard lock(mutex_);
  live_.emplace(c.get(), c);
  return !closing_;
}

void ConnectionSet::Remove(const HttpConnection* c) {
  std::lock_guard lock(mutex_);
  live_.erase(c);
}

void ConnectionSet::CloseAll() {
  std::vector<std::shared_ptr<HttpConnection>> all;
  {
    std::lock_guard lock(mutex_);
    closing_ = true;  // an accept already under way must not slip past the stop
    for (auto& [raw, weak] : live_) {
      if (auto c = weak.lock()) all.push_back(std::move(c));
    }
  }
  // Runs unlocked: dropping a last reference destroys the connection, whose destructor calls
  // Remove and takes mutex_ again.
  for (auto& c : all) c->Close();
}

size_t ConnectionSet::size() const {
  std::lock_guard lock(mutex_);
  return live_.size();
}

}  // namespace datasnap::http
