// What the database's health makes of what the connections and the probe report: its state,
// the reason, and one log line for each change, never one for each report.
#include "db/health.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "db/connection.h"
#include "logging/log.h"
#include "support/sandbox.h"
#include "support/spawn.h"

namespace {

using State = db::Health::State;

/// The db component's lines while it lives, as "level message".
class DbLog {
 public:
  // Adds a sink of its own to the shared "db" logger for as long as the object lives. The pattern
  // leaves out the time, so whole lines can be compared.
  DbLog() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)) {
    sink_->set_pattern("%l %v");
    // spdlog does not lock this list, so no other thread may log to the component while it is
    // being changed, here or in the destructor.
    logging::Get("db").sinks().push_back(sink_);
  }
  ~DbLog() {
    // The logger outlives this object and would go on writing to a destroyed stream if the sink
    // stayed. It is found by its pointer, so other sinks are left alone.
    auto& sinks = logging::Get("db").sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
  }
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    std::istringstream in(out_.str());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  // Declared before sink_, which keeps a reference to it: it has to be built first and destroyed
  // last.
  std::ostringstream out_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

constexpr const char* kTarget = "127.0.0.1:3306 as app";
// This text and the next differ only in the system error at the end, 111 or 110, which lets a case
// tell which report a line or a reason came from.
constexpr const char* kRefused = "Can't connect to server on '127.0.0.1' (111)";
constexpr const char* kTimedOut = "Can't connect to server on '127.0.0.1' (110)";
constexpr const char* kDenied = "Access denied for user 'app'@'localhost' (using password: YES)";
constexpr const char* kNoSelect =
    "SELECT command denied to user 'app'@'localhost' for table "
    "`test_db`.`pictures`";
constexpr const char* kNoTable = "Table 'test_db.pictures' doesn't exist";
constexpr const char* kNotReady = "WSREP has not yet prepared node for application use";

// One run against a fresh Health: the calls made on it, then the state, the reason and the log
// lines they must leave.
struct HealthCase {
  const char* name;
  std::function<void(db::Health&)> reports;
  State state;
  const char* reason;
  std::vector<std::string> lines;  ///< regular expressions, one for each line, in order
};

TEST(DatabaseHealth, EachChangeOfStateIsOneLineAndEachReadingHasItsReason) {
  const HealthCase cases[] = {
      {"nothing reported yet", [](db::Health&) {}, State::kUnknown, "", {}},
      {"the first answer, then more rounds",
       [](db::Health& h) {
         // Five answers make one line, because the state changes with the first and stays.
         for (int i = 0; i < 5; ++i) h.Served(h.Ticket());
       },
       State::kUp,
       "",
       {"info MySQL at 127\\.0\\.0\\.1:3306 as app answers"}},
      {"a wrong password, at every connect",
       [](db::Health& h) {
         for (int i = 0; i < 5; ++i) h.Refused(1045, kDenied);
       },
       State::kRefuses,
       kDenied,
       {"error MySQL at 127\\.0\\.0\\.1:3306 as app answers but refuses: Access denied for user "
        "'app'@'localhost' \\(using password: YES\\)"}},
      {"a missing privilege, then the missing table once it is granted",
       [](db::Health& h) {
         h.Refused(1142, kNoSelect);
         h.Refused(1142, kNoSelect);
         // The state stays at refusing, but the refusal is a different one, so it gets a line of
         // its own, a warning where the missing privilege was an error.
         h.Refused(1146, kNoTable);
         h.Served(h.Ticket());
       },
       State::kUp,
       "",
       {"error .* answers but refuses: SELECT command denied .*",
        "warning .* answers but refuses: Table 'test_db\\.pictures' doesn't exist",
        "info MySQL at 127\\.0\\.0\\.1:3306 as app serves statements again"}},
      {"a cluster node outside its primary component takes connections but refuses statements",
       [](db::Health& h) {
         h.Served(h.Ticket());
         for (int i = 0; i < 3; ++i) h.Refused(1047, kNotReady);
       },
       State::kRefuses,
       kNotReady,
       {"info .* answers", "error .* answers but refuses: WSREP has not yet prepared node .*"}},
      {"the server stopped for many rounds, then started",
       [](db::Health& h) {
         h.Served(h.Ticket());
         // Starts with the 110 text at i = 0 and ends with the 111 text at i = 9. Unlike a changed
         // refusal, a changed reason for being unreachable logs nothing, so the one line carries
         // 110.
         for (int i = 0; i < 10; ++i) h.Unreachable(i % 2 ? kRefused : kTimedOut);
         h.Served(h.Ticket());
         h.Served(h.Ticket());
       },
       State::kUp,
       "",
       {"info .* answers", "error MySQL at 127\\.0\\.0\\.1:3306 as app is unreachable: .*\\(110\\)",
        "info MySQL at 127\\.0\\.0\\.1:3306 as app is reachable again"}},
      {"while unreachable the reason is the latest",
       [](db::Health& h) {
         h.Unreachable(kTimedOut);
         // The reading moves on to this reason, while the log keeps the line written for the
         // first.
         h.Unreachable(kRefused);
       },
       State::kUnreachable,
       kRefused,
       {"error .* is unreachable: .*\\(110\\)"}},
      {"a statement sent before a failure does not answer for the time after it",
       [](db::Health& h) {
         h.Served(h.Ticket());
         // The ticket marks when the statement was sent. A failure reported after that outdates
         // it, so the late Served changes neither the state nor the log.
         const uint64_t sent = h.Ticket();
         h.Unreachable(kRefused);  // a call's link is lost while the probe's statement runs
         h.Served(sent);
       },
       State::kUnreachable,
       kRefused,
       {"info .* answers", "error .* is unreachable: .*"}},
      {"a reason that would start a line of its own stays on one",
       [](db::Health& h) { h.Refused(1045, "denied\nforged line"); },
       State::kRefuses,
       "denied\nforged line",
       {"error .* answers but refuses: denied\\?forged line"}},
  };
  for (const HealthCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each case and before the Health, so it catches every line of this case and
    // none of an earlier one.
    DbLog log;
    db::Health health(kTarget);
    c.reports(health);
    const db::Health::Reading reading = health.reading();
    EXPECT_EQ(reading.state, c.state);
    EXPECT_EQ(health.state(), c.state);
    // Unknown counts as not up, the same as refusing and unreachable.
    EXPECT_EQ(health.up(), c.state == State::kUp);
    // The reading keeps the reason as it was reported, line break included; in the log the break
    // becomes a '?'.
    EXPECT_EQ(reading.reason, c.reason);
    const std::vector<std::string> lines = log.Lines();
    // Stops the test on a mismatch, as the loop below indexes both lists with the same number.
    ASSERT_EQ(lines.size(), c.lines.size()) << ::testing::PrintToString(lines);
    for (size_t i = 0; i < lines.size(); ++i) {
      // regex_match has to cover the whole line, which is why the shortened patterns carry .*
      // where text is left out.
      EXPECT_TRUE(std::regex_match(lines[i], std::regex(c.lines[i]))) << lines[i];
    }
  }
}

