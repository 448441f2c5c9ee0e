#include "datasnap/http/tunnel_session.h"

#include "datasnap/tcp/dbx_connection.h"

namespace datasnap::http {

TunnelSession::TunnelSession(uint32_t id, const MethodTable& table, size_t feed_bytes,
                             Clock::TimePoint now)
    : id_(id), feed_bytes_(feed_bytes < 1 ? 1 : feed_bytes), last_use_(now) {
  thread_ = std::thread([this, &table] { Run(table); });
}

TunnelSession::~TunnelSession() {
  RequestEnd();
  Join();
}

void TunnelSession::Run(const MethodTable& table) {
  auto connection = std::make_unique<tcp::DbxConnection>(table);
  std::function<void()> last_handled;
  for (;;) {
    Chunk chunk;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stop_ || !input_.empty(); });
      if (stop_) break;
      chunk = std::move(input_.front());
      input_.pop_front();
    }
    std::string out;
    bool open = true;
    try {
      std::string_view rest = chunk.bytes;
      while (open && !rest.empty()) {
        std::string_view piece = rest.substr(0, feed_bytes_);
        rest.remove_prefix(piece.size());
        open = connection->Feed(piece, out) == tcp::DbxConnection::Status::kOpen;
      }
    } catch (...) {
      open = false;  // the protocol could not go on: end the session as TCP would close
    }
    std::vector<std::function<void()>> readers;
    {
      std::lock_guard lock(mutex_);
      output_ += out;
      if (!output_.empty()) readers.swap(readers_);
    }
    for (auto& ready : readers) ready();
    if (!open) {
      last_handled = std::move(chunk.handled);
      break;
    }
    if (chunk.handled) chunk.handled();
  }

  // The instance goes before anyone hears that the session ended.
  connection->Close();
  connection.reset();
  std::vector<std::function<void()>> callbacks;
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
    stop_ = true;
    callbacks.swap(readers_);
    for (Chunk& c : input_) {
      if (c.handled) callbacks.push_back(std::move(c.handled));
    }
    input_.clear();
  }
  if (last_handled) last_handled();
  for (auto& f : callbacks) f();
  std::lock_guard lock(mutex_);
  finished_ = true;
}

void TunnelSession::Write(std::string bytes, std::function<void()> handled) {
  {
    std::lock_guard lock(mutex_);
    if (!stop_) {
      input_.push_back({std::move(bytes), std::move(handled)});
      wake_.notify_one();
      return;
    }
  }
  if (handled) handled();
}

void TunnelSession::WhenReadable(std::function<void()> ready) {
  {
    std::lock_guard lock(mutex_);
    if (output_.empty() && !ended_) {
      readers_.push_back(std::move(ready));
      return;
    }
  }
  ready();
}

std::string TunnelSession::Take(size_t max) {
  std::lock_guard lock(mutex_);
  std::string taken = output_.substr(0, max);
  output_.erase(0, taken.size());
  return taken;
}

bool TunnelSession::has_output() const {
  std::lock_guard lock(mutex_);
  return !output_.empty();
}

bool TunnelSession::ended() const {
  std::lock_guard lock(mutex_);
  return ended_;
}

void TunnelSession::Touch(Clock::TimePoint now) {
  std::lock_guard lock(mutex_);
  last_use_ = now;
}

Clock::TimePoint TunnelSession::last_use() const {
  std::lock_guard lock(mutex_);
  return last_use_;
}

void TunnelSession::RequestEnd() {
  std::lock_guard lock(mutex_);
  stop_ = true;
  wake_.notify_one();
}

void TunnelSession::Join() {
  std::lock_guard lock(join_mutex_);
  if (thread_.joinable()) thread_.join();
}

bool TunnelSession::finished() const {
  std::lock_guard lock(mutex_);
  return finished_;
}

}  // namespace datasnap::http
