// Every captured packet, decoded and compared with the fixture README's own listing of it, then
// re-encoded byte for byte and cut short at every byte.

#include "packet_fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <vector>

#include "dataset/data_packet.h"
#include "dataset/packet_reader.h"
#include "dataset/packet_values.h"
#include "dataset/packet_writer.h"

namespace dataset {
namespace {

using packet_test::Fixture;
using packet_test::FixtureDir;
using packet_test::ToHex;

// Pads to four uppercase digits, so 0x49 prints as 0x0049, the width the README uses for types and
// attributes.
std::string Hex4(unsigned v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%04X", v);
  return buf;
}

// The README's quoting: printable ASCII in quotes with JSON-style escapes, else hex.
bool Quotable(std::string_view s) {
  // CR, LF and NUL pass because Quoted has an escape for each of them. A tab has none, so one tab
  // is enough to make CellText print the whole value as hex.
  for (unsigned char c : s) {
    if ((c < 0x20 || c > 0x7E) && c != '\r' && c != '\n' && c != '\0') return false;
  }
  return true;
}

// The bar is escaped because the result lands inside table rows delimited by bars. Bytes without
// an escape are copied as they are: only the default case of CellText asks Quotable first, while
// property values and "Text" blobs come here unchecked.
std::string Quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\0':
        out += "\\0";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '|':
        out += "\\|";
        break;
      default:
        out += c;
    }
  }
  return out + "\"";
}

// Without a precision, to_chars gives the shortest digits that read back as the same double, and
// the fixed format keeps exponents out. Whole numbers come back without a point, so 3 becomes
// "3.0".
std::string Float(double d) {
  char buf[64];
  auto end = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed).ptr;
  std::string s(buf, end);
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

std::string Date(int64_t day_number) {
  int y;
  unsigned m, d;
  CivilFromDayNumber(day_number, y, m, d);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", y, m, d);
  return buf;
}

// Splits a count of milliseconds: 3723004 gives 01:02:03.004. Hours are not wrapped at 24, so a
// value of a day or more shows as 24 and up.
std::string Clock(int64_t ms) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld.%03lld",
                static_cast<long long>(ms / 3600000), static_cast<long long>(ms / 60000 % 60),
                static_cast<long long>(ms / 1000 % 60), static_cast<long long>(ms % 1000));
  return buf;
}

std::string PropertyText(const Property& p) {
  std::string out = p.name + " (size " + std::to_string(p.size) + ", type " + Hex4(p.type) + ") = ";
  if (p.array()) {
    std::vector<int64_t> e = p.Elements();
    out += std::to_string(e.size()) + (e.size() == 1 ? " element: " : " elements: ");
    // The change log is printed in groups of three numbers, so 9 elements give three groups. The
    // loop bound stops before an incomplete group; the element count printed in front still
    // includes any leftover.
    if (p.name == "CHANGE_LOG") {
      for (size_t i = 0; i + 2 < e.size(); i += 3) {
        if (i) out += ", ";
        out += "(" + std::to_string(e[i]) + " " + std::to_string(e[i + 1]) + " " +
               std::to_string(e[i + 2]) + ")";
      }
      return out;
    }
    out += "[";
    for (size_t i = 0; i < e.size(); ++i) out += (i ? " " : "") + std::to_string(e[i]);
    return out + "]";
  }
  if (p.varying()) {
    return out + Quoted(p.bytes) + " (" + std::to_string(p.bytes.size()) + " bytes counted)";
  }
  return out + std::to_string(p.Integer());
}

