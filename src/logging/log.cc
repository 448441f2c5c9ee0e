#include "logging/log.h"

#include <fcntl.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace logging {
namespace {

/// A line off the journal: "2026-01-31 12:00:00.123+01:00 info [tcp] message".
constexpr const char* kLinePattern = "%Y-%m-%d %H:%M:%S.%e%z %l [%n] %v";

/// The access log's file, appended to, which the rotation of logs may move away: Reopen opens
/// the path again under the sink's lock, so no line is lost between the two files or split.
class AccessFileSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit AccessFileSink(std::string path) : path_(std::move(path)) { fd_ = Open(path_); }
  ~AccessFileSink() override {
    if (fd_ >= 0) ::close(fd_);
  }

  /// Opens the path anew (created if it is gone) and closes the old file; when it cannot be
  /// opened the old file stays and the error names the file.
  void Reopen() {
    const int fd = Open(path_);
    std::lock_guard lock(mutex_);
    ::close(fd_);
    fd_ = fd;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    const char* at = line.data();
    size_t left = line.size();
    while (left > 0) {
      const ssize_t n = ::write(fd_, at, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // a full disk loses the line, never the request
      at += n;
      left -= static_cast<size_t>(n);
    }
  }
  void flush_() override {}

 private:
  static int Open(const std::string& path) {
    // Created with the mode we want; appended to, so that lines of two writers never overlap.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
    if (fd < 0) {
      throw std::runtime_error("Cannot open the access log " + path + ": " + std::strerror(errno));
    }
    return fd;
  }

  const std::string path_;
  int fd_ = -1;
};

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

/// The syslog priority of a level, as the journal reads it from a "<N>" at a line's start.
int Priority(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::critical:
      return 2;
    case spdlog::level::err:
      return 3;
    case spdlog::level::warn:
      return 4;
    case spdlog::level::info:
      return 6;
    default:
      return 7;
  }
}

/// The "%*" of the journal's pattern: the line's priority in angle brackets.
class PriorityFlag : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    char text[8];
    const int n = std::snprintf(text, sizeof text, "<%d>", Priority(msg.level));
    dest.append(text, text + n);
  }
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<PriorityFlag>();
  }
};

/// Whether standard error is the journal's stream: systemd sets $JOURNAL_STREAM to its
/// "device:inode", which a redirected standard error no longer matches.
bool StandardErrorIsJournal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (!stream || !*stream) return false;
  uintmax_t device = 0, inode = 0;
  if (std::sscanf(stream, "%ju:%ju", &device, &inode) != 2) return false;
  struct stat st {};
  if (fstat(STDERR_FILENO, &st) != 0) return false;
  return static_cast<uintmax_t>(st.st_dev) == device && static_cast<uintmax_t>(st.st_ino) == inode;
}

/// Every component's logger, sharing one sink so that lines never interleave.
struct Registry {
  std::mutex mutex;
  const bool journal = StandardErrorIsJournal();
  std::shared_ptr<spdlog::sinks::stderr_sink_mt> sink = [this] {
    auto s = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    if (journal) {
      // The journal stamps each line itself and files it under the priority that leads it.
      auto formatter = std::make_unique<spdlog::pattern_formatter>();
      formatter->add_flag<PriorityFlag>('*').set_pattern("%*%l [%n] %v");
      s->set_formatter(std::move(formatter));
    } else {
      // Local time to the millisecond with its offset from UTC, the level, the component, the
      // message.
      s->set_pattern(kLinePattern);
    }
    return s;
  }();
  std::map<std::string, std::unique_ptr<spdlog::logger>, std::less<>> loggers;
  std::atomic<spdlog::level::level_enum> level{spdlog::level::info};
  /// The access log, once opened, stays for the life of the process: request threads hold it
  /// without a lock. Its file, when it is one, is reopened in place.
  std::unique_ptr<spdlog::logger> access;
  std::shared_ptr<AccessFileSink> access_file;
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
  if (r.access) throw std::logic_error("the access log is opened once");
  if (where.empty()) return;
  spdlog::sink_ptr sink;
  if (where == "stderr") {
    // A sink of its own, since the pattern belongs to the sink; spdlog's console sinks share
    // one lock, so access lines and log lines still never interleave.
    sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  } else {
    auto file = std::make_shared<AccessFileSink>(where);
    r.access_file = file;
    sink = std::move(file);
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

bool ReopenAccessLog() {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mutex);
  if (!r.access_file) return false;
  r.access_file->Reopen();
  return true;
}

bool UnderJournal() { return TheRegistry().journal; }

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
