/*
 * Builds three man pages in roff and a Markdown table of the settings keys, all as strings;
 * nothing here writes a file. The option and command lists come from the programs' own help texts:
 * ParseHelp splits a text into titled sections, Find picks one by title and Tagged renders it. The
 * settings page and the table both walk settings::Keys(), so a new key shows in both. The
 * remaining prose is written here as ready roff, while text from outside passes through RoffText
 * or RoffTerm first.
 */
#include "docgen/docgen.h"

#include <sstream>
#include <string_view>

#include "cli/options.h"
#include "settings/settings.h"
#include "shell/options.h"

namespace docgen {
namespace {

// Strips spaces only; tabs and other white space stay. Once the first search has found a
// character, the last one must find one too, so the length cannot underflow.
std::string Trim(std::string_view s) {
  size_t b = s.find_first_not_of(' ');
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(' ');
  return std::string(s.substr(b, e - b + 1));
}

/// A term (an option, a command, a key): every '-' a minus sign, as a command line has it.
std::string RoffTerm(const std::string& term) {
  std::string out;
  // RoffText has to run first: it turns each backslash into "\e", so a minus sign escaped before
  // it would come out as "\e-". In this order "--user" becomes "\-\-user".
  for (char c : RoffText(term)) {
    if (c == '-') {
      out += "\\-";
    } else {
      out += c;
    }
  }
  return out;
}

// Titles are compared exactly, and the first of two equal ones wins. The result points into
// `sections`, so it is valid only while that vector lives unchanged.
const HelpSection* Find(const std::vector<HelpSection>& sections, std::string_view title) {
  for (const HelpSection& s : sections) {
    if (s.title == title) return &s;
  }
  return nullptr;
}

/// The entries of a help section as a man page's tagged paragraphs.
std::string Tagged(const HelpSection* section) {
  std::string out;
  // A title that was not found gives no entries and no error: the page keeps its heading with
  // nothing below. Renaming a section in a help text therefore needs the same change in the Find
  // calls here.
  if (section == nullptr) return out;
  for (const HelpEntry& e : section->entries) {
    out += ".TP\n.B " + RoffTerm(e.term) + "\n" + RoffText(e.text) + "\n";
  }
  return out;
}

// Makes the .TH line that opens a page. Only ASCII letters are raised, whatever the locale:
// "vornhold-cli" gives "VORNHOLD-CLI". The date field is left empty, so the output does not depend
// on the day it is made.
std::string Header(const std::string& name, int section, const std::string& manual) {
  std::string upper;
  for (char c : name) upper += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  return ".TH " + upper + " " + std::to_string(section) +
         " \"\" \"vornhold " VORNHOLD_VERSION "\" \"" + manual + "\"\n";
}

// Shared by the server page and the settings page. It starts with plain text and ends with a
// newline, because whatever follows may be a roff request, which counts only at the start of a
// line.
constexpr const char* kSettingsPlaces =
    "The settings file is the one\n.B \\-\\-settings\nnames, else the one the environment "
    "variable\n.B VORNHOLD_SETTINGS\nnames, else\n.I etc/vornhold/vornhold.conf\nunder the "
    "prefix the program is installed in:\n.I /etc/vornhold/vornhold.conf\nfor\n"
    ".IR /usr/bin/vornhold .\nA program run from its build tree reads\n.I vornhold.conf\n"
    "beside itself instead. Without a file the defaults hold.\n";

// Only the OPTIONS list follows the help text. Files, environment, signals and exit codes are
// literals, to be edited here when the server's behaviour changes. They carry their own roff
// escapes and must not go through RoffText, which would print "\fB" as text.
std::string ServerPage() {
  const std::vector<HelpSection> help = ParseHelp(shell::HelpText("vornhold"));
  std::string t = Header("vornhold", 8, "System Administration");
  t += ".SH NAME\nvornhold \\- application server for DataSnap clients, storing what they send "
       "in MySQL\n";
  t += ".SH SYNOPSIS\n.B vornhold\n[\\fIOPTION\\fR]...\n";
  t += ".SH DESCRIPTION\n"
       ".B vornhold\nserves DataSnap remote method calls over TCP/IP (port 211) and HTTP (port "
       "8080: REST, the HTTP tunnel and the cache context, and HTTPS when configured), and "
       "stores the payloads those calls carry as rows of the MySQL table\n.IR test_db.pictures .\n"
       "With a display it shows a window with its state; with\n.B \\-\\-headless\n(as the "
       "systemd unit runs it) it needs none and logs to standard error, the journal under "
       "systemd.\n";
  t += ".SH OPTIONS\n" + Tagged(Find(help, "Options"));
  t += ".PP\nQt's own options (\\fB\\-platform\\fR, \\fB\\-display\\fR, ...) are left to Qt.\n";
  t += ".SH FILES\n" + std::string(kSettingsPlaces) +
       "Its keys are in\n.BR vornhold.conf (5).\n"
       ".TP\n.I /etc/vornhold/vornhold.conf\nthe settings of the packaged service, readable by "
       "root and the group vornhold only\n"
       ".TP\n.I /etc/vornhold/users\nthe users clients log in as, when [auth] users_file names "
       "it (written by \\fB\\-\\-add\\-user\\fR)\n"
       ".TP\n.I /var/log/vornhold/\nthe folder the service may write its HTTP access log to\n";
  t += ".SH ENVIRONMENT\n"
       ".TP\n.B VORNHOLD_SETTINGS\nthe settings file, when \\fB\\-\\-settings\\fR names none\n"
       ".TP\n.B QT_QPA_PLATFORM\n.B offscreen\nruns without a display, as \\fB\\-\\-headless\\fR "
       "does\n"
       ".TP\n.B NOTIFY_SOCKET\nset by systemd: readiness, stopping and the watchdog are "
       "reported to it\n";
  t += ".SH SIGNALS\n"
       ".TP\n.BR SIGTERM \", \" SIGINT\nstop in order: every client disconnected, every "
       "database connection closed, exit code 0\n"
       ".TP\n.B SIGHUP\nheadless, reads the users file, the TLS certificate and key and the log "
       "level again and keeps every connection (\\fBsystemctl reload vornhold\\fR); with a "
       "window, stops as SIGTERM does\n";
  t += ".SH EXIT STATUS\n"
       ".TP\n.B 0\nstopped in order, or the option asked for was done\n"
       ".TP\n.B 1\nthe start failed (a port that cannot be bound, a database that cannot be "
       "reached by \\fB\\-\\-check\\-settings\\fR), the reason on standard error\n"
       ".TP\n.B 2\nan unknown option, or one missing its value\n"
       ".TP\n.B 78\nthe settings cannot be used (EX_CONFIG); the unit does not restart the "
       "program for it\n";
  t += ".SH SEE ALSO\n.BR vornhold.conf (5),\n.BR vornhold\\-cli (1),\n"
       ".BR systemctl (1),\nthe operator's manual in\n.IR /usr/share/doc/vornhold/manual/ .\n";
  return t;
}

std::string ClientPage() {
  const std::vector<HelpSection> help = ParseHelp(cli::HelpText());
  std::string t = Header("vornhold-cli", 1, "User Commands");
  t += ".SH NAME\nvornhold\\-cli \\- check a Vornhold server over DataSnap TCP/IP or REST\n";
  t += ".SH SYNOPSIS\n.B vornhold\\-cli\n[\\fIOPTION\\fR]... \\fICOMMAND\\fR "
       "[\\fIARGUMENT\\fR]...\n";
  t += ".SH DESCRIPTION\n"
       ".B vornhold\\-cli\nis a small client for operators and smoke tests of a deployment: it "
       "speaks DataSnap over TCP/IP (DBX) or REST over HTTP. The password of\n.B \\-\\-user\n"
       "comes from a file or the environment, never from the command line.\n";
  t += ".SH COMMANDS\n" + Tagged(Find(help, "Commands"));
  t += ".SH OPTIONS\n" + Tagged(Find(help, "Options"));
  t += ".SH ENVIRONMENT\n.TP\n.B VORNHOLD_PASSWORD\nthe password, when "
       "\\fB\\-\\-password\\-file\\fR names none\n";
  // Unlike the server page, this one takes its exit codes from the help text, where the section is
  // titled "Exit codes".
  t += ".SH EXIT STATUS\n" + Tagged(Find(help, "Exit codes"));
  t += ".SH SEE ALSO\n.BR vornhold (8),\n.BR vornhold.conf (5)\n";
  return t;
}

std::string SettingsPage() {
  std::string t = Header("vornhold.conf", 5, "File Formats");
  t += ".SH NAME\nvornhold.conf \\- the settings of the Vornhold application server\n";
  t += ".SH DESCRIPTION\n" + std::string(kSettingsPlaces);
  t += ".PP\nThe file holds sections (\\fB[database]\\fR, ...) of \\fIkey\\fR = \\fIvalue\\fR "
       "lines; a line starting with ';' or '#' is a comment, and so is the rest of a line from "
       "a ';' or '#' that follows a blank. Every key is optional; an unknown section or key, or "
       "a value out of range, is refused with the file's name and line. Durations are whole "
       "seconds, sizes bytes. Files the settings name may be given relative to the settings "
       "file's folder.\n";
  t += ".PP\nThe file must be a regular file of root or of the user the program runs as, "
       "writable by nobody else. Once it holds a password it must be readable by nobody else "
       "either (mode 0600), but for the group\n.B vornhold\nof a root's file (mode 0640, as the "
       "package installs it) and a systemd credential's ACL entry.\n"
       ".B vornhold \\-\\-check\\-settings\nchecks a file and the database it names.\n";
  t += ".SH KEYS\n";
  std::string section;
  for (const settings::KeyHelp& k : settings::Keys()) {
    // A heading is written whenever the section differs from the previous key's, so the keys of
    // one section must stand together in settings::Keys(); otherwise its heading would appear
    // twice.
    if (section != k.section) {
      section = k.section;
      t += ".SS [" + section + "]\n";
    }
    t += ".TP\n.B " + RoffTerm(k.key) + "\n" + RoffText(k.text) + "\n";
  }
  t += ".PP\nThe defaults of the [limits] keys, and what a client meets beyond each, are in "
       "the manual's Limits table (\\fIlimits.md\\fR).\n";
  // Between .nf and .fi roff keeps the line breaks; without them the example would be filled into
  // one paragraph.
  t += ".SH EXAMPLE\n.nf\n[database]\nhost = db.example.org\nuser = vornhold\npassword = "
       "secret\ntls = required\n[auth]\nusers_file = users\n[log]\naccess_log = "
       "/var/log/vornhold/access.log\n.fi\n";
  t += ".SH FILES\n.TP\n.I /etc/vornhold/vornhold.conf\nthe settings of the packaged service\n";
  t += ".SH SEE ALSO\n.BR vornhold (8),\n.BR vornhold\\-cli (1),\nthe operator's manual in\n"
       ".IR /usr/share/doc/vornhold/manual/ .\n";
  return t;
}

}  // namespace

// Reads the layout by indentation: a title in the first column ending in ':', entries indented by
// exactly two spaces, and deeper lines continuing the entry above. Changing the layout of a help
// text can thus drop or merge entries silently.
std::vector<HelpSection> ParseHelp(const std::string& help) {
  std::vector<HelpSection> sections;
  std::istringstream in(help);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    if (line[0] != ' ') {
      // Other lines in the first column, such as a usage line, are skipped but do not end the
      // section: entries after them still join the last title.
      if (line.back() == ':') sections.push_back({line.substr(0, line.size() - 1), {}});
      continue;
    }
    // Indented lines before the first title belong nowhere; this also keeps back() off an empty
    // vector.
    if (sections.empty()) continue;
    std::vector<HelpEntry>& entries = sections.back().entries;
    const bool entry = line.size() > 2 && line.compare(0, 2, "  ") == 0 && line[2] != ' ';
    if (!entry) {
      if (entries.empty()) continue;
      std::string& text = entries.back().text;
      // The joining space is left out when the entry had no text yet, as when a long term stands
      // alone on its line and its description starts on the next.
      text += (text.empty() ? "" : " ") + Trim(line);
      continue;
    }
    // Two spaces in a row end the term, so single ones may stand inside it. The search starts at 2
    // to pass over the indent. In "  --port N  the port" the gap is at 10, giving "--port N" and
    // "the port".
    const size_t gap = line.find("  ", 2);
    if (gap == std::string::npos) {
      entries.push_back({Trim(line), ""});
    } else {
      entries.push_back(
          {Trim(std::string_view(line).substr(0, gap)), Trim(std::string_view(line).substr(gap))});
    }
  }
  return sections;
}

