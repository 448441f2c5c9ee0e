#include "shell/application.h"

#include <cxxabi.h>
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <QCloseEvent>
#include <QIcon>
#include <QMessageBox>
#include <QSessionManager>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "auth/users.h"
#include "db/connection.h"
#include "logging/log.h"
#include "rtl/ansi_code_page.h"
#include "rtl/exception.h"
#include "rtl/large_buffer.h"
#include "server/database_probe.h"
#include "server/server_container.h"
#include "settings/settings.h"
#include "shell/add_user.h"
#include "shell/log_setup.h"
#include "shell/main_window.h"
#include "shell/options.h"
#include "shell/readiness.h"
#include "shell/stop_signals.h"
#include "shell/throw_site.h"

namespace shell {

namespace {

/// Calls that read a large table or carry a large payload free megabytes when they end. By
/// default glibc hands such memory back to the kernel at once (large blocks are unmapped, the
/// top of an arena is trimmed), and the next such call faults every page in again, which costs
/// more than the call's own work. Keeping up to this much freed memory per arena for reuse
/// makes a REST call on a table of 10 MB about three times faster. What stays free after the
/// calls is handed back by the server's memory trimmer (server/memory_trimmer.h) within a period.
void KeepFreedMemoryForReuse() {
  // glibc's largest; bigger blocks are still mapped, and the buffers of what clients send that
  // are to grow large are reserved this large so that they are (rtl/large_buffer.h).
  constexpr int kMmapThreshold = static_cast<int>(rtl::kOwnMappingBytes);
  constexpr int kTrimThreshold = 64 << 20;
  mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
  mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
}

/// The program's icon in each size it comes in, largest first.
QIcon MainIcon() {
  QIcon icon;
  for (int size : {256, 48, 32, 24, 16}) {
    icon.addFile(QStringLiteral(":/MAINICON/vornhold-%1.png").arg(size), QSize(size, size));
  }
  return icon;
}

std::string ClassName(const std::exception& e) {
  if (auto* r = dynamic_cast<const rtl::Exception*>(&e)) return r->class_name();
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(
      abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status), std::free);
  return status == 0 ? name.get() : typeid(e).name();
}

/// A message as the reports show it: ending in a full stop.
std::string Sentence(std::string message) {
  if (!message.empty() && message.back() != '.') message += '.';
  return message;
}

std::string ExceptionMessage(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return Sentence(e.what());
  } catch (...) {
    return "Unknown exception.";
  }
}

/// The deployment settings: the file --settings names, else the one the usual places give.
settings::Settings ReadSettings(const Options& options) {
  if (options.settings_file) return settings::LoadFile(*options.settings_file);
  std::error_code ec;
  auto exe = std::filesystem::canonical("/proc/self/exe", ec);
  return settings::Load(ec ? std::filesystem::current_path() : exe.parent_path());
}

/// The deployment settings, with what they configure outside the server: the code page that
/// stands for the host's ANSI code page, and the log.
settings::Settings LoadDeploymentSettings(const Options& options) {
  settings::Settings s = ReadSettings(options);
  rtl::AnsiCodePage::Install(std::make_unique<rtl::AnsiCodePage>(s.ansi_code_page));
  logging::SetLevel(logging::ParseLevel(s.log_level).value_or(logging::Level::kInfo));
  logging::OpenAccessLog(s.access_log);
  return s;
}

std::string SettingsSource(const settings::Settings& s) {
  return s.source.empty() ? std::string("defaults") : s.source.string();
}

