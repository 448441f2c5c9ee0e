// The documentation cannot drift from the program: the settings reference and the man pages are
// what the code's tables give, the man pages render cleanly, and every settings example in the
// README, the manual and the man pages is accepted by the program itself.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "auth/users.h"
#include "cli/options.h"
#include "docgen/docgen.h"
#include "shell/options.h"
#include "support/test_certificates.h"

namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

struct Ran {
  int status = -1;
  std::string out;
};

/// Runs a shell command; its standard output, and its standard error after it when asked.
Ran Shell(const std::string& command) {
  Ran ran;
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  std::array<char, 4096> chunk;
  size_t n;
  while ((n = fread(chunk.data(), 1, chunk.size(), pipe.get())) > 0)
    ran.out.append(chunk.data(), n);
  ran.status = pclose(pipe.release());
  return ran;
}

std::vector<fs::path> DocumentationFiles() {
  std::vector<fs::path> files{fs::path(VORNHOLD_SOURCE_DIR) / "README.md"};
  for (const auto& entry : fs::directory_iterator(fs::path(VORNHOLD_SOURCE_DIR) / "doc")) {
    if (entry.path().extension() == ".md") files.push_back(entry.path());
  }
  return files;
}

TEST(Docs, TheSettingsReferenceIsWhatTheKeyTableGives) {
  const std::string page = ReadFile(fs::path(VORNHOLD_SOURCE_DIR) / "doc/settings.md");
  const std::string begin = "<!-- generated: vornhold-docgen settings-reference -->\n";
  const size_t from = page.find(begin);
  const size_t to = page.find("<!-- end generated -->");
  ASSERT_NE(from, std::string::npos);
  ASSERT_NE(to, std::string::npos);
  EXPECT_EQ(page.substr(from + begin.size(), to - from - begin.size()), docgen::SettingsReference())
      << "paste the output of vornhold-docgen settings-reference into doc/settings.md";
}

TEST(Docs, HelpEntriesAreReadWhateverTheirLayout) {
  const std::vector<docgen::HelpSection> sections = docgen::ParseHelp(
      "Usage: x\nOptions:\n  -h, --help         Show it.\n  --settings <FILE>  Read it\n"
      "                     and more.\n  call CLASS.METHOD [ARG]...\n"
      "                     calls it\nExit codes:\n  0  done\n");
  ASSERT_EQ(sections.size(), 2u);
  ASSERT_EQ(sections[0].entries.size(), 3u);
  EXPECT_EQ(sections[0].entries[0].term, "-h, --help");
  EXPECT_EQ(sections[0].entries[1].term, "--settings <FILE>");
  EXPECT_EQ(sections[0].entries[1].text, "Read it and more.");
  EXPECT_EQ(sections[0].entries[2].term, "call CLASS.METHOD [ARG]...");
  EXPECT_EQ(sections[0].entries[2].text, "calls it");
  EXPECT_EQ(sections[1].title, "Exit codes");
  EXPECT_EQ(sections[1].entries[0].term, "0");
  EXPECT_EQ(docgen::RoffText(".starts\n'quoted \\ back"), "\\&.starts\n\\&'quoted \\e back");
}

