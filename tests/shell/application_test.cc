// The application object in this process, on Qt's offscreen platform: how the main window ends
// the loop, and how exceptions are reported.

#include "shell/application.h"

#include <gtest/gtest.h>

#include <QEvent>
#include <QFontDatabase>
#include <QFontInfo>
#include <QTimer>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>

#include "rtl/exception.h"
#include "shell/main_window.h"

namespace {

class ShellApplicationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    app_ = std::make_unique<shell::Application>(argc_, argv_);
  }
  void TearDown() override { app_.reset(); }

  /// Runs the loop until the events posted so far (and any they post) are handled.
  void RunPostedEvents() {
    QTimer::singleShot(0, [] { QCoreApplication::exit(0); });
    app_->exec();
  }

  char name_[16] = "shell_tests";
  char* argv_[2] = {name_, nullptr};
  int argc_ = 1;
  std::unique_ptr<shell::Application> app_;
};

TEST_F(ShellApplicationTest, ClosingTheMainWindowEndsTheLoopAndItStaysUpUntilDestroyed) {
  shell::MainWindow window;
  app_->SetMainWindow(&window);
  QTimer::singleShot(0, [&] { window.close(); });
  app_->Run();  // returns only because the window was closed

  EXPECT_TRUE(window.isVisible()) << "the window went before the server stopped";
}

TEST_F(ShellApplicationTest, TheLabelUsesACasualStandInWhenTempusSansIsMissing) {
  if (QFontDatabase::families().contains("Tempus Sans ITC"))
    GTEST_SKIP() << "the real face is here";
  shell::MainWindow window;
  QFontInfo label(window.caption()->font());
  EXPECT_EQ(label.family(), "Comic Neue");
  EXPECT_EQ(label.pixelSize(), 96);
}

/// Throws from its handler of the first user event it gets, and counts them all.
struct Thrower : QObject {
  int events = 0;
  bool event(QEvent* e) override {
    if (e->type() != QEvent::User) return QObject::event(e);
    if (++events == 1) throw rtl::Exception("EConvertError", "'x' is not a valid integer value");
    return true;
  }
};

TEST_F(ShellApplicationTest, AnExceptionInAnEventIsReportedAndTheLoopGoesOn) {
  Thrower thrower;
  QCoreApplication::postEvent(&thrower, new QEvent(QEvent::User));
  QCoreApplication::postEvent(&thrower, new QEvent(QEvent::User));

  testing::internal::CaptureStderr();
  RunPostedEvents();
  std::string err = testing::internal::GetCapturedStderr();

  EXPECT_EQ(thrower.events, 2);
  // No display here: the report goes to standard error, captioned with the application's title.
  EXPECT_NE(err.find("shell_tests: 'x' is not a valid integer value."), std::string::npos) << err;
}

[[gnu::noinline]] void FailToBind() {
  throw rtl::Exception("TDBXError", "Could not bind socket. Address and port are already in use.");
}

std::exception_ptr Thrown(void (*f)()) {
  try {
    f();
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

TEST(ShellStartupErrorText, NamesTheClassTheModuleTheAddressAndTheMessage) {
  struct Case {
    std::exception_ptr error;
    const char* pattern;
  } cases[] = {
      {Thrown(FailToBind),
       "Exception TDBXError in module shell_tests at [0-9A-F]{8}\\.\n"
       "Could not bind socket\\. Address and port are already in use\\."},
      // Never thrown, so no site is known; the message gets its full stop.
      {std::make_exception_ptr(std::out_of_range("index 3 out of bounds")),
       "Exception std::out_of_range in module shell_tests\\.\nindex 3 out of bounds\\."},
      {std::make_exception_ptr(42), "Exception in module shell_tests\\.\nUnknown exception\\."},
  };
  for (const auto& c : cases) {
    std::string text = shell::StartupErrorText(c.error);
    EXPECT_TRUE(std::regex_match(text, std::regex(c.pattern))) << text;
  }
}

}  // namespace
