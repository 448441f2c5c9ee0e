/*
 * Writes a packet as bytes: a head of header, fields and properties, then the records one after
 * another. WritePacketHead is told the record count in advance and fills in the data offset once
 * the metadata is complete. Each record goes through a RecordWriter, which needs BeginValue, the
 * appended bytes and EndValue for every field in order. Flags and length prefixes start as zeros
 * and are filled in by index, since the string may move as it grows. What the format cannot hold
 * is refused with PacketError.
 */
#include "dataset/packet_writer.h"

#include <limits>

#include "dataset/packet_policy.h"
#include "rtl/byte_io.h"

namespace dataset {
namespace {

// One byte allows 255, two allow 65535. Eight is handled apart because a shift by 64 is undefined.
uint64_t LargestLength(size_t prefix) {
  return prefix >= 8 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << (8 * prefix)) - 1;
}

void AppendName(std::string& out, const std::string& name, std::string_view what) {
  // The length is stored in one byte.
  if (name.size() > 255) {
    throw PacketError("Cannot write " + std::string(what) + " '" + name +
                      "': names are at most 255 bytes");
  }
  out.push_back(static_cast<char>(name.size()));
  out += name;
}

void AppendCount(std::string& out, size_t count, std::string_view what) {
  if (count > 0xFFFF) {
    throw PacketError("Cannot write " + std::to_string(count) + " " + std::string(what) +
                      ": at most 65535");
  }
  rtl::PutLittleEndian(out, count, 2);
}

void AppendProperty(std::string& out, const Property& p) {
  AppendName(out, p.name, "property");
  rtl::PutLittleEndian(out, p.size, 2);
  rtl::PutLittleEndian(out, p.type, 2);
  if (p.array()) {
    // A size of 0 is caught first, as the remainder would divide by it. The count written is of
    // elements: 12 bytes of size 4 give 3.
    if (p.size == 0 || p.bytes.size() % p.size) {
      throw PacketError("Cannot write property " + p.name + ": " + std::to_string(p.bytes.size()) +
                        " bytes are not whole elements of " + std::to_string(p.size));
    }
    rtl::PutLittleEndian(out, p.bytes.size() / p.size, 4);
  } else if (p.varying()) {
    // Here `size` is the width of the length prefix, not of the value.
    if ((p.size != 1 && p.size != 2 && p.size != 4) || p.bytes.size() > LargestLength(p.size)) {
      throw PacketError("Cannot write property " + p.name + ": its value does not fit a " +
                        std::to_string(p.size) + "-byte length");
    }
    // No length is written for a fixed value, so its bytes must match the size exactly.
    rtl::PutLittleEndian(out, p.bytes.size(), p.size);
  } else if (p.bytes.size() != p.size) {
    throw PacketError("Cannot write property " + p.name + ": " + std::to_string(p.bytes.size()) +
                      " bytes for a size of " + std::to_string(p.size));
  }
  out += p.bytes;
}

void AppendProperties(std::string& out, const std::vector<Property>& properties) {
  AppendCount(out, properties.size(), "properties");
  for (const Property& p : properties) AppendProperty(out, p);
}

void AppendRecord(std::string& out, const Record& r, const std::vector<FieldDescriptor>& fields) {
  // RecordWriter refuses too many values but would not notice too few, so the count is checked
  // here.
  if (r.cells.size() != fields.size()) {
    throw PacketError("Cannot write a record of " + std::to_string(r.cells.size()) +
                      " values for " + std::to_string(fields.size()) + " fields");
  }
  RecordWriter record(out, fields, r.status);
  for (const Cell& c : r.cells) {
    std::string& bytes = record.BeginValue();
    if (c.is_value()) bytes += c.bytes();
    record.EndValue(c.state());
  }
}

}  // namespace

