// The real program on a private Xvfb: the window it shows, and how closing it stops the server.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include "shell/port_holder.h"
#include "support/dbx_client.h"
#include "support/sandbox.h"
#include "support/server_process.h"
#include "support/wait.h"
// After the test headers: Xlib's macros (Bool, Status, None) would clash with them.
#include "shell/session_manager.h"
#include "shell/x_display.h"

namespace {

using namespace std::chrono_literals;
using shell_testing::Picture;
using shell_testing::XServer;
using testing_support::ConnectionCount;
using testing_support::GlobalStatus;
using testing_support::ServerProcess;
using testing_support::WaitForValue;

constexpr int kLabelLeft = 152;
constexpr int kLabelTop = 96;

bool HasBlue(const Picture& p) { return p.BlueBox().has_value(); }

class ShellWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The program inherits these: a real window on our X server, not the offscreen platform.
    setenv("DISPLAY", x_.name().c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
  }
  void TearDown() override {
    unsetenv("DISPLAY");
    unsetenv("QT_QPA_PLATFORM");
  }

  XServer x_;
};

TEST_F(ShellWindowTest, ShowsItsNameInBlueInAWindowOfTheStoredSizeWithTheMainIcon) {
  ServerProcess server;
  auto window = x_.FindWindow("Vornhold");
  ASSERT_TRUE(window) << "no window titled Vornhold; output: " << server.Output();

  EXPECT_EQ(x_.Size(*window), std::make_pair(635, 321));
  EXPECT_EQ(x_.IconSizes(*window), (std::vector<int>{256, 48, 32, 24, 16}));

  Picture shot = x_.TakeWhen(*window, HasBlue);
  auto box = shot.BlueBox();
  ASSERT_TRUE(box) << "no blue text in the window";
  // The label's text starts at its stored top-left corner (a glyph's side bearing aside) and
  // is 96-pixel text: tall capitals, several letters wide.
  auto [left, top, right, bottom] = *box;
  EXPECT_GE(left, kLabelLeft);
  EXPECT_LE(left, kLabelLeft + 20);
  EXPECT_GE(top, kLabelTop);
  EXPECT_LE(top, kLabelTop + 40);
  EXPECT_GE(bottom - top, 50);
  EXPECT_GE(right - left, 250);
  EXPECT_LT(right, 635);
  // Everything else is the plain button-face grey.
  const auto& face = shot.at(5, 5);
  EXPECT_EQ(face.r, face.g);
  EXPECT_EQ(face.g, face.b);
  EXPECT_GT(face.r, 150);
  EXPECT_EQ(server.Stop(SIGTERM), 0);
}

TEST_F(ShellWindowTest, ResizingMovesNothing) {
  ServerProcess server;
  auto window = x_.FindWindow("Vornhold");
  ASSERT_TRUE(window) << server.Output();
  Picture before = x_.TakeWhen(*window, HasBlue);
  ASSERT_TRUE(HasBlue(before));

  // Larger, then smaller than the text: what stays visible of it stays where it was.
  for (auto [w, h] : {std::pair{1000, 700}, std::pair{400, 260}}) {
    x_.Resize(*window, w, h);
    Picture shot = x_.TakeWhen(
        *window, [&](const Picture& p) { return p.width == w && p.height == h && HasBlue(p); });
    ASSERT_EQ(std::make_pair(shot.width, shot.height), std::make_pair(w, h));
    EXPECT_EQ(shot.BlueBox(), before.BlueBox(w, h)) << "at " << w << "x" << h;
  }
  EXPECT_EQ(server.Stop(SIGTERM), 0);
}

