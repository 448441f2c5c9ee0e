#include "dataset/table_copy.h"

#include <gtest/gtest.h>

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
    copy_ = std::make_unique<TableCopy>("SimpleDataSet1", *conn_, "pictures");
    copy_->Open();
  }
  const dataset::Row& RowWithKey(int64_t key) {
    for (const auto& r : copy_->rows()) {
      if (!r.deleted && std::get<int64_t>(r.values[0]) == key) return r;
    }
    throw std::runtime_error("no row");
  }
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

}  // namespace
