#include "datasnap/json_writer.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

namespace datasnap {
namespace {

struct EscapeCase {
  std::string_view utf8;
  std::string_view json;
};

TEST(JsonWriter, EscapesStringsToAscii) {
  const EscapeCase cases[] = {
      {"Bild \"\xC3\xA9/\xE2\x82\xAC\"", R"("Bild \"\u00E9\/\u20AC\"")"},
      {"a\\b", R"("a\\b")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string_view("\x00\x01\x1F", 3), R"("\u0000\u0001\u001F")"},
      {"~\x7F", R"("~\u007F")"},
      {"\xF0\x9F\x98\x80", R"("\uD83D\uDE00")"},  // beyond U+FFFF: a surrogate pair
      {"\xC3", R"("\uFFFD")"},                    // cut short
      {"\xFF"
       "a",
       R"("\uFFFDa")"},
      {"\xC0\xAF", R"("\uFFFD\uFFFD")"},  // overlong "/" is not a slash
      {"", R"("")"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendJsonString(out, c.utf8);
    EXPECT_EQ(out, c.json) << c.json;
  }
}

TEST(JsonWriter, EscapesUtf16Units) {
  std::string out;
  AppendJsonString(out, std::u16string_view(u"\u00e9/\xD800x"));
  EXPECT_EQ(out, R"("\u00E9\/\uD800x")");
}

TEST(JsonWriter, PlacesCommasAcrossNesting) {
  std::string out;
  JsonWriter w(out);
  w.BeginObject().Key("result").BeginArray();
  w.BeginObject().Key("handle").BeginArray().Int(1).EndArray().EndObject();
  // Raw text goes in unchanged but still counts as one array element, so commas appear on both
  // sides of it.
  w.Raw(R"({"fields":[0,false]})");
  // This is the largest 64-bit unsigned value, which Int could not carry.
  w.BeginArray().EndArray().Bool(true).Null().Int(-5).Uint(18446744073709551615u);
  w.Double(0.1).Double(2.0).String(u"\u20ac");
  w.EndArray().EndObject();
  EXPECT_EQ(out, R"({"result":[{"handle":[1]},{"fields":[0,false]},[],true,null,-5,)"
                 R"(18446744073709551615,0.1,2,"\u20AC"]})");
}

TEST(JsonWriter, WritesParsedValuesCompactly) {
  auto v = boost::json::parse(R"( { "a" : [ 1 , -2.5, "x/y" ], "b" : { } , "c":null } )");
  std::string out;
  AppendJson(out, v);
  EXPECT_EQ(out, R"({"a":[1,-2.5,"x\/y"],"b":{},"c":null})");
}

}  // namespace
}  // namespace datasnap
