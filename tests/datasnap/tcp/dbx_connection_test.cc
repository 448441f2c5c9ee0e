#include "datasnap/tcp/dbx_connection.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "datasnap/tcp/reply_budget.h"
#include "fake_methods.h"
#include "test_bytes.h"

namespace datasnap::tcp {
namespace {

using datasnap::testing::FakeTable;
using datasnap::testing::Hex;
using datasnap::testing::Probe;
using datasnap::testing::ToHex;
using Status = DbxConnection::Status;
using namespace std::string_literals;

std::string Prepare(std::string_view name) {
  return R"({"method":"prepare","params":[-1,false,"DataSnap.ServerMethod",")" + std::string(name) +
         R"("]})";
}

std::string Execute(int handle, std::string_view row) {
  return R"({"method":"execute","params":[{"handle":[)" + std::to_string(handle) +
         R"(]},{"data":[)" + std::to_string(row.size()) + "," + std::string(row) + "]}]}";
}

std::string Piece(std::string_view bytes, bool last) {
  return R"({"data":[)" + std::string(last ? "-" : "") + std::to_string(bytes.size()) + "," +
         std::string(bytes) + "]}";
}

std::string Error(std::string_view name, int code, std::string_view message) {
  return R"({"error":{"name":")" + std::string(name) + R"(","code":)" + std::to_string(code) +
         R"(,"message":"Remote error: )" + std::string(message) + R"("}})";
}

const std::string kHandshake = "\x05\x05\x05\x05\x05";
const std::string kHandshakeReply = "\x06\x00\x00\x00\x00"s;
const std::string kConnect =
    R"({"method":"connect","params":[{"DriverName":"DataSnap","BufferKBSize":"32"}]})";
const std::string kShortReply = R"({"result":[{"rows":[0]}]})";

class DbxConnectionTest : public ::testing::Test {
 protected:
  DbxConnectionTest() : table_(FakeTable(probe_)), conn_(table_) {}

  /// Feeds `bytes` and returns what came back.
  std::string Send(std::string_view bytes) {
    std::string out;
    status_ = conn_.Feed(bytes, out);
    return out;
  }
  /// Handshake and connect, as every client starts.
  void Start(std::string connect = kConnect) {
    ASSERT_EQ(Send(kHandshake), kHandshakeReply);
    ASSERT_EQ(Send(connect), R"({"result":[0,"DataSnap",2]})");
  }

  Probe probe_;
  MethodTable table_;
  DbxConnection conn_;
  Status status_ = Status::kOpen;
};

TEST_F(DbxConnectionTest, AnswersTheHandshakeOnlyWhenItIsRight) {
  EXPECT_EQ(Send("\x05\x05"), "");
  EXPECT_TRUE(conn_.mid_message());
  EXPECT_EQ(Send("\x05\x05\x05" + kConnect), kHandshakeReply + R"({"result":[0,"DataSnap",2]})");
  EXPECT_EQ(status_, Status::kOpen);

  for (std::string wrong : {"\x05\x05\x05\x05\x06"s, "GET / HTTP/1.1\r\n"s, "\x00"s}) {
    DbxConnection other(table_);
    std::string out;
    EXPECT_EQ(other.Feed(wrong, out), Status::kClose);
    EXPECT_EQ(out, "");
    EXPECT_EQ(other.Feed(kHandshake, out), Status::kClose);  // closed stays closed
    EXPECT_EQ(out, "");
  }
}