// The state is settled before the bytes are looked at, since a null or unchanged cell has no value
// to decode. The field's code then picks both the decoding and the notation.
std::string CellText(const FieldDescriptor& f, const Cell& c) {
  if (c.state() == CellState::kNull) return "null";
  if (c.state() == CellState::kUnchanged) return "(no value, flag 2)";
  const std::string b(c.bytes());
  switch (f.code()) {
    case field_type::kInteger:
      return std::to_string(ReadSigned(b));
    case field_type::kUnsigned:
      return std::to_string(ReadUnsigned(b));
    case field_type::kDouble:
      return Float(ReadDouble(b));
    case field_type::kDate:
      return std::to_string(ReadSigned(b)) + " (" + Date(ReadSigned(b)) + ")";
    case field_type::kTime:
      return std::to_string(ReadSigned(b)) + " (" + Clock(ReadSigned(b)) + ")";
    case field_type::kDateTime: {
      const double ms = ReadDouble(b);
      // Rounding down, not toward zero, keeps the time of day non-negative before day 0: -1 ms is
      // day -1 with 86399999 ms left, shown as 23:59:59.999. A fraction of a millisecond shows
      // only in the raw number in front.
      const auto day = static_cast<int64_t>(std::floor(ms / 86400000));
      return Float(ms) + " (" + Date(day) + " " + Clock(static_cast<int64_t>(ms) - day * 86400000) +
             ")";
    }
    case field_type::kBytes: {
      // Only the length and the first 16 bytes appear here, so a difference further into a blob
      // goes unnoticed by the listing unless its subtype is "Text"; the re-encoding test compares
      // every byte.
      std::string out =
          "len " + std::to_string(b.size()) + ", first 16 bytes `" + ToHex(b.substr(0, 16)) + "`";
      if (f.Subtype() == "Text") out += ", text " + Quoted(b);
      return out;
    }
    default:
      return Quotable(b) ? Quoted(b) : "hex `" + ToHex(b) + "`";
  }
}

/// The packet as the README lists it: the header line, every table row, property lines.
std::vector<std::string> Listing(const DataPacket& p, size_t file_size) {
  std::vector<std::string> out;
  char header[200];
  DataPacket metadata = p;  // the data offset is where the metadata ends
  metadata.records.clear();
  const size_t data_offset = WritePacket(metadata).size();
  // Header size 24 and header flags 3 are literal text here, not values taken from the packet; the
  // other numbers come from the decoded packet, the file size and the re-encoded metadata.
  std::snprintf(header, sizeof header,
                "- bytes: %zu; version %u; header size 24; fields %zu; records %zu; header flags "
                "3; data offset %zu (0x%04zX)",
                file_size, p.version, p.fields.size(), p.records.size(), data_offset, data_offset);
  out.push_back(header);
  out.push_back("| # | name | size | type | attr | properties |");
  for (size_t i = 0; i < p.fields.size(); ++i) {
    const FieldDescriptor& f = p.fields[i];
    std::string props;
    for (const Property& prop : f.properties)
      props += (props.empty() ? "" : "; ") + PropertyText(prop);
    out.push_back("| " + std::to_string(i + 1) + " | " + f.name + " | " + std::to_string(f.size) +
                  " | " + Hex4(f.type) + " | " + Hex4(f.attributes) + " | " +
                  (props.empty() ? "—" : props) + " |");
  }
  if (p.properties.empty()) {
    out.push_back("Dataset properties: none (count 0).");
  } else {
    out.push_back("Dataset properties (" + std::to_string(p.properties.size()) + "):");
    for (const Property& prop : p.properties) out.push_back("- " + PropertyText(prop));
  }
  if (p.records.empty()) {
    out.push_back("Records: none.");
    return out;
  }
  out.push_back("Records (" + std::to_string(p.records.size()) + "):");
  std::string head = "| # | status | flags (bits) |";
  for (const FieldDescriptor& f : p.fields) head += " " + f.name + " |";
  out.push_back(head);
  for (size_t n = 0; n < p.records.size(); ++n) {
    const Record& r = p.records[n];
    char status[8];
    std::snprintf(status, sizeof status, "0x%02X", r.status);
    // Rebuilds the packed flags from the decoded states: two bits a field, four fields a byte, the
    // first field in the lowest bits. States 1, 0, 2 give 0x01 | 0x20 = 0x21, and five fields need
    // (5 + 3) / 4 = 2 bytes.
    std::string bits, flag_bytes((p.fields.size() + 3) / 4, '\0');
    for (size_t i = 0; i < r.cells.size(); ++i) {
      const unsigned flag = static_cast<unsigned>(r.cells[i].state());
      bits += (i ? " " : "") + std::to_string(flag);
      flag_bytes[i / 4] = static_cast<char>(flag_bytes[i / 4] | flag << (2 * (i % 4)));
    }
    std::string raw;
    for (char b : flag_bytes) raw += (raw.empty() ? "" : " ") + ToHex(std::string(1, b));
    std::string row =
        "| " + std::to_string(n + 1) + " | " + status + " | " + bits + " (" + raw + ") |";
    for (size_t i = 0; i < r.cells.size(); ++i)
      row += " " + CellText(p.fields[i], r.cells[i]) + " |";
    out.push_back(row);
  }
  return out;
}

