// Deltas: which rows make which change, and the error packet for the changes that failed.

#include "dataset/delta_packet.h"

#include <gtest/gtest.h>
#include <mysql.h>

#include "dataset/packet_reader.h"
#include "dataset/packet_values.h"
#include "dataset/packet_writer.h"
#include "packet_fixtures.h"
#include "rtl/byte_io.h"

namespace dataset {
namespace {

using Kind = DeltaChange::Kind;
using packet_test::Fixture;
using packet_test::ToHex;

std::string IntBytes(int32_t v) {
  std::string b;
  rtl::PutLittleEndian(b, static_cast<uint32_t>(v), 4);
  return b;
}

TEST(DeltaPacket, PicturesDeltaIsAModifyADeleteAndAnInsert) {
  const DataPacket delta = ReadPacket(Fixture("pictures_delta_modify_delete_insert.cds"));
  ASSERT_TRUE(delta.is_delta());
  const std::vector<DeltaChange> changes = ReadDeltaChanges(delta);
  ASSERT_EQ(changes.size(), 3u);

  EXPECT_EQ(changes[0].kind, Kind::kModify);
  EXPECT_EQ(changes[0].record_number, 2u);
  EXPECT_EQ(changes[0].locate, 0u);
  EXPECT_EQ(changes[0].cells, (std::vector<Cell>{Cell::Unchanged(), Cell::Value("GIF")}));

  EXPECT_EQ(changes[1].kind, Kind::kDelete);
  EXPECT_EQ(changes[1].record_number, 3u);
  EXPECT_EQ(delta.records[changes[1].locate].cells[0], Cell::Value(IntBytes(2)));

  EXPECT_EQ(changes[2].kind, Kind::kInsert);
  EXPECT_EQ(changes[2].record_number, 4u);
  EXPECT_EQ(changes[2].cells, (std::vector<Cell>{Cell::Value(IntBytes(3)), Cell::Value("JPEG")}));
}

/// A one-field delta whose rows have these statuses; row i holds the value i + 1, except that
/// flag-2 rows (second of a pair) leave it unchanged.
DataPacket DeltaOf(const std::vector<uint8_t>& statuses) {
  DataPacket p;
  p.fields.push_back(FieldDescriptor{"k", 4, field_type::kInteger, 0, {}});
  for (size_t i = 0; i < statuses.size(); ++i) {
    Cell c = Cell::Value(IntBytes(static_cast<int32_t>(i + 1)));
    if (statuses[i] & (record_status::kModified)) c = Cell::Unchanged();
    p.records.push_back(Record{statuses[i], {c}});
  }
  return p;
}

TEST(DeltaPacket, StatusCombinationsMapToChangesOrRefuseTheDelta) {
  struct Case {
    std::vector<uint8_t> statuses;
    std::string expected;  ///< per change: kind letter, record number, located row; "!" refused
    size_t max_changes = SIZE_MAX;
  };
  const Case cases[] = {
      {{0x00, 0x20, 0x06, 0x0E}, ""},  // nothing to do
      {{0x04}, "I1"},                  // insert
      {{0x02}, "D1@1"},                // delete located by itself
      {{0x01, 0x08}, "M2@1"},          // modify: the new version carries the number
      {{0x01, 0x02}, "D2@1"},          // original then deleted: located by the original
      {{0x01, 0x0E}, "D2@1"},
      {{0x05, 0x0C}, "I2"},  // inserted, then edited
      {{0x05, 0x0D}, "I2"},
      {{0x00, 0x01, 0x08, 0x04, 0x02}, "M3@2 I4 D5@5"},
      {{0x01}, "!"},  // an original with nothing after it
      {{0x01, 0x04}, "!"},
      {{0x08}, "!"},  // a new version without its original
      {{0x05, 0x04}, "!"},
      {{0x0C}, "!"},
      {{0x10}, "!"},
      {{0x04, 0x80}, "!"},                       // refused whole, the good insert included
      {{0x04, 0x01, 0x08, 0x20}, "I1 M3@2", 2},  // as many changes as a delta may hold
      {{0x04, 0x00, 0x01, 0x08, 0x02}, "!", 2},  // one more: refused whole
  };
  for (const Case& c : cases) {
    std::string trace;
    for (uint8_t s : c.statuses) trace += std::to_string(s) + " ";
    SCOPED_TRACE(trace);
    std::string actual;
    try {
      const DataPacket delta = DeltaOf(c.statuses);
      for (const DeltaChange& ch : ReadDeltaChanges(delta, c.max_changes)) {
        if (!actual.empty()) actual += " ";
        actual += ch.kind == Kind::kInsert ? "I" : ch.kind == Kind::kModify ? "M" : "D";
        actual += std::to_string(ch.record_number);
        if (ch.kind != Kind::kInsert) actual += "@" + std::to_string(ch.locate + 1);
      }
    } catch (const PacketError& e) {
      EXPECT_NE(std::string(e.what()).find("Invalid delta: record"), std::string::npos);
      actual = "!";
    }
    EXPECT_EQ(actual, c.expected);
  }
}

TEST(DeltaPacket, InsertsFillUnchangedFieldsFromTheFirstVersionOrWithNull) {
  DataPacket p;
  p.fields = {FieldDescriptor{"a", 4, field_type::kInteger, 0, {}},
              FieldDescriptor{"b", 4, field_type::kInteger, 0, {}}};
  p.records = {
      Record{0x04, {Cell::Unchanged(), Cell::Value(IntBytes(1))}},
      Record{0x05, {Cell::Value(IntBytes(7)), Cell::Value(IntBytes(8))}},
      Record{0x0C, {Cell::Unchanged(), Cell::Value(IntBytes(9))}},
  };
  const std::vector<DeltaChange> changes = ReadDeltaChanges(p);
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0].cells, (std::vector<Cell>{Cell::Null(), Cell::Value(IntBytes(1))}));
  EXPECT_EQ(changes[1].cells,
            (std::vector<Cell>{Cell::Value(IntBytes(7)), Cell::Value(IntBytes(9))}));
}

