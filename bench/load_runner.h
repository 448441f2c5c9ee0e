#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace bench {

/// How long a run may go on: it ends at whichever comes first.
struct Limits {
  uint64_t max_ops = 1000;
  /// Attempts one worker may make; 0 for no limit of its own.
  uint64_t max_ops_per_worker = 0;
  std::chrono::milliseconds max_time{10000};
};

/// What one run measured.
struct Stats {
  uint64_t ops = 0;     ///< operations that succeeded
  uint64_t errors = 0;  ///< operations that threw
  double seconds = 0;   ///< from the start signal to the last worker's end
  double p50_us = 0;    ///< latency of the successful operations
  double p99_us = 0;
  /// The first error's message, for the report.
  std::string first_error;
  /// Peak resident memory of the process measured, in KiB (filled by the caller).
  long peak_rss_kb = 0;
  /// Every successful operation's latency, for the percentiles of merged runs.
  std::vector<uint32_t> latencies_us;

  double rate() const { return seconds > 0 ? ops / seconds : 0; }
};

/// Sets p50_us and p99_us from latencies_us.
void Summarize(Stats& stats);
/// Adds a run to `total` (counts, time and latencies added, the larger peak kept); Summarize
/// afterwards.
void Add(Stats& total, const Stats& run);

/// One operation of a worker; throws on failure.
using Operation = std::function<void()>;
/// Makes worker `index`'s operation (connecting its client first); called on the worker's own
/// thread before the clock starts.
using WorkerFactory = std::function<Operation(int index)>;

/// Runs `workers` workers in parallel. Each one first makes its operation, then, once all are
/// ready, repeats it until `limits` is used up. A failed operation counts as an error and its
/// worker makes its operation afresh (a new connection); a worker that cannot make one stops.
Stats RunLoad(int workers, const Limits& limits, const WorkerFactory& factory);

/// Prints "name: rate/s p50 p99 errors" to stderr, so a long run shows progress.
void LogStats(const std::string& name, const Stats& stats);

}  // namespace bench
