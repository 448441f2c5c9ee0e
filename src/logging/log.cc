#include "logging/log.h"

#include <fcntl.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace logging {
namespace {

spdlog::level::level_enum ToSpd(Level level) {
  switch (level) {
    case Level::kError:
      return spdlog::level::err;
    case Level::kWarning:
      return spdlog::level::warn;
    case Level::kInfo:
      return spdlog::level::info;
    case Level::kDebug:
      return spdlog::level::debug;
  }
  return spdlog::level::info;
}

/// Every component's logger, sharing one sink so that lines never interleave.
struct Registry {
  std::mutex mutex;
  std::shared_ptr<spdlog::sinks::stderr_sink_mt> sink = [] {
    auto s = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    // Local time to the millisecond, the level, the component, the message.
    s->set_pattern("%Y-%m-%d %H:%M:%S.%e %l [%n] %v");
    return s;
  }();
  std::map<std::string, std::unique_ptr<spdlog::logger>, std::less<>> loggers;
  std::atomic<spdlog::level::level_enum> level{spdlog::level::info};
  std::unique_ptr<spdlog::logger> access;
  std::atomic<spdlog::logger*> access_view{nullptr};
};

Registry& TheRegistry() {
  static Registry* registry = new Registry;  // lives past every static that may still log
  return *registry;
}

}  // namespace

std::optional<Level> ParseLevel(std::string_view name) {
  if (name == "error") return Level::kError;
  if (name == "warning") return Level::kWarning;
  if (name == "info") return Level::kInfo;
  if (name == "debug") return Level::kDebug;
  return std::nullopt;
}

spdlog::logger& Get(std::string_view component) {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mutex);
  auto it = r.loggers.find(component);
  if (it == r.loggers.end()) {
    auto logger = std::make_unique<spdlog::logger>(std::string(component), r.sink);
    logger->set_level(r.level.load());
    logger->flush_on(spdlog::level::trace);  // standard error is unbuffered; so is the log
    it = r.loggers.emplace(std::string(component), std::move(logger)).first;
  }
  return *it->second;
}

void SetLevel(Level level) {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mutex);
  r.level = ToSpd(level);
  for (auto& [name, logger] : r.loggers) logger->set_level(r.level.load());
}

bool Enabled(Level level) { return ToSpd(level) >= TheRegistry().level.load(); }

void OpenAccessLog(const std::string& where) {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mutex);
  r.access_view = nullptr;
  r.access.reset();
  if (where.empty()) return;
  spdlog::sink_ptr sink;
  if (where == "stderr") {
    // A sink of its own, since the pattern belongs to the sink; spdlog's console sinks share
    // one lock, so access lines and log lines still never interleave.
    sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  } else {
    // Created with the mode we want before spdlog opens it for appending.
    const int fd = ::open(where.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
    if (fd < 0) {
      throw std::runtime_error("Cannot open the access log " + where + ": " + std::strerror(errno));
    }
    ::close(fd);
    sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(where);
  }
  auto logger = std::make_unique<spdlog::logger>("access", sink);
  // The lines are complete as given; a logger of its own keeps its pattern apart.
  logger->set_formatter(std::make_unique<spdlog::pattern_formatter>(
      "%v", spdlog::pattern_time_type::local, std::string("\n")));
  logger->set_level(spdlog::level::info);
  logger->flush_on(spdlog::level::info);
  r.access = std::move(logger);
  r.access_view = r.access.get();
}

spdlog::logger* AccessLog() { return TheRegistry().access_view.load(std::memory_order_acquire); }

std::string Printable(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) c = '?';
  }
  return out;
}

bool Throttle::Allow(uint64_t& left_out) {
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  int64_t start = window_start_.load(std::memory_order_relaxed);
  if ((start == INT64_MIN || now - start >= window_.count()) &&
      window_start_.compare_exchange_strong(start, now, std::memory_order_relaxed)) {
    written_.store(0, std::memory_order_relaxed);
  }
  if (written_.fetch_add(1, std::memory_order_relaxed) >= lines_) {
    left_out_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  left_out = left_out_.exchange(0, std::memory_order_relaxed);
  return true;
}

void Throttled(spdlog::logger& logger, spdlog::level::level_enum level, Throttle& throttle,
               std::string_view message) {
  if (!logger.should_log(level)) return;
  uint64_t left_out = 0;
  if (!throttle.Allow(left_out)) return;
  if (left_out == 0) {
    logger.log(level, "{}", message);
  } else {
    logger.log(level, "{} ({} similar lines left out)", message, left_out);
  }
}

}  // namespace logging
