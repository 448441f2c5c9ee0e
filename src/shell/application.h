#pragma once

#include <QApplication>
#include <QWidget>
#include <exception>
#include <string>

namespace shell {

/// The application object: Qt's, plus what the program expects of it. The window given to
/// SetMainWindow is the main window, whose closing ends the message loop; an exception that
/// escapes the handling of an event is reported and the loop goes on.
class Application : public QApplication {
 public:
  Application(int& argc, char** argv);

  /// Makes `window` the main window; it must outlive the message loop.
  void SetMainWindow(QWidget* window);
  /// Shows the main window and dispatches events until the loop is told to end.
  void Run();

  /// The report of an exception that ended start-up: an application-modal box
  /// captioned "Application Error", returning when it is dismissed; standard error alone
  /// where there is no display.
  void ShowStartupError(std::exception_ptr error);
  /// Reports an exception on the main thread: a box captioned with the application's title,
  /// or standard error where there is no display.
  void ShowException(std::exception_ptr error);

  /// False under Qt's offscreen and minimal platforms, which have no screen to show a box on.
  bool HasDisplay() const;

  bool notify(QObject* receiver, QEvent* event) override;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  /// Closing it terminates the application.
  QWidget* main_window_ = nullptr;
};

/// The report text for an exception that ended start-up: its class, the module and address
/// where it was raised, and its message.
std::string StartupErrorText(std::exception_ptr error);

/// The exit code of a start that the settings failed (EX_CONFIG of sysexits.h): the settings
/// file cannot be used, or a users file or TLS file it names cannot be read or used.
inline constexpr int kSettingsExitCode = 78;

/// Reads the command line; answers --help, --version, --check-settings and --add-user, or
/// brings the process up, serves until the window is closed or the session ends, and takes it
/// down again. Returns the exit code: 0 after a normal stop (or an answered option), 1 after a
/// failed start-up or check, kSettingsExitCode after a start the settings failed, 2 for a
/// command line not understood.
int Run(int& argc, char** argv);

struct Options;
/// Serves with the options given: Run without the command line.
int Serve(int& argc, char** argv, const Options& options);

}  // namespace shell