std::string WritePacketHead(const DataPacket& shape, size_t record_count) {
  if (record_count > std::numeric_limits<uint32_t>::max()) {
    throw PacketError("Cannot write more than 4294967295 records");
  }
  std::string out(kPacketSignature);
  // Version 0 counts as not set.
  rtl::PutLittleEndian(out, shape.version ? shape.version : packet_policy::kWrittenVersion, 4);
  rtl::PutLittleEndian(out, packet_policy::kHeaderSize, 4);
  AppendCount(out, shape.fields.size(), "fields");
  rtl::PutLittleEndian(out, record_count, 4);
  rtl::PutLittleEndian(out, packet_policy::kHeaderFlags, 4);
  // The offset is known only after the metadata; its place is kept as an index.
  const size_t data_offset_at = out.size();
  rtl::PutLittleEndian(out, 0, 2);

  for (const FieldDescriptor& f : shape.fields) {
    CheckFieldLayout(f);
    AppendName(out, f.name, "field");
    rtl::PutLittleEndian(out, f.size, 2);
    rtl::PutLittleEndian(out, f.type, 2);
    rtl::PutLittleEndian(out, f.attributes, 2);
    AppendProperties(out, f.properties);
  }
  AppendProperties(out, shape.properties);
  // The data offset is 16 bits: only the metadata has to lie below it, records may run on.
  if (out.size() > 0xFFFF) {
    throw PacketError("Cannot write metadata of " + std::to_string(out.size()) +
                      " bytes: the data offset is at most 65535");
  }
  // The test above guarantees that the size fits two bytes.
  rtl::EncodeLittleEndian(&out[data_offset_at], out.size(), 2);
  return out;
}

std::string WritePacket(const DataPacket& packet) {
  std::string out = WritePacketHead(packet, packet.records.size());
  for (const Record& r : packet.records) AppendRecord(out, r, packet.fields);
  return out;
}

RecordWriter::RecordWriter(std::string& out, const std::vector<FieldDescriptor>& fields,
                           uint8_t status)
    : out_(out), fields_(fields) {
  // Status and zeroed flags are appended at once, two bits per field: 5 fields take (5 + 3) / 4 =
  // 2 bytes. `out` must outlive the writer.
  out_.push_back(static_cast<char>(status));
  flags_at_ = out_.size();
  out_.append((fields_.size() + 3) / 4, '\0');
}

std::string& RecordWriter::BeginValue() {
  // Only EndValue moves on to the next field.
  if (field_ == fields_.size()) {
    throw PacketError("Cannot write more values than the record's " +
                      std::to_string(fields_.size()) + " fields");
  }
  const FieldDescriptor& f = fields_[field_];
  prefix_at_ = out_.size();
  if (f.varying()) out_.append(f.size, '\0');  // filled in by EndValue
  bytes_at_ = out_.size();
  return out_;
}

void RecordWriter::EndValue(CellState state) {
  const size_t i = field_++;
  // Field 5 uses bits 2 and 3 of the second flag byte. Or-ing works because the bits start at zero
  // and each field is ended once.
  out_[flags_at_ + i / 4] |= static_cast<char>(static_cast<unsigned>(state) << (2 * (i % 4)));
  if (state != CellState::kValue) {
    // Removes the prefix and anything appended, so a null or unchanged cell takes only its flag
    // bits.
    out_.resize(prefix_at_);
    return;
  }
  const FieldDescriptor& f = fields_[i];
  const size_t size = out_.size() - bytes_at_;
  if (f.varying()) {
    if (size > LargestLength(f.size)) {
      throw PacketError("Cannot write field " + f.name + ": a value of " + std::to_string(size) +
                        " bytes does not fit its " + std::to_string(f.size) + "-byte length");
    }
    // The prefix counts the value's bytes without itself.
    rtl::EncodeLittleEndian(&out_[prefix_at_], size, f.size);
  } else if (size != f.size) {
    throw PacketError("Cannot write field " + f.name + ": a value of " + std::to_string(size) +
                      " bytes for a size of " + std::to_string(f.size));
  }
}

}  // namespace dataset
