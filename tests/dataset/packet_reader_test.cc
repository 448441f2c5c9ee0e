// The reader refuses damaged packets cleanly: each case patches the constructed pictures delta
// (layout in the fixture README) at one place.

#include "dataset/packet_reader.h"

#include <gtest/gtest.h>

#include <chrono>

#include "packet_fixtures.h"

namespace dataset {
namespace {

using packet_test::FromHex;

struct Damage {
  const char* what;
  size_t offset;       ///< where the patch goes
  const char* bytes;   ///< hex, written over what is there ("" with append: nothing)
  const char* reason;  ///< a piece of the message that names the fault
};

// Offsets in pictures_delta_modify_delete_insert.cds: 24 Primary_key descriptor (size at 36,
// type at 38, property count at 42), 44 Picture (size 52, type 54), 60 its SUBTYPE (size 68,
// length 72), 81 dataset property count, 116 CHANGE_LOG element size, 120 its count, 160 the
// first record (flags 161, blob length 166), 175 the second (flags 176).
const Damage kDamages[] = {
    {"bad signature", 0, "97", "signature"},
    {"version 0", 4, "00000000", "version 0"},
    {"version 4", 4, "04000000", "version 4"},
    {"header size 25", 8, "19000000", "header size 25"},
    {"header flags 1", 18, "01000000", "header flags 1"},
    {"data offset one too far", 22, "A100", "offset 161"},
    {"data offset one too near", 22, "9F00", "offset 159"},
    {"one field more than described", 12, "0300", ""},
    {"one record more than stored", 14, "05000000", "truncated"},
    {"one record fewer than stored", 14, "03000000", "14 bytes after the last"},
    {"a four-billion record count", 14, "FFFFFFFF", "truncated"},
    {"ADT field", 38, "0C00", "not supported"},
    {"nested table (high byte)", 38, "0101", "not supported"},
    {"array field", 38, "8100", "not supported"},
    {"unknown type code", 38, "3F00", "not a field layout"},
    {"integer of 3 bytes", 36, "0300", "not a field layout"},
    {"varying double", 54, "4400", "length prefix"},
    {"blob with a 3-byte length", 52, "0300", "length prefix of 3"},
    {"field name past the end", 24, "FF", "truncated field name"},
    {"65535 field properties", 42, "FFFF", ""},
    {"property length past the end", 72, "FFFF", "truncated property value"},
    {"property with a 3-byte length", 68, "0300", "length prefix of 3"},
    {"65535 dataset properties", 81, "FFFF", ""},
    {"array of 0-byte elements", 116, "0000", "0-byte elements"},
    {"array count of two billion", 120, "FFFFFF7F", "claims 2147483647 elements"},
    {"blob length of 4 GiB", 166, "FFFFFFFF", "needs 4294967295 bytes"},
    {"field flag 3", 161, "03", "field flag 3"},
    {"field flag 3 in a second field", 176, "0E", "field flag 3"},
    {"a byte after the last record", 204, "00", "1 bytes after the last"},
};

TEST(PacketReader, DamagedPacketsAreRefusedWithTheirFault) {
  const std::string good = packet_test::Fixture("pictures_delta_modify_delete_insert.cds");
  ASSERT_NO_THROW(ReadPacket(good));
  for (const Damage& d : kDamages) {
    SCOPED_TRACE(d.what);
    std::string bad = good;
    const std::string patch = FromHex(d.bytes);
    if (d.offset + patch.size() > bad.size()) bad.resize(d.offset + patch.size());
    bad.replace(d.offset, patch.size(), patch);
    const auto start = std::chrono::steady_clock::now();
    try {
      ReadPacket(bad);
      ADD_FAILURE() << "accepted";
    } catch (const PacketError& e) {
      EXPECT_NE(std::string(e.what()).find(d.reason), std::string::npos) << e.what();
      EXPECT_EQ(e.class_name(), "EDatabaseError");
    }
    // A length or count field never turns into work or memory of its own size.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
  }
}

TEST(PacketReader, AHeaderAloneClaimingHugeCountsIsRefused) {
  // 65535 fields and 4 billion records in a 24-byte packet: refused, nothing reserved for them.
  const std::string header = FromHex("9619E0BD 01000000 18000000 FFFF FFFFFFFF 03000000 1800");
  EXPECT_THROW(ReadPacket(header), PacketError);
}

TEST(PacketReader, EmptyTableWithoutFieldsOrProperties) {
  // The smallest packet there is: no fields, no properties, no records.
  const DataPacket p =
      ReadPacket(FromHex("9619E0BD 01000000 18000000 0000 00000000 03000000 1A00 0000"));
  EXPECT_TRUE(p.fields.empty());
  EXPECT_TRUE(p.properties.empty());
  EXPECT_TRUE(p.records.empty());
}

}  // namespace
}  // namespace dataset
