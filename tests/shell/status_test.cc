// The window's status lines on a private Xvfb: what they say of the server, that they are drawn
// below the caption, and that they follow the counters once a second.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>

#include "shell/application.h"
#include "shell/main_window.h"
// After the program's headers: Xlib's macros (Bool, Status, None) would clash with them.
#include "shell/x_display.h"

namespace {

using namespace std::chrono_literals;
using shell_testing::Picture;
using shell_testing::XServer;

/// Dark pixels (text) in the rows from `top` down.
int DarkPixelsBelow(const Picture& p, int top) {
  int n = 0;
  for (int y = top; y < p.height; ++y) {
    // Blue is not looked at, so a pure blue pixel (0, 0, 255) counts as dark too; the count stands
    // for status text only if `top` lies below the blue caption.
    for (int x = 0; x < p.width; ++x) n += p.at(x, y).r < 100 && p.at(x, y).g < 100;
  }
  return n;
}

TEST(ShellWindowStatus, ShowsWhereItListensItsCountsAndLastErrorAndFollowsThemEverySecond) {
  XServer x;
  // Qt chooses its platform plugin and display while the application object is constructed, so
  // both variables must be set before `app`.
  setenv("DISPLAY", x.name().c_str(), 1);
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  char name[] = "shell_tests";
  char* argv[] = {name, nullptr};
  int argc = 1;
  shell::Application app(argc, argv);

  // Declared before `window`, and so destroyed after it, because the callback given to Watch reads
  // it by reference. Changing it later is how the test moves a counter.
  std::atomic<uint64_t> served{3};
  // Taken once, so each reading reports the same error time and the served count is the only value
  // that differs between readings.
  const auto failed_at = std::chrono::system_clock::now();
  shell::MainWindow window;
  window.Watch([&] {
    server::ServerStatus s;
    s.tcp_port = 2211;
    s.http_port = 18080;
    s.admin = "127.0.0.1:9100";
    s.connections = 2;
    s.calls_ok = served;
    s.calls_failed = 1;
    s.last_error =
        rtl::LiveStats::LastError{"TServerMethods1.Hello: Can't connect\nto server", failed_at};
    s.database = {db::Health::State::kUnreachable, "Can't connect to server on '127.0.0.1' (111)"};
    return s;
  });
  window.show();

  // Our own loop: the window is ours, so its events must be handled while we wait.
  auto until = [&](auto done, std::chrono::milliseconds within) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    // Each round handles events for at most 20 ms and then sleeps 10 ms. `done` runs once more
    // after the loop, so a condition met right at the deadline still counts, and a predicate must
    // bear being called again after it has held.
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
      std::this_thread::sleep_for(10ms);
    }
    return done();
  };
  std::optional<Window> shown;
  ASSERT_TRUE(until([&] { return (shown = x.MappedWindow("Vornhold")).has_value(); }, 20s));

  const QString text = window.status()->text();
  for (const char* part :
       {"TCP/IP port 2211", "HTTP port 18080", "admin 127.0.0.1:9100", "Connections open: 2",
        "3 served, 1 failed", "Database: unreachable: Can't connect to server on '127.0.0.1' (111)",
        "TServerMethods1.Hello: Can't connect to server"}) {
    EXPECT_TRUE(text.contains(QString::fromUtf8(part))) << part << " missing from\n"
                                                        << text.toStdString();
  }
  // Three breaks make four lines. The error above contains a line break itself, which has to come
  // out as a space, as the last expected part shows.
  EXPECT_EQ(text.count('\n'), 3) << "an error's line break made a line of its own";
  const int status_top = window.status()->geometry().top();
  EXPECT_GE(status_top, window.caption()->geometry().bottom()) << "the status covers the caption";

  Picture before;
  // The predicate stores each picture it takes, so `before` ends up as the last one examined and
  // serves as the reference for the redraw check below.
  ASSERT_TRUE(until([&] { return DarkPixelsBelow(before = x.Take(*shown), status_top) > 100; }, 5s))
      << "no status text drawn below the caption";
  // The blue area found above the status line must equal the one found in the whole picture; blue
  // any lower would stretch the second box.
  EXPECT_EQ(before.BlueBox(before.width, status_top), before.BlueBox()) << "blue below the caption";

  served = 4;
  const auto changed_at = std::chrono::steady_clock::now();
  EXPECT_TRUE(until([&] { return window.status()->text().contains("4 served"); }, 3s));
  // The wait above allows 3 s, so an update arriving after, say, 2.8 s passes there and fails
  // here.
  EXPECT_LE(std::chrono::steady_clock::now() - changed_at, 2500ms);
  Picture after;
  EXPECT_TRUE(until(
      [&] {
        after = x.Take(*shown);
        // The sizes are compared first because std::equal, given only the start of the second
        // range, reads as many pixels from `before` as `after` has.
        return after.pixels.size() == before.pixels.size() &&
               !std::equal(after.pixels.begin(), after.pixels.end(), before.pixels.begin(),
                           [](const auto& a, const auto& b) {
                             return a.r == b.r && a.g == b.g && a.b == b.b;
                           });
      },
      3s))
      << "the new count was not drawn";
  // The environment belongs to the whole process, so it would otherwise carry over into tests that
  // run later.
  unsetenv("DISPLAY");
  unsetenv("QT_QPA_PLATFORM");
}

TEST(ShellWindowStatus, TheDatabaseLineSaysWhetherItServesAndWhyNot) {
  using State = db::Health::State;
  const struct {
    db::Health::Reading database;
    const char* line;
  } cases[] = {
      {{State::kUp, ""}, "Database: reachable"},
      {{State::kUnknown, ""}, "Database: not answered yet"},
      {{State::kRefuses, "Access denied for user 'app'@'127.0.0.1'"},
       "Database: refuses: Access denied for user 'app'@'127.0.0.1'"},
      {{State::kRefuses, "WSREP has not yet prepared node\nfor application use"},
       "Database: refuses: WSREP has not yet prepared node for application use"},
      {{State::kUnreachable, "Lost connection to server during query"},
       "Database: unreachable: Lost connection to server during query"},
  };
  for (const auto& c : cases) {
    server::ServerStatus status;
    status.database = c.database;
    const QStringList lines = shell::StatusText(status).split('\n');
    // Fatal on a mismatch, since indexing lines[2] below needs the list to be that long. A status
    // with nothing but the database set still yields all four lines, the database third.
    ASSERT_EQ(lines.size(), 4) << shell::StatusText(status).toStdString();
    EXPECT_EQ(lines[2].toStdString(), c.line);
  }
}

}  // namespace
