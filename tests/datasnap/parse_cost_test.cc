// What parsing what a client sends costs at its most: each case is an input of a few MiB built
// to be as expensive as its size allows, for the DBX message reader, the variant stream reader,
// the REST body parser and a REST call. The parse ends as it should, and the memory held at its
// peak stays within the parser's budget, a fixed multiple of the input and a constant.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "datasnap/http/clock.h"
#include "datasnap/http/rest_handler.h"
#include "datasnap/http/rest_json.h"
#include "datasnap/http/rest_sessions.h"
#include "datasnap/tcp/dbx_connection.h"
#include "datasnap/tcp/message_reader.h"
#include "datasnap/tcp/protocol.h"
#include "datasnap/tcp/row_codec.h"
#include "fake_methods.h"
#include "support/allocation_meter.h"

namespace datasnap {
namespace {

constexpr size_t kInputBytes = size_t{4} << 20;
constexpr size_t kMiB = size_t{1} << 20;

/// `piece` repeated to about kInputBytes between `head` and `tail`.
std::string Repeat(const std::string& head, const std::string& piece, const std::string& tail) {
  std::string out = head;
  out.reserve(head.size() + kInputBytes + tail.size());
  while (out.size() < kInputBytes) out += piece;
  return out + tail;
}

// --- The parsers, each answering what became of the input: "" when it was taken ------------

std::string ReadMessage(const std::string& bytes) {
  tcp::MessageReader reader(tcp::DbxOptions{}.max_message_bytes);
  tcp::Message message;
  const char* p = bytes.data();
  switch (reader.Parse(p, bytes.data() + bytes.size(), message)) {
    case tcp::MessageReader::Result::kGood:
      return p == bytes.data() + bytes.size() ? "" : "bytes left";
    case tcp::MessageReader::Result::kBad:
      return "bad";
    case tcp::MessageReader::Result::kIndeterminate:
      break;
  }
  return "incomplete";
}

std::string ReadVariant(const std::string& bytes) {
  try {
    tcp::ReadVariantStream(bytes);
  } catch (const tcp::RowError& e) {
    return e.what();
  }
  return "";
}

std::string ParseBody(const std::string& bytes) { return http::ParseJson(bytes) ? "" : "invalid"; }

std::string PostToFake(const std::string& method, const std::string& body) {
  static testing::Probe probe;
  static const MethodTable table = testing::FakeTable(probe);
  http::RestSessions sessions(http::Clock::Steady(), std::chrono::minutes(20));
  http::RestHandler handler(table, sessions);
  const std::string target = "/datasnap/rest/TFake/%22" + method + "%22";
  http::HttpReply reply = handler.Handle(http::RouteRequest(table, http::Verb::kPut, target), body);
  return reply.status == 200 ? "" : reply.body;
}

// --- Variant streams ---------------------------------------------------------------------------

std::string LE32(uint32_t v) {
  std::string out;
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
  return out;
}

/// A one-dimensional variant array header claiming `count` elements.
std::string ArrayHeader(uint32_t count) {
  return LE32(tcp::protocol::kVariantArrayVarType) + LE32(1) + LE32(0) + LE32(count - 1);
}

/// An array of as many copies of `element` as fit in about kInputBytes.
std::string VariantArray(const std::string& element) {
  const uint32_t count = static_cast<uint32_t>(kInputBytes / element.size());
  std::string out = ArrayHeader(count);
  for (uint32_t i = 0; i < count; ++i) out += element;
  return out;
}

// --- The cases ----------------------------------------------------------------------------------

struct Budget {
  size_t factor;
  size_t constant;
};
// The message reader: the JSON's budget of 4 times its text and 64 KiB, and the reader's own
// copy of the text, which takes up to 3 times itself while it grows.
constexpr Budget kMessage{8, kMiB};
constexpr Budget kVariant{8, 4 * kMiB};
// The tree's budget of 12 times the body and 12 MiB, and the text of the value at hand.
constexpr Budget kRestBody{12, 16 * kMiB};

struct Case {
  const char* what;
  std::function<std::string()> make;
  std::function<std::string(const std::string&)> parse;
  /// A piece of what the parse answers; empty when the input is to be taken.
  std::string outcome;
  Budget budget;
};

TEST(ParseCost, HostileInputsTakeAtMostTheirParsersBudget) {
  const Case cases[] = {
      {"DBX: an array of zeros", [] { return Repeat(R"({"x":[0)", ",0", "]}"); }, ReadMessage,
       "bad", kMessage},
      {"DBX: an array of empty arrays", [] { return Repeat(R"({"x":[[])", ",[]", "]}"); },
       ReadMessage, "bad", kMessage},
      {"DBX: an object of many members",
       [] {
         std::string s = R"({"m0":0)";
         for (size_t i = 1; s.size() < kInputBytes; ++i) s += ",\"m" + std::to_string(i) + "\":0";
         return s + "}";
       },
       ReadMessage, "bad", kMessage},
      {"DBX: many empty blocks", [] { return Repeat(R"({"data":[0,])", R"(,"data":[0,])", "}"); },
       ReadMessage, "bad", kMessage},
      {"DBX: a long string",
       [] { return R"({"params":[")" + std::string(kInputBytes, 'a') + R"("]})"; }, ReadMessage, "",
       kMessage},

      {"variant: an array of empty variants", [] { return VariantArray(LE32(0)); }, ReadVariant,
       "Invalid parameter", kVariant},
      {"variant: arrays nested 16 deep, each claiming two billion elements",
       [] {
         std::string s;
         for (int i = 0; i < tcp::kDefaultMaxVariantDepth; ++i) s += ArrayHeader(0x7FFFFFFF);
         while (s.size() < kInputBytes) s += LE32(0);
         return s;
       },
       ReadVariant, "Invalid parameter", kVariant},
      {"variant: an array of empty arrays", [] { return VariantArray(ArrayHeader(0)); },
       ReadVariant, "Invalid parameter", kVariant},
      {"variant: a long string",
       [] {
         const uint32_t units = kInputBytes / 2;
         return LE32(rtl::varOleStr) + LE32(units) + std::string(size_t{units} * 2, 'a');
       },
       ReadVariant, "", kVariant},
      {"variant: 50,000 integers",
       [] {
         std::string s = ArrayHeader(50000);
         for (int i = 0; i < 50000; ++i) s += LE32(rtl::varInteger) + LE32(i);
         return s;
       },
       ReadVariant, "", kVariant},

      {"REST body: small integers, then a null", [] { return Repeat("[0", ",0", ",null]"); },
       ParseBody, "invalid", kRestBody},
      {"REST body: empty arrays", [] { return Repeat("[[]", ",[]", "]"); }, ParseBody, "invalid",
       kRestBody},
      {"REST body: members", [] { return Repeat(R"({"a":0)", R"(,"a":0)", "}"); }, ParseBody,
       "invalid", kRestBody},
      {"REST body: integers beyond a byte", [] { return Repeat("[1000", ",1000", "]"); }, ParseBody,
       "invalid", kRestBody},
      {"REST body: strings of 16 characters",
       [] { return Repeat(R"(["abcdefghijklmnop")", R"(,"abcdefghijklmnop")", "]"); }, ParseBody,
       "", kRestBody},
      {"REST body: a byte array", [] { return Repeat("[255", ",255", "]"); }, ParseBody, "",
       kRestBody},
      {"REST body: a long string", [] { return "[\"" + std::string(kInputBytes, 'a') + "\"]"; },
       ParseBody, "", kRestBody},
      {"REST call: more packed values than the method takes",
       [] { return Repeat(R"({"_parameters":[0)", ",0", "]}"); },
       [](const std::string& body) { return PostToFake("Hello", body); },
       "Server method TFake.Hello consumed only 1 input parameters out of 2097145.", kRestBody},
      {"REST call: a byte array upload", [] { return Repeat("[1", ",1", "]"); },
       [](const std::string& body) { return PostToFake("DataInsert", body); }, "", kRestBody},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string input = c.make();
    std::string outcome;
    size_t peak = 0;
    {
      testing_support::AllocationMeter meter;
      outcome = c.parse(input);
      peak = meter.peak();
    }
    if (c.outcome.empty()) {
      EXPECT_EQ(outcome, "");
    } else {
      EXPECT_NE(outcome.find(c.outcome), std::string::npos) << outcome;
    }
    EXPECT_LE(peak, c.budget.factor * input.size() + c.budget.constant)
        << peak / input.size() << " times the input's " << input.size() << " bytes";
  }
}

}  // namespace
}  // namespace datasnap