/// SIGHUP while headless: the settings file the start read (`source`; empty: none, the
/// defaults) is read again for what may change while the server runs (the log level, the users
/// file, the TLS certificate and key), and the access log's file is opened again for a rotation
/// that moved it. What does not load keeps what was in use, and the log says why.
void ReadSettingsAgain(const std::filesystem::path& source, server::ServerContainer& container) {
  spdlog::logger& log = logging::Get("server");
  log.info("SIGHUP: reading the settings again");
  try {
    if (logging::ReopenAccessLog()) log.info("the access log is opened again");
  } catch (const std::exception& e) {
    log.warn("the access log is not opened again, so it goes on in the file it had: {}", e.what());
  }
  settings::Settings fresh;
  try {
    if (!source.empty()) fresh = settings::LoadFile(source);
  } catch (const std::exception& e) {
    log.warn("the settings file does not load, so everything stays as it was: {}", e.what());
    return;
  }
  if (std::optional<logging::Level> level = logging::ParseLevel(fresh.log_level)) {
    logging::SetLevel(*level);
    log.info("log level: {}", fresh.log_level);
  }
  container.Reload(fresh);
}

/// The exit code of a start that failed with `error`: the settings (or a file they name that
/// cannot be used) get their own, EX_CONFIG, so that a service manager told so does not start the
/// program again and again for a fault only an operator can mend; anything else is 1.
int StartFailureCode(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const settings::SettingsError&) {
    return kSettingsExitCode;
  } catch (const auth::UsersError&) {
    return kSettingsExitCode;
  } catch (...) {
    return 1;
  }
}

/// Why a log file the settings name could not be written, or nothing: its folder must exist
/// and take new files, the file, when there, take lines. `what` names it ("the access log").
std::optional<std::string> LogFileProblem(const std::filesystem::path& file,
                                          const std::string& what) {
  namespace fs = std::filesystem;
  const fs::path folder = file.has_parent_path() ? file.parent_path() : fs::path(".");
  std::error_code ec;
  const fs::file_status status = fs::status(folder, ec);
  if (!fs::exists(status)) {
    return what + "'s folder " + folder.string() +
           " does not exist; make it (systemd's "
           "LogsDirectory= does for a service)";
  }
  if (!fs::is_directory(status)) return what + "'s folder " + folder.string() + " is no folder";
  if (fs::exists(file, ec)) {
    if (::access(file.c_str(), W_OK) != 0) {
      return what + " " + file.string() + " cannot be written by this user";
    }
  } else if (::access(folder.c_str(), W_OK | X_OK) != 0) {
    return what + "'s folder " + folder.string() + " takes no new file from this user";
  }
  return std::nullopt;
}

/// --check-settings: what the settings say, and whether what the start needs is there: the
/// files they name, the database, its table with both columns and the privileges the calls
/// use. The findings on standard output; each thing missing, one line each, on standard error.
/// Returns the exit code.
int CheckSettings(const Options& options) {
  logging::SetLevel(logging::Level::kError);  // the report below says it all
  settings::Settings s;
  try {
    s = ReadSettings(options);
    server::TcpOptionsOf(s);
    server::HttpOptionsOf(s);  // the checks across keys, and the TLS files
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vornhold: the settings are not usable: %s\n", e.what());
    return 1;
  }
  std::vector<std::string> problems;
  const db::ConnectParams database = db::FromSettings(s);
  std::printf("settings: %s\n", SettingsSource(s).c_str());
  std::printf("DataSnap TCP/IP port: %u\nHTTP port: %u\n", s.tcp_port, s.http_port);
  std::printf("log level: %s; HTTP access log: %s\n", s.log_level.c_str(),
              s.access_log.empty() ? "off" : s.access_log.c_str());
  if (!s.access_log.empty() && s.access_log != "stderr") {
    if (auto problem = LogFileProblem(s.access_log, "the access log")) problems.push_back(*problem);
  }
  if (!s.users_file.empty()) {
    try {
      const auto users = auth::Users::Load(s.users_file);
      std::printf("users file: %s, %zu users\n", s.users_file.c_str(), users->size());
    } catch (const std::exception& e) {
      problems.push_back(std::string("the users file is not usable: ") + e.what());
    }
  }
  std::printf("database: MySQL at %s, database %s\n", db::Describe(database).c_str(),
              database.database.c_str());
  std::fflush(stdout);
  // The server's probe, one round; the operator asked, so the answer is the server's own text,
  // which clients never see.
  const server::DatabaseProbe::Answer answer = server::DatabaseProbe::AskOnce(database);
  if (answer.answers) {
    std::printf(
        "database: reachable, table %s with columns %s and %s, and SELECT, INSERT, "
        "UPDATE and DELETE on it\n",
        server::kPicturesTable, server::kKeyColumn, server::kPictureColumn);
  } else {
    problems.push_back("the database is not usable: " + answer.reason);
    for (const std::string& missing : answer.missing) {
      problems.push_back("missing: " + missing);
    }
  }
  for (const std::string& problem : problems) {
    std::fprintf(stderr, "vornhold: %s\n", problem.c_str());
  }
  return problems.empty() ? 0 : 1;
}

}  // namespace

