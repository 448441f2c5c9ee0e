/*
 * Parses a data packet from front to back in one pass: header, field descriptors, dataset
 * properties, then records. Cursor keeps each read inside the input and puts the offset into
 * errors, while Reader charges a memory budget derived from the packet's size before most
 * allocations, so that counts claimed by the packet cannot reserve more than its bytes could
 * justify. The data offset from the header bounds the metadata and must be met exactly. Whatever
 * does not fit ends the read with a PacketError; no partial packet is returned.
 */
#include "dataset/packet_reader.h"

#include <algorithm>

#include "dataset/packet_policy.h"
#include "rtl/byte_io.h"
#include "rtl/parse_budget.h"

namespace dataset {
namespace {

/// Reads forward through the packet; a read that runs short fails naming what it was reading.
class Cursor {
 public:
  explicit Cursor(std::string_view data) : in_(data) {}

  size_t position() const { return in_.position(); }
  size_t size() const { return in_.size(); }
  size_t remaining() const { return in_.remaining(); }

  std::string_view Take(size_t n, std::string_view what) {
    if (n > remaining()) {
      Fail("truncated " + std::string(what) + ": " + std::to_string(n) + " bytes needed, " +
           std::to_string(remaining()) + " left");
    }
    return in_.Take(n);
  }
  /// REQUIRES: n <= 8.
  uint64_t Unsigned(size_t n, std::string_view what) { return rtl::GetLittleEndian(Take(n, what)); }

  // The offset is where the cursor stands now: for a short read the start of the missing piece,
  // for a refused value the byte after it.
  [[noreturn]] void Fail(const std::string& message) const {
    throw PacketError("Invalid data packet at offset " + std::to_string(position()) + ": " +
                      message);
  }

 private:
  rtl::ByteReader in_;
};

/// What a std::string of `length` bytes allocates: nothing while the text fits in the object.
constexpr size_t StringBytes(size_t length) { return length > 15 ? length + 1 : 0; }

// Good for one packet: the cursor only moves forward and the budget is not refilled.
// `data_offset_` stays 0 until Read has taken it from the header, so the metadata checks mean
// nothing before that.
class Reader {
 public:
  explicit Reader(std::string_view bytes)
      : in_(bytes), budget_(bytes.size(), kPacketBudgetFactor, kPacketBudgetConstant) {}

  DataPacket Read(const MetadataCheck* check);

 private:
  /// Takes `count` × `each` bytes from the budget, or fails naming what needed them.
  void Charge(size_t count, size_t each, const std::string& what) {
    if (!budget_.Take(count, each)) {
      in_.Fail(what + " take more memory than a packet of " + std::to_string(in_.size()) +
               " bytes may");
    }
  }
  std::string TakeString(size_t n, std::string_view what) {
    std::string_view s = in_.Take(n, what);
    // Charged while the text is still a view into the input, before the copy is allocated.
    Charge(1, StringBytes(s.size()), std::string(what) + "s");
    return std::string(s);
  }
  /// Before each further piece of metadata: it would start at or past the first record.
  void CheckInMetadata() {
    if (in_.position() >= data_offset_) {
      in_.Fail("the metadata runs on past offset " + std::to_string(data_offset_) +
               ", where the header puts the first record");
    }
  }
  /// Bytes of metadata left before the data offset.
  size_t MetadataLeft() const {
    // The comparison keeps the unsigned subtraction from wrapping when a piece has run past the
    // offset.
    return data_offset_ > in_.position() ? data_offset_ - in_.position() : 0;
  }

  Property ReadProperty();
  std::vector<Property> ReadProperties();
  FieldDescriptor ReadField();
  Record ReadRecord(const std::vector<FieldDescriptor>& fields);

