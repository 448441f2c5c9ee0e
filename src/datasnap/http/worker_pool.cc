#include "datasnap/http/worker_pool.h"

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

void WorkerPool::Post(std::function<void()> task) {
  std::vector<std::thread> finished;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    ReapLocked(finished);
    tasks_.push_back(std::move(task));
    if (idle_ >= tasks_.size()) {
      wake_.notify_one();
    } else if (threads_.size() < max_threads_) {
      std::thread t([this] { Work(); });
      std::thread::id id = t.get_id();
      threads_.emplace(id, std::move(t));
    }
  }
  for (std::thread& t : finished) t.join();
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
    task();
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
