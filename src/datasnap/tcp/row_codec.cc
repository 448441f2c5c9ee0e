/*
 * Turns parameter rows into values and reply values into rows. SplitRow cuts a row into one field
 * per parameter and notes how long each body should become, AddPiece appends later pieces until
 * that length is reached, and DecodeField converts the finished body by the parameter's type. In
 * the other direction EncodeReplyField produces each field's bytes and CutReplyRow joins them into
 * a first block, setting aside what must be sent later. Malformed rows raise RowError, while
 * AddPiece reports a bad piece through its result.
 */
#include "datasnap/tcp/row_codec.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <string>

#include "datasnap/tcp/policy.h"
#include "datasnap/tcp/protocol.h"
#include "rtl/byte_io.h"
#include "rtl/large_buffer.h"
#include "rtl/parse_budget.h"

namespace datasnap::tcp {
namespace {

namespace field = protocol::field;

/// How far ahead of the bytes that came a field's body is reserved at most: a few times what
/// came, and at least this much.
constexpr uint64_t kReserveAheadMin = uint64_t{64} << 10;
constexpr uint64_t kReserveAheadFactor = 4;

bool IsText(DbxType t) { return t == DbxType::kWideString || t == DbxType::kAnsiString; }
bool IsStream(DbxType t) { return t == DbxType::kBinaryBlob || t == DbxType::kBlob; }
bool IsOutput(const Param& p) {
  return p.direction == Direction::kOut || p.direction == Direction::kReturn;
}

// The body is a big-endian magnitude and the sign sits in the header: 0x61 0x05 is 5, 0x21 0x05 is
// -5. A value outside the parameter type's range is refused, not truncated.
int64_t DecodeInteger(const Param& param, uint8_t h, const rtl::Bytes& body) {
  const std::optional<IntegerBounds> range = IntegerRange(param.type);
  if (!range) throw RowError();
  const int64_t lo = range->low, hi = range->high;
  bool positive = (h & field::kShortFormMask) == (field::kShort | field::kPositive);
  if ((h & field::kShortFormMask) != field::kShort && !positive) throw RowError();
  if (body.size() > 8) throw RowError();
  uint64_t magnitude = rtl::GetBigEndian(body);
  if (positive) {
    if (magnitude > static_cast<uint64_t>(hi)) throw RowError();
    return static_cast<int64_t>(magnitude);
  }
  // -lo as unsigned without overflowing at INT64_MIN.
  uint64_t limit = static_cast<uint64_t>(-(lo + 1)) + 1;
  // A type without negative values still accepts the negative form of zero.
  if (lo == 0 && magnitude != 0) throw RowError();
  if (magnitude > limit) throw RowError();
  // Negating as unsigned lets a magnitude of 2^63 become INT64_MIN without signed overflow.
  return magnitude == 0 ? 0 : static_cast<int64_t>(0 - magnitude);
}

}  // namespace

RowError::RowError() : DbxError(InvalidParameterError()) {}

// The header byte alone picks how a body's length is read. Afterwards expected holds the full
// length of the body, or a negative number while that cannot be told, and a body still short of it
// is continued through AddPiece.
std::vector<RowField> SplitRow(std::string_view row, const std::vector<Param>& params,
                               int max_variant_depth) {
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
      } else if (field::IsShort(h)) {
        // Booleans pass here too: 0x60 and 0x20 are short headers of length 0.
        f.body = rtl::LargeCopy(in.Take(h & field::kShortLengthMask));
      } else if (h == field::kBig) {
        f.body = rtl::LargeCopy(in.Take(in.ReadBigEndian(2)));
      } else if (h == field::kStreamWhole) {
        f.body = rtl::LargeCopy(in.Take(in.ReadBigEndian(4)));
      } else if (h == field::kStreamRef) {
        uint64_t inline_bytes = in.ReadBigEndian(4);
        declared = static_cast<int64_t>(in.ReadBigEndian(8));
        f.body = rtl::LargeCopy(in.Take(inline_bytes));
      } else {
        throw RowError();
      }

