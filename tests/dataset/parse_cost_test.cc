// What reading a packet costs at its most: each case is a packet of a few MiB built to be as
// expensive as its size allows. The read ends as it should, and the memory it holds at its peak
// stays within the reader's budget of 16 times the packet and 1 MiB.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "dataset/data_packet.h"
#include "dataset/packet_reader.h"
#include "dataset/packet_writer.h"
#include "support/allocation_meter.h"

namespace dataset {
namespace {

constexpr size_t kFactor = 16;
constexpr size_t kConstant = size_t{1} << 20;
constexpr size_t kInputBytes = size_t{4} << 20;

FieldDescriptor IntegerField(std::string name) {
  return FieldDescriptor{std::move(name), 4, field_type::kInteger, 0, {}};
}

/// The packet's bytes before its records, for `fields` and `record_count` records.
std::string Head(std::vector<FieldDescriptor> fields, size_t record_count) {
  DataPacket shape;
  shape.fields = std::move(fields);
  return WritePacketHead(shape, record_count);
}

/// `record` repeated as often as fits in about kInputBytes after `fields`' metadata.
std::string Records(std::vector<FieldDescriptor> fields, const std::string& record) {
  const size_t count = kInputBytes / record.size();
  std::string out = Head(std::move(fields), count);
  out.reserve(out.size() + count * record.size());
  for (size_t i = 0; i < count; ++i) out += record;
  return out;
}

std::vector<FieldDescriptor> ManyFields(size_t n) {
  std::vector<FieldDescriptor> fields;
  for (size_t i = 0; i < n; ++i) fields.push_back(IntegerField("f" + std::to_string(i)));
  return fields;
}

struct Case {
  const char* what;
  std::function<std::string()> make;
  /// A piece of the PacketError's message; empty when the packet reads.
  std::string error;
  /// Called before the records are read, when set.
  MetadataCheck check = nullptr;
};

TEST(PacketReadCost, HostilePacketsTakeAtMostTheirBudget) {
  const Case cases[] = {
      {"records of no fields, a status byte each", [] { return Records({}, std::string(1, '\0')); },
       "records of 0 fields take more memory than a packet of"},
      {"2000 fields, every cell null",
       [] { return Records(ManyFields(2000), '\0' + std::string(500, '\x55')); },
       "the cells of a record take more memory than a packet of"},
      {"2000 fields, every cell unchanged",
       [] { return Records(ManyFields(2000), '\x08' + std::string(500, '\xAA')); },
       "the cells of a record take more memory than a packet of"},
      {"the densest delta of the table: a key and a null picture, 6 bytes a row",
       [] {
         FieldDescriptor blob{"Picture", 4, field_type::kBlobWord, 0, {}};
         return Records({IntegerField("Primary_key"), blob}, std::string("\x04\x04\x01\0\0\0", 6));
       },
       ""},
      {"65535 properties of a field running past the data offset",
       [] {
         std::string p = Head({IntegerField("f")}, 0);
         // The field's property count, then 5-byte properties far past the metadata's end.
         p.replace(32, 2, "\xFF\xFF");
         p.resize(34);
         p.append(kInputBytes, '\0');
         return p;
       },
       "the metadata runs on past offset 36"},
      {"a check refusing the fields before 4 MiB of records",
       [] { return Records(ManyFields(3), std::string("\x00\x15", 2)); }, "other fields",
       [](const DataPacket& p) {
         if (p.fields.size() != 2) throw PacketError("other fields");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string packet = c.make();
    std::string error;
    size_t peak = 0;
    {
      testing_support::AllocationMeter meter;
      try {
        c.check ? ReadPacket(packet, c.check) : ReadPacket(packet);
      } catch (const PacketError& e) {
        error = e.what();
      }
      peak = meter.peak();
    }
    if (c.error.empty()) {
      EXPECT_EQ(error, "");
    } else {
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
    EXPECT_LE(peak, kFactor * packet.size() + kConstant)
        << peak / packet.size() << " times the packet's " << packet.size() << " bytes";
  }
}

}  // namespace
}  // namespace dataset
