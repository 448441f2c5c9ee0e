#include "db/connection.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/sandbox.h"

namespace {

using testing_support::GlobalStatus;
using testing_support::Sandbox;

// A statement waits as long as the settings say, and by default less than a client's 30 s.
TEST(ConnectParams, TheDatabaseTimeoutsComeFromTheSettings) {
  const db::ConnectParams defaults = db::FromSettings(settings::Parse("", "t.conf"));
  EXPECT_LT(defaults.read_timeout_s, 30u);
  EXPECT_LT(defaults.write_timeout_s, 30u);
  const db::ConnectParams set = db::FromSettings(settings::Parse(
      "[database]\nread_timeout_seconds = 7\nwrite_timeout_seconds = 9\n", "t.conf"));
  EXPECT_EQ(set.read_timeout_s, 7u);
  EXPECT_EQ(set.write_timeout_s, 9u);
}

TEST(PreparedStatements, AConnectionKeepsAFewOpenAndEveryShapeStillRuns) {
  auto admin = Sandbox::Get().Connect();
  auto c = Sandbox::Get().Connect();
  constexpr int kColumns = 6;
  c->Execute(
      "CREATE TEMPORARY TABLE `shapes` (`k` INT PRIMARY KEY, `c0` INT, `c1` INT, "
      "`c2` INT, `c3` INT, `c4` INT, `c5` INT)",
      {});
  c->Execute("INSERT INTO `shapes` (`k`) VALUES (1)", {});
  const long long before = GlobalStatus(*admin, "Prepared_stmt_count");
  // Every non-empty set of columns is a statement of its own: 63 shapes, about twice what is
  // kept. The second round prepares again what the first one closed.
  for (int round = 0; round < 2; ++round) {
    for (int set = 1; set < (1 << kColumns); ++set) {
      std::string sql = "UPDATE `shapes` SET ";
      std::vector<db::Value> values;
      for (int col = 0; col < kColumns; ++col) {
        if (!(set & (1 << col))) continue;
        if (!values.empty()) sql += ", ";
        sql += "`c" + std::to_string(col) + "` = ?";
        values.emplace_back(int64_t{set * 10 + round});
      }
      sql += " WHERE `k` = ?";
      values.emplace_back(int64_t{1});
      std::vector<const db::Value*> params;
      for (const db::Value& v : values) params.push_back(&v);
      ASSERT_EQ(c->Execute(sql, params), 1u) << sql;
      ASSERT_LE(GlobalStatus(*admin, "Prepared_stmt_count") - before,
                static_cast<long long>(db::Connection::kMaxStatements))
          << sql;
    }
  }
  // The last statement set every column.
  db::Table t = c->Select("SELECT `c0`, `c5` FROM `shapes`");
  ASSERT_EQ(t.rows.size(), 1u);
  EXPECT_EQ(t.rows[0][0], db::Value(int64_t{631}));
  EXPECT_EQ(t.rows[0][1], db::Value(int64_t{631}));
}

}  // namespace
