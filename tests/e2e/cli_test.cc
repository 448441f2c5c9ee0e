// vornhold-cli against the real program and the sandbox MariaDB: what an operator runs to check
// a deployment.
#include <signal.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "e2e/program_test.h"
#include "support/spawn.h"

namespace {

using namespace std::chrono_literals;

struct Outcome {
  int code = -1;
  /// Standard output and error together.
  std::string output;
};

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

std::string SystemName() {
  utsname u{};
  ::uname(&u);
  return u.sysname;
}

class Cli : public e2e::ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    char tmpl[] = "/tmp/vornhold-cli-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  Outcome Run(const std::vector<std::string>& args, const testing_support::Environment& env = {}) {
    std::vector<std::string> argv{VORNHOLD_CLI_PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    const std::string log = dir_ + "/cli.log";
    pid_t pid = testing_support::SpawnLogged(argv, env, log);
    Outcome o;
    o.code = testing_support::WaitForExit(pid, 120s);
    o.output = ReadFile(log);
    return o;
  }
  std::vector<std::string> Tcp() { return {"--port", std::to_string(server_->tcp_port())}; }
  std::vector<std::string> Rest() {
    return {"--transport", "rest", "--port", std::to_string(server_->http_port())};
  }
  static std::vector<std::string> Join(std::vector<std::string> a,
                                       const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }

  std::string dir_;
};

TEST_F(Cli, UploadStoresTheFileByteForByteAndListShowsIt) {
  struct Case {
    const char* transport;
    size_t bytes;
  };
  // Over TCP/IP five pieces and a part; over REST (a JSON array of numbers, four times the
  // bytes) two pieces, enough to show the pieces gather in order.
  // One after the other on the same table (the server keeps its row count, so the table is not
  // reset behind its back): keys 4 and 5.
  std::vector<int> keys = {1, 2, 3};
  std::string listed = "1 4\n2 4\n3 4\n";
  for (const Case& c : {Case{"tcp", 5'000'000}, Case{"rest", 1'500'000}}) {
    SCOPED_TRACE(c.transport);
    std::string payload(c.bytes, '\0');
    std::mt19937 random(static_cast<unsigned>(c.bytes));
    for (char& b : payload) b = static_cast<char>(random());
    const std::string file = dir_ + "/payload.bin";
    std::ofstream(file, std::ios::binary) << payload;
    const auto via = std::string(c.transport) == "tcp" ? Tcp() : Rest();

    Outcome up = Run(Join(via, {"upload", file}));
    ASSERT_EQ(up.code, 0) << up.output;
    EXPECT_EQ(up.output, "stored " + std::to_string(c.bytes) + " bytes\n");
    keys.push_back(keys.back() + 1);
    ASSERT_EQ(Keys(), keys);
    EXPECT_TRUE(LastPicture() == payload) << "the stored row differs from the file";

    Outcome list = Run(Join(via, {"list", "--provider"}));
    ASSERT_EQ(list.code, 0) << list.output;
    listed += std::to_string(keys.back()) + " " + std::to_string(c.bytes) + "\n";
    EXPECT_EQ(list.output, listed);
  }
}

TEST_F(Cli, PingAndCallAnswerAlikeOverBothTransports) {
  for (const auto& via : {Tcp(), Rest()}) {
    SCOPED_TRACE(via[0]);
    Outcome ping = Run(Join(via, {"ping"}));
    EXPECT_EQ(ping.code, 0) << ping.output;
    EXPECT_EQ(ping.output, SystemName() + "\n");
    Outcome call = Run(Join(via, {"call", "DSAdmin.GetPlatformName"}));
    EXPECT_EQ(call.code, 0) << call.output;
    EXPECT_EQ(call.output, "{\"result\":[\"" + SystemName() + "\"]}\n");
  }
  // Arguments go to the method's parameters as the types it declares: Hello stores its text.
  Outcome hello = Run(Join(Tcp(), {"call", "TServerMethods1.Hello", "über"}));
  EXPECT_EQ(hello.code, 0) << hello.output;
  EXPECT_EQ(hello.output, "{\"result\":[]}\n");
  EXPECT_EQ(LastPicture(),
            "\xFC"
            "ber");  // in the ANSI code page, 1252
}