std::string RoffText(const std::string& text) {
  std::string out;
  bool line_start = true;
  for (char c : text) {
    // Roff takes a '.' or an apostrophe at the start of a line for a request and would swallow the
    // line. The zero-width "\&" before it prevents that: ".conf" becomes "\&.conf", while "a.conf"
    // stays as it is.
    if (line_start && (c == '.' || c == '\'')) out += "\\&";
    if (c == '\\') {
      out += "\\e";
    } else {
      out += c;
    }
    // The text may hold several lines, and each new one needs the same guard.
    line_start = c == '\n';
  }
  return out;
}

// The suffix of each file name must agree with the section number its page passes to Header: 8, 1
// and 5.
std::vector<ManPage> ManPages() {
  return {{"vornhold.8", ServerPage()},
          {"vornhold-cli.1", ClientPage()},
          {"vornhold.conf.5", SettingsPage()}};
}

std::string SettingsReference() {
  std::string t = "| section | key | what it sets |\n|---|---|---|\n";
  for (const settings::KeyHelp& k : settings::Keys()) {
    std::string text;
    // A bare '|' would end the table cell, so "a|b" is written "a\|b". Only the description is
    // escaped; section and key are copied as they are. A row is one line, so the description must
    // not contain a newline.
    for (char c : std::string_view(k.text))
      text += c == '|' ? std::string("\\|") : std::string(1, c);
    t += std::string("| `[") + k.section + "]` | `" + k.key + "` | " + text + " |\n";
  }
  return t;
}

}  // namespace docgen
