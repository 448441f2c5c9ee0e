// The real program under a pretend service manager: a datagram socket the test binds, named
// by NOTIFY_SOCKET, hears what the program reports.

#include "shell/readiness.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/sandbox.h"
#include "support/server_process.h"
#include "support/spawn.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

/// The manager's end of the notify socket.
class NotifySocket {
 public:
  NotifySocket() {
    char tmpl[] = "/tmp/vornhold-notify-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    path_ = dir_ + "/notify";
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // At most all but the last byte is copied, and the zeroed struct supplies the terminator. The
    // path made here is 34 characters long, so it fits.
    path_.copy(a.sun_path, sizeof a.sun_path - 1);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      throw std::runtime_error("cannot bind the notify socket");
    }
  }
  ~NotifySocket() {
    close(fd_);
    std::filesystem::remove_all(dir_);
  }
  const std::string& path() const { return path_; }

  /// The next message within `within`; empty when none came.
  std::string Next(std::chrono::milliseconds within) {
    // A timeout gives 0 and an error -1; both come back as the empty string, so a caller cannot
    // tell them apart.
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(within.count())) != 1) return {};
    char buf[4096];
    // On a datagram socket one recv takes exactly one message; a message longer than the buffer
    // would be cut off.
    const ssize_t n = recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }
  /// Waits for a message holding `what`, skipping others; true when it came within `within`.
  bool WaitFor(const std::string& what, std::chrono::milliseconds within) {
    // Fixed once, so messages that are skipped do not lengthen the wait.
    const auto deadline = Clock::now() + within;
    while (Clock::now() < deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      // Messages without the text are used up here, so callers have to wait for states in the
      // order in which the program reports them.
      std::string m = Next(left);
      if (m.find(what) != std::string::npos) return true;
    }
    return false;
  }

 private:
  std::string dir_, path_;
  int fd_ = -1;
};

TEST(ShellReadiness, ReadyOnceListeningWatchdogWhileRunningReloadingAroundASighupStoppingAtTheEnd) {
  // Made before the server, so the socket is bound when the program starts, and destroyed after
  // it.
  NotifySocket manager;
  testing_support::ServerProcess server(
      "", {{"NOTIFY_SOCKET", manager.path()}, {"WATCHDOG_USEC", "200000"}}, {"--headless"});
  ASSERT_TRUE(manager.WaitFor("READY=1", 15s)) << server.Output();
  // Ready means both ports take connections.
  EXPECT_TRUE(testing_support::Accepts(server.tcp_port()));
  EXPECT_TRUE(testing_support::Accepts(server.http_port()));
  EXPECT_TRUE(manager.WaitFor("WATCHDOG=1", 2s)) << server.Output();
  // A second ping shows that they repeat; the interval handed over is 200000 microseconds, a fifth
  // of a second, so 2 s leaves ample room.
  EXPECT_TRUE(manager.WaitFor("WATCHDOG=1", 2s)) << "the pings stopped";

  // A reload is reported as one, with its moment, and ready again once it is done.
  ASSERT_EQ(kill(server.pid(), SIGHUP), 0);
  std::string reloading;
  // WaitFor would throw the message away, but its text is needed to check that the moment came in
  // the same datagram. A last Next may begin just before the deadline, so the loop can take up to
  // about 6 s.
  for (auto deadline = Clock::now() + 5s; Clock::now() < deadline;) {
    std::string m = manager.Next(1000ms);
    if (m.find("RELOADING=1") != std::string::npos) {
      reloading = m;
      break;
    }
  }
  EXPECT_NE(reloading.find("MONOTONIC_USEC="), std::string::npos) << server.Output();
  // The first READY=1 was used up above, so this one was sent after the reload message.
  EXPECT_TRUE(manager.WaitFor("READY=1", 5s)) << server.Output();

  server.Stop();
  // The message was queued on the test's own socket, so it can still be read after the program has
  // ended.
  EXPECT_TRUE(manager.WaitFor("STOPPING=1", 5s)) << server.Output();
}

TEST(ShellReadiness, ReadyOnceTheDatabaseServesOrTheWaitIsOver) {
  using State = db::Health::State;
  using Decision = shell::Readiness::Decision;
  // The limit lies at 10 s: a database that is down means waiting at 9999 ms and ready without it
  // at 10 s. One that is up means ready whatever the time waited.
  const struct {
    State state;
    std::chrono::milliseconds waited;
    Decision decision;
  } cases[] = {
      {State::kUp, 0ms, Decision::kReady},
      {State::kUp, 30s, Decision::kReady},
      {State::kUnknown, 0ms, Decision::kWait},
      // A node that takes connections and refuses statements is not ready for the database.
      {State::kRefuses, 9999ms, Decision::kWait},
      {State::kUnreachable, 9999ms, Decision::kWait},
      {State::kRefuses, 10s, Decision::kReadyWithoutDatabase},
      {State::kUnreachable, 10s, Decision::kReadyWithoutDatabase},
      {State::kUnknown, 11s, Decision::kReadyWithoutDatabase},
  };
  for (const auto& c : cases) {
    // The waited time is passed in, so the limit is tested without sleeping.
    EXPECT_EQ(shell::Readiness::Decide(c.state, c.waited), c.decision)
        << db::Health::Name(c.state) << " after " << c.waited.count() << " ms";
  }
}

int Sandboxctl(const char* verb) {
  const std::string cmd = std::string(VORNHOLD_SOURCE_DIR) + "/scripts/mariadb-sandbox " + verb +
                          " " + testing_support::Sandbox::Get().dir + " >/dev/null 2>&1";
  // Returns the status from system, which is 0 only when the script succeeded; the script's own
  // output is thrown away.
  return std::system(cmd.c_str());
}

TEST(ShellReadiness, WithTheDatabaseDownReadyComesAfterABoundedWaitWithAWarning) {
  NotifySocket manager;
  testing_support::Sandbox::Get();  // read while it runs
  ASSERT_EQ(Sandboxctl("stop"), 0);
  std::string output;
  {
    // From here until the database is started again the checks do not end the test, so a failure
    // cannot leave the sandbox stopped for later tests.
    testing_support::ServerProcess server("", {{"NOTIFY_SOCKET", manager.path()}});
    const auto started = Clock::now();
    const bool ready = manager.WaitFor("READY=1", 30s);
    const auto waited = Clock::now() - started;
    EXPECT_EQ(server.Stop(), 0);
    // Copied out because the server object is gone when the warning is looked for.
    output = server.Output();
    EXPECT_TRUE(ready) << output;
    // The clock starts only after the constructor has returned, when part of the program's 10 s
    // may have passed. If starting took 1.5 s, READY=1 would arrive after about 8.5 s on this
    // clock, hence the lower bound of 8 s.
    EXPECT_GE(waited, 8s) << "ready before the database wait was over";
  }
  EXPECT_EQ(Sandboxctl("start"), 0);
  EXPECT_NE(output.find("MySQL did not answer within 10 s"), std::string::npos) << output;
}

}  // namespace
