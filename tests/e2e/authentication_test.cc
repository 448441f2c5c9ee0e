// The real program with a users file that its own --add-user wrote, listening on 127.0.0.1 only.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "datasnap/dbx_errors.h"
#include "support/dbx_client.h"
#include "support/http_client.h"
#include "support/server_process.h"
#include "support/spawn.h"
#include "support/test_certificates.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::DbxClient;
using testing_support::DbxErrorReply;
using testing_support::HttpClient;
using testing_support::ParseErrorReply;
using testing_support::ServerProcess;

std::string Program() {
  const char* bin = std::getenv("VORNHOLD_BIN");
  return bin && *bin ? bin : VORNHOLD_PROGRAM;
}

std::string ReadFile(const fs::path& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

/// Whether a TCP connection to `address`:`port` is accepted.
bool Reachable(const std::string& address, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1) return false;
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

/// An IPv4 address of this machine other than loopback; empty when it has none.
std::string NonLoopbackAddress() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {};
  std::string found;
  for (ifaddrs* i = list; i && found.empty(); i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    auto* in = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
    if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) continue;
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    found = text;
  }
  freeifaddrs(list);
  return found;
}

class SecuredProgram : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/vornhold-auth-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = new fs::path(tmpl);
    const fs::path conf = *dir_ / "add-user.conf";
    std::ofstream(conf) << "[auth]\nusers_file = users\n";  // beside the settings file
    ASSERT_EQ(chmod(conf.c_str(), 0600), 0);
    std::ofstream(*dir_ / "password") << "correct horse\n";
    // Standard input is a file here, so the password is its one line.
    const std::string command = "VORNHOLD_SETTINGS='" + conf.string() +
                                "' QT_QPA_PLATFORM=offscreen '" + Program() +
                                "' --add-user alice < '" + (*dir_ / "password").string() + "' > '" +
                                (*dir_ / "add-user.log").string() + "' 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << ReadFile(*dir_ / "add-user.log");
    certificates_ =
        new testing_support::TestCertificates(testing_support::TestCertificates::Make());
    https_port_ = testing_support::FreePort();
    server_ = new ServerProcess("tcp_address = 127.0.0.1\nhttp_address = 127.0.0.1\nhttps_port = " +
                                std::to_string(https_port_) +
                                "\ntls_certificate = " + certificates_->certificate +
                                "\ntls_private_key = " + certificates_->key +
                                "\n[auth]\nusers_file = " + (*dir_ / "users").string() + "\n");
  }
  static void TearDownTestSuite() {
    if (server_) {
      EXPECT_EQ(server_->Stop(), 0) << server_->Output();
    }
    delete server_;
    if (certificates_) certificates_->Remove();
    delete certificates_;
    fs::remove_all(*dir_);
    delete dir_;
  }

  static inline fs::path* dir_ = nullptr;
  static inline testing_support::TestCertificates* certificates_ = nullptr;
  static inline uint16_t https_port_ = 0;
  static inline ServerProcess* server_ = nullptr;
};

