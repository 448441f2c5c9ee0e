#include "datasnap/tcp/row_codec.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <string>

#include "datasnap/tcp/policy.h"
#include "rtl/byte_io.h"
#include "rtl/parse_budget.h"

namespace datasnap::tcp {
namespace {

namespace field = policy::field;

/// How far ahead of the bytes that came a field's body is reserved at most: a few times what
/// came, and at least this much.
constexpr uint64_t kReserveAheadMin = uint64_t{64} << 10;
constexpr uint64_t kReserveAheadFactor = 4;

/// What reading a variant stream may take: 8 times its bytes and 4 MiB. An element takes 80
/// bytes however little of the stream it is (4 bytes for an empty one), so long arrays of tiny
/// elements are refused; some 50,000 elements of any kind always fit.
constexpr size_t kVariantBudgetFactor = 8;
constexpr size_t kVariantBudgetConstant = size_t{4} << 20;
/// An array's shared block: the array, make_shared's counts and the allocator's own bytes.
constexpr size_t kArrayBytes = sizeof(rtl::VariantArray) + 32;

rtl::ParseBudget VariantBudget(std::string_view stream) {
  return rtl::ParseBudget(stream.size(), kVariantBudgetFactor, kVariantBudgetConstant);
}

void Charge(rtl::ParseBudget& budget, size_t count, size_t each) {
  if (!budget.Take(count, each)) throw RowError();
}

bool IsText(DbxType t) { return t == DbxType::kWideString || t == DbxType::kAnsiString; }
bool IsStream(DbxType t) { return t == DbxType::kBinaryBlob || t == DbxType::kBlob; }
bool IsOutput(const Param& p) {
  return p.direction == Direction::kOut || p.direction == Direction::kReturn;
}

/// Little-endian reads over a variant stream. Running out (rtl::ShortRead) is not an error in
/// itself: a cut field looks exactly like that.
using Cursor = rtl::ByteReader;

/// One value of a variant stream; every element of the stream draws on the one `budget`.
rtl::OleVariant ReadValue(Cursor& c, int depth, rtl::ParseBudget& budget) {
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
      return rtl::OleVariant::Integer(c.ReadLE<int64_t>(), rtl::varCurrency);
    case rtl::varDate:
      return rtl::OleVariant::Real(std::bit_cast<double>(c.ReadLE<uint64_t>()), rtl::varDate);
    case rtl::varOleStr: {
      uint32_t units = c.ReadLE<uint32_t>();
      std::string_view b = c.Take(size_t{units} * 2);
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
      rtl::OleVariant v;
      v.type = rtl::varUInt64;
      v.unsigned_integer = c.ReadLE<uint64_t>();
      return v;
    }
    case policy::kVariantArrayVarType:
    case policy::kStringArrayVarType: {
      if (depth >= policy::kMaxVariantDepth) throw RowError();
      if (c.ReadLE<uint32_t>() != 1) throw RowError();  // only one dimension travels here
      int64_t low = c.ReadLE<int32_t>();
      int64_t high = c.ReadLE<int32_t>();
      int64_t count = high - low + 1;
      if (count < 0) throw RowError();
      std::vector<rtl::OleVariant> items;
      // Every element takes at least its 4-byte VarType, so the bytes at hand bound the count:
      // the reservation holds every element there can be, and no more.
      const size_t reserve = std::min<size_t>(static_cast<size_t>(count), c.remaining() / 4);
      Charge(budget, 1, kArrayBytes);
      Charge(budget, reserve, sizeof(rtl::OleVariant));
      items.reserve(reserve);
      for (int64_t i = 0; i < count; ++i) items.push_back(ReadValue(c, depth + 1, budget));
      return rtl::OleVariant::Array(
          vt == policy::kStringArrayVarType ? rtl::varOleStr : rtl::varVariant, std::move(items),
          static_cast<int32_t>(low));
    }
    default:
      throw RowError();
  }
}

using rtl::PutLE;

// The wire carries counts in 32 bits and array bounds as int32; a value beyond either cannot
// be sent, and is refused rather than sent with a wrong length.
uint32_t WireLength(size_t n, const char* what, const char* units) {
  if (n > std::numeric_limits<uint32_t>::max()) {
    throw std::length_error("A variant " + std::string(what) + " of " + std::to_string(n) + " " +
                            units + " is too large to send (at most 4294967295)");
  }
  return static_cast<uint32_t>(n);
}

int32_t HighBound(const rtl::VariantArray& a) {
  const int64_t high = int64_t{a.low_bound} + static_cast<int64_t>(a.size()) - 1;
  if (high > std::numeric_limits<int32_t>::max() || high < std::numeric_limits<int32_t>::min()) {
    throw std::length_error("A variant array of " + std::to_string(a.size()) +
                            " elements from index " + std::to_string(a.low_bound) +
                            " cannot be sent: its high bound does not fit in 32 bits");
  }
  return static_cast<int32_t>(high);
}

void WriteValue(rtl::Bytes& out, const rtl::OleVariant& v, int depth) {
  if (v.is_array()) {
    if (depth >= policy::kMaxVariantDepth) throw RowError();
    const rtl::VariantArray& a = *v.array;
    const int32_t high = HighBound(a);
    PutLE<uint32_t>(out, policy::kVariantArrayVarType);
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
      for (const auto& item : a.items) WriteValue(out, item, depth + 1);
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

/// Whole length of a variant field's content, from what has arrived: -1 while that cannot be
/// told yet. A kind-02 stream is tried only when `try_stream` (it has no length of its own).
int64_t VariantExpected(const rtl::Bytes& body, bool try_stream) {
  if (body.empty()) return -1;
  uint8_t kind = static_cast<uint8_t>(body[0]);
  if (kind == field::kVariantBytes) {
    if (body.size() < 9) return -1;
    Cursor c(std::string_view(body).substr(1, 4));
    return 9 + static_cast<int64_t>(c.ReadLE<uint32_t>());
  }
  if (kind != field::kVariantStream) throw RowError();
  if (!try_stream) return -1;
  try {
    const std::string_view stream = std::string_view(body).substr(1);
    Cursor c(stream);
    rtl::ParseBudget budget = VariantBudget(stream);
    ReadValue(c, 0, budget);
    if (!c.at_end()) throw RowError();
    return static_cast<int64_t>(body.size());
  } catch (const rtl::ShortRead&) {
    return -1;
  }
}

int64_t DecodeInteger(const Param& param, uint8_t h, const rtl::Bytes& body) {
  const std::optional<IntegerBounds> range = IntegerRange(param.type);
  if (!range) throw RowError();
  const int64_t lo = range->low, hi = range->high;
  bool positive = (h & 0xE0) == (field::kShort | field::kPositive);
  if ((h & 0xE0) != field::kShort && !positive) throw RowError();
  if (body.size() > 8) throw RowError();
  uint64_t magnitude = rtl::GetBigEndian(body);
  if (positive) {
    if (magnitude > static_cast<uint64_t>(hi)) throw RowError();
    return static_cast<int64_t>(magnitude);
  }
  // -lo as unsigned without overflowing at INT64_MIN.
  uint64_t limit = static_cast<uint64_t>(-(lo + 1)) + 1;
  if (lo == 0 && magnitude != 0) throw RowError();
  if (magnitude > limit) throw RowError();
  return magnitude == 0 ? 0 : static_cast<int64_t>(0 - magnitude);
}

}  // namespace

RowError::RowError()
    : DbxError(policy::kInvalidParameterCode, std::string(policy::kInvalidParameterText)) {}

std::vector<RowField> SplitRow(std::string_view row, const std::vector<Param>& params) {
  std::vector<RowField> fields;
  fields.reserve(params.size());
  rtl::ByteReader in(row);
  try {
    for (const Param& param : params) {
      RowField f;
      f.header = in.ReadLE<uint8_t>();
      int64_t declared = -2;  // a stream reference's total, when it has one
      uint8_t h = f.header;
      if (h == field::kNull || h == field::kNullAlt) {
      } else if ((h >= 0x20 && h <= 0x3F) || (h >= 0x60 && h <= 0x7F)) {
        f.body = in.Take(h & 0x1F);
      } else if (h == field::kBig) {
        f.body = in.Take(in.ReadBigEndian(2));
      } else if (h == field::kStreamWhole) {
        f.body = in.Take(in.ReadBigEndian(4));
      } else if (h == field::kStreamRef) {
        uint64_t inline_bytes = in.ReadBigEndian(4);
        declared = static_cast<int64_t>(in.ReadBigEndian(8));
        f.body = in.Take(inline_bytes);
      } else {
        throw RowError();
      }

      f.expected = static_cast<int64_t>(f.body.size());
      if (h == field::kBig && param.type == DbxType::kVariant) {
        try {
          f.expected = VariantExpected(f.body, true);
        } catch (const RowError&) {
          if (!IsOutput(param)) throw;  // what an out field holds does not matter
        }
        if (f.expected >= 0 && f.body.size() > static_cast<size_t>(f.expected)) {
          if (!IsOutput(param)) throw RowError();
          f.expected = static_cast<int64_t>(f.body.size());
        }
      } else if (h == field::kStreamRef) {
        f.expected = declared < 0 ? -1 : declared;
        if (declared >= 0 && f.body.size() > static_cast<uint64_t>(declared)) throw RowError();
      }
      fields.push_back(std::move(f));
    }
  } catch (const rtl::ShortRead&) {
    throw RowError();  // the row ends inside a field
  }
  if (!in.at_end()) throw RowError();
  return fields;
}

PieceResult AddPiece(RowField& field, const Param& param, std::string_view piece, bool last) {
  // Once the full length is known the body grows towards it in large steps, not by doubling
  // (each growth copies what came before into fresh memory). A declared length is only a claim,
  // so a step never reserves more than a few times the bytes that have come.
  uint64_t needed = field.body.size() + piece.size();
  if (field.expected > 0 && field.body.capacity() < needed) {
    uint64_t ahead = std::max(kReserveAheadMin, kReserveAheadFactor * field.body.size());
    field.body.reserve(std::max<uint64_t>(
        needed, std::min<uint64_t>(static_cast<uint64_t>(field.expected), needed + ahead)));
  }
  field.body.append(piece);
  if (field.expected < 0 && field.header == field::kBig && param.type == DbxType::kVariant) {
    try {
      field.expected = VariantExpected(field.body, false);
    } catch (const RowError&) {
      return PieceResult::kInvalid;
    }
  }
  size_t size = field.body.size();
  if (field.expected < 0) {
    if (!last) return PieceResult::kMore;
    field.expected = static_cast<int64_t>(size);  // the last piece tells; decoding checks it
    return PieceResult::kComplete;
  }
  if (size > static_cast<uint64_t>(field.expected)) return PieceResult::kInvalid;
  if (size == static_cast<uint64_t>(field.expected)) return PieceResult::kComplete;
  return last ? PieceResult::kInvalid : PieceResult::kMore;
}

Value DecodeField(const Param& param, RowField&& f) {
  if (IsOutput(param)) return std::monostate{};
  uint8_t h = f.header;
  if (h == field::kNull || h == field::kNullAlt) {
    if (param.type == DbxType::kVariant) return rtl::OleVariant::Null();
    return std::monostate{};
  }
  bool is_short = h >= 0x20 && h <= 0x3F;
  bool big_or_stream = h == field::kBig || h == field::kStreamWhole || h == field::kStreamRef;
  if (IsText(param.type)) {
    if (!is_short && !big_or_stream) throw RowError();
    return rtl::Utf8ToText(f.body);
  }
  if (param.type == DbxType::kBoolean) {
    if (h == field::kTrue) return true;
    if (h == field::kFalse) return false;
    throw RowError();
  }
  if (param.type == DbxType::kVariant) {
    if (h != field::kBig) throw RowError();
    return DecodeVariantContent(std::move(f.body));
  }
  if (IsStream(param.type)) {
    if (!big_or_stream) throw RowError();
    return Stream{std::move(f.body)};
  }
  return DecodeInteger(param, h, f.body);
}

void AppendStringField(rtl::Bytes& out, std::string_view utf8) {
  if (utf8.size() <= field::kMaxShortLength) {
    out += static_cast<char>(field::kShort + utf8.size());
  } else if (utf8.size() <= policy::kMaxInlineFieldBytes) {
    out += static_cast<char>(field::kBig);
    rtl::PutBigEndian(out, utf8.size(), 2);
  } else {
    throw RowError();  // no known form carries a longer string back
  }
  out += utf8;
}

void AppendIntegerField(rtl::Bytes& out, int64_t value) {
  uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  int n = 0;
  while (n < 8 && (magnitude >> (8 * n)) != 0) ++n;
  out += static_cast<char>(field::kShort | (value >= 0 ? field::kPositive : 0) | n);
  rtl::PutBigEndian(out, magnitude, n);
}

void AppendBooleanField(rtl::Bytes& out, bool value) {
  out += static_cast<char>(value ? field::kTrue : field::kFalse);
}

void AppendVariantStream(rtl::Bytes& out, const rtl::OleVariant& value) {
  WriteValue(out, value, 0);
}

rtl::OleVariant ReadVariantStream(std::string_view bytes) {
  try {
    Cursor c(bytes);
    rtl::ParseBudget budget = VariantBudget(bytes);
    rtl::OleVariant v = ReadValue(c, 0, budget);
    if (!c.at_end()) throw RowError();
    return v;
  } catch (const rtl::ShortRead&) {
    throw RowError();
  }
}

rtl::Bytes EncodeVariantContent(const rtl::OleVariant& value) {
  rtl::Bytes out;
  if (value.type == rtl::varNull && !value.is_array()) return out;
  if (value.is_array() && value.array->element_type == rtl::varByte) {
    const rtl::VariantArray& a = *value.array;
    const uint32_t size = WireLength(a.bytes.size(), "byte array", "bytes");
    HighBound(a);
    out.reserve(9 + a.bytes.size());
    out += static_cast<char>(field::kVariantBytes);
    PutLE<uint32_t>(out, size);
    PutLE<int32_t>(out, a.low_bound);
    out += a.bytes;
    return out;
  }
  out += static_cast<char>(field::kVariantStream);
  WriteValue(out, value, 0);
  return out;
}

rtl::OleVariant DecodeVariantContent(rtl::Bytes&& content) {
  if (content.empty()) throw RowError();
  uint8_t kind = static_cast<uint8_t>(content[0]);
  if (kind == field::kVariantStream) return ReadVariantStream(std::string_view(content).substr(1));
  if (kind != field::kVariantBytes || content.size() < 9) throw RowError();
  Cursor c(std::string_view(content).substr(1, 8));
  uint32_t n = c.ReadLE<uint32_t>();
  int32_t low = c.ReadLE<int32_t>();
  if (content.size() - 9 != n) throw RowError();
  // Its high bound must be an index too, or the array could not be sent back in stream form.
  const int64_t high = int64_t{low} + int64_t{n} - 1;
  if (high < std::numeric_limits<int32_t>::min() || high > std::numeric_limits<int32_t>::max()) {
    throw RowError();
  }
  content.erase(0, 9);
  return rtl::OleVariant::ByteArray(std::move(content), low);
}

OutField EncodeReplyField(const Param& param, const Value& value) {
  OutField f;
  if (param.direction == Direction::kIn || IsNull(value)) {
    f.bytes = static_cast<char>(field::kNull);
    return f;
  }
  if (IsText(param.type)) {
    const auto* t = std::get_if<rtl::Text>(&value);
    if (!t) throw RowError();
    AppendStringField(f.bytes, rtl::TextToUtf8(*t));
  } else if (param.type == DbxType::kBoolean) {
    const auto* b = std::get_if<bool>(&value);
    if (!b) throw RowError();
    AppendBooleanField(f.bytes, *b);
  } else if (param.type == DbxType::kVariant) {
    const auto* v = std::get_if<rtl::OleVariant>(&value);
    if (!v) throw RowError();
    f.bytes = EncodeVariantContent(*v);
    if (f.bytes.empty()) {
      f.bytes = static_cast<char>(field::kNull);
    } else {
      f.big = true;
    }
  } else {
    const std::optional<IntegerBounds> range = IntegerRange(param.type);
    const auto* i = std::get_if<int64_t>(&value);
    if (!range || !i || *i < range->low || *i > range->high) throw RowError();
    AppendIntegerField(f.bytes, *i);
  }
  return f;
}

CutRow CutReplyRow(std::vector<OutField>&& fields, size_t block_bytes) {
  std::vector<size_t> inline_bytes(fields.size());
  size_t total = 0;
  std::vector<size_t> big;
  for (size_t i = 0; i < fields.size(); ++i) {
    inline_bytes[i] = fields[i].bytes.size();
    total += fields[i].big ? 3 + inline_bytes[i] : inline_bytes[i];
    if (fields[i].big) big.push_back(i);
  }
  // Cutting the largest first leaves small variants (OwnerData) whole.
  std::stable_sort(big.begin(), big.end(), [&](size_t a, size_t b) {
    return fields[a].bytes.size() > fields[b].bytes.size();
  });
  for (size_t i : big) {
    size_t size = fields[i].bytes.size();
    if (size <= policy::kMaxInlineFieldBytes && total <= block_bytes) continue;
    size_t others = total - 3 - inline_bytes[i];
    size_t budget = block_bytes > others + 3 ? block_bytes - others - 3 : 0;
    size_t n = std::clamp(budget, policy::kMinInlineFieldBytes, policy::kMaxInlineFieldBytes);
    n = std::min(n, size);
    total = others + 3 + n;
    inline_bytes[i] = n;
  }

  CutRow row;
  row.first.reserve(total);
  for (size_t i = 0; i < fields.size(); ++i) {
    OutField& f = fields[i];
    if (!f.big) {
      row.first += f.bytes;
      continue;
    }
    row.first += static_cast<char>(field::kBig);
    rtl::PutBigEndian(row.first, inline_bytes[i], 2);
    row.first.append(f.bytes, 0, inline_bytes[i]);
    if (inline_bytes[i] < f.bytes.size()) {
      row.rests.push_back(PendingValue{i, std::move(f.bytes), inline_bytes[i]});
    }
  }
  return row;
}

}  // namespace datasnap::tcp