TEST_F(DbxConnectionTest, AnswersGetDatabaseWithTheMetaDataTable) {
  Start();
  std::string reply =
      Send(R"({"method":"execute","params":[{"fields":[-1,false,"Dbx.MetaData","GetDatabase"]}]})");
  EXPECT_EQ(reply.size(), 790u);
  const std::string head =
      R"({"result":[{"rows":[0]},{"data":[1,`]},{"table":[{"fields":[0,false,1,0,true]},)"
      R"({"columns":[17,["QuoteChar",26,0,0,0,16,0,0],["ProcedureQuoteChar",26,0,0,0,16,0,0],)"
      R"(["MaxCommands",6,0,0,0,0,0,0],["SupportsTransactions",4,0,0,0,0,0,0],)";
  EXPECT_EQ(reply.substr(0, head.size()), head);
  EXPECT_EQ(ToHex(reply.substr(reply.size() - 52)),
            "7B 22 64 61 74 61 22 3A 5B 33 34 2C "  // {"data":[34,
            "21 22 21 22 60 20 20 20 25 31 2E 30 2E 30 28 44 61 74 61 53 6E 61 70 21 22 21 22 "
            "60 60 20 60 20 20 20 5D 7D 5D 7D 5D 7D");
  EXPECT_EQ(Send(R"({"method":"reader_close","params":[1,0]})"), "");
  EXPECT_EQ(
      Send(R"({"method":"execute","params":[{"fields":[-1,false,"Dbx.MetaData","GetTables"]}]})"),
      Error("TDBXError", 30, "Unsupported request"));
}

TEST_F(DbxConnectionTest, PreparesAndExecutesAStringMethod) {
  Start();
  EXPECT_EQ(probe_.constructed, 0);
  EXPECT_EQ(Send(Prepare("TFake.Hello")), R"({"result":[{"handle":[1]},{"fields":[0,false]},)"
                                          R"({"parameters":[1,[26,0,1,0,0,"s",0,0,0]]}]})");
  EXPECT_EQ(probe_.constructed, 1);  // the instance exists from prepare on
  EXPECT_EQ(Send(Execute(1, Hex("23 61 62 63"))), kShortReply);
  EXPECT_EQ(Send(Execute(1, Hex("20"))), kShortReply);  // the handle stays usable
  // Names match in any case; a second prepare gets a new handle, the instance is shared.
  EXPECT_EQ(Send(Prepare("tfake.HELLO")).substr(0, 25), R"({"result":[{"handle":[2]})");
  EXPECT_EQ(Send(Prepare("TFake.Nothing")),
            R"({"result":[{"handle":[3]},{"fields":[0,false]},{"parameters":[0]}]})");
  EXPECT_EQ(Send(R"({"method":"execute","params":[{"handle":[3]}]})"), kShortReply);
  EXPECT_EQ(Send(Execute(3, "")), kShortReply);
  EXPECT_EQ(probe_.constructed, 1);
  EXPECT_EQ(probe_.calls, (std::vector<std::string>{"Hello abc", "Hello ", "Nothing", "Nothing"}));
}

TEST_F(DbxConnectionTest, ExecutesAStreamAndAnInt64) {
  Start();
  EXPECT_EQ(Send(Prepare("TFake.GetstreamByPackets")),
            R"({"result":[{"handle":[1]},{"fields":[0,false]},{"parameters":[2,)"
            R"([33,40,1,0,0,"stream",0,0,0],[18,0,1,0,0,"packetsize",0,0,0]]}]})");
  EXPECT_EQ(Send(Execute(1, Hex("08 00 00 00 03 01 02 03 61 03"))), kShortReply);
  EXPECT_EQ(Send(Execute(1, Hex("08 00 00 00 03 01 02 03 61 0A"))),
            Error("EReadError", 5, "Stream read error"));
  EXPECT_EQ(Send(Execute(1, Hex("C0 68 7F FF FF FF FF FF FF FF"))), kShortReply);
  EXPECT_EQ(probe_.calls, (std::vector<std::string>{"Stream 01 02 03 3", "Stream 01 02 03 10",
                                                    "Stream null 9223372036854775807"}));
}

