// The real program's one answer to "is the database there", as /healthz, the metrics, the log
// and readiness give it, for the states a deployment meets: the database serving, a login it
// refuses, a privilege or the table missing, the server stopped and started again. The shared
// sandbox is never stopped nor its table touched: the users are the test's own, and the states
// of one server come from a private sandbox.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/dbx_client.h"
#include "support/http_client.h"
#include "support/sandbox.h"
#include "support/server_process.h"
#include "support/spawn.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
using testing_support::Eventually;
using testing_support::HttpClient;
using testing_support::Sandbox;
using testing_support::ServerProcess;

/// The value of the sample `series` on a metrics page; -1 when the page has no such line.
double Sample(const std::string& page, const std::string& series) {
  std::istringstream in(page);
  for (std::string line; std::getline(in, line);) {
    if (line.size() > series.size() && line.compare(0, series.size(), series) == 0 &&
        line[series.size()] == ' ') {
      return std::stod(line.substr(series.size() + 1));
    }
  }
  return -1;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

/// The program with its admin listener, against the database `database_settings` name.
struct Program {
  explicit Program(const std::string& database_settings)
      : admin_port(testing_support::FreePort()),
        process("[admin]\nport = " + std::to_string(admin_port) + "\n", database_settings) {}

  testing_support::HttpResponse Get(const std::string& path) const {
    return HttpClient(admin_port).Request("GET", path);
  }
  /// What /healthz says, as "503 the database refuses: ...".
  std::string Health() const {
    const auto page = Get("/healthz");
    return std::to_string(page.status) + " " + page.body;
  }
  /// Waits until /healthz begins with `start`; returns what it said last.
  std::string HealthBecomes(const std::string& start) const {
    std::string said;
    Eventually([&] { return (said = Health()).rfind(start, 0) == 0; }, 20s, 50ms);
    return said;
  }
  std::string Metrics() const { return Get("/metrics").body; }

  uint16_t admin_port;
  ServerProcess process;
};

/// What the metrics page says of the database: the old gauge and the state's.
void ExpectMetrics(const std::string& m, const char* state) {
  EXPECT_EQ(Sample(m, "vornhold_mysql_reachable"), std::string(state) == "up" ? 1 : 0) << m;
  for (const char* each : {"up", "refuses", "unreachable", "unknown"}) {
    EXPECT_EQ(Sample(m, std::string("vornhold_mysql_state{state=\"") + each + "\"}"),
              std::string(each) == state ? 1 : 0)
        << each << "\n"
        << m;
  }
}

/// A user of the test's own on the shared sandbox, dropped at the end.
class SandboxUser {
 public:
  SandboxUser(std::string name, const std::string& password, const std::string& grant)
      : name_(std::move(name)), root_(Sandbox::Get().Connect()) {
    root_->Execute("DROP USER IF EXISTS '" + name_ + "'@'127.0.0.1'", {});
    root_->Execute("CREATE USER '" + name_ + "'@'127.0.0.1' IDENTIFIED BY '" + password + "'", {});
    root_->Execute("GRANT " + grant + " TO '" + name_ + "'@'127.0.0.1'", {});
  }
  ~SandboxUser() { root_->Execute("DROP USER IF EXISTS '" + name_ + "'@'127.0.0.1'", {}); }

 private:
  std::string name_;
  std::unique_ptr<db::Connection> root_;
};

std::string DatabaseSettings(unsigned port, const std::string& user, const std::string& password) {
  return "[database]\nhost = 127.0.0.1\nport = " + std::to_string(port) + "\nuser = " + user +
         "\npassword = " + password + "\n[text]\nansi_code_page = 1252\n";
}

TEST(DatabaseHealth, EachStateOfTheDatabaseIsOneAnswerOnEveryPage) {
  const Sandbox& sandbox = Sandbox::Get();
  const SandboxUser wrong_password("vh_health_login", "the-right-one", "SELECT ON test_db.* ");
  const SandboxUser no_select("vh_health_noselect", "secret", "INSERT ON test_db.*");
  const SandboxUser reader("vh_health_reader", "secret", "SELECT ON test_db.*");
  const struct Case {
    const char* name;
    std::string settings;
    const char* state;
    const char* health;  ///< how /healthz begins
    std::string line;    ///< the one line the log has of the database
  } cases[] = {
      {"serving", ReadFile(sandbox.settings_file()), "up", "200 ok",
       "info [db] MySQL at 127.0.0.1:" + std::to_string(sandbox.port) + " as root answers"},
      {"wrong password", DatabaseSettings(sandbox.port, "vh_health_login", "not-the-right-one"),
       "refuses", "503 the database refuses: Access denied for user 'vh_health_login'",
       "error [db] MySQL at 127.0.0.1:" + std::to_string(sandbox.port) +
           " as vh_health_login answers but refuses: Access denied"},
      {"missing privileges", DatabaseSettings(sandbox.port, "vh_health_noselect", "secret"),
       "refuses",
       "503 the database user lacks SELECT, UPDATE and DELETE on the table pictures (SELECT "
       "command denied",
       "error [db] MySQL at 127.0.0.1:" + std::to_string(sandbox.port) +
           " as vh_health_noselect answers but refuses: the database user lacks SELECT, UPDATE "
           "and DELETE on the table pictures (SELECT command denied"},
      {"a user who may only read", DatabaseSettings(sandbox.port, "vh_health_reader", "secret"),
       "refuses",
       "503 the database user lacks INSERT, UPDATE and DELETE on the table pictures (INSERT "
       "command denied",
       "error [db] MySQL at 127.0.0.1:" + std::to_string(sandbox.port) +
           " as vh_health_reader answers but refuses: the database user lacks INSERT"},
      {"nothing listening", DatabaseSettings(testing_support::FreePort(), "root", "x"),
       "unreachable", "503 the database is unreachable: Can't connect",
       "is unreachable: Can't connect"},
  };
  // All at once: those that do not serve are reported ready only after the wait for it.
  std::vector<std::unique_ptr<Program>> programs;
  for (const Case& c : cases) programs.push_back(std::make_unique<Program>(c.settings));

  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const Program& program = *programs[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(program.HealthBecomes(c.health).rfind(c.health, 0), 0u) << program.Health();
    ExpectMetrics(program.Metrics(), c.state);
    // Ready once it serves, and only after the wait (with its warning) when it does not.
    ASSERT_TRUE(Eventually(
        [&] { return program.process.Output().find("[server] ready") != std::string::npos; }, 30s))
        << program.process.Output();
    const std::string log = program.process.Output();
    const bool warned = log.find("MySQL did not answer within 10 s") != std::string::npos;
    EXPECT_EQ(warned, std::string(c.state) != "up") << log;
    // One line for the state, however many rounds the probe asked; no warning for each.
    EXPECT_EQ(Count(log, "] MySQL at "), 1u) << log;
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
    EXPECT_EQ(Count(log, "[db] database error"), 0u) << log;
    EXPECT_EQ(log.find("not-the-right-one"), std::string::npos) << "the password is logged";
  }
  for (auto& program : programs) EXPECT_EQ(program->process.Stop(), 0);
}

/// Runs scripts/mariadb-sandbox with `verb` on `dir`; true when it succeeded, else what it said
/// goes to the test's output.
bool SandboxScript(const std::string& verb, const std::string& dir) {
  const std::string log = dir + "-" + verb + ".log";
  const bool ok = testing_support::WaitForExit(
                      testing_support::SpawnLogged(
                          {VORNHOLD_SOURCE_DIR "/scripts/mariadb-sandbox", verb, dir}, {}, log),
                      std::chrono::minutes(3)) == 0;
  if (!ok) ADD_FAILURE() << "mariadb-sandbox " << verb << " " << dir << ":\n" << ReadFile(log);
  return ok;
}

/// A MariaDB of the test's own, which it may stop and change.
class PrivateDatabase {
 public:
  PrivateDatabase() {
    char tmpl[] = "/tmp/vornhold-health-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    base_ = tmpl;
    dir_ = base_ + "/db";
    started_ = SandboxScript("start", dir_);
  }
  ~PrivateDatabase() {
    SandboxScript("stop", dir_);
    std::string cmd = "rm -rf '" + base_ + "'";
    [[maybe_unused]] int ignored = std::system(cmd.c_str());
  }
  bool started() const { return started_; }
  const std::string& dir() const { return dir_; }
  Sandbox sandbox() const { return Sandbox::At(dir_); }
  bool Stop() { return SandboxScript("stop", dir_); }
  bool Start() { return SandboxScript("start", dir_); }

 private:
  std::string base_, dir_;
  bool started_ = false;
};

TEST(DatabaseHealth, TheProgramFollowsOneDatabaseThroughItsStatesWithOneLineForEachChange) {
  PrivateDatabase database;
  ASSERT_TRUE(database.started());
  // By its socket: while it is stopped, another sandbox may take its port.
  const Sandbox sandbox = database.sandbox();
  Program program("[database]\nsocket = " + sandbox.socket + "\npassword = " + sandbox.password +
                  "\n[text]\nansi_code_page = 1252\n");
  const std::string where = "MySQL at socket " + sandbox.socket;
  EXPECT_EQ(program.HealthBecomes("200"), "200 ok\n");
  ExpectMetrics(program.Metrics(), "up");

  // The table goes: the database answers, and refuses the statement on it.
  {
    auto root = sandbox.Connect();
    root->Execute("RENAME TABLE `pictures` TO `pictures_away`", {});
    const std::string missing =
        "503 the table pictures is missing from the database test_db (Table "
        "'test_db.pictures' doesn't exist)";
    const std::string refuses = program.HealthBecomes(missing);
    EXPECT_EQ(refuses.rfind(missing, 0), 0u) << refuses;
    ExpectMetrics(program.Metrics(), "refuses");
    root->Execute("RENAME TABLE `pictures_away` TO `pictures`", {});
  }
  EXPECT_EQ(program.HealthBecomes("200"), "200 ok\n");
  ExpectMetrics(program.Metrics(), "up");

  // The server stops: nothing answers, and a call meanwhile fails and is counted.
  ASSERT_TRUE(database.Stop());
  const std::string down = program.HealthBecomes("503 the database is unreachable");
  EXPECT_EQ(down.rfind("503 the database is unreachable: ", 0), 0u) << down;
  testing_support::DbxClient tcp(program.process.tcp_port());
  tcp.Start();
  EXPECT_FALSE(tcp.Call("TServerMethods1.Hello", {rtl::Text(u"down")}).ok);
  // Several rounds of the probe find it down (the log must not hear of each).
  std::this_thread::sleep_for(3s);
  const std::string m = program.Metrics();
  ExpectMetrics(m, "unreachable");
  EXPECT_GE(Sample(m, "vornhold_mysql_errors_total"), 1) << m;
  EXPECT_EQ(program.Health().rfind("503 the database is unreachable", 0), 0u);

  // It starts again: the probe finds it without waiting for a call.
  ASSERT_TRUE(database.Start());
  EXPECT_EQ(program.HealthBecomes("200"), "200 ok\n");
  ExpectMetrics(program.Metrics(), "up");
  testing_support::DbxClient again(program.process.tcp_port());
  again.Start();
  EXPECT_TRUE(again.Call("TServerMethods1.Hello", {rtl::Text(u"back")}).ok);

  const std::string log = program.process.Output();
  for (const std::string& line : {
           "info [db] " + where + " as root answers",
           "warning [db] " + where +
               " as root answers but refuses: the table pictures is missing from the database "
               "test_db (Table 'test_db.pictures' doesn't exist)",
           "info [db] " + where + " as root serves statements again",
           "error [db] " + where + " as root is unreachable: ",
           "info [db] " + where + " as root is reachable again",
       }) {
    EXPECT_EQ(Count(log, line), 1u) << line << "\n" << log;
  }
  EXPECT_EQ(Count(log, "] MySQL at "), 5u) << log;
  EXPECT_EQ(Count(log, "[db] database error"), 0u) << "a warning for each round or call\n" << log;

  // What the start needs of the table, as --check-settings and /healthz name it: the table
  // itself, then a table that lacks a column.
  const std::string conf = database.dir() + "-check.conf";
  std::ofstream(conf) << "[database]\nsocket = " << sandbox.socket
                      << "\npassword = " << sandbox.password << "\n[text]\nansi_code_page = 1252\n";
  chmod(conf.c_str(), 0600);
  auto check = [&] {
    const std::string out = conf + ".log";
    const int code = testing_support::WaitForExit(
        testing_support::SpawnLogged({VORNHOLD_PROGRAM, "--check-settings", "--settings", conf},
                                     {{"QT_QPA_PLATFORM", "offscreen"}}, out),
        30s);
    return std::to_string(code) + "\n" + ReadFile(out);
  };
  auto root = sandbox.Connect();
  root->Run("RENAME TABLE `pictures` TO `pictures_away`");
  std::string said = check();
  EXPECT_EQ(said.rfind("1\n", 0), 0u) << said;
  EXPECT_NE(said.find("vornhold: missing: the table pictures\n"), std::string::npos) << said;
  root->Run("CREATE TABLE `pictures` (`Primary_key` INT NOT NULL PRIMARY KEY)");
  said = check();
  EXPECT_NE(said.find("vornhold: missing: the column Picture\n"), std::string::npos) << said;
  EXPECT_EQ(said.find("missing: the column Primary_key"), std::string::npos) << said;
  said = program.HealthBecomes("503 the table pictures has no column Picture");
  EXPECT_EQ(said.rfind("503 the table pictures has no column Picture (", 0), 0u) << said;
  root->Run("DROP TABLE `pictures`");
  root->Run("RENAME TABLE `pictures_away` TO `pictures`");
  said = check();
  EXPECT_EQ(said.rfind("0\n", 0), 0u) << said;
  EXPECT_EQ(program.process.Stop(), 0);
}

}  // namespace