      // By default what came is the whole body. An out field whose variant content cannot be read
      // keeps this value, because the assignment below is then never made.
      f.expected = static_cast<int64_t>(f.body.size());
      if (h == field::kBig && param.type == DbxType::kVariant) {
        try {
          // The field's count covers only the bytes sent inline, so the full length has to come
          // from the variant's own content.
          f.expected = VariantContentLength(f.body, true, max_variant_depth);
        } catch (const RowError&) {
          if (!IsOutput(param)) throw;  // what an out field holds does not matter
        }
        if (f.expected >= 0 && f.body.size() > static_cast<size_t>(f.expected)) {
          if (!IsOutput(param)) throw RowError();
          f.expected = static_cast<int64_t>(f.body.size());
        }
      } else if (h == field::kStreamRef) {
        // Any negative total means the length is not known, and the piece marked last will settle
        // it.
        f.expected = declared < 0 ? -1 : declared;
        if (declared >= 0 && f.body.size() > static_cast<uint64_t>(declared)) throw RowError();
      }
      fields.push_back(std::move(f));
    }
  } catch (const rtl::ShortRead&) {
    throw RowError();  // the row ends inside a field
  }
  // Bytes left after the last parameter's field mean the row does not match the parameters.
  if (!in.at_end()) throw RowError();
  return fields;
}