// Each page renders without a warning from groff, and names every long option its program's
// --help names (a help line the page generator misread would drop one).
TEST(Docs, ManPagesRenderCleanlyAndNameEveryOption) {
  if (Shell("command -v man >/dev/null 2>&1").status != 0) GTEST_SKIP() << "no man here";
  const fs::path dir = fs::temp_directory_path() / ("vornhold-man-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::regex long_option("--[a-z][a-z-]*");
  for (const docgen::ManPage& page : docgen::ManPages()) {
    const fs::path file = dir / page.file;
    std::ofstream(file) << page.text;
    const Ran warnings =
        Shell("MANWIDTH=80 man --warnings=all -E UTF-8 -l " + file.string() + " 2>&1 >/dev/null");
    EXPECT_EQ(warnings.out, "") << page.file;
    const Ran rendered = Shell("MANWIDTH=200 man -E UTF-8 -l " + file.string() + " 2>/dev/null");
    ASSERT_EQ(rendered.status, 0) << page.file;
    std::string help;
    if (page.file == "vornhold.8") help = shell::HelpText("vornhold");
    if (page.file == "vornhold-cli.1") help = cli::HelpText();
    help = help.substr(0, help.find("Settings file keys"));
    std::set<std::string> options;
    for (std::sregex_iterator it(help.begin(), help.end(), long_option), end; it != end; ++it) {
      options.insert(it->str());
    }
    for (const std::string& option : options) {
      EXPECT_NE(rendered.out.find(option), std::string::npos) << page.file << " lacks " << option;
    }
  }
  fs::remove_all(dir);
}

/// The settings examples: each ```ini block of the README and the manual, and the man pages'
/// EXAMPLE sections.
struct Example {
  std::string where;
  std::string text;
};
std::vector<Example> SettingsExamples() {
  std::vector<Example> examples;
  for (const fs::path& file : DocumentationFiles()) {
    std::istringstream in(ReadFile(file));
    std::string line, text;
    int line_no = 0, start = 0;
    bool inside = false;
    while (std::getline(in, line)) {
      ++line_no;
      if (!inside && line == "```ini") {
        inside = true;
        start = line_no;
        text.clear();
      } else if (inside && line == "```") {
        inside = false;
        examples.push_back({file.filename().string() + ":" + std::to_string(start), text});
      } else if (inside) {
        text += line + "\n";
      }
    }
  }
  for (const docgen::ManPage& page : docgen::ManPages()) {
    const size_t from = page.text.find(".SH EXAMPLE\n.nf\n");
    if (from == std::string::npos) continue;
    const size_t begin = from + std::string(".SH EXAMPLE\n.nf\n").size();
    examples.push_back(
        {page.file, page.text.substr(begin, page.text.find(".fi\n", begin) - begin)});
  }
  return examples;
}

// The examples name the files a deployment has (/etc/vornhold/users, a certificate and its key,
// the log folder); the test gives them such files in a folder of its own, made as an operator
// would (a users file with a user, a certificate with its key, private modes), and points the
// example's paths there. The database they name need not answer: only a refusal of the settings
// themselves fails the test.
TEST(Docs, EverySettingsExampleIsAcceptedByTheProgram) {
  const std::vector<Example> examples = SettingsExamples();
  ASSERT_GE(examples.size(), 4u) << "the examples were not found";
  const testing_support::TestCertificates certificates = testing_support::TestCertificates::Make();
  const fs::path dir = certificates.dir;
  const fs::path etc = dir / "etc";
  fs::create_directories(etc);
  fs::create_directories(dir / "log");
  for (const char* name : {"cert.pem", "server-cert.pem"}) {
    fs::copy_file(certificates.certificate, etc / name);
  }
  for (const char* name : {"key.pem", "server-key.pem"}) {
    fs::copy_file(certificates.key, etc / name);
    fs::permissions(etc / name, fs::perms::owner_read | fs::perms::owner_write);
  }
  fs::copy_file(certificates.ca, etc / "db-ca.pem");
  std::ofstream(etc / "users") << "alice:" << auth::HashPassword("pw") << "\n";
  fs::permissions(etc / "users", fs::perms::owner_read | fs::perms::owner_write);

  for (const Example& example : examples) {
    std::string text =
        std::regex_replace(example.text, std::regex("/etc/vornhold/"), etc.string() + "/");
    text = std::regex_replace(text, std::regex("/var/log/vornhold/"), (dir / "log").string() + "/");
    // A relative name is taken from the settings file's folder, as the examples mean.
    const fs::path conf = etc / "vornhold.conf";
    fs::remove(conf);
    std::ofstream(conf) << text;
    fs::permissions(conf, fs::perms::owner_read | fs::perms::owner_write);
    const Ran ran =
        Shell("QT_QPA_PLATFORM=offscreen " VORNHOLD_PROGRAM " --check-settings --settings " +
              conf.string() + " 2>&1");
    const int code = WIFEXITED(ran.status) ? WEXITSTATUS(ran.status) : -1;
    EXPECT_EQ(ran.out.find("settings are not usable"), std::string::npos) << example.where << ":\n"
                                                                          << ran.out << "\n"
                                                                          << text;
    EXPECT_TRUE(code == 0 || code == 1) << example.where << " exit " << code << ":\n" << ran.out;
  }
  certificates.Remove();
}

}  // namespace
