// The row count the process keeps per table: taken by new instances with no statement, moved by
// this process's own commits, read again in the background when another writer shows.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "picture_store/server_methods.h"
#include "support/sandbox.h"
#include "support/wait.h"

namespace {

using picture_store::TServerMethods1;
using testing_support::ReadPictures;
using testing_support::RefuseInserts;
using testing_support::ResetPictures;
using testing_support::Sandbox;

class RowCount : public ::testing::Test {
 protected:
  void SetUp() override {
    admin_ = Sandbox::Get().Connect();
    ResetPictures(*admin_, {1, 2, 3});
    table_ = admin_->target() + "/pictures";
    openings_.StartReading(Sandbox::Get().Params());
  }
  std::unique_ptr<TServerMethods1> NewInstance() {
    return std::make_unique<TServerMethods1>(
        Sandbox::Get().Params(), picture_store::PictureShared{uploads_, keys_, openings_});
  }
  int64_t Counted() {
    return std::get<int64_t>(admin_->Select("SELECT COUNT(*) FROM `pictures`").rows.at(0).at(0));
  }
  int64_t Kept() { return openings_.Count(table_).value_or(-1); }
  static long long SessionCounter(TServerMethods1& m, const std::string& name) {
    db::Table t = m.SQLConnection1().Select("SHOW SESSION STATUS LIKE '" + name + "'");
    return std::stoll(std::get<std::string>(t.rows.at(0).at(1)));
  }
  /// The key the next Hello of a new instance stores under.
  int NextKeyOfANewInstance() {
    std::set<int> before;
    for (auto& [k, v] : ReadPictures(*admin_)) before.insert(k);
    NewInstance()->Hello(u"probe");
    for (auto& [k, v] : ReadPictures(*admin_)) {
      if (!before.contains(k)) return k;
    }
    return 0;
  }
  /// Deletes the row of `key` through an instance's copy, as a provider delta does.
  static void DeleteThrough(TServerMethods1& m, int key) {
    dataset::TableCopy& copy = m.SimpleDataSet1();
    for (const dataset::Row& r : copy.rows()) {
      if (!r.deleted && std::get<int64_t>(r.values[0]) == key) {
        copy.DeleteRow(r);
        break;
      }
    }
    ASSERT_EQ(copy.ApplyUpdates().refused(), 0);
  }

