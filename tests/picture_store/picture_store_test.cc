#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <numeric>
#include <set>
#include <thread>

#include "picture_store/server_methods.h"
#include "support/sandbox.h"

namespace {

using picture_store::TServerMethods1;
using testing_support::ReadPictures;
using testing_support::RefuseInserts;
using testing_support::ResetPictures;
using testing_support::Sandbox;
using Rows = std::vector<std::pair<int, std::optional<std::string>>>;

class PictureStore : public ::testing::Test {
 protected:
  void SetUp() override {
    admin_ = Sandbox::Get().Connect();
    ResetPictures(*admin_);
    openings_.StartReading(Sandbox::Get().Params());
  }
  /// Puts the table as `keys` say, behind the instances' back, and reads the kept row count
  /// again as the server does after another writer.
  void ResetTable(const std::vector<int>& keys = {}) {
    ResetPictures(*admin_, keys);
    openings_.ReadNow();
  }
  /// An instance of this test's server: every one shares its accumulators, keys and openings.
  std::unique_ptr<TServerMethods1> NewInstance() {
    return std::make_unique<TServerMethods1>(
        Sandbox::Get().Params(), picture_store::PictureShared{uploads_, keys_, openings_});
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
  picture_store::Uploads uploads_;
  dataset::KeyBook keys_;
  dataset::TableOpenings openings_;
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
    ResetTable(c.existing);
    auto m = NewInstance();
    for (size_t i = 0; i < c.expected_new.size(); ++i) m->Hello(u"x");
    std::vector<int> want = c.existing;
    want.insert(want.end(), c.expected_new.begin(), c.expected_new.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(Keys(), want);
  }
}

TEST_F(PictureStore, InstancesOnTheSameTableStoreEveryRowOnceUnderDistinctKeys) {
  for (int instances : {2, 10}) {
    SCOPED_TRACE(instances);
    ResetTable({1, 2});
    std::vector<std::unique_ptr<TServerMethods1>> made;
    for (int i = 0; i < instances; ++i) made.push_back(NewInstance());
    // Every instance reads two rows and picks key 3 first; the calls interleave.
    std::multiset<std::string> sent;
    for (int round = 0; round < 3; ++round) {
      for (int i = 0; i < instances; ++i) {
        const std::string text = std::to_string(i) + "/" + std::to_string(round);
        made[i]->Hello(rtl::Text(text.begin(), text.end()));
        sent.insert(text);
        EXPECT_TRUE(made[i]->SimpleDataSet1().change_log().empty());
      }
    }
    Rows rows = ReadPictures(*admin_);
    ASSERT_EQ(rows.size(), 2 + sent.size());
    std::multiset<std::string> stored;
    for (size_t k = 2; k < rows.size(); ++k) stored.insert(rows[k].second.value_or(""));
    EXPECT_EQ(stored, sent);
    EXPECT_EQ(rows[2], (std::pair<int, std::optional<std::string>>{3, "0/0"}));
    // Keys the process stored itself are not tried first: one INSERT a call, none refused.
    long long inserts = 0;
    for (auto& m : made) inserts += SessionCounter(*m, "Com_insert");
    EXPECT_EQ(inserts, static_cast<long long>(sent.size()));
  }
}

TEST_F(PictureStore, AFailedStoreLeavesNothingBehindAndTheNextCallStoresOnlyItsOwnRow) {
  struct Case {
    const char* name;
    std::function<void(TServerMethods1&)> fault;
    std::function<void()> mend;
    unsigned code;
  } cases[] = {
      {"the database refuses the row", [&](TServerMethods1&) { RefuseInserts(*admin_, true); },
       [&] { RefuseInserts(*admin_, false); }, 1644},
      {"the connection was lost",
       [&](TServerMethods1& m) {
         admin_->Execute("KILL " + std::to_string(m.SQLConnection1().server_thread_id()), {});
       },
       [] {}, 0},
      {"a deadlock every time",
       [](TServerMethods1& m) {
         m.SQLConnection1().set_fault_injector([](std::string_view sql) {
           return sql.substr(0, 6) == "INSERT"
                      ? std::optional<db::InjectedFault>({1213, "Deadlock found"})
                      : std::nullopt;
         });
       },
       [] {}, 1213},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetTable({1});
    auto m = NewInstance();
    c.fault(*m);
    try {
      m->Hello(u"lost");
      ADD_FAILURE() << "reported as stored";
    } catch (const db::Error& e) {
      if (c.code) {
        EXPECT_EQ(e.code(), c.code) << e.what();
      }
    }
    EXPECT_TRUE(m->SimpleDataSet1().change_log().empty());
    EXPECT_EQ(m->SimpleDataSet1().RecordCount(), 1);
    c.mend();
    m->SQLConnection1().set_fault_injector(nullptr);
    m->Hello(u"kept");
    EXPECT_EQ(ReadPictures(*admin_), (Rows{{1, "row1"}, {2, "kept"}}));
  }
}

TEST_F(PictureStore, ARowLargerThanTheServerTakesFailsClearlyAndTheInstanceCarriesOn) {
  const uint64_t configured = admin_->max_allowed_packet();
  admin_->Execute("SET GLOBAL max_allowed_packet = 1048576", {});
  auto m = NewInstance();
  admin_->Execute("SET GLOBAL max_allowed_packet = " + std::to_string(configured), {});
  try {
    m->AppendPictureRow(std::string(2 << 20, 'x'));
    ADD_FAILURE() << "reported as stored";
  } catch (const db::Error& e) {
    EXPECT_EQ(e.code(), 1153u);
    EXPECT_NE(std::string(e.what()).find("max_allowed_packet"), std::string::npos) << e.what();
  }
  m->Hello(u"small");
  EXPECT_EQ(ReadPictures(*admin_), (Rows{{1, "small"}}));
}

TEST_F(PictureStore, MakingAnInstanceAndStoringReadNoPictureBytes) {
  // Three rows of 2 MiB: an instance that read them would have had 6 MiB sent to it.
  ResetTable();
  for (int k = 1; k <= 3; ++k) {
    admin_->Execute("INSERT INTO `pictures` VALUES (?, ?)",
                    {int64_t{k}, std::string(2 << 20, static_cast<char>('a' + k))}, {false, true});
  }
  auto lazy = NewInstance();
  lazy->Hello(u"four");
  EXPECT_LT(SessionCounter(*lazy, "Bytes_sent"), 64 * 1024);
  EXPECT_EQ(lazy->SimpleDataSet1().HeldBytes(), 0u);

  // A provider read then gives what an instance that reads its rows at once gives.
  auto eager = NewInstance();
  eager->SimpleDataSet1().Load();
  auto packet = [](TServerMethods1& m) {
    int32_t recs = 0;
    rtl::OleVariant params, owner;
    rtl::OleVariant v = m.AS_GetRecords(u"DataSetProvider1", -1, recs, 0, u"", params, owner);
    EXPECT_EQ(recs, 4);
    return v.array->bytes;
  };
  const std::string from_lazy = packet(*lazy);
  EXPECT_GT(from_lazy.size(), 6u << 20);
  EXPECT_EQ(from_lazy, packet(*eager));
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
  ResetTable({1});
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

// What a client sees of a failed connection names neither the host nor the user; the driver's
// own text stays with the error for the server's log.
TEST_F(PictureStore, CreationFailureTellsNoDeploymentDetailAndLeavesNothingOpen) {
  long long connections = testing_support::ConnectionCount(*admin_);
  db::ConnectParams wrong_password = Sandbox::Get().Params();
  wrong_password.password = "not-the-password";
  db::ConnectParams no_server = Sandbox::Get().Params();
  no_server.port = 1;  // nothing listens there
  struct Case {
    db::ConnectParams params;
    const char* detail;
    unsigned code;
  } cases[] = {
      {wrong_password, "Access denied for user 'root'", 1045},
      {no_server, "Can't connect to server on '127.0.0.1'", 2002},
  };
  for (const Case& c : cases) {
    try {
      TServerMethods1 m(c.params, {uploads_, keys_, openings_});
      ADD_FAILURE() << "created an instance";
    } catch (const db::Error& e) {
      EXPECT_EQ(std::string(e.what()), db::kUnavailableText);
      EXPECT_NE(e.detail().find(c.detail), std::string::npos) << e.detail();
      EXPECT_EQ(e.code(), c.code) << e.detail();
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
    openings_.ReadNow();  // the columns read again, as they are a second after the change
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

// Instances made within a second of one another take the columns the first of them read; a
// statement the database refuses for columns it does not have fails its call, stores nothing and
// makes the next instance read them.
TEST_F(PictureStore, AChangeOfColumnsIsSeenOnceAStatementFailsForIt) {
  NewInstance();  // reads the columns
  admin_->Execute("ALTER TABLE `pictures` CHANGE `Picture` `Pic` LONGBLOB NULL", {});
  try {
    auto before = NewInstance();
    try {
      before->Hello(u"x");  // sent with the columns read before: the database refuses the row
      ADD_FAILURE() << "stored with a column the table no longer has";
    } catch (const db::Error& e) {
      EXPECT_EQ(e.code(), db::code::kUnknownColumn) << e.what();
    }
    EXPECT_TRUE(Keys().empty());
    auto after = NewInstance();
    try {
      after->Hello(u"x");
      ADD_FAILURE() << "stored with a column the table no longer has";
    } catch (const rtl::Exception& e) {
      EXPECT_EQ(std::string(e.what()), "SimpleDataSet1: Field 'Picture' not found");
    }
  } catch (...) {
    admin_->Execute("ALTER TABLE `pictures` CHANGE `Pic` `Picture` LONGBLOB NULL", {});
    throw;
  }
  admin_->Execute("ALTER TABLE `pictures` CHANGE `Pic` `Picture` LONGBLOB NULL", {});
  openings_.ReadNow();
  EXPECT_TRUE(Keys().empty());
}

// Instances made at the same moment share the reading of the table's count, and still each
// counts every row stored before it was made: other threads keep making instances (so a count
// is nearly always under way) while this one stores a row and at once makes the next instance.
TEST_F(PictureStore, InstancesMadeAtOnceEachCountEveryRowStoredBeforeThem) {
  ResetTable({1, 2, 3});
  std::atomic<bool> stop{false};
  std::atomic<int> made{0};
  std::vector<std::thread> others;
  for (int i = 0; i < 6; ++i) {
    others.emplace_back([&] {
      while (!stop) {
        NewInstance();
        ++made;
      }
    });
  }
  auto m = NewInstance();
  for (int stored = 3; stored < 43; ++stored) {
    ASSERT_EQ(m->SimpleDataSet1().RecordCount(), stored);
    m->Hello(u"x");
    m = NewInstance();
  }
  stop = true;
  for (std::thread& t : others) t.join();
  EXPECT_GT(made, 0);
  std::vector<int> want(43);
  std::iota(want.begin(), want.end(), 1);
  EXPECT_EQ(Keys(), want);
}

// Where the key is not declared unique the database takes a key twice, and the instances keep
// the keys their row counts give: both store N + 1, as two clients always did.
TEST_F(PictureStore, OnATableWithoutAPrimaryKeyEachInstanceKeepsItsOwnKeys) {
  ResetTable({1, 2});
  admin_->Execute("ALTER TABLE `pictures` DROP PRIMARY KEY", {});
  std::vector<int> keys;
  try {
    auto a = NewInstance();
    auto b = NewInstance();
    a->Hello(u"a");
    b->Hello(u"b");
    a->Hello(u"a2");
    keys = Keys();
  } catch (...) {
    ADD_FAILURE() << "a call failed";
  }
  ResetTable();
  admin_->Execute("ALTER TABLE `pictures` ADD PRIMARY KEY (`Primary_key`)", {});
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<int>{1, 2, 3, 3, 4}));
}

TEST_F(PictureStore, AnInstanceDoesNotSeeRowsStoredByAnotherOne) {
  auto a = NewInstance();
  auto b = NewInstance();
  a->Hello(u"a");
  EXPECT_EQ(a->SimpleDataSet1().RecordCount(), 1);
  EXPECT_EQ(b->SimpleDataSet1().RecordCount(), 0);
  EXPECT_EQ(NewInstance()->SimpleDataSet1().RecordCount(), 1);
}

TEST_F(PictureStore, AProviderOfAnotherNameIsRefusedNamingItCutTo256Characters) {
  auto m = NewInstance();
  struct Case {
    std::u16string name;
    std::string message;
  } cases[] = {
      {u"Other", "Provider not exported: Other"},
      {u"DataSetProvider", "Provider not exported: DataSetProvider"},
      {u"DataSetProvider\u00E9", "Provider not exported: DataSetProvider\xC3\xA9"},
      {std::u16string(1 << 20, u'p'),
       "Provider not exported: " + std::string(256, 'p') + "\xE2\x80\xA6"},
  };
  for (const Case& c : cases) {
    int32_t recs = 0;
    rtl::OleVariant params, owner;
    try {
      m->AS_GetRecords(c.name, -1, recs, 0, u"", params, owner);
      ADD_FAILURE() << c.message;
    } catch (const rtl::Exception& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
  int32_t recs = 0;
  rtl::OleVariant params, owner;
  EXPECT_NO_THROW(m->AS_GetRecords(u"datasetPROVIDER1", -1, recs, 0, u"", params, owner));
}

}  // namespace
