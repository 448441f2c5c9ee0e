#include <gtest/gtest.h>

#include <numeric>

#include "picture_store/server_methods.h"
#include "support/sandbox.h"

namespace {

using picture_store::TServerMethods1;
using testing_support::ReadPictures;
using testing_support::ResetPictures;
using testing_support::Sandbox;
using Rows = std::vector<std::pair<int, std::optional<std::string>>>;

class PictureStore : public ::testing::Test {
 protected:
  void SetUp() override {
    admin_ = Sandbox::Get().Connect();
    ResetPictures(*admin_);
  }
  std::unique_ptr<TServerMethods1> NewInstance() {
    return std::make_unique<TServerMethods1>(Sandbox::Get().Params());
  }
  std::vector<int> Keys() {
    std::vector<int> keys;
    for (auto& [k, v] : ReadPictures(*admin_)) keys.push_back(k);
    return keys;
  }
  // A statement counter of one instance's own server session.
  static long long SessionCounter(TServerMethods1& m, const std::string& name) {
    db::Table t = m.SQLConnection1().Select("SHOW SESSION STATUS LIKE '" + name + "'");
    return std::stoll(std::get<std::string>(t.rows.at(0).at(1)));
  }
  std::unique_ptr<db::Connection> admin_;
};

TEST_F(PictureStore, NewKeysAreTheRowCountPlusOneInCallOrder) {
  struct Case {
    std::vector<int> existing;
    std::vector<int> expected_new;
  } cases[] = {
      {{}, {1, 2}},
      {{1, 2, 3}, {4, 5, 6}},
      {{1, 2, 50}, {4, 5}},  // the largest key does not matter, the count does
  };
  for (const Case& c : cases) {
    ResetPictures(*admin_, c.existing);
    auto m = NewInstance();
    for (size_t i = 0; i < c.expected_new.size(); ++i) m->Hello(u"x");
    std::vector<int> want = c.existing;
    want.insert(want.end(), c.expected_new.begin(), c.expected_new.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(Keys(), want);
  }
}

TEST_F(PictureStore, TwoInstancesOnTheSameRowsCollideAndTheRefusedRowIsReported) {
  ResetPictures(*admin_, {1, 2});
  auto a = NewInstance();
  auto b = NewInstance();
  a->Hello(u"from a");
  try {
    b->Hello(u"from b");
    FAIL() << "a refused row was reported as stored";
  } catch (const db::Error& e) {
    EXPECT_NE(std::string(e.what()).find("Duplicate entry '3'"), std::string::npos) << e.what();
    EXPECT_EQ(e.code(), 1062u);
  }
  // The refused row stays pending: b's next call gets key 4, succeeds and sends 3 again.
  long long before = SessionCounter(*b, "Com_stmt_execute");
  b->Hello(u"again from b");
  EXPECT_EQ(SessionCounter(*b, "Com_stmt_execute") - before, 2);
  EXPECT_EQ(b->SimpleDataSet1().change_log().size(), 1u);
  Rows rows = ReadPictures(*admin_);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[2], (std::pair<int, std::optional<std::string>>{3, "from a"}));
  EXPECT_EQ(rows[3], (std::pair<int, std::optional<std::string>>{4, "again from b"}));
  // ApplyUpdates reports what is still refused; once the conflict is gone the row goes through.
  try {
    b->ApplyUpdates();
    FAIL() << "ApplyUpdates reported success with a refused change";
  } catch (const db::Error& e) {
    EXPECT_NE(std::string(e.what()).find("1 of 1 changes were refused"), std::string::npos)
        << e.what();
    EXPECT_NE(std::string(e.what()).find("Duplicate entry '3'"), std::string::npos);
  }
  admin_->Execute("DELETE FROM `pictures` WHERE `Primary_key` = 3", {});
  b->ApplyUpdates();
  EXPECT_TRUE(b->SimpleDataSet1().change_log().empty());
  EXPECT_EQ(ReadPictures(*admin_)[2].second, "from b");
}

TEST_F(PictureStore, HelloStoresTheTextsBytesInTheAnsiCodePage) {
  struct Case {
    std::u16string text;
    std::optional<std::string> stored;
  } cases[] = {
      {u"abc", std::string("abc")},
      {u"", std::nullopt},
      {std::u16string(u"a\0b\0", 4), std::string("a\0b\0", 4)},
      {u"\u20AC\u00E9\u4E2D", std::string("\x80\xE9?")},
  };
  auto m = NewInstance();
  for (const Case& c : cases) m->Hello(c.text);
  Rows rows = ReadPictures(*admin_);
  ASSERT_EQ(rows.size(), std::size(cases));
  for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i].second, cases[i].stored) << i;
}

