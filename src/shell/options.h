#pragma once

#include <optional>
#include <string>

namespace shell {

/// What the command line asks for.
struct Options {
  bool help = false;
  bool version = false;
  /// Read and check the settings and the database, report, and exit.
  bool check_settings = false;
  /// No window and no display needed (Qt's offscreen platform).
  bool headless = false;
  /// --settings FILE: used instead of $VORNHOLD_SETTINGS and the usual places.
  std::optional<std::string> settings_file;
  /// --add-user NAME.
  std::optional<std::string> add_user;
};

/// The options of `argv`, or the reason they are not understood (in `error`). Qt's own options
/// (-platform, -display, -session, ...) are let through for the application object to take.
std::optional<Options> ParseOptions(int argc, char** argv, std::string& error);

/// The --help text: usage, the options, and every key of the settings file.
std::string HelpText(const std::string& program);

}  // namespace shell