// With 10 bytes expected and 6 held, a piece of 4 completes the field, one of 5 is invalid, and
// one of 3 asks for more unless it is marked last.
PieceResult AddPiece(RowField& field, const Param& param, std::string_view piece, bool last,
                     int max_variant_depth) {
  // Once the full length is known the body grows towards it in large steps, not by doubling
  // (each growth copies what came before into fresh memory). A declared length is only a claim,
  // so a step never reserves more than a few times the bytes that have come. Once large, the
  // body is a mapping of its own (rtl::ReserveLarge), of which only the pages filled are
  // resident.
  uint64_t needed = field.body.size() + piece.size();
  rtl::ReserveLarge(field.body, needed);
  if (field.expected > 0 && field.body.capacity() < needed) {
    // With 100 KiB held, a 30 KiB piece and 10 MiB expected, needed is 130 KiB and ahead 400 KiB,
    // so 530 KiB is reserved.
    uint64_t ahead = std::max(kReserveAheadMin, kReserveAheadFactor * field.body.size());
    field.body.reserve(std::max<uint64_t>(
        needed, std::min<uint64_t>(static_cast<uint64_t>(field.expected), needed + ahead)));
  }
  field.body.append(piece);
  // A variant whose length could not be told yet is measured again after each piece, until its
  // content gives the length.
  if (field.expected < 0 && field.header == field::kBig && param.type == DbxType::kVariant) {
    try {
      field.expected = VariantContentLength(field.body, false, max_variant_depth);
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

// Variant and stream bodies are moved out of the field, so it must not be used again after this
// call.
Value DecodeField(const Param& param, RowField&& f, int max_variant_depth) {
  if (IsOutput(param)) return std::monostate{};
  uint8_t h = f.header;
  if (h == field::kNull || h == field::kNullAlt) {
    // A variant carries null as a value of its own; the other types use the empty value.
    if (param.type == DbxType::kVariant) return rtl::OleVariant::Null();
    return std::monostate{};
  }
  // The positive form is left out on purpose, as it belongs to integers and to true, so text with
  // such a header is refused.
  bool is_short = (h & field::kShortFormMask) == field::kShort;
  bool big_or_stream = h == field::kBig || h == field::kStreamWhole || h == field::kStreamRef;
  if (IsText(param.type)) {
    if (!is_short && !big_or_stream) throw RowError();
    return rtl::Utf8ToText(f.body);
  }
  if (param.type == DbxType::kBoolean) {
    // The whole header is compared, so a boolean that declares body bytes, such as 0x21, is
    // refused.
    if (h == field::kTrue) return true;
    if (h == field::kFalse) return false;
    throw RowError();
  }
  if (param.type == DbxType::kVariant) {
    if (h != field::kBig) throw RowError();
    return DecodeVariantContent(std::move(f.body), max_variant_depth);
  }
  if (IsStream(param.type)) {
    if (!big_or_stream) throw RowError();
    return Stream{std::move(f.body)};
  }
  return DecodeInteger(param, h, f.body);
}

// 31 bytes still fit the short form, with header 0x3F; 32 bytes take the big form, 0x10 0x00 0x20.
void AppendStringField(rtl::Bytes& out, std::string_view utf8) {
  if (utf8.size() <= field::kMaxShortLength) {
    out += static_cast<char>(field::kShort + utf8.size());
  } else if (utf8.size() <= field::kMaxInlineFieldBytes) {
    out += static_cast<char>(field::kBig);
    rtl::PutBigEndian(out, utf8.size(), 2);
  } else {
    throw RowError();  // no known form carries a longer string back
  }
  out += utf8;
}

// Writes the fewest magnitude bytes that hold the value: 300 becomes 0x62 0x01 0x2C, -1 becomes
// 0x21 0x01, and 0 is the header 0x60 alone.
void AppendIntegerField(rtl::Bytes& out, int64_t value) {
  uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  // Checking n < 8 before shifting keeps the shift below 64 bits, which would be undefined.
  int n = 0;
  while (n < 8 && (magnitude >> (8 * n)) != 0) ++n;
  out += static_cast<char>(field::kShort | (value >= 0 ? field::kPositive : 0) | n);
  rtl::PutBigEndian(out, magnitude, n);
}

void AppendBooleanField(rtl::Bytes& out, bool value) {
  out += static_cast<char>(value ? field::kTrue : field::kFalse);
}

// The value must already hold the alternative that matches the parameter's type; nothing is
// converted. In parameters and null values become a null field.
OutField EncodeReplyField(const Param& param, const Value& value, int max_variant_depth) {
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
    f.bytes = EncodeVariantContent(*v, max_variant_depth);
    if (f.bytes.empty()) {
      f.bytes = static_cast<char>(field::kNull);
    } else {
      // Only the content is stored here. CutReplyRow writes the header and count, since it decides
      // how many bytes stay inline.
      f.big = true;
    }
  } else {
    const std::optional<IntegerBounds> range = IntegerRange(param.type);
    const auto* i = std::get_if<int64_t>(&value);
    // Types that have no integer range also end up here and are refused.
    if (!range || !i || *i < range->low || *i > range->high) throw RowError();
    AppendIntegerField(f.bytes, *i);
  }
  return f;
}

// With a block of 30720 bytes and variants of 50000 and 1000, total starts at 51006. The larger
// keeps 30720 - 1003 - 3 = 29714 bytes inline, which brings total to 30720, so the smaller stays
// whole and 20286 bytes are left for later.
CutRow CutReplyRow(std::vector<OutField>&& fields, size_t block_bytes) {
  std::vector<size_t> inline_bytes(fields.size());
  size_t total = 0;
  std::vector<size_t> big;
  for (size_t i = 0; i < fields.size(); ++i) {
    inline_bytes[i] = fields[i].bytes.size();
    total += fields[i].big ? field::kBigHeaderBytes + inline_bytes[i] : inline_bytes[i];
    if (fields[i].big) big.push_back(i);
  }
  // Cutting the largest first leaves small variants (OwnerData) whole.
  std::stable_sort(big.begin(), big.end(), [&](size_t a, size_t b) {
    return fields[a].bytes.size() > fields[b].bytes.size();
  });
  for (size_t i : big) {
    size_t size = fields[i].bytes.size();
    // A field above 65535 bytes is cut even when the block has room, because its count is a u16.
    if (size <= field::kMaxInlineFieldBytes && total <= block_bytes) continue;
    size_t others = total - field::kBigHeaderBytes - inline_bytes[i];
    size_t budget = block_bytes > others + field::kBigHeaderBytes
                        ? block_bytes - others - field::kBigHeaderBytes
                        : 0;
    // The lower bound applies even when no room is left, so the row can come out larger than
    // block_bytes.
    size_t n = std::clamp(budget, policy::kMinInlineFieldBytes, field::kMaxInlineFieldBytes);
    n = std::min(n, size);
    total = others + field::kBigHeaderBytes + n;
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
      // The whole content moves along with the offset of its first unsent byte, so this must
      // follow the append above. The ordinal is the field's zero-based index.
      row.rests.push_back(PendingValue{i, std::move(f.bytes), inline_bytes[i]});
    }
  }
  return row;
}

}  // namespace datasnap::tcp
