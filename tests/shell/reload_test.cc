// The headless program reads its settings again on SIGHUP: users added and removed, a users file
// that does not load, a renewed certificate, the log level and a rotated access log, each with a
// client that logged in before and stays connected throughout.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "auth/users.h"
#include "support/dbx_client.h"
#include "support/http_client.h"
#include "support/server_process.h"
#include "support/spawn.h"
#include "support/test_certificates.h"
#include "support/wait.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::DbxClient;
using testing_support::HttpClient;
using testing_support::ServerProcess;
using testing_support::TestCertificates;
using testing_support::TlsClient;

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::string ReadFile(const fs::path& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

/// Writes `text` to `path`, private to its owner, in place of what was there.
void WritePrivate(const fs::path& path, const std::string& text) {
  const fs::path next = path.string() + ".next";
  std::ofstream(next) << text;
  fs::permissions(next, fs::perms::owner_read | fs::perms::owner_write);
  fs::rename(next, path);
}

/// A users file's text with these users, each with the password "pw-" + name.
std::string Users(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names)
    text += name + ":" + auth::HashPassword("pw-" + name) + "\n";
  return text;
}

/// Whether `user` may log in over TCP/IP now: a new connection's call succeeds.
bool LogsIn(uint16_t port, const std::string& user) {
  DbxClient client(port);
  client.Handshake();
  client.Connect(32, user, "pw-" + user);
  return client.Call("TServerMethods1.Hello", {rtl::Text(u"new login")}).ok;
}

/// What a request without credentials is answered while logins are asked for.
constexpr int kLoginAsked = 401;

/// Whether a new HTTPS connection that trusts only `ca` is answered.
bool HttpsTrusted(uint16_t port, const std::string& ca) {
  try {
    HttpClient https(port, TlsClient{ca});
    return https.Request("GET", "/datasnap/rest/DSAdmin/GetPlatformName").status == kLoginAsked;
  } catch (const std::exception&) {
    return false;  // the handshake refused the certificate
  }
}

class ShellReload : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vornhold-reload-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    dir_ = tmpl;
    first_ = TestCertificates::Make();
    second_ = TestCertificates::Make();
    fs::copy_file(first_.certificate, dir_ / "cert.pem");
    fs::copy_file(first_.key, dir_ / "key.pem");
    WritePrivate(dir_ / "users", Users({"alice"}));
    https_port_ = testing_support::FreePort();
    admin_port_ = testing_support::FreePort();
    server_ = std::make_unique<ServerProcess>(
        "https_port = " + std::to_string(https_port_) + "\ntls_certificate = " +
            (dir_ / "cert.pem").string() + "\ntls_private_key = " + (dir_ / "key.pem").string() +
            "\n[auth]\nusers_file = " + (dir_ / "users").string() +
            "\n[admin]\nport = " + std::to_string(admin_port_) +
            "\n[log]\naccess_log = " + (dir_ / "access.log").string() + "\n",
        testing_support::Environment{}, std::vector<std::string>{"--headless"});
    ASSERT_TRUE(testing_support::Eventually([&] { return testing_support::Accepts(https_port_); }))
        << server_->Output();
  }
  void TearDown() override {
    if (server_) EXPECT_EQ(server_->Stop(), 0) << server_->Output();
    first_.Remove();
    second_.Remove();
    fs::remove_all(dir_);
  }

  /// Sends SIGHUP and waits until the log has `line` once more than before.
  void Reload(const std::string& line) {
    const size_t before = Count(server_->Output(), line);
    ASSERT_EQ(kill(server_->pid(), SIGHUP), 0);
    ASSERT_TRUE(
        testing_support::Eventually([&] { return Count(server_->Output(), line) > before; }, 20s))
        << "no \"" << line << "\" after SIGHUP:\n"
        << server_->Output();
  }

  fs::path dir_;
  TestCertificates first_, second_;
  uint16_t https_port_ = 0, admin_port_ = 0;
  std::unique_ptr<ServerProcess> server_;
};

