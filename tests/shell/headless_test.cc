// The real program under Qt's offscreen platform, as a service manager runs it: how the stop
// signals end it, and how a failed start is reported.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "shell/port_holder.h"
#include "support/dbx_client.h"
#include "support/sandbox.h"
#include "support/server_process.h"
#include "support/spawn.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
using testing_support::ConnectionCount;
using testing_support::GlobalStatus;
using testing_support::ServerProcess;
using testing_support::WaitForValue;

// The parameter is the number of the signal that is sent to the server.
class ShellStopSignalTest : public ::testing::TestWithParam<int> {};

// Compares the database's connection counts before, during and after a run of the server. The
// client stays connected while the signal arrives, so the stop has a live session and its database
// connection to wind up.
TEST_P(ShellStopSignalTest, StopsInOrderAndExitsWithZero) {
  auto db = testing_support::Sandbox::Get().Connect();
  const long long baseline = ConnectionCount(*db);
  // MySQL counts here the clients that went away without closing their connection properly, so an
  // unchanged value at the end shows an orderly goodbye. The counter is global, so another client
  // dropped meanwhile would disturb it.
  const long long aborted = GlobalStatus(*db, "Aborted_clients");

  ServerProcess server;
  const long long running = ConnectionCount(*db);  // the database probe's own connection
  testing_support::DbxClient client(server.tcp_port());
  client.Start();
  ASSERT_TRUE(client.Prepare("TServerMethods1.Hello").ok());
  // Preparing a method has given the session a database connection of its own. Without this check
  // the test could pass with nothing to close.
  ASSERT_EQ(WaitForValue(running + 1, [&] { return ConnectionCount(*db); }), running + 1);

  EXPECT_EQ(server.Stop(GetParam()), 0) << server.Output();
  EXPECT_TRUE(client.ServerClosed(5s));
  // Back to the count from before the start, so both the session's connection and the probe's are
  // gone.
  EXPECT_EQ(WaitForValue(baseline, [&] { return ConnectionCount(*db); }), baseline);
  EXPECT_EQ(GlobalStatus(*db, "Aborted_clients"), aborted) << "a database connection was dropped";
}