TEST_F(ShellWindowTest,
       ClosingTheWindowDisconnectsClientsAndClosesTheDatabaseBeforeExitingWithZero) {
  auto db = testing_support::Sandbox::Get().Connect();
  const long long baseline = ConnectionCount(*db);
  const long long aborted = GlobalStatus(*db, "Aborted_clients");

  ServerProcess server;
  auto window = x_.FindWindow("Vornhold");
  ASSERT_TRUE(window) << server.Output();
  // The database probe's own connection.
  const long long running = ConnectionCount(*db);

  // Two TCP/IP clients, each with its module instance and so its own MySQL connection.
  testing_support::DbxClient first(server.tcp_port()), second(server.tcp_port());
  for (auto* client : {&first, &second}) {
    client->Start();
    ASSERT_TRUE(client->Prepare("TServerMethods1.Hello").ok());
  }
  ASSERT_EQ(WaitForValue(running + 2, [&] { return ConnectionCount(*db); }), running + 2);

  x_.Close(*window);
  EXPECT_EQ(server.WaitForExit(60), 0) << server.Output();

  EXPECT_TRUE(first.ServerClosed(5s));
  EXPECT_TRUE(second.ServerClosed(5s));
  EXPECT_EQ(WaitForValue(baseline, [&] { return ConnectionCount(*db); }), baseline);
  // A connection that the process had simply dropped by exiting would count as aborted.
  EXPECT_EQ(GlobalStatus(*db, "Aborted_clients"), aborted);
}

TEST_F(ShellWindowTest, AtTheEndOfTheSessionItAgreesAndThenStopsInOrderWithZero) {
  shell_testing::SessionManager session;
  setenv("SESSION_MANAGER", session.address().c_str(), 1);
  auto db = testing_support::Sandbox::Get().Connect();
  const long long baseline = ConnectionCount(*db);
  const long long aborted = GlobalStatus(*db, "Aborted_clients");

  // The program registers with the session manager while it starts, and waits for the answer.
  auto starting = std::async(std::launch::async, [] { return std::make_unique<ServerProcess>(); });
  ASSERT_TRUE(session.PumpUntil([&] { return session.registered(); }));
  // Serve its start-up messages until it listens.
  ASSERT_TRUE(
      session.PumpUntil([&] { return starting.wait_for(0s) == std::future_status::ready; }, 30s));
  unsetenv("SESSION_MANAGER");
  std::unique_ptr<ServerProcess> started = starting.get();
  ServerProcess& server = *started;
  ASSERT_TRUE(x_.FindWindow("Vornhold")) << server.Output();
  testing_support::DbxClient client(server.tcp_port());
  client.Start();
  auto hello = client.Prepare("TServerMethods1.Hello");
  ASSERT_TRUE(hello.ok());

  // Log-out asks first: the program agrees without asking the user anything, and goes on
  // serving until the session really ends.
  session.RequestShutdown();
  ASSERT_TRUE(session.PumpUntil([&] { return session.save_done().has_value(); }));
  EXPECT_TRUE(*session.save_done());
  EXPECT_FALSE(session.asked_to_interact());
  EXPECT_EQ(session.card8_properties().count(SmRestartStyleHint), 1u);
  EXPECT_EQ(session.card8_properties().at(SmRestartStyleHint), SmRestartNever)
      << "a server must not come back by itself at the next log-in";
  EXPECT_TRUE(client.Execute(hello, {rtl::Text(u"still serving")}).ok);
  EXPECT_TRUE(x_.MappedWindow("Vornhold"));

  session.Die();
  session.PumpUntil([&] { return session.closed(); }, 10s);
  EXPECT_EQ(server.WaitForExit(60), 0) << server.Output();
  EXPECT_TRUE(client.ServerClosed(5s));
  EXPECT_EQ(WaitForValue(baseline, [&] { return ConnectionCount(*db); }), baseline);
  EXPECT_EQ(GlobalStatus(*db, "Aborted_clients"), aborted);
}

TEST_F(ShellWindowTest, APortAlreadyTakenShowsTheApplicationErrorBoxAndNeverTheWindow) {
  shell_testing::PortHolder holder;
  std::string output;
  std::string settings = "[server]\ntcp_port = " + std::to_string(holder.port()) +
                         "\nhttp_port = " + std::to_string(testing_support::FreePort()) + "\n";
  auto exit_code = std::async(std::launch::async,
                              [&] { return ServerProcess::RunToExit(settings, &output, 60); });

  auto box = x_.FindWindow("Application Error");
  ASSERT_TRUE(box) << "no error box";
  EXPECT_FALSE(x_.MappedWindow("Vornhold"));
  // The box waits for the user; the process has not ended yet.
  EXPECT_EQ(exit_code.wait_for(500ms), std::future_status::timeout);
  EXPECT_FALSE(x_.MappedWindow("Vornhold"));

  x_.Close(*box);
  ASSERT_EQ(exit_code.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(exit_code.get(), 1);
  EXPECT_NE(output.find("Could not bind socket"), std::string::npos) << output;
}

}  // namespace
