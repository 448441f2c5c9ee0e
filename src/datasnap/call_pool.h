#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace datasnap {

/// Threads for work that blocks (remote methods wait on MySQL), so that it never runs on a
/// socket thread. A thread is made when a task finds none idle, up to a limit; tasks beyond the
/// limit wait their turn, in order. Thread-safe.
class CallPool {
 public:
  /// What the pool writes to standard error (ReportCaught) when it catches a failure: a task
  /// refused for want of memory, and a task that threw, after which its thread goes on.
  struct Reports {
    const char* refused;
    const char* thread_goes_on;
  };

  /// `idle_timeout`: a thread with nothing to do for this long ends, so a burst leaves no threads
  /// behind; nullopt keeps every thread until Shutdown.
  CallPool(size_t max_threads, std::optional<std::chrono::milliseconds> idle_timeout,
           Reports reports);
  /// Shutdown().
  ~CallPool();
  CallPool(const CallPool&) = delete;
  CallPool& operator=(const CallPool&) = delete;

  /// Runs `task` on a pool thread. False, with the task destroyed before this returns, once
  /// Shutdown has begun, when no thread runs and none can be started, or when there is no memory
  /// for it; it never throws. What a task throws ends the task only.
  bool Post(std::function<void()> task);
  /// Drops the tasks not yet started, lets the running ones finish and joins every thread.
  void Shutdown();
  /// Threads alive right now.
  size_t thread_count() const;
  /// Whether a task is waiting for a thread right now.
  bool backlogged() const;

 private:
  /// A thread's loop: runs tasks until idle for too long or shut down.
  void Work();
  /// Waits for a task or the shutdown; false when the idle time ran out first.
  bool WaitLocked(std::unique_lock<std::mutex>& lock);
  /// Joins threads that ended on their own. Called with the lock held.
  void ReapLocked(std::vector<std::thread>& out);

  const size_t max_threads_;
  const std::optional<std::chrono::milliseconds> idle_timeout_;
  const Reports reports_;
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

}  // namespace datasnap
