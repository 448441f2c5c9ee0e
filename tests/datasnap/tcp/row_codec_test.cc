/*
 * Checks parameter rows in both directions, using byte strings written as hex. Reading splits a
 * row into one field per parameter, adds later pieces to a field that arrived incomplete, then
 * decodes it. Writing encodes a field for each parameter and then cuts the joined row to a block
 * size, keeping what did not fit as pending values. Decoded values are mostly compared through a
 * text form that names their type, so a right number of the wrong type still fails. Decoding and
 * cutting take their fields by move, so a test that needs them again has to build them again.
 */
#include "datasnap/tcp/row_codec.h"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "test_bytes.h"

namespace datasnap::tcp {
namespace {

using datasnap::testing::Hex;
using datasnap::testing::ToHex;
using rtl::OleVariant;

// Direction matters in replies: an input parameter is written as null whatever its value, so tests
// of written values must pass kInOut, kOut or kReturn.
Param P(DbxType type, Direction dir = Direction::kIn, std::string name = "p") {
  return Param{std::move(name), type, 0, dir};
}

/// Readable form of a value, so cases compare with one EXPECT_EQ.
std::string Show(const OleVariant& v) {
  if (v.is_array()) {
    // The element type and low bound are part of the text, so two arrays with equal items but
    // different bounds do not compare equal.
    std::string s = "array<" + std::to_string(v.array->element_type) + ">@" +
                    std::to_string(v.array->low_bound) + "[";
    // A byte array keeps its content in `bytes`, not in `items`; without this branch it would
    // print as empty.
    if (v.array->element_type == rtl::varByte) return s + ToHex(v.array->bytes) + "]";
    for (const auto& item : v.array->items) s += Show(item) + ";";
    return s + "]";
  }
  // The type number comes first so that equal numbers of different widths stay apart: 3 as
  // varInteger shows as "vt3:3", as varShortInt it is "vt16:3".
  std::string s = "vt" + std::to_string(v.type) + ":";
  switch (v.type) {
    case rtl::varEmpty:
    case rtl::varNull:
      return s;
    case rtl::varOleStr:
      return s + rtl::TextToUtf8(v.text);
    // std::to_string prints six decimals, so a difference smaller than that would not show in a
    // comparison.
    case rtl::varSingle:
    case rtl::varDouble:
    case rtl::varDate:
      return s + std::to_string(v.real);
    case rtl::varUInt64:
      return s + std::to_string(v.unsigned_integer);
    // Every type not listed above is read from `integer`, booleans included.
    default:
      return s + std::to_string(v.integer);
  }
}

// The prefix tells which alternative the value holds: int64_t 1 gives "int:1" and the boolean
// gives "true". The visitor needs an overload for each alternative, and a variant goes on to the
// function above.
std::string Show(const Value& v) {
  struct {
    std::string operator()(std::monostate) { return "null"; }
    std::string operator()(const rtl::Text& t) { return "text:" + rtl::TextToUtf8(t); }
    std::string operator()(int64_t i) { return "int:" + std::to_string(i); }
    std::string operator()(bool b) { return b ? "true" : "false"; }
    std::string operator()(double d) { return "double:" + std::to_string(d); }
    std::string operator()(const OleVariant& o) { return "variant:" + Show(o); }
    std::string operator()(const Stream& s) { return "stream:" + ToHex(s.bytes); }
  } visitor;
  return std::visit(visitor, v);
}

/// The one field `bytes` holds, decoded; "error" when it does not decode.
std::string DecodeOne(const Param& p, const std::string& bytes) {
  // Only RowError turns into "error"; any other exception leaves the function and fails the test
  // that called it.
  try {
    auto fields = SplitRow(bytes, {p});
    EXPECT_TRUE(fields[0].complete());
    return Show(DecodeField(p, std::move(fields[0])));
  } catch (const RowError&) {
    return "error";
  }
}

rtl::Text T(std::string_view utf8) { return rtl::Utf8ToText(utf8); }

// The items are strings, but the array's element type is varVariant, so each item is written with
// its own type tag.
OleVariant StringArray(std::vector<std::string_view> items) {
  std::vector<OleVariant> v;
  for (auto s : items) v.push_back(OleVariant::String(T(s)));
  return OleVariant::Array(rtl::varVariant, std::move(v));
}

// Used for both directions: `bytes` is the whole row for a single parameter of `type`, header
// included.
struct Case {
  DbxType type;
  Value value;
  std::string bytes;
};

// Values that travel both ways: what we write is what we read back.
std::vector<Case> BothWays() {
  // 31 is the longest text whose length fits the low five bits of the header: 0x20 + 31 is 3F. One
  // character more needs header 10 and a two-byte length, 00 20.
  const std::string s31(31, 'x'), s32(32, 'y');
  // An integer's header is 60 plus the number of magnitude bytes when it is zero or positive, 20
  // plus that number when negative; the magnitude follows with its high byte first and no leading
  // zeros. 739811 is 0x0B49E3, hence 63 0B 49 E3, and its negative differs only in the header. A
  // variant has a high-byte-first length too, but numbers inside its content run low byte first:
  // 1837431 is 0x1C0977 and is written 77 09 1C 00.
  return {
      {DbxType::kWideString, T(""), Hex("20")},
      {DbxType::kWideString, T("abc"), Hex("23 61 62 63")},
      {DbxType::kWideString, T("\xC3\xA9"), Hex("22 C3 A9")},
      {DbxType::kWideString, T(s31), Hex("3F") + s31},
      {DbxType::kWideString, T(s32), Hex("10 00 20") + s32},
      {DbxType::kWideString, std::monostate{}, Hex("C0")},
      {DbxType::kInt32, int64_t{0}, Hex("60")},
      {DbxType::kInt32, int64_t{1}, Hex("61 01")},
      {DbxType::kInt32, int64_t{-1}, Hex("21 01")},
      {DbxType::kInt32, int64_t{106}, Hex("61 6A")},
      {DbxType::kInt32, int64_t{255}, Hex("61 FF")},
      {DbxType::kInt32, int64_t{256}, Hex("62 01 00")},
      {DbxType::kInt32, int64_t{371}, Hex("62 01 73")},
      {DbxType::kInt32, int64_t{739811}, Hex("63 0B 49 E3")},
      {DbxType::kInt32, int64_t{-739811}, Hex("23 0B 49 E3")},
      {DbxType::kInt32, int64_t{2147483647}, Hex("64 7F FF FF FF")},
      {DbxType::kInt32, int64_t{-2147483648LL}, Hex("24 80 00 00 00")},
      {DbxType::kInt64, int64_t{4294967296LL}, Hex("65 01 00 00 00 00")},
      {DbxType::kInt64, std::numeric_limits<int64_t>::max(), Hex("68 7F FF FF FF FF FF FF FF")},
      {DbxType::kInt64, std::numeric_limits<int64_t>::min(), Hex("28 80 00 00 00 00 00 00 00")},
      {DbxType::kBoolean, true, Hex("60")},
      {DbxType::kBoolean, false, Hex("20")},
      {DbxType::kVariant, OleVariant::Null(), Hex("C0")},
      {DbxType::kVariant, OleVariant::Empty(), Hex("10 00 05 02 00 00 00 00")},
      {DbxType::kVariant, OleVariant::String(T("ab")),
       Hex("10 00 0D 02 08 00 00 00 02 00 00 00 61 00 62 00")},
      {DbxType::kVariant, OleVariant::ByteArray(Hex("89 50 4E 47 0D")),
       Hex("10 00 0E 03 05 00 00 00 00 00 00 00 89 50 4E 47 0D")},
      {DbxType::kVariant, OleVariant::ByteArray(""), Hex("10 00 09 03 00 00 00 00 00 00 00 00")},
      {DbxType::kVariant, StringArray({"DataSetProvider1"}),
       Hex("10 00 39 02 0C 20 00 00 01 00 00 00 00 00 00 00 00 00 00 00 08 00 00 00 10 00 00 00"
           "44 00 61 00 74 00 61 00 53 00 65 00 74 00 50 00 72 00 6F 00 76 00 69 00 64 00 65 00"
           "72 00 31 00")},
      {DbxType::kVariant, OleVariant::Integer(1837431), Hex("10 00 09 02 03 00 00 00 77 09 1C 00")},
      {DbxType::kVariant, OleVariant::Integer(-2, rtl::varShortInt),
       Hex("10 00 06 02 10 00 00 00 FE")},
      {DbxType::kVariant, OleVariant::Boolean(true), Hex("10 00 07 02 0B 00 00 00 FF FF")},
      {DbxType::kVariant, OleVariant::Real(1.5),
       Hex("10 00 0D 02 05 00 00 00 00 00 00 00 00 00 F8 3F")},
      {DbxType::kVariant, OleVariant::Integer(-5, rtl::varInt64),
       Hex("10 00 0D 02 14 00 00 00 FB FF FF FF FF FF FF FF")},
  };
}

TEST(RowCodec, FieldsReadAndWriteTheRecordedForms) {
  for (const Case& c : BothWays()) {
    // kInOut makes the value travel in the reply as well; with kIn the encoder would write C0 for
    // every case.
    Param p = P(c.type, Direction::kInOut);
    SCOPED_TRACE(Show(c.value) + " as " + ToHex(c.bytes));
    EXPECT_EQ((DecodeOne(p, c.bytes)), Show(c.value));
    // A field marked `big` has no finished bytes until the row is cut, because its length header
    // depends on the room left. Such a field therefore goes through CutReplyRow, here with a block
    // large enough to hold it whole.
    EXPECT_EQ(ToHex(EncodeReplyField(p, c.value).big
                        ? CutReplyRow({EncodeReplyField(p, c.value)}, 30720).first
                        : EncodeReplyField(p, c.value).bytes),
              ToHex(c.bytes));
  }
}

// These forms are accepted when read but are not what the encoder writes, so they are checked in
// one direction only. Among them are 80 for null, a negative zero, an integer with leading zero
// bytes (63 00 00 05 is 5), and short text behind a two-byte or four-byte length.
TEST(RowCodec, ReadsTheLenientForms) {
  const Case cases[] = {
      {DbxType::kWideString, std::monostate{}, Hex("80")},
      {DbxType::kVariant, OleVariant::Null(), Hex("80")},
      {DbxType::kInt32, int64_t{0}, Hex("20")},
      {DbxType::kInt32, int64_t{5}, Hex("63 00 00 05")},
      {DbxType::kWideString, T("ab"), Hex("10 00 02 61 62")},
      {DbxType::kWideString, T("ab"), Hex("08 00 00 00 02 61 62")},
      {DbxType::kVariant,
       OleVariant::Array(rtl::varOleStr, {OleVariant::String(T("a")), OleVariant::Integer(7)}, 1),
       Hex("10 00 23 02 08 20 00 00 01 00 00 00 01 00 00 00 02 00 00 00"
           "08 00 00 00 01 00 00 00 61 00 03 00 00 00 07 00 00 00")},
      {DbxType::kVariant, OleVariant::ByteArray(Hex("AA"), 1),
       Hex("10 00 0A 03 01 00 00 00 01 00 00 00 AA")},
      {DbxType::kBinaryBlob, std::monostate{}, Hex("C0")},
      {DbxType::kBinaryBlob, Stream{Hex("01 02 03")}, Hex("08 00 00 00 03 01 02 03")},
      {DbxType::kBinaryBlob, Stream{Hex("01 02")}, Hex("10 00 02 01 02")},
      {DbxType::kBinaryBlob, Stream{Hex("01 02")},
       Hex("0C 00 00 00 02 00 00 00 00 00 00 00 02 01 02")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(ToHex(c.bytes));
    EXPECT_EQ((DecodeOne(P(c.type), c.bytes)), Show(c.value));
  }
}

TEST(RowCodec, RejectsFieldsThatDoNotFitTheParameter) {
  // The integer limits are not symmetric: magnitude 80 00 00 00 is in range behind the negative
  // header 24 and out of range behind 64. For variants, the content must be used up exactly, and
  // bounds such as 5 to 3, which give a count of -1, are refused.
  const std::pair<DbxType, std::string> cases[] = {
      {DbxType::kInt32, Hex("64 80 00 00 00")},              // 2^31
      {DbxType::kInt32, Hex("24 80 00 00 01")},              // -2^31 - 1
      {DbxType::kInt64, Hex("68 80 00 00 00 00 00 00 00")},  // 2^63
      {DbxType::kInt64, Hex("28 80 00 00 00 00 00 00 01")},
      {DbxType::kInt64, Hex("69 01 00 00 00 00 00 00 00 00")},  // nine bytes
      {DbxType::kInt32, Hex("23 61 62 63")},                    // shorter than it says: fine
                                                                // framing, but see below
      {DbxType::kInt32, Hex("10 00 01 05")},
      {DbxType::kBoolean, Hex("61 01")},
      {DbxType::kWideString, Hex("61 01")},
      {DbxType::kDouble, Hex("61 01")},
      {DbxType::kVariant, Hex("23 61 62 63")},
      {DbxType::kVariant, Hex("10 00 01 05")},                             // unknown kind
      {DbxType::kVariant, Hex("10 00 05 02 FF 00 00 00")},                 // unknown VarType
      {DbxType::kVariant, Hex("10 00 06 02 00 00 00 00 00")},              // trailing byte
      {DbxType::kVariant, Hex("10 00 0A 03 00 00 00 00 00 00 00 00 00")},  // more than n
      {DbxType::kVariant, Hex("10 00 15 02 0C 20 00 00 02 00 00 00 00 00 00 00 00 00 00 00 00 00 "
                              "00 00")},  // two dimensions
      {DbxType::kVariant, Hex("10 00 11 02 0C 20 00 00 01 00 00 00 05 00 00 00 03 00 00 00")},
      {DbxType::kBinaryBlob, Hex("23 61 62 63")},
  };
  for (const auto& [type, bytes] : cases) {
    // The same four bytes are refused for a variant and for a blob in this table, so whether they
    // decode depends on the parameter's type as well as on the bytes.
    if (bytes == Hex("23 61 62 63") && type == DbxType::kInt32) {
      // "23" is an integer header with three magnitude bytes: -0x616263, in range.
      EXPECT_EQ((DecodeOne(P(type), bytes)), "int:-6382179");
      continue;
    }
    // Splitting and decoding are both inside the statement because either may be the one that
    // refuses: the first looks at framing, the second at the value.
    EXPECT_THROW(
        {
          auto fields = SplitRow(bytes, {P(type)});
          DecodeField(P(type), std::move(fields[0]));
        },
        RowError)
        << ToHex(bytes);
  }
  // The row must hold exactly one field per parameter.
  EXPECT_THROW(SplitRow(Hex("60 60"), {P(DbxType::kInt32)}), RowError);
  // One field for two parameters.
  EXPECT_THROW(SplitRow(Hex("60"), {P(DbxType::kInt32), P(DbxType::kInt32)}), RowError);
  // The header announces four magnitude bytes and the row ends after one.
  EXPECT_THROW(SplitRow(Hex("24 01"), {P(DbxType::kInt32)}), RowError);
  // A callback parameter is refused while the row is being split.
  EXPECT_THROW(SplitRow(Hex("02"), {P(DbxType::kCallback)}), RowError);
  // The row ends after the first of the two length bytes.
  EXPECT_THROW(SplitRow(Hex("10 00"), {P(DbxType::kWideString)}), RowError);
  // Deeply nested arrays are refused, not recursed into without end.
  std::string deep;
  // Each round adds one array level: type 0x200C, one dimension, bounds 0 to 0, and so a single
  // element, which is the next level. The innermost element, added after the loop, is an empty
  // variant, so the depth of 40 is the only thing wrong with the input.
  for (int i = 0; i < 40; ++i) deep += Hex("0C 20 00 00 01 00 00 00 00 00 00 00 00 00 00 00");
  deep += Hex("00 00 00 00");
  EXPECT_THROW(ReadVariantStream(deep), RowError);
}

// The order is the order of fields in the row, and a pending value's ordinal is the index here,
// counted from zero: ReturnParameter is 7.
std::vector<Param> GetRecordsParams() {
  return {P(DbxType::kWideString, Direction::kIn, "ProviderName"),
          P(DbxType::kInt32, Direction::kIn, "Count"),
          P(DbxType::kInt32, Direction::kOut, "RecsOut"),
          P(DbxType::kInt32, Direction::kIn, "Options"),
          P(DbxType::kWideString, Direction::kIn, "CommandText"),
          P(DbxType::kVariant, Direction::kInOut, "Params"),
          P(DbxType::kVariant, Direction::kInOut, "OwnerData"),
          P(DbxType::kVariant, Direction::kReturn, "ReturnParameter")};
}

TEST(RowCodec, ReadsTheCapturedGetRecordsRequest) {
  // Field by field: 23 and three letters, 21 01 for -1, 60, 61 01 for 1, 20 for empty text, then a
  // variant of 0x5B = 91 bytes, an empty variant of 5 and C0 for null. With headers that is 4 + 2
  // + 1 + 2 + 1 + 94 + 8 + 1 = 113.
  const std::string row =
      Hex("23 44 73 70 21 01 60 61 01 20 10 00 5B 02"
          "0C 20 00 00 01 00 00 00 00 00 00 00 00 00 00 00"
          "0C 20 00 00 01 00 00 00 00 00 00 00 06 00 00 00"
          "08 00 00 00 04 00 00 00 49 00 64 00 4F 00 73 00"
          "03 00 00 00 77 09 1C 00 10 00 00 00 03 10 00 00 00 01"
          "03 00 00 00 00 00 00 00 03 00 00 00 00 00 00 00 03 00 00 00 00 00 00 00"
          "10 00 05 02 00 00 00 00 C0");
  // Guards the hex above against a slip in typing before anything is decoded from it.
  ASSERT_EQ(row.size(), 113u);
  auto params = GetRecordsParams();
  auto fields = SplitRow(row, params);
  std::vector<std::string> shown;
  for (size_t i = 0; i < fields.size(); ++i) {
    EXPECT_TRUE(fields[i].complete());
    shown.push_back(Show(DecodeField(params[i], std::move(fields[i]))));
  }
  // The captured Params value is an array of one element, which is itself an array of seven.
  // RecsOut shows as "null" although its byte is 60, since an output parameter's incoming value is
  // not decoded.
  const std::string inner = "array<12>@0[vt8:IdOs;vt3:1837431;vt16:3;vt16:1;vt3:0;vt3:0;vt3:0;]";
  EXPECT_EQ(shown, (std::vector<std::string>{"text:Dsp", "int:-1", "null", "int:1",
                                             "text:", "variant:array<12>@0[" + inner + ";]",
                                             "variant:vt0:", "null"}));
}

TEST(RowCodec, WritesTheRecordedProviderReplies) {
  std::vector<Param> apply = {P(DbxType::kWideString),
                              P(DbxType::kVariant),
                              P(DbxType::kInt32),
                              P(DbxType::kInt32, Direction::kOut),
                              P(DbxType::kVariant, Direction::kInOut),
                              P(DbxType::kVariant, Direction::kReturn)};
  // The first three values belong to input parameters and must not appear in the reply; each
  // becomes C0. The output integer 0 becomes 60, which differs from null.
  std::vector<Value> values = {T("Dsp"),   OleVariant::ByteArray("x"), int64_t{-1},
                               int64_t{0}, OleVariant::Empty(),        OleVariant::Null()};
  std::vector<OutField> fields;
  for (size_t i = 0; i < apply.size(); ++i) fields.push_back(EncodeReplyField(apply[i], values[i]));
  CutRow row = CutReplyRow(std::move(fields), 30720);
  EXPECT_EQ(ToHex(row.first), "C0 C0 C0 60 10 00 05 02 00 00 00 00 C0");
  // The row is far below the block size, so nothing is left to be fetched later.
  EXPECT_TRUE(row.rests.empty());
}

TEST(RowCodec, CutsALargeReplyValueToTheBlock) {
  auto params = GetRecordsParams();
  std::string packet(100000, '\0');
  // The pattern repeats only every 256 bytes, so a few bytes lost, doubled or shifted at the cut
  // would show in the comparison with `packet`.
  for (size_t i = 0; i < packet.size(); ++i) packet[i] = static_cast<char>(i * 7);
  std::vector<Value> values = {
      T("Dsp"), int64_t{-1},        int64_t{1000},       int64_t{0},
      T(""),    OleVariant::Null(), OleVariant::Empty(), OleVariant::ByteArray(packet)};
  std::vector<OutField> fields;
  for (size_t i = 0; i < params.size(); ++i)
    fields.push_back(EncodeReplyField(params[i], values[i]));
  // The fields before the return value take 16 bytes and its header 3, which leaves 30720 - 19 =
  // 30701 bytes, or 77 ED, for its content. That content is 9 bytes of kind, count and low bound
  // plus the 100000 of the packet, so 100009 - 30701 = 69308 remain.
  CutRow row = CutReplyRow(std::move(fields), 30720);
  ASSERT_EQ(row.first.size(), 30720u);
  EXPECT_EQ(ToHex(row.first.substr(0, 28)),
            "C0 C0 62 03 E8 C0 C0 C0 10 00 05 02 00 00 00 00 10 77 ED 03 A0 86 01 00 00 00 00 00");
  ASSERT_EQ(row.rests.size(), 1u);
  const PendingValue& rest = row.rests[0];
  EXPECT_EQ(rest.ordinal, 7u);
  EXPECT_EQ(rest.content.size() - rest.offset, 69308u);
  // `content` is the whole value and `offset` is where the unsent part starts. Position 28 in the
  // row is 16 + 3 + 9, the first byte of the packet itself.
  EXPECT_EQ(row.first.substr(28) + rest.content.substr(rest.offset), packet);

  // A block too small for the fields before it still keeps the kind and count inline.
  fields.clear();
  for (size_t i = 0; i < params.size(); ++i)
    fields.push_back(EncodeReplyField(params[i], values[i]));
  // The earlier fields already pass 10 bytes, so the row grows beyond the block: the inline length
  // is 9, just the kind, count and low bound, and the packet itself is left for later.
  CutRow tiny = CutReplyRow(std::move(fields), 10);
  EXPECT_EQ(ToHex(tiny.first.substr(16, 3)), "10 00 09");
  // A value over 65535 bytes is cut even when the block is larger.
  fields.clear();
  for (size_t i = 0; i < params.size(); ++i)
    fields.push_back(EncodeReplyField(params[i], values[i]));
  // The inline length has two bytes, so 65535 (FF FF) is the most one row can carry of this value,
  // however much room the block has.
  CutRow wide = CutReplyRow(std::move(fields), 512 * 1024);
  EXPECT_EQ(ToHex(wide.first.substr(16, 3)), "10 FF FF");
}

// An array's last index is low bound + count - 1 and is sent as a 32-bit number. Two items from
// the highest index minus one end exactly on the limit; from the highest index they end one past
// it, where a wrapped number would describe a different array.
TEST(RowCodec, AVariantWhoseBoundsPassInt32IsRefusedNotSentWrong) {
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
  // Empty variants keep the items valid, so the bounds alone decide the outcome.
  const std::vector<OleVariant> two = {OleVariant::Empty(), OleVariant::Empty()};
  // Hides the Case declared for the whole test file; `sent` tells whether encoding must succeed.
  struct Case {
    const char* what;
    OleVariant value;
    bool sent;
  } cases[] = {
      {"ending at the highest index", OleVariant::Array(rtl::varVariant, two, kMax - 1), true},
      {"ending one past it", OleVariant::Array(rtl::varVariant, two, kMax), false},
      {"bytes ending one past it", OleVariant::ByteArray("ab", kMax), false},
      {"nested bytes ending one past it",
       OleVariant::Array(rtl::varVariant, {OleVariant::ByteArray("ab", kMax)}), false},
      {"empty, from the lowest index", OleVariant::Array(rtl::varVariant, {}, kMin), false},
  };
  for (const Case& c : cases) {
    if (c.sent) {
      EXPECT_NO_THROW(EncodeVariantContent(c.value)) << c.what;
    } else {
      // Encoding reports this as std::length_error, not as the RowError used for rows that do not
      // decode.
      EXPECT_THROW(EncodeVariantContent(c.value), std::length_error) << c.what;
    }
  }
}

TEST(RowCodec, FindsAndCompletesAFieldCutByTheClient) {
  // DataInsert with 100000 bytes cut at 30720, as a client sends it.
  std::string payload(100000, '\0');
  // 251 does not divide the piece size of 30720, so swapping or repeating a piece changes the
  // payload instead of going unnoticed.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i % 251);
  const std::string field = Hex("03 A0 86 01 00 00 00 00 00") + payload;
  // The block of 30720 is spent on a 3-byte header and 30717 (77 FD) bytes of content. The inline
  // length covers only what is present; the count inside the content, A0 86 01 00 for 100000,
  // reveals that more is to come.
  const std::string first = Hex("10 77 FD") + field.substr(0, 30717);
  Param v = P(DbxType::kVariant);

  auto fields = SplitRow(first, {v});
  ASSERT_FALSE(fields[0].complete());
  EXPECT_EQ(fields[0].expected, 100009);
  // The pieces continue where the inline part stopped: 30717, then 61437, then 92157, leaving 7852
  // bytes for the last one. The final argument marks the last piece.
  EXPECT_EQ(AddPiece(fields[0], v, field.substr(30717, 30720), false), PieceResult::kMore);
  EXPECT_EQ(AddPiece(fields[0], v, field.substr(61437, 30720), false), PieceResult::kMore);
  EXPECT_EQ(AddPiece(fields[0], v, field.substr(92157), true), PieceResult::kComplete);
  Value got = DecodeField(v, std::move(fields[0]));
  const auto& bytes = std::get<OleVariant>(got).array->bytes;
  // Compared as a boolean so that a mismatch does not print 100000 bytes.
  EXPECT_TRUE(bytes == payload);

  // Pieces that end short of, or beyond, what the field declares.
  fields = SplitRow(first, {v});
  // Marked as the last piece, but the content then has 30817 of its 100009 bytes.
  EXPECT_EQ(AddPiece(fields[0], v, field.substr(30717, 100), true), PieceResult::kInvalid);
  fields = SplitRow(first, {v});
  EXPECT_EQ(AddPiece(fields[0], v, field.substr(30717) + "x", true), PieceResult::kInvalid);

  // A cut variant stream has no length of its own: the last piece tells, and decoding checks.
  const std::string text = Hex("02 08 00 00 00 03 00 00 00 61 00 62 00 63 00");
  // The inline part stops in the middle of the character count, so a cut need not fall between two
  // values. The 15 bytes arrive as 7, 4 and 4.
  fields = SplitRow(Hex("10 00 07") + text.substr(0, 7), {v});
  EXPECT_EQ(fields[0].expected, -1);
  EXPECT_EQ(AddPiece(fields[0], v, text.substr(7, 4), false), PieceResult::kMore);
  EXPECT_EQ(AddPiece(fields[0], v, text.substr(11), true), PieceResult::kComplete);
  EXPECT_EQ(Show(DecodeField(v, std::move(fields[0]))), "variant:vt8:abc");

  // A stream reference: inline bytes, later pieces up to the declared total.
  Param s = P(DbxType::kBinaryBlob);
  // Header 0C is followed by a four-byte inline length, here 1, and an eight-byte total, here 3,
  // both high byte first.
  fields = SplitRow(Hex("0C 00 00 00 01 00 00 00 00 00 00 00 03 AA"), {s});
  EXPECT_EQ(fields[0].expected, 3);
  // Reaching the declared total completes the field even though the piece is not marked as the
  // last.
  EXPECT_EQ(AddPiece(fields[0], s, Hex("BB CC"), false), PieceResult::kComplete);
  EXPECT_EQ(Show(DecodeField(s, std::move(fields[0]))), "stream:AA BB CC");
  // A total with all bits set gives no length to count towards, so only the piece marked as last
  // completes the field.
  fields = SplitRow(Hex("0C 00 00 00 01 FF FF FF FF FF FF FF FF AA"), {s});
  EXPECT_EQ(AddPiece(fields[0], s, Hex("BB"), false), PieceResult::kMore);
  EXPECT_EQ(AddPiece(fields[0], s, Hex("CC"), true), PieceResult::kComplete);
  EXPECT_EQ(Show(DecodeField(s, std::move(fields[0]))), "stream:AA BB CC");
}

TEST(RowCodec, ReadsAStreamAndAnInt64Together) {
  std::vector<Param> params = {P(DbxType::kBinaryBlob), P(DbxType::kInt64)};
  // The stream's bytes sit inside the row, and the next field starts right after the three it
  // declares; reading it as running to the end of the row would swallow 61 03.
  auto fields = SplitRow(Hex("08 00 00 00 03 01 02 03 61 03"), params);
  EXPECT_EQ(Show(DecodeField(params[0], std::move(fields[0]))), "stream:01 02 03");
  EXPECT_EQ(Show(DecodeField(params[1], std::move(fields[1]))), "int:3");
}

}  // namespace
}  // namespace datasnap::tcp