TEST_F(PictureStore, ApplyUpdatesWithNothingPendingSendsNoStatement) {
  ResetPictures(*admin_, {1});
  auto m = NewInstance();
  const char* counters[] = {"Com_stmt_execute", "Com_begin", "Com_commit", "Com_insert"};
  std::vector<long long> before;
  for (const char* c : counters) before.push_back(SessionCounter(*m, c));
  m->ApplyUpdates();
  m->ApplyUpdates();
  for (size_t i = 0; i < std::size(counters); ++i) {
    EXPECT_EQ(SessionCounter(*m, counters[i]), before[i]) << counters[i];
  }
}

TEST_F(PictureStore, CreationFailureGivesTheDriversMessageAndLeavesNothingOpen) {
  long long connections = testing_support::ConnectionCount(*admin_);
  db::ConnectParams wrong_password = Sandbox::Get().Params();
  wrong_password.password = "not-the-password";
  db::ConnectParams no_server = Sandbox::Get().Params();
  no_server.port = 1;  // nothing listens there
  struct Case {
    db::ConnectParams params;
    const char* message;
    unsigned code;
  } cases[] = {
      {wrong_password, "Access denied for user 'root'", 1045},
      {no_server, "Can't connect to server on '127.0.0.1'", 2002},
  };
  for (const Case& c : cases) {
    try {
      TServerMethods1 m(c.params);
      ADD_FAILURE() << "created an instance";
    } catch (const db::Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
      EXPECT_EQ(e.code(), c.code) << e.what();
    }
  }
  EXPECT_EQ(testing_support::ConnectionCount(*admin_), connections);
}

TEST_F(PictureStore, ATableWithoutItsColumnsOrWithRequiredColumnsFailsTheAppend) {
  struct Case {
    const char* alter;
    const char* undo;
    const char* message;
  } cases[] = {
      {"ALTER TABLE `pictures` CHANGE `Picture` `Pic` LONGBLOB NULL",
       "ALTER TABLE `pictures` CHANGE `Pic` `Picture` LONGBLOB NULL",
       "SimpleDataSet1: Field 'Picture' not found"},
      {"ALTER TABLE `pictures` ADD COLUMN `Extra` INT NOT NULL",
       "ALTER TABLE `pictures` DROP COLUMN `Extra`", "Field 'Extra' must have a value"},
  };
  for (const Case& c : cases) {
    admin_->Execute(c.alter, {});
    {
      auto m = NewInstance();
      for (int attempt = 0; attempt < 2; ++attempt) {  // the next call fails the same way
        try {
          m->Hello(u"x");
          ADD_FAILURE() << c.message;
        } catch (const rtl::Exception& e) {
          EXPECT_EQ(std::string(e.what()), c.message);
          EXPECT_EQ(e.class_name(), "EDatabaseError");
        }
      }
    }
    admin_->Execute(c.undo, {});
    EXPECT_TRUE(Keys().empty());
  }
}

TEST_F(PictureStore, AnInstanceDoesNotSeeRowsStoredByAnotherOne) {
  auto a = NewInstance();
  auto b = NewInstance();
  a->Hello(u"a");
  EXPECT_EQ(a->SimpleDataSet1().RecordCount(), 1);
  EXPECT_EQ(b->SimpleDataSet1().RecordCount(), 0);
  EXPECT_EQ(NewInstance()->SimpleDataSet1().RecordCount(), 1);
}

}  // namespace
