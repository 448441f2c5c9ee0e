/*
 * Carries Qt's diagnostics into the program's log and gives the process a runtime directory when
 * the environment names none. Both change process-wide state, the Qt message handler and an
 * environment variable, and the directory's lifetime is tied to an object.
 */
#include "shell/log_setup.h"

#include <QString>
#include <QtGlobal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "logging/log.h"

namespace shell {
namespace {

void OnQtMessage(QtMsgType type, const QMessageLogContext&, const QString& message) {
  static spdlog::logger& log = logging::Get("qt");
  spdlog::level::level_enum level = spdlog::level::info;
  switch (type) {
    case QtDebugMsg:
      level = spdlog::level::debug;
      break;
    case QtInfoMsg:
      level = spdlog::level::info;
      break;
    case QtWarningMsg:
      level = spdlog::level::warn;
      break;
    // Fatal shares the error level: Qt itself aborts the process once this handler returns.
    case QtCriticalMsg:
    case QtFatalMsg:
      level = spdlog::level::err;
      break;
  }
  if (!log.should_log(level)) return;
  log.log(level, "{}", logging::Printable(message.toStdString()));
}

}  // namespace

void RouteQtMessagesToLog() { qInstallMessageHandler(OnQtMessage); }

PrivateRuntimeDir::PrivateRuntimeDir() {
  const char* set = std::getenv("XDG_RUNTIME_DIR");
  if (set && *set) return;
  char tmpl[] = "/tmp/vornhold-runtime-XXXXXX";
  if (!mkdtemp(tmpl)) return;  // Qt then warns, and makes do
  std::snprintf(path_, sizeof path_, "%s", tmpl);
  setenv("XDG_RUNTIME_DIR", path_, 1);
}

PrivateRuntimeDir::~PrivateRuntimeDir() {
  // `path_` is filled only when the constructor made the directory, so one named by the
  // environment is never deleted.
  if (!path_[0]) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace shell
