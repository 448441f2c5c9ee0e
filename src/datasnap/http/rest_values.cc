/*
 * Turns the values of a REST call into typed method arguments, and the arguments after the call
 * into a JSON body. BindArguments walks the parameters and calls Convert for each input that has a
 * value and Missing for each that has none; Convert picks a helper by the declared type.
 * ResultBody goes the other way through WriteValue, which picks the JSON form mostly by what the
 * value holds. A RestValue must have either `url` or `json` set, since the helpers read the other
 * one when the first is absent. Failed conversions leave as exceptions.
 */
#include "datasnap/http/rest_values.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "datasnap/http/http_policy.h"
#include "datasnap/json_writer.h"
#include "rtl/ansi_code_page.h"
#include "rtl/ascii.h"

namespace datasnap::http {
namespace {

using Kind = JsonNode::Kind;

// For a value count that is too high, or a number text that does not parse or fit. A value of the
// wrong kind goes to FailTypecast instead.
[[noreturn]] void Fail(const std::string& message) {
  throw DbxError(dbx_code::kInvalidArgument, message);
}
[[noreturn]] void FailTypecast() {
  throw rtl::Exception("EInvalidCast", std::string(http_policy::kInvalidTypecast));
}

bool IsInput(const Param& p) {
  return p.direction == Direction::kIn || p.direction == Direction::kInOut;
}

/// Optional sign and decimal digits only, within [low, high].
std::optional<int64_t> ParseInteger(std::string_view text, int64_t low, int64_t high) {
  std::string_view digits = text;
  bool negative = false;
  // from_chars takes no sign for an unsigned type, so one is removed first; a second sign, as in
  // "--5", then fails.
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  uint64_t magnitude = 0;
  auto res = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  if (res.ec != std::errc() || res.ptr != digits.data() + digits.size()) return std::nullopt;
  // Int64 reaches one further below zero than above: magnitude 9223372036854775808 passes only
  // with a minus.
  constexpr uint64_t kMinMagnitude = uint64_t{1} << 63;
  if (negative ? magnitude > kMinMagnitude : magnitude > kMinMagnitude - 1) return std::nullopt;
  // Negating while still unsigned wraps around, which also gives the lowest Int64 without signed
  // overflow.
  int64_t value = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  if (value < low || value > high) return std::nullopt;
  return value;
}

/// The text of a number: a URL segment, or a JSON number or string as written; anything else
/// fails as a typecast.
std::string_view NumberText(const RestValue& v) {
  // The result is a view into `v` or the parsed body and must not outlive them.
  if (v.url) return *v.url;
  if (v.json->kind != Kind::kNumber && v.json->kind != Kind::kString) FailTypecast();
  return v.json->text;
}

// Only plain digits pass, so the JSON numbers 1.0 and 1e3 fail here although their values are
// whole. A type without a range of its own gets that of Int64.
int64_t ToInteger(const RestValue& v, DbxType type) {
  auto [low, high] = IntegerRange(type).value_or(IntegerBounds{INT64_MIN, INT64_MAX});
  std::string_view text = NumberText(v);
  std::optional<int64_t> value = ParseInteger(text, low, high);
  if (!value) Fail(http_policy::NotAnInteger(text));
  return *value;
}

double ToDouble(const RestValue& v) {
  std::string_view text = NumberText(v);
  double d = 0;
  auto res = std::from_chars(text.data(), text.data() + text.size(), d);
  // The whole text must be used up, and a number beyond the double range is an error, unlike in
  // NumberVariant.
  if (res.ec != std::errc() || res.ptr != text.data() + text.size()) {
    Fail(http_policy::NotAFloat(text));
  }
  return d;
}

// A body value must be a JSON true or false, so the string "true" fails; a URL segment is matched
// without regard to case.
bool ToBool(const RestValue& v) {
  if (v.json) {
    if (v.json->kind != Kind::kBool) FailTypecast();
    return v.json->boolean;
  }
  const std::string lower = rtl::LowerAscii(*v.url);
  if (lower == "true") return true;
  if (lower == "false") return false;
  FailTypecast();
}

// Picks the smallest fit: 2147483647 stays a 32-bit integer, 2147483648 becomes varInt64, and
// 9223372036854775808, past Int64, becomes a double, as does 1.0.
rtl::OleVariant NumberVariant(const JsonNode& n) {
  if (n.integral) {
    if (std::optional<int64_t> i = ParseInteger(n.text, INT32_MIN, INT32_MAX)) {
      return rtl::OleVariant::Integer(*i);
    }
    if (std::optional<int64_t> i = ParseInteger(n.text, INT64_MIN, INT64_MAX)) {
      return rtl::OleVariant::Integer(*i, rtl::varInt64);
    }
  }
  double d = 0;
  auto res = std::from_chars(n.text.data(), n.text.data() + n.text.size(), d);
  if (res.ec == std::errc::result_out_of_range) {
    // Beyond the double range: too small is 0, too large infinite (which writes as null).
    bool tiny = n.text.find("e-") != std::string::npos || n.text.find("E-") != std::string::npos;
    bool negative = n.text.front() == '-';
    d = tiny ? 0.0 : (negative ? -HUGE_VAL : HUGE_VAL);
  }
  return rtl::OleVariant::Real(d);
}

// A URL segment carries no type, so 12 in a URL becomes a string, while 12 in the body becomes an
// integer.
rtl::OleVariant ToVariant(const RestValue& v) {
  if (v.url) return rtl::OleVariant::String(rtl::Utf8ToText(*v.url));
  const JsonNode& n = *v.json;
  switch (n.kind) {
    case Kind::kString:
      return rtl::OleVariant::String(rtl::Utf8ToText(n.text));
    case Kind::kNumber:
      return NumberVariant(n);
    case Kind::kBool:
      return rtl::OleVariant::Boolean(n.boolean);
    case Kind::kNull:
      return rtl::OleVariant::Null();
    case Kind::kArray:
      if (std::optional<std::string> bytes = n.ByteArray()) {
        return rtl::OleVariant::ByteArray(std::move(*bytes));
      }
      FailTypecast();
    case Kind::kObject:
      FailTypecast();
  }
  FailTypecast();
}

// JSON null means no stream, which differs from an empty one. The body value [72,105] becomes the
// two bytes of "Hi".
Value ToStream(const RestValue& v) {
  if (v.url) FailTypecast();
  if (v.json->kind == Kind::kNull) return std::monostate{};
  std::optional<std::string> bytes = v.json->ByteArray();
  if (!bytes) FailTypecast();
  return Stream{std::move(*bytes)};
}

// A JSON number is not turned into text: 12 fails, "12" passes.
rtl::Text ToText(const RestValue& v) {
  if (v.url) return rtl::Utf8ToText(*v.url);
  if (v.json->kind != Kind::kString) FailTypecast();
  return rtl::Utf8ToText(v.json->text);
}

/// The value a parameter of `type` gets when the caller sent none.
Value Missing(DbxType type) {
  // Types with no case here give null when left out, though Convert refuses some of them when they
  // are sent, such as kTable.
  switch (type) {
    case DbxType::kAnsiString:
    case DbxType::kWideString:
      return rtl::Text();
    case DbxType::kInt8:
    case DbxType::kInt16:
    case DbxType::kInt32:
    case DbxType::kInt64:
    case DbxType::kUInt8:
    case DbxType::kUInt16:
    case DbxType::kUInt32:
      // The explicit int64_t selects the alternative that WriteValue looks for.
      return int64_t{0};
    case DbxType::kBoolean:
      return false;
    case DbxType::kDouble:
    case DbxType::kSingle:
      return 0.0;
    case DbxType::kVariant:
      return rtl::OleVariant::Empty();
    default:
      return std::monostate{};
  }
}

Value Convert(const RestValue& v, DbxType type) {
  switch (type) {
    case DbxType::kAnsiString:
    case DbxType::kWideString:
      return ToText(v);
    case DbxType::kInt8:
    case DbxType::kInt16:
    case DbxType::kInt32:
    case DbxType::kInt64:
    case DbxType::kUInt8:
    case DbxType::kUInt16:
    case DbxType::kUInt32:
      return ToInteger(v, type);
    case DbxType::kBoolean:
      return ToBool(v);
    case DbxType::kDouble:
    case DbxType::kSingle:
      return ToDouble(v);
    case DbxType::kVariant:
      return ToVariant(v);
    case DbxType::kBinaryBlob:
      return ToStream(v);
    default:
      FailTypecast();
  }
}

void WriteVariant(JsonWriter& w, const rtl::OleVariant& v) {
  if (v.is_array()) {
    w.BeginArray();
    if (v.array->element_type == rtl::varByte) {
      // char may be signed; without the cast byte 255 could be written as -1.
      for (char b : v.array->bytes) w.Int(static_cast<unsigned char>(b));
    } else {
      for (const rtl::OleVariant& item : v.array->items) WriteVariant(w, item);
    }
    w.EndArray();
    return;
  }
  switch (v.type) {
    case rtl::varOleStr:
      w.String(std::u16string_view(v.text));
      break;
    case rtl::varSmallint:
    case rtl::varInteger:
    case rtl::varShortInt:
    case rtl::varByte:
    case rtl::varWord:
    case rtl::varLongWord:
    case rtl::varInt64:
      w.Int(v.integer);
      break;
    case rtl::varUInt64:
      w.Uint(v.unsigned_integer);
      break;
    case rtl::varBoolean:
      w.Bool(v.integer != 0);
      break;
    case rtl::varSingle:
    case rtl::varDouble:
    case rtl::varDate:
      w.Double(v.real);
      break;
    case rtl::varCurrency:
      // Currency is an integer count of ten-thousandths: 123456 is written as 12.3456.
      w.Double(static_cast<double>(v.integer) / 10000.0);
      break;
    default:
      w.Null();
      break;  // Empty, Null, and kinds JSON cannot carry
  }
}

// The declared type matters only for a Stream, to tell JSON text from plain bytes.
void WriteValue(JsonWriter& w, const Param& p, const Value& value) {
  if (const auto* s = std::get_if<Stream>(&value)) {
    // Tables and JSON values travel as their JSON text; a stream as its bytes.
    if (p.type == DbxType::kJsonValue || p.type == DbxType::kTable) {
      // Goes out verbatim, so the bytes must already be one complete JSON value or the whole body
      // breaks.
      w.Raw(s->bytes);
      return;
    }
    w.BeginArray();
    for (char b : s->bytes) w.Int(static_cast<unsigned char>(b));
    w.EndArray();
  } else if (const auto* t = std::get_if<rtl::Text>(&value)) {
    w.String(std::u16string_view(*t));
  } else if (const auto* i = std::get_if<int64_t>(&value)) {
    w.Int(*i);
  } else if (const auto* b = std::get_if<bool>(&value)) {
    w.Bool(*b);
  } else if (const auto* d = std::get_if<double>(&value)) {
    w.Double(*d);
  } else if (const auto* v = std::get_if<rtl::OleVariant>(&value)) {
    WriteVariant(w, *v);
  } else {
    w.Null();
  }
}

}  // namespace

// The result has one entry for each parameter, outputs included, so both share an index, as
// ResultBody expects. With parameters in, out, in/out and the single value 5, the first gets 5,
// the second null and the third its default.
std::vector<Value> BindArguments(const Method& method, const std::vector<RestValue>& values) {
  size_t inputs = 0;
  for (const Param& p : method.params) inputs += IsInput(p);
  if (values.size() > inputs) {
    Fail(http_policy::ConsumedOnly(method.remote_name(), inputs, values.size()));
  }
  std::vector<Value> args;
  args.reserve(method.params.size());
  size_t next = 0;
  for (const Param& p : method.params) {
    if (!IsInput(p)) {
      args.emplace_back();
    } else if (next < values.size()) {
      args.push_back(Convert(values[next++], p.type));
    } else {
      args.push_back(Missing(p.type));
    }
  }
  return args;
}

// Parameters that are only inputs are skipped. With directions in, in/out and out and arguments 1,
// 2 and 3, the body is {"result":[2,3]}.
std::string ResultBody(const Method& method, const std::vector<Value>& args) {
  std::string out;
  JsonWriter w(out);
  w.BeginObject().Key("result").BeginArray();
  for (size_t i = 0; i < method.params.size() && i < args.size(); ++i) {
    if (method.params[i].direction != Direction::kIn) WriteValue(w, method.params[i], args[i]);
  }
  w.EndArray().EndObject();
  return out;
}

std::string ErrorBody(std::string_view message) {
  std::string out;
  JsonWriter w(out);
  w.BeginObject().Key("error").String(message).EndObject();
  return out;
}

}  // namespace datasnap::http
