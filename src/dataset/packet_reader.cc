#include "dataset/packet_reader.h"

#include <algorithm>

#include "dataset/packet_policy.h"

namespace dataset {
namespace {

constexpr std::string_view kSignature("\x96\x19\xE0\xBD", 4);

/// Reads forward through the packet; every read checks the bytes are there first.
class Cursor {
 public:
  explicit Cursor(std::string_view data) : data_(data) {}

  size_t position() const { return pos_; }
  size_t remaining() const { return data_.size() - pos_; }

  std::string_view Take(size_t n, std::string_view what) {
    if (n > remaining()) {
      Fail("truncated " + std::string(what) + ": " + std::to_string(n) + " bytes needed, " +
           std::to_string(remaining()) + " left");
    }
    std::string_view s = data_.substr(pos_, n);
    pos_ += n;
    return s;
  }
  uint64_t Unsigned(size_t n, std::string_view what) { return ReadUnsigned(Take(n, what)); }

  [[noreturn]] void Fail(const std::string& message) const {
    throw PacketError("Invalid data packet at offset " + std::to_string(pos_) + ": " + message);
  }

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

Property ReadProperty(Cursor& in) {
  Property p;
  const size_t name_length = in.Unsigned(1, "property name length");
  p.name = in.Take(name_length, "property name");
  p.size = static_cast<uint16_t>(in.Unsigned(2, "property size"));
  p.type = static_cast<uint16_t>(in.Unsigned(2, "property type"));
  if (p.array()) {
    if (p.size == 0) in.Fail("property " + p.name + " is an array of 0-byte elements");
    const uint64_t count = in.Unsigned(4, "property element count");
    // Checked against what is left before multiplying into an allocation.
    if (count > in.remaining() / p.size) {
      in.Fail("property " + p.name + " claims " + std::to_string(count) + " elements of " +
              std::to_string(p.size) + " bytes, only " + std::to_string(in.remaining()) +
              " bytes left");
    }
    p.bytes = in.Take(count * p.size, "property value");
  } else if (p.varying()) {
    if (p.size != 1 && p.size != 2 && p.size != 4) {
      in.Fail("property " + p.name + " has a length prefix of " + std::to_string(p.size) +
              " bytes");
    }
    const uint64_t length = in.Unsigned(p.size, "property length");
    p.bytes = in.Take(length, "property value");
  } else {
    p.bytes = in.Take(p.size, "property value");
  }
  return p;
}

std::vector<Property> ReadProperties(Cursor& in) {
  const size_t count = in.Unsigned(2, "property count");
  std::vector<Property> out;
  // A property takes at least 5 bytes, so a count beyond that is refused as the reads run out.
  out.reserve(std::min(count, in.remaining() / 5));
  for (size_t i = 0; i < count; ++i) out.push_back(ReadProperty(in));
  return out;
}

FieldDescriptor ReadField(Cursor& in) {
  FieldDescriptor f;
  const size_t name_length = in.Unsigned(1, "field name length");
  f.name = in.Take(name_length, "field name");
  f.size = static_cast<uint16_t>(in.Unsigned(2, "field size"));
  f.type = static_cast<uint16_t>(in.Unsigned(2, "field type"));
  f.attributes = static_cast<uint16_t>(in.Unsigned(2, "field attributes"));
  try {
    CheckFieldLayout(f);
  } catch (const PacketError& e) {
    in.Fail(e.what());
  }
  f.properties = ReadProperties(in);
  return f;
}

Record ReadRecord(Cursor& in, const std::vector<FieldDescriptor>& fields) {
  Record r;
  r.status = static_cast<uint8_t>(in.Unsigned(1, "record status"));
  const std::string_view flags = in.Take((fields.size() + 3) / 4, "record field flags");
  r.cells.reserve(fields.size());
  for (size_t i = 0; i < fields.size(); ++i) {
    const unsigned flag = (static_cast<unsigned char>(flags[i / 4]) >> (2 * (i % 4))) & 3;
    const FieldDescriptor& f = fields[i];
    switch (flag) {
      case 0: {
        const uint64_t length = f.varying() ? in.Unsigned(f.size, "value length") : f.size;
        if (length > in.remaining()) {
          in.Fail("the value of field " + f.name + " needs " + std::to_string(length) + " bytes, " +
                  std::to_string(in.remaining()) + " left");
        }
        r.cells.push_back(Cell::Value(std::string(in.Take(length, "value"))));
        break;
      }
      case 1:
        r.cells.push_back(Cell::Null());
        break;
      case 2:
        r.cells.push_back(Cell::Unchanged());
        break;
      default:
        if (packet_policy::kRefuseFieldFlag3) in.Fail("field flag 3 on field " + f.name);
        r.cells.push_back(Cell::Null());
    }
  }
  return r;
}

}  // namespace

DataPacket ReadPacket(std::string_view bytes) {
  Cursor in(bytes);
  if (in.Take(4, "header") != kSignature) {
    throw PacketError("Invalid data packet: the signature is missing");
  }
  DataPacket p;
  p.version = static_cast<uint32_t>(in.Unsigned(4, "header"));
  if (p.version < packet_policy::kOldestReadVersion ||
      p.version > packet_policy::kNewestReadVersion) {
    in.Fail("unsupported packet version " + std::to_string(p.version));
  }
  const uint64_t header_size = in.Unsigned(4, "header");
  if (header_size != packet_policy::kHeaderSize) {
    in.Fail("unexpected header size " + std::to_string(header_size));
  }
  const size_t field_count = in.Unsigned(2, "header");
  const uint64_t record_count = in.Unsigned(4, "header");
  const uint64_t flags = in.Unsigned(4, "header");
  if (flags != packet_policy::kHeaderFlags) {
    in.Fail("unsupported header flags " + std::to_string(flags));
  }
  const size_t data_offset = in.Unsigned(2, "header");

  // A descriptor takes at least 9 bytes and a record at least 1: the counts cannot reserve
  // more than the packet could hold.
  p.fields.reserve(std::min(field_count, in.remaining() / 9));
  for (size_t i = 0; i < field_count; ++i) p.fields.push_back(ReadField(in));
  p.properties = ReadProperties(in);
  if (in.position() != data_offset) {
    in.Fail("the metadata ends here but the header puts the first record at offset " +
            std::to_string(data_offset));
  }

  p.records.reserve(std::min<uint64_t>(record_count, in.remaining()));
  for (uint64_t i = 0; i < record_count; ++i) p.records.push_back(ReadRecord(in, p.fields));
  if (in.remaining() != 0) {
    in.Fail(std::to_string(in.remaining()) + " bytes after the last of " +
            std::to_string(record_count) + " records");
  }
  return p;
}

}  // namespace dataset