std::string StartupErrorText(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    std::string text = "Exception " + ClassName(e) + " in module ";
    if (auto site = WhereThrown(e)) {
      char address[32];
      std::snprintf(address, sizeof address, "%08jX", static_cast<uintmax_t>(site->address));
      text += site->module + " at " + address;
    } else {
      text += ProgramModule();
    }
    return text + ".\n" + Sentence(e.what());
  } catch (...) {
    return "Exception in module " + ProgramModule() + ".\nUnknown exception.";
  }
}

Application::Application(int& argc, char** argv) : QApplication(argc, argv) {
  setApplicationVersion(QStringLiteral(VORNHOLD_VERSION));
  setDesktopFileName(QStringLiteral("vornhold"));
  setWindowIcon(MainIcon());
  // Only the main window's closing ends the loop, never the closing of a message box.
  setQuitOnLastWindowClosed(false);
  // The session manager asks whether the session may end: agree (nothing to save, nothing to
  // ask the user); when it then ends the session, Qt closes the main window and we stop.
  connect(this, &QGuiApplication::commitDataRequest, [](QSessionManager&) {});
  // A server is started by its service or its user, not restored into the next session.
  connect(this, &QGuiApplication::saveStateRequest,
          [](QSessionManager& manager) { manager.setRestartHint(QSessionManager::RestartNever); });
}

void Application::SetMainWindow(QWidget* window) {
  main_window_ = window;
  main_window_->installEventFilter(this);
}

void Application::Run() {
  if (main_window_) main_window_->show();
  exec();
}

bool Application::HasDisplay() const {
  const QString platform = platformName();
  return platform != QLatin1String("offscreen") && platform != QLatin1String("minimal");
}

void Application::ShowStartupError(std::exception_ptr error) {
  const std::string text = StartupErrorText(error);
  if (logging::UnderJournal()) {
    // Each line an error of its own, as the journal files lines.
    std::string lines = "<3>" + text;
    for (size_t at = lines.find('\n'); at != std::string::npos; at = lines.find('\n', at + 4)) {
      lines.insert(at + 1, "<3>");
    }
    std::fprintf(stderr, "%s\n", lines.c_str());
  } else {
    std::fprintf(stderr, "%s\n", text.c_str());
  }
  std::fflush(stderr);
  if (!HasDisplay()) return;
  QMessageBox box(QMessageBox::Critical, QStringLiteral("Application Error"),
                  QString::fromStdString(text), QMessageBox::Ok);
  box.setWindowModality(Qt::ApplicationModal);
  box.exec();
}

void Application::ShowException(std::exception_ptr error) {
  const std::string text = ExceptionMessage(error);
  if (!HasDisplay()) {
    std::fprintf(stderr, "%s: %s\n", applicationName().toStdString().c_str(), text.c_str());
    std::fflush(stderr);
    return;
  }
  QMessageBox::critical(nullptr, applicationName(), QString::fromStdString(text));
}

bool Application::notify(QObject* receiver, QEvent* event) {
  try {
    return QApplication::notify(receiver, event);
  } catch (...) {
    ShowException(std::current_exception());
    return false;
  }
}