TEST_F(DbxConnectionTest, ReportsFailuresInTheErrorShape) {
  Start();
  struct Case {
    std::string request;
    std::string reply;
  };
  const Case cases[] = {
      {Prepare("TFake.Nope"),
       Error("TDBXError", 105, "TFake.Nope method not found in the server method list")},
      {Prepare("tfake.nope"),
       Error("TDBXError", 105, "tfake.nope method not found in the server method list")},
      {Prepare(" TFake.Hello"),
       Error("TDBXError", 105, " TFake.Hello method not found in the server method list")},
      {Prepare("DSAdmin.GetServerMethods"),
       Error("TDBXError", 105,
             "DSAdmin.GetServerMethods method not found in the server method list")},
      // A long name comes back cut to 256 characters.
      {Prepare("TFake." + std::string(100000, 'x')),
       Error("TDBXError", 105,
             "TFake." + std::string(250, 'x') +
                 "\\u2026 method not found in the server method list")},
      {R"({"method":"prepare","params":[-1,false,"Dbx.SQL","select 1"]})",
       Error("TDBXError", 30, "Unsupported request")},
      {R"({"method":"txbegin","params":[]})", Error("TDBXError", 30, "Unsupported request")},
      {Execute(99, Hex("20")), Error("TDBXError", 4, "Invalid command handle")},
      {R"({"method":"more_blob","params":[1,1,0,0,true,0]})",
       Error("TDBXError", 30, "Unsupported request")},
  };
  for (const Case& c : cases) EXPECT_EQ(Send(c.request), c.reply) << c.request;

  const std::pair<std::string, std::string> methods[] = {
      {"Nested", Error("EDatabaseError", 5,
                       "Apply failed\\r\\nCaused by: write failed\\r\\nCaused by: disk full")},
      {"Database", Error("TDBXError", 101, "Duplicate entry '1' for key 'PRIMARY'")},
      {"Framework", Error("TDBXError", 29, "Invalid argument")},
      {"Plain", Error("Exception", 5, "plain \\\"\\/\\\"")},
      {"Odd", Error("Exception", 5, "Unknown exception")},
  };
  int handle = 0;
  for (const auto& [name, reply] : methods) {
    Send(Prepare("TFake." + name));
    EXPECT_EQ(Send(Execute(++handle, "")), reply) << name;
  }

  // Rows that do not fit the parameters.
  Send(Prepare("TFake.Hello"));
  ++handle;
  for (std::string row : {Hex(""), Hex("61 01"), Hex("23 61 62 63 60"), Hex("24 61")}) {
    EXPECT_EQ(Send(Execute(handle, row)), Error("TDBXError", 29, "Invalid parameter data"))
        << ToHex(row);
  }
  EXPECT_EQ(Send(R"({"method":"execute","params":[{"handle":[)" + std::to_string(handle) +
                 R"(]},{"data":"x"}]})"),
            Error("TDBXError", 29, "Invalid parameter data"));
  // After all that the connection still works.
  EXPECT_EQ(Send(Execute(handle, Hex("21 21"))), kShortReply);
  EXPECT_EQ(probe_.calls.back(), "Hello !");
  EXPECT_EQ(status_, Status::kOpen);
}

TEST_F(DbxConnectionTest, AFailedConstructionGivesNoHandle) {
  Start();
  probe_.fail_construction = true;
  EXPECT_EQ(Send(Prepare("TFake.Hello")), Error("TDBXError", 101, "Can't connect to MySQL"));
  probe_.fail_construction = false;
  EXPECT_EQ(Send(Prepare("TFake.Hello")).substr(0, 25), R"({"result":[{"handle":[1]})");
  EXPECT_EQ(probe_.constructed, 1);
}

