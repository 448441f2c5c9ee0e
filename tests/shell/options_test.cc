// The real program's command line: what each option answers, on which stream, with which exit
// code, and that the answering ones bind no port and need no display.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "shell/port_holder.h"
#include "support/sandbox.h"
#include "support/server_process.h"
#include "support/spawn.h"

namespace {

namespace fs = std::filesystem;
using testing_support::Environment;

/// A scratch directory with settings files in it; gone with the test.
class Scratch {
 public:
  // mkdtemp fills in the six X characters in place, so the template has to be a writable array,
  // not a pointer to a literal. Each object gets a new directory of its own, so two of them alive
  // at once, as in a test and the run it starts, never share files.
  Scratch() {
    char tmpl[] = "/tmp/vornhold-options-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
  }
  ~Scratch() { fs::remove_all(dir_); }
  /// Writes a private settings file; returns its path.
  std::string Settings(const std::string& name, const std::string& text) const {
    // An existing file of the same name is overwritten, which lets a loop reuse one name. The
    // stream is a temporary, so the text is flushed and the file closed before its mode is set to
    // 0600 and before the caller starts a program on it.
    const fs::path path = dir_ / name;
    std::ofstream(path) << text;
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
    return path.string();
  }
  // Only builds the name and creates nothing, so it also serves for a file that has to be absent,
  // such as the users file "no-users" below.
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

