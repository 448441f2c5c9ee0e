// HTTPS against the real program: REST and the tunnel over TLS with a certificate made for the
// run, the protocol versions spoken, and the certificate files refused at start.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "e2e/program_test.h"
#include "support/dbx_client.h"
#include "support/http_client.h"
#include "support/spawn.h"
#include "support/test_certificates.h"

namespace {

using namespace std::chrono_literals;
using testing_support::DbxClient;
using testing_support::HttpClient;
using testing_support::HttpResponse;
using testing_support::ServerProcess;
using testing_support::TestCertificates;
using testing_support::TlsClient;
using testing_support::TunnelChannel;

// Runs the server with an HTTPS port and checks what it serves over TLS, which protocol versions
// it accepts, when it drops a stalled handshake and which certificate files stop it from starting.
// The settings text built here is used by all the tests, with certificates made for the run. The
// Https suite shares one server, while the limit test starts its own with a short timeout and the
// start test runs the program to its exit once per bad file.
std::string HttpsSettings(uint16_t port, const TestCertificates& c) {
  return "https_port = " + std::to_string(port) + "\ntls_certificate = " + c.certificate +
         "\ntls_private_key = " + c.key + "\n";
}

class Https : public e2e::ProgramTest {
 protected:
  static void SetUpTestSuite() {
    certificates_ = new TestCertificates(TestCertificates::Make());
    https_port_ = testing_support::FreePort();
    // The port and the certificate paths go into the settings, so both must exist before the
    // server is made. This replaces the base class's set-up, which would start a server without
    // HTTPS.
    server_ = new ServerProcess(HttpsSettings(https_port_, *certificates_));
    ASSERT_TRUE(
        testing_support::Eventually([] { return testing_support::Accepts(https_port_); }, 10s))
        << server_->Output();
  }
  static void TearDownTestSuite() {
    // The server is stopped first, while the certificate files it was started with still exist.
    ProgramTest::TearDownTestSuite();
    certificates_->Remove();
    delete certificates_;
  }
  // Carries the run's own CA for checking the server's certificate. With the version left at 0,
  // the first test expects the two sides to settle on TLSv1.3.
  TlsClient Tls(int version = 0) const { return TlsClient{certificates_->ca, version}; }

  static inline TestCertificates* certificates_ = nullptr;
  static inline uint16_t https_port_ = 0;
};

TEST_F(Https, RestAndTheTunnelServeOverTlsAsOverThePlainPort) {
  HttpClient https(https_port_, Tls());
  HttpResponse r = https.Request("GET", "/datasnap/rest/TServerMethods1/Hello/secure");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"result\":[]}");
  EXPECT_EQ(https.tls_version(), "TLSv1.3");
  // A second request on the same TLS connection.
  r = https.Request("GET", "/datasnap/rest/DSAdmin/GetPlatformName");
  EXPECT_EQ(r.status, 200) << r.body;

  DbxClient tunnel(TunnelChannel(https_port_, Tls()), 30s);
  tunnel.Start();
  ASSERT_TRUE(tunnel.Call("TServerMethods1.Hello", {rtl::Text(u"tunnelled")}).ok);

