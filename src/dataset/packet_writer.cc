#include "dataset/packet_writer.h"

#include <limits>

#include "dataset/packet_policy.h"

namespace dataset {
namespace {

constexpr std::string_view kSignature("\x96\x19\xE0\xBD", 4);

uint64_t LargestLength(size_t prefix) {
  return prefix >= 8 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << (8 * prefix)) - 1;
}

void AppendName(std::string& out, const std::string& name, std::string_view what) {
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
  AppendUnsigned(out, count, 2);
}

void AppendProperty(std::string& out, const Property& p) {
  AppendName(out, p.name, "property");
  AppendUnsigned(out, p.size, 2);
  AppendUnsigned(out, p.type, 2);
  if (p.array()) {
    if (p.size == 0 || p.bytes.size() % p.size) {
      throw PacketError("Cannot write property " + p.name + ": " + std::to_string(p.bytes.size()) +
                        " bytes are not whole elements of " + std::to_string(p.size));
    }
    AppendUnsigned(out, p.bytes.size() / p.size, 4);
  } else if (p.varying()) {
    if ((p.size != 1 && p.size != 2 && p.size != 4) || p.bytes.size() > LargestLength(p.size)) {
      throw PacketError("Cannot write property " + p.name + ": its value does not fit a " +
                        std::to_string(p.size) + "-byte length");
    }
    AppendUnsigned(out, p.bytes.size(), p.size);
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
  if (r.cells.size() != fields.size()) {
    throw PacketError("Cannot write a record of " + std::to_string(r.cells.size()) +
                      " values for " + std::to_string(fields.size()) + " fields");
  }
  out.push_back(static_cast<char>(r.status));
  const size_t flags_at = out.size();
  out.append((fields.size() + 3) / 4, '\0');
  for (size_t i = 0; i < fields.size(); ++i) {
    const Cell& c = r.cells[i];
    const FieldDescriptor& f = fields[i];
    out[flags_at + i / 4] |= static_cast<char>(static_cast<unsigned>(c.state) << (2 * (i % 4)));
    if (!c.is_value()) continue;
    if (f.varying()) {
      if (c.bytes.size() > LargestLength(f.size)) {
        throw PacketError("Cannot write field " + f.name + ": a value of " +
                          std::to_string(c.bytes.size()) + " bytes does not fit its " +
                          std::to_string(f.size) + "-byte length");
      }
      AppendUnsigned(out, c.bytes.size(), f.size);
    } else if (c.bytes.size() != f.size) {
      throw PacketError("Cannot write field " + f.name + ": a value of " +
                        std::to_string(c.bytes.size()) + " bytes for a size of " +
                        std::to_string(f.size));
    }
    out += c.bytes;
  }
}

}  // namespace

std::string WritePacket(const DataPacket& packet) {
  if (packet.records.size() > std::numeric_limits<uint32_t>::max()) {
    throw PacketError("Cannot write more than 4294967295 records");
  }
  std::string out(kSignature);
  AppendUnsigned(out, packet.version ? packet.version : packet_policy::kWrittenVersion, 4);
  AppendUnsigned(out, packet_policy::kHeaderSize, 4);
  AppendCount(out, packet.fields.size(), "fields");
  AppendUnsigned(out, packet.records.size(), 4);
  AppendUnsigned(out, packet_policy::kHeaderFlags, 4);
  const size_t data_offset_at = out.size();
  AppendUnsigned(out, 0, 2);

  for (const FieldDescriptor& f : packet.fields) {
    CheckFieldLayout(f);
    AppendName(out, f.name, "field");
    AppendUnsigned(out, f.size, 2);
    AppendUnsigned(out, f.type, 2);
    AppendUnsigned(out, f.attributes, 2);
    AppendProperties(out, f.properties);
  }
  AppendProperties(out, packet.properties);
  // The data offset is 16 bits: only the metadata has to lie below it, records may run on.
  if (out.size() > 0xFFFF) {
    throw PacketError("Cannot write metadata of " + std::to_string(out.size()) +
                      " bytes: the data offset is at most 65535");
  }
  out[data_offset_at] = static_cast<char>(out.size() & 0xFF);
  out[data_offset_at + 1] = static_cast<char>(out.size() >> 8);

  for (const Record& r : packet.records) AppendRecord(out, r, packet.fields);
  return out;
}

}  // namespace dataset