TEST_F(DbxConnectionTest, PullsTheRestOfALargeClientValue) {
  Start();
  std::string payload(100000, '\0');
  size_t sum = 0;
  for (size_t i = 0; i < payload.size(); ++i) {
    payload[i] = static_cast<char>((i * 31) % 256);
    sum += static_cast<unsigned char>(payload[i]);
  }
  const std::string field = Hex("03 A0 86 01 00 00 00 00 00") + payload;
  Send(Prepare("TFake.GetstreamByPackets"));
  Send(Prepare("TFake.DataInsert"));
  const std::string pull = R"({"more_blob":[2,0,0,0,0]})";

  EXPECT_EQ(Send(Execute(2, Hex("10 77 FD") + field.substr(0, 30717))), pull);
  EXPECT_TRUE(conn_.mid_message());
  EXPECT_EQ(Send(Piece(field.substr(30717, 30720), false)), pull);
  EXPECT_EQ(Send(Piece(field.substr(61437, 30720), false)), pull);
  EXPECT_EQ(Send(Piece(field.substr(92157), true)), kShortReply);
  EXPECT_FALSE(conn_.mid_message());
  EXPECT_EQ(probe_.calls.back(), "DataInsert 100000 sum " + std::to_string(sum));

  // Pieces that overshoot the declared length: an error, and the connection goes on.
  EXPECT_EQ(Send(Execute(2, Hex("10 77 FD") + field.substr(0, 30717))), pull);
  EXPECT_EQ(Send(Piece(field.substr(30717) + "xx", true)),
            Error("TDBXError", 29, "Invalid parameter data"));
  EXPECT_EQ(Send(Execute(2, Hex("10 00 0E 03 05 00 00 00 00 00 00 00 89 50 4E 47 0D"))),
            kShortReply);

  // A stream cut the same way, with a field after it that came whole.
  EXPECT_EQ(Send(Execute(1, Hex("0C 00 00 00 02 FF FF FF FF FF FF FF FF 01 02 61 03"))),
            R"({"more_blob":[1,0,0,0,0]})");
  EXPECT_EQ(Send(Piece(Hex("03"), true)), kShortReply);
  EXPECT_EQ(probe_.calls.back(), "Stream 01 02 03 3");

  // Anything but a piece while a pull is open: the stream is lost, the connection closes.
  EXPECT_EQ(Send(Execute(2, Hex("10 77 FD") + field.substr(0, 30717))), pull);
  EXPECT_EQ(Send(Prepare("TFake.Hello")), "");
  EXPECT_EQ(status_, Status::kClose);
}

TEST_F(DbxConnectionTest, ServesALargeReplyValueInPulledPieces) {
  Start();
  probe_.download.resize(100000);
  for (size_t i = 0; i < probe_.download.size(); ++i) {
    probe_.download[i] = static_cast<char>(i % 253);
  }
  Send(Prepare("TFake.Download"));
  std::string reply = Send(Execute(1, Hex("23 61 62 63 C0 C0")));
  const std::string head = R"({"result":[{"rows":[0]},{"data":[30720,)";
  ASSERT_EQ(reply.substr(0, head.size()), head);
  ASSERT_EQ(reply.size(), head.size() + 30720 + 4);
  std::string row = reply.substr(head.size(), 30720);
  EXPECT_EQ(ToHex(row.substr(0, 17)), "C0 62 03 E8 10 77 F9 03 A0 86 01 00 00 00 00 00 00");
  std::string got = row.substr(16);

  const std::string pull = R"({"method":"more_blob","params":[1,1,0,2,true,0]})";
  std::vector<int> lengths;
  for (int i = 0; i < 5; ++i) {
    std::string piece = Send(pull);
    const std::string open = R"({"result":[{"data":[)";
    ASSERT_EQ(piece.substr(0, open.size()), open);
    size_t comma = piece.find(',', open.size());
    int n = std::stoi(piece.substr(open.size(), comma - open.size()));
    lengths.push_back(n);
    got += piece.substr(comma + 1, static_cast<size_t>(std::abs(n)));
    ASSERT_EQ(piece.substr(comma + 1 + static_cast<size_t>(std::abs(n))), "]}]}");
    if (n < 0) break;
  }
  EXPECT_EQ(lengths, (std::vector<int>{30720, 30720, -7856}));
  EXPECT_TRUE(got == probe_.download);
  // Nothing is left to fetch.
  EXPECT_EQ(Send(pull), Error("TDBXError", 30, "Unsupported request"));

  // A re-execute drops what was pending; command_close too.
  Send(Execute(1, Hex("23 61 62 63 C0 C0")));
  Send(Execute(1, Hex("23 61 62 63 C0 C0")));
  EXPECT_EQ(Send(pull).substr(0, 26), R"({"result":[{"data":[30720,)");
  EXPECT_EQ(Send(R"({"method":"command_close","params":[1]})"), "");
  EXPECT_EQ(Send(pull), Error("TDBXError", 30, "Unsupported request"));
}

