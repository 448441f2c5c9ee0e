#include "datasnap/call_pool.h"

#include "datasnap/failure_report.h"

namespace datasnap {

CallPool::CallPool(size_t max_threads, std::optional<std::chrono::milliseconds> idle_timeout,
                   Reports reports)
    : max_threads_(max_threads < 1 ? 1 : max_threads),
      idle_timeout_(idle_timeout),
      reports_(reports) {}

CallPool::~CallPool() { Shutdown(); }

void CallPool::ReapLocked(std::vector<std::thread>& out) {
  for (std::thread::id id : ended_) {
    auto it = threads_.find(id);
    if (it == threads_.end()) continue;
    out.push_back(std::move(it->second));
    threads_.erase(it);
  }
  ended_.clear();
}

bool CallPool::Post(std::function<void()> task) {
  std::vector<std::thread> finished;
  // A refused task goes after the lock: what it holds may take a while to release.
  std::function<void()> refused;
  bool posted = true;
  try {
    std::lock_guard lock(mutex_);
    if (stopping_) {
      refused = std::move(task);
      return false;
    }
    ReapLocked(finished);
    tasks_.push_back(std::move(task));
    if (idle_ >= tasks_.size()) {
      wake_.notify_one();
    } else if (threads_.size() < max_threads_) {
      // The thread's place first, so that nothing can fail once it runs.
      auto place = threads_.extract(threads_.emplace(std::thread::id(), std::thread()).first);
      try {
        place.mapped() = std::thread([this] { Work(); });
        place.key() = place.mapped().get_id();
        threads_.insert(std::move(place));
      } catch (...) {
        // No thread to be had: a running one takes the task in turn, if there is one.
        if (threads_.empty()) {
          refused = std::move(tasks_.back());
          tasks_.pop_back();
          posted = false;
        }
      }
    }
  } catch (...) {
    posted = false;  // no memory for the task
    ReportCaught(reports_.refused);
  }
  for (std::thread& t : finished) t.join();
  return posted;
}

bool CallPool::WaitLocked(std::unique_lock<std::mutex>& lock) {
  auto ready = [this] { return stopping_ || !tasks_.empty(); };
  if (!idle_timeout_) {
    wake_.wait(lock, ready);
    return true;
  }
  return wake_.wait_for(lock, *idle_timeout_, ready);
}

void CallPool::Work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    bool woke = WaitLocked(lock);
    --idle_;
    if (stopping_) return;
    if (!woke) {
      ended_.push_back(std::this_thread::get_id());
      return;
    }
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    try {
      task();
    } catch (...) {
      // The task's own failure; the thread goes on with the next.
      ReportCaught(reports_.thread_goes_on);
    }
    task = nullptr;  // what the task holds goes before the next one starts
    lock.lock();
  }
}

void CallPool::Shutdown() {
  std::map<std::thread::id, std::thread> threads;
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    dropped.swap(tasks_);
    threads.swap(threads_);
    ended_.clear();
  }
  wake_.notify_all();
  for (auto& [id, t] : threads) t.join();
}

bool CallPool::backlogged() const {
  std::lock_guard lock(mutex_);
  return tasks_.size() > idle_;
}

size_t CallPool::thread_count() const {
  std::lock_guard lock(mutex_);
  return threads_.size() - ended_.size();
}

}  // namespace datasnap
