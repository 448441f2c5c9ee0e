#pragma once

// The binary client-dataset data packet as structures: what packet_reader makes of the bytes and
// what packet_writer turns back into bytes. Values stay as the packet stores them (little-endian
// bytes); packet_values converts them to and from db::Value.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "rtl/exception.h"

namespace dataset {

/// A packet that is truncated, inconsistent or uses a form we do not handle; also raised when a
/// value cannot be put into a packet.
class PacketError : public rtl::Exception {
 public:
  explicit PacketError(const std::string& message);
};

/// The four bytes every packet starts with.
inline constexpr std::string_view kPacketSignature("\x96\x19\xE0\xBD", 4);

/// The low six bits of a type word.
namespace field_type {
inline constexpr uint8_t kInteger = 1;
inline constexpr uint8_t kUnsigned = 2;
inline constexpr uint8_t kBoolean = 3;
inline constexpr uint8_t kDouble = 4;
inline constexpr uint8_t kBcd = 5;
inline constexpr uint8_t kDate = 6;
inline constexpr uint8_t kTime = 7;
inline constexpr uint8_t kDateTime = 8;
inline constexpr uint8_t kAnsiString = 9;
inline constexpr uint8_t kWideString = 10;
inline constexpr uint8_t kBytes = 11;
inline constexpr uint8_t kAdt = 12;
inline constexpr uint8_t kArray = 13;
inline constexpr uint8_t kNestedTable = 14;
inline constexpr uint8_t kSqlTimeStamp = 17;
inline constexpr uint8_t kFmtBcd = 18;

inline constexpr uint16_t kCodeMask = 0x3F;
/// The value has a length prefix of `size` bytes.
inline constexpr uint16_t kVarying = 0x40;
/// A property value that is a counted array of `size`-byte elements.
inline constexpr uint16_t kArrayOf = 0x80;

/// Whole type words as they occur.
inline constexpr uint16_t kAnsiStringWord = kVarying | kAnsiString;   // 0x0049
inline constexpr uint16_t kWideStringWord = kVarying | kWideString;   // 0x004A
inline constexpr uint16_t kBlobWord = kVarying | kBytes;              // 0x004B
inline constexpr uint16_t kUnsignedArrayWord = kArrayOf | kUnsigned;  // 0x0082
}  // namespace field_type

/// Field attribute bits.
namespace field_attribute {
inline constexpr uint16_t kHidden = 0x0001;
inline constexpr uint16_t kReadOnly = 0x0002;
inline constexpr uint16_t kRequired = 0x0004;
inline constexpr uint16_t kLink = 0x0008;
}  // namespace field_attribute

/// Record status bits; saved change logs combine them (0x05, 0x0C, 0x0D, 0x06, 0x0E).
namespace record_status {
inline constexpr uint8_t kUnmodified = 0x00;
inline constexpr uint8_t kOriginal = 0x01;
inline constexpr uint8_t kDeleted = 0x02;
inline constexpr uint8_t kInserted = 0x04;
inline constexpr uint8_t kModified = 0x08;
inline constexpr uint8_t kUnused = 0x20;
inline constexpr uint8_t kDetailChanged = 0x40;
}  // namespace record_status

/// A field or dataset property, kept in its stored form so that a packet re-encodes unchanged.
struct Property {
  std::string name;
  /// Fixed: the value's byte size; varying: the width of the length prefix; array: element size.
  uint16_t size = 0;
  /// The raw type word, 0x8000 bit included (PROVFLAGS 0x8001, ORIGIN 0x8049).
  uint16_t type = 0;
  /// Fixed: `size` bytes; varying: the counted bytes (trailing NUL included); array: the elements.
  std::string bytes;

  bool varying() const { return type & field_type::kVarying; }
  bool array() const { return type & field_type::kArrayOf; }
  /// A fixed integer value (code 1 signed, any other code unsigned) of 1, 2, 4 or 8 bytes.
  int64_t Integer() const;
  /// A varying value without its trailing NULs.
  std::string Text() const;
  /// The elements of an array property, unsigned (signed for code 1).
  std::vector<int64_t> Elements() const;

