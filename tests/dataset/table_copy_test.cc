#include "dataset/table_copy.h"

#include <gtest/gtest.h>

#include <memory>

#include "support/sandbox.h"

namespace {

using dataset::TableCopy;
using testing_support::ReadPictures;
using testing_support::ResetPictures;
using testing_support::Sandbox;

class TableCopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    admin_ = Sandbox::Get().Connect();
    ResetPictures(*admin_, {1, 2, 3});
    conn_ = Sandbox::Get().Connect();
    copy_ = std::make_unique<TableCopy>("SimpleDataSet1", *conn_, "pictures", keys_, openings_);
    copy_->Open();
    copy_->Load();  // the snapshot, as a client's first read takes it
  }
  const dataset::Row& RowWithKey(int64_t key) {
    for (const auto& r : copy_->rows()) {
      if (!r.deleted && std::get<int64_t>(r.values[0]) == key) return r;
    }
    throw std::runtime_error("no row");
  }
  /// The server-wide state every copy of a test shares, as a server's copies do.
  dataset::KeyBook keys_;
  dataset::TableOpenings openings_;
  std::unique_ptr<db::Connection> admin_, conn_;
  std::unique_ptr<TableCopy> copy_;
};

TEST_F(TableCopyTest, ReadsEveryRowWithItsColumns) {
  EXPECT_EQ(copy_->RecordCount(), 3);
  ASSERT_EQ(copy_->columns().size(), 2u);
  EXPECT_EQ(copy_->columns()[0].name, "Primary_key");
  EXPECT_TRUE(copy_->columns()[1].is_binary_blob());
  EXPECT_FALSE(copy_->columns()[0].nullable());
  EXPECT_EQ(std::get<std::string>(RowWithKey(2).values[1]), "row2");
}

TEST_F(TableCopyTest, ModifiedAndDeletedRowsAreLocatedByTheirOriginalValues) {
  auto values = RowWithKey(2).values;
  values[1] = std::string("changed");
  copy_->ModifyRow(RowWithKey(2), values);
  copy_->DeleteRow(RowWithKey(3));
  EXPECT_EQ(copy_->RecordCount(), 2);
  auto result = copy_->ApplyUpdates();
  EXPECT_EQ(result.refused(), 0);
  EXPECT_TRUE(copy_->change_log().empty());
  auto rows = ReadPictures(*admin_);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].second, "changed");
}

// A row's original values are what the database last accepted, through any number of applies,
// undos and changes that come back to where they began.
TEST_F(TableCopyTest, ConditionsFollowWhatTheDatabaseLastAccepted) {
  auto modify = [&](int64_t key, db::Value key_to, std::string picture) {
    copy_->ModifyRow(RowWithKey(key), {std::move(key_to), std::move(picture)});
  };
  auto apply = [&](int sent) {
    auto result = copy_->ApplyUpdates();
    EXPECT_EQ(result.sent, sent);
    EXPECT_EQ(result.refused(), 0) << (result.refusals.empty() ? "" : result.refusals[0].message);
    EXPECT_TRUE(copy_->change_log().empty());
  };
  using Rows = std::vector<std::pair<int, std::optional<std::string>>>;

  modify(2, int64_t{20}, "row2");
  apply(1);
  modify(20, int64_t{20}, "twenty");  // found by the key it was given, not the one it was read with
  apply(1);
  modify(20, int64_t{21}, "other");
  modify(21, int64_t{20}, "twenty");  // back where it began: nothing to send
  apply(0);

  copy_->AppendRow({int64_t{7}, std::string("seven")}, {true, true});
  apply(1);
  modify(7, int64_t{8}, "eight");
  apply(1);
  EXPECT_EQ(ReadPictures(*admin_), (Rows{{1, "row1"}, {3, "row3"}, {8, "eight"}, {20, "twenty"}}));
  copy_->DeleteRow(RowWithKey(8));
  apply(1);

  copy_->BeginChanges();
  modify(1, int64_t{10}, "undone");
  copy_->EndChanges(true);
  copy_->DeleteRow(RowWithKey(1));  // by the values it was read with
  apply(1);
  EXPECT_EQ(ReadPictures(*admin_), (Rows{{3, "row3"}, {20, "twenty"}}));
}

