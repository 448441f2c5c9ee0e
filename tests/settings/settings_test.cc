#include "settings/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace {

using settings::Parse;
using settings::SettingsError;

TEST(Settings, ParsesEveryKey) {
  auto s = Parse(
      "; comment\n[database]\nhost = db.local ; trailing comment\nport = 3307\nsocket =\n"
      "password = se;cret\n[server]\ntcp_port = 2211\nhttp_port = 18080\n[text]\n"
      "ansi_code_page = 1251\n[limits]\nmax_instances = 40\naccumulator_bytes = 1024\n"
      "tcp_max_connections = 500\ntcp_max_connections_per_address = 0\n",
      "t.conf");
  EXPECT_EQ(s.max_instances, 40u);
  EXPECT_EQ(s.accumulator_bytes, 1024u);
  EXPECT_EQ(s.tcp_max_connections, 500u);
  EXPECT_EQ(s.tcp_max_connections_per_address, 0u);
  EXPECT_EQ(s.db_host, "db.local");
  EXPECT_EQ(s.db_port, 3307);
  EXPECT_EQ(s.db_socket, "");
  EXPECT_EQ(s.db_password, "se;cret");
  EXPECT_EQ(s.tcp_port, 2211);
  EXPECT_EQ(s.http_port, 18080);
  EXPECT_EQ(s.ansi_code_page, 1251);
}

TEST(Settings, EmptyTextGivesTheDefaults) {
  auto s = Parse("", "t.conf");
  EXPECT_EQ(s.db_host, "localhost");
  EXPECT_FALSE(s.db_port.has_value());
  EXPECT_EQ(s.db_password, "");
  EXPECT_EQ(s.tcp_port, 211);
  EXPECT_EQ(s.http_port, 8080);
  EXPECT_EQ(s.ansi_code_page, 1252);
}

TEST(Settings, RefusesWhatItCannotUse) {
  struct Case {
    const char* text;
    const char* expected;
  } cases[] = {
      {"[database]\nhots = x\n", "unknown key 'hots'"},
      {"[databse]\n", "unknown section"},
      {"host = x\n", "before any section"},
      {"[server]\ntcp_port = 70000\n", "not a number from 1 to 65535"},
      {"[server]\nhttp_port = 0\n", "not a number from 1 to 65535"},
      {"[server]\nhttp_port = 80a\n", "not a number"},
      {"[text]\nansi_code_page = 4242\n", "unknown code page 4242"},
      {"[database]\nthis line has no equals sign\n", "expected 'key = value'"},
      {"[database\n", "must end with ']'"},
      {"[database]\nhost = a\nhost = b\n", "set twice"},
      {"[limits]\nmax_instances = 0\n", "not a number from 1 to 100000"},
      {"[limits]\naccumulator_bytes = 3000000000\n", "not a number from 0 to 2147483647"},
      {"[limits]\nmax_sessions = 5\n", "unknown key 'max_sessions' in [limits]"},
  };
  for (const Case& c : cases) {
    try {
      Parse(c.text, "bad.conf");
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const SettingsError& e) {
      EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("bad.conf"), std::string::npos) << e.what();
    }
  }
}

class SettingsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vornhold-settings-XXXXXX";
    dir_ = mkdtemp(tmpl);
    path_ = dir_ + "/vornhold.conf";
  }
  void TearDown() override {
    unsetenv("VORNHOLD_SETTINGS");
    std::filesystem::remove_all(dir_);
  }
  void Write(const std::string& text, mode_t mode) {
    std::ofstream(path_) << text;
    chmod(path_.c_str(), mode);
  }
  std::string dir_, path_;
};

TEST_F(SettingsFile, PasswordFileReadableByOthersIsRefusedWithTheFix) {
  Write("[database]\npassword = abcdefghi\n", 0644);
  try {
    settings::LoadFile(path_);
    FAIL() << "accepted a world-readable password";
  } catch (const SettingsError& e) {
    EXPECT_NE(std::string(e.what()).find("chmod 600 " + path_), std::string::npos) << e.what();
  }
  chmod(path_.c_str(), 0600);
  EXPECT_EQ(settings::LoadFile(path_).db_password, "abcdefghi");
}

TEST_F(SettingsFile, ReadableFileWithoutPasswordIsFine) {
  Write("[server]\ntcp_port = 2211\n", 0644);
  EXPECT_EQ(settings::LoadFile(path_).tcp_port, 2211);
}

TEST_F(SettingsFile, SearchOrderEnvironmentThenBesideTheExecutable) {
  Write("[server]\ntcp_port = 3333\n", 0600);
  EXPECT_EQ(settings::Load(dir_).tcp_port, 3333);  // beside the executable
  std::string other = dir_ + "/other.conf";
  std::ofstream(other) << "[server]\ntcp_port = 4444\n";
  setenv("VORNHOLD_SETTINGS", other.c_str(), 1);
  EXPECT_EQ(settings::Load(dir_).tcp_port, 4444);
  setenv("VORNHOLD_SETTINGS", (dir_ + "/missing.conf").c_str(), 1);
  EXPECT_THROW(settings::Load(dir_), SettingsError);
}

}  // namespace
