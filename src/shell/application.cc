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
#include <memory>
#include <optional>
#include <string_view>
#include <typeinfo>

#include "auth/users.h"
#include "rtl/ansi_code_page.h"
#include "rtl/exception.h"
#include "server/server_container.h"
#include "settings/settings.h"
#include "shell/main_window.h"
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
  constexpr int kMmapThreshold = 32 << 20;  // glibc's largest; bigger blocks are still mapped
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

/// The deployment settings, and the code page that stands for the host's ANSI code page.
settings::Settings LoadDeploymentSettings() {
  std::error_code ec;
  auto exe = std::filesystem::canonical("/proc/self/exe", ec);
  settings::Settings s = settings::Load(ec ? std::filesystem::current_path() : exe.parent_path());
  rtl::AnsiCodePage::Install(std::make_unique<rtl::AnsiCodePage>(s.ansi_code_page));
  return s;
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
  std::fprintf(stderr, "%s\n", text.c_str());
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
  // `vornhold --add-user NAME` adds a user to the users file and ends: no window, no port.
  if (argc == 3 && std::string_view(argv[1]) == "--add-user") {
    try {
      return auth::AddUser(LoadDeploymentSettings().users_file, argv[2], STDIN_FILENO, stderr);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "vornhold: %s\n", e.what());
      return 1;
    }
  }
  // Module initialisation has run before main: the accumulators start empty.
  KeepFreedMemoryForReuse();
  StopSignals stop_signals;  // from here on no thread takes SIGTERM, SIGINT or SIGHUP
  signal(SIGPIPE, SIG_IGN);  // a client gone mid-reply is the transports' business

  Application app(argc, argv);
  // Declared in the order they are made; they go in the reverse one, the server container first
  // (every connection ends, every instance is released), then the main window. Module
  // finalisation releases the accumulators after main returns.
  std::optional<MainWindow> window;
  std::optional<server::ServerContainer> container;
  try {
    window.emplace();  // hidden until the loop starts
    app.SetMainWindow(&*window);
    settings::Settings deployment = LoadDeploymentSettings();
    container.emplace(deployment);  // listening from here on
  } catch (...) {
    // The window is never shown; it goes after the report, with everything else.
    app.ShowStartupError(std::current_exception());
    return 1;
  }

  // Stop signals and the end of the session end the loop just as closing the window does.
  stop_signals.Listen([] { QCoreApplication::exit(0); });
  app.Run();
  return 0;
}

}  // namespace shell
