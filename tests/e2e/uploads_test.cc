// Variant and accumulated uploads over the DBX protocol: the real program, the sandbox MariaDB
// and our DBX client.
#include <gtest/gtest.h>

#include "e2e/program_test.h"
#include "support/dbx_client.h"
#include "support/sandbox.h"
#include "support/server_process.h"

namespace {

using datasnap::Value;
using testing_support::DbxClient;
using testing_support::DbxResult;
using testing_support::ReadPictures;
using testing_support::ResetPictures;
using testing_support::Sandbox;
using testing_support::ServerProcess;

// Byte i is (i * 131 + seed + i / 4093) mod 256, so Pattern(n, 1) begins 1, 132, 7. Without the i
// / 4093 term the bytes would repeat every 256; the extra step after each 4093 bytes helps a
// dropped, repeated or swapped block show up in a comparison.
std::string Pattern(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed + i / 4093) & 0xFF);
  return s;
}

class Uploads : public e2e::ProgramTest {
 protected:
  // Each test starts from an empty table, which the row counts below rely on. Tests that gather
  // pieces zero the accumulator themselves.
  void SetUp() override { ResetTable({}); }
  // Every call opens a connection of its own, so a test can play several clients by calling it
  // more than once.
  std::unique_ptr<DbxClient> NewClient() {
    auto c = std::make_unique<DbxClient>(server_->tcp_port(), std::chrono::seconds(60));
    c->Start();
    return c;
  }
};

TEST_F(Uploads, DataInsertOfTheVariantForms) {
  auto c = NewClient();
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  struct Case {
    Value v;
    bool ok;
    // Nullopt means a row whose picture is NULL, not a missing row: an empty byte array and an
    // Empty variant both still insert one. Refused cases leave this field unread.
    std::optional<std::string> stored;
    const char* message;
  } cases[] = {
      {rtl::OleVariant::ByteArray("\x89PNG\r", 1), true, std::string("\x89PNG\r"), ""},
      {rtl::OleVariant::ByteArray(all), true, all, ""},
      {rtl::OleVariant::ByteArray(""), true, std::nullopt, ""},
      {rtl::OleVariant::Empty(), true, std::nullopt, ""},
      {rtl::OleVariant::Null(),
       false,
       {},
       "Remote error: Could not convert variant of type (Null) into type (OleStr)"},
      {rtl::OleVariant::Integer(5), false, {}, "Remote error: Invalid argument"},
  };
  // Counts accepted calls only and is compared after every case, so a refused call that still
  // wrote a row fails at once. The six cases end at four rows.
  size_t rows = 0;
  for (const Case& k : cases) {
    DbxResult r = c->Call("TServerMethods1.DataInsert", {k.v});
    EXPECT_EQ(r.ok, k.ok) << r.error.message;
    if (k.ok) {
      ++rows;
      EXPECT_EQ(LastPicture(), k.stored);
    } else {
      EXPECT_EQ(r.error.message, k.message);
    }
    EXPECT_EQ(ReadPictures(*admin_).size(), rows);
  }
}

TEST_F(Uploads, LargeValuesTravelInPiecesAndArriveWhole) {
  auto c = NewClient();
  const std::string five_mb = Pattern(5 << 20, 1);
  ASSERT_TRUE(c->Call("TServerMethods1.ZeroGlobalBuffer", {}).ok);
  DbxResult piece =
      c->Call("TServerMethods1.GetstreamByPackets",
              {datasnap::Stream{five_mb}, int64_t{static_cast<int64_t>(five_mb.size())}});
  ASSERT_TRUE(piece.ok) << piece.error.message;
  EXPECT_FALSE(piece.server_pulls.empty());  // it did not fit one block
  ASSERT_TRUE(c->Call("TServerMethods1.GlobalBufferToMySQL", {}).ok);
  // Compared inside EXPECT_TRUE so that a mismatch doesn't print megabytes of bytes.
  EXPECT_TRUE(LastPicture() == five_mb);

  const std::string one_mb = Pattern(1 << 20, 2);
  DbxResult insert = c->Call("TServerMethods1.DataInsert", {rtl::OleVariant::ByteArray(one_mb)});
  ASSERT_TRUE(insert.ok) << insert.error.message;
  EXPECT_TRUE(LastPicture() == one_mb);
}

TEST_F(Uploads, PiecesFromSeveralConnectionsGatherInOneRow) {
  auto a = NewClient();
  auto b = NewClient();
  auto c = NewClient();
  ASSERT_TRUE(a->Call("TServerMethods1.ZeroGlobalBuffer", {}).ok);
  // The size, not the stream's length, decides how much is gathered: 4 of these 10 bytes, "0123".
  // The second client then adds all 10 of its own, which makes 14.
  ASSERT_TRUE(
      a->Call("TServerMethods1.GetstreamByPackets", {datasnap::Stream{"0123456789"}, int64_t{4}})
          .ok);
  ASSERT_TRUE(
      b->Call("TServerMethods1.GetstreamByPackets", {datasnap::Stream{"abcdefghij"}, int64_t{10}})
          .ok);
  // This client added nothing itself; the row it stores shows that the buffer belongs to the
  // server process and not to a connection.
  ASSERT_TRUE(c->Call("TServerMethods1.GlobalBufferToMySQL", {}).ok);
  EXPECT_EQ(LastPicture(), "0123abcdefghij");

  ASSERT_TRUE(a->Call("TServerMethods1.ZeroGlobalString", {}).ok);
  ASSERT_TRUE(
      a->Call("TServerMethods1.BuildGlobalString", {rtl::OleVariant::ByteArray("one,")}).ok);
  ASSERT_TRUE(b->Call("TServerMethods1.BuildGlobalString", {rtl::OleVariant::ByteArray("two")}).ok);
  ASSERT_TRUE(c->Call("TServerMethods1.GlobalStringToMySQL", {}).ok);
  EXPECT_EQ(LastPicture(), "one,two");
  ASSERT_TRUE(c->Call("TServerMethods1.GlobalStringToMySQL", {}).ok);  // empty now: no row
  // One row from the buffer and one from the text.
  EXPECT_EQ(ReadPictures(*admin_).size(), 2u);
}

TEST_F(Uploads, StreamErrorsReachTheCaller) {
  auto c = NewClient();
  struct Case {
    Value stream;
    // Asking for 4 of 3 bytes is a failed read, while a negative size or one above the 32-bit
    // maximum, such as 2^40, is a range error.
    int64_t size;
    const char* name;
    const char* message;
  } cases[] = {
      {datasnap::Stream{"abc"}, 4, "EReadError", "Remote error: Stream read error"},
      {datasnap::Stream{"abc"}, -1, "ERangeError", "Remote error: Range check error"},
      {datasnap::Stream{"abc"}, int64_t{1} << 40, "ERangeError", "Remote error: Range check error"},
  };
  for (const Case& k : cases) {
    DbxResult r = c->Call("TServerMethods1.GetstreamByPackets", {k.stream, k.size});
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.error.name, k.name);
    EXPECT_EQ(r.error.message, k.message);
  }
  // The same connection has carried three failed calls by now and must still answer.
  EXPECT_TRUE(c->Call("TServerMethods1.GetBytes", {rtl::Text(u"")}).ok);
  EXPECT_TRUE(ReadPictures(*admin_).empty());
}

}  // namespace
