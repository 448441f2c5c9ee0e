/*
 * Converts variants to and from the bytes a row carries, through one recursive reader and one
 * recursive writer that mirror each other type by type. Decoding makes a fresh budget from the
 * size of its input and passes it down the recursion, so nested arrays and strings all draw on one
 * allowance. Running out of bytes surfaces as rtl::ShortRead: the length probe takes it as "wait
 * for more", while the full decoder turns it into RowError. A top-level byte array bypasses the
 * recursion in both directions and travels as a header followed by its raw bytes.
 */
#include "datasnap/tcp/variant_stream.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "datasnap/tcp/policy.h"
#include "datasnap/tcp/row_codec.h"
#include "rtl/byte_io.h"
#include "rtl/parse_budget.h"

namespace datasnap::tcp {
namespace {

namespace field = protocol::field;
using rtl::PutLE;

/// An array's shared block: the array, make_shared's counts and the allocator's own bytes.
constexpr size_t kArrayBytes = sizeof(rtl::VariantArray) + 32;

// The allowance grows with the input: a 100-byte stream may take 8 * 100 + 4194304 = 4195104
// bytes.
rtl::ParseBudget VariantBudget(std::string_view stream) {
  return rtl::ParseBudget(stream.size(), kVariantBudgetFactor, kVariantBudgetConstant);
}

// Callers charge before they allocate, so a refused charge throws while the memory is still
// unclaimed.
void Charge(rtl::ParseBudget& budget, size_t count, size_t each) {
  if (!budget.Take(count, each)) throw RowError();
}

/// One value of a variant stream; every element of the stream draws on the one `budget`.
/// Running out of bytes (rtl::ShortRead) is not an error in itself: a cut field looks exactly
/// like that.
rtl::OleVariant ReadValue(rtl::ByteReader& c, int depth, int max_depth, rtl::ParseBudget& budget) {
  uint32_t vt = c.ReadLE<uint32_t>();
  switch (vt) {
    case rtl::varEmpty:
      return rtl::OleVariant::Empty();
    case rtl::varNull:
      return rtl::OleVariant::Null();
    case rtl::varSmallint:
      return rtl::OleVariant::Integer(c.ReadLE<int16_t>(), rtl::varSmallint);
    case rtl::varInteger:
      return rtl::OleVariant::Integer(c.ReadLE<int32_t>(), rtl::varInteger);
    case rtl::varSingle:
      return rtl::OleVariant::Real(std::bit_cast<float>(c.ReadLE<uint32_t>()), rtl::varSingle);
    case rtl::varDouble:
      return rtl::OleVariant::Real(std::bit_cast<double>(c.ReadLE<uint64_t>()), rtl::varDouble);
    case rtl::varCurrency:
      // Currency stays the scaled 64-bit integer it is on the wire (1.5 is 15000), so no rounding
      // occurs in either direction.
      return rtl::OleVariant::Integer(c.ReadLE<int64_t>(), rtl::varCurrency);
    case rtl::varDate:
      return rtl::OleVariant::Real(std::bit_cast<double>(c.ReadLE<uint64_t>()), rtl::varDate);
    case rtl::varOleStr: {
      uint32_t units = c.ReadLE<uint32_t>();
      // The count is widened before doubling, as 0x80000000 units would wrap to 0 bytes in 32
      // bits. Taking the bytes before charging lets a string that is merely cut short raise
      // ShortRead, not RowError.
      std::string_view b = c.Take(size_t{units} * 2);
      // Text that fits the capacity an empty Text already has needs no allocation and goes
      // uncharged. Longer text pays for its terminator too: 40 units cost 82 bytes.
      if (units > rtl::Text().capacity()) Charge(budget, size_t{units} + 1, sizeof(char16_t));
      return rtl::OleVariant::String(rtl::GetUtf16LE(b));
    }
    case rtl::varBoolean:
      return rtl::OleVariant::Boolean(c.ReadLE<int16_t>() != 0);
    case rtl::varShortInt:
      return rtl::OleVariant::Integer(c.ReadLE<int8_t>(), rtl::varShortInt);
    case rtl::varByte:
      return rtl::OleVariant::Integer(c.ReadLE<uint8_t>(), rtl::varByte);
    case rtl::varWord:
      return rtl::OleVariant::Integer(c.ReadLE<uint16_t>(), rtl::varWord);
    case rtl::varLongWord:
      return rtl::OleVariant::Integer(c.ReadLE<uint32_t>(), rtl::varLongWord);
    case rtl::varInt64:
      return rtl::OleVariant::Integer(c.ReadLE<int64_t>(), rtl::varInt64);
    case rtl::varUInt64: {
      // Filled in by hand because the value belongs in unsigned_integer; the signed field could
      // not represent values above INT64_MAX.
      rtl::OleVariant v;
      v.type = rtl::varUInt64;
      v.unsigned_integer = c.ReadLE<uint64_t>();
      return v;
    }
    // Both array types share one layout, and each element carries its own VarType even in a string
    // array. The type read here only decides the element type of the result.
    case protocol::kVariantArrayVarType:
    case protocol::kStringArrayVarType: {
      // The outermost value has depth 0, so a max_depth of 16 admits arrays at depths 0 to 15, and
      // a max_depth of 0 admits none.
      if (depth >= max_depth) throw RowError();
      if (c.ReadLE<uint32_t>() != 1) throw RowError();  // only one dimension travels here
      int64_t low = c.ReadLE<int32_t>();
      int64_t high = c.ReadLE<int32_t>();
      // Bounds are inclusive and subtracted in 64 bits, since the full int32 range holds
      // 4294967296 elements. Low 0 with high -1 is a valid empty array; low 0 with high -2 gives
      // -1 and is refused.
      int64_t count = high - low + 1;
      if (count < 0) throw RowError();
      std::vector<rtl::OleVariant> items;
      // Every element takes at least its 4-byte VarType, so the bytes at hand bound the count:
      // the reservation holds every element there can be, and no more.
      const size_t reserve = std::min<size_t>(static_cast<size_t>(count), c.remaining() / 4);
      Charge(budget, 1, kArrayBytes);
      // A declared count of 1000000 with 40 bytes left charges and reserves only 10 elements; the
      // loop below then ends in ShortRead.
      Charge(budget, reserve, sizeof(rtl::OleVariant));
      items.reserve(reserve);
      for (int64_t i = 0; i < count; ++i)
        items.push_back(ReadValue(c, depth + 1, max_depth, budget));
      return rtl::OleVariant::Array(
          vt == protocol::kStringArrayVarType ? rtl::varOleStr : rtl::varVariant, std::move(items),
          static_cast<int32_t>(low));
    }
    default:
      // An unknown type has no known payload length, so nothing after it could be located.
      throw RowError();
  }
}

// The wire carries counts in 32 bits and array bounds as int32; a value beyond either cannot
// be sent, and is refused rather than sent with a wrong length.
uint32_t WireLength(size_t n, const char* what, const char* units) {
  if (n > std::numeric_limits<uint32_t>::max()) {
    throw std::length_error("A variant " + std::string(what) + " of " + std::to_string(n) + " " +
                            units + " is too large to send (at most 4294967295)");
  }
  return static_cast<uint32_t>(n);
}

// The inclusive upper index: 3 elements from index 1 end at 3, and an empty array from 0 ends at
// -1. An empty array starting at INT32_MIN is refused, because its high bound would lie one below
// the range.
int32_t HighBound(const rtl::VariantArray& a) {
  const int64_t high = int64_t{a.low_bound} + static_cast<int64_t>(a.size()) - 1;
  if (high > std::numeric_limits<int32_t>::max() || high < std::numeric_limits<int32_t>::min()) {
    throw std::length_error("A variant array of " + std::to_string(a.size()) +
                            " elements from index " + std::to_string(a.low_bound) +
                            " cannot be sent: its high bound does not fit in 32 bits");
  }
  return static_cast<int32_t>(high);
}

void WriteValue(rtl::Bytes& out, const rtl::OleVariant& v, int depth, int max_depth) {
  if (v.is_array()) {
    if (depth >= max_depth) throw RowError();
    const rtl::VariantArray& a = *v.array;
    // Checked before this array's first byte is appended.
    const int32_t high = HighBound(a);
    // String arrays are written under this type too, so one that is read and sent back returns as
    // an array of variants.
    PutLE<uint32_t>(out, protocol::kVariantArrayVarType);
    PutLE<uint32_t>(out, 1);
    PutLE<int32_t>(out, a.low_bound);
    PutLE<int32_t>(out, high);
    if (a.element_type == rtl::varByte) {
      // A byte array nested in a variant array: one Byte variant per element.
      for (char b : a.bytes) {
        PutLE<uint32_t>(out, rtl::varByte);
        out += b;
      }
    } else {
      for (const auto& item : a.items) WriteValue(out, item, depth + 1, max_depth);
    }
    return;
  }
  PutLE<uint32_t>(out, v.type);
  switch (v.type) {
    case rtl::varEmpty:
    case rtl::varNull:
      return;
    case rtl::varSmallint:
      PutLE<int16_t>(out, static_cast<int16_t>(v.integer));
      return;
    case rtl::varInteger:
      PutLE<int32_t>(out, static_cast<int32_t>(v.integer));
      return;
    case rtl::varSingle:
      PutLE<uint32_t>(out, std::bit_cast<uint32_t>(static_cast<float>(v.real)));
      return;
    case rtl::varDouble:
    case rtl::varDate:
      PutLE<uint64_t>(out, std::bit_cast<uint64_t>(v.real));
      return;
    case rtl::varCurrency:
    case rtl::varInt64:
      PutLE<int64_t>(out, v.integer);
      return;
    case rtl::varOleStr:
      PutLE<uint32_t>(out, WireLength(v.text.size(), "string", "UTF-16 units"));
      rtl::PutUtf16LE(out, v.text);
      return;
    case rtl::varBoolean:
      // True is written as -1, all bits set, whereas the reader accepts any nonzero value.
      PutLE<int16_t>(out, v.integer != 0 ? -1 : 0);
      return;
    case rtl::varShortInt:
      PutLE<int8_t>(out, static_cast<int8_t>(v.integer));
      return;
    case rtl::varByte:
      PutLE<uint8_t>(out, static_cast<uint8_t>(v.integer));
      return;
    case rtl::varWord:
      PutLE<uint16_t>(out, static_cast<uint16_t>(v.integer));
      return;
    case rtl::varLongWord:
      PutLE<uint32_t>(out, static_cast<uint32_t>(v.integer));
      return;
    case rtl::varUInt64:
      PutLE<uint64_t>(out, v.unsigned_integer);
      return;
    default:
      throw RowError();
  }
}

}  // namespace

int64_t VariantContentLength(std::string_view body, bool try_stream, int max_depth) {
  if (body.empty()) return -1;
  uint8_t kind = static_cast<uint8_t>(body[0]);
  if (kind == field::kVariantBytes) {
    if (body.size() < field::kVariantBytesHeaderBytes) return -1;
    // The result may exceed the bytes at hand: a count of 5 gives 9 + 5 = 14 as soon as the 9-byte
    // header is there.
    const uint64_t count = rtl::GetLittleEndian(body.substr(1, 4));
    return static_cast<int64_t>(field::kVariantBytesHeaderBytes + count);
  }
  if (kind != field::kVariantStream) throw RowError();
  // Each attempt decodes again from the first byte, so the caller chooses when one is worth its
  // cost.
  if (!try_stream) return -1;
  try {
    const std::string_view stream = body.substr(1);
    rtl::ByteReader c(stream);
    rtl::ParseBudget budget = VariantBudget(stream);
    ReadValue(c, 0, max_depth, budget);
    // Bytes left over after a complete value can't be cured by more input, so this is an error and
    // not -1.
    if (!c.at_end()) throw RowError();
    return static_cast<int64_t>(body.size());
  } catch (const rtl::ShortRead&) {
    return -1;
  }
}

// Appends after whatever out already holds; if a nested value throws, the bytes written before it
// remain there.
void AppendVariantStream(rtl::Bytes& out, const rtl::OleVariant& value, int max_depth) {
  WriteValue(out, value, 0, max_depth);
}

rtl::OleVariant ReadVariantStream(std::string_view bytes, int max_depth) {
  try {
    rtl::ByteReader c(bytes);
    rtl::ParseBudget budget = VariantBudget(bytes);
    rtl::OleVariant v = ReadValue(c, 0, max_depth, budget);
    if (!c.at_end()) throw RowError();
    return v;
  } catch (const rtl::ShortRead&) {
    throw RowError();
  }
}

rtl::Bytes EncodeVariantContent(const rtl::OleVariant& value, int max_depth) {
  rtl::Bytes out;
  // Only Null gives empty content; an Empty variant still yields its kind byte and a 4-byte
  // VarType.
  if (value.type == rtl::varNull && !value.is_array()) return out;
  // Three bytes take 9 + 3 = 12 bytes this way; inside another array they take a 16-byte array
  // header and 5 bytes each, 31 in all.
  if (value.is_array() && value.array->element_type == rtl::varByte) {
    const rtl::VariantArray& a = *value.array;
    const uint32_t size = WireLength(a.bytes.size(), "byte array", "bytes");
    // Called only for its range check, as this form carries the low bound and the count but no
    // high bound.
    HighBound(a);
    out.reserve(field::kVariantBytesHeaderBytes + a.bytes.size());
    out += static_cast<char>(field::kVariantBytes);
    PutLE<uint32_t>(out, size);
    PutLE<int32_t>(out, a.low_bound);
    out += a.bytes;
    return out;
  }
  out += static_cast<char>(field::kVariantStream);
  WriteValue(out, value, 0, max_depth);
  return out;
}

rtl::OleVariant DecodeVariantContent(rtl::Bytes&& content, int max_depth) {
  if (content.empty()) throw RowError();
  uint8_t kind = static_cast<uint8_t>(content[0]);
  if (kind == field::kVariantStream) {
    return ReadVariantStream(std::string_view(content).substr(1), max_depth);
  }
  // The size is checked before the header is read, or short content would escape as ShortRead
  // instead of RowError.
  if (kind != field::kVariantBytes || content.size() < field::kVariantBytesHeaderBytes)
    throw RowError();
  rtl::ByteReader c(std::string_view(content).substr(1, 8));
  uint32_t n = c.ReadLE<uint32_t>();
  int32_t low = c.ReadLE<int32_t>();
  if (content.size() - field::kVariantBytesHeaderBytes != n) throw RowError();
  // Its high bound must be an index too, or the array could not be sent back in stream form.
  const int64_t high = int64_t{low} + int64_t{n} - 1;
  if (high < std::numeric_limits<int32_t>::min() || high > std::numeric_limits<int32_t>::max()) {
    throw RowError();
  }
  // Dropping the header in place lets the caller's buffer itself be handed on as the array's
  // bytes.
  content.erase(0, field::kVariantBytesHeaderBytes);
  return rtl::OleVariant::ByteArray(std::move(content), low);
}

}  // namespace datasnap::tcp
