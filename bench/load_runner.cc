/*
 * Runs an operation on several threads at once and turns the timings into throughput and latency
 * percentiles. RunLoad holds its workers at a gate until each has tried to make its operation,
 * lets them draw on a shared budget, then joins them and merges their samples. Add pools runs by
 * appending raw latencies, so Summarize has to run again before the percentiles match the total.
 */
#include "load_runner.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;

// Picks the nearest rank without a full sort, reordering `values` in place. Four samples at q =
// 0.5 give k = int(0.5 * 3 + 0.5) = 2, the third smallest.
double Percentile(std::vector<uint32_t>& values, double q) {
  if (values.empty()) return 0;
  size_t k = static_cast<size_t>(q * (values.size() - 1) + 0.5);
  std::nth_element(values.begin(), values.begin() + k, values.end());
  return values[k];
}

}  // namespace

void Summarize(Stats& s) {
  s.p50_us = Percentile(s.latencies_us, 0.50);
  s.p99_us = Percentile(s.latencies_us, 0.99);
}

void Add(Stats& total, const Stats& run) {
  total.ops += run.ops;
  total.errors += run.errors;
  total.seconds += run.seconds;
  if (total.first_error.empty()) total.first_error = run.first_error;
  total.peak_rss_kb = std::max(total.peak_rss_kb, run.peak_rss_kb);
  total.latencies_us.insert(total.latencies_us.end(), run.latencies_us.begin(),
                            run.latencies_us.end());
}

Stats RunLoad(int workers, const Limits& limits, const WorkerFactory& factory) {
  std::mutex mu;
  std::condition_variable cv;
  int ready = 0;
  bool go = false;
  Clock::time_point start, deadline;
  // Operations still to hand out; a worker takes one before each attempt.
  std::atomic<int64_t> budget{static_cast<int64_t>(limits.max_ops)};
  std::atomic<uint64_t> errors{0};
  std::string first_error;
  std::vector<std::vector<uint32_t>> latencies(workers);
  std::vector<Clock::time_point> ends(workers);

  // Takes `mu` itself, so it must not be called with that lock held.
  auto note_error = [&](const std::string& what) {
    errors.fetch_add(1);
    std::lock_guard lock(mu);
    if (first_error.empty()) first_error = what;
  };

  std::vector<std::thread> threads;
  threads.reserve(workers);
  for (int i = 0; i < workers; ++i) {
    threads.emplace_back([&, i] {
      Operation op;
      try {
        op = factory(i);
      } catch (const std::exception& e) {
        note_error(std::string("start: ") + e.what());
      }
      {
        // A worker whose factory threw still reports ready; otherwise the wait for `ready ==
        // workers` would never end. Its empty `op` then skips the loop.
        std::unique_lock lock(mu);
        ++ready;
        cv.notify_all();
        cv.wait(lock, [&] { return go; });
      }
      std::vector<uint32_t>& mine = latencies[i];
      mine.reserve(std::min<uint64_t>(limits.max_ops / workers + 16, 1u << 22));
      uint64_t attempts = 0;
      // The order matters: a worker at its own limit stops before taking from the shared budget.
      // Failed attempts use up budget too, and the counter may drop below zero, hence its signed
      // type.
      while (op && Clock::now() < deadline &&
             (limits.max_ops_per_worker == 0 || attempts++ < limits.max_ops_per_worker) &&
             budget.fetch_sub(1) > 0) {
        const auto t0 = Clock::now();
        try {
          op();
          const auto us =
              std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count();
          mine.push_back(static_cast<uint32_t>(std::min<int64_t>(us, UINT32_MAX)));
        } catch (const std::exception& e) {
          note_error(e.what());
          // Cleared first so that, if the factory throws, the loop ends instead of reusing the
          // failed operation.
          op = nullptr;
          try {
            op = factory(i);
          } catch (const std::exception& e2) {
            note_error(std::string("restart: ") + e2.what());
          }
        }
      }
      ends[i] = Clock::now();
    });
  }
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return ready == workers; });
    // Set under `mu` before `go`, so workers leaving the wait see the final deadline.
    start = Clock::now();
    deadline = start + limits.max_time;
    go = true;
    cv.notify_all();
  }
  // After the joins, the per-worker vectors and `first_error` can be read without locking.
  for (auto& t : threads) t.join();

  Stats s;
  Clock::time_point end = start;
  for (const auto& e : ends) end = std::max(end, e);
  s.seconds = std::chrono::duration<double>(end - start).count();
  size_t total = 0;
  for (const auto& l : latencies) total += l.size();
  s.latencies_us.reserve(total);
  for (const auto& l : latencies) s.latencies_us.insert(s.latencies_us.end(), l.begin(), l.end());
  s.ops = s.latencies_us.size();
  s.errors = errors.load();
  s.first_error = first_error;
  Summarize(s);
  return s;
}

void LogStats(const std::string& name, const Stats& s) {
  std::fprintf(stderr, "  %-58s %9.0f/s  p50 %8.0f us  p99 %8.0f us  %llu ops  %llu errors%s%s\n",
               name.c_str(), s.rate(), s.p50_us, s.p99_us, static_cast<unsigned long long>(s.ops),
               static_cast<unsigned long long>(s.errors),
               s.first_error.empty() ? "" : "  first: ", s.first_error.c_str());
}

}  // namespace bench