  std::unique_ptr<db::Connection> admin_;
  std::string table_;
  picture_store::Uploads uploads_;
  dataset::KeyBook keys_;
  dataset::TableOpenings openings_;
};

TEST_F(RowCount, ANewInstanceTakesTheKeptCountWithNoStatementAndEveryCommitMovesIt) {
  auto first = NewInstance();  // counts the table
  EXPECT_EQ(Kept(), 3);
  auto second = NewInstance();
  // Each instance's connection is its own: the first read the columns and the count, the
  // second nothing (it takes the columns the first read a moment ago).
  EXPECT_EQ(SessionCounter(*first, "Com_select"), 2);
  EXPECT_EQ(SessionCounter(*second, "Com_select"), 0);

  // Stores and deletes from several instances, one at a time: after each commit the kept count
  // is what the database counts, and each new instance's first key is that count + 1.
  first->Hello(u"a");  // key 4
  EXPECT_EQ(Kept(), Counted());
  second->Hello(u"b");  // key 5: 4 is taken by this process
  EXPECT_EQ(Kept(), Counted());
  DeleteThrough(*first, 2);
  EXPECT_EQ(Kept(), 4);
  EXPECT_EQ(Kept(), Counted());
  // Rows 1, 3, 4, 5: a fresh count gives 4, so key 5 first, taken, then the next free one.
  auto third = NewInstance();
  EXPECT_EQ(third->SimpleDataSet1().RecordCount(), 4);
  third->Hello(u"c");
  EXPECT_EQ(Kept(), Counted());
  EXPECT_EQ(ReadPictures(*admin_).back().first, 6);
}

// Commits land out of key order while a call with a lower key is still under way: a later
// instance's first key is then a row already stored, which the book passes over instead of the
// database refusing an INSERT of it.
TEST_F(RowCount, ARowStoredAheadOfALowerKeyUnderWayCostsNoRefusedInsert) {
  auto first = NewInstance();  // counts rows 1, 2, 3
  // Key 4 is being sent by a call that has not committed yet.
  dataset::KeyClaim under_way(keys_, table_, keys_.Claim(table_, 4, keys_.Now()));
  first->Hello(u"ahead");  // stored under 5
  EXPECT_EQ(Kept(), 4);
  auto late = NewInstance();  // takes the count 4, so key 5 comes first
  late->Hello(u"late");
  EXPECT_EQ(SessionCounter(*late, "Com_insert"), 1);
  EXPECT_EQ(ReadPictures(*admin_).back(), (std::pair<int, std::optional<std::string>>{6, "late"}));
}

TEST_F(RowCount, InstancesMadeAtOnceWhileOthersStoreAndDeleteKeepEveryKeyDistinct) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 3;
  ResetPictures(*admin_, {});
  openings_.ReadNow();
  std::mutex sent_mutex;
  std::multiset<std::string> sent;
  std::atomic<int> deleted{0};
  std::atomic<int> failures{0};
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        try {
          // Each thread makes a new instance (as a REST request does) for every store; every
          // third thread also deletes a row it reads.
          for (int i = 0; i < 4; ++i) {
            auto m = NewInstance();
            const std::string text =
                std::to_string(round) + "/" + std::to_string(t) + "/" + std::to_string(i);
            m->Hello(rtl::Text(text.begin(), text.end()));
            {
              std::lock_guard lock(sent_mutex);
              sent.insert(text);
            }
            if (t % 3 == 0 && i == 1) {
              dataset::TableCopy& copy = m->SimpleDataSet1();
              for (const dataset::Row& r : copy.rows()) {
                if (r.deleted || !std::holds_alternative<std::string>(r.values[1])) continue;
                if (std::get<std::string>(r.values[1]) != text) continue;
                copy.DeleteRow(r);
                break;
              }
              if (copy.ApplyUpdates().refused() == 0) {
                ++deleted;
                std::lock_guard lock(sent_mutex);
                sent.erase(sent.find(text));
              }
            }
          }
        } catch (const std::exception& e) {
          ++failures;
          ADD_FAILURE() << e.what();
        }
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    // Every row stored once (the table's key is unique, so no key was given twice), and the
    // kept count exact once every commit is in.
    auto rows = ReadPictures(*admin_);
    std::multiset<std::string> stored;
    for (auto& [k, v] : rows) stored.insert(v.value_or(""));
    EXPECT_EQ(stored, sent);
    EXPECT_EQ(Kept(), Counted());
  }
  EXPECT_EQ(deleted.load(), kRounds * ((kThreads + 2) / 3));
  // No other writer: no background read was needed to keep it exact.
  EXPECT_EQ(Kept(), static_cast<int64_t>(sent.size()));
}

TEST_F(RowCount, SingleClientKeysAreTheFreshCountPlusOne) {
  // As a client on its own sees them, whatever instances come and go between its calls.
  struct Case {
    std::vector<int> existing;
    std::vector<int> expected_new;
  } cases[] = {
      {{}, {1, 2, 3}},
      {{1, 2, 3}, {4, 5, 6}},
      {{1, 2, 50}, {4, 5}},
  };
  for (const Case& c : cases) {
    ResetPictures(*admin_, c.existing);
    openings_.ReadNow();  // the table was changed behind this process's back
    std::vector<int> got;
    for (size_t i = 0; i < c.expected_new.size(); ++i) got.push_back(NextKeyOfANewInstance());
    EXPECT_EQ(got, c.expected_new);
  }
}

