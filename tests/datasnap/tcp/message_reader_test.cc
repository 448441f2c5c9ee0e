#include "datasnap/tcp/message_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "datasnap/json_writer.h"
#include "datasnap/tcp/dbx_connection.h"

namespace datasnap::tcp {
namespace {

using Result = MessageReader::Result;

/// Everything one run of the reader over `chunks` produced.
struct Outcome {
  std::vector<std::string> json;  // each message, re-serialised
  std::vector<std::vector<Block>> blocks;
  bool bad = false;
  bool mid_message = false;
};

Outcome ReadAll(const std::vector<std::string>& chunks,
                size_t limit = DbxOptions{}.max_message_bytes) {
  MessageReader reader(limit);
  Message message;
  Outcome o;
  for (const std::string& chunk : chunks) {
    const char* p = chunk.data();
    const char* end = p + chunk.size();
    while (p != end && !o.bad) {
      Result r = reader.Parse(p, end, message);
      if (r == Result::kBad) o.bad = true;
      if (r != Result::kGood) break;
      std::string text;
      AppendJson(text, message.json);
      o.json.push_back(text);
      o.blocks.push_back(message.blocks);
    }
  }
  o.mid_message = reader.mid_message();
  return o;
}

const std::string kExecute =
    std::string(R"({"method":"execute","params":[{"handle":[1]},{"data":[7,)") +
    std::string("\"]}{\0\\", 6) + "x" + "]}]}";

TEST(MessageReader, TakesSeveralMessagesFromOneRead) {
  Outcome o = ReadAll(
      {R"({"method":"reader_close","params":[1,0]}{"method":"prepare","params":[-1,false,"DataSnap.ServerMethod","A.B"]})"});
  ASSERT_FALSE(o.bad);
  ASSERT_EQ(o.json.size(), 2u);
  EXPECT_EQ(o.json[0], R"({"method":"reader_close","params":[1,0]})");
  EXPECT_EQ(o.json[1], R"({"method":"prepare","params":[-1,false,"DataSnap.ServerMethod","A.B"]})");
  EXPECT_FALSE(o.mid_message);
}

TEST(MessageReader, KeepsBinaryBlocksApartWhateverTheyHold) {
  Outcome o = ReadAll({kExecute});
  ASSERT_FALSE(o.bad);
  ASSERT_EQ(o.json.size(), 1u);
  EXPECT_EQ(o.json[0], R"({"method":"execute","params":[{"handle":[1]},{"data":[7,0]}]})");
  ASSERT_EQ(o.blocks[0].size(), 1u);
  EXPECT_EQ(o.blocks[0][0].bytes, std::string("\"]}{\0\\x", 7));
  EXPECT_FALSE(o.blocks[0][0].last);
}

TEST(MessageReader, ReassemblesAMessageSplitAtEveryByte) {
  using namespace std::string_literals;
  const std::string raw = kExecute + "{\"data\":[-3,\x00\x01\x02]}"s + "  {\"data\":[0,]}";
  for (size_t cut = 0; cut <= raw.size(); ++cut) {
    Outcome o = ReadAll({raw.substr(0, cut), raw.substr(cut)});
    ASSERT_FALSE(o.bad) << cut;
    ASSERT_EQ(o.json.size(), 3u) << cut;
    EXPECT_EQ(o.blocks[0][0].bytes.size(), 7u);
    EXPECT_EQ(o.json[1], R"({"data":[-3,0]})");
    EXPECT_EQ(o.blocks[1][0].bytes, std::string("\x00\x01\x02", 3));
    EXPECT_TRUE(o.blocks[1][0].last);
    EXPECT_EQ(o.json[2], R"({"data":[0,0]})");
    EXPECT_TRUE(o.blocks[2][0].bytes.empty());
  }
  // One byte per read, and the reader says it is mid-message until the end.
  std::vector<std::string> bytes;
  for (char c : kExecute) bytes.emplace_back(1, c);
  bytes.pop_back();
  EXPECT_TRUE(ReadAll(bytes).mid_message);
  EXPECT_TRUE(ReadAll(bytes).json.empty());
}

TEST(MessageReader, TreatsDataOnlyAsABlockWhereItIsAKeyBeforeAnArray) {
  Outcome o = ReadAll({R"({"x":["data",{"data":5}],"s":"\"data\":[","data" : [2,ab]})"});
  ASSERT_FALSE(o.bad);
  ASSERT_EQ(o.json.size(), 1u);
  EXPECT_EQ(o.json[0], R"({"x":["data",{"data":5}],"s":"\"data\":[","data":[2,0]})");
  EXPECT_EQ(o.blocks[0][0].bytes, "ab");
}

TEST(MessageReader, RejectsMalformedInput) {
  const std::string cases[] = {
      "[1]",                   // not an object
      "x{}",                   // junk between messages
      R"({"data":[x,]})",      // length not a number
      R"({"data":[3 ,abc]})",  // no comma right after the length
      R"({"data":[,]})",       // no length at all
      R"({"data":[--1,a]})",
      R"({"data":[2,abc]})",  // no "]" after the bytes
      R"({"a":1,})",          // invalid JSON
      R"({"a":"\xFF"})",      // invalid UTF-8
      R"({"a":[1}})",
      "{\"a\":1]",
  };
  for (const std::string& c : cases) {
    EXPECT_TRUE(ReadAll({c}).bad) << c;
  }
  // After a bad message the reader stays bad: a well-formed message fed next, in the same read
  // or a later one, is refused too. The rest of a read is fed again after the bad outcome.
  for (const std::vector<std::string>& reads :
       {std::vector<std::string>{"x", R"({"a":1})"}, {R"(x{"a":1})"}, {"[1]", R"({"a":1})"}}) {
    MessageReader reader(DbxOptions{}.max_message_bytes);
    Message message;
    std::vector<Result> results;
    for (const std::string& read : reads) {
      const char* p = read.data();
      const char* end = p + read.size();
      results.push_back(reader.Parse(p, end, message));
      if (p != end) results.push_back(reader.Parse(p, end, message));
    }
    for (Result r : results) EXPECT_EQ(r, Result::kBad) << reads.front();
  }
}

TEST(MessageReader, EnforcesTheMessageLimit) {
  EXPECT_FALSE(ReadAll({R"({"data":[10,0123456789]})"}, 24).bad);
  EXPECT_TRUE(ReadAll({R"({"data":[10,0123456789]})"}, 23).bad);
  // A block that announces more than the limit fails before its bytes arrive.
  EXPECT_TRUE(ReadAll({R"({"data":[999999,)"}, 1000).bad);
  EXPECT_TRUE(ReadAll({R"({"a":")" + std::string(2000, 'x')}, 1000).bad);
}

}  // namespace
}  // namespace datasnap::tcp