TEST_F(TableCopyTest, ARowChangedBehindTheCopysBackIsRefusedAndStaysPending) {
  admin_->Execute("UPDATE `pictures` SET `Primary_key` = 30 WHERE `Primary_key` = 3", {});
  copy_->DeleteRow(RowWithKey(3));
  auto result = copy_->ApplyUpdates();
  ASSERT_EQ(result.refused(), 1);
  EXPECT_EQ(result.refusals[0].message, "Record not found or changed by another user");
  EXPECT_EQ(copy_->change_log().size(), 1u);
  EXPECT_EQ(ReadPictures(*admin_).size(), 3u);
}

TEST_F(TableCopyTest, AStartedRowWithoutValuesIsDroppedAndOneWithValuesIsPosted) {
  copy_->Insert();
  copy_->Insert();  // the first started row had no value: dropped
  copy_->SetField(0, int64_t{9});
  EXPECT_EQ(copy_->RecordCount(), 3);  // a started row is not counted
  auto result = copy_->ApplyUpdates();
  EXPECT_EQ(result.refused(), 0);
  EXPECT_EQ(copy_->RecordCount(), 4);
  auto rows = ReadPictures(*admin_);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[3], (std::pair<int, std::optional<std::string>>{9, std::nullopt}));
}

TEST_F(TableCopyTest, ALostConnectionAtCommitKeepsEveryChangePending) {
  copy_->AppendRow({int64_t{4}, std::string("four")}, {true, true});
  // Kill the copy's own connection from outside, as a server restart would.
  admin_->Execute("KILL " + std::to_string(conn_->server_thread_id()), {});
  EXPECT_THROW(copy_->ApplyUpdates(), db::Error);
  EXPECT_EQ(copy_->change_log().size(), 1u);
  EXPECT_EQ(ReadPictures(*admin_).size(), 3u);
}

// Makes the `nth` statement (counted from 1) whose text starts with `prefix` fail with `code`,
// and the `times` - 1 such statements after it too.
std::function<std::optional<db::InjectedFault>(std::string_view)> Fail(std::string prefix, int nth,
                                                                       unsigned code,
                                                                       int times = 1) {
  auto seen = std::make_shared<int>(0);
  return [=](std::string_view sql) -> std::optional<db::InjectedFault> {
    if (sql.substr(0, prefix.size()) != prefix) return std::nullopt;
    const int n = ++*seen;
    if (n < nth || n >= nth + times) return std::nullopt;
    return db::InjectedFault{code, "injected fault " + std::to_string(code)};
  };
}

