/*
 * Turns the command line into Options and builds the --help text, both from one declaration of the
 * options so that the two stay in step. ParseOptions works on a converted copy of the arguments
 * and leaves `argv` as it was, for Qt to read later. A command line that is not understood gives
 * an empty result with the reason in `error`; nothing is printed and the process is not ended
 * here.
 */
#include "shell/options.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QStringList>

#include "settings/settings.h"

namespace shell {
namespace {

/// The program's own options, declared once for parsing and for the help text.
struct Declared {
  QCommandLineOption help{QStringList{"h", "help"}, "Show this help and exit."};
  QCommandLineOption version{"version", "Show the version and exit."};
  QCommandLineOption settings{"settings",
                              "Read the settings from FILE (instead of $VORNHOLD_SETTINGS, else "
                              "etc/vornhold/vornhold.conf under the install prefix: "
                              "/etc/vornhold/vornhold.conf for /usr/bin/vornhold).",
                              "FILE"};
  QCommandLineOption check_settings{
      "check-settings",
      "Read and check the settings and the files they name, try the database, its table and "
      "the privileges the calls need, print what was found, and exit: 0 when all is well, 1 "
      "with each thing missing otherwise."};
  QCommandLineOption headless{"headless",
                              "Run without a window (no display needed); SIGHUP then reads the "
                              "users file, the TLS certificate and the log level again."};
  QCommandLineOption add_user{"add-user", "Add the user NAME for clients to log in as, and exit.",
                              "NAME"};
};

/// Qt's own command-line options, which QApplication takes from argv itself: declared so that
/// they are not refused, and left out of the help.
void DeclareQtOptions(QCommandLineParser& parser) {
  // These take a value, so the parser consumes the next word too. Declared as plain flags, they
  // would leave the "offscreen" of "-platform offscreen" as a positional argument, which
  // ParseOptions refuses.
  for (const char* name : {"platform", "platformpluginpath", "platformtheme", "plugin", "display",
                           "session", "style", "stylesheet", "geometry", "qwindowgeometry",
                           "qwindowtitle", "qwindowicon", "name", "title", "visual", "dialogs"}) {
    QCommandLineOption o(QString::fromLatin1(name), QString(), QStringLiteral("value"));
    o.setFlags(QCommandLineOption::HiddenFromHelp);
    parser.addOption(o);
  }
  // Flags without a value: the word after one of these is parsed on its own.
  for (const char* name : {"reverse", "widgetcount", "sync", "nograb", "dograb"}) {
    QCommandLineOption o(QString::fromLatin1(name));
    o.setFlags(QCommandLineOption::HiddenFromHelp);
    parser.addOption(o);
  }
}

void Declare(QCommandLineParser& parser, const Declared& d) {
  // "-platform offscreen" as Qt spells it, not as seven short options.
  parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
  parser.setApplicationDescription(
      "Vornhold: an application server for DataSnap clients (TCP/IP and HTTP), storing what "
      "they send in MySQL.");
  for (const QCommandLineOption* o :
       {&d.help, &d.version, &d.settings, &d.check_settings, &d.headless, &d.add_user}) {
    parser.addOption(*o);
  }
  DeclareQtOptions(parser);
}

}  // namespace

std::optional<Options> ParseOptions(int argc, char** argv, std::string& error) {
  QStringList args;
  // The program's name stays in the list, since the parser skips the first element as such.
  for (int i = 0; i < argc; ++i) args << QString::fromLocal8Bit(argv[i]);
  QCommandLineParser parser;
  Declared d;
  Declare(parser, d);
  // Unlike process(), parse() neither prints nor exits on an unknown option or a missing value; it
  // returns false and leaves the text to be fetched.
  if (!parser.parse(args)) {
    error = parser.errorText().toStdString();
    return std::nullopt;
  }
  if (!parser.positionalArguments().isEmpty()) {
    error = "Unexpected argument '" + parser.positionalArguments().front().toStdString() + "'.";
    return std::nullopt;
  }
  Options o;
  o.help = parser.isSet(d.help);
  o.version = parser.isSet(d.version);
  o.check_settings = parser.isSet(d.check_settings);
  o.headless = parser.isSet(d.headless);
  // An absent option leaves the optional unset, which keeps "not given" apart from "given but
  // empty", refused below. Of a repeated option the last value counts.
  if (parser.isSet(d.settings)) o.settings_file = parser.value(d.settings).toStdString();
  if (parser.isSet(d.add_user)) o.add_user = parser.value(d.add_user).toStdString();
  // The parser accepts an empty value, as in `--settings=`, so it has to be caught here.
  if (o.settings_file && o.settings_file->empty()) {
    error = "--settings needs a file name.";
    return std::nullopt;
  }
  if (o.add_user && o.add_user->empty()) {
    error = "--add-user needs a name.";
    return std::nullopt;
  }
  return o;
}

std::string HelpText(const std::string& program) {
  QCommandLineParser parser;
  Declared d;
  Declare(parser, d);
  std::string text = parser.helpText().toStdString();
  // Qt names the program from the application object, which does not exist yet.
  const std::string usage = "Usage: ";
  // Searching backwards from position 0 is a starts-with test; help that begins otherwise, in a
  // translation say, is left as it is.
  if (text.rfind(usage, 0) == 0) {
    // The word between "Usage: " and the next space is swapped for `program`: with "vornhold",
    // "Usage: X [options]" becomes "Usage: vornhold [options]".
    size_t end = text.find(' ', usage.size());
    if (end != std::string::npos &&
        text.compare(usage.size(), end - usage.size(), "[options]") != 0) {
      text.replace(usage.size(), end - usage.size(), program);
    } else {
      text.insert(usage.size(), program + " ");
    }
  }
  text +=
      "\nSettings file keys (one file; every key optional; limits in whole seconds or bytes):\n";
  text += settings::KeysHelpText();
  return text;
}

}  // namespace shell