  Cursor in_;
  rtl::ParseBudget budget_;
  size_t data_offset_ = 0;
};

// The type picks the meaning of `size`: the width of one element in an array, the width of the
// length prefix in a varying value, or else the length of the value itself.
Property Reader::ReadProperty() {
  Property p;
  const size_t name_length = in_.Unsigned(1, "property name length");
  p.name = TakeString(name_length, "property name");
  p.size = static_cast<uint16_t>(in_.Unsigned(2, "property size"));
  p.type = static_cast<uint16_t>(in_.Unsigned(2, "property type"));
  if (p.array()) {
    if (p.size == 0) in_.Fail("property " + p.name + " is an array of 0-byte elements");
    const uint64_t count = in_.Unsigned(4, "property element count");
    // Checked against what is left before multiplying into an allocation.
    if (count > in_.remaining() / p.size) {
      in_.Fail("property " + p.name + " claims " + std::to_string(count) + " elements of " +
               std::to_string(p.size) + " bytes, only " + std::to_string(in_.remaining()) +
               " bytes left");
    }
    // The check above bounds the product by the bytes left, so it cannot overflow. With 7 bytes
    // left and 2-byte elements, 3 pass and 4 are refused.
    p.bytes = TakeString(count * p.size, "property value");
  } else if (p.varying()) {
    if (p.size != 1 && p.size != 2 && p.size != 4) {
      in_.Fail("property " + p.name + " has a length prefix of " + std::to_string(p.size) +
               " bytes");
    }
    const uint64_t length = in_.Unsigned(p.size, "property length");
    p.bytes = TakeString(length, "property value");
  } else {
    p.bytes = TakeString(p.size, "property value");
  }
  return p;
}

std::vector<Property> Reader::ReadProperties() {
  const size_t count = in_.Unsigned(2, "property count");
  std::vector<Property> out;
  // A property takes at least 5 bytes, all of them metadata: the count cannot reserve more
  // than lies before the data offset.
  const size_t reserve = std::min(count, MetadataLeft() / 5);
  Charge(reserve, sizeof(Property), "properties");
  out.reserve(reserve);
  // Runs to the claimed count, not to the reserve, so an overstated count fails in here instead of
  // being cut short.
  for (size_t i = 0; i < count; ++i) {
    CheckInMetadata();
    out.push_back(ReadProperty());
  }
  return out;
}

FieldDescriptor Reader::ReadField() {
  FieldDescriptor f;
  const size_t name_length = in_.Unsigned(1, "field name length");
  f.name = TakeString(name_length, "field name");
  f.size = static_cast<uint16_t>(in_.Unsigned(2, "field size"));
  f.type = static_cast<uint16_t>(in_.Unsigned(2, "field type"));
  f.attributes = static_cast<uint16_t>(in_.Unsigned(2, "field attributes"));
  try {
    CheckFieldLayout(f);
  } catch (const PacketError& e) {
    // Thrown again through Fail so that the message gains the offset, which is just past the
    // attributes.
    in_.Fail(e.what());
  }
  f.properties = ReadProperties();
  return f;
}

Record Reader::ReadRecord(const std::vector<FieldDescriptor>& fields) {
  Record r;
  r.status = static_cast<uint8_t>(in_.Unsigned(1, "record status"));
  // Two bits per field, four fields to a byte, rounded up: 5 fields take 2 bytes.
  const std::string_view flags = in_.Take((fields.size() + 3) / 4, "record field flags");
  // A null costs two bits in the packet but a whole Cell in memory, so the cells are charged for
  // each record before they are reserved.
  Charge(fields.size(), sizeof(Cell), "the cells of a record");
  r.cells.reserve(fields.size());
  for (size_t i = 0; i < fields.size(); ++i) {
    // The first field sits in the lowest bits: field 5 is in byte 1, shifted right by 2.
    const unsigned flag = (static_cast<unsigned char>(flags[i / 4]) >> (2 * (i % 4))) & 3;
    const FieldDescriptor& f = fields[i];
    switch (flag) {
      case 0: {
        // For a varying field `size` is the width of the length prefix, for a fixed one the length
        // of the value.
        const uint64_t length = f.varying() ? in_.Unsigned(f.size, "value length") : f.size;
        // Take would refuse this too, but could not name the field.
        if (length > in_.remaining()) {
          in_.Fail("the value of field " + f.name + " needs " + std::to_string(length) +
                   " bytes, " + std::to_string(in_.remaining()) + " left");
        }
        r.cells.push_back(Cell::Value(in_.Take(length, "value")));
        // Charged after the cell exists because the cell itself reports its heap use; the length
        // was already held to the bytes left.
        Charge(1, r.cells.back().heap_bytes(), "values");
        break;
      }
      case 1:
        // Null and unchanged cells have no bytes in the record, so the cursor stays where it is.
        r.cells.push_back(Cell::Null());
        break;
      case 2:
        r.cells.push_back(Cell::Unchanged());
        break;
      default:
        // Never seen in a capture, so refused. (Reading it as null would be the other choice.)
        in_.Fail("field flag 3 on field " + f.name);
    }
  }
  return r;
}

DataPacket Reader::Read(const MetadataCheck* check) {
  if (in_.Take(4, "header") != kPacketSignature) {
    throw PacketError("Invalid data packet: the signature is missing");
  }
  DataPacket p;
  p.version = static_cast<uint32_t>(in_.Unsigned(4, "header"));
  if (p.version < packet_policy::kOldestReadVersion ||
      p.version > packet_policy::kNewestReadVersion) {
    in_.Fail("unsupported packet version " + std::to_string(p.version));
  }
  const uint64_t header_size = in_.Unsigned(4, "header");
  // The header's parts add up to this size: signature, version and header size 4 each, field count
  // 2, record count and flags 4 each, data offset 2, together 24.
  if (header_size != packet_policy::kHeaderSize) {
    in_.Fail("unexpected header size " + std::to_string(header_size));
  }
  const size_t field_count = in_.Unsigned(2, "header");
  const uint64_t record_count = in_.Unsigned(4, "header");
  const uint64_t flags = in_.Unsigned(4, "header");
  if (flags != packet_policy::kHeaderFlags) {
    in_.Fail("unsupported header flags " + std::to_string(flags));
  }
  data_offset_ = in_.Unsigned(2, "header");

  // A descriptor takes at least 9 bytes of metadata.
  const size_t field_reserve = std::min(field_count, MetadataLeft() / 9);
  Charge(field_reserve, sizeof(FieldDescriptor), "field descriptors");
  p.fields.reserve(field_reserve);
  for (size_t i = 0; i < field_count; ++i) {
    CheckInMetadata();
    p.fields.push_back(ReadField());
  }
  // Needed even with no fields: the property count must itself start before the first record.
  CheckInMetadata();
  p.properties = ReadProperties();
  // CheckInMetadata looks only at where a piece starts. This also catches a last piece that
  // crossed the offset, and metadata that ended short of it.
  if (in_.position() != data_offset_) {
    in_.Fail("the metadata ends here but the header puts the first record at offset " +
             std::to_string(data_offset_));
  }
  // Runs when fields and properties are complete but before memory is taken for records, so a
  // check that throws spares that work.
  if (check) (*check)(p);

  // A record takes at least its status and its field flags.
  const size_t record_bytes = 1 + (p.fields.size() + 3) / 4;
  const uint64_t record_reserve = std::min<uint64_t>(record_count, in_.remaining() / record_bytes);
  Charge(
      record_reserve, sizeof(Record),
      std::to_string(record_count) + " records of " + std::to_string(p.fields.size()) + " fields");
  p.records.reserve(record_reserve);
  // Each record consumes at least its status byte, so a count larger than the data ends in a
  // truncation error.
  for (uint64_t i = 0; i < record_count; ++i) p.records.push_back(ReadRecord(p.fields));
  // The records must use up the input exactly; leftover bytes refuse the whole packet.
  if (in_.remaining() != 0) {
    in_.Fail(std::to_string(in_.remaining()) + " bytes after the last of " +
             std::to_string(record_count) + " records");
  }
  return p;
}

}  // namespace

DataPacket ReadPacket(std::string_view bytes) { return Reader(bytes).Read(nullptr); }

DataPacket ReadPacket(std::string_view bytes, const MetadataCheck& check) {
  return Reader(bytes).Read(&check);
}

}  // namespace dataset
