#include "dataset/column_mapping.h"

#include <mysql.h>

#include <algorithm>
#include <limits>

#include "dataset/packet_policy.h"
#include "rtl/ansi_code_page.h"

namespace dataset {
namespace {

using namespace packet_policy;

constexpr unsigned kBinaryCharset = 63;

// MySQL reports text lengths in bytes of the result character set. Our connection asks for
// utf8mb4 results, so that is 4 bytes a character, unless a column came in a charset we know.
unsigned BytesPerCharacter(unsigned charsetnr) {
  // binary, the latin1 collations, ascii
  static constexpr unsigned kSingleByte[] = {kBinaryCharset, 5, 8, 15, 31, 47, 48, 49, 94, 11, 65};
  static constexpr unsigned kUtf8mb3[] = {33, 83, 223};
  if (std::find(std::begin(kSingleByte), std::end(kSingleByte), charsetnr) !=
      std::end(kSingleByte)) {
    return 1;
  }
  if (std::find(std::begin(kUtf8mb3), std::end(kUtf8mb3), charsetnr) != std::end(kUtf8mb3) ||
      (charsetnr >= 192 && charsetnr <= 215)) {  // 192-215: the utf8mb3 unicode collations
    return 3;
  }
  return 4;
}

Property Width(int64_t width) {
  return Property::MakeInteger("WIDTH", field_type::kUnsigned, 2, width);
}

void MakeMemo(FieldDescriptor& f, std::string_view subtype) {
  f.size = 4;
  f.type = field_type::kBlobWord;
  f.properties.push_back(Property::MakeText("SUBTYPE", subtype));
  f.properties.push_back(Width(kBlobWidth));
}

uint16_t IntegerSize(const db::Column& c) {
  switch (c.type) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_YEAR:
      return 2;
    case MYSQL_TYPE_SHORT:
      return c.is_unsigned() ? 4 : 2;
    case MYSQL_TYPE_INT24:
      return 4;
    case MYSQL_TYPE_LONG:
      return c.is_unsigned() ? 8 : 4;
    default:
      return 8;  // BIGINT signed or unsigned
  }
}

}  // namespace

ColumnKind KindOf(const db::Column& c) {
  const bool binary = c.charsetnr == kBinaryCharset;
  switch (c.type) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_YEAR:
      return ColumnKind::kInteger;
    case MYSQL_TYPE_BIT:
      return ColumnKind::kBit;
    case MYSQL_TYPE_FLOAT:
    case MYSQL_TYPE_DOUBLE:
      return ColumnKind::kFloat;
    case MYSQL_TYPE_DECIMAL:
    case MYSQL_TYPE_NEWDECIMAL:
      return ColumnKind::kDecimal;
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_NEWDATE:
      return ColumnKind::kDate;
    case MYSQL_TYPE_TIME:
    case MYSQL_TYPE_TIME2:
      return ColumnKind::kTime;
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_DATETIME2:
    case MYSQL_TYPE_TIMESTAMP:
    case MYSQL_TYPE_TIMESTAMP2:
      return ColumnKind::kDateTime;
    case MYSQL_TYPE_ENUM:
    case MYSQL_TYPE_SET:
      return ColumnKind::kString;
    case MYSQL_TYPE_STRING:
    case MYSQL_TYPE_VAR_STRING:
    case MYSQL_TYPE_VARCHAR:
      return binary && !(c.flags & (ENUM_FLAG | SET_FLAG)) ? ColumnKind::kBinary
                                                           : ColumnKind::kString;
    case MYSQL_TYPE_JSON:
      return ColumnKind::kText;  // MySQL reports JSON with the binary charset; it is text
    case MYSQL_TYPE_TINY_BLOB:
    case MYSQL_TYPE_MEDIUM_BLOB:
    case MYSQL_TYPE_LONG_BLOB:
    case MYSQL_TYPE_BLOB:
      return binary ? ColumnKind::kBinary : ColumnKind::kText;
    case MYSQL_TYPE_GEOMETRY:
      return ColumnKind::kBinary;  // well-known binary, passed through untouched
    default:
      throw PacketError("Field '" + c.name + "': MySQL column type " + std::to_string(c.type) +
                        " cannot be sent in a data packet");
  }
}