TEST_F(DbxConnectionTest, CutsRepliesToTheClientsBufferSize) {
  Start(R"({"method":"connect","params":[{"BufferKBSize":"512"}]})");
  probe_.download.assign(600000, 'z');
  Send(Prepare("TFake.Download"));
  std::string reply = Send(Execute(1, Hex("20 C0 C0")));
  // A big field still holds at most 65535 bytes inline.
  EXPECT_EQ(reply.substr(0, 39), R"({"result":[{"rows":[0]},{"data":[65542,)");
  std::string piece = Send(R"({"method":"more_blob","params":[1,1,0,2,true,0]})");
  EXPECT_EQ(piece.substr(0, 27), R"({"result":[{"data":[522240,)");
}

TEST_F(DbxConnectionTest, EndsSilentlyOnDisconnect) {
  Start();
  Send(Prepare("TFake.Hello"));
  Send(Prepare("TFake.Nothing"));
  EXPECT_EQ(Send(R"({"method":"command_close","params":[1]})"
                 R"({"method":"command_close","params":[2]})"
                 R"({"method":"command_close","params":[77]})"
                 R"({"method":"disconnect","params":[0]})"
                 R"({"method":"connect","params":[{}]})"),
            "");
  EXPECT_EQ(status_, Status::kClose);
  EXPECT_TRUE(conn_.closed());
  EXPECT_EQ(probe_.destroyed, 1);
}

TEST(DbxConnection, ClosesWithoutAReplyOnInputItCannotTrust) {
  Probe probe;
  MethodTable table = FakeTable(probe);
  const std::string cases[] = {
      "hello",
      "[1,2]",
      R"({"method":"connect",})",
      R"({"data":[x,]})",
      R"({"method":"execute","params":[{"handle":[1]},{"data":[4 ,abcd]}]})",
      R"({"method":"execute","params":[{"handle":[1]},{"data":[2,abcd]}]})",
      R"({"result":[0]})",
      "{\"method\":\"conn\xC3\"}",
  };
  for (const std::string& c : cases) {
    DbxConnection conn(table);
    std::string out;
    ASSERT_EQ(conn.Feed(kHandshake, out), Status::kOpen);
    out.clear();
    // A good request in the same read is still answered before the connection closes.
    EXPECT_EQ(conn.Feed(kConnect + c, out), Status::kClose) << c;
    EXPECT_EQ(out, R"({"result":[0,"DataSnap",2]})") << c;
  }

  // A message over the limit closes as soon as it is known to be too large.
  DbxConnection small(table, DbxOptions{1000, 5000});
  std::string out;
  small.Feed(kHandshake, out);
  EXPECT_EQ(small.Feed(R"({"method":"execute","params":[{"data":[100000,)", out), Status::kClose);

  // So does a value whose pieces would grow past the value limit.
  DbxConnection capped(table, DbxOptions{100000, 5000});
  capped.Feed(kHandshake + Prepare("TFake.DataInsert"), out);
  EXPECT_EQ(capped.Feed(Execute(1, Hex("10 00 09 03 A0 86 01 00 00 00 00 00")), out),
            Status::kClose);
}

