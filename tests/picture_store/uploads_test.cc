// Where pieces gather with the accumulators the process's or each client's, the watch on shared
// accumulators that mix, the cap on all accumulators together, and the release of a client's
// pair when the client goes.
#include "picture_store/uploads.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/failure.h"

namespace {

using picture_store::AccumulatorMode;
using picture_store::UploadClient;
using picture_store::Uploads;
using testing_support::Failure;

/// One step of a script: who (a letter; lower case: a REST request naming no session), and what.
struct Step {
  char who;
  // kPiece, kZero and kStore act on the byte buffer and kText appends to the text accumulator, so
  // a script can leave an upload open in one while it works on the other.
  enum What { kPiece, kZero, kStore, kGone, kText } what;
};

struct Script {
  const char* name;
  std::vector<Step> steps;
  // The count expected when all clients share one pair of accumulators; with a pair per client
  // every script must give 0.
  uint64_t interleavings;
};

/// Runs `steps` on `uploads`, a client per letter; the buffer unless kText.
void RunSteps(Uploads& uploads, const std::vector<Step>& steps) {
  // Holding the pointers here keeps each client alive until its kGone step or the end of the
  // script, so an upload left open still belongs to a live client when another letter's step
  // arrives.
  std::map<char, std::shared_ptr<UploadClient>> clients;
  for (const Step& s : steps) {
    // A reference to the map's slot: kGone empties the slot itself, and a later step of the same
    // letter would make a new client.
    auto& c = clients[s.who];
    if (!c) {
      const bool lasting = s.who >= 'A' && s.who <= 'Z';
      c = uploads.NewClient(std::string("10.0.0.") + s.who, "tcp", lasting);
    }
    switch (s.what) {
      case Step::kPiece:
        uploads.AppendBuffer(c.get(), std::string(1, s.who));
        break;
      case Step::kText:
        uploads.AppendString(c.get(), std::u16string(1, s.who));
        break;
      case Step::kZero:
        uploads.ZeroBuffer(c.get());
        break;
      case Step::kStore:
        // The bytes are dropped because these scripts check only the count; what matters is that a
        // store ends the upload being watched.
        uploads.StoreBuffer(c.get(), [](std::string) {});
        break;
      case Step::kGone:
        c.reset();
        break;
    }
  }
}

TEST(UploadsWatch, CountsEachUploadThatAnotherLiveClientMixesIntoOnce) {
  using S = Step;
  // In the script that expects 2, B's piece mixes into A's upload (1), A's store ends that upload,
  // B's next piece opens a new one, and A's piece mixes into it (2). In the last script B's piece
  // opens a byte upload of its own, and only B's text meets A's open text, which gives 1.
  const Script scripts[] = {
      {"another's piece amid an upload", {{'A', S::kPiece}, {'B', S::kPiece}}, 1},
      {"another's zeroing amid an upload", {{'A', S::kPiece}, {'B', S::kZero}}, 1},
      {"many pieces amid one upload count once",
       {{'A', S::kPiece}, {'B', S::kPiece}, {'B', S::kPiece}, {'A', S::kPiece}, {'B', S::kZero}},
       1},
      {"a new upload after the store counts again",
       {{'A', S::kPiece}, {'B', S::kPiece}, {'A', S::kStore}, {'B', S::kPiece}, {'A', S::kPiece}},
       2},
      {"one after another does not mix",
       {{'A', S::kZero}, {'A', S::kPiece}, {'A', S::kStore}, {'B', S::kZero}, {'B', S::kPiece}},
       0},
      {"a store by another client is no piece",
       {{'A', S::kPiece}, {'B', S::kStore}, {'A', S::kStore}},
       0},
      {"a client gone leaves its upload to the next (a connection per call)",
       {{'A', S::kPiece}, {'A', S::kGone}, {'B', S::kPiece}, {'B', S::kStore}},
       0},
      {"requests naming no session are one client",
       {{'x', S::kPiece}, {'y', S::kPiece}, {'x', S::kStore}},
       0},
      {"but mix with a session's or connection's upload", {{'x', S::kPiece}, {'A', S::kPiece}}, 1},
      {"text and bytes are watched apart", {{'A', S::kText}, {'B', S::kPiece}, {'B', S::kText}}, 1},
  };
  for (const Script& s : scripts) {
    Uploads shared;
    RunSteps(shared, s.steps);
    EXPECT_EQ(shared.interleavings(), s.interleavings) << s.name;
    // A second object, so that its count starts at zero and owes nothing to the shared run.
    Uploads own(Uploads::Options{AccumulatorMode::kClient});
    RunSteps(own, s.steps);
    EXPECT_EQ(own.interleavings(), 0u) << s.name << ", per client";
  }
}

TEST(Uploads, PiecesGatherInTheCallersOwnPairAndGoWithTheClient) {
  Uploads uploads(Uploads::Options{AccumulatorMode::kClient});
  auto a = uploads.NewClient("a", "tcp");
  auto b = uploads.NewClient("b", "rest");
  // Not lasting, so even in per-client mode its pieces go to the process's pair, where those of a
  // null client land too.
  auto none = uploads.NewClient("n", "rest", false);
  uploads.AppendBuffer(a.get(), "A1");
  uploads.AppendBuffer(b.get(), "B1");
  uploads.AppendBuffer(none.get(), "N1");
  uploads.AppendBuffer(nullptr, "N2");  // a caller not told apart
  uploads.AppendBuffer(a.get(), "A2");
  // Drops B1 alone: A1A2 and the process's N1N2 must come through untouched.
  uploads.ZeroBuffer(b.get());
  uploads.AppendBuffer(b.get(), "B2");
  std::vector<std::string> stored;
  auto store = [&](std::string bytes) { stored.push_back(std::move(bytes)); };
  // Storing hands over the bytes but leaves them in the accumulator, which is why the sizes
  // checked below are still 4, 4 and 2.
  for (UploadClient* c : {a.get(), b.get(), none.get()}) uploads.StoreBuffer(c, store);
  EXPECT_EQ(stored, (std::vector<std::string>{"A1A2", "B2", "N1N2"}));

  auto held = [&] {
    std::map<std::string, std::pair<size_t, size_t>> by_scope;
    for (const Uploads::Held& h : uploads.HeldByScope())
      by_scope[h.scope] = {h.accumulators, h.bytes};
    return by_scope;
  };
  using Held = std::map<std::string, std::pair<size_t, size_t>>;
  EXPECT_EQ(held(),
            (Held{{"process", {1, 4}}, {"tcp", {1, 4}}, {"rest", {1, 2}}, {"tunnel", {0, 0}}}));
  // The process's 4 bytes outlive both clients, since no single client owns that pair.
  a.reset();
  b.reset();
  EXPECT_EQ(held(),
            (Held{{"process", {1, 4}}, {"tcp", {0, 0}}, {"rest", {0, 0}}, {"tunnel", {0, 0}}}));
}

TEST(Uploads, APieceBeyondTheTotalIsRefusedAndChangesNoAccumulator) {
  // The last number is the total for all accumulators together. The three pieces below fill it
  // exactly: 8 + 2 + 2 = 12, so even one more byte must be refused.
  Uploads uploads(Uploads::Options{AccumulatorMode::kClient, 8, 12});
  auto a = uploads.NewClient("a", "tcp");
  auto b = uploads.NewClient("b", "tcp");
  auto c = uploads.NewClient("c", "tunnel");
  uploads.AppendBuffer(a.get(), "aaaaaaaa");
  uploads.AppendString(b.get(), u"b");  // two bytes
  uploads.AppendBuffer(b.get(), "bb");
  struct Case {
    UploadClient* who;
    bool text;
    const char* error;
  } cases[] = {
      {b.get(), false, "ERangeError: Range check error"},
      {b.get(), true, "EOutOfMemory: Out of memory"},
      {c.get(), false, "ERangeError: Range check error"},  // a first piece, too
      {nullptr, true, "EOutOfMemory: Out of memory"},      // and the process's pair
  };
  std::vector<std::string> stored;
  // A client with no bytes gathered gets no callback, so c adds no entry until its piece is
  // accepted, and neither does a once it is zeroed.
  auto snapshot = [&] {
    stored.clear();
    for (UploadClient* who : {a.get(), b.get(), c.get()}) {
      uploads.StoreBuffer(who, [&](std::string bytes) { stored.push_back(bytes); });
    }
    return stored;
  };
  // Each case starts from the same full 12 bytes, because the refusal before it changed nothing.
  // Text and bytes fail with different exceptions for the same cap.
  for (const Case& k : cases) {
    EXPECT_EQ(Failure([&] {
                if (k.text) {
                  uploads.AppendString(k.who, u"xy");
                } else {
                  uploads.AppendBuffer(k.who, "xy");
                }
              }),
              k.error);
    EXPECT_EQ(snapshot(), (std::vector<std::string>{"aaaaaaaa", "bb"}));
  }
  // Looks up the tunnel scope, c's, by position, so it relies on the order in which HeldByScope
  // lists the scopes.
  EXPECT_EQ(uploads.HeldByScope()[3].accumulators, 0u) << "the refused first piece kept a pair";
  // Zeroing gives 8 bytes back to the total: 4 remain held, and c's two make 6 of 12.
  uploads.ZeroBuffer(a.get());
  uploads.AppendBuffer(c.get(), "xy");  // room again
  EXPECT_EQ(snapshot(), (std::vector<std::string>{"bb", "xy"}));
}

}  // namespace