TEST_F(RowCount, AnotherWritersRowsFailNoCallAndKeysReturnToTheCountAfterTheNextRead) {
  auto m = NewInstance();
  m->Hello(u"mine");  // key 4; kept count 4
  // Another client stores the keys this process would give next.
  admin_->Execute("INSERT INTO `pictures` VALUES (5, 'other'), (6, 'other'), (7, 'other')", {});
  EXPECT_EQ(Kept(), 4);  // nothing of theirs is seen on a call's path
  const uint64_t reads = openings_.reads();

  // No call fails: the taken key moves the row to the next free one, and shows the other writer.
  NewInstance()->Hello(u"after");
  EXPECT_EQ(ReadPictures(*admin_).back(), (std::pair<int, std::optional<std::string>>{8, "after"}));

  // The background read that the taken key asked for: then keys are the count + 1 again.
  EXPECT_TRUE(testing_support::Eventually([&] { return openings_.reads() > reads; },
                                          std::chrono::seconds(30)))
      << openings_.last_failure();
  EXPECT_EQ(Kept(), 8);
  EXPECT_EQ(NextKeyOfANewInstance(), 9);

  // Another writer's deletes leave the kept count high: keys skip (no call fails) until the
  // next read, after which they are the count + 1 again.
  admin_->Execute("DELETE FROM `pictures` WHERE `Primary_key` >= 7", {});
  EXPECT_EQ(NextKeyOfANewInstance(), 10);
  admin_->Execute("DELETE FROM `pictures` WHERE `Primary_key` = 10", {});
  openings_.ReadNow();
  EXPECT_EQ(Kept(), 6);
  EXPECT_EQ(NextKeyOfANewInstance(), 7);
  EXPECT_EQ(Kept(), Counted());
}

TEST_F(RowCount, AFailedOrRolledBackChangeDoesNotMoveTheCount) {
  auto m = NewInstance();
  ASSERT_EQ(Kept(), 3);
  // The database refuses the row.
  RefuseInserts(*admin_, true);
  EXPECT_THROW(m->Hello(u"refused"), db::Error);
  RefuseInserts(*admin_, false);
  EXPECT_EQ(Kept(), 3);

  // A transaction that fails at its COMMIT, or that the server rolls back at a statement.
  struct Case {
    const char* name;
    const char* fails;
    unsigned code;
  } cases[] = {
      {"connection lost at commit", "COMMIT", 2013},
      {"deadlock every time", "INSERT", 1213},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dataset::TableCopy& copy = m->SimpleDataSet1();
    copy.AppendRow({int64_t{20}, std::string("twenty")}, {true, true});
    copy.AppendRow({int64_t{21}, std::string("twenty-one")}, {true, true});
    m->SQLConnection1().set_fault_injector(
        [&c](std::string_view sql) -> std::optional<db::InjectedFault> {
          if (sql.rfind(c.fails, 0) != 0) return std::nullopt;
          return db::InjectedFault{c.code, "injected"};
        });
    EXPECT_THROW(copy.ApplyUpdates(), db::Error);
    m->SQLConnection1().set_fault_injector(nullptr);
    EXPECT_EQ(Kept(), 3);
    EXPECT_EQ(Counted(), 3);
    // Once it goes through, both rows count.
    EXPECT_EQ(copy.ApplyUpdates().refused(), 0);
    EXPECT_EQ(Kept(), 5);
    admin_->Execute("DELETE FROM `pictures` WHERE `Primary_key` > 3", {});
    openings_.ReadNow();
    ASSERT_EQ(Kept(), 3);
  }

  // An UPDATE matching more than one row rolls the transaction back: the delete with it does
  // not count.
  admin_->Execute("ALTER TABLE `pictures` DROP PRIMARY KEY", {});
  admin_->Execute("INSERT INTO `pictures` VALUES (3, 'row3')", {});
  openings_.ReadNow();
  ASSERT_EQ(Kept(), 4);
  auto k = NewInstance();
  dataset::TableCopy& copy = k->SimpleDataSet1();
  const dataset::Row* one = nullptr;
  const dataset::Row* three = nullptr;
  for (const dataset::Row& r : copy.rows()) {
    const int64_t key = std::get<int64_t>(r.values[0]);
    if (key == 1) one = &r;
    if (key == 3 && !three) three = &r;
  }
  ASSERT_TRUE(one && three);
  copy.DeleteRow(*one);
  auto values = three->values;
  values[1] = std::string("changed");
  copy.ModifyRow(*three, values);
  dataset::ApplyResult r = copy.ApplyUpdates();
  EXPECT_EQ(r.refused(), 2);
  EXPECT_EQ(Kept(), 4);
  EXPECT_EQ(Counted(), 4);
  admin_->Execute("DELETE FROM `pictures` WHERE `Primary_key` = 3 LIMIT 1", {});
  admin_->Execute("ALTER TABLE `pictures` ADD PRIMARY KEY (`Primary_key`)", {});
}

}  // namespace