 private:
  fs::path dir_;
};

// A file that cannot be opened gives an empty string, not an error; the caller's own checks on the
// text then fail.
std::string ReadAll(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Returned as text rather than as a path, so that a case can append sections of its own.
std::string SandboxSettings() { return ReadAll(testing_support::Sandbox::Get().settings_file()); }

// The exit code and everything the log file held once the wait for the program was over.
struct Ran {
  int code;
  std::string output;
};

/// Runs the program with `args` and waits for it; a window would need the display named here,
/// which does not exist, and a bound port would find it taken.
Ran RunProgram(const std::vector<std::string>& args, Environment env) {
  // The log lives in a directory made for this one run. The return value is built before the
  // directory is removed, so the log is still there when it is read.
  Scratch scratch;
  std::vector<std::string> argv = {VORNHOLD_PROGRAM};
  argv.insert(argv.end(), args.begin(), args.end());
  // These two go in front of the caller's entries, which keep their order.
  env.insert(env.begin(), {{"QT_QPA_PLATFORM", "xcb"}, {"DISPLAY", ":9999"}});
  const std::string log = scratch.Path("output.log");
  const pid_t pid = testing_support::SpawnLogged(argv, env, log);
  const int code = testing_support::WaitForExit(pid, std::chrono::seconds(40));
  return {code, ReadAll(log)};
}

// The cases fill this by position, so the order of the fields matters. The last two have defaults
// and are mostly left out; a case that sets sandbox has to spell out lacks as well, as
// CheckWithTheDatabaseDown does with nullptr.
struct OptionCase {
  const char* name;
  std::vector<std::string> args;
  /// The settings VORNHOLD_SETTINGS names: the sandbox's (unless `sandbox` is false) plus these.
  std::string settings;
  int code;
  /// What the output must hold (a regular expression), and must not.
  const char* holds;
  // Plain text searched for as it stands, unlike holds, which is a regular expression; nullptr
  // leaves the check out.
  const char* lacks = nullptr;
  // When false, the sandbox's settings are left out, so the case's own [database] section is the
  // only one in the file.
  bool sandbox = true;
};

// GoogleTest finds this by its name and argument type and prints the case's name in its messages
// instead of the bytes of the struct.
void PrintTo(const OptionCase& c, std::ostream* os) { *os << c.name; }

class ShellOptionsTest : public ::testing::TestWithParam<OptionCase> {};

// One body serves every case: it writes a settings file, names it only through the environment so
// that the arguments stay exactly the case's, and compares exit code and output.
TEST_P(ShellOptionsTest, AnswersWithItsExitCode) {
  const OptionCase& c = GetParam();
  shell_testing::PortHolder taken;  // a server that started would fail on it, with 1
  Scratch scratch;
  // The case's text comes last, right after the [server] lines, so it has to open with a section
  // header of its own or its keys would land in [server]. For the case with level = loud the file
  // ends in tcp_port, then [log], then the level.
  const std::string conf =
      scratch.Settings("vornhold.conf", (c.sandbox ? SandboxSettings() : "") +
                                            "[server]\ntcp_port = " + std::to_string(taken.port()) +
                                            "\n" + c.settings);
  const Ran run = RunProgram(c.args, {{"VORNHOLD_SETTINGS", conf}});
  EXPECT_EQ(run.code, c.code) << run.output;
  // Checked in each case, also in those that fail, since error messages could quote the settings
  // too. The sandbox needs a password that is not empty, because an empty one would be found at
  // position 0.
  EXPECT_EQ(run.output.find(testing_support::Sandbox::Get().password), std::string::npos)
      << "the password is shown: " << run.output;
  // The search may match anywhere in the output. A dot does not match a line break, so the
  // patterns use [^]* where they have to reach across lines.
  EXPECT_TRUE(std::regex_search(run.output, std::regex(c.holds))) << run.output;
  if (c.lacks) {
    EXPECT_EQ(run.output.find(c.lacks), std::string::npos) << run.output;
  }
}

// The expected codes fall into three groups: 0 when the question was answered, 1 when the settings
// or the database are not usable, 2 when the command line itself is wrong. The lambda turns the
// name into the last part of the test's name, so names have to be unique and hold only letters and
// digits.
INSTANTIATE_TEST_SUITE_P(
    Cases, ShellOptionsTest,
    ::testing::Values(
        OptionCase{"Help",
                   {"--help"},
                   "",
                   0,
                   "Usage: vornhold \\[options\\][^]*--settings <FILE>[^]*--check-settings[^]*"
                   "\\[database\\] password[^]*\\[limits\\] tcp_max_connections[^]*"
                   "\\[log\\] access_log",
                   "platform"},
        OptionCase{"Version", {"--version"}, "", 0, "^vornhold 1\\.0\\.0\\.0\n$"},
        OptionCase{"UnknownOption", {"--frobnicate"}, "", 2, "Unknown option 'frobnicate'"},
        OptionCase{"SettingsWithoutAFile", {"--settings"}, "", 2, "Missing value after"},
        OptionCase{"StrayArgument", {"extra"}, "", 2, "Unexpected argument 'extra'"},
        OptionCase{
            "CheckGoodSettingsAndALiveDatabase",
            {"--check-settings"},
            "[log]\nlevel = debug\n",
            0,
            "settings: /tmp/[^]*log level: debug[^]*database: MySQL at 127\\.0\\.0\\.1:[0-9]+ "
            "as root[^]*database: reachable"},
        OptionCase{"CheckUnusableSettings",
                   {"--check-settings"},
                   "[log]\nlevel = loud\n",
                   1,
                   "settings are not usable: .*'loud' is not a level"},
        OptionCase{"CheckWithTheDatabaseDown",
                   {"--check-settings"},
                   // Nothing listens on port 1.
                   "[database]\nhost = 127.0.0.1\nport = 1\n",
                   1,
                   "database: MySQL at 127\\.0\\.0\\.1:1 as root[^]*"
                   "the database is not usable: .*Can't connect",
                   nullptr,
                   false}),
    [](const auto& info) { return std::string(info.param.name); });

/// --check-settings against settings the start would fail with: each thing missing is named on
/// a line of its own, with exit code 1.
TEST(ShellCheckSettings, NamesEachThingTheStartNeedsThatIsMissing) {
  const testing_support::Sandbox& sandbox = testing_support::Sandbox::Get();
  auto root = sandbox.Connect();
  // A user left behind by a run that broke off would make CREATE USER fail, so it is dropped
  // first.
  root->Run("DROP USER IF EXISTS 'vh_check_reader'@'127.0.0.1'");
  root->Run("CREATE USER 'vh_check_reader'@'127.0.0.1' IDENTIFIED BY 'reads-only'");
  // SELECT alone lets the user connect and read the table, so what the check has left to report is
  // the three missing write privileges.
  root->Run("GRANT SELECT ON test_db.* TO 'vh_check_reader'@'127.0.0.1'");
  const std::string reader =
      "[database]\nhost = 127.0.0.1\nport = " + std::to_string(sandbox.port) +
      "\nuser = vh_check_reader\npassword = reads-only\n";
  Scratch scratch;
  // Here the expected texts are plain substrings, not regular expressions. Where one ends in a
  // line break, it also pins the end of the line: "privilege INSERT" followed by more text would
  // not match.
  const struct Case {
    const char* name;
    std::string settings;
    int code;
    std::vector<std::string> holds;
  } cases[] = {
      {"all there",
       SandboxSettings(),
       0,
       {"database: reachable, table pictures with columns Primary_key and Picture, and SELECT, "
        "INSERT, UPDATE and DELETE on it\n"}},
      {"a user who may only read",
       reader,
       1,
       {"vornhold: the database is not usable: the database user lacks INSERT, UPDATE and DELETE "
        "on the table pictures (INSERT command denied to user 'vh_check_reader'",
        "vornhold: missing: the privilege INSERT\n", "vornhold: missing: the privilege UPDATE\n",
        "vornhold: missing: the privilege DELETE\n"}},
      {"the access log's folder missing",
       SandboxSettings() + "[log]\naccess_log = /nonexistent/vornhold/access.log\n",
       1,
       {"vornhold: the access log's folder /nonexistent/vornhold does not exist",
        "database: reachable"}},
      {"a users file that does not load",
       SandboxSettings() + "[auth]\nusers_file = " + scratch.Path("no-users") + "\n",
       1,
       {"vornhold: the users file is not usable: ", "no-users"}},
  };
  // Each round overwrites check.conf in the same directory, which is safe because RunProgram
  // returns only after its wait for the program.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Ran run = RunProgram(
        {"--check-settings", "--settings", scratch.Settings("check.conf", c.settings)}, {});
    EXPECT_EQ(run.code, c.code) << run.output;
    for (const std::string& held : c.holds) {
      EXPECT_NE(run.output.find(held), std::string::npos) << held << "\n" << run.output;
    }
    EXPECT_EQ(run.output.find("reads-only"), std::string::npos) << "the password is shown";
  }
  // The checks in the loop do not end the test when they fail, so this clean-up is reached after a
  // wrong answer too.
  root->Run("DROP USER IF EXISTS 'vh_check_reader'@'127.0.0.1'");
}

TEST(ShellOptions, TheSettingsOptionWinsOverTheEnvironment) {
  Scratch scratch;
  const std::string good = scratch.Settings("good.conf", SandboxSettings());
  const std::string bad = scratch.Settings("bad.conf", "[nowhere]\n");
  // Both files exist and the program is told of both. The path on the settings line shows which
  // one it used, and the line break after it pins the path's end.
  const Ran run =
      RunProgram({"--check-settings", "--settings", good}, {{"VORNHOLD_SETTINGS", bad}});
  EXPECT_EQ(run.code, 0) << run.output;
  EXPECT_NE(run.output.find("settings: " + good + "\n"), std::string::npos) << run.output;
}

TEST(ShellOptions, HeadlessServesWithoutADisplay) {
  // The display named does not exist: a window would end the program at once.
  testing_support::ServerProcess server("", {{"QT_QPA_PLATFORM", "xcb"}, {"DISPLAY", ":9999"}},
                                        {"--headless"});
  EXPECT_EQ(server.Stop(), 0) << server.Output();
}

}  // namespace