/// The README's lines for one file, its code-page readings of non-ASCII text left out (the
/// bytes are the fact, the reading a guess).
std::vector<std::string> ReadmeListing(const std::string& readme, const std::string& file) {
  // The section runs from the file's heading to the next first- or second-level heading. Only line
  // shapes that Listing produces are kept, so prose between them may change freely. An unlisted
  // file gives an empty result, which the caller reports as a failure.
  const std::string heading = "## `" + file + "`";
  size_t at = readme.find(heading);
  if (at == std::string::npos) return {};
  std::vector<std::string> out;
  std::istringstream lines(readme.substr(at + heading.size()));
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("## ", 0) == 0 || line.rfind("# ", 0) == 0) break;
    // Listing emits no separator row under a table head, so the README's is dropped.
    if (line.rfind("|---", 0) == 0) continue;
    if (line.rfind("- ", 0) == 0 || line.rfind("|", 0) == 0 ||
        line.rfind("Dataset properties", 0) == 0 || line.rfind("Records", 0) == 0) {
      // ` (read as cp874: "...")`: up to the closing quote and bracket
      for (size_t at; (at = line.find(" (read as ")) != std::string::npos;) {
        const size_t open = line.find('"', at);
        const size_t close = line.find("\")", open + 1);
        // An unfinished reading is left in place; without the break the loop would find the same
        // text again forever.
        if (open == std::string::npos || close == std::string::npos) break;
        line.erase(at, close + 2 - at);
      }
      out.push_back(line);
    }
  }
  return out;
}

std::vector<std::string> FixtureNames() {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(FixtureDir())) {
    if (entry.path().extension() == ".cds") names.push_back(entry.path().filename().string());
  }
  // Directory iteration has no specified order; sorting makes each run visit the fixtures in the
  // same sequence.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(PacketFixtures, EveryFixtureDecodesToItsListing) {
  const std::string readme = Fixture("README.md");
  const std::vector<std::string> names = FixtureNames();
  // The other two tests loop over the same names and would pass with none, so an empty directory
  // is caught here.
  ASSERT_FALSE(names.empty()) << "no fixtures in " << FixtureDir();
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const std::string bytes = Fixture(name);
    const std::vector<std::string> expected = ReadmeListing(readme, name);
    ASSERT_FALSE(expected.empty()) << "the README does not list " << name;
    DataPacket p;
    ASSERT_NO_THROW(p = ReadPacket(bytes));
    const std::vector<std::string> actual = Listing(p, bytes.size());
    EXPECT_EQ(actual.size(), expected.size());
    // A length mismatch is reported above without stopping, and the lines both sides have are
    // still compared, which shows where they diverge.
    for (size_t i = 0; i < std::min(actual.size(), expected.size()); ++i) {
      EXPECT_EQ(actual[i], expected[i]);
    }
  }
}

TEST(PacketFixtures, EveryFixtureReencodesByteForByte) {
  for (const std::string& name : FixtureNames()) {
    SCOPED_TRACE(name);
    const std::string bytes = Fixture(name);
    EXPECT_EQ(ToHex(WritePacket(ReadPacket(bytes))), ToHex(bytes));
  }
}

TEST(PacketFixtures, EveryFixtureCutShortIsRefused) {
  for (const std::string& name : FixtureNames()) {
    SCOPED_TRACE(name);
    const std::string bytes = Fixture(name);
    // Cuts run from the empty packet to one byte short of the whole, and each must raise
    // PacketError; another exception type fails the test too.
    for (size_t cut = 0; cut < bytes.size(); ++cut) {
      EXPECT_THROW(ReadPacket(std::string_view(bytes).substr(0, cut)), PacketError)
          << "cut at " << cut;
    }
  }
}

}  // namespace
}  // namespace dataset