TEST(DbxConnection, TheCommandsAndUnfetchedRepliesOfOneConnectionAreBounded) {
  Probe probe;
  probe.download.assign(100000, 'd');  // each execute leaves 69,296 bytes to fetch
  MethodTable table = FakeTable(probe);
  DbxOptions options;
  options.max_commands = 3;
  options.max_pending_reply_bytes = 150000;
  DbxConnection conn(table, options);
  std::string out;
  conn.Feed(kHandshake + kConnect, out);
  auto send = [&](const std::string& request) {
    out.clear();
    conn.Feed(request, out);
    return out;
  };
  for (int h = 1; h <= 3; ++h) {
    EXPECT_NE(send(Prepare("TFake.Download")).find("{\"handle\":[" + std::to_string(h) + "]}"),
              std::string::npos);
  }
  EXPECT_EQ(send(Prepare("TFake.Download")), Error("TDBXError", 30, "Unsupported request"));

  const std::string row = Hex("23 61 62 63 C0 C0");
  const std::string head = R"({"result":[{"rows":[0]},)";
  EXPECT_EQ(send(Execute(1, row)).substr(0, head.size()), head);
  EXPECT_EQ(send(Execute(2, row)).substr(0, head.size()), head);
  const std::string too_much = send(Execute(3, row));
  EXPECT_NE(too_much.find(R"({"error":{"name":"TDBXError","code":5,)"), std::string::npos)
      << too_much;
  EXPECT_EQ(send(R"({"method":"more_blob","params":[3,1,0,2,true,0]})"),
            Error("TDBXError", 30, "Unsupported request"));  // nothing of it was kept

  // Closing a command gives back its handle and its unfetched bytes.
  EXPECT_EQ(send(R"({"method":"command_close","params":[1]})"), "");
  EXPECT_EQ(send(Execute(3, row)).substr(0, head.size()), head);
  EXPECT_NE(send(Prepare("TFake.Download")).find("{\"handle\":[4]}"), std::string::npos);
}

// Many connections cannot together hold what each may hold alone: one budget is shared by
// every connection of a server, and what a connection fetches, closes or leaves with its end
// goes back to it. Another server's budget is its own.
TEST(DbxConnection, UnfetchedRepliesOfAllConnectionsShareOneBudget) {
  Probe probe;
  probe.download.assign(100000, 'd');  // each execute leaves 69,296 bytes to fetch
  MethodTable table = FakeTable(probe);
  ReplyBudget budget;
  budget.set_cap(150000);
  ReplyBudget other_server;
  other_server.set_cap(150000);
  DbxOptions options;
  options.replies = &budget;
  const std::string row = Hex("23 61 62 63 C0 C0");
  const std::string head = R"({"result":[{"rows":[0]},)";
  {
    auto first = std::make_unique<DbxConnection>(table, options);
    DbxConnection second(table, options);
    DbxConnection third(table, options);
    auto send = [](DbxConnection& c, const std::string& request) {
      std::string out;
      c.Feed(request, out);
      return out;
    };
    for (DbxConnection* c : {first.get(), &second, &third}) {
      send(*c, kHandshake + kConnect);
      send(*c, Prepare("TFake.Download"));
    }
    EXPECT_EQ(send(*first, Execute(1, row)).substr(0, head.size()), head);
    EXPECT_EQ(send(second, Execute(1, row)).substr(0, head.size()), head);
    const std::string refused = send(third, Execute(1, row));
    EXPECT_NE(refused.find("The server holds as many unfetched replies as it may"),
              std::string::npos)
        << refused;
    {
      DbxOptions elsewhere;
      elsewhere.replies = &other_server;
      DbxConnection fourth(table, elsewhere);
      send(fourth, kHandshake + kConnect);
      send(fourth, Prepare("TFake.Download"));
      EXPECT_EQ(send(fourth, Execute(1, row)).substr(0, head.size()), head);
      EXPECT_GT(other_server.used(), 0u);
    }
    EXPECT_EQ(other_server.used(), 0u);
    EXPECT_EQ(send(third, R"({"method":"more_blob","params":[1,1,0,2,true,0]})"),
              Error("TDBXError", 30, "Unsupported request"));  // nothing of it was kept

    // Fetching gives back what went to the client: after the whole first value the third fits.
    // (a value sent whole is gone: asking for more of it is refused)
    int pulls = 0;
    while (pulls < 1000 && send(second, R"({"method":"more_blob","params":[1,1,0,2,true,0]})")
                                   .find("Unsupported request") == std::string::npos) {
      ++pulls;
    }
    EXPECT_GT(pulls, 0);
    EXPECT_LT(pulls, 1000);
    EXPECT_EQ(send(third, Execute(1, row)).substr(0, head.size()), head);
    // A connection that ends gives back everything it held.
    first.reset();
    EXPECT_EQ(send(second, Execute(1, row)).substr(0, head.size()), head);
  }
  EXPECT_EQ(budget.used(), 0u);
}

