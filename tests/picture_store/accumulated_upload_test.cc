#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "picture_store/accumulators.h"
#include "picture_store/server_methods.h"
#include "support/failure.h"
#include "support/sandbox.h"
#include "upload_fixture.h"

namespace {

using picture_store::Accumulators;
using picture_store::TServerMethods1;
using picture_store_testing::Rows;
using picture_store_testing::UploadTest;
using rtl::OleVariant;
using testing_support::Failure;
using testing_support::kNoFailure;

class AccumulatedUpload : public UploadTest {
 protected:
  rtl::Text GatheredText() const { return uploads_.process().StringContents(); }
  rtl::Bytes GatheredBytes() const { return uploads_.process().BufferContents(); }
};

TEST_F(AccumulatedUpload, StoringAnEmptyAccumulatorStoresNoRow) {
  auto module = NewModule();
  module->GlobalStringToMySQL();
  module->GlobalBufferToMySQL();
  EXPECT_EQ(Stored(), Rows{});
}

TEST_F(AccumulatedUpload, BytePiecesGatherAndStayAfterStoring) {
  const std::string first = "ABCDEFGHIJ";
  const std::string second("\0\1\2\3\4\5\6\7\x08\x09", 10);
  const std::string third = "xyz";
  auto module = NewModule();
  module->ZeroGlobalBuffer();
  module->GetstreamByPackets(&first, 4);
  module->GetstreamByPackets(&second, 10);
  module->GlobalBufferToMySQL();
  const std::string fourteen = "ABCD" + second;
  EXPECT_EQ(Stored(), (Rows{{1, fourteen}}));
  module->GlobalBufferToMySQL();  // the buffer is kept: the same bytes again
  EXPECT_EQ(Stored(), (Rows{{1, fourteen}, {2, fourteen}}));
  module->GetstreamByPackets(&third, 3);
  EXPECT_EQ(GatheredBytes(), fourteen + "xyz");
  module->ZeroGlobalBuffer();
  EXPECT_EQ(GatheredBytes(), "");
}

TEST_F(AccumulatedUpload, GetstreamByPacketsFailuresLeaveTheBufferAsItWas) {
  const std::string ten = "0123456789";
  const std::string empty;
  struct Case {
    const std::string* stream;
    int64_t packetsize;
    std::string error;  // kNoFailure: the call succeeds and adds nothing
  };
  const std::string range = "ERangeError: Range check error";
  const std::string short_read = "EReadError: Stream read error";
  const Case cases[] = {
      {&empty, 0, kNoFailure},
      {&ten, 0, kNoFailure},
      {&ten, 11, short_read},
      {&empty, 1, short_read},
      {&ten, INT32_MAX, short_read},
      {&ten, -1, range},
      {&ten, INT32_MIN, range},
      {&ten, int64_t{INT32_MAX} + 1, range},
      {&ten, INT64_MAX, range},
      {&ten, INT64_MIN, range},
      {nullptr, 0, "EReadError: Stream read error: the call carried no stream"},
      {nullptr, -1, "EReadError: Stream read error: the call carried no stream"},
  };
  const std::string keep = "keep";
  auto module = NewModule();
  module->GetstreamByPackets(&keep, 4);
  for (const Case& c : cases) {
    EXPECT_EQ(Failure([&] { module->GetstreamByPackets(c.stream, c.packetsize); }), c.error)
        << "packetsize " << c.packetsize;
    EXPECT_EQ(GatheredBytes(), keep) << "packetsize " << c.packetsize;
  }
}

TEST_F(AccumulatedUpload, TextPiecesGatherIntoOneRowAndAreEmptiedOnceStored) {
  const std::string first("\x80\0abc", 5);
  const std::string second("\xFF\x81\0", 3);
  auto module = NewModule();
  module->ZeroGlobalString();
  module->BuildGlobalString(OleVariant::ByteArray(first, 1));
  module->BuildGlobalString(OleVariant::Empty());  // adds nothing
  EXPECT_EQ(Failure([&] { module->BuildGlobalString(OleVariant::Null()); }),
            "EVariantTypeCastError: Could not convert variant of type (Null) into type (OleStr)");
  EXPECT_EQ(Failure([&] { module->BuildGlobalString(OleVariant::Integer(3)); }),
            "EVariantInvalidArgError: Invalid argument");
  module->BuildGlobalString(OleVariant::ByteArray(second));
  EXPECT_EQ(GatheredText().size(), 8u);
  module->GlobalStringToMySQL();
  EXPECT_EQ(Stored(), (Rows{{1, first + second}}));
  EXPECT_EQ(GatheredText(), u"");
  module->GlobalStringToMySQL();
  EXPECT_EQ(Stored().size(), 1u);
}

TEST_F(AccumulatedUpload, PiecesFromDifferentModulesGatherInTheSameAccumulator) {
  const std::string a = "from a;", b = "from b;";
  NewModule()->GetstreamByPackets(&a, 7);
  NewModule()->GetstreamByPackets(&b, 7);
  NewModule()->BuildGlobalString(OleVariant::ByteArray("text a;"));
  NewModule()->BuildGlobalString(OleVariant::ByteArray("text b;"));
  auto third = NewModule();
  third->GlobalBufferToMySQL();
  third->GlobalStringToMySQL();
  EXPECT_EQ(Stored(), (Rows{{1, "from a;from b;"}, {2, "text a;text b;"}}));
}

// The database refuses the rows: the gathered payloads survive, and once it takes rows again a
// retried call stores the text once, with nothing of the refused call sent along.
TEST_F(AccumulatedUpload, ARefusedRowKeepsTheGatheredPayloadAndTheRetryStoresItOnce) {
  auto module = NewModule();
  testing_support::ResetPictures(*conn_, {1});  // behind the module's back: key 1 is taken
  module->BuildGlobalString(OleVariant::ByteArray("text"));
  const std::string keep = "bytes";
  module->GetstreamByPackets(&keep, 5);

  testing_support::RefuseInserts(*conn_, true);
  EXPECT_EQ(Failure([&] { module->GlobalStringToMySQL(); }),
            "EMySQLError: Inserts are refused here");
  EXPECT_EQ(GatheredText(), u"text");
  EXPECT_NE(Failure([&] { module->GlobalBufferToMySQL(); }), kNoFailure);
  EXPECT_EQ(GatheredBytes(), keep);
  EXPECT_EQ(Stored(), (Rows{{1, "row1"}}));

  testing_support::RefuseInserts(*conn_, false);
  module->GlobalStringToMySQL();  // key 1 is taken: the next free one
  EXPECT_EQ(GatheredText(), u"");
  module->Hello(u"hello");
  EXPECT_EQ(Stored(), (Rows{{1, "row1"}, {2, "text"}, {3, "hello"}}));
}

// A store runs without the accumulators' lock: pieces that arrive meanwhile are kept for the
// next text, and a store that fails puts its text back in front of them.
TEST_F(AccumulatedUpload, PiecesThatArriveWhileAStoreRunsAreKeptForTheNextText) {
  struct Case {
    bool fails;
    rtl::Text left;
  } cases[] = {{false, u"later"}, {true, u"firstlater"}};
  for (const Case& c : cases) {
    Accumulators acc;
    acc.AppendString(u"first");
    try {
      acc.StoreString([&](std::u16string_view text) {
        EXPECT_EQ(text, u"first");
        acc.AppendString(u"later");  // another client's piece; would deadlock under the lock
        if (c.fails) throw rtl::Exception("TDBXError", "refused");
      });
    } catch (const rtl::Exception&) {
    }
    EXPECT_EQ(acc.StringContents(), c.left);
  }
  // Emptied while the failing store ran: the text does not come back.
  Accumulators acc;
  acc.AppendString(u"first");
  EXPECT_THROW(acc.StoreString([&](std::u16string_view) {
    acc.ZeroString();
    throw rtl::Exception("TDBXError", "refused");
  }),
               rtl::Exception);
  EXPECT_EQ(acc.StringContents(), u"");
  // The buffer is stored as it stood when the store began.
  acc.AppendBuffer("ab");
  acc.StoreBuffer([&](std::string bytes) {
    acc.AppendBuffer("cd");
    EXPECT_EQ(bytes, "ab");
  });
  EXPECT_EQ(acc.BufferContents(), "abcd");
}

TEST(Accumulators, GrowthBeyondTheCapFailsAndKeepsTheContents) {
  Accumulators acc(8);
  acc.AppendString(u"12345");
  EXPECT_EQ(Failure([&] { acc.AppendString(u"6789"); }), "EOutOfMemory: Out of memory");
  EXPECT_EQ(acc.StringContents(), u"12345");
  acc.AppendString(u"678");
  EXPECT_EQ(acc.StringContents(), u"12345678");

  acc.AppendBuffer("abcde");
  EXPECT_EQ(Failure([&] { acc.AppendBuffer("fghi"); }), "ERangeError: Range check error");
  EXPECT_EQ(acc.BufferContents(), "abcde");
  acc.AppendBuffer("fgh");
  EXPECT_EQ(acc.BufferContents(), "abcdefgh");

  // A deployment's cap is in bytes; the text's characters take two each.
  acc.SetMaxBytes(10);
  EXPECT_EQ(Failure([&] { acc.AppendString(u"9"); }), "EOutOfMemory: Out of memory");
  EXPECT_EQ(Failure([&] { acc.AppendBuffer("ijk"); }), "ERangeError: Range check error");
  acc.AppendBuffer("ij");
  EXPECT_EQ(acc.BufferContents(), "abcdefghij");
  EXPECT_EQ(acc.StringContents(), u"12345678");
}

// Pieces that name their sender and number, with a body that varies in length and bytes (zeros
// included), so a row can be split back into pieces and a cut or foreign byte shows.
std::string Piece(int sender, int seq) {
  const int length = 1 + (sender * 7 + seq * 13) % 40;
  std::string p = {'\xA5', static_cast<char>(sender), static_cast<char>(seq),
                   static_cast<char>(length)};
  for (int i = 0; i < length; ++i) p += static_cast<char>(sender * 31 + seq * 17 + i);
  return p;
}

// The (sender, seq) of each piece in `row`, or nullopt when the row is not whole pieces.
std::optional<std::vector<std::pair<int, int>>> SplitPieces(const std::string& row) {
  std::vector<std::pair<int, int>> pieces;
  size_t at = 0;
  while (at < row.size()) {
    if (row.size() - at < 4) return std::nullopt;
    const int sender = static_cast<unsigned char>(row[at + 1]);
    const int seq = static_cast<unsigned char>(row[at + 2]);
    const std::string expected = Piece(sender, seq);
    if (row.compare(at, expected.size(), expected) != 0) return std::nullopt;
    pieces.emplace_back(sender, seq);
    at += expected.size();
  }
  return pieces;
}

constexpr int kSenders = 4;
constexpr int kPiecesEach = 40;
constexpr int kStorers = 2;

// Senders add pieces while storers store, each on its own module instance and thread. Returns
// the pieces of every stored row, failing the test for a row that is not whole pieces or that
// has one sender's pieces out of order.
std::vector<std::vector<std::pair<int, int>>> RunConcurrently(
    const std::function<void(TServerMethods1&, const std::string&)>& add,
    const std::function<void(TServerMethods1&)>& store, db::Connection& conn,
    const picture_store::PictureShared& shared) {
  std::vector<std::unique_ptr<TServerMethods1>> modules;
  for (int i = 0; i < kSenders + kStorers; ++i) modules.push_back(UploadTest::NewModule(shared));
  std::atomic<int> senders_left{kSenders};
  std::vector<std::thread> threads;
  for (int s = 0; s < kSenders; ++s) {
    threads.emplace_back([&, s] {
      for (int seq = 0; seq < kPiecesEach; ++seq) {
        add(*modules[s], Piece(s, seq));
        // Paced, so that stores land between pieces rather than after the last one.
        std::this_thread::sleep_for(std::chrono::microseconds(500));
      }
      --senders_left;
    });
  }
  for (int s = 0; s < kStorers; ++s) {
    threads.emplace_back([&, s] {
      while (senders_left > 0) {
        try {
          store(*modules[kSenders + s]);
        } catch (const db::Error&) {
          // Two storers pick the same key now and then; the loser retries with the next one.
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  for (auto& t : threads) t.join();
  store(*UploadTest::NewModule(shared));  // whatever is still gathered, with a key no one holds yet

  std::vector<std::vector<std::pair<int, int>>> rows;
  for (const auto& [key, picture] : testing_support::ReadPictures(conn)) {
    EXPECT_TRUE(picture.has_value()) << "row " << key;
    if (!picture) continue;
    auto pieces = SplitPieces(*picture);
    EXPECT_TRUE(pieces.has_value()) << "row " << key << " is not made of whole pieces";
    if (!pieces) continue;
    std::map<int, int> last_seq;
    for (const auto& [sender, seq] : *pieces) {
      auto [it, first] = last_seq.emplace(sender, seq);
      EXPECT_TRUE(first || seq > it->second) << "row " << key << ": sender " << sender;
      it->second = seq;
    }
    rows.push_back(std::move(*pieces));
  }
  return rows;
}

TEST_F(AccumulatedUpload, ConcurrentTextPiecesAreStoredWholeAndExactlyOnce) {
  const auto rows = RunConcurrently(
      [](TServerMethods1& m, const std::string& piece) {
        m.BuildGlobalString(OleVariant::ByteArray(piece));
      },
      [](TServerMethods1& m) { m.GlobalStringToMySQL(); }, *conn_, Shared());
  std::multiset<std::pair<int, int>> stored;
  for (const auto& row : rows) stored.insert(row.begin(), row.end());
  std::multiset<std::pair<int, int>> sent;
  for (int s = 0; s < kSenders; ++s) {
    for (int seq = 0; seq < kPiecesEach; ++seq) sent.emplace(s, seq);
  }
  EXPECT_EQ(stored, sent);
  EXPECT_GT(rows.size(), 1u) << "no store ran between pieces";
  EXPECT_EQ(GatheredText(), u"");
}

TEST_F(AccumulatedUpload, ConcurrentBytePiecesAreStoredOnlyWhole) {
  const auto rows = RunConcurrently(
      [](TServerMethods1& m, const std::string& piece) {
        const std::string stream = piece + "\xA5 not part of the piece";
        m.GetstreamByPackets(&stream, static_cast<int64_t>(piece.size()));
      },
      [](TServerMethods1& m) {
        m.GlobalBufferToMySQL();
        m.ZeroGlobalBuffer();
      },
      *conn_, Shared());
  EXPECT_GT(rows.size(), 1u) << "no store ran between pieces";
}

}  // namespace
