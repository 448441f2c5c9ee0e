// The data packet reader and the delta interpreter on arbitrary bytes, down to what apply
// updates does with a delta short of the database: the packet read, written and read again
// unchanged; its changes; every stored cell decoded for a column (the field's type need not
// match the column's, as a client may send anything); and the error packet for its changes.

#include <mysql.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "dataset/delta_packet.h"
#include "dataset/packet_reader.h"
#include "dataset/packet_values.h"
#include "dataset/packet_writer.h"

namespace {

using namespace dataset;

constexpr unsigned kUtf8mb4 = 45;
constexpr unsigned kBinary = 63;

db::Column Col(int type, unsigned flags = 0, unsigned long length = 0, unsigned decimals = 0,
               unsigned charsetnr = kBinary) {
  return db::Column{"", type, flags, length, decimals, charsetnr};
}

/// One column of each kind the provider can be asked to decode into.
const std::vector<db::Column>& Catalog() {
  static const std::vector<db::Column> columns = {
      Col(MYSQL_TYPE_LONG, NOT_NULL_FLAG | PRI_KEY_FLAG | NO_DEFAULT_VALUE_FLAG, 11),
      Col(MYSQL_TYPE_BLOB, BLOB_FLAG | BINARY_FLAG, 65535),
      Col(MYSQL_TYPE_TINY, 0, 4),
      Col(MYSQL_TYPE_SHORT, UNSIGNED_FLAG, 5),
      Col(MYSQL_TYPE_LONG, UNSIGNED_FLAG, 10),
      Col(MYSQL_TYPE_LONGLONG, 0, 20),
      Col(MYSQL_TYPE_LONGLONG, UNSIGNED_FLAG, 20),
      Col(MYSQL_TYPE_YEAR, UNSIGNED_FLAG, 4),
      Col(MYSQL_TYPE_BIT, UNSIGNED_FLAG, 12),
      Col(MYSQL_TYPE_FLOAT, 0, 12, 31),
      Col(MYSQL_TYPE_DOUBLE, 0, 22, 31),
      Col(MYSQL_TYPE_NEWDECIMAL, 0, 12, 2),
      Col(MYSQL_TYPE_NEWDECIMAL, UNSIGNED_FLAG, 40, 30),
      Col(MYSQL_TYPE_DATE, 0, 10),
      Col(MYSQL_TYPE_TIME, 0, 10),
      Col(MYSQL_TYPE_DATETIME, 0, 19),
      Col(MYSQL_TYPE_TIMESTAMP, 0, 26, 6),
      Col(MYSQL_TYPE_VAR_STRING, 0, 80, 0, kUtf8mb4),
      Col(MYSQL_TYPE_STRING, 0, 4, 0, kUtf8mb4),
      Col(MYSQL_TYPE_VAR_STRING, 0, 16, 0, kBinary),
      Col(MYSQL_TYPE_STRING, ENUM_FLAG, 8, 0, kUtf8mb4),
      Col(MYSQL_TYPE_BLOB, BLOB_FLAG, 65535, 0, kUtf8mb4),
      Col(MYSQL_TYPE_JSON, BLOB_FLAG, 4294967295ul, 0, kBinary),
      Col(MYSQL_TYPE_GEOMETRY, BLOB_FLAG | BINARY_FLAG, 4294967295ul),
  };
  return columns;
}

void CheckSame(const DataPacket& a, const DataPacket& b) {
  if (a.fields.size() != b.fields.size() || a.records.size() != b.records.size() ||
      a.properties.size() != b.properties.size()) {
    std::abort();
  }
  for (size_t i = 0; i < a.fields.size(); ++i) {
    const auto& x = a.fields[i];
    const auto& y = b.fields[i];
    if (x.name != y.name || x.size != y.size || x.type != y.type || x.attributes != y.attributes ||
        x.properties.size() != y.properties.size()) {
      std::abort();
    }
  }
  for (size_t r = 0; r < a.records.size(); ++r) {
    if (a.records[r].status != b.records[r].status || a.records[r].cells != b.records[r].cells) {
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  DataPacket packet;
  try {
    packet = ReadPacket(bytes);
  } catch (const PacketError&) {
    return 0;
  }

  // What was read writes back and reads the same.
  try {
    std::string written = WritePacket(packet);
    CheckSame(packet, ReadPacket(written));
  } catch (const PacketError&) {
    // A packet we accept but cannot write (a name over 255 bytes cannot be read either, so
    // this is not expected); the reader and writer disagree.
    std::abort();
  }

  // The columns of a table with the packet's field names, of every kind in turn.
  const auto& catalog = Catalog();
  std::vector<db::Column> columns;
  for (size_t i = 0; i < packet.fields.size(); ++i) {
    db::Column c = catalog[(i + size) % catalog.size()];
    c.name = packet.fields[i].name;
    columns.push_back(std::move(c));
  }
  for (const Record& record : packet.records) {
    for (size_t i = 0; i < record.cells.size() && i < columns.size(); ++i) {
      try {
        DecodeValue(columns[i], packet.fields[i], record.cells[i]);
      } catch (const rtl::Exception&) {
      }
    }
    try {
      DecodeRow(packet, columns, record);
    } catch (const rtl::Exception&) {
    }
  }

  std::vector<DeltaChange> changes;
  try {
    changes = ReadDeltaChanges(packet);
  } catch (const PacketError&) {
    return 0;
  }
  std::vector<FailedChange> failures;
  for (const DeltaChange& change : changes) {
    if (change.kind != DeltaChange::Kind::kInsert && change.locate >= packet.records.size()) {
      std::abort();
    }
    if (change.kind != DeltaChange::Kind::kDelete && change.cells.size() != packet.fields.size()) {
      std::abort();
    }
    if (change.record_number == 0 || change.record_number > packet.records.size()) std::abort();
    failures.push_back({change.record_number, "Record not found or changed by another user", 0});
  }
  if (!failures.empty()) {
    try {
      ReadPacket(WritePacket(ErrorPacket(packet, failures)));
    } catch (const PacketError&) {
    }
  }
  return 0;
}
