#include "datasnap/json_writer.h"

#include <charconv>
#include <cmath>

namespace datasnap {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

void AppendEscape(std::string& out, uint32_t unit) {
  char buf[6] = {'\\',
                 'u',
                 kHex[(unit >> 12) & 0xF],
                 kHex[(unit >> 8) & 0xF],
                 kHex[(unit >> 4) & 0xF],
                 kHex[unit & 0xF]};
  out.append(buf, sizeof buf);
}

/// Writes one character below U+0080 with the escapes JSON needs, or as itself.
void AppendAscii(std::string& out, char c) {
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '/':
      out += "\\/";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    default:
      break;
  }
  unsigned char u = static_cast<unsigned char>(c);
  if (u < 0x20 || u == 0x7F) {
    AppendEscape(out, u);
  } else {
    out += c;
  }
}

void AppendCodePoint(std::string& out, uint32_t cp) {
  if (cp < 0x7F) {
    AppendAscii(out, static_cast<char>(cp));
  } else if (cp < 0x10000) {
    AppendEscape(out, cp);
  } else {
    cp -= 0x10000;
    AppendEscape(out, 0xD800 + (cp >> 10));
    AppendEscape(out, 0xDC00 + (cp & 0x3FF));
  }
}

/// Decodes one UTF-8 sequence at `s[i]`, advancing `i`; malformed input yields U+FFFD and
/// skips one byte, so every input ends.
uint32_t NextCodePoint(std::string_view s, size_t& i) {
  unsigned char b0 = static_cast<unsigned char>(s[i]);
  int extra;
  // `min` is the smallest code point that needs this sequence length. It exposes overlong forms:
  // C0 80 decodes to 0, which is below 0x80.
  uint32_t cp, min;
  if (b0 < 0x80) {
    ++i;
    return b0;
  } else if ((b0 & 0xE0) == 0xC0) {
    extra = 1, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    extra = 2, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    extra = 3, cp = b0 & 0x07, min = 0x10000;
  } else {
    ++i;
    return 0xFFFD;
  }
  // `i + extra` is the index of the sequence's last byte. For a text of just E2 82 that is 2, not
  // below the size 2, so E2 gives one U+FFFD, and 82, then read as a lead byte, gives another.
  if (i + extra >= s.size()) {  // cut short
    ++i;
    return 0xFFFD;
  }
  for (int k = 1; k <= extra; ++k) {
    unsigned char b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  // Refuses overlong forms, values past the end of Unicode, and surrogates, which are not valid in
  // UTF-8.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return 0xFFFD;
  }
  i += extra + 1;
  return cp;
}

void AppendDouble(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";  // JSON has no spelling for these
    return;
  }
  char buf[32];
  // Without a precision, to_chars gives the shortest text that reads back as the same double, at
  // most 24 characters. A whole number gets no ".0": 1.0 is written as 1.
  auto res = std::to_chars(buf, buf + sizeof buf, d);
  out.append(buf, res.ptr);
}

template <typename T>
void AppendInteger(std::string& out, T v) {
  // The longest 64-bit values take 20 characters, sign included, so the conversion cannot run out
  // of room.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view utf8) {
  out += '"';
  for (size_t i = 0; i < utf8.size();) {
    AppendCodePoint(out, NextCodePoint(utf8, i));
  }
  out += '"';
}

void AppendJsonString(std::string& out, std::u16string_view text) {
  out += '"';
  // Units are escaped one by one without pairing, since a valid surrogate pair is already the two
  // escapes JSON expects.
  for (char16_t unit : text) {
    if (unit < 0x7F) {
      AppendAscii(out, static_cast<char>(unit));
    } else {
      AppendEscape(out, unit);
    }
  }
  out += '"';
}

// Calls itself for nested arrays and objects, so stack use grows with the depth of `value`.
// Members come out in the order the object iterates them.
void AppendJson(std::string& out, const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::null:
      out += "null";
      break;
    case boost::json::kind::bool_:
      out += value.get_bool() ? "true" : "false";
      break;
    case boost::json::kind::int64:
      AppendInteger(out, value.get_int64());
      break;
    case boost::json::kind::uint64:
      AppendInteger(out, value.get_uint64());
      break;
    case boost::json::kind::double_:
      AppendDouble(out, value.get_double());
      break;
    case boost::json::kind::string: {
      const auto& s = value.get_string();
      AppendJsonString(out, std::string_view(s.data(), s.size()));
      break;
    }
    case boost::json::kind::array: {
      out += '[';
      bool first = true;
      for (const auto& e : value.get_array()) {
        if (!first) out += ',';
        first = false;
        AppendJson(out, e);
      }
      out += ']';
      break;
    }
    case boost::json::kind::object: {
      out += '{';
      bool first = true;
      for (const auto& m : value.get_object()) {
        if (!first) out += ',';
        first = false;
        AppendJsonString(out, std::string_view(m.key().data(), m.key().size()));
        out += ':';
        AppendJson(out, m.value());
      }
      out += '}';
      break;
    }
  }
}

// For Key a, Int 1, Key b in an object: the first Key finds the flag false and sets it, Int only
// clears after_key_, and the second Key finds the flag true and writes the comma. Outside any
// container nothing is written, so successive top-level values are not separated.
void JsonWriter::Separate() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!filled_.empty()) {
    if (filled_.back()) out_ += ',';
    filled_.back() = true;
  }
}

JsonWriter& JsonWriter::BeginObject() {
  Separate();
  out_ += '{';
  // Pushed after Separate, which has to mark the enclosing container, not the new one.
  filled_.push_back(false);
  return *this;
}

JsonWriter& JsonWriter::EndObject() {
  out_ += '}';
  // Needs an open container: pop_back on an empty stack is undefined. The parent was already
  // marked non-empty when this object began.
  filled_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::BeginArray() {
  Separate();
  out_ += '[';
  filled_.push_back(false);
  return *this;
}

JsonWriter& JsonWriter::EndArray() {
  out_ += ']';
  filled_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::Key(std::string_view utf8) {
  Separate();
  AppendJsonString(out_, utf8);
  out_ += ':';
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::String(std::string_view utf8) {
  Separate();
  AppendJsonString(out_, utf8);
  return *this;
}

JsonWriter& JsonWriter::String(std::u16string_view text) {
  Separate();
  AppendJsonString(out_, text);
  return *this;
}

JsonWriter& JsonWriter::Int(int64_t value) {
  Separate();
  AppendInteger(out_, value);
  return *this;
}

JsonWriter& JsonWriter::Uint(uint64_t value) {
  Separate();
  AppendInteger(out_, value);
  return *this;
}

JsonWriter& JsonWriter::Double(double value) {
  Separate();
  AppendDouble(out_, value);
  return *this;
}

JsonWriter& JsonWriter::Bool(bool value) {
  Separate();
  out_ += value ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::Null() {
  Separate();
  out_ += "null";
  return *this;
}

JsonWriter& JsonWriter::Value(const boost::json::value& value) {
  Separate();
  // The whole tree counts as one element here; AppendJson places its inner commas without touching
  // filled_.
  AppendJson(out_, value);
  return *this;
}

// `bytes` counts as exactly one element, even when empty, and any commas inside it are the
// caller's.
JsonWriter& JsonWriter::Raw(std::string_view bytes) {
  Separate();
  out_ += bytes;
  return *this;
}

}  // namespace datasnap