TEST_F(SecuredProgram, TheUserAddedLogsInOverEveryTransportAndNoOneElse) {
  EXPECT_NE(ReadFile(*dir_ / "add-user.log").find("added user alice"), std::string::npos);
  EXPECT_EQ(ReadFile(*dir_ / "users").find("correct horse"), std::string::npos);

  for (bool tunnel : {false, true}) {
    SCOPED_TRACE(tunnel ? "tunnel" : "TCP/IP");
    auto dbx = [&] {
      return tunnel ? std::make_unique<DbxClient>(
                          testing_support::TunnelChannel(server_->http_port()), 30s)
                    : std::make_unique<DbxClient>(server_->tcp_port());
    };
    auto right = dbx();
    right->Handshake();
    right->Connect(32, "alice", "correct horse");
    EXPECT_TRUE(right->Call("TServerMethods1.Hello", {rtl::Text(u"in")}).ok);
    auto wrong = dbx();
    wrong->Handshake();
    // The connect itself is answered with the refusal, and so is what follows it.
    DbxErrorReply connect_error;
    ASSERT_TRUE(ParseErrorReply(wrong->Connect(32, "alice", "correct horse!"), connect_error));
    EXPECT_EQ(connect_error.name, "TDBXError");
    EXPECT_EQ(connect_error.message,
              "Remote error: " + std::string(datasnap::dbx_text::kCredentialsRejected));
    auto refused = wrong->Call("TServerMethods1.Hello", {rtl::Text(u"out")});
    EXPECT_EQ(refused.error.name, "TDBXError");
    EXPECT_EQ(refused.error.code, 0);
    EXPECT_EQ(refused.error.message,
              "Remote error: " + std::string(datasnap::dbx_text::kCredentialsRejected));
    EXPECT_TRUE(wrong->ServerClosed(10s));
  }
  HttpClient http(server_->http_port());
  auto rest = http.Request("GET", "/datasnap/rest/TServerMethods1/Hello/rest", {},
                           {{"Authorization", "Basic YWxpY2U6Y29ycmVjdCBob3JzZQ=="}});
  EXPECT_EQ(rest.status, 200) << rest.body;
  auto none = http.Request("GET", "/datasnap/rest/TServerMethods1/Hello/rest");
  EXPECT_EQ(none.status, 401);
  EXPECT_EQ(none.Header("WWW-Authenticate"), R"(Basic realm="Vornhold")");

  // REST over HTTPS asks the same: none, a wrong user, a wrong password, the right pair.
  struct Case {
    const char* credentials;  // "user:password", Basic-encoded below; null: no header
    int status;
  };
  const Case cases[] = {{nullptr, 401},
                        {"YWxpY2U6eA==", 401},                   // alice:x
                        {"Ym9iOmNvcnJlY3QgaG9yc2U=", 401},       // bob:correct horse
                        {"YWxpY2U6Y29ycmVjdCBob3JzZQ==", 200}};  // alice:correct horse
  for (const Case& c : cases) {
    SCOPED_TRACE(c.credentials ? c.credentials : "none");
    HttpClient https(https_port_, testing_support::TlsClient{certificates_->ca});
    testing_support::HttpHeaders headers;
    if (c.credentials) headers.emplace_back("Authorization", std::string("Basic ") + c.credentials);
    auto r = https.Request("GET", "/datasnap/rest/TServerMethods1/Hello/https", {}, headers);
    EXPECT_EQ(r.status, c.status) << r.body;
  }

  // Each failure left a line with the address and the name, never the password.
  const std::string log = server_->Output();
  EXPECT_NE(log.find("login refused over TCP/IP from 127.0.0.1 for user \"alice\""),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("login refused over HTTP tunnel from 127.0.0.1"), std::string::npos) << log;
  EXPECT_EQ(log.find("correct horse"), std::string::npos) << log;
}

// vornhold-cli decides the login from the connect's answer: a wrong password is exit code 1
// with the refusal named.
TEST_F(SecuredProgram, TheCliReportsARefusedLoginClearly) {
  struct Case {
    const char* password;
    int code;
    const char* says;
  } cases[] = {{"correct horse!", 1, "rejected user credentials"}, {"correct horse", 0, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.password);
    const fs::path password = *dir_ / "cli-password";
    std::ofstream(password) << c.password << '\n';
    const fs::path log = *dir_ / "cli.log";
    pid_t pid = testing_support::SpawnLogged(
        {VORNHOLD_CLI_PROGRAM, "--port", std::to_string(server_->tcp_port()), "--user", "alice",
         "--password-file", password.string(), "ping"},
        {}, log.string());
    EXPECT_EQ(testing_support::WaitForExit(pid, 60s), c.code);
    EXPECT_NE(ReadFile(log).find(c.says), std::string::npos) << ReadFile(log);
  }
}

TEST_F(SecuredProgram, ListensOnlyOnTheAddressItIsGiven) {
  for (uint16_t port : {server_->tcp_port(), server_->http_port()}) {
    EXPECT_TRUE(Reachable("127.0.0.1", port));
    // The whole of 127/8 is this machine's, but a socket bound to 127.0.0.1 takes none of it.
    EXPECT_FALSE(Reachable("127.0.0.2", port));
  }
  const std::string other = NonLoopbackAddress();
  if (other.empty()) GTEST_SKIP() << "this machine has no address besides loopback";
  EXPECT_FALSE(Reachable(other, server_->tcp_port())) << other;
  EXPECT_FALSE(Reachable(other, server_->http_port())) << other;
}

TEST(ProgramStart, ABadAddressOrUsersFileIsAClearStartUpError) {
  struct Case {
    std::string settings;
    const char* message;
    int code;  ///< 78 when a file the settings name cannot be used
  } cases[] = {
      {"[server]\ntcp_address = 10.255.255.254\n", "10.255.255.254 is not an address of this host",
       1},
      {"[auth]\nusers_file = /nonexistent/users\n", "Cannot read the users file /nonexistent/users",
       78},
  };
  for (const Case& c : cases) {
    std::string output;
    EXPECT_EQ(ServerProcess::RunToExit(c.settings, &output), c.code);
    EXPECT_NE(output.find(c.message), std::string::npos) << output;
  }
}

}  // namespace