bool Application::eventFilter(QObject* watched, QEvent* event) {
  if (watched == main_window_ && event->type() == QEvent::Close) {
    // Closing the main window terminates the application. The window itself stays on the
    // screen while the server stops and goes with the rest of the shutdown.
    event->ignore();
    exit(0);
    return true;
  }
  return QApplication::eventFilter(watched, event);
}

int Run(int& argc, char** argv) {
  // The command line first: --help, --version and a bad option answer without a window, a
  // display or a port.
  std::string error;
  const std::optional<Options> options = ParseOptions(argc, argv, error);
  const std::string program = std::filesystem::path(argc > 0 ? argv[0] : "vornhold").filename();
  if (!options) {
    std::fprintf(stderr, "%s: %s\nTry '%s --help'.\n", program.c_str(), error.c_str(),
                 program.c_str());
    return 2;
  }
  if (options->help) {
    std::fputs(HelpText(program).c_str(), stdout);
    return 0;
  }
  if (options->version) {
    std::printf("vornhold %s\n", VORNHOLD_VERSION);
    return 0;
  }
  if (options->check_settings) return CheckSettings(*options);
  if (options->add_user) {
    try {
      return RunAddUser(ReadSettings(*options), *options->add_user);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "vornhold: %s\n", e.what());
      return 1;
    }
  }

  static spdlog::logger& log = logging::Get("server");
  const int code = Serve(argc, argv, *options);
  log.info("exit code {}", code);
  return code;
}

int Serve(int& argc, char** argv, const Options& options) {
  // Module initialisation has run before main: the accumulators start empty.
  KeepFreedMemoryForReuse();
  StopSignals stop_signals;  // from here on no thread takes SIGTERM, SIGINT or SIGHUP
  signal(SIGPIPE, SIG_IGN);  // a client gone mid-reply is the transports' business
  spdlog::logger& log = logging::Get("server");
  RouteQtMessagesToLog();
  PrivateRuntimeDir runtime_dir;
  if (options.headless) qputenv("QT_QPA_PLATFORM", "offscreen");

  Application app(argc, argv);
  // Declared in the order they are made; they go in the reverse one, the server container first
  // (every connection ends, every instance is released), then the main window. Module
  // finalisation releases the accumulators after main returns.
  std::optional<MainWindow> window;
  Readiness readiness;
  std::optional<server::ServerContainer> container;
  db::ConnectParams database;
  std::filesystem::path settings_source;
  try {
    if (!options.headless) {
      window.emplace();  // hidden until the loop starts
      app.SetMainWindow(&*window);
    }
    settings::Settings deployment = LoadDeploymentSettings(options);
    settings_source = deployment.source;
    database = db::FromSettings(deployment);
    log.info("Vornhold {} starting; settings: {}", VORNHOLD_VERSION, SettingsSource(deployment));
    log.info("database: MySQL at {}, database {}", db::Describe(database), database.database);
    container.emplace(deployment);  // listening from here on
    if (window) window->Watch([&container] { return container->Status(); });
  } catch (...) {
    log.error("start-up failed");
    // The window is never shown; it goes after the report, with everything else.
    app.ShowStartupError(std::current_exception());
    return StartFailureCode(std::current_exception());
  }

  // Stop signals and the end of the session end the loop just as closing the window does.
  // Headless, SIGHUP reads the settings again, as daemons do; with a window it is the terminal's
  // hang-up, and stops.
  std::function<void()> on_hang_up;
  if (options.headless) {
    on_hang_up = [&settings_source, &container, &readiness] {
      readiness.Reloading();
      ReadSettingsAgain(settings_source, *container);
      readiness.Reloaded();
    };
  }
  stop_signals.Listen([] { QCoreApplication::exit(0); }, std::move(on_hang_up));
  readiness.ListenersBound(container->database());
  app.Run();
  log.info("stopping");
  readiness.Stopping();
  return 0;
}

}  // namespace shell
