/*
 * Turns a variant value into text and builds the exceptions raised when that cannot be done. The
 * conversion branches on the value's type tag: numbers, currency and dates go through formatters
 * that yield plain ASCII, which is then widened to the text type. The test for empty text shares
 * the array check with the full conversion, so both refuse the same arrays. No state is kept
 * between calls.
 */
#include "rtl/variant_convert.h"

#include <cmath>
#include <cstdio>
#include <string_view>

namespace rtl {
namespace {

// Expects the type without its array bit. A type not listed comes out as four hex digits, so
// 0x0123 reads "$0123".
std::string ElementTypeName(uint16_t type) {
  switch (type) {
    case varEmpty:
      return "Empty";
    case varNull:
      return "Null";
    case varSmallint:
      return "Smallint";
    case varInteger:
      return "Integer";
    case varSingle:
      return "Single";
    case varDouble:
      return "Double";
    case varCurrency:
      return "Currency";
    case varDate:
      return "Date";
    case varOleStr:
      return "OleStr";
    case 0x0009:
      return "Dispatch";
    case 0x000A:
      return "Error";
    case varBoolean:
      return "Boolean";
    case varVariant:
      return "Variant";
    case 0x000D:
      return "Unknown";
    case 0x000E:
      return "Decimal";
    case varShortInt:
      return "ShortInt";
    case varByte:
      return "Byte";
    case varWord:
      return "Word";
    case varLongWord:
      return "LongWord";
    case varInt64:
      return "Int64";
    case varUInt64:
      return "UInt64";
    case 0x0100:
      return "String";
    case 0x0102:
      return "UnicodeString";
    default: {
      char hex[8];
      std::snprintf(hex, sizeof hex, "$%04X", static_cast<unsigned>(type));
      return hex;
    }
  }
}

// Widens each char to one code unit, which is right only for ASCII such as the digits, signs and
// letters the formatters write.
Text Ascii(std::string_view s) { return Text(s.begin(), s.end()); }

// General float format with `digits` significant digits, exponent written as the run-time
// library writes it ("1E20", "1.5E-5").
std::string FloatText(double d, int digits) {
  if (std::isnan(d)) return "NAN";
  if (std::isinf(d)) return d > 0 ? "INF" : "-INF";
  char buf[64];
  // %G drops trailing zeros and turns to an exponent once that is below -4 or reaches `digits`:
  // with 15 digits 1e14 prints in full, 1e15 as "1E+15".
  std::snprintf(buf, sizeof buf, "%.*G", digits, d);
  std::string s = buf;
  const size_t e = s.find('E');
  if (e == std::string::npos) return s;
  std::string mantissa = s.substr(0, e);
  std::string exponent = s.substr(e + 1);
  const bool negative = exponent[0] == '-';
  exponent.erase(0, 1);
  // C pads the exponent to two digits, so "1.5E-05" leaves "05" here and ends as "1.5E-5". A
  // non-zero digit is always found, because %G does not use this form for a zero exponent.
  exponent.erase(0, exponent.find_first_not_of('0'));
  return mantissa + "E" + (negative ? "-" : "") + exponent;
}

// Currency is a 64-bit integer scaled by 10,000; trailing zero decimals are dropped.
std::string CurrencyText(int64_t scaled) {
  const bool negative = scaled < 0;
  // Negated as unsigned, since the lowest int64_t has no positive counterpart.
  const uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(scaled) : scaled;
  std::string s = std::to_string(magnitude / 10000);
  // The added 10000 keeps leading zeros: 1230500 leaves 500, which gives "10500", "0500" and,
  // trimmed, "05", so the result is "123.05". When all four decimals are zero, npos + 1 wraps to 0
  // and the erase empties the string.
  std::string decimals = std::to_string(10000 + magnitude % 10000).substr(1);
  decimals.erase(decimals.find_last_not_of('0') + 1);
  if (!decimals.empty()) s += "." + decimals;
  return negative ? "-" + s : s;
}

// Days since 1899-12-30, the time of day in the fraction; the time is left out at midnight.
std::string DateText(double date) {
  const double whole = std::trunc(date);
  int64_t seconds = std::llround(std::fabs(date - whole) * 86400.0);
  // 1899-12-30 is day -25569 of the Unix epoch; the civil algorithm counts from 0000-03-01.
  int64_t days = static_cast<int64_t>(whole) - 25569 + 719468;
  // Rounding can reach a full day: 1.999999 gives 86400 seconds, shown as midnight of day 2 rather
  // than as 24:00:00.
  if (seconds >= 86400) {
    seconds -= 86400;
    days += date < 0 ? -1 : 1;
  }
  // An era is 400 years, or 146097 days. Division truncates toward zero, so negative days are
  // shifted first to round down: -1 falls in era -1.
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t doe = days - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Years start in March here, which puts the leap day last. Date 1.0 gives days 693900, era 4,
  // doe 109512, yoe 299 and doy 305; then mp is 9, day 31 and month 12, hence 1899-12-31.
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lld", static_cast<long long>(year),
                static_cast<long long>(month), static_cast<long long>(day));
  std::string s = buf;
  if (seconds != 0) {
    std::snprintf(buf, sizeof buf, " %02lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                  static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
    s += buf;
  }
  return s;
}

// Only a byte array converts with elements; the host refuses arrays of any other type.
void CheckArrayConverts(const OleVariant& value) {
  // Dereferences value.array, so callers test is_array() first.
  if (value.array->element_type != varByte && value.array->size() != 0) {
    throw VarChangeError(VarChangeStatus::kTypeMismatch, value.vartype(), varOleStr);
  }
}

}  // namespace

std::string VarTypeName(uint16_t vartype) {
  if (vartype & varArray) return "Array " + ElementTypeName(vartype & ~varArray);
  return ElementTypeName(vartype);
}

// Hands the exception back for the caller to throw. The two types appear only in the mismatch and
// overflow messages.
Exception VarChangeError(VarChangeStatus status, uint16_t from, uint16_t to) {
  switch (status) {
    case VarChangeStatus::kTypeMismatch:
      return Exception("EVariantTypeCastError", "Could not convert variant of type (" +
                                                    VarTypeName(from) + ") into type (" +
                                                    VarTypeName(to) + ")");
    case VarChangeStatus::kOverflow:
      return Exception("EVariantOverflowError", "Overflow while converting variant of type (" +
                                                    VarTypeName(from) + ") into type (" +
                                                    VarTypeName(to) + ")");
    case VarChangeStatus::kBadVarType:
      return Exception("EVariantBadVarTypeError", "Invalid variant type");
    case VarChangeStatus::kInvalidArg:
      return Exception("EVariantInvalidArgError", "Invalid argument");
    case VarChangeStatus::kOutOfMemory:
      return Exception("EVariantOutOfMemoryError", "Variant operation ran out memory");
    case VarChangeStatus::kUnexpected:
      break;
  }
  return Exception("EVariantUnexpectedError", "Unexpected variant error");
}

Text VarToText(const OleVariant& value) {
  if (value.is_array()) {
    CheckArrayConverts(value);
    const Bytes& bytes = value.array->bytes;
    Text text(bytes.size(), u'\0');
    // Without the cast a signed char would extend its sign: byte 0xE9 must become U+00E9, not
    // 0xFFE9.
    for (size_t i = 0; i < bytes.size(); ++i) text[i] = static_cast<unsigned char>(bytes[i]);
    return text;
  }
  switch (value.type) {
    case varEmpty:
      return {};
    case varOleStr:
      return value.text;
    case varSmallint:
    case varInteger:
    case varShortInt:
    case varByte:
    case varWord:
    case varLongWord:
    case varInt64:
      return Ascii(std::to_string(value.integer));
    // Read from its own unsigned field, so values above the int64_t maximum do not print as
    // negative.
    case varUInt64:
      return Ascii(std::to_string(value.unsigned_integer));
    case varSingle:
      // Seven digits hide the noise of single precision: 0.1 prints as "0.1", not as
      // 0.100000001490116.
      return Ascii(FloatText(value.real, 7));
    case varDouble:
      return Ascii(FloatText(value.real, 15));
    case varCurrency:
      return Ascii(CurrencyText(value.integer));
    case varDate:
      return Ascii(DateText(value.real));
    case varBoolean:
      return value.integer != 0 ? u"True" : u"False";
    case varNull:
      // Null is a known type that has no text, so it fails as a mismatch and not as a bad type.
      throw VarChangeError(VarChangeStatus::kTypeMismatch, varNull, varOleStr);
    default:
      throw VarChangeError(VarChangeStatus::kBadVarType, value.vartype(), varOleStr);
  }
}

bool VarTextIsEmpty(const OleVariant& value) {
  if (value.is_array()) {
    CheckArrayConverts(value);
    return value.array->size() == 0;
  }
  // Among the scalars only varEmpty and an empty varOleStr give empty text; the rest yield at
  // least one character or throw.
  return VarToText(value).empty();
}

}  // namespace rtl