IntegerRange IntegerRangeOf(const db::Column& c) {
  const auto bits = [&c](int n) {
    const int64_t half = int64_t{1} << (n - 1);
    return c.is_unsigned() ? IntegerRange{0, 2 * half - 1} : IntegerRange{-half, half - 1};
  };
  switch (c.type) {
    case MYSQL_TYPE_TINY:
      return bits(8);
    case MYSQL_TYPE_SHORT:
      return bits(16);
    case MYSQL_TYPE_INT24:
      return bits(24);
    case MYSQL_TYPE_LONG:
      return bits(32);
    case MYSQL_TYPE_YEAR:
      return {0, 2155};
    default:
      return {c.is_unsigned() ? 0 : std::numeric_limits<int64_t>::min(),
              std::numeric_limits<int64_t>::max()};
  }
}

FieldDescriptor FieldForColumn(const db::Column& c) {
  FieldDescriptor f;
  // MySQL's names are UTF-8; the packet holds 8-bit text in the ANSI code page. (Sending the
  // UTF-8 bytes as they are would be the other choice.)
  f.name = rtl::AnsiCodePage::Current().Encode(rtl::Utf8ToText(c.name));
  const ColumnKind kind = KindOf(c);
  if (c.in_primary_key()) {
    f.properties.push_back(Property::MakeInteger("PROVFLAGS", kProvFlagsType, 4, kKeyProvFlags));
  }
  // NOT NULL without a default that the server does not fill: required, so a client refuses a
  // row without it before sending. (Leaving the attribute off, and the insert to fail at the
  // server, would be the other choice.)
  if (c.required()) f.attributes |= field_attribute::kRequired;
  switch (kind) {
    case ColumnKind::kInteger:
    case ColumnKind::kBit:
      f.size = kind == ColumnKind::kBit ? 8 : IntegerSize(c);
      f.type = field_type::kInteger;
      if (c.flags & AUTO_INCREMENT_FLAG) {
        f.attributes |= field_attribute::kReadOnly;
        f.properties.push_back(Property::MakeText("SUBTYPE", "Autoinc"));
      }
      break;
    case ColumnKind::kFloat:
    case ColumnKind::kDecimal:
      f.size = 8;
      f.type = field_type::kDouble;
      break;
    case ColumnKind::kDate:
      f.size = 4;
      f.type = field_type::kDate;
      break;
    case ColumnKind::kTime:
      f.size = 4;
      f.type = field_type::kTime;
      break;
    case ColumnKind::kDateTime:
      f.size = 8;
      f.type = field_type::kDateTime;
      break;
    case ColumnKind::kString: {
      // WIDTH counts the bytes of UTF-16 text: two per character of the declared length.
      const uint64_t width = std::max<uint64_t>(2, 2 * (c.length / BytesPerCharacter(c.charsetnr)));
      if (width > kMaxStringWidth) {
        MakeMemo(f, "WideText");
        break;
      }
      f.size = width <= 255 ? 1 : 2;
      f.type = field_type::kWideStringWord;
      f.properties.push_back(Width(static_cast<int64_t>(width)));
      break;
    }
    case ColumnKind::kText:
      MakeMemo(f, "WideText");
      break;
    case ColumnKind::kBinary:
      MakeMemo(f, "Binary");
      break;
  }
  return f;
}

std::vector<Property> TableProperties(const std::vector<db::Column>& columns) {
  std::vector<Property> out;
  // Key fields in table order: the column metadata does not tell the key's own order.
  std::vector<int64_t> key;
  for (size_t i = 0; i < columns.size(); ++i) {
    if (columns[i].in_primary_key()) key.push_back(static_cast<int64_t>(i + 1));
  }
  if (!key.empty()) out.push_back(Property::MakeArray("PRIMARY_KEY", kPrimaryKeyElementSize, key));
  out.push_back(Property::MakeInteger("LCID", field_type::kInteger, 4, kLcid));
  return out;
}

}  // namespace dataset
