#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace datasnap::http {

/// Threads for work that blocks (REST calls wait on MySQL): made when a task finds no idle
/// thread, up to a limit, and ended after sitting idle, so a burst leaves no threads behind.
/// Tasks beyond the limit wait their turn.
class WorkerPool {
 public:
  WorkerPool(size_t max_threads, std::chrono::milliseconds idle_timeout);
  /// Shutdown().
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  /// Runs `task` on a pool thread. False, with the task dropped, once Shutdown has begun or when
  /// no thread runs and none can be started; it never throws. What a task throws ends the task
  /// only.
  bool Post(std::function<void()> task);
  /// Drops the tasks not yet started, lets the running ones finish and joins every thread.
  void Shutdown();
  /// Threads alive right now.
  size_t thread_count() const;

 private:
  /// A thread's loop: runs tasks until idle for too long or shut down.
  void Work();
  /// Joins threads that ended on their own. Called with the lock held.
  void ReapLocked(std::vector<std::thread>& out);

  const size_t max_threads_;
  const std::chrono::milliseconds idle_timeout_;
  /// Guards everything below.
  mutable std::mutex mutex_;
  /// Wakes an idle thread for a task or the shutdown.
  std::condition_variable wake_;
  /// Tasks no thread has taken yet.
  std::deque<std::function<void()>> tasks_;
  /// Live threads by id.
  std::map<std::thread::id, std::thread> threads_;
  /// Threads that ended idle, waiting to be joined.
  std::vector<std::thread::id> ended_;
  /// Threads waiting for a task.
  size_t idle_ = 0;
  bool stopping_ = false;
};

/// How many calls run on socket threads right now, bounded so that threads are always left for
/// the sockets. Thread-safe.
class InlineCalls {
 public:
  explicit InlineCalls(size_t limit) : limit_(limit) {}

  /// One call's place while it runs; true when it got one, and given back when it goes.
  class Slot {
   public:
    explicit Slot(InlineCalls& calls) : calls_(calls), taken_(calls.TryEnter()) {}
    ~Slot() {
      if (taken_) calls_.running_.fetch_sub(1, std::memory_order_release);
    }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    explicit operator bool() const { return taken_; }

   private:
    InlineCalls& calls_;
    const bool taken_;
  };

 private:
  bool TryEnter() {
    size_t n = running_.load(std::memory_order_relaxed);
    while (n < limit_) {
      if (running_.compare_exchange_weak(n, n + 1, std::memory_order_acquire)) return true;
    }
    return false;
  }

  const size_t limit_;
  std::atomic<size_t> running_{0};
};

}  // namespace datasnap::http
