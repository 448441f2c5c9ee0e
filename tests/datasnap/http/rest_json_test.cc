// REST bodies parse to the tree a standard JSON parser gives, whether their plain part is read in
// one quick pass or the whole body goes to Boost.JSON's parser (escapes, fractions, literals,
// errors), and whichever way a body is refused.

#include "datasnap/http/rest_json.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <iterator>
#include <string>
#include <vector>

namespace {

using datasnap::http::JsonNode;
using datasnap::http::ParseJson;

std::string Dump(const JsonNode& n) {
  switch (n.kind) {
    case JsonNode::Kind::kNull:
      return "null";
    case JsonNode::Kind::kBool:
      return n.boolean ? "true" : "false";
    case JsonNode::Kind::kNumber:
      return n.integral ? n.text : "d(" + n.text + ")";
    case JsonNode::Kind::kString:
      return "s(" + n.text + ")";
    case JsonNode::Kind::kArray: {
      std::string out = n.only_small_ints ? "bytes[" : "[";
      for (const JsonNode& e : n.Elements()) out += Dump(e) + ",";
      return out + "]";
    }
    case JsonNode::Kind::kObject: {
      std::string out = "{";
      for (const auto& [k, v] : n.members) out += k + ":" + Dump(v) + ",";
      return out + "}";
    }
  }
  return "?";
}

/// The same shape from a value of Boost.JSON's own tree.
std::string Dump(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      return "null";
    case boost::json::kind::bool_:
      return v.get_bool() ? "true" : "false";
    case boost::json::kind::int64:
      return std::to_string(v.get_int64());
    case boost::json::kind::uint64:
      return std::to_string(v.get_uint64());
    case boost::json::kind::double_:
      return "d";
    case boost::json::kind::string:
      return "s(" + std::string(v.get_string()) + ")";
    case boost::json::kind::array: {
      bool bytes = true;
      for (const auto& e : v.get_array()) {
        bytes = bytes && e.is_int64() && e.get_int64() >= -128 && e.get_int64() <= 255;
      }
      std::string out = bytes ? "bytes[" : "[";
      for (const auto& e : v.get_array()) out += Dump(e) + ",";
      return out + "]";
    }
    case boost::json::kind::object: {
      std::string out = "{";
      for (const auto& kv : v.get_object()) {
        out += std::string(kv.key()) + ":" + Dump(kv.value()) + ",";
      }
      return out + "}";
    }
  }
  return "?";
}

/// Doubles compare by kind only: the node keeps the text, Boost the value.
std::string WithoutDoubleTexts(std::string dumped) {
  for (size_t at = dumped.find("d("); at != std::string::npos; at = dumped.find("d(", at)) {
    dumped.erase(at + 1, dumped.find(')', at) - at);
  }
  return dumped;
}

TEST(RestJson, BodiesParseAsStandardJsonWhicheverWayTheyAreRead) {
  const char* bodies[] = {
      // Plain: read in one pass.
      R"({"_parameters":[[1,2,255,0,17],5]})",
      " [ 1 , 2 ,\n\t3 ]\r\n",
      R"({"a":{"b":[[],[[]],{}]},"c":"text with spaces"})",
      "123456789012345678",
      R"(["x",1,[256,0]])",
      R"({"_parameters":["abc", 300, [0, 1]]})",
      // Byte arrays, read in one loop up to the first element that is not a byte.
      "[0,9,10,99,100,199,200,249,250,255]",
      "[ 7 ,8\n,\t9 ]",
      "[1,2,256,3]",
      "[1,2,1000]",
      "[255,2550]",
      R"([1,2,"x",3])",
      "[[1,2],[3,4,300],[],[5]]",
      "[1,[2,3],4]",
      "[0]",
      "[1,2,3",
      "[",
      "[ ",
      "[1,2,",
      "[1,2,]",
      "[1 , ]",
      "[1,,2]",
      "[00,1]",
      "[1,01]",
      "[3,2.5]",
      "[3,2e1]",
      "[3,2E1]",
      "[255,-1]",
      "[12 34]",
      // Not plain at some point: the whole body goes to the parser.
      R"({"_parameters":[[1,2,3],"esc\"aped"]})",
      R"([1,2,-3,4])",
      R"([1,2,3.5])",
      R"([1e2,true,false,null])",
      "1234567890123456789",
      "18446744073709551615",
      R"(["caf\u00e9","café"])",
      // Not JSON.
      "",
      "[1,2,]",
      "[01]",
      "[1 2]",
      R"({"a" 1})",
      "[1,2]x",
      "12x",
      R"(["unterminated)",
      "// no comments\n1",
  };
  std::vector<std::string> all(std::begin(bodies), std::end(bodies));
  // Nested deeper than one pass reads, and deeper than any parse takes.
  for (size_t depth : {40, 70}) all.push_back(std::string(depth, '[') + std::string(depth, ']'));
  for (const std::string& body : all) {
    SCOPED_TRACE(body);
    boost::json::error_code ec;
    boost::json::parse_options options;
    options.max_depth = 64;
    const boost::json::value want = boost::json::parse(body, ec, {}, options);
    const std::optional<JsonNode> got = ParseJson(body);
    ASSERT_EQ(got.has_value(), !ec) << ec.message();
    if (got) EXPECT_EQ(WithoutDoubleTexts(Dump(*got)), Dump(want));
  }
}

// A body whose tree would take more than its budget is refused on either path.
TEST(RestJson, ABodyDenseWithTinyValuesIsRefusedWhetherPlainOrNot) {
  std::string plain = "[";
  for (int i = 0; i < 2'000'000; ++i) plain += i ? ",[]" : "[]";
  plain += "]";
  EXPECT_FALSE(ParseJson(plain).has_value());
  std::string escaped = plain;
  escaped.insert(escaped.size() - 1, R"(,"\n")");
  EXPECT_FALSE(ParseJson(escaped).has_value());
  // A byte array of the same length stays packed and fits.
  std::string bytes = "[";
  for (int i = 0; i < 2'000'000; ++i) bytes += i ? ",7" : "7";
  bytes += "]";
  const std::optional<JsonNode> packed = ParseJson(bytes);
  ASSERT_TRUE(packed.has_value());
  EXPECT_EQ(packed->ByteArray()->size(), 2'000'000u);
}

// Each byte array takes room for what the rest of the body could hold while it is read, and gives
// back what it did not use: many short ones in a long body fit as they did element by element.
TEST(RestJson, ShortByteArraysInALongBodyHoldOnlyTheirElements) {
  std::string body = "[";
  for (int i = 0; i < 20'000; ++i) body += i ? ",[7,8]" : "[7,8]";
  body += ",[1,2,300]]";
  const std::optional<JsonNode> tree = ParseJson(body);
  ASSERT_TRUE(tree.has_value());
  ASSERT_EQ(tree->items.size(), 20'001u);
  EXPECT_EQ(*tree->items[19'999].ByteArray(), std::string("\x07\x08"));
  EXPECT_LE(tree->items[0].small_ints.capacity(), 4u);
  EXPECT_FALSE(tree->items[20'000].only_small_ints);
  EXPECT_EQ(tree->items[20'000].items.at(2).text, "300");
}

}  // namespace
