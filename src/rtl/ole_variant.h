#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "rtl/ansi_code_page.h"

namespace rtl {

/// OLE variant type codes (VARENUM), as they travel in variant streams.
enum VarType : uint16_t {
  varEmpty = 0x0000,
  varNull = 0x0001,
  varSmallint = 0x0002,
  varInteger = 0x0003,
  varSingle = 0x0004,
  varDouble = 0x0005,
  varCurrency = 0x0006,
  varDate = 0x0007,
  varOleStr = 0x0008,
  varBoolean = 0x000B,
  varVariant = 0x000C,
  varShortInt = 0x0010,
  varByte = 0x0011,
  varWord = 0x0012,
  varLongWord = 0x0013,
  varInt64 = 0x0014,
  varUInt64 = 0x0015,
  varArray = 0x2000,
};

struct OleVariant;

/// A one-dimensional safe array. Byte arrays (the payload form) keep their elements as raw
/// bytes; arrays of any other element type keep one variant per element.
struct VariantArray {
  VarType element_type = varByte;
  int32_t low_bound = 0;
  /// Elements of a byte array, in index order.
  Bytes bytes;
  /// Elements of any other array, in index order.
  std::vector<OleVariant> items;

  size_t size() const;
};

/// The subset of an OLE variant that travels here: empty, null, numbers, booleans, dates,
/// currency, strings, and one-dimensional arrays.
struct OleVariant {
  /// The VarType without the array bit; for an array, its element type.
  VarType type = varEmpty;
  /// Integers of every width (and booleans as 0 / -1), currency as its scaled 64-bit integer.
  int64_t integer = 0;
  /// varUInt64's value.
  uint64_t unsigned_integer = 0;
  /// Single, double and date (days since 1899-12-30).
  double real = 0;
  /// varOleStr's text.
  Text text;
  /// Set for arrays only.
  std::shared_ptr<VariantArray> array;

  bool is_array() const { return array != nullptr; }
  /// The full VarType code, with the array bit for arrays.
  uint16_t vartype() const { return is_array() ? (varArray | type) : type; }

  static OleVariant Empty() { return {}; }
  static OleVariant Null() {
    OleVariant v;
    v.type = varNull;
    return v;
  }
  static OleVariant Integer(int64_t i, VarType t = varInteger) {
    OleVariant v;
    v.type = t;
    v.integer = i;
    return v;
  }
  static OleVariant Real(double d, VarType t = varDouble) {
    OleVariant v;
    v.type = t;
    v.real = d;
    return v;
  }
  static OleVariant Boolean(bool b) { return Integer(b ? -1 : 0, varBoolean); }
  static OleVariant String(Text s) {
    OleVariant v;
    v.type = varOleStr;
    v.text = std::move(s);
    return v;
  }
  static OleVariant ByteArray(Bytes bytes, int32_t low_bound = 0) {
    OleVariant v;
    v.type = varByte;
    v.array = std::make_shared<VariantArray>();
    v.array->element_type = varByte;
    v.array->low_bound = low_bound;
    v.array->bytes = std::move(bytes);
    return v;
  }
  static OleVariant Array(VarType element_type, std::vector<OleVariant> items,
                          int32_t low_bound = 0) {
    OleVariant v;
    v.type = element_type;
    v.array = std::make_shared<VariantArray>();
    v.array->element_type = element_type;
    v.array->low_bound = low_bound;
    v.array->items = std::move(items);
    return v;
  }
};

// Defined here, where OleVariant is complete (clang instantiates the vector's size() early).
inline size_t VariantArray::size() const {
  return element_type == varByte ? bytes.size() : items.size();
}

}  // namespace rtl
