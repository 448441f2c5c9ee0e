// The MySQL link over TLS: a sandbox of the test's own that speaks TLS with a certificate made
// for the run, and the shared sandbox, which speaks none.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "db/connection.h"
#include "support/sandbox.h"
#include "support/spawn.h"
#include "support/test_certificates.h"

namespace {

using settings::DatabaseTls;
using testing_support::Sandbox;
using testing_support::TestCertificates;

/// The session's TLS version as the server sees it; empty without TLS.
std::string SslVersion(db::Connection& c) {
  db::Table t = c.Select("SHOW SESSION STATUS LIKE 'Ssl_version'");
  return t.rows.empty() ? "" : std::get<std::string>(t.rows[0][1]);
}

/// Runs scripts/mariadb-sandbox with `args`; true when it succeeded.
bool SandboxScript(const std::vector<std::string>& args, const std::string& log) {
  std::vector<std::string> argv = {VORNHOLD_SOURCE_DIR "/scripts/mariadb-sandbox"};
  argv.insert(argv.end(), args.begin(), args.end());
  return testing_support::WaitForExit(testing_support::SpawnLogged(argv, {}, log),
                                      std::chrono::minutes(3)) == 0;
}

class DatabaseTlsLink : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certificates_ = new TestCertificates(TestCertificates::Make());
    dir_ = certificates_->dir + "/sandbox";
    ASSERT_TRUE(
        SandboxScript({"start", dir_, certificates_->dir}, certificates_->dir + "/start.log"))
        << "the TLS sandbox did not start; see " << certificates_->dir << "/start.log";
  }
  static void TearDownTestSuite() {
    SandboxScript({"stop", dir_}, "/dev/null");
    certificates_->Remove();
    delete certificates_;
  }

  static db::ConnectParams Params(DatabaseTls tls, const std::string& ca = "") {
    db::ConnectParams p = Sandbox::At(dir_).Params();
    p.tls = tls;
    p.tls_ca = ca;
    return p;
  }

  static inline TestCertificates* certificates_ = nullptr;
  static inline std::string dir_;
};

TEST_F(DatabaseTlsLink, EachSettingGetsTheLinkItAsksFor) {
  struct Case {
    DatabaseTls tls;
    bool with_ca;
    bool encrypted;
  } cases[] = {
      {DatabaseTls::kOff, false, false},
      {DatabaseTls::kPreferred, false, true},
      {DatabaseTls::kRequired, true, true},
  };
  for (const Case& c : cases) {
    db::Connection link(Params(c.tls, c.with_ca ? certificates_->ca : ""));
    const std::string version = SslVersion(link);
    EXPECT_EQ(!version.empty(), c.encrypted) << static_cast<int>(c.tls) << ": " << version;
    EXPECT_EQ(link.CountRows("pictures"), 0);
  }
}

TEST_F(DatabaseTlsLink, RequiredRefusesAServerItCannotVerify) {
  // A CA that did not sign the server's certificate, and none at all (the system's CAs know
  // nothing of the test's).
  for (const std::string& ca : {certificates_->other_ca, std::string()}) {
    try {
      db::Connection link(Params(DatabaseTls::kRequired, ca));
      ADD_FAILURE() << "connected with CA '" << ca << "'";
    } catch (const db::Error& e) {
      EXPECT_EQ(e.code(), db::code::kSslConnection) << e.detail();
      EXPECT_EQ(std::string(e.what()), db::kUnavailableText);
      EXPECT_NE(e.detail().find("certificate"), std::string::npos) << e.detail();
    }
  }
}

TEST(DatabaseTlsRequired, AgainstAServerWithoutTlsFailsWithAClearMessage) {
  db::ConnectParams p = Sandbox::Get().Params();
  p.tls = DatabaseTls::kRequired;
  try {
    db::Connection link(p);
    ADD_FAILURE() << "connected without TLS";
  } catch (const db::Error& e) {
    EXPECT_EQ(e.code(), db::code::kSslConnection) << e.detail();
    EXPECT_EQ(std::string(e.what()), db::kUnavailableText);
    EXPECT_NE(e.detail().find("does not support"), std::string::npos) << e.detail();
  }
  // Off, the default, is the link as it was.
  p.tls = DatabaseTls::kOff;
  db::Connection plain(p);
  EXPECT_EQ(SslVersion(plain), "");
}

}  // namespace
