#pragma once

#include <string>
#include <vector>

namespace docgen {

/// One man page: its file name (`vornhold.8`) and its text in man(7) markup.
struct ManPage {
  std::string file;
  std::string text;
};

/// vornhold(8), vornhold-cli(1) and vornhold.conf(5). The options, commands and exit codes are
/// those the programs' --help prints, and the keys those the settings parser takes, so a page
/// cannot name an option or a key the program does not have.
std::vector<ManPage> ManPages();

/// The manual's settings reference (doc/settings.md): every key the settings file may hold, as
/// a Markdown table.
std::string SettingsReference();

/// A --help text's sections: a line ending in ':' at the margin opens one; within it, a line
/// indented by two spaces is an entry, its term ending at the first run of two spaces, and a
/// line indented further continues the last entry's text.
struct HelpEntry {
  std::string term;
  std::string text;
};
struct HelpSection {
  std::string title;
  std::vector<HelpEntry> entries;
};
std::vector<HelpSection> ParseHelp(const std::string& help);

/// Text made safe for man(7): backslashes, and a '.' or '\'' at a line's start, escaped.
std::string RoffText(const std::string& text);

}  // namespace docgen