TEST(DeltaPacket, CapturedChangeLogs) {
  // Inserted-then-deleted rows vanish; the three live inserts remain, numbered by position.
  const std::vector<DeltaChange> changes =
      ReadDeltaChanges(ReadPacket(Fixture("six_fields_28_rows_inserted_deleted.cds")));
  ASSERT_EQ(changes.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(changes[i].kind, Kind::kInsert);
    EXPECT_EQ(changes[i].record_number, 26 + i);
  }
  // A saved change log keeps an edited insert's versions apart (rows 4 and 9): not a delta.
  EXPECT_THROW(
      ReadDeltaChanges(ReadPacket(Fixture("seven_fields_eleven_rows_modified_versions.cds"))),
      PacketError);
}

TEST(DeltaPacket, ErrorPacketForAFailedDeleteIsTheOneWeDocumented) {
  const std::vector<db::Column> columns = {
      db::Column{"Primary_key", MYSQL_TYPE_LONG,
                 NOT_NULL_FLAG | PRI_KEY_FLAG | NO_DEFAULT_VALUE_FLAG, 11, 0, 63},
      db::Column{"Picture", MYSQL_TYPE_BLOB, BLOB_FLAG | BINARY_FLAG, 65535, 0, 63}};
  // The client's delta carries the descriptors we sent it.
  DataPacket delta = TablePacket(columns);
  delta.records = ReadPacket(Fixture("pictures_delta_modify_delete_insert.cds")).records;
  const DataPacket errors =
      ErrorPacket(delta, {FailedChange{3, "Record not found or changed by another user", 0}});
  const std::string expected = packet_test::FromListing(R"(
      96 19 E0 BD 01 00 00 00 18 00 00 00 08 00 01 00 00 00 03 00 00 00 1A 01
      0B "Primary_key" 04 00 01 00 04 00 01 00
      09 "PROVFLAGS" 04 00 01 80 07 00 00 00
      07 "Picture" 04 00 4B 00 00 00 02 00
      07 "SUBTYPE" 02 00 49 00 07 00 "Binary" 00
      05 "WIDTH" 02 00 02 00 01 00
      0E "ERROR_RECORDNO" 04 00 01 00 00 00 00 00
      0E "ERROR_RESPONSE" 04 00 01 00 00 00 00 00
      0D "ERROR_MESSAGE" 02 00 49 00 00 00 01 00 05 "WIDTH" 02 00 02 00 00 04
      0D "ERROR_CONTEXT" 02 00 49 00 00 00 01 00 05 "WIDTH" 02 00 02 00 00 04
      0E "ERROR_CATEGORY" 04 00 01 00 00 00 00 00
      0A "ERROR_CODE" 04 00 01 00 00 00 00 00
      01 00 04 "LCID" 04 00 01 00 09 04 00 00
      02 04 00
      02 00 00 00  03 00 00 00  00 00 00 00
      2B 00 "Record not found or changed by another user"
      00 00  00 00 00 00  00 00 00 00)");
  ASSERT_EQ(expected.size(), 352u);
  EXPECT_EQ(ToHex(WritePacket(errors)), ToHex(expected));
}

TEST(DeltaPacket, ErrorPacketKeepsTheNewVersionAndCutsLongMessages) {
  const DataPacket delta = ReadPacket(Fixture("pictures_delta_modify_delete_insert.cds"));
  const DataPacket errors =
      ReadPacket(WritePacket(ErrorPacket(delta, {FailedChange{2, std::string(5000, 'm'), 1062}})));
  ASSERT_EQ(errors.records.size(), 1u);
  const Record& r = errors.records[0];
  EXPECT_EQ(r.status, record_status::kModified);
  EXPECT_EQ(r.cells[0], Cell::Unchanged());
  EXPECT_EQ(r.cells[1], Cell::Value("GIF"));
  EXPECT_EQ(r.cells[4].bytes().size(), 1024u);
  EXPECT_EQ(r.cells[7], Cell::Value(IntBytes(1062)));
  EXPECT_THROW(ErrorPacket(delta, {FailedChange{5, "no such record", 0}}), PacketError);
}

}  // namespace
}  // namespace dataset
