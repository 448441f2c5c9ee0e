#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "rtl/ansi_code_page.h"
#include "rtl/ole_variant.h"

namespace datasnap {

/// DBX data type codes, as parameter metadata carries them.
enum class DbxType : int {
  kUnknown = 0,
  kAnsiString = 1,
  kDate = 2,
  kBlob = 3,
  kBoolean = 4,
  kInt16 = 5,
  kInt32 = 6,
  kDouble = 7,
  kBcd = 8,
  kBytes = 9,
  kTime = 10,
  kDateTime = 11,
  kUInt16 = 12,
  kUInt32 = 13,
  kVarBytes = 15,
  kCursor = 17,
  kInt64 = 18,
  kUInt64 = 19,
  kTable = 23,
  kTimeStamp = 24,
  kCurrency = 25,
  kWideString = 26,
  kSingle = 27,
  kInt8 = 28,
  kUInt8 = 29,
  kObject = 30,
  kCharArray = 31,
  kBinaryBlob = 33,
  kDbxConnection = 34,
  kVariant = 35,
  kTimeStampOffset = 36,
  kJsonValue = 37,
  kCallback = 38,
};

/// The values an integer parameter accepts, both ends included.
struct IntegerBounds {
  int64_t low;
  int64_t high;
};

/// The range of an integer type; nullopt for a type that is not an integer. UInt64 stops at
/// INT64_MAX, the largest a Value holds.
constexpr std::optional<IntegerBounds> IntegerRange(DbxType type) {
  switch (type) {
    case DbxType::kInt8:
      return IntegerBounds{INT8_MIN, INT8_MAX};
    case DbxType::kInt16:
      return IntegerBounds{INT16_MIN, INT16_MAX};
    case DbxType::kInt32:
      return IntegerBounds{INT32_MIN, INT32_MAX};
    case DbxType::kInt64:
      return IntegerBounds{INT64_MIN, INT64_MAX};
    case DbxType::kUInt8:
      return IntegerBounds{0, UINT8_MAX};
    case DbxType::kUInt16:
      return IntegerBounds{0, UINT16_MAX};
    case DbxType::kUInt32:
      return IntegerBounds{0, UINT32_MAX};
    case DbxType::kUInt64:
      return IntegerBounds{0, INT64_MAX};
    default:
      return std::nullopt;
  }
}

/// Parameter directions, as parameter metadata carries them.
enum class Direction : int { kIn = 1, kOut = 2, kInOut = 3, kReturn = 4 };

/// A byte stream parameter: the bytes the caller sent.
struct Stream {
  rtl::Bytes bytes;
};

/// A typed value on its way into or out of a call. std::monostate is null (or "not carried").
using Value =
    std::variant<std::monostate, rtl::Text, int64_t, bool, double, rtl::OleVariant, Stream>;

inline bool IsNull(const Value& v) { return std::holds_alternative<std::monostate>(v); }

/// The declared type of a parameter as the platform names it, and the unit declaring it, as the
/// listings of the built-in classes show them. Both point at static text.
struct TypeName {
  std::string_view name;
  std::string_view unit;
};

/// One parameter of a remote method, as its metadata describes it.
struct Param {
  std::string name;
  DbxType type = DbxType::kUnknown;
  int sub_type = 0;
  Direction direction = Direction::kIn;
  TypeName type_name{};
};

}  // namespace datasnap