TEST(DbxConnection, ArbitraryBytesLeaveAClosedConnectionClosedAndItsInstanceReleased) {
  Probe probe;
  MethodTable table = FakeTable(probe);
  std::mt19937 rng(211);
  int closes = 0;
  const std::string seeds[] = {kConnect, Prepare("TFake.DataInsert"),
                               Execute(1, Hex("10 00 0A 02 0C 20 00 00 01 00 00 00 05")),
                               R"({"data":[-3,abc]})", Prepare("TFake.Download")};
  for (int round = 0; round < 500; ++round) {
    DbxConnection conn(table);
    std::string out;
    std::string input = kHandshake;
    for (int k = 0; k < 4; ++k) input += seeds[rng() % std::size(seeds)];
    // Flip, drop or insert a few bytes.
    for (int k = 0; k < 3; ++k) {
      size_t at = 5 + rng() % (input.size() - 5);
      switch (rng() % 3) {
        case 0:
          input[at] = static_cast<char>(rng());
          break;
        case 1:
          input.erase(at, 1);
          break;
        case 2:
          input.insert(at, 1, "\"]}{,\\0-"[rng() % 8]);
          break;
      }
    }
    // A connection that says close has released its instance at once, and stays closed and
    // silent whatever comes next, a fresh handshake included.
    size_t cut = rng() % input.size();
    const std::string again = kHandshake + kConnect + Prepare("TFake.Download");
    bool closed = false;
    for (std::string_view read : {std::string_view(input).substr(0, cut),
                                  std::string_view(input).substr(cut), std::string_view(again)}) {
      out.clear();
      Status status = conn.Feed(read, out);
      if (closed) {
        EXPECT_EQ(status, Status::kClose) << "round " << round;
        EXPECT_EQ(out, "") << "round " << round;
      }
      if (status == Status::kClose) {
        closed = true;
        EXPECT_TRUE(conn.closed()) << "round " << round;
        EXPECT_EQ(conn.session().instance_count(), 0u) << "round " << round;
      }
    }
    closes += closed;
    conn.Close();
    EXPECT_EQ(conn.session().instance_count(), 0u) << "round " << round;
    if (::testing::Test::HasFailure()) break;
  }
  EXPECT_EQ(probe.constructed, probe.destroyed);
  EXPECT_GT(closes, 0);  // the rounds did reach the closed state
}

