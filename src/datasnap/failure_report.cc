#include "datasnap/failure_report.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>

#include "logging/log.h"

namespace datasnap {
namespace {

std::atomic<int64_t> window{-1};
std::atomic<int> written_in_window{0};
std::atomic<uint64_t> left_out{0};

/// False when this second's lines are used up (the line is then counted as left out).
bool MayWrite() {
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  int64_t seen = window.load(std::memory_order_relaxed);
  if (seen != now && window.compare_exchange_strong(seen, now, std::memory_order_relaxed)) {
    written_in_window.store(0, std::memory_order_relaxed);
  }
  if (written_in_window.fetch_add(1, std::memory_order_relaxed) >= kLinesPerSecond) {
    left_out.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  return true;
}

}  // namespace

void ReportCaught(const char* where) noexcept {
  if (!MayWrite()) return;
  const char* what = "an exception that is not a std::exception";
  std::exception_ptr caught = std::current_exception();
  try {
    if (caught) std::rethrow_exception(caught);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  char line[512];
  const unsigned long long skipped = left_out.exchange(0, std::memory_order_relaxed);
  int n = skipped ? std::snprintf(line, sizeof line, "%s: %s (and %llu more left out)\n", where,
                                  what, skipped)
                  : std::snprintf(line, sizeof line, "%s: %s\n", where, what);
  if (n <= 0) return;
  size_t size = static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1;
  // A message may carry what a client sent: one line of printable text, whatever it holds.
  for (size_t i = 0; i + 1 < size; ++i) {
    unsigned char c = static_cast<unsigned char>(line[i]);
    if (c < 0x20 || c == 0x7f) line[i] = '?';
  }
  line[size - 1] = '\n';
  try {
    static spdlog::logger& log = logging::Get("server");
    log.error("{}", std::string_view(line, size - 1));
  } catch (...) {
    // No memory even for the log: the line goes out as it is.
    ssize_t ignored = ::write(STDERR_FILENO, line, size);
    (void)ignored;
  }
}

}  // namespace datasnap
