/*
 * Runs one DBX connection on a thread of its own, between HTTP writes that queue bytes and HTTP
 * reads that collect answers. Write puts a chunk in input_, the thread feeds it piece by piece to
 * the connection, Publish appends the output, and Take removes it. One mutex guards the queues and
 * flags, and callbacks run with it released, since they may call back into the session. Only the
 * session's thread waits on wake_, so notify_one is enough everywhere. Once stop_ is set it stays
 * set, and every wait of that thread gives way to it.
 */
#include "datasnap/http/tunnel_session.h"

#include <algorithm>
#include <string_view>

#include "datasnap/call_log.h"
#include "datasnap/failure_report.h"
#include "datasnap/tcp/dbx_connection.h"

namespace datasnap::http {
namespace {

// A piece size of 0 would leave Feed cutting empty pieces without ever advancing, so it is raised
// to 1.
TunnelSession::Limits Checked(TunnelSession::Limits limits) {
  limits.feed_bytes = std::max<size_t>(limits.feed_bytes, 1);
  return limits;
}

/// Runs a callback that must not end the session's thread, whatever it throws.
template <typename F>
void Quietly(F&& f) noexcept {
  try {
    f();
  } catch (...) {
    // The one waiting is answered by its own timer instead.
  }
}

}  // namespace

TunnelSession::TunnelSession(uint32_t id, const MethodTable& table, Limits limits,
                             Clock::TimePoint now, std::string peer)
    : id_(id), peer_(std::move(peer)), limits_(Checked(limits)), last_use_(now) {
  // Started in the body, when the initializer list is done, because Run reads peer_ and limits_ at
  // once. The table is captured by reference and must outlive the thread.
  thread_ = std::thread([this, &table] { Run(table); });
}

TunnelSession::~TunnelSession() {
  RequestEnd();
  Join();
}

void TunnelSession::Run(const MethodTable& table) {
  const CallerScope caller(Channel::kTunnel, peer_);
  Chunk current;
  try {
    tcp::DbxOptions options;
    options.channel = Channel::kTunnel;
    options.authentication = limits_.authentication;
    options.replies = limits_.replies;
    options.peer = peer_;
    tcp::DbxConnection connection(table, options);
    while (Next(current)) {
      bool open = Feed(connection, current.bytes);
      {
        std::lock_guard lock(mutex_);
        // The cost is given back only after feeding, so the chunk being worked on still counts
        // against the queue limit.
        queued_ -= current.cost;
      }
      current.cost = 0;
      current.bytes = std::string();
      current.charge.Release();
      // Leaving here keeps current.handled set: End calls it after ended_ is true, so the answer
      // to this write tells the client to close.
      if (!open) break;
      std::function<void()> handled = std::move(current.handled);
      current.handled = nullptr;
      if (handled) handled();
    }
    // The instance goes before anyone hears that the session ended.
    connection.Close();
  } catch (...) {
    // Out of memory, or a connection that could not be made: this session ends, nothing else.
    ReportCaught("an HTTP tunnel session ends");
  }
  // Cleared on the failure path too. Otherwise the first-call timeout could retire the ended
  // session before its last output is read.
  holds_instance_.store(false, std::memory_order_relaxed);
  End(current);
}

// A stop wins over queued input; chunks still waiting are left for End.
bool TunnelSession::Next(Chunk& chunk) {
  std::unique_lock lock(mutex_);
  wake_.wait(lock, [&] { return stop_ || !input_.empty(); });
  if (stop_) return false;
  chunk = std::move(input_.front());
  input_.pop_front();
  return true;
}

// With feed_bytes at 4096, a body of 10000 bytes goes in as 4096, 4096 and 1808. Output is
// published after each piece, so a client that does not read holds up the rest of its own body.
// The last output is published even when the connection has closed or thrown.
bool TunnelSession::Feed(tcp::DbxConnection& connection, const std::string& bytes) {
  std::string_view rest = bytes;
  while (!rest.empty()) {
    std::string_view piece = rest.substr(0, limits_.feed_bytes);
    rest.remove_prefix(piece.size());
    std::string out;
    bool open = true;
    try {
      if (authenticated_.load(std::memory_order_acquire)) connection.Authenticated();
      open = connection.Feed(piece, out) == tcp::DbxConnection::Status::kOpen;
    } catch (...) {
      open = false;  // the protocol could not go on: end the session as TCP would close
    }
    if (connection.reply_delay().count() > 0) {
      // A refused login from an address that failed often: the refusal waits. Only this
      // session's own thread waits, and the end of the session cuts it short.
      std::unique_lock lock(mutex_);
      // Writes and reads also signal wake_, so the predicate lets only a stop end the delay early.
      wake_.wait_for(lock, connection.reply_delay(), [&] { return stop_; });
    }
    if (connection.calls_finished() > 0) call_finished_.store(true, std::memory_order_relaxed);
    holds_instance_.store(connection.session().instance_count() > 0, std::memory_order_relaxed);
    if (!Publish(std::move(out)) || !open) return false;
  }
  return true;
}

bool TunnelSession::Publish(std::string out) {
  std::function<void(Wake)> reader;
  std::unique_lock lock(mutex_);
  if (!out.empty()) {
    size_t n = out.size();
    output_.push_back(std::move(out));
    unread_ += n;
    // The hook is moved out under the lock, so it fires once; the next read must register its own.
    reader = std::move(reader_);
    reader_ = nullptr;
  }
  if (reader) {
    lock.unlock();
    reader(Wake::kReadable);
    lock.lock();
  }
  // A client that does not read gets no more answers: input waits until reads catch up.
  wake_.wait(lock, [&] { return stop_ || unread_ <= limits_.max_unread_bytes; });
  return !stop_;
}

void TunnelSession::End(Chunk& current) {
  std::deque<Chunk> waiting;
  std::function<void(Wake)> reader;
  {
    std::lock_guard lock(mutex_);
    // Both flags are set before any callback runs. Answers built from here on see an ended
    // session, and a later Write completes at once instead of queueing for a thread that is gone.
    ended_ = true;
    stop_ = true;
    reader = std::move(reader_);
    reader_ = nullptr;
    waiting.swap(input_);
    queued_ = 0;
  }
  current.bytes = std::string();
  current.charge.Release();
  if (current.handled) Quietly(current.handled);
  for (Chunk& c : waiting) {
    c.bytes = std::string();
    c.charge.Release();
    if (c.handled) Quietly(c.handled);
  }
  waiting.clear();
  // Wakes the reader even without output, so its request is answered now instead of at its timer.
  if (reader) Quietly([&] { reader(Wake::kReadable); });
  std::lock_guard lock(mutex_);
  // Set last, so a sweep that sees it joins a thread with nothing left to do.
  finished_ = true;
}

// False means the queue is full: nothing was kept and `handled` will not run. After a stop the
// bytes are dropped, but `handled` runs on the caller's thread and the result is true.
bool TunnelSession::Write(std::string bytes, BodyBudget::Charge charge,
                          std::function<void()> handled) {
  {
    std::lock_guard lock(mutex_);
    if (!stop_) {
      size_t cost = std::max(bytes.size(), kWriteCost);
      // Small writes are charged at least kWriteCost, which bounds their number too. An empty
      // queue takes a write of any size: with a limit of 1000, a cost of 5000 passes at 0 queued,
      // while 400 is refused at 700 queued.
      if (queued_ > 0 && queued_ + cost > limits_.max_queued_bytes) return false;
      input_.push_back({std::move(bytes), std::move(charge), std::move(handled), cost});
      queued_ += cost;
      wake_.notify_one();
      return true;
    }
  }
  if (handled) handled();
  return true;
}

void TunnelSession::WhenReadable(std::function<void(Wake)> ready) {
  std::function<void(Wake)> replaced;
  {
    std::lock_guard lock(mutex_);
    // Checked under the same lock Publish and End use, so output arriving just before registration
    // is not missed: `ready` then stays with the caller and runs below.
    if (unread_ == 0 && !ended_) {
      replaced = std::move(reader_);
      reader_ = std::move(ready);
      ready = nullptr;
    }
  }
  if (replaced) replaced(Wake::kReplaced);
  if (ready) ready(Wake::kReadable);
}

std::string TunnelSession::Take(size_t max) {
  std::string taken;
  {
    std::lock_guard lock(mutex_);
    size_t n = std::min(max, unread_);
    if (n == 0) return taken;
    taken.reserve(n);
    // With "abcde" and "fgh" queued and a max of 6, the first pass takes 5 bytes and drops that
    // string, the second takes "f" and leaves offset_ at 1 and unread_ at 2.
    while (taken.size() < n) {
      const std::string& front = output_.front();
      size_t k = std::min(n - taken.size(), front.size() - offset_);
      taken.append(front, offset_, k);
      offset_ += k;
      if (offset_ == front.size()) {
        output_.pop_front();
        offset_ = 0;
      }
    }
    unread_ -= n;
  }
  wake_.notify_one();  // the thread may be waiting for reads to catch up
  return taken;
}

bool TunnelSession::has_output() const {
  std::lock_guard lock(mutex_);
  return unread_ > 0;
}

bool TunnelSession::ended() const {
  std::lock_guard lock(mutex_);
  return ended_;
}

bool TunnelSession::awaiting_first_call() const {
  return holds_instance_.load(std::memory_order_relaxed) &&
         !call_finished_.load(std::memory_order_relaxed);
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
  // A lock of its own, because the thread needs mutex_ to finish. A second caller waits here, then
  // finds nothing to join.
  std::lock_guard lock(join_mutex_);
  if (thread_.joinable()) thread_.join();
}

bool TunnelSession::finished() const {
  std::lock_guard lock(mutex_);
  return finished_;
}

}  // namespace datasnap::http
