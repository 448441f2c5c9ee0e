#include "datasnap/http/worker_pool.h"

#include "datasnap/failure_report.h"

namespace datasnap::http {

WorkerPool::WorkerPool(size_t max_threads, std::chrono::milliseconds idle_timeout)
    : max_threads_(max_threads < 1 ? 1 : max_threads), idle_timeout_(idle_timeout) {}

WorkerPool::~WorkerPool() { Shutdown(); }

void WorkerPool::ReapLocked(std::vector<std::thread>& out) {
  for (std::thread::id id : ended_) {
    auto it = threads_.find(id);
    if (it == threads_.end()) continue;
    out.push_back(std::move(it->second));
    threads_.erase(it);
  }
  ended_.clear();
}

bool WorkerPool::Post(std::function<void()> task) {
  std::vector<std::thread> finished;
  bool posted = true;
  try {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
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
          tasks_.pop_back();
          posted = false;
        }
      }
    }
  } catch (...) {
    posted = false;  // no memory for the task
    ReportCaught("an HTTP call is refused");
  }
  for (std::thread& t : finished) t.join();
  return posted;
}

void WorkerPool::Work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    bool woke = wake_.wait_for(lock, idle_timeout_, [&] { return stopping_ || !tasks_.empty(); });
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
      ReportCaught("an HTTP call thread goes on");
    }
    task = nullptr;  // what the task holds goes before the next one starts
    lock.lock();
  }
}

void WorkerPool::Shutdown() {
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

size_t WorkerPool::thread_count() const {
  std::lock_guard lock(mutex_);
  return threads_.size() - ended_.size();
}

}  // namespace datasnap::http