// sigabbrev_np gives the name without its prefix, so the cases end in TERM, INT and HUP instead of
// numbers.
INSTANTIATE_TEST_SUITE_P(Signals, ShellStopSignalTest, ::testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

// A client calls Hello in a loop with numbered payloads while the server is stopped. A payload
// whose reply arrived must be in the database afterwards. The last call may have been stored
// without its reply reaching the client, so surplus rows are not a failure.
TEST(ShellStopDuringCalls, EveryAcknowledgedHelloIsStoredWhenSigtermArrivesMidStream) {
  auto db = testing_support::Sandbox::Get().Connect();
  testing_support::ResetPictures(*db);

  ServerProcess server;
  std::atomic<int> acknowledged{0};
  std::atomic<bool> ended{false};
  std::thread caller([&] {
    try {
      testing_support::DbxClient client(server.tcp_port());
      client.Start();
      auto hello = client.Prepare("TServerMethods1.Hello");
      if (!hello.ok()) throw std::runtime_error("prepare failed: " + hello.raw);
      // The bound lies far beyond the 20 calls waited for, so the loop is expected to end by the
      // server going away; if it runs out, ended stays false and the test fails.
      for (int i = 1; i <= 100000; ++i) {
        std::string text = "payload-" + std::to_string(i);
        auto result = client.Execute(hello, {rtl::Text(text.begin(), text.end())});
        if (!result.ok) throw std::runtime_error("call failed: " + result.raw);
        // Written after the reply has been checked, so the number never runs ahead of what the
        // server has confirmed.
        acknowledged = i;
      }
    } catch (const std::exception&) {
      // The server went away mid-stream: an error reply or a closed connection, never a half
      // reply taken for a whole one.
      ended = true;
    }
  });
  // The stop must fall among running calls, so it waits for 20 replies. The deadline turns a
  // server that does not answer into a failure instead of a hang.
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (acknowledged < 20 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_GE(acknowledged, 20) << server.Output();
  EXPECT_EQ(server.Stop(SIGTERM), 0) << server.Output();
  // Joining first makes acknowledged final before it is compared with the stored rows.
  caller.join();
  EXPECT_TRUE(ended) << "the client kept being served after the stop";

  std::set<std::string> stored;
  for (auto& [key, picture] : testing_support::ReadPictures(*db)) {
    // A picture may be null in the database; such a row holds no payload and is passed over.
    if (picture) stored.insert(*picture);
  }
  for (int i = 1; i <= acknowledged; ++i) {
    EXPECT_TRUE(stored.count("payload-" + std::to_string(i)))
        << "acknowledged call " << i << " lost";
  }
}

// One way to make the start fail and what must come of it. The settings are a function because the
// taken port is known only while the test runs, and a plain function pointer, so the lambdas given
// for it cannot capture anything.
struct StartFailure {
  const char* name;
  /// The settings lines that make the start fail, given a port that is already taken.
  std::string (*settings)(uint16_t taken);
  /// What the report on standard error must say (a regular expression; "PORT" stands for the
  /// port taken).
  const char* report;
  /// The exit code: 1, or 78 when the settings are at fault.
  int code = 1;
};

// Found by GoogleTest when it prints a parameter; without it, the struct would be shown as raw
// bytes.
void PrintTo(const StartFailure& f, std::ostream* os) { *os << f.name; }

class ShellStartFailureTest : public ::testing::TestWithParam<StartFailure> {};

TEST_P(ShellStartFailureTest, ReportsOnStandardErrorAndExitsAtOnceWithItsCode) {
  // Keeps its port occupied until the end of the test, so the server's attempt to bind it must
  // fail.
  shell_testing::PortHolder taken;
  std::string output;
  auto started = std::chrono::steady_clock::now();
  int code = ServerProcess::RunToExit(GetParam().settings(taken.port()), &output, 30);
  EXPECT_EQ(code, GetParam().code) << output;
  // A message box would wait for a click that cannot come on the offscreen platform, and the
  // program would hang instead of exiting.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 15s) << "waited for a box nobody sees";
  // Puts the real number into the pattern: with port 40123 taken, "port PORT" becomes "port
  // 40123". The match is case-sensitive, so the lower-case word stays.
  const std::string report =
      std::regex_replace(GetParam().report, std::regex("PORT"), std::to_string(taken.port()));
  EXPECT_TRUE(std::regex_search(output, std::regex(report))) << report << "\n" << output;
}

// Failures to bind exit with 1, and unusable settings or an unusable users file with 78, the value
// sysexits.h calls EX_CONFIG, by which a service manager can tell that a restart will not help.
INSTANTIATE_TEST_SUITE_P(
    Cases, ShellStartFailureTest,
    ::testing::Values(
        StartFailure{"TcpPortTaken",
                     [](uint16_t taken) {
                       // The HTTP port is a free one, so the taken TCP port is the one thing that
                       // can fail. The other port cases do the same.
                       return "[server]\ntcp_port = " + std::to_string(taken) +
                              "\nhttp_port = " + std::to_string(testing_support::FreePort()) + "\n";
                     },
                     "Exception TDBXError in module vornhold at [0-9A-F]{8}\\.\n"
                     "Could not bind socket\\. Address and port are already in use\\. "
                     "Address 0\\.0\\.0\\.0 port PORT\\."},
        StartFailure{
            "HttpPortTakenOnOneAddress",
            [](uint16_t taken) {
              return "[server]\ntcp_port = " + std::to_string(testing_support::FreePort()) +
                     "\nhttp_port = " + std::to_string(taken) + "\nhttp_address = 127.0.0.1\n";
            },
            "Could not bind socket\\. Address and port are already in use\\. "
            "Address 127\\.0\\.0\\.1 port PORT\\."},
        StartFailure{"AdminPortTaken",
                     [](uint16_t taken) {
                       return "[server]\ntcp_port = " +
                              std::to_string(testing_support::FreePort()) +
                              "\nhttp_port = " + std::to_string(testing_support::FreePort()) +
                              "\n[admin]\nport = " + std::to_string(taken) + "\n";
                     },
                     "The admin listener cannot listen on 127\\.0\\.0\\.1 port PORT: Address "
                     "already in use"},
        StartFailure{"UnusableSettings",
                     [](uint16_t) { return std::string("[server]\nno_such_key = 1\n"); },
                     "Exception settings::SettingsError in module vornhold at [0-9A-F]{8}\\.\n"
                     ".*no_such_key",
                     78},
        StartFailure{
            "UnusableUsersFile",
            [](uint16_t) { return std::string("[auth]\nusers_file = /nonexistent/users\n"); },
            "/nonexistent/users", 78}),
    [](const auto& info) { return std::string(info.param.name); });

/// A port below 1024 refused to a user without the privilege: the report names the capability.
/// Run as nobody when the tests run as root; skipped where such ports are not privileged here.
TEST(ShellStartFailure, APrivilegedPortWithoutThePrivilegeNamesTheCapability) {
  std::ifstream sysctl("/proc/sys/net/ipv4/ip_unprivileged_port_start");
  // Stays at the usual 1024 if the file cannot be opened, since reading from a stream that failed
  // to open leaves the variable alone.
  int first_unprivileged = 1024;
  sysctl >> first_unprivileged;
  constexpr uint16_t kPort = 211;
  // The sysctl names the first port open to all: at 1024 port 211 is privileged and the test runs,
  // at 211 or lower it is skipped.
  if (first_unprivileged <= kPort) GTEST_SKIP() << "every port may be bound on this host";
  std::vector<std::string> argv;
  if (geteuid() == 0) {
    // A fresh user id takes no capabilities with it.
    argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    if (access(argv[0].c_str(), X_OK) != 0) GTEST_SKIP() << "no setpriv to run as nobody";
  }
  // A folder and settings file (without a password) that nobody may read.
  char tmpl[] = "/tmp/vornhold-privileged-XXXXXX";
  ASSERT_TRUE(mkdtemp(tmpl));
  const std::string dir = tmpl;
  // mkdtemp makes the directory with mode 0700, which would keep the other user from reaching the
  // settings file.
  chmod(dir.c_str(), 0755);
  const std::string conf = dir + "/vornhold.conf";
  std::ofstream(conf) << "[server]\ntcp_port = " << kPort
                      << "\nhttp_port = " << testing_support::FreePort() << "\n";
  chmod(conf.c_str(), 0644);
  // Run as root, the program follows setpriv's arguments, and setpriv replaces itself with it, so
  // the exit code is the program's own. Otherwise argv was empty and the program is started
  // directly.
  argv.insert(argv.end(), {VORNHOLD_PROGRAM, "--headless", "--settings", conf});
  const std::string log = dir + "/output.log";
  const int code = testing_support::WaitForExit(
      testing_support::SpawnLogged(argv, {{"QT_QPA_PLATFORM", "offscreen"}}, log), 30s);
  // The log lies in the directory removed below, so it is read into memory first.
  std::ifstream in(log);
  const std::string output((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::filesystem::remove_all(dir);
  // The settings are in order and the bind fails, hence 1; a settings file that was refused would
  // give 78.
  EXPECT_EQ(code, 1) << output;
  EXPECT_TRUE(std::regex_search(
      output, std::regex("Socket error: Permission denied\\. Ports below 1024 may be bound only "
                         "with the capability CAP_NET_BIND_SERVICE [^\n]*Address 0\\.0\\.0\\.0 "
                         "port 211\\.")))
      << output;
}

}  // namespace
