// Prepared statements that return rows, and a row held to be read in slices.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/connection.h"
#include "support/sandbox.h"

namespace {

using testing_support::Sandbox;

// The product repeats every 256 bytes; i >> 9 changes the pattern after each 512, so neighbouring
// blocks differ: byte 0 is 0 and byte 512 is 1.
std::string Bytes(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131) ^ (i >> 9));
  return s;
}

// Execute takes pointers to the values, so the key needs a named local that lives through the
// call.
void Store(db::Connection& c, int key, const db::Value& picture) {
  db::Value k = int64_t{key};
  c.Execute("INSERT INTO pictures (Primary_key, Picture) VALUES (?, ?)", {&k, &picture},
            {false, true});
}

TEST(Fetch, ReturnsEachColumnAsItsValueWithParametersBound) {
  auto c = Sandbox::Get().Connect();
  testing_support::ResetPictures(*c, {});
  const std::string large = Bytes(3 << 20);
  Store(*c, 1, std::string("abc"));
  Store(*c, 2, std::monostate{});
  Store(*c, 3, large);
  Store(*c, -4, std::string(""));
  // Descending order puts the keys at 3, 2, 1, -4, which is how the row numbers below map to the
  // stored pictures.
  const db::Table t = c->Fetch(
      "SELECT Primary_key, LENGTH(Picture), Picture FROM pictures WHERE Primary_key < ? ORDER BY "
      "Primary_key DESC LIMIT ?",
      {int64_t{100}, int64_t{10}});
  ASSERT_EQ(t.rows.size(), 4u);
  ASSERT_EQ(t.columns.size(), 3u);
  EXPECT_EQ(std::get<int64_t>(t.rows[0][0]), 3);
  EXPECT_EQ(std::get<int64_t>(t.rows[0][1]), static_cast<int64_t>(large.size()));
  // Compared inside EXPECT_TRUE so that a failure does not print 3 MiB.
  EXPECT_TRUE(std::get<std::string>(t.rows[0][2]) == large);
  EXPECT_TRUE(db::IsNull(t.rows[1][1]));
  EXPECT_TRUE(db::IsNull(t.rows[1][2]));
  EXPECT_EQ(std::get<std::string>(t.rows[2][2]), "abc");
  EXPECT_EQ(std::get<int64_t>(t.rows[3][0]), -4);
  // An empty picture comes back as an empty string, distinct from the null of key 2.
  EXPECT_EQ(std::get<std::string>(t.rows[3][2]), "");
  // A value that would be SQL is only a value.
  EXPECT_TRUE(
      c->Fetch("SELECT Primary_key FROM pictures WHERE Picture = ?", {std::string("x' OR '1'='1")})
          .rows.empty());
}

TEST(HoldRow, GivesTheValueInSlicesAndTheConnectionServesAgainAfter) {
  auto c = Sandbox::Get().Connect();
  testing_support::ResetPictures(*c, {});
  // 17 bytes more than five slices of 1 MiB, so the last read asks for more than is left.
  const std::string large = Bytes((5 << 20) + 17);
  Store(*c, 1, large);
  Store(*c, 2, std::monostate{});
  const std::string sql = "SELECT Picture FROM pictures WHERE Primary_key = ?";

  const std::optional<uint64_t> length = c->HoldRow(sql, {int64_t{1}});
  ASSERT_EQ(length, large.size());
  EXPECT_FALSE(c->Reusable());  // not while the row is held
  std::string back, piece;
  // Moves on by what was read, not by what was asked for; the assertion keeps an empty piece from
  // looping for ever.
  for (uint64_t at = 0; at < *length; at += piece.size()) {
    c->ReadHeld(at, 1 << 20, piece);
    ASSERT_FALSE(piece.empty());
    back += piece;
  }
  EXPECT_TRUE(back == large);
  c->ReadHeld(*length, 10, piece);
  EXPECT_TRUE(piece.empty());
  c->ReleaseHeld();
  EXPECT_TRUE(c->Reusable());

  EXPECT_FALSE(c->HoldRow(sql, {int64_t{2}}));   // null
  EXPECT_FALSE(c->HoldRow(sql, {int64_t{99}}));  // no row
  // Another statement lets go of a held row first.
  ASSERT_TRUE(c->HoldRow(sql, {int64_t{1}}));
  // Runs without ReleaseHeld before it. The count is 2 because COUNT(*) includes the row whose
  // picture is null.
  EXPECT_EQ(c->Fetch("SELECT COUNT(*) FROM pictures", {}).rows.at(0).at(0), db::Value(int64_t{2}));
}

}  // namespace
