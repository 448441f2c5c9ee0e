// The link to MySQL ended around the statement that stores a call's change: a relay cuts it
// right before that statement (nothing stored) or right after it (stored, its answer lost). The
// call's answer must match the table either way.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <string>

#include "dataset/data_packet.h"
#include "dataset/packet_values.h"
#include "dataset/packet_writer.h"
#include "picture_store/server_methods.h"
#include "support/failure.h"
#include "support/mysql_relay.h"
#include "support/spawn.h"
#include "support/wait.h"
#include "upload_fixture.h"

namespace {

using picture_store::TServerMethods1;
using picture_store_testing::Rows;
using testing_support::MysqlRelay;

class InDoubt : public picture_store_testing::UploadTest {
 public:
  std::unique_ptr<TServerMethods1> ThroughRelay() {
    db::ConnectParams p = testing_support::Sandbox::Get().Params();
    p.port = relay_.port();
    // Each case's table is reset behind the program's back: a kept count of its own per case,
    // read when the instance opens the table, so each case's keys are the fresh count's.
    relay_openings_.emplace();
    return std::make_unique<TServerMethods1>(
        p, picture_store::PictureShared{uploads_, keys_, *relay_openings_});
  }
  /// A delta that adds row 10, gives row 2 another picture and deletes row 1: applied to the
  /// copy, then stored by one transaction's COMMIT.
  std::string Delta() {
    auto columns = conn_->ReadColumns("pictures");
    dataset::DataPacket p = dataset::TablePacket(columns);
    p.properties.push_back(dataset::Property::MakeInteger("DATASET_DELTA", 1, 4, 1));
    dataset::AppendRow(p, columns, {int64_t{10}, std::string("from a delta")},
                       dataset::record_status::kInserted);
    dataset::AppendRow(p, columns, {int64_t{2}, std::monostate{}},
                       dataset::record_status::kOriginal);
    dataset::AppendRow(p, columns, {int64_t{2}, std::string("changed")},
                       dataset::record_status::kModified);
    dataset::AppendRow(p, columns, {int64_t{1}, std::monostate{}},
                       dataset::record_status::kDeleted);
    return dataset::WritePacket(p);
  }
  MysqlRelay relay_{testing_support::Sandbox::Get().port};
  std::optional<dataset::TableOpenings> relay_openings_;
};

TEST_F(InDoubt, TheAnswerMatchesTheTableWhenTheLinkEndsAroundTheStoringStatement) {
  const std::string buffer(300000, 'b');
  struct Case {
    const char* name;
    const char* statement;  // the text the relay cuts at
    std::function<void(InDoubt&, TServerMethods1&)> call;
    Rows before;  // the table before the call
    Rows stored;  // and after it, when the call's change is stored
  } cases[] = {
      {"Hello",
       "INSERT INTO",
       [](InDoubt&, TServerMethods1& m) { m.Hello(u"hello"); },
       {{1, "row1"}},
       {{1, "row1"}, {2, "hello"}}},
      {"buffer store",
       "INSERT INTO",
       [&](InDoubt&, TServerMethods1& m) {
         m.ZeroGlobalBuffer();
         m.GetstreamByPackets(&buffer, int64_t(buffer.size()));
         m.GlobalBufferToMySQL();
       },
       {{1, "row1"}},
       {{1, "row1"}, {2, buffer}}},
      {"provider delta",
       "COMMIT",
       [](InDoubt& t, TServerMethods1& m) {
         rtl::OleVariant owner;
         int32_t errors = 0;
         m.AS_ApplyUpdates(u"DataSetProvider1", rtl::OleVariant::ByteArray(t.Delta()), -1, errors,
                           owner);
         ASSERT_EQ(errors, 0);
         m.ApplyUpdates();  // the copy's changes go to the database
       },
       {{1, "row1"}, {2, "row2"}},
       {{2, "changed"}, {10, "from a delta"}}},
  };
  for (const Case& c : cases) {
    for (MysqlRelay::Cut cut : {MysqlRelay::Cut::kBefore, MysqlRelay::Cut::kAfter}) {
      const bool after = cut == MysqlRelay::Cut::kAfter;
      SCOPED_TRACE(std::string(c.name) + (after ? ", cut after" : ", cut before"));
      std::vector<int> keys;
      for (auto& [k, v] : c.before) keys.push_back(k);
      testing_support::ResetPictures(*conn_, keys);
      auto module = ThroughRelay();
      relay_.Arm(c.statement, cut);
      const std::string failure = testing_support::Failure([&] { c.call(*this, *module); });
      EXPECT_TRUE(relay_.cut_done());
      if (after) {
        EXPECT_EQ(failure, testing_support::kNoFailure);
        EXPECT_EQ(Stored(), c.stored);
      } else {
        EXPECT_EQ(failure, "EMySQLError: " + std::string(db::kUnavailableText));
        EXPECT_EQ(Stored(), c.before);
      }
      // The instance goes on over the new link.
      EXPECT_EQ(testing_support::Failure([&] { module->Hello(u"next"); }),
                testing_support::kNoFailure);
    }
  }
}

}  // namespace