  /// An integer property with the given type word, written in `size` bytes.
  static Property MakeInteger(std::string name, uint16_t type, uint16_t size, int64_t value);
  /// A string property (type 0x0049, 2-byte length) with the terminating NUL writers add.
  static Property MakeText(std::string name, std::string_view value);
  /// An array of unsigned `element_size`-byte numbers (type 0x0082).
  static Property MakeArray(std::string name, uint16_t element_size,
                            const std::vector<int64_t>& elements);
};

/// The first property called `name` (exact spelling, as the engine writes them), or null.
const Property* FindProperty(const std::vector<Property>& properties, std::string_view name);

/// One field descriptor of the metadata.
struct FieldDescriptor {
  std::string name;
  /// Fixed types: the value's byte size; varying types: the width of the length prefix.
  uint16_t size = 0;
  uint16_t type = 0;  ///< the type word
  uint16_t attributes = 0;
  std::vector<Property> properties;

  uint8_t code() const { return type & field_type::kCodeMask; }
  bool varying() const { return type & field_type::kVarying; }
  /// Blobs and memos: the fields located rows are not compared on.
  bool is_blob() const { return type == field_type::kBlobWord; }
  const Property* Find(std::string_view property) const {
    return FindProperty(properties, property);
  }
  /// SUBTYPE without its NUL, or empty.
  std::string Subtype() const;
};

/// Throws PacketError unless the field's type word and size describe values we can size: ADT,
/// array and nested-table fields, unknown codes and sizes that do not fit the code are refused.
void CheckFieldLayout(const FieldDescriptor& field);

/// What a record holds for one field (its 2-bit flag).
enum class CellState : uint8_t {
  kValue = 0,      ///< a value is stored
  kNull = 1,       ///< null, nothing stored
  kUnchanged = 2,  ///< nothing stored: "not changed" in a delta's new version
};

/// One field of a record: its flag and, for a stored value, the value's bytes. Sixteen bytes: a
/// null or unchanged cell and a value of up to kInlineBytes bytes (integers, dates, doubles,
/// short strings) hold nothing elsewhere; a longer value holds one allocation of its size.
class Cell {
 public:
  static constexpr size_t kInlineBytes = 11;

  Cell() = default;
  Cell(const Cell& other) { Assign(other.state_, other.bytes()); }
  Cell(Cell&& other) noexcept;
  Cell& operator=(const Cell& other);
  Cell& operator=(Cell&& other) noexcept;
  ~Cell() { Release(); }

  static Cell Null() { return Cell{}; }
  static Cell Unchanged() {
    Cell c;
    c.state_ = CellState::kUnchanged;
    return c;
  }
  /// A stored value; throws PacketError for 4 GiB or more, which no length prefix counts.
  static Cell Value(std::string_view bytes) {
    Cell c;
    c.Assign(CellState::kValue, bytes);
    return c;
  }

  CellState state() const { return state_; }
  bool is_value() const { return state_ == CellState::kValue; }
  /// Fixed types: exactly the field's size in bytes; varying types: the value without its
  /// length prefix. Empty unless state is kValue.
  std::string_view bytes() const { return {data(), size_}; }
  /// What the value takes beyond the cell itself.
  size_t heap_bytes() const { return size_ > kInlineBytes ? size_ : 0; }

  bool operator==(const Cell& other) const {
    return state_ == other.state_ && bytes() == other.bytes();
  }

 private:
  const char* data() const;
  void Assign(CellState state, std::string_view bytes);
  void Release();

  /// The bytes themselves, or beyond kInlineBytes the address of their allocation.
  char store_[kInlineBytes] = {};
  CellState state_ = CellState::kNull;
  uint32_t size_ = 0;
};

struct Record {
  uint8_t status = record_status::kUnmodified;
  std::vector<Cell> cells;  ///< one per field, in field order
};

struct DataPacket {
  /// The header version; 0 in a packet built here, written as packet_policy::kWrittenVersion.
  uint32_t version = 0;
  std::vector<FieldDescriptor> fields;
  std::vector<Property> properties;  ///< the dataset properties
  std::vector<Record> records;

  const Property* Find(std::string_view property) const {
    return FindProperty(properties, property);
  }
  /// DATASET_DELTA is present and not 0.
  bool is_delta() const;
};

/// Little-endian integers as packets store them (rtl::PutLittleEndian writes them): at most 8
/// bytes, else PacketError.
int64_t ReadSigned(std::string_view bytes);  ///< 1, 2, 4 or 8 bytes, sign-extended
uint64_t ReadUnsigned(std::string_view bytes);
double ReadDouble(std::string_view bytes);  ///< 8 bytes
std::string EncodeDouble(double value);

}  // namespace dataset