  // The plain port is what it was.
  HttpClient plain(server_->http_port());
  EXPECT_EQ(plain.Request("GET", "/datasnap/rest/TServerMethods1/Hello/plain").status, 200);
  // The table starts with keys 1 to 3; "secure" became 4, "tunnelled" 5 and "plain" 6. Index 4
  // below is therefore the tunnel's row.
  EXPECT_EQ(Keys(), (std::vector<int>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(testing_support::ReadPictures(*admin_)[4].second, "tunnelled");
  EXPECT_EQ(LastPicture(), "plain");

  // Plain HTTP sent to the HTTPS port is no request: the connection just ends.
  HttpClient confused(https_port_);
  confused.Send("GET /datasnap/rest/TServerMethods1/Hello/nope HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(confused.ServerClosed(5s));
  // Still six rows, so the "nope" request was never carried out.
  EXPECT_EQ(Keys().size(), 6u);
}

TEST_F(Https, SpeaksTls12And13AndRefusesOlderVersions) {
  struct Case {
    int version;
    const char* spoken;  // nullptr: the handshake fails
  } cases[] = {
      {TLS1_VERSION, nullptr},
      {TLS1_1_VERSION, nullptr},
      {TLS1_2_VERSION, "TLSv1.2"},
      {TLS1_3_VERSION, "TLSv1.3"},
  };
  for (const Case& c : cases) {
    // Each client is tied to one version, so the outcome shows whether the server takes that
    // version and not what the two would have agreed on.
    HttpClient client(https_port_, Tls(c.version));
    if (!c.spoken) {
      try {
        client.Connect();
        // Reached only when Connect did not throw, which means an old version was accepted.
        ADD_FAILURE() << "version " << c.version << " was accepted: " << client.tls_version();
      } catch (const std::runtime_error& e) {
        // The server's alert, not the client's own refusal to offer the version.
        EXPECT_NE(std::string(e.what()).find("alert protocol version"), std::string::npos)
            << e.what();
      }
      continue;
    }
    HttpResponse r = client.Request("GET", "/datasnap/rest/DSAdmin/GetPlatformName");
    EXPECT_EQ(r.status, 200) << c.spoken;
    EXPECT_EQ(client.tls_version(), c.spoken);
  }
}

// A client that opens the connection and never finishes the handshake is closed when a header
// would have had to arrive.
TEST(HttpsLimits, AStalledHandshakeEndsAtTheHeaderDeadline) {
  TestCertificates c = TestCertificates::Make();
  const uint16_t port = testing_support::FreePort();
  // A server of its own, because the limit is a start setting and one second would be too short
  // for the shared one. The HTTPS lines come before the [limits] heading so that they do not fall
  // under it.
  ServerProcess server(HttpsSettings(port, c) + "[limits]\nhttp_idle_timeout_seconds = 1\n");
  ASSERT_TRUE(testing_support::Eventually([&] { return testing_support::Accepts(port); }, 10s));
  // One client stays silent and one sends five bytes. The explicit length matters: the last byte
  // is zero, and a view made from the bare literal would stop before it.
  for (std::string_view sent : {std::string_view(), std::string_view("\x16\x03\x01\x02\x00", 5)}) {
    HttpClient stalled(port);
    stalled.Connect();
    if (!sent.empty()) stalled.Send(sent);  // the start of a ClientHello record, no more
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(stalled.ServerClosed(10s));
    // The close is due after about 1 second. Less than 5 leaves room for a slow machine, yet still
    // fails if some much longer timeout is what ended the connection.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  }
  EXPECT_EQ(server.Stop(), 0) << server.Output();
  c.Remove();
}

TEST(HttpsStart, AKeyOthersMayReadOrACertificateThatCannotBeUsedStopsTheStart) {
  TestCertificates c = TestCertificates::Make();
  const std::string garbage = c.dir + "/garbage.pem";
  std::ofstream(garbage) << "-----BEGIN CERTIFICATE-----\nnot one\n-----END CERTIFICATE-----\n";
  // Owner-only access leaves the content as the one thing wrong with this file.
  chmod(garbage.c_str(), 0600);
  const std::string readable_key = c.dir + "/readable-key.pem";
  std::filesystem::copy_file(c.key, readable_key);
  // A valid key whose only flaw is that its group may read it, so the report must come from the
  // mode.
  chmod(readable_key.c_str(), 0640);
  const std::string not_a_key = c.dir + "/not-a-key.pem";
  std::filesystem::copy_file(c.certificate, not_a_key);
  // The reverse case: the mode is strict, so the refusal must come from the content, which is a
  // certificate and not a key.
  chmod(not_a_key.c_str(), 0600);
  // Each case pairs one bad file with one good one, so the report can only concern the bad one.
  struct Case {
    std::string certificate, key;
    std::string report;
  } cases[] = {
      {c.certificate, readable_key,
       "The TLS private key " + readable_key + " can be read by group or others; run: chmod 600"},
      {c.dir + "/missing.pem", c.key, "Cannot read the TLS certificate " + c.dir + "/missing.pem"},
      {garbage, c.key, "The TLS certificate " + garbage + " cannot be used"},
      {c.certificate, not_a_key, "The TLS private key " + not_a_key + " cannot be used"},
  };
  for (const Case& k : cases) {
    // Only the two paths are replaced in a copy; c keeps the original ones for its Remove at the
    // end.
    TestCertificates files = c;
    files.certificate = k.certificate;
    files.key = k.key;
    std::string output;
    const uint16_t port = testing_support::FreePort();
    const int code = ServerProcess::RunToExit(
        "[server]\ntcp_port = " + std::to_string(testing_support::FreePort()) + "\nhttp_port = " +
            std::to_string(testing_support::FreePort()) + "\n" + HttpsSettings(port, files),
        &output);
    EXPECT_EQ(code, 78) << output;  // the settings' files: a restart would not mend them
    // Looks for the report anywhere in the output, since the program may print other lines around
    // it.
    EXPECT_NE(output.find(k.report), std::string::npos) << output;
  }
  c.Remove();
}

}  // namespace