TEST(DatabaseHealth, EachFailureTellsWhatItSaysOfTheDatabase) {
  using Kind = db::FailureKind;
  // The kind follows what a failure says of the database, not which side raised the code: 1053
  // comes from the server yet counts as a lost link, while 2008 arises in the client and says
  // nothing of the server. Codes that end one session, such as 1927, do not speak for the others.
  const struct {
    unsigned code;
    Kind kind;
  } cases[] = {
      {2002, Kind::kLink},              // no socket
      {2003, Kind::kLink},              // connect refused or timed out
      {2005, Kind::kLink},              // unknown host
      {2006, Kind::kLink},              // server gone
      {2013, Kind::kLink},              // link lost
      {2026, Kind::kLink},              // TLS
      {1053, Kind::kLink},              // shutting down
      {1045, Kind::kRefusal},           // wrong password
      {1044, Kind::kRefusal},           // no access to the database
      {1049, Kind::kRefusal},           // no such database
      {1040, Kind::kRefusal},           // too many connections
      {1047, Kind::kRefusal},           // a node that cannot serve
      {1142, Kind::kStatementRefusal},  // a table privilege
      {1146, Kind::kStatementRefusal},  // a missing table
      {1927, Kind::kOther},             // one session killed
      {4031, Kind::kOther},             // one idle session ended
      {1062, Kind::kOther},             // a duplicate key
      {1205, Kind::kOther},             // a lock wait
      {2008, Kind::kOther},             // the client's memory
  };
  for (const auto& c : cases) {
    EXPECT_EQ(db::HealthOfFailure(c.code), c.kind) << c.code;
  }
}

TEST(DatabaseHealth, ConnectionsReportFailuresButAConnectIsNotAnAnswer) {
  const testing_support::Sandbox& sandbox = testing_support::Sandbox::Get();
  // Connections report to it through the bare pointer in params, so it is declared before them and
  // destroyed after them.
  db::Health health("the sandbox");
  db::ConnectParams params = sandbox.Params();
  params.health = &health;
  {
    db::Connection connected(params);
    connected.Select("SELECT 1 FROM `pictures` LIMIT 1");
  }
  // Up comes from Served, and neither connecting nor a successful Select calls it.
  EXPECT_EQ(health.state(), State::kUnknown) << "a connect or a call's statement marked it up";

  db::ConnectParams wrong = params;
  wrong.password = sandbox.password + "-not";
  EXPECT_THROW(db::Connection{wrong}, db::Error);
  EXPECT_EQ(health.state(), State::kRefuses);
  EXPECT_NE(health.reading().reason.find("Access denied"), std::string::npos)
      << health.reading().reason;

  db::ConnectParams nowhere = params;
  // Nothing listens on a free port, so this fails as a link failure and moves the state from
  // refusing to unreachable.
  nowhere.port = testing_support::FreePort();
  EXPECT_THROW(db::Connection{nowhere}, db::Error);
  EXPECT_EQ(health.state(), State::kUnreachable);

  // A call's statement refused for a privilege is the call's: the probe asks about the table.
  db::Connection connection(params);
  EXPECT_THROW(connection.Select("SELECT * FROM `mysql`.`no_such_table`"), db::Error);
  // Left over from the failed connect above: neither the connect that worked nor the refused
  // statement has moved it.
  EXPECT_EQ(health.state(), State::kUnreachable);
}

}  // namespace
