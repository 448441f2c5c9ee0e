/*
 * Holds field values and properties as the packet's little-endian bytes and decodes them on
 * demand. A Cell decides by its size alone whether its store holds the bytes or a pointer to them,
 * so copying, moving and releasing must change both together. The property readers check the type
 * word and size before decoding through the shared integer readers, and the Make functions produce
 * that same stored form. Field descriptors get a separate layout check, which throws PacketError
 * for a type word or size it does not accept.
 */
#include "dataset/data_packet.h"

#include <bit>
#include <cstring>
#include <limits>

#include "dataset/packet_policy.h"
#include "rtl/byte_io.h"

namespace dataset {

PacketError::PacketError(const std::string& message)
    : rtl::Exception(std::string(packet_policy::kErrorClassName), message) {}

// 11 store bytes, 1 state byte and a 4-byte size that starts at offset 12 add up to 16 with no
// padding.
static_assert(sizeof(Cell) == 16, "a cell stays as small as the flags of a wide record allow");

// Copying the store takes over either the inline bytes or the heap pointer. The source's size must
// then become 0, or both destructors would free the same allocation.
Cell::Cell(Cell&& other) noexcept : state_(other.state_), size_(other.size_) {
  std::memcpy(store_, other.store_, sizeof store_);
  other.state_ = CellState::kNull;
  other.size_ = 0;
}

Cell& Cell::operator=(const Cell& other) {
  // The copy is made before the old value is released, so a failed allocation leaves this cell as
  // it was.
  if (this != &other) *this = Cell(other);
  return *this;
}

Cell& Cell::operator=(Cell&& other) noexcept {
  if (this != &other) {
    Release();
    std::memcpy(store_, other.store_, sizeof store_);
    state_ = other.state_;
    size_ = other.size_;
    other.state_ = CellState::kNull;
    other.size_ = 0;
  }
  return *this;
}

// The store is a char array without pointer alignment, so the address is copied out with memcpy
// rather than read through a cast.
const char* Cell::data() const {
  if (size_ <= kInlineBytes) return store_;
  const char* heap;
  std::memcpy(&heap, store_, sizeof heap);
  return heap;
}

// Call it only on a cell that owns no allocation: an old heap pointer would be overwritten without
// being freed.
void Cell::Assign(CellState state, std::string_view bytes) {
  if (bytes.size() > std::numeric_limits<uint32_t>::max()) {
    throw PacketError("A value of " + std::to_string(bytes.size()) + " bytes");
  }
  state_ = state;
  size_ = static_cast<uint32_t>(bytes.size());
  if (size_ <= kInlineBytes) {
    // An empty view may have a null data pointer, which memcpy must not be given.
    if (size_ > 0) std::memcpy(store_, bytes.data(), size_);
    return;
  }
  char* heap = new char[size_];
  std::memcpy(heap, bytes.data(), size_);
  std::memcpy(store_, &heap, sizeof heap);
}

// The size tells whether there is an allocation, so it is reset only after the delete. The state
// is left for the caller to set.
void Cell::Release() {
  if (size_ > kInlineBytes) delete[] const_cast<char*>(data());
  size_ = 0;
}

int64_t ReadSigned(std::string_view bytes) {
  uint64_t u = ReadUnsigned(bytes);
  const size_t bits = bytes.size() * 8;
  // Fills the bits above the value with its sign: the single byte 0xFE is read as 254, bit 7 is
  // set, and the result is -2. Eight bytes need no filling, and a shift by 64 would be undefined.
  if (bits > 0 && bits < 64 && (u >> (bits - 1)) & 1) u |= ~uint64_t{0} << bits;
  return static_cast<int64_t>(u);
}

uint64_t ReadUnsigned(std::string_view bytes) {
  if (bytes.size() > 8) throw PacketError("Integer of " + std::to_string(bytes.size()) + " bytes");
  return rtl::GetLittleEndian(bytes);
}

double ReadDouble(std::string_view bytes) {
  if (bytes.size() != 8) throw PacketError("Double of " + std::to_string(bytes.size()) + " bytes");
  return std::bit_cast<double>(ReadUnsigned(bytes));
}

std::string EncodeDouble(double value) {
  std::string out;
  rtl::PutLittleEndian(out, std::bit_cast<uint64_t>(value), 8);
  return out;
}

int64_t Property::Integer() const {
  if (varying() || array() || (size != 1 && size != 2 && size != 4 && size != 8) ||
      bytes.size() != size) {
    throw PacketError("Property " + name + " is not an integer");
  }
  if ((type & field_type::kCodeMask) == field_type::kInteger) return ReadSigned(bytes);
  // An 8-byte unsigned value above 2^63 - 1 comes out negative.
  return static_cast<int64_t>(ReadUnsigned(bytes));
}

std::string Property::Text() const {
  if (!varying() || array()) throw PacketError("Property " + name + " is not a string");
  std::string s = bytes;
  while (!s.empty() && s.back() == '\0') s.pop_back();
  return s;
}

std::vector<int64_t> Property::Elements() const {
  // The size is checked before the remainder is taken, so a zero size throws instead of dividing
  // by zero. Six bytes of size 2 give three elements.
  if (!array() || (size != 1 && size != 2 && size != 4 && size != 8) || bytes.size() % size) {
    throw PacketError("Property " + name + " is not an array of integers");
  }
  const bool is_signed = (type & field_type::kCodeMask) == field_type::kInteger;
  std::vector<int64_t> out;
  out.reserve(bytes.size() / size);
  for (size_t at = 0; at < bytes.size(); at += size) {
    std::string_view e(bytes.data() + at, size);
    out.push_back(is_signed ? ReadSigned(e) : static_cast<int64_t>(ReadUnsigned(e)));
  }
  return out;
}

Property Property::MakeInteger(std::string name, uint16_t type, uint16_t size, int64_t value) {
  Property p{std::move(name), size, type, {}};
  rtl::PutLittleEndian(p.bytes, static_cast<uint64_t>(value), size);
  return p;
}

// The size 2 is the width of the length prefix, not the text's length. The NUL belongs to the
// counted bytes, so "ab" is stored as three.
Property Property::MakeText(std::string name, std::string_view value) {
  Property p{std::move(name), 2, field_type::kAnsiStringWord, std::string(value)};
  p.bytes.push_back('\0');
  return p;
}

Property Property::MakeArray(std::string name, uint16_t element_size,
                             const std::vector<int64_t>& elements) {
  Property p{std::move(name), element_size, field_type::kUnsignedArrayWord, {}};
  for (int64_t e : elements) rtl::PutLittleEndian(p.bytes, static_cast<uint64_t>(e), element_size);
  return p;
}

// The result points into the vector and is invalid once that reallocates or is destroyed.
const Property* FindProperty(const std::vector<Property>& properties, std::string_view name) {
  for (const Property& p : properties) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

std::string FieldDescriptor::Subtype() const {
  const Property* p = Find("SUBTYPE");
  // Checking the form first keeps Text from throwing; a SUBTYPE that is not a string counts as
  // absent.
  return p && p->varying() && !p->array() ? p->Text() : std::string();
}

namespace {

std::string Hex4(uint16_t v) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string s = "0x";
  // Takes four bits at a time from the top: 0x004B gives 0, 0, 4, B.
  for (int shift = 12; shift >= 0; shift -= 4) s.push_back(kDigits[(v >> shift) & 0xF]);
  return s;
}

bool FixedSizeFits(uint8_t code, uint16_t size) {
  switch (code) {
    case field_type::kInteger:
    case field_type::kUnsigned:
      return size == 1 || size == 2 || size == 4 || size == 8;
    case field_type::kBoolean:
      return size == 1 || size == 2 || size == 4;
    case field_type::kDouble:
    case field_type::kDateTime:
      return size == 8;
    case field_type::kDate:
    case field_type::kTime:
      return size == 4;
    case field_type::kSqlTimeStamp:
      return size == 16;
    case field_type::kBcd:
    case field_type::kFmtBcd:
      return size >= 2 && size <= 34;  // precision and sign bytes, up to 64 digits
    case field_type::kAnsiString:
    case field_type::kWideString:
    case field_type::kBytes:
      return size >= 1;  // fixed-length text or bytes
    default:
      return false;
  }
}

}  // namespace

void CheckFieldLayout(const FieldDescriptor& f) {
  const uint8_t code = f.code();
  // Unlike a property, a field may have no bit set in the high byte, so 0x8001 is refused here.
  if ((f.type & 0xFF00) || (f.type & field_type::kArrayOf) || code == field_type::kAdt ||
      code == field_type::kArray || code == field_type::kNestedTable) {
    throw PacketError("Field '" + f.name + "' has type " + Hex4(f.type) +
                      ": ADT, array and nested table fields are not supported");
  }
  // For a varying field the size is the prefix width, so it is checked here and not against the
  // code's value sizes. Type 0x004B with size 4 passes; 0x0041, an integer with a prefix, throws.
  if (f.varying()) {
    if (code != field_type::kAnsiString && code != field_type::kWideString &&
        code != field_type::kBytes) {
      throw PacketError("Field '" + f.name + "' has type " + Hex4(f.type) +
                        ": only strings and blobs have a length prefix");
    }
    if (f.size != 1 && f.size != 2 && f.size != 4) {
      throw PacketError("Field '" + f.name + "' has a length prefix of " + std::to_string(f.size) +
                        " bytes");
    }
    return;
  }
  if (!FixedSizeFits(code, f.size)) {
    throw PacketError("Field '" + f.name + "' has type " + Hex4(f.type) + " and size " +
                      std::to_string(f.size) + ", which is not a field layout we know");
  }
}

bool DataPacket::is_delta() const {
  const Property* p = Find("DATASET_DELTA");
  if (!p) return false;
  try {
    return p->Integer() != 0;
  } catch (const PacketError&) {
    return true;  // present in some other form: still marks a delta
  }
}

}  // namespace dataset
