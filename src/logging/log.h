#pragma once

#include <spdlog/logger.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace logging {

/// How much the log says: each level includes those above it.
enum class Level { kError, kWarning, kInfo, kDebug };

/// The level a `[log] level` value names ("error", "warning", "info", "debug"), if any.
std::optional<Level> ParseLevel(std::string_view name);

/// The logger of one component ("server", "tcp", "http", "db", "qt", ...): its lines read
/// "2026-01-31 12:00:00.123+01:00 info [tcp] message" on standard error, local time with its
/// offset from UTC. When standard error is the journal's stream (UnderJournal), they read
/// "<6>info [tcp] message" instead: the journal stamps the time itself and files each line
/// under the syslog priority its "<N>" gives (3 error, 4 warning, 6 info, 7 debug). Made on first
/// use and kept for the life of the process, so a caller may hold the reference in a static. spdlog
/// checks the level before it formats, so a disabled line costs one comparison.
spdlog::logger& Get(std::string_view component);

/// Sets the level of every component's logger, present and future. Info until set.
void SetLevel(Level level);
/// True when lines of `level` are written.
bool Enabled(Level level);

/// Whether standard error is systemd's journal stream ($JOURNAL_STREAM names it), so that lines
/// carry their priority and no time.
bool UnderJournal();

/// Opens the HTTP access log, once per process: "stderr" or a file path (appended to, created
/// 0640). Empty leaves it off (the default). Throws std::runtime_error naming the file when it
/// cannot be opened.
void OpenAccessLog(const std::string& where);
/// Opens the access log's file again by its path, for a rotation that moved the old one away;
/// false when the access log is no file. Throws std::runtime_error naming the file when it
/// cannot be opened, and the old file is kept.
bool ReopenAccessLog();
/// The access log's logger, or null while it is off. Its lines are written as given.
spdlog::logger* AccessLog();

/// `text` as one line of printable ASCII: control characters (newlines included) become '?',
/// so that nothing a client sends can start a line of its own in the log.
std::string Printable(std::string_view text);

/// Lets through at most `lines` lines of one kind per `window`; the others are counted, and the
/// next line let through says how many were left out. Thread-safe and lock-free, so an attack
/// that makes the program refuse much cannot make it write much.
class Throttle {
 public:
  explicit Throttle(int lines = 10, std::chrono::seconds window = std::chrono::seconds(10))
      : lines_(lines), window_(window) {}

  /// True when a line may be written now; `left_out` is then the number of lines refused since
  /// the last one let through (usually 0).
  bool Allow(uint64_t& left_out);

 private:
  const int lines_;
  const std::chrono::seconds window_;
  std::atomic<int64_t> window_start_{INT64_MIN};
  std::atomic<int> written_{0};
  std::atomic<uint64_t> left_out_{0};
};

/// Writes `message` through `logger` at `level` when `throttle` allows it, followed by
/// " (N similar lines left out)" when some were.
void Throttled(spdlog::logger& logger, spdlog::level::level_enum level, Throttle& throttle,
               std::string_view message);

}  // namespace logging
