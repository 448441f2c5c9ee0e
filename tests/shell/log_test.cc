// What the real program writes to its log (standard error): the start-up lines, a failed call on
// each transport, the database going away and coming back, the stop, and the access log.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "shell/port_holder.h"
#include "support/dbx_client.h"
#include "support/http_client.h"
#include "support/sandbox.h"
#include "support/server_process.h"
#include "support/spawn.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
using testing_support::Sandbox;
using testing_support::ServerProcess;

/// A log line of `level` and `component` whose message matches `message` (a regular expression).
std::regex Line(const std::string& level, const std::string& component,
                const std::string& message) {
  return std::regex("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}[+-]\\d\\d:\\d\\d " +
                        level + " \\[" + component + "\\] " + message + "$",
                    std::regex::ECMAScript | std::regex::multiline);
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

int Sandboxctl(const char* verb) {
  const std::string cmd = std::string(VORNHOLD_SOURCE_DIR) + "/scripts/mariadb-sandbox " + verb +
                          " " + Sandbox::Get().dir + " >/dev/null 2>&1";
  return std::system(cmd.c_str());
}

TEST(ShellLog, StartUpFailedCallsAndStopEachWriteTheirLine) {
  auto db = Sandbox::Get().Connect();
  testing_support::ResetPictures(*db);
  testing_support::RefuseInserts(*db, true);
  ServerProcess server("[log]\nlevel = debug\naccess_log = stderr\n");
  const std::string tcp = std::to_string(server.tcp_port());
  const std::string http = std::to_string(server.http_port());

  testing_support::DbxClient client(server.tcp_port());
  client.Start();
  EXPECT_FALSE(client.Call("TServerMethods1.Hello", {rtl::Text(u"x")}).ok);
  testing_support::HttpClient rest(server.http_port());
  EXPECT_EQ(rest.Request("GET", "/datasnap/rest/TServerMethods1/NoSuch%0Aforged").status, 500);
  client.Disconnect();
  testing_support::RefuseInserts(*db, false);
  ASSERT_EQ(server.Stop(), 0) << server.Output();
  const std::string log = server.Output();

  const std::string port = std::to_string(Sandbox::Get().port);
  for (const std::regex& line : {
           Line("info", "server",
                "Vornhold 1\\.0\\.0\\.0 starting; settings: /tmp/.*/vornhold\\.conf"),
           Line("info", "server",
                "database: MySQL at 127\\.0\\.0\\.1:" + port + " as root, database test_db"),
           Line("info", "tcp", "DataSnap TCP/IP listening on 0\\.0\\.0\\.0:" + tcp),
           Line("info", "http", "HTTP listening on 0\\.0\\.0\\.0:" + http),
           Line("info", "db", "MySQL at 127\\.0\\.0\\.1:" + port + " as root answers"),
           Line("info", "server", "ready"),
           Line("warning", "call",
                "tcp 127\\.0\\.0\\.1 TServerMethods1\\.Hello failed: EMySQLError: .*Inserts are "
                "refused here"),
           Line("debug", "call",
                "tcp 127\\.0\\.0\\.1 TServerMethods1\\.Hello failed in [0-9.]+ ms"),
           // What the client sent is one line, whatever it holds.
           Line("warning", "call",
                "rest 127\\.0\\.0\\.1 TServerMethods1\\.NoSuch\\?forged failed: TDBXError: .*"),
           std::regex("^127\\.0\\.0\\.1 - - \\[\\d\\d/[A-Z][a-z]{2}/\\d{4}:\\d\\d:\\d\\d:\\d\\d "
                      "[+-]\\d{4}\\] \"GET /datasnap/rest/TServerMethods1/NoSuch%0Aforged "
                      "HTTP/1\\.1\" 500 \\d+$",
                      std::regex::ECMAScript | std::regex::multiline),
           Line("info", "http", "HTTP stopped listening on port " + http),
           Line("info", "tcp", "DataSnap TCP/IP stopped listening on port " + tcp),
           Line("info", "server", "exit code 0"),
       }) {
    EXPECT_TRUE(std::regex_search(log, line)) << log;
  }
  EXPECT_EQ(log.find(Sandbox::Get().password), std::string::npos) << "the password is logged";
  EXPECT_EQ(log.find("XDG_RUNTIME_DIR"), std::string::npos) << log;
}

TEST(ShellLog, TheDatabaseGoingAwayAndComingBackIsWrittenOnceEach) {
  auto db = Sandbox::Get().Connect();
  testing_support::ResetPictures(*db);
  ServerProcess server;
  auto hello = [&] {
    return testing_support::HttpClient(server.http_port(), "127.0.0.1", 30s)
        .Request("GET", "/datasnap/rest/TServerMethods1/Hello/x")
        .status;
  };
  ASSERT_EQ(hello(), 200) << server.Output();
  db.reset();
  ASSERT_EQ(Sandboxctl("stop"), 0);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(hello(), 500);
  ASSERT_EQ(Sandboxctl("start"), 0);
  EXPECT_EQ(testing_support::WaitForValue(200, hello, 20s), 200);
  // A call served is not the health's answer: the probe's next round is.
  EXPECT_TRUE(testing_support::Eventually(
      [&] { return server.Output().find("is reachable again") != std::string::npos; }, 10s));
  ASSERT_EQ(server.Stop(), 0);
  const std::string log = server.Output();

  EXPECT_EQ(Count(log, "] MySQL at "), 3u) << log;  // answers, unreachable, reachable again
  EXPECT_TRUE(std::regex_search(log, Line("error", "db",
                                          "MySQL at 127\\.0\\.0\\.1:[0-9]+ as root "
                                          "is unreachable: .*")))
      << log;
  EXPECT_EQ(Count(log, "is unreachable"), 1u) << log;
  EXPECT_EQ(Count(log, "is reachable again"), 1u) << log;
  // Each call that failed meanwhile has its own line.
  EXPECT_GE(Count(log, "rest 127.0.0.1 TServerMethods1.Hello failed"), 3u) << log;
}

/// The log as the journal reads it, and as a file or terminal does: a start that fails on a
/// taken port writes an info line, an error line and the report. Under the journal (standard
/// error is the stream $JOURNAL_STREAM names) each line leads with its priority and carries no
/// time; a $JOURNAL_STREAM that names another stream (a redirected standard error) changes
/// nothing.
TEST(ShellLog, UnderTheJournalLinesCarryTheirPriorityAndNoTime) {
  shell_testing::PortHolder taken;
  char tmpl[] = "/tmp/vornhold-journal-XXXXXX";
  ASSERT_TRUE(mkdtemp(tmpl));
  const std::string dir = tmpl;
  const std::string conf = dir + "/vornhold.conf";
  std::ofstream(conf) << "[server]\ntcp_port = " << taken.port() << "\n";
  const std::string log = dir + "/output.log";
  std::ofstream(log).flush();  // the same file, emptied, is the program's standard error
  struct stat st {};
  ASSERT_EQ(stat(log.c_str(), &st), 0);
  const std::string journal = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  const struct Case {
    const char* name;
    std::string stream;
    std::vector<std::string> lines;  ///< regular expressions, each a whole line
  } cases[] = {
      {"the journal",
       journal,
       {"<6>info \\[server\\] Vornhold .* starting; settings: .*",
        "<3>error \\[server\\] start-up failed",
        "<3>Exception TDBXError in module vornhold at [0-9A-F]{8}\\.",
        "<3>Could not bind socket\\. Address and port are already in use\\. .*"}},
      {"another stream",
       "1:1",
       {"\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}[+-]\\d\\d:\\d\\d info \\[server\\] "
        "Vornhold .* "
        "starting; settings: .*",
        "Exception TDBXError in module vornhold at [0-9A-F]{8}\\."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int code = testing_support::WaitForExit(
        testing_support::SpawnLogged(
            {VORNHOLD_PROGRAM, "--headless", "--settings", conf},
            {{"QT_QPA_PLATFORM", "offscreen"}, {"JOURNAL_STREAM", c.stream}}, log),
        30s);
    std::ifstream in(log);
    const std::string output((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
    EXPECT_EQ(code, 1) << output;
    for (const std::string& line : c.lines) {
      EXPECT_TRUE(std::regex_search(output, std::regex("^" + line + "$", std::regex::multiline)))
          << line << "\n"
          << output;
    }
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