namespace {

/// A MariaDB of this test's own (the suite's shared one is never paused), with short timeouts.
class PausedDatabase : public ::testing::Test {
 protected:
  static bool Script(const std::string& verb) {
    return testing_support::WaitForExit(
               testing_support::SpawnLogged(
                   {VORNHOLD_SOURCE_DIR "/scripts/mariadb-sandbox", verb, dir_}, {},
                   dir_ + "-" + verb + ".log"),
               std::chrono::minutes(3)) == 0;
  }
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/vornhold-paused-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = std::string(pattern) + "/sandbox";
    ASSERT_TRUE(Script("start")) << "see " << dir_ << "-start.log";
  }
  static void TearDownTestSuite() {
    if (pid_ > 0) kill(pid_, SIGCONT);
    Script("stop");
  }
  void SetUp() override {
    std::ifstream f(dir_ + "/mysqld.pid");
    f >> pid_;
    ASSERT_GT(pid_, 0);
    admin_ = testing_support::Sandbox::At(dir_).Connect();
    testing_support::ResetPictures(*admin_);
  }
  /// Whether the server process is stopped (state T in /proc).
  static bool Stopped() {
    std::ifstream f("/proc/" + std::to_string(pid_) + "/stat");
    std::string pid, name, state;
    f >> pid >> name >> state;
    return state == "T";
  }

  static inline std::string dir_;
  static inline pid_t pid_ = 0;
  std::unique_ptr<db::Connection> admin_;
  picture_store::Uploads uploads_;
  dataset::KeyBook keys_;
  dataset::TableOpenings openings_;
};

// A call on a kept connection while the database is paused answers within the read timeout and
// the lookup that follows, with the database still paused; the table then agrees with it.
TEST_F(PausedDatabase, ACallAnswersWhileTheDatabaseIsPausedAndTheTableAgrees) {
  db::ConnectParams p = testing_support::Sandbox::At(dir_).Params();
  p.connect_timeout_s = p.read_timeout_s = p.write_timeout_s = 2;
  TServerMethods1 module(p, picture_store::PictureShared{uploads_, keys_, openings_});
  module.Hello(u"before");  // the connection is kept and its INSERT prepared
  ASSERT_EQ(kill(pid_, SIGSTOP), 0);
  ASSERT_TRUE(testing_support::Eventually([] { return Stopped(); }));
  const std::string failure = testing_support::Failure([&] { module.Hello(u"paused"); });
  const bool answered_while_paused = Stopped();
  ASSERT_EQ(kill(pid_, SIGCONT), 0);
  EXPECT_TRUE(answered_while_paused);
  // Once resumed, the server runs what it had been sent; then nothing of ours is left running.
  const db::Value me = int64_t(admin_->server_thread_id());
  EXPECT_TRUE(testing_support::Eventually(
      [&] {
        return admin_->Execute(
                   "SELECT 1 FROM information_schema.PROCESSLIST WHERE ID <> ? AND "
                   "COMMAND NOT IN ('Sleep', 'Daemon')",
                   std::vector<const db::Value*>{&me}) == 0;
      },
      std::chrono::seconds(20)));
  const Rows rows = testing_support::ReadPictures(*admin_);
  const bool stored = rows.size() == 2;
  if (failure == testing_support::kNoFailure) {
    EXPECT_TRUE(stored);
  } else if (failure == "EMySQLError: " + std::string(db::kUnavailableText)) {
    EXPECT_FALSE(stored);
  } else {
    // Sent and never answered, and the database could not be asked while paused.
    EXPECT_EQ(failure, "EMySQLError: " + std::string(db::kOutcomeUnknownText));
  }
  std::cout << "paused database: the call answered \"" << failure << "\"; the row is "
            << (stored ? "stored" : "not stored") << "\n";
}

}  // namespace