TEST_F(ShellReload, EachFileReadAgainServesNewLoginsAndKeepsTheConnectedClient) {
  // The start names every listener.
  const std::string start = server_->Output();
  for (const std::string& listener :
       {"DataSnap TCP/IP listening on 0.0.0.0:" + std::to_string(server_->tcp_port()),
        "HTTP listening on 0.0.0.0:" + std::to_string(server_->http_port()),
        "HTTPS listening on 0.0.0.0:" + std::to_string(https_port_),
        "admin pages (/metrics, /healthz) listening on 127.0.0.1:" + std::to_string(admin_port_)}) {
    EXPECT_NE(start.find(listener), std::string::npos) << listener << "\n" << start;
  }

  // Logged in before every reload, and used after each.
  DbxClient alice(server_->tcp_port());
  alice.Handshake();
  alice.Connect(32, "alice", "pw-alice");
  ASSERT_TRUE(alice.Call("TServerMethods1.Hello", {rtl::Text(u"before")}).ok);
  HttpClient kept_https(https_port_, TlsClient{first_.ca});
  ASSERT_EQ(kept_https.Request("GET", "/datasnap/rest/DSAdmin/GetPlatformName").status,
            kLoginAsked);

  const struct Step {
    const char* name;
    std::function<void()> change;
    std::string line;  ///< what the log says of the reload
    std::function<void()> check;
  } steps[] = {
      {"a user added",
       [&] {
         WritePrivate(dir_ / "users", Users({"alice", "bob"}));
       },
       "is read again: 2 users",
       [&] {
         EXPECT_TRUE(LogsIn(server_->tcp_port(), "bob"));
         EXPECT_TRUE(LogsIn(server_->tcp_port(), "alice"));
       }},
      {"a user removed", [&] { WritePrivate(dir_ / "users", Users({"bob"})); },
       "is read again: 1 users",
       [&] {
         EXPECT_FALSE(LogsIn(server_->tcp_port(), "alice"));
         EXPECT_TRUE(LogsIn(server_->tcp_port(), "bob"));
       }},
      {"a users file that does not load",
       [&] { WritePrivate(dir_ / "users", "bob has no hash\n"); },
       "the users file is not read again, so the users stay as they were: ",
       [&] {
         EXPECT_TRUE(LogsIn(server_->tcp_port(), "bob"));
         EXPECT_FALSE(LogsIn(server_->tcp_port(), "alice"));
         EXPECT_NE(server_->Output().find("expected 'name:hash'"), std::string::npos);
       }},
      {"a certificate replaced",
       [&] {
         fs::copy_file(second_.certificate, dir_ / "cert.pem",
                       fs::copy_options::overwrite_existing);
         fs::copy_file(second_.key, dir_ / "key.pem", fs::copy_options::overwrite_existing);
       },
       "new HTTPS connections present them",
       [&] {
         EXPECT_TRUE(HttpsTrusted(https_port_, second_.ca));
         EXPECT_FALSE(HttpsTrusted(https_port_, first_.ca));
         // The connection made before keeps the certificate it began with.
         EXPECT_EQ(kept_https.Request("GET", "/datasnap/rest/DSAdmin/GetPlatformName").status,
                   kLoginAsked);
       }},
      {"a key that does not belong to the certificate",
       [&] { fs::copy_file(first_.key, dir_ / "key.pem", fs::copy_options::overwrite_existing); },
       "the TLS certificate and key are not read again, so HTTPS presents the ones it had: ",
       [&] { EXPECT_TRUE(HttpsTrusted(https_port_, second_.ca)); }},
      {"the log level raised",
       [&] {
         std::ofstream(server_->settings_file(), std::ios::app) << "\n[log]\nlevel = debug\n";
       },
       "log level: debug",
       [&] {
         ASSERT_TRUE(alice.Call("TServerMethods1.Hello", {rtl::Text(u"debug")}).ok);
         EXPECT_NE(server_->Output().find(" debug ["), std::string::npos) << server_->Output();
       }},
      {"a settings file that does not load",
       [&] { std::ofstream(server_->settings_file(), std::ios::app) << "\nno_such_key = 1\n"; },
       "the settings file does not load, so everything stays as it was: ",
       [&] { EXPECT_TRUE(LogsIn(server_->tcp_port(), "bob")); }},
      {"the access log moved away by a rotation",
       [&] { fs::rename(dir_ / "access.log", dir_ / "access.log.1"); },
       "the access log is opened again",
       [&] {
         HttpClient http(server_->http_port());
         EXPECT_EQ(http.Request("GET", "/datasnap/rest/after-rotation").status, 404);
         ASSERT_TRUE(testing_support::Eventually([&] {
           return ReadFile(dir_ / "access.log").find("/after-rotation") != std::string::npos;
         }));
         EXPECT_EQ(ReadFile(dir_ / "access.log.1").find("/after-rotation"), std::string::npos);
         EXPECT_NE(ReadFile(dir_ / "access.log.1").find("GetPlatformName"), std::string::npos);
       }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    Reload(step.line);
    step.check();
    // The client that logged in first is still connected and served, whoever may log in now.
    EXPECT_TRUE(alice.Call("TServerMethods1.Hello", {rtl::Text(u"still here")}).ok);
  }
  EXPECT_EQ(Count(server_->Output(), "[server] stopping"), 0u) << "SIGHUP stopped it";
}

}  // namespace
