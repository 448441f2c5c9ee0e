// Table packets: descriptors from MySQL columns, db::Value in and out, and the packet we send
// for pictures.

#include "dataset/packet_values.h"

#include <gtest/gtest.h>
#include <mysql.h>

#include <bit>
#include <limits>

#include "dataset/column_mapping.h"
#include "dataset/packet_reader.h"
#include "dataset/packet_writer.h"
#include "packet_fixtures.h"
#include "rtl/byte_io.h"

namespace dataset {
namespace {

using packet_test::FromListing;
using packet_test::ToHex;

// MySQL gives a text column's length in bytes, and this character set takes up to four bytes a
// character, so the tests write such lengths as multiples of four: 20 means CHAR(5).
constexpr unsigned kUtf8mb4 = 45;
// The default in Col, so a column meant as text has to name its character set: a BLOB with
// kUtf8mb4 is described as WideText, a BLOB with this one as Binary. JSON is the exception below,
// described as text although it comes with this set.
constexpr unsigned kBinary = 63;

// Builds a column description as the server would give it. The meaning of `length` depends on the
// type: bytes for text and blobs, display width for integers, number of bits for BIT.
db::Column Col(std::string name, int type, unsigned flags = 0, unsigned long length = 0,
               unsigned decimals = 0, unsigned charsetnr = kBinary) {
  return db::Column{std::move(name), type, flags, length, decimals, charsetnr};
}

// The key's flags all show in the packet: PRI_KEY_FLAG brings the field's PROVFLAGS and the
// packet's PRIMARY_KEY property, while NOT NULL without a default brings attribute 0x0004. Tests
// rely on the key standing first and the picture second.
std::vector<db::Column> PicturesColumns() {
  return {
      Col("Primary_key", MYSQL_TYPE_LONG, NOT_NULL_FLAG | PRI_KEY_FLAG | NO_DEFAULT_VALUE_FLAG, 11),
      Col("Picture", MYSQL_TYPE_BLOB, BLOB_FLAG | BINARY_FLAG, 65535)};
}

// Renders a descriptor as one line, such as "1 0x004A 0x0000 WIDTH=10", so that the expected
// descriptors can be plain strings and a mismatch shows the whole field. The name is left out, and
// properties keep their order, so a change of order fails too.
std::string Describe(const FieldDescriptor& f) {
  char head[64];
  // Three 32-bit numbers take at most 32 characters in this format, and snprintf cuts off rather
  // than writing past the buffer.
  std::snprintf(head, sizeof head, "%u 0x%04X 0x%04X", f.size, f.type, f.attributes);
  std::string out = head;
  for (const Property& p : f.properties) {
    // A property holds either varying data, as SUBTYPE does, or an integer, as WIDTH does, and
    // varying() decides which accessor applies.
    out += " " + p.name + "=" + (p.varying() ? p.Text() : std::to_string(p.Integer()));
  }
  return out;
}

// Pins the exact bytes of a small packet. The header gives its own size, 0x18 = 24, and the data
// offset, 0x94 = 148, where the metadata ends. The first record is a status byte, a byte of cell
// states, the key, then a 4-byte length and the 5 picture bytes: 15 in all. The second takes 6,
// which makes 148 + 15 + 6 = 169.
TEST(PacketValues, PicturesPacketIsTheOneWeDocumented) {
  const std::vector<db::Column> columns = PicturesColumns();
  DataPacket p = TablePacket(columns);
  AppendRow(p, columns, {int64_t{1}, std::string("\x89PNG\r")});
  // A null cell has no bytes in the record, not even a length. It shows only in the state byte,
  // which holds two bits a field from the lowest up: 0x04 sets the second field's pair to 1, null.
  AppendRow(p, columns, {int64_t{2}, std::monostate{}});
  const std::string expected = FromListing(R"(
      96 19 E0 BD 01 00 00 00 18 00 00 00 02 00 02 00 00 00 03 00 00 00 94 00
      0B "Primary_key" 04 00 01 00 04 00 01 00
      09 "PROVFLAGS" 04 00 01 80 07 00 00 00
      07 "Picture" 04 00 4B 00 00 00 02 00
      07 "SUBTYPE" 02 00 49 00 07 00 "Binary" 00
      05 "WIDTH" 02 00 02 00 01 00
      02 00
      0B "PRIMARY_KEY" 02 00 82 00 01 00 00 00 01 00
      04 "LCID" 04 00 01 00 09 04 00 00
      00 00 01 00 00 00 05 00 00 00 89 50 4E 47 0D
      00 04 02 00 00 00)");
  // Checks the listing itself before it serves as the yardstick, so that a slip in typing it is
  // not taken for a change in the writer.
  ASSERT_EQ(expected.size(), 169u);
  const std::string written = WritePacket(p);
  EXPECT_EQ(ToHex(written), ToHex(expected));
  const DataPacket back = ReadPacket(written);
  EXPECT_EQ(DecodeValue(columns[1], back.fields[1], back.records[0].cells[1]),
            db::Value(std::string("\x89PNG\r")));
}

// Integer sizes follow from packet integers being signed: SMALLINT UNSIGNED reaches 65535 and
// needs 4 bytes, INT UNSIGNED needs 8, while TINYINT UNSIGNED still fits 2. BIGINT UNSIGNED has no
// larger size to go to and stays at 8, so its upper half is refused when a value is encoded.
TEST(PacketValues, EachColumnTypeGetsItsDescriptor) {
  struct Case {
    db::Column column;
    const char* expected;  ///< size, type word, attributes, properties
  };
  // Text widths are worked out from bytes: 4 * 128 is 128 characters, so WIDTH is 256 and the
  // length prefix grows to 2 bytes. 4096 characters, WIDTH 8192, is the widest text kept as a
  // plain string here; one more makes it a WideText blob. The latin1 column has one byte a
  // character, so length 3 gives WIDTH 6.
  const Case cases[] = {
      {Col("c", MYSQL_TYPE_TINY, 0, 4), "2 0x0001 0x0000"},
      {Col("c", MYSQL_TYPE_TINY, UNSIGNED_FLAG, 3), "2 0x0001 0x0000"},
      {Col("c", MYSQL_TYPE_SHORT, 0, 6), "2 0x0001 0x0000"},
      {Col("c", MYSQL_TYPE_SHORT, UNSIGNED_FLAG, 5), "4 0x0001 0x0000"},
      {Col("c", MYSQL_TYPE_INT24, UNSIGNED_FLAG, 8), "4 0x0001 0x0000"},
      {Col("c", MYSQL_TYPE_LONG, 0, 11), "4 0x0001 0x0000"},
      {Col("c", MYSQL_TYPE_LONG, UNSIGNED_FLAG, 10), "8 0x0001 0x0000"},
      {Col("c", MYSQL_TYPE_LONGLONG, UNSIGNED_FLAG, 20), "8 0x0001 0x0000"},
      {Col("c", MYSQL_TYPE_BIT, UNSIGNED_FLAG, 10), "8 0x0001 0x0000"},
      {Col("c", MYSQL_TYPE_YEAR, UNSIGNED_FLAG | ZEROFILL_FLAG, 4), "2 0x0001 0x0000"},
      {Col("c", MYSQL_TYPE_FLOAT, 0, 12, 31), "8 0x0004 0x0000"},
      {Col("c", MYSQL_TYPE_NEWDECIMAL, 0, 12, 2), "8 0x0004 0x0000"},
      {Col("c", MYSQL_TYPE_DATE, BINARY_FLAG, 10), "4 0x0006 0x0000"},
      {Col("c", MYSQL_TYPE_TIME, BINARY_FLAG, 14, 3), "4 0x0007 0x0000"},
      {Col("c", MYSQL_TYPE_DATETIME, BINARY_FLAG, 26, 6), "8 0x0008 0x0000"},
      {Col("c", MYSQL_TYPE_TIMESTAMP, UNSIGNED_FLAG | BINARY_FLAG, 19), "8 0x0008 0x0000"},
      // WIDTH is two bytes a character; a width up to 255 takes a 1-byte length.
      {Col("c", MYSQL_TYPE_STRING, 0, 20, 0, kUtf8mb4), "1 0x004A 0x0000 WIDTH=10"},
      {Col("c", MYSQL_TYPE_VAR_STRING, 0, 4 * 127, 0, kUtf8mb4), "1 0x004A 0x0000 WIDTH=254"},
      {Col("c", MYSQL_TYPE_VAR_STRING, 0, 4 * 128, 0, kUtf8mb4), "2 0x004A 0x0000 WIDTH=256"},
      {Col("c", MYSQL_TYPE_VAR_STRING, 0, 4 * 4096, 0, kUtf8mb4), "2 0x004A 0x0000 WIDTH=8192"},
      {Col("c", MYSQL_TYPE_VAR_STRING, 0, 4 * 4097, 0, kUtf8mb4),
       "4 0x004B 0x0000 SUBTYPE=WideText WIDTH=1"},
      {Col("c", MYSQL_TYPE_STRING, 0, 3, 0, 8), "1 0x004A 0x0000 WIDTH=6"},  // latin1 CHAR(3)
      {Col("c", MYSQL_TYPE_STRING, ENUM_FLAG, 8, 0, kUtf8mb4), "1 0x004A 0x0000 WIDTH=4"},
      {Col("c", MYSQL_TYPE_BLOB, BLOB_FLAG, 262140, 0, kUtf8mb4),
       "4 0x004B 0x0000 SUBTYPE=WideText WIDTH=1"},
      {Col("c", MYSQL_TYPE_JSON, BLOB_FLAG | BINARY_FLAG, 4294967295),
       "4 0x004B 0x0000 SUBTYPE=WideText WIDTH=1"},
      {Col("c", MYSQL_TYPE_STRING, BINARY_FLAG, 4), "4 0x004B 0x0000 SUBTYPE=Binary WIDTH=1"},
      {Col("c", MYSQL_TYPE_LONG_BLOB, BLOB_FLAG | BINARY_FLAG, 4294967295),
       "4 0x004B 0x0000 SUBTYPE=Binary WIDTH=1"},
      {Col("c", MYSQL_TYPE_GEOMETRY, BLOB_FLAG | BINARY_FLAG, 4294967295),
       "4 0x004B 0x0000 SUBTYPE=Binary WIDTH=1"},
      {Col("c", MYSQL_TYPE_LONG, NOT_NULL_FLAG | PRI_KEY_FLAG | AUTO_INCREMENT_FLAG, 11),
       "4 0x0001 0x0002 PROVFLAGS=7 SUBTYPE=Autoinc"},
      {Col("c", MYSQL_TYPE_LONG, NOT_NULL_FLAG | NO_DEFAULT_VALUE_FLAG, 11), "4 0x0001 0x0004"},
      {Col("c", MYSQL_TYPE_LONG, NOT_NULL_FLAG, 11), "4 0x0001 0x0000"},  // has a default
  };
  for (const Case& c : cases) {
    // The cases all name their column "c", so the trace identifies one by its type number, flags
    // and length.
    SCOPED_TRACE(std::to_string(c.column.type) + " flags " + std::to_string(c.column.flags) +
                 " length " + std::to_string(c.column.length));
    EXPECT_EQ(Describe(FieldForColumn(c.column)), c.expected);
  }
  // A type without a descriptor has to throw, not fall back to some default field. The cast gives
  // the list one element type; an enumerator beside plain ints would leave the loop nothing to
  // deduce.
  for (int type : {static_cast<int>(MYSQL_TYPE_NULL), 20, 200}) {
    EXPECT_THROW(FieldForColumn(Col("odd", type)), PacketError) << type;
  }
}

/// A column of every type we describe.
std::vector<db::Column> AllTypesColumns() {
  // AllTypesRows gives its values by position, so a column added or moved here needs the same
  // change in all three rows there. The blob has to stay last, because the round-trip test reads
  // it with cells.back().
  return {
      Col("id", MYSQL_TYPE_LONG, NOT_NULL_FLAG | PRI_KEY_FLAG | AUTO_INCREMENT_FLAG, 11),
      Col("tiny", MYSQL_TYPE_TINY, 0, 4),
      Col("tiny_u", MYSQL_TYPE_TINY, UNSIGNED_FLAG, 3),
      Col("small", MYSQL_TYPE_SHORT, 0, 6),
      Col("small_u", MYSQL_TYPE_SHORT, UNSIGNED_FLAG, 5),
      Col("medium", MYSQL_TYPE_INT24, 0, 9),
      Col("medium_u", MYSQL_TYPE_INT24, UNSIGNED_FLAG, 8),
      Col("int_u", MYSQL_TYPE_LONG, UNSIGNED_FLAG, 10),
      Col("big", MYSQL_TYPE_LONGLONG, 0, 20),
      Col("big_u", MYSQL_TYPE_LONGLONG, UNSIGNED_FLAG, 20),
      Col("bits", MYSQL_TYPE_BIT, UNSIGNED_FLAG, 10),
      Col("year", MYSQL_TYPE_YEAR, UNSIGNED_FLAG | ZEROFILL_FLAG, 4),
      Col("float", MYSQL_TYPE_FLOAT, 0, 12, 31),
      Col("double", MYSQL_TYPE_DOUBLE, 0, 22, 31),
      Col("decimal", MYSQL_TYPE_NEWDECIMAL, 0, 12, 2),
      Col("date", MYSQL_TYPE_DATE, BINARY_FLAG, 10),
      Col("time", MYSQL_TYPE_TIME, BINARY_FLAG, 14, 3),
      Col("datetime", MYSQL_TYPE_DATETIME, BINARY_FLAG, 26, 6),
      Col("stamp", MYSQL_TYPE_TIMESTAMP, UNSIGNED_FLAG | BINARY_FLAG, 19),
      Col("char", MYSQL_TYPE_STRING, 0, 20, 0, kUtf8mb4),
      Col("varchar", MYSQL_TYPE_VAR_STRING, 0, 1200, 0, kUtf8mb4),
      Col("choice", MYSQL_TYPE_STRING, ENUM_FLAG, 8, 0, kUtf8mb4),
      Col("text", MYSQL_TYPE_BLOB, BLOB_FLAG, 262140, 0, kUtf8mb4),
      Col("binary", MYSQL_TYPE_STRING, BINARY_FLAG, 4),
      Col("varbinary", MYSQL_TYPE_VAR_STRING, BINARY_FLAG, 9),
      Col("blob", MYSQL_TYPE_BLOB, BLOB_FLAG | BINARY_FLAG, 65535),
  };
}

/// Rows of AllTypesColumns: ordinary values, the edges of every range, and nulls.
std::vector<std::vector<db::Value>> AllTypesRows() {
  using std::string;
  // Values have the form in which db::Value holds them: decimals, dates and times as text with the
  // column's number of decimals, and BIT as big-endian bytes, so "\x02\x01" is 513. The unsigned
  // BIGINT stops at 2^63 - 1, the largest packet integer. The six-digit DATETIME uses whole
  // milliseconds only, since that is the unit a packet counts in.
  return {
      {int64_t{1},
       int64_t{-5},
       uint64_t{7},
       int64_t{1234},
       uint64_t{40000},
       int64_t{-70000},
       uint64_t{70000},
       uint64_t{3000000000},
       int64_t{-9000000000},
       uint64_t{9000000000},
       string("\x02\x01", 2),
       uint64_t{2024},
       1.5,
       3.141592653589793,
       string("-12.50"),
       string("2024-02-29"),
       string("12:34:56.789"),
       string("2024-02-29 23:59:59.123000"),
       string("1970-01-01 00:00:01"),
       string("ab\xC3\xA9"),
       string("grüße, 東京"),
       string("yy"),
       string("line 1\r\nline 2 \xF0\x9F\x98\x80"),
       string("\0\1\2\3", 4),
       string("\xFF\0", 2),
       string("\x89PNG\r\n\x1A\n", 8)},
      // The edges of every range.
      {int64_t{2},
       int64_t{-128},
       uint64_t{255},
       int64_t{-32768},
       uint64_t{65535},
       int64_t{-8388608},
       uint64_t{16777215},
       uint64_t{4294967295},
       std::numeric_limits<int64_t>::min(),
       uint64_t{9223372036854775807},
       string("\x03\xFF", 2),
       uint64_t{2155},
       -0.0,
       1e308,
       string("99999999.99"),
       string("0001-01-01"),
       string("24:00:00.000"),
       string("9999-12-31 23:59:59.999000"),
       string("2038-01-19 03:14:07"),
       string("abcde"),
       string(300, 'x'),
       string("x"),
       string(70000, 'T'),
       string("\0\0\0\0", 4),
       string(""),
       string(100000, '\xAB')},
      // Nulls everywhere they can be, empty text and a blob of zero bytes.
      {int64_t{3},
       std::monostate{},
       std::monostate{},
       std::monostate{},
       std::monostate{},
       std::monostate{},
       std::monostate{},
       std::monostate{},
       std::monostate{},
       std::monostate{},
       std::monostate{},
       std::monostate{},
       std::monostate{},
       std::monostate{},
       std::monostate{},
       std::monostate{},
       string("00:00:00.000"),
       std::monostate{},
       std::monostate{},
       string(""),
       string(""),
       std::monostate{},
       string(""),
       std::monostate{},
       std::monostate{},
       string("")},
  };
}

// Sends the rows the whole way, from values to packet to bytes and back to values, and expects
// what went in. Text has to come back in the same form as well, with the same count of decimals
// and the same line breaks.
TEST(PacketValues, EverySupportedTypeSurvivesTheRoundTrip) {
  const std::vector<db::Column> columns = AllTypesColumns();
  const std::vector<std::vector<db::Value>> rows = AllTypesRows();
  DataPacket p = TablePacket(columns);
  for (const auto& row : rows) AppendRow(p, columns, row);
  const DataPacket back = ReadPacket(WritePacket(p));
  // Stops the test when the count is off, as the loop below indexes the records by the row numbers
  // of the input.
  ASSERT_EQ(back.records.size(), rows.size());
  for (size_t r = 0; r < rows.size(); ++r) {
    const std::vector<std::optional<db::Value>> values = DecodeRow(back, columns, back.records[r]);
    for (size_t i = 0; i < columns.size(); ++i) {
      SCOPED_TRACE("row " + std::to_string(r + 1) + ", " + columns[i].name);
      // Null is a set optional holding std::monostate, so an unset one is a failure even for the
      // row of nulls. The assertion also guards the dereference that follows.
      ASSERT_TRUE(values[i].has_value());
      EXPECT_EQ(*values[i], rows[r][i]);
    }
  }
  // The zero-byte blob is stored (length 0), not null.
  EXPECT_EQ(back.records[2].cells.back(), Cell::Value(""));
}

// WriteTableRows goes from values to bytes in one call, whereas the other way builds a DataPacket
// and then writes it. The two have to agree to the byte, so a change to how cells or metadata are
// written has to reach both.
TEST(PacketValues, TableRowsAreWrittenByteForByteAsThePacketStructureWritesThem) {
  struct Case {
    const char* name;
    std::vector<db::Column> columns;
    std::vector<std::vector<db::Value>> rows;
  };
  using std::string;
  const db::Column date = Col("d", MYSQL_TYPE_DATE, BINARY_FLAG, 10);
  const db::Column stamp = Col("t", MYSQL_TYPE_DATETIME, BINARY_FLAG, 19);
  const Case cases[] = {
      {"pictures",
       PicturesColumns(),
       {{int64_t{1}, string("\x89PNG\r")},
        {int64_t{2}, std::monostate{}},
        {int64_t{3}, string()},
        {int64_t{4}, string(300000, '\x5A')}}},
      {"no rows", PicturesColumns(), {}},
      {"every type", AllTypesColumns(), AllTypesRows()},
      // Zero dates turn null only once their text is read.
      {"zero dates",
       {date, stamp, PicturesColumns()[1]},
       {{string("0000-00-00"), string("0000-00-00 00:00:00"), string("x")},
        {string("2024-00-10"), string("2024-01-02 03:04:05"), std::monostate{}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DataPacket p = TablePacket(c.columns);
    // WriteTableRows takes pointers to the rows. They point into the case's own vectors, which
    // outlive the call; the loop below must therefore bind `row` by reference, as the address of a
    // loop copy would dangle.
    std::vector<const std::vector<db::Value>*> rows;
    for (const auto& row : c.rows) {
      AppendRow(p, c.columns, row);
      rows.push_back(&row);
    }
    EXPECT_EQ(ToHex(WriteTableRows(c.columns, rows)), ToHex(WritePacket(p)));
  }
}

// The expected message is taken from AppendRow's own exception and not spelled out, so the wording
// may change as long as both ways of writing give the same one.
TEST(PacketValues, TableRowsTheStructureRefusesAreRefusedTheSameWay) {
  const std::vector<db::Column> columns = PicturesColumns();
  using std::string;
  // Goes ahead of the bad row in the call to WriteTableRows, so that the refusal comes when one
  // row has already been accepted.
  const std::vector<db::Value> good{int64_t{1}, string("a")};
  const std::vector<std::vector<db::Value>> bad = {
      {int64_t{1} << 40, string("a")},  // does not fit the 4-byte key
      {int64_t{1}},                     // a value short
  };
  for (const auto& row : bad) {
    std::string expected;
    try {
      DataPacket p = TablePacket(columns);
      AppendRow(p, columns, row);
      ADD_FAILURE() << "the structure took the row";
    } catch (const PacketError& e) {
      expected = e.what();
    }
    try {
      WriteTableRows(columns, {&good, &row});
      ADD_FAILURE() << "written";
    } catch (const PacketError& e) {
      EXPECT_EQ(e.what(), expected);
    }
  }
}

// Covers the way out, from column value to packet cell: values that MySQL can store but a packet
// cannot express have to throw, not be cut or wrapped. Accepted neighbours such as 32767 beside
// 32768 fix the exact limit.
TEST(PacketValues, ValuesAPacketCannotCarryAreRefused) {
  struct Case {
    db::Column column;
    db::Value value;
    const char* reason;  ///< empty: accepted
  };
  using std::string;
  const db::Column big_u = Col("n", MYSQL_TYPE_LONGLONG, UNSIGNED_FLAG, 20);
  const db::Column small = Col("n", MYSQL_TYPE_SHORT, 0, 6);
  const db::Column bits = Col("n", MYSQL_TYPE_BIT, UNSIGNED_FLAG, 64);
  // MySQL's TIME runs from -838:59:59 to 838:59:59, but a packet time is a time of day. 24:00:00
  // itself is still accepted, and one second more is refused.
  const db::Column time = Col("t", MYSQL_TYPE_TIME, BINARY_FLAG, 10);
  const db::Column date = Col("d", MYSQL_TYPE_DATE, BINARY_FLAG, 10);
  const db::Column stamp = Col("d", MYSQL_TYPE_DATETIME, BINARY_FLAG, 19);
  // The limit counts UTF-16 bytes, not characters. Five é are 5 units, 10 bytes, and fit exactly;
  // "ab" and three emoji are 2 + 3 * 2 = 8 units, 16 bytes, and do not, although both are five
  // characters.
  const db::Column chars = Col("s", MYSQL_TYPE_STRING, 0, 20, 0, kUtf8mb4);  // WIDTH 10
  const Case cases[] = {
      {big_u, uint64_t{9223372036854775807}, ""},
      {big_u, uint64_t{9223372036854775808u}, "larger than a packet integer"},
      {bits, string(8, '\xFF'), "larger than a packet integer"},
      {small, int64_t{32767}, ""},
      {small, int64_t{32768}, "does not fit 2 bytes"},
      {time, string("24:00:00"), ""},
      {time, string("24:00:01"), "outside 00:00:00"},
      {time, string("-00:00:01"), "outside 00:00:00"},
      {time, string("838:59:59"), "outside 00:00:00"},
      {time, string("noon"), "not a time"},
      {date, string("2023-02-29"), "not a date"},
      {date, string("2024-02-29x"), "not a date"},
      {stamp, string("2024-01-01 24:00:00"), "not a date-time"},
      {chars, string("\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"), ""},  // five é: 10 bytes
      // Five characters to MySQL, but three of them need two UTF-16 units each.
      {chars, string("ab\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80"), "wider than its WIDTH"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.column.name + " " + c.reason);
    const FieldDescriptor field = FieldForColumn(c.column);
    if (*c.reason == '\0') {
      // The field comes from the same column, as it would in a real packet, because limits such as
      // the integer size and WIDTH are read from the descriptor.
      EXPECT_NO_THROW(EncodeValue(c.column, field, c.value));
      continue;
    }
    try {
      EncodeValue(c.column, field, c.value);
      ADD_FAILURE() << "accepted";
    } catch (const PacketError& e) {
      EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
    }
  }
}

// Covers the way in, where a cell's bytes can hold more than the column does. An unsigned INT
// travels in 8 signed bytes, so both -1 and 4294967296 arrive intact and have to be refused by the
// column's own range.
TEST(PacketValues, PacketValuesAColumnCannotHoldAreRefused) {
  // A cell as a client's delta carries it, in the field the table announces for the column.
  const auto number = [](const db::Column& column, int64_t v) {
    std::string bytes;
    // Writes just the low bytes that the field has room for: -129 for a TINYINT becomes 7F FF,
    // still -129 when read as a signed 2-byte number, so the range check sees the value that was
    // meant.
    rtl::PutLittleEndian(bytes, static_cast<uint64_t>(v), FieldForColumn(column).size);
    return Cell::Value(bytes);
  };
  const auto real = [](double v) {
    std::string bytes;
    // A date-time cell is a double, so its 64 bits are written unchanged as 8 little-endian bytes.
    rtl::PutLittleEndian(bytes, std::bit_cast<uint64_t>(v), 8);
    return Cell::Value(bytes);
  };
  struct Case {
    db::Column column;
    Cell cell;
    const char* reason;  ///< empty: accepted
  };
  const db::Column int_u = Col("n", MYSQL_TYPE_LONG, UNSIGNED_FLAG, 10);
  const db::Column tiny = Col("n", MYSQL_TYPE_TINY, 0, 4);
  const db::Column tiny_u = Col("n", MYSQL_TYPE_TINY, UNSIGNED_FLAG, 3);
  const db::Column medium = Col("n", MYSQL_TYPE_INT24, 0, 9);
  const db::Column year = Col("y", MYSQL_TYPE_YEAR, UNSIGNED_FLAG | ZEROFILL_FLAG, 4);
  const db::Column bits = Col("b", MYSQL_TYPE_BIT, UNSIGNED_FLAG, 8);
  const db::Column date = Col("d", MYSQL_TYPE_DATE, BINARY_FLAG, 10);
  const db::Column time = Col("t", MYSQL_TYPE_TIME, BINARY_FLAG, 10);
  const db::Column stamp = Col("s", MYSQL_TYPE_DATETIME, BINARY_FLAG, 19);
  // Day numbers start at 1 for 0001-01-01, which is why 1 is accepted below and 0 is refused.
  const int64_t last_day = DayNumber(9999, 12, 31);
  // 24 * 60 * 60 * 1000. Date-times count milliseconds on the same scale as day numbers, so one
  // full day is midnight of 0001-01-01 and a millisecond less falls before it. The upper limit is
  // midnight after the last day, itself excluded.
  const double ms_per_day = 86'400'000;
  // NaN has a case of its own because its comparisons with both limits are false: a check that
  // asks only whether a value is below the first or above the last would let it through.
  const Case cases[] = {
      {int_u, number(int_u, 4294967295), ""},
      {int_u, number(int_u, -1), "negative value -1 for an unsigned column"},
      {int_u, number(int_u, 4294967296), "outside 0 ... 4294967295"},
      {tiny, number(tiny, -128), ""},
      {tiny, number(tiny, 128), "outside -128 ... 127"},
      {tiny, number(tiny, -129), "outside -128 ... 127"},
      {tiny_u, number(tiny_u, 255), ""},
      {tiny_u, number(tiny_u, 256), "outside 0 ... 255"},
      {tiny_u, number(tiny_u, -1), "negative value"},
      {medium, number(medium, 8388608), "outside -8388608 ... 8388607"},
      {year, number(year, 2155), ""},
      {year, number(year, 2156), "outside 0 ... 2155"},
      {bits, number(bits, 255), ""},
      {bits, number(bits, 256), "does not fit BIT(8)"},
      {bits, number(bits, -1), "does not fit BIT(8)"},
      {date, number(date, 1), ""},
      {date, number(date, last_day), ""},
      {date, number(date, 0), "outside 0001-01-01 ... 9999-12-31"},
      {date, number(date, last_day + 1), "outside 0001-01-01 ... 9999-12-31"},
      {time, number(time, 86'400'000), ""},
      {time, number(time, 86'400'001), "outside 00:00:00 ... 24:00:00"},
      {time, number(time, -1), "outside 00:00:00 ... 24:00:00"},
      {stamp, real(ms_per_day), ""},
      {stamp, real(ms_per_day - 1), "outside 0001-01-01 ... 9999-12-31"},
      {stamp, real((last_day + 1) * ms_per_day), "outside 0001-01-01 ... 9999-12-31"},
      {stamp, real(std::numeric_limits<double>::quiet_NaN()), "outside 0001-01-01"},
  };
  for (const Case& c : cases) {
    // Several columns share the name "n", so the cell's bytes are added to tell the cases apart.
    SCOPED_TRACE(c.column.name + " " + ToHex(std::string(c.cell.bytes())) + " " + c.reason);
    const FieldDescriptor field = FieldForColumn(c.column);
    if (*c.reason == '\0') {
      EXPECT_NO_THROW(DecodeValue(c.column, field, c.cell));
      continue;
    }
    try {
      DecodeValue(c.column, field, c.cell);
      ADD_FAILURE() << "accepted";
    } catch (const PacketError& e) {
      EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
    }
  }
}

// MySQL can store dates with a zero year, month or day, which no day number expresses. They become
// null instead of an error, unlike 2023-02-29 above, which is refused as not a date.
TEST(PacketValues, ZeroDatesGoOutAsNull) {
  const db::Column date = Col("d", MYSQL_TYPE_DATE, BINARY_FLAG, 10);
  const db::Column stamp = Col("d", MYSQL_TYPE_TIMESTAMP, BINARY_FLAG, 19);
  for (const auto& [column, text] : {std::pair{date, "0000-00-00"}, std::pair{date, "2024-00-10"},
                                     std::pair{stamp, "0000-00-00 00:00:00"}}) {
    EXPECT_EQ(EncodeValue(column, FieldForColumn(column), std::string(text)), Cell::Null()) << text;
  }
}

TEST(PacketValues, CapturedDatesAndTimesReadAsTheEngineMeantThem) {
  // The README checked the first row against the date controls of the form it came from.
  const std::vector<db::Column> columns = {Col("DateTime", MYSQL_TYPE_DATETIME, BINARY_FLAG, 19),
                                           Col("Fld2", MYSQL_TYPE_VAR_STRING, 0, 40, 0, kUtf8mb4),
                                           Col("Longint", MYSQL_TYPE_LONG, 0, 11),
                                           Col("Date", MYSQL_TYPE_DATE, BINARY_FLAG, 10),
                                           Col("Time", MYSQL_TYPE_TIME, BINARY_FLAG, 10)};
  const DataPacket p = ReadPacket(packet_test::Fixture("datetime_date_time_four_rows_keys.cds"));
  using V = std::optional<db::Value>;
  using std::string;
  // The third row's 0001-03-02 shows the day count at its low end: 31 + 28 + 2 = day 61. The first
  // row's 02:33:00 is 9,180 seconds, so 9,180,000 in the cell.
  const std::vector<std::vector<V>> expected = {
      {string("1991-01-01 21:03:02"), string("32"), int64_t{232}, string("1998-02-09"),
       string("02:33:00")},
      {string("1996-06-21 02:02:39"), string("99999"), int64_t{2}, string("1996-02-04"),
       string("08:32:01")},
      {string("1996-07-21 03:02:56"), string("3"), int64_t{3}, string("0001-03-02"), db::Value{}},
      {string("2000-12-30 04:23:00"), db::Value{}, db::Value{}, string("1994-02-04"),
       string("14:22:01")},
  };
  ASSERT_EQ(p.records.size(), expected.size());
  for (size_t r = 0; r < expected.size(); ++r) {
    EXPECT_EQ(DecodeRow(p, columns, p.records[r]), expected[r]) << "row " << r + 1;
  }
  // And they go back to the same numbers.
  DataPacket again = TablePacket(columns);
  for (const std::vector<V>& row : expected) {
    std::vector<db::Value> values;
    // Every expected optional is set, nulls included, so the dereference is valid.
    for (const V& v : row) values.push_back(*v);
    AppendRow(again, columns, values);
  }
  for (size_t r = 0; r < expected.size(); ++r) {
    // Compares just the date-time, date and time columns; the null time of the third row is among
    // them and has to come back as a null cell.
    for (size_t i : {0, 3, 4}) EXPECT_EQ(again.records[r].cells[i], p.records[r].cells[i]);
  }
}

TEST(PacketValues, CapturedMemoTextReadsWithItsLineBreaks) {
  const DataPacket p =
      ReadPacket(packet_test::Fixture("memo_inline_nineteen_rows_one_modified.cds"));
  // The column is made up here, but the field passed to DecodeValue is the captured packet's own,
  // since that describes how the cell's bytes are laid out. Record 18 is the last of the nineteen.
  const db::Column text = Col("Text", MYSQL_TYPE_BLOB, BLOB_FLAG, 262140, 0, kUtf8mb4);
  EXPECT_EQ(DecodeValue(text, p.fields[5], p.records[18].cells[5]),
            db::Value(std::string("This is memo line 1\r\nThis is memo line 2\r\n"
                                  "This is memo line 3\r\nThis is memo line 4\r\n")));
}

}  // namespace
}  // namespace dataset
