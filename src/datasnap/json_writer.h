#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace datasnap {

/// Appends `utf8` as a JSON string literal, quotes included, the way DataSnap writes strings:
/// ASCII only, every character above U+007E as \uXXXX with upper-case hex digits (UTF-16 code
/// units), "/" as "\/". Malformed UTF-8 becomes U+FFFD.
void AppendJsonString(std::string& out, std::string_view utf8);
/// The same for UTF-16 text; an unpaired surrogate is written as its own escape.
void AppendJsonString(std::string& out, std::u16string_view text);

/// Appends `value` as compact JSON with the string rules above; doubles in their shortest form.
void AppendJson(std::string& out, const boost::json::value& value);

/// A compact JSON writer into a caller's buffer. It places the commas; the caller keeps the
/// nesting right. Raw() writes bytes as they are, for pre-encoded JSON and DBX binary blocks.
class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : out_(out) {}
  JsonWriter(const JsonWriter&) = delete;
  JsonWriter& operator=(const JsonWriter&) = delete;

  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  /// An object member's name; the value follows with the next call.
  JsonWriter& Key(std::string_view utf8);

  JsonWriter& String(std::string_view utf8);
  JsonWriter& String(std::u16string_view text);
  JsonWriter& Int(int64_t value);
  JsonWriter& Uint(uint64_t value);
  JsonWriter& Double(double value);
  JsonWriter& Bool(bool value);
  JsonWriter& Null();
  JsonWriter& Value(const boost::json::value& value);
  /// One value written by the caller, as it is.
  JsonWriter& Raw(std::string_view bytes);

  std::string& out() { return out_; }

 private:
  /// Writes the comma a new element needs, and marks the current container non-empty.
  void Separate();

  /// The buffer everything is appended to.
  std::string& out_;
  /// Per open container: whether it already holds an element.
  std::vector<bool> filled_;
  /// True right after Key(): the value needs no comma.
  bool after_key_ = false;
};

}  // namespace datasnap