// Three pending changes, the last one a storing call's own row under key 4; statement k or the
// COMMIT fails. Only what a committed transaction holds may count as accepted.
TEST_F(TableCopyTest, AChangeCountsAsAcceptedOnlyWhenItsTransactionCommitted) {
  using Rows = std::vector<std::pair<int, std::optional<std::string>>>;
  const Rows before = {{1, "row1"}, {2, "row2"}, {3, "row3"}};
  const Rows all = {{1, "row1"}, {2, "row2"}, {3, "row3"}, {10, "ten"}, {11, "eleven"}};
  struct Case {
    const char* name;
    std::function<std::optional<db::InjectedFault>(std::string_view)> fault;
    bool taken_first = false;  ///< another client stored key 4 before the apply
    bool throws;
    Rows committed;  ///< besides the own row
    size_t pending;
    int own_key;  ///< 0: not stored
  } cases[] = {
      {"no fault", nullptr, false, false, all, 0, 4},
      {"own key taken", nullptr, true, false, all, 0, 12},
      {"deadlock at the second insert, once", Fail("INSERT", 2, 1213), false, false, all, 0, 7},
      {"conflict at commit, once", Fail("COMMIT", 1, 1213), false, false, all, 0, 7},
      {"deadlock every time", Fail("INSERT", 2, 1213, 100), false, true, before, 3, 0},
      {"connection lost at the own insert", Fail("INSERT", 3, 2013), false, true, before, 3, 0},
      {"connection lost at commit", Fail("COMMIT", 1, 2006), false, true, before, 3, 0},
      {"cluster node not ready at the second insert", Fail("INSERT", 2, 1047), false, true, before,
       3, 0},
      {"cluster node not ready at commit", Fail("COMMIT", 1, 1047), false, true, before, 3, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetPictures(*admin_, {1, 2, 3});
    conn_ = Sandbox::Get().Connect();
    copy_ = std::make_unique<TableCopy>("SimpleDataSet1", *conn_, "pictures", keys_, openings_);
    copy_->Open();
    copy_->Load();
    copy_->AppendRow({int64_t{10}, std::string("ten")}, {true, true});
    copy_->AppendRow({int64_t{11}, std::string("eleven")}, {true, true});
    copy_->Insert();
    copy_->SetField(0, int64_t{4});
    copy_->SetField(1, std::string("own"));
    const uint64_t own = copy_->Post();
    if (c.taken_first) {
      admin_->Execute("INSERT INTO `pictures` VALUES (4, 'other')", {});
    }
    conn_->set_fault_injector(c.fault);
    bool threw = false;
    try {
      dataset::ApplyResult r = copy_->ApplyUpdates(TableCopy::OwnRow{own, 0});
      EXPECT_EQ(r.refused(), 0);
    } catch (const db::Error&) {
      threw = true;
    }
    EXPECT_EQ(threw, c.throws);
    EXPECT_EQ(copy_->change_log().size(), c.pending);
    Rows want = c.committed;
    if (c.taken_first) want.push_back({4, "other"});
    if (c.own_key) want.push_back({c.own_key, "own"});
    std::sort(want.begin(), want.end());
    EXPECT_EQ(ReadPictures(*admin_), want);
    if (c.own_key) {
      EXPECT_EQ(std::get<int64_t>(copy_->rows().back().values[0]), c.own_key);
    }

    // Whatever stayed pending goes through with the next apply, on a connection made anew when
    // the old one was lost.
    conn_->set_fault_injector(nullptr);
    EXPECT_EQ(copy_->ApplyUpdates().refused(), 0);
    EXPECT_TRUE(copy_->change_log().empty());
  }
}

TEST_F(TableCopyTest, ARefusedStatementEndsOnlyItselfAndARowTooLargeIsNotSent) {
  using Rows = std::vector<std::pair<int, std::optional<std::string>>>;
  // A connection made while the server takes at most 1 MiB in one packet.
  const uint64_t configured = admin_->max_allowed_packet();
  admin_->Execute("SET GLOBAL max_allowed_packet = 1048576", {});
  conn_ = Sandbox::Get().Connect();
  admin_->Execute("SET GLOBAL max_allowed_packet = " + std::to_string(configured), {});
  copy_ = std::make_unique<TableCopy>("SimpleDataSet1", *conn_, "pictures", keys_, openings_);
  copy_->Open();
  const std::string too_large((1 << 20) + 1, 'x');
  copy_->AppendRow({int64_t{10}, std::string("ten")}, {true, true});
  copy_->AppendRow({int64_t{2}, std::string("taken")}, {true, true});  // refused: duplicate
  copy_->AppendRow({int64_t{12}, too_large}, {true, true});
  copy_->AppendRow({int64_t{13}, std::string("thirteen")}, {true, true});
  dataset::ApplyResult r = copy_->ApplyUpdates();
  ASSERT_EQ(r.refused(), 2);
  EXPECT_EQ(r.refusals[0].code, 1062u);
  EXPECT_EQ(r.refusals[1].code, 1153u);
  EXPECT_NE(r.refusals[1].message.find("max_allowed_packet"), std::string::npos);
  EXPECT_EQ(copy_->change_log().size(), 2u);
  EXPECT_EQ(ReadPictures(*admin_),
            (Rows{{1, "row1"}, {2, "row2"}, {3, "row3"}, {10, "ten"}, {13, "thirteen"}}));
}

}  // namespace
