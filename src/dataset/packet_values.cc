/*
 * Turns database values into the stored bytes of packet cells and back, and builds packets from
 * table rows. Encoding goes through AppendValue, which branches on the column's kind and appends
 * to the caller's string; EncodeValue wraps it for a single Cell, while WriteTableRows has it
 * write straight into packet bytes through a RecordWriter. Decoding goes through DecodeValue,
 * which branches on the field's type code and leaves the column's kind to the chosen decoder.
 * Columns, fields and values are matched by index alone, so the row functions compare their counts
 * before indexing.
 */
#include "dataset/packet_values.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include "dataset/column_mapping.h"
#include "dataset/packet_policy.h"
#include "dataset/packet_writer.h"
#include "rtl/ansi_code_page.h"
#include "rtl/byte_io.h"

namespace dataset {
namespace {

// Date-times are one count of milliseconds: day number times this, plus the time of day. The last
// day, 3,652,059, gives about 3.2e14, which a double still holds exactly.
constexpr int64_t kMsPerDay = 86'400'000;

// Being noreturn, it can end a branch of a function that returns a value.
[[noreturn]] void Fail(const db::Column& c, const std::string& message) {
  throw PacketError("Field '" + c.name + "': " + message);
}

/// Reads the fixed-width numbers of MySQL's date and time text.
class TextScanner {
 public:
  // Keeps only a view, so the text must outlive the scanner.
  explicit TextScanner(std::string_view s) : s_(s) {}
  bool done() const { return pos_ == s_.size(); }
  bool Accept(char c) {
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  /// Between min and max digits; false when fewer than min are there.
  bool Number(size_t min, size_t max, int64_t& out) {
    size_t n = 0;
    out = 0;
    // Stops at `max` digits even when more follow: in "20245-01-01" the year takes 2024, and the 5
    // then fails the caller's Accept('-').
    while (n < max && pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') {
      out = out * 10 + (s_[pos_++] - '0');
      ++n;
    }
    return n >= min;
  }
  /// An optional ".fraction" as milliseconds, truncated.
  bool Milliseconds(int64_t& ms) {
    ms = 0;
    // No fraction at all is a success with 0 ms.
    if (!Accept('.')) return true;
    int digits = 0;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') {
      // Digits past the third are consumed but not counted, so ".123456" gives 123.
      if (digits < 3) ms = ms * 10 + (s_[pos_] - '0');
      ++digits;
      ++pos_;
    }
    // Scales a short fraction up: ".5" reads 5 with one digit, and two rounds make it 500.
    for (int d = digits; d < 3; ++d) ms *= 10;
    // A dot with no digit after it is refused.
    return digits > 0;
  }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

// `month` must be 1 to 12, since it indexes the table; ParseDate checks that first. 1900 is not a
// leap year, 2000 is.
unsigned DaysInMonth(int64_t year, int64_t month) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// The result refers into `v` and is valid only as long as `v` is.
const std::string& TextOf(const db::Column& c, const db::Value& v) {
  const std::string* s = std::get_if<std::string>(&v);
  if (!s) Fail(c, "expected text from the database");
  return *s;
}

/// The day number of "YYYY-MM-DD" at the start of `text`; nullopt for a zero date.
std::optional<int64_t> ParseDate(const db::Column& c, TextScanner& in, std::string_view text) {
  int64_t y, m, d;
  // Leaves the scanner just after the day without asking for the end of the text: AppendDate wants
  // the end there, AppendDateTime may go on to a clock.
  if (!in.Number(4, 4, y) || !in.Accept('-') || !in.Number(2, 2, m) || !in.Accept('-') ||
      !in.Number(2, 2, d)) {
    Fail(c, "'" + std::string(text) + "' is not a date");
  }
  // A zero date has no day number: it is sent as null. (Refusing the value would be the other
  // choice.)
  if (y == 0 || m == 0 || d == 0) return std::nullopt;
  // The month is tested first because DaysInMonth indexes by it. "2023-02-29" fails here, as 29 >
  // 28.
  if (m > 12 || d > DaysInMonth(y, m)) Fail(c, "'" + std::string(text) + "' is not a date");
  return DayNumber(static_cast<int>(y), static_cast<unsigned>(m), static_cast<unsigned>(d));
}

/// "HH:MM:SS[.fff]" as milliseconds; hours may run past 24 (and a sign precede) in TIME text.
int64_t ParseClock(const db::Column& c, TextScanner& in, std::string_view text, size_t max_hour) {
  const bool negative = in.Accept('-');
  int64_t h, m, s, ms;
  // `max_hour` is a number of digits, not an hour: with 3, "123:00:00" parses; with 2, the third
  // digit fails the Accept(':').
  if (!in.Number(2, max_hour, h) || !in.Accept(':') || !in.Number(2, 2, m) || !in.Accept(':') ||
      !in.Number(2, 2, s) || !in.Milliseconds(ms) || m > 59 || s > 59) {
    Fail(c, "'" + std::string(text) + "' is not a time");
  }
  // "01:02:03.5" becomes ((1 * 60 + 2) * 60 + 3) * 1000 + 500 = 3,723,500.
  const int64_t total = ((h * 60 + m) * 60 + s) * 1000 + ms;
  return negative ? -total : total;
}

// Brings whichever form the value has to a signed 64-bit integer, and fails rather than round or
// wrap. The value must not be null; AppendValue returns before that.
int64_t IntegerOf(const db::Column& c, const db::Value& v) {
  if (auto* i = std::get_if<int64_t>(&v)) return *i;
  if (auto* u = std::get_if<uint64_t>(&v)) {
    if (*u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      Fail(c, "the value " + std::to_string(*u) + " is larger than a packet integer can hold");
    }
    return static_cast<int64_t>(*u);
  }
  if (auto* d = std::get_if<double>(&v)) {
    // The bound lies just below 2^63, so the cast is always defined. NaN fails the first
    // comparison and infinity the second.
    if (std::trunc(*d) == *d && std::fabs(*d) < 9.2e18) return static_cast<int64_t>(*d);
    Fail(c, "the value " + std::to_string(*d) + " is not an integer");
  }
  const std::string& s = std::get<std::string>(v);
  int64_t out = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // from_chars stops at the first character it cannot use, so the end has to be compared too:
  // "12.5" would otherwise pass as 12. Empty text and overflow come back in `ec`.
  if (ec != std::errc() || end != s.data() + s.size()) Fail(c, "'" + s + "' is not an integer");
  return out;
}

// Like IntegerOf, but integers beyond 2^53 are rounded to the nearest double.
double DoubleOf(const db::Column& c, const db::Value& v) {
  if (auto* d = std::get_if<double>(&v)) return *d;
  if (auto* i = std::get_if<int64_t>(&v)) return static_cast<double>(*i);
  if (auto* u = std::get_if<uint64_t>(&v)) return static_cast<double>(*u);
  const std::string& s = std::get<std::string>(v);
  double out = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  if (ec != std::errc() || end != s.data() + s.size()) Fail(c, "'" + s + "' is not a number");
  return out;
}

void AppendUtf16Le(std::string& out, std::u16string_view text) {
  out.reserve(out.size() + text.size() * 2);
  rtl::PutUtf16LE(out, text);
}

std::u16string FromUtf16Le(const db::Column& c, std::string_view bytes) {
  // A code unit takes two bytes, so an odd count means that one is cut in half.
  if (bytes.size() % 2) Fail(c, "UTF-16 text of an odd number of bytes");
  return rtl::GetUtf16LE(bytes);
}

/// How the text of a string field or memo is stored.
enum class TextForm { kUtf16, kAnsi, kBytes };

// The type code decides before the subtype is looked at. Anything not recognised counts as plain
// bytes and is not converted.
TextForm FormOf(const FieldDescriptor& f) {
  if (f.code() == field_type::kWideString) return TextForm::kUtf16;
  if (f.code() == field_type::kAnsiString) return TextForm::kAnsi;
  const std::string subtype = f.Subtype();
  if (subtype == "WideText" || subtype == "WideMemo") return TextForm::kUtf16;
  if (subtype == "Text" || subtype == "Memo" || subtype == "FmtMemo") return TextForm::kAnsi;
  return TextForm::kBytes;
}

/// How a string, text or binary column's value goes into `f`: binary columns as they are.
TextForm FormOf(ColumnKind kind, const FieldDescriptor& f) {
  return kind == ColumnKind::kBinary ? TextForm::kBytes : FormOf(f);
}

// DecodeTextCell needs this test because FormOf answers kBytes for any unknown code, which would
// let a foreign type through as raw bytes.
bool IsTextField(const FieldDescriptor& f) {
  return f.code() == field_type::kWideString || f.code() == field_type::kAnsiString ||
         f.code() == field_type::kBytes;
}

// Pads to two digits but never cuts: 5 gives "05" and 100 gives "100".
std::string TwoDigits(int64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%02lld", static_cast<long long>(v));
  return buf;
}

std::string DateText(const db::Column& c, int64_t day_number) {
  // The range is checked before the conversion, which keeps the year within the four digits that
  // the format and its buffer expect.
  if (day_number < 1 || day_number > DayNumber(9999, 12, 31)) {
    Fail(c, "day number " + std::to_string(day_number) + " is outside 0001-01-01 ... 9999-12-31");
  }
  int y;
  unsigned m, d;
  CivilFromDayNumber(day_number, y, m, d);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", y, m, d);
  return buf;
}

/// MySQL's TIME text with the column's fractional digits (we carry milliseconds).
std::string ClockText(const db::Column& c, int64_t ms) {
  // Hours are not reduced modulo 24, so 86,400,000 ms reads "24:00:00" and not "00:00:00". `ms`
  // must not be negative; the callers see to that.
  std::string out = TwoDigits(ms / 3'600'000) + ":" + TwoDigits(ms / 60'000 % 60) + ":" +
                    TwoDigits(ms / 1000 % 60);
  // A column that reports more than 6 decimals gets no fraction.
  const unsigned digits = c.decimals <= 6 ? c.decimals : 0;
  if (digits > 0) {
    char frac[8];
    // Milliseconds are widened to six digits and then cut to the column's count: 5 ms is "005000",
    // and with 3 decimals ".005".
    std::snprintf(frac, sizeof frac, "%06lld", static_cast<long long>(ms % 1000 * 1000));
    out += "." + std::string(frac, digits);
  }
  return out;
}

std::string DecimalText(const db::Column& c, double d) {
  // printf would write "inf" or "nan" here, which is no DECIMAL text.
  if (!std::isfinite(d)) Fail(c, "the value is not a finite number");
  // Room for the longest case: a sign, 309 digits before the point, the point, 38 decimals and the
  // terminator.
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.*f", static_cast<int>(std::min(c.decimals, 38u)), d);
  return buf;
}

CellState AppendInteger(const db::Column& c, const FieldDescriptor& f, int64_t v,
                        std::string& out) {
  // An 8-byte field holds every int64_t, and a shift by 63 would give no positive limit. For size
  // 1 the limit is 1 << 7 = 128, so -128 to 127 pass.
  if (f.size < 8) {
    const int64_t limit = int64_t{1} << (8 * f.size - 1);
    if (v < -limit || v >= limit) {
      Fail(c,
           "the value " + std::to_string(v) + " does not fit " + std::to_string(f.size) + " bytes");
    }
  }
  // The cast keeps the two's complement bits, so -2 in two bytes is stored as FE FF.
  rtl::PutLittleEndian(out, static_cast<uint64_t>(v), f.size);
  return CellState::kValue;
}

/// A BIT value: MySQL's big-endian bytes, or a number.
CellState AppendBit(const db::Column& c, const FieldDescriptor& f, const db::Value& v,
                    std::string& out) {
  const std::string* be = std::get_if<std::string>(&v);
  if (!be) return AppendInteger(c, f, IntegerOf(c, v), out);
  // The bytes are turned into a number and then take the same range checks as a BIT that came as
  // one: 01 02 is 258.
  if (be->size() > 8) Fail(c, "a BIT value of more than 64 bits");
  return AppendInteger(c, f, IntegerOf(c, rtl::GetBigEndian(*be)), out);
}

CellState AppendDate(const db::Column& c, const std::string& text, std::string& out) {
  TextScanner in(text);
  std::optional<int64_t> day = ParseDate(c, in, text);
  // Tested before the null is returned, so that a zero date with text after it is refused and not
  // sent as null.
  if (!in.done()) Fail(c, "'" + text + "' is not a date");
  if (!day) return CellState::kNull;
  // Four bytes are enough, as the largest day number is 3,652,059.
  rtl::PutLittleEndian(out, static_cast<uint64_t>(*day), 4);
  return CellState::kValue;
}

CellState AppendTime(const db::Column& c, const std::string& text, std::string& out) {
  TextScanner in(text);
  // Three hour digits and a sign are let through here so that "-01:00:00" or "100:00:00" gets the
  // range message below and not "is not a time".
  const int64_t ms = ParseClock(c, in, text, 3);
  if (!in.done()) Fail(c, "'" + text + "' is not a time");
  if (ms < 0 || ms > packet_policy::kLargestTimeMs) {
    Fail(c, "the time '" + text + "' is outside 00:00:00 ... 24:00:00");
  }
  rtl::PutLittleEndian(out, static_cast<uint64_t>(ms), 4);
  return CellState::kValue;
}

CellState AppendDateTime(const db::Column& c, const std::string& text, std::string& out) {
  TextScanner in(text);
  std::optional<int64_t> day = ParseDate(c, in, text);
  // The clock is optional: "2024-01-31" alone means midnight.
  const bool has_clock = in.Accept(' ');
  const int64_t ms = has_clock ? ParseClock(c, in, text, 2) : 0;
  // A date-time has to stay within its day, so "24:00:00", which AppendTime takes, is refused
  // here, as is a signed clock.
  if (!in.done() || ms < 0 || ms >= kMsPerDay) Fail(c, "'" + text + "' is not a date-time");
  // A zero date makes the whole value null, whatever its clock says, but only once the text has
  // passed the checks.
  if (!day) return CellState::kNull;
  // "0001-01-01 12:00:00" is 1 * 86,400,000 + 43,200,000 = 129,600,000.
  out += EncodeDouble(static_cast<double>(*day * kMsPerDay + ms));
  return CellState::kValue;
}

/// The cell bytes of a string, text or binary value, checked against the field's WIDTH.
CellState AppendText(const db::Column& c, const FieldDescriptor& f, ColumnKind kind,
                     const std::string& s, std::string& out) {
  // `out` may already hold the earlier cells of the record, so the value's size is measured from
  // here.
  const size_t start = out.size();
  switch (FormOf(kind, f)) {
    case TextForm::kUtf16:
      AppendUtf16Le(out, rtl::Utf8ToText(s));
      break;
    case TextForm::kAnsi:
      out += rtl::AnsiCodePage::Current().Encode(rtl::Utf8ToText(s));
      break;
    case TextForm::kBytes:
      out += s;
      break;
  }
  const size_t size = out.size() - start;
  // WIDTH is compared with stored bytes, not characters: "abc" counts 6 in UTF-16. Fields of code
  // kBytes, and those without a WIDTH, are not limited.
  if (f.code() != field_type::kBytes) {
    const Property* width = f.Find("WIDTH");
    if (width && static_cast<int64_t>(size) > width->Integer()) {
      Fail(c, "a value of " + std::to_string(size) + " bytes is wider than its WIDTH of " +
                  std::to_string(width->Integer()));
    }
  }
  return CellState::kValue;
}

/// At least the bytes a value takes in a record, length prefix included: exact but for text,
/// which is counted at two bytes a UTF-8 byte (the most UTF-16 needs; exact for ASCII).
size_t CellSizeBound(const db::Column& c, const FieldDescriptor& f, const db::Value& v) {
  if (db::IsNull(v)) return 0;
  // For a varying field `size` is the width of the length prefix, otherwise that of the value
  // itself.
  if (!f.varying()) return f.size;
  const std::string* s = std::get_if<std::string>(&v);
  if (!s) return f.size;
  // "abc" in a UTF-16 field with a 2-byte prefix counts 2 + 3 * 2 = 8.
  return f.size + s->size() * (FormOf(KindOf(c), f) == TextForm::kUtf16 ? 2 : 1);
}

void CheckRow(const std::vector<db::Column>& columns, const std::vector<FieldDescriptor>& fields,
              const std::vector<db::Value>& values) {
  if (values.size() != columns.size() || fields.size() != columns.size()) {
    throw PacketError("A row of " + std::to_string(values.size()) + " values for " +
                      std::to_string(columns.size()) + " columns and " +
                      std::to_string(fields.size()) + " fields");
  }
}

/// Appends a record of `values` to packet bytes, each value encoded in place.
void AppendRowBytes(std::string& out, const std::vector<db::Column>& columns,
                    const std::vector<FieldDescriptor>& fields,
                    const std::vector<db::Value>& values, uint8_t status) {
  // Comes before the RecordWriter, whose constructor already appends to `out`; a row of the wrong
  // length therefore leaves `out` as it was.
  CheckRow(columns, fields, values);
  RecordWriter record(out, fields, status);
  for (size_t i = 0; i < values.size(); ++i) {
    // BeginValue is an argument of AppendValue, so the room for the length prefix is laid down
    // before the value's bytes, and EndValue runs last with the resulting state.
    record.EndValue(AppendValue(columns[i], fields[i], values[i], record.BeginValue()));
  }
}

// Cell decoders, one per packet field type: `b` holds the cell's stored bytes, `kind` is the
// column's; a value that does not belong in the column fails.

[[noreturn]] void Mismatch(const db::Column& c, const FieldDescriptor& f) {
  Fail(c, "a packet value of type " + std::to_string(f.code()) + " for this column");
}

/// `v` as an integer column holds it: an unsigned column refuses a negative value, and every
/// column a value beyond its type (which MySQL would otherwise cut to the nearest it holds).
db::Value IntegerColumnValue(const db::Column& c, int64_t v) {
  if (c.is_unsigned() && v < 0) {
    Fail(c, "the negative value " + std::to_string(v) + " for an unsigned column");
  }
  const IntegerRange range = IntegerRangeOf(c);
  if (v < range.min || v > range.max) {
    Fail(c, "the value " + std::to_string(v) + " is outside " + std::to_string(range.min) +
                " ... " + std::to_string(range.max));
  }
  // The column's sign picks the alternative of db::Value, so an unsigned column gets a uint64_t
  // even for small values.
  if (!c.is_unsigned()) return v;
  return static_cast<uint64_t>(v);
}

/// Integer, unsigned and boolean fields.
db::Value DecodeIntegerCell(const db::Column& c, const FieldDescriptor& f, ColumnKind kind,
                            std::string_view b) {
  int64_t v;
  if (f.code() == field_type::kInteger) {
    v = ReadSigned(b);
  } else {
    const uint64_t u = ReadUnsigned(b);
    // Any nonzero boolean becomes 1.
    v = f.code() == field_type::kBoolean ? (u != 0) : static_cast<int64_t>(u);
    // An unsigned value of 2^63 or more has turned negative in the cast above.
    if (v < 0) Fail(c, "an unsigned value beyond 2^63 - 1");
  }
  switch (kind) {
    case ColumnKind::kInteger:
      return IntegerColumnValue(c, v);
    case ColumnKind::kBit: {
      // A length of 0 is taken as BIT(1). For BIT(10), 1023 >> 10 is 0 and passes, 1024 >> 10 is 1
      // and fails, and the value takes (10 + 7) / 8 = 2 bytes. The test on 64 avoids a shift by
      // the full width, which is undefined.
      const unsigned bits = c.length == 0 ? 1 : static_cast<unsigned>(std::min(c.length, 64ul));
      if (v < 0 || (bits < 64 && static_cast<uint64_t>(v) >> bits)) {
        Fail(c,
             "the value " + std::to_string(v) + " does not fit BIT(" + std::to_string(bits) + ")");
      }
      std::string be;  // MySQL takes BIT big-endian
      rtl::PutBigEndian(be, static_cast<uint64_t>(v), (bits + 7) / 8);
      return be;
    }
    case ColumnKind::kFloat:
      return static_cast<double>(v);
    case ColumnKind::kDecimal:
      return DecimalText(c, static_cast<double>(v));
    default:
      Mismatch(c, f);
  }
}

db::Value DecodeDoubleCell(const db::Column& c, const FieldDescriptor& f, ColumnKind kind,
                           std::string_view b) {
  const double d = ReadDouble(b);
  switch (kind) {
    case ColumnKind::kFloat:
      return d;
    case ColumnKind::kDecimal:
      return DecimalText(c, d);
    case ColumnKind::kInteger:
      // IntegerOf refuses fractions, NaN and huge values first, then the column's own range
      // applies: 3.0 is stored as 3, 3.5 fails.
      return IntegerColumnValue(c, IntegerOf(c, d));
    default:
      Mismatch(c, f);
  }
}

db::Value DecodeDateCell(const db::Column& c, const FieldDescriptor& f, ColumnKind kind,
                         std::string_view b) {
  const std::string date = DateText(c, ReadSigned(b));
  if (kind == ColumnKind::kDate) return date;
  // A date in a date-time column becomes midnight, with as many fractional zeros as the column has
  // decimals.
  if (kind == ColumnKind::kDateTime) return date + " " + ClockText(c, 0);
  Mismatch(c, f);
}

db::Value DecodeTimeCell(const db::Column& c, const FieldDescriptor& f, ColumnKind kind,
                         std::string_view b) {
  const int64_t ms = ReadSigned(b);
  if (ms < 0 || ms > packet_policy::kLargestTimeMs) {
    Fail(c, "the time " + std::to_string(ms) + " ms is outside 00:00:00 ... 24:00:00");
  }
  if (kind != ColumnKind::kTime) Mismatch(c, f);
  return ClockText(c, ms);
}

db::Value DecodeDateTimeCell(const db::Column& c, const FieldDescriptor& f, ColumnKind kind,
                             std::string_view b) {
  const double total = ReadDouble(b);
  // Day 1 starts at 86,400,000 ms, so anything smaller lies before 0001-01-01. The finite test
  // also keeps llround defined.
  if (!std::isfinite(total) || total < kMsPerDay ||
      total >= static_cast<double>((DayNumber(9999, 12, 31) + 1) * kMsPerDay)) {
    Fail(c, "the date-time value is outside 0001-01-01 ... 9999-12-31");
  }
  // Rounds away a fraction of a millisecond. A value just under the upper bound can round up to
  // the next day, which DateText then refuses.
  int64_t ms = std::llround(total);
  const std::string date = DateText(c, ms / kMsPerDay);
  // A DATE column keeps the day and drops the time of day.
  if (kind == ColumnKind::kDate) return date;
  if (kind != ColumnKind::kDateTime) Mismatch(c, f);
  return date + " " + ClockText(c, ms % kMsPerDay);
}

/// String, blob and memo fields (and any other type, which no column takes).
db::Value DecodeTextCell(const db::Column& c, const FieldDescriptor& f, ColumnKind kind,
                         std::string_view b) {
  if (!IsTextField(f) ||
      (kind != ColumnKind::kString && kind != ColumnKind::kText && kind != ColumnKind::kBinary)) {
    Mismatch(c, f);
  }
  // The form comes from the field alone, so UTF-16 text for a binary column still arrives as
  // UTF-8.
  switch (FormOf(f)) {
    case TextForm::kUtf16:
      return rtl::TextToUtf8(FromUtf16Le(c, b));
    case TextForm::kAnsi:
      // A binary column takes the bytes as stored; decoding them through the code page would
      // change them.
      if (kind == ColumnKind::kBinary) return std::string(b);
      return rtl::TextToUtf8(rtl::AnsiCodePage::Current().Decode(b));
    case TextForm::kBytes:
      break;
  }
  return std::string(b);
}

}  // namespace

// Counts years from March, which puts the leap day at the end of a year. The arguments are not
// checked here: ParseDate does that for text from the database.
int64_t DayNumber(int year, unsigned month, unsigned day) {
  // Days from 0000-03-01 in the proleptic Gregorian calendar, shifted so 0001-01-01 is day 1.
  const int64_t y = static_cast<int64_t>(year) - (month <= 2);
  // Division rounded down, also for negative years: -1 gives (-1 - 399) / 400 = -1.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // Day of the year with 1 March as 0. January is month 10 of such a year, so 1 January is (153 *
  // 10 + 2) / 5 = 306.
  const int64_t doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 400 years have 146,097 days. For 0001-01-01 the day count is 306, and 306 - 305 = 1.
  return era * 146097 + doe - 305;
}

// The inverse of DayNumber, step by step: day 1 gives z = 306, yoe = 0, doy = 306 and mp = 10,
// hence 1 January of year 1.
void CivilFromDayNumber(int64_t day_number, int& year, unsigned& month, unsigned& day) {
  const int64_t z = day_number + 305;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Takes out the leap days before dividing, so that a leap day stays in its own year: doe 1460
  // gives 1459 / 365 = 3, not 4.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  // January and February belong to the next calendar year, so the month has to be set before this
  // line.
  year = static_cast<int>(yoe + era * 400 + (month <= 2));
}

CellState AppendValue(const db::Column& c, const FieldDescriptor& f, const db::Value& v,
                      std::string& out) {
  // The helpers below expect a value, so null has to leave here.
  if (db::IsNull(v)) return CellState::kNull;
  const ColumnKind kind = KindOf(c);
  switch (kind) {
    case ColumnKind::kInteger:
      return AppendInteger(c, f, IntegerOf(c, v), out);
    case ColumnKind::kBit:
      return AppendBit(c, f, v, out);
    case ColumnKind::kFloat:
    case ColumnKind::kDecimal:
      // A DECIMAL is stored as a double too; DecimalText gives it back the column's scale when it
      // is read.
      out += EncodeDouble(DoubleOf(c, v));
      return CellState::kValue;
    case ColumnKind::kDate:
      return AppendDate(c, TextOf(c, v), out);
    case ColumnKind::kTime:
      return AppendTime(c, TextOf(c, v), out);
    case ColumnKind::kDateTime:
      return AppendDateTime(c, TextOf(c, v), out);
    case ColumnKind::kString:
    case ColumnKind::kText:
    case ColumnKind::kBinary:
      break;
  }
  return AppendText(c, f, kind, TextOf(c, v), out);
}

Cell EncodeValue(const db::Column& c, const FieldDescriptor& f, const db::Value& v) {
  std::string bytes;
  // AppendValue itself returns only kValue or kNull; the kUnchanged case completes the switch.
  switch (AppendValue(c, f, v, bytes)) {
    case CellState::kValue:
      return Cell::Value(bytes);
    case CellState::kUnchanged:
      return Cell::Unchanged();
    case CellState::kNull:
      break;
  }
  return Cell::Null();
}

db::Value DecodeValue(const db::Column& c, const FieldDescriptor& f, const Cell& cell) {
  if (cell.state() == CellState::kNull) return std::monostate{};
  // DecodeRow sorts these cells out beforehand, so this stops only direct callers.
  if (cell.state() == CellState::kUnchanged) Fail(c, "the cell holds no value (not changed)");
  const ColumnKind kind = KindOf(c);
  const std::string_view b = cell.bytes();
  switch (f.code()) {
    case field_type::kInteger:
    case field_type::kUnsigned:
    case field_type::kBoolean:
      return DecodeIntegerCell(c, f, kind, b);
    case field_type::kDouble:
      return DecodeDoubleCell(c, f, kind, b);
    case field_type::kDate:
      return DecodeDateCell(c, f, kind, b);
    case field_type::kTime:
      return DecodeTimeCell(c, f, kind, b);
    case field_type::kDateTime:
      return DecodeDateTimeCell(c, f, kind, b);
    default:
      return DecodeTextCell(c, f, kind, b);
  }
}

DataPacket TablePacket(const std::vector<db::Column>& columns) {
  DataPacket p;
  p.version = packet_policy::kWrittenVersion;
  p.fields.reserve(columns.size());
  // One field per column in the same order, which the matching by index relies on.
  for (const db::Column& c : columns) p.fields.push_back(FieldForColumn(c));
  p.properties = TableProperties(columns);
  return p;
}

void AppendRow(DataPacket& packet, const std::vector<db::Column>& columns,
               const std::vector<db::Value>& values, uint8_t status) {
  CheckRow(columns, packet.fields, values);
  Record r;
  r.status = status;
  r.cells.reserve(values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    r.cells.push_back(EncodeValue(columns[i], packet.fields[i], values[i]));
  }
  // Added last, so a value that throws leaves the packet without a partial record.
  packet.records.push_back(std::move(r));
}

std::string WriteTableRows(const std::vector<db::Column>& columns,
                           const std::vector<const std::vector<db::Value>*>& rows) {
  const DataPacket shape = TablePacket(columns);
  // The record count goes into the head now, so exactly one record per entry of `rows` has to
  // follow.
  std::string out = WritePacketHead(shape, rows.size());
  size_t size = out.size();
  // A first pass over all rows only checks and sizes them. The pointers are dereferenced untested
  // and must not be null.
  for (const std::vector<db::Value>* values : rows) {
    CheckRow(columns, shape.fields, *values);
    // The status byte and two flag bits per column, rounded up to bytes: 5 columns take 1 + 2.
    size += 1 + (columns.size() + 3) / 4;
    for (size_t i = 0; i < columns.size(); ++i) {
      size += CellSizeBound(columns[i], shape.fields[i], (*values)[i]);
    }
  }
  out.reserve(size);
  for (const std::vector<db::Value>* values : rows) {
    AppendRowBytes(out, columns, shape.fields, *values, record_status::kUnmodified);
  }
  return out;
}

std::vector<std::optional<db::Value>> DecodeRow(const DataPacket& packet,
                                                const std::vector<db::Column>& columns,
                                                const Record& record) {
  if (packet.fields.size() != columns.size() || record.cells.size() != columns.size()) {
    throw PacketError("The packet has " + std::to_string(packet.fields.size()) +
                      " fields; the table has " + std::to_string(columns.size()) + " columns");
  }
  std::vector<std::optional<db::Value>> out;
  out.reserve(columns.size());
  for (size_t i = 0; i < columns.size(); ++i) {
    if (record.cells[i].state() == CellState::kUnchanged) {
      // An empty optional means "not changed"; a null cell is instead an optional that holds a
      // null value.
      out.emplace_back(std::nullopt);
    } else {
      out.emplace_back(DecodeValue(columns[i], packet.fields[i], record.cells[i]));
    }
  }
  return out;
}

}  // namespace dataset