TEST_F(Cli, ExitCodesAndMessages) {
  const std::string nobody = std::to_string(testing_support::FreePort());
  struct Case {
    std::vector<std::string> args;
    int code;
    /// What the output must contain.
    std::string says;
  };
  const Case cases[] = {
      {{"frobnicate"}, 2, "unknown command 'frobnicate'"},
      {{"--transport", "udp", "ping"}, 2, "--transport is tcp or rest"},
      {{"upload"}, 2, "wrong number of arguments for upload"},
      {{"--password", "secret", "ping"}, 2, "--password-file"},
      {{"--password-file", dir_ + "/none", "ping"}, 2, "cannot read the password file"},
      {Join(Tcp(), {"call", "TServerMethods1.Hello"}), 2, "needs 1 argument(s) (s)"},
      {Join(Tcp(), {"call", "TServerMethods1.GetstreamByPackets", "abc", "x"}), 2,
       "parameter packetsize: an integer"},
      {{"--port", nobody, "ping"}, 3, "Connection refused"},
      {{"--transport", "rest", "--port", nobody, "ping"}, 3, "Connection refused"},
      {Join(Tcp(), {"call", "TServerMethods1.Nope"}), 1,
       "TDBXError (105): Remote error: TServerMethods1.Nope method not found"},
      {Join(Rest(), {"call", "TServerMethods1.Nope"}), 1,
       "HTTP 500 Internal Server Error: TServerMethods1.Nope method not found"},
      {Join(Tcp(), {"call", "TServerMethods1.GetstreamByPackets", "abc", "10"}), 1,
       "EReadError (5): Remote error: Stream read error"},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    Outcome o = Run(c.args);
    EXPECT_EQ(o.code, c.code) << o.output;
    EXPECT_NE(o.output.find(c.says), std::string::npos) << o.output;
  }
  Outcome help = Run({"--help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_NE(help.output.find("Exit codes:"), std::string::npos);
}

// A password with the characters JSON escapes still makes a well-formed connect.
TEST_F(Cli, APasswordFromTheEnvironmentOrAFileIsSentWithTheConnect) {
  const std::string file = dir_ + "/password";
  std::ofstream(file) << "in \"quotes\" \\\n";
  Outcome env = Run(Join(Tcp(), {"--user", "op", "ping"}), {{"VORNHOLD_PASSWORD", "a\"b\\c"}});
  EXPECT_EQ(env.code, 0) << env.output;
  Outcome from_file = Run(Join(Tcp(), {"--user", "op", "--password-file", file, "ping"}));
  EXPECT_EQ(from_file.code, 0) << from_file.output;
}

// TLS is checked against a TLS server of OpenSSL's own (it answers any GET with a page that is
// no DataSnap result): trusted through --ca-file the handshake succeeds, and without it the
// self-signed certificate is refused before anything is sent.
TEST_F(Cli, TlsTrustsOnlyACertificateItCanVerify) {
  const std::string cert = dir_ + "/cert.pem";
  const std::string key = dir_ + "/key.pem";
  pid_t req = testing_support::SpawnLogged(
      {"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
       "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", cert, "-days", "1",
       "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"},
      {}, dir_ + "/req.log");
  ASSERT_EQ(testing_support::WaitForExit(req, 30s), 0) << ReadFile(dir_ + "/req.log");
  const uint16_t port = testing_support::FreePort();
  pid_t server = testing_support::SpawnLogged(
      {"/usr/bin/openssl", "s_server", "-quiet", "-www", "-accept",
       "127.0.0.1:" + std::to_string(port), "-cert", cert, "-key", key},
      {}, dir_ + "/server.log");
  ASSERT_TRUE(testing_support::Eventually([&] { return testing_support::Accepts(port); }))
      << ReadFile(dir_ + "/server.log");
  const std::vector<std::string> via{"--transport", "rest", "--tls", "--port",
                                     std::to_string(port)};

  Outcome trusted = Run(Join(via, {"--ca-file", cert, "ping"}));
  EXPECT_EQ(trusted.code, 1) << trusted.output;
  EXPECT_NE(trusted.output.find("is not a result"), std::string::npos) << trusted.output;
  Outcome refused = Run(Join(via, {"ping"}));
  EXPECT_EQ(refused.code, 3) << refused.output;
  EXPECT_NE(refused.output.find("certificate is not trusted"), std::string::npos) << refused.output;

  ::kill(server, SIGTERM);
  testing_support::WaitForExit(server, 10s);
}

}  // namespace