// What all connections hold of their clients' requests shares one budget: messages being read,
// values being gathered, and the parse budget of a call. Whoever finds no room is refused with
// an error and closed; the others go on, and everything comes back when they are done.
TEST(DbxConnection, RequestsOfAllConnectionsShareOneBudget) {
  Probe probe;
  MethodTable table = FakeTable(probe);
  const std::string refusal = "The server holds as much of its clients' requests as it may";
  auto send = [](DbxConnection& c, const std::string& request, Status* status = nullptr) {
    std::string out;
    Status s = c.Feed(request, out);
    if (status) *status = s;
    return out;
  };
  // A message of a 400 KB block, of which 350 KB have come: it is charged twice what it holds
  // (a growing buffer is copied into one twice as large), about 700 KB.
  const std::string head = R"({"method":"execute","params":[{"handle":[1]},{"data":[400000,)";
  const std::string begun = head + std::string(350000, 'x');
  const std::string rest = std::string(50000, 'x') + "]}]}";
  // DataInsert's variant of 100,000 bytes, sent in pieces as PullsTheRestOfALargeClientValue.
  const std::string field = Hex("03 A0 86 01 00 00 00 00 00") + std::string(100000, '\0');
  const std::string pull = R"({"more_blob":[1,0,0,0,0]})";
  auto insert = [&](DbxConnection& c) {
    std::string out = send(c, Execute(1, Hex("10 77 FD") + field.substr(0, 30717)));
    if (out != pull) return out;
    for (size_t at = 30717; at < field.size(); at += 30720) {
      out = send(c, Piece(field.substr(at, 30720), at + 30720 >= field.size()));
      if (out != pull) return out;
    }
    return out;
  };
  const size_t call_bytes = field.size() * kCallBudgetFactorVariant + kCallBudgetConstantVariant;

  struct Case {
    const char* what;
    size_t budget;
  };
  constexpr size_t kThreeMessages = 2300000;
  for (const Case& c : {Case{"messages being read", kThreeMessages},
                        Case{"a call's parse beside a message being read", call_bytes + 200000}}) {
    SCOPED_TRACE(c.what);
    rtl::ByteBudget budget(c.budget);
    DbxOptions options;
    options.buffered = &budget;
    {
      std::vector<std::unique_ptr<DbxConnection>> held;
      for (int i = 0; i < 4; ++i) {
        held.push_back(std::make_unique<DbxConnection>(table, options));
        send(*held.back(), kHandshake + kConnect + Prepare("TFake.DataInsert"));
      }
      Status status;
      if (c.budget == kThreeMessages) {
        // Three messages being read fit; the fourth does not.
        for (int i = 0; i < 3; ++i) {
          send(*held[i], begun, &status);
          EXPECT_EQ(status, Status::kOpen);
        }
        const std::string out = send(*held[3], begun, &status);
        EXPECT_NE(out.find(refusal), std::string::npos) << out;
        EXPECT_EQ(status, Status::kClose);
        // The others finish their messages and are answered; their room comes back.
        for (int i = 0; i < 3; ++i) {
          EXPECT_FALSE(send(*held[i], rest, &status).empty());
          EXPECT_EQ(status, Status::kOpen);
        }
        EXPECT_EQ(budget.in_use(), 0u);
      } else {
        // A call fits alone and gives its room back when it has run...
        EXPECT_EQ(insert(*held[0]), kShortReply);
        EXPECT_EQ(budget.in_use(), 0u);
        // ... but not beside another connection's message being read: refused (at a piece or at
        // the call) and closed, and the call never ran.
        send(*held[1], begun, &status);
        const size_t calls = probe.calls.size();
        const std::string out = insert(*held[0]);
        EXPECT_NE(out.find(refusal), std::string::npos) << out;
        EXPECT_TRUE(held[0]->closed());
        EXPECT_EQ(probe.calls.size(), calls);
        // The other goes on, and once its message is done the call fits again elsewhere.
        EXPECT_FALSE(send(*held[1], rest, &status).empty());
        EXPECT_EQ(status, Status::kOpen);
        EXPECT_EQ(insert(*held[2]), kShortReply);
        EXPECT_EQ(probe.calls.size(), calls + 1);
      }
    }
    EXPECT_EQ(budget.in_use(), 0u);
  }
}

}  // namespace
}  // namespace datasnap::tcp
