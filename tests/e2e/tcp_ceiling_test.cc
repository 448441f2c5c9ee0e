// The one memory ceiling of the TCP/IP requests, with the real program: many connections each in
// the middle of a large message, and large values decoded at once. Whoever finds no room is
// refused with a clear error and closed, the others are served, nothing is stored twice, and the
// program's resident memory stays within the ceiling and what the README says it holds beyond.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "dataset/data_packet.h"
#include "dataset/packet_values.h"
#include "dataset/packet_writer.h"
#include "e2e/program_test.h"
#include "support/dbx_client.h"
#include "support/sandbox.h"
#include "support/server_process.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
using testing_support::DbxClient;
using testing_support::DbxResult;
using testing_support::ServerProcess;

constexpr size_t kMiB = size_t{1} << 20;
/// The ceiling the program is given: small, so that a handful of clients fill it.
constexpr size_t kCeiling = 96 * kMiB;
/// What TCP/IP clients may hold beyond the ceiling, as the README's "Sizing the memory" states
/// it: read buffers of 16 KiB and what the allocator keeps of freed small blocks.
constexpr size_t kBeyondCeiling = 64 * kMiB;
/// What a served call holds outside the ceiling, one at a time, in a value's bytes: the
/// accumulator it fills, the copy its store takes, the database link's buffer for the row.
constexpr size_t kServedCallValues = 4;
/// Built with the address or thread checker, the program keeps shadow memory beside every byte
/// and holds freed blocks back for a while, so its resident memory says nothing of what it
/// holds; there only who is served and what is stored are checked.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kResidentMemoryTells = false;
#else
constexpr bool kResidentMemoryTells = true;
#endif
const std::string kRefusal = "The server holds as much of its clients' requests as it may";

long StatusKb(pid_t pid, const char* key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  const std::string prefix = std::string(key) + ":";
  while (std::getline(f, line)) {
    if (line.rfind(prefix, 0) == 0) return std::stol(line.substr(prefix.size()));
  }
  return -1;
}

/// A client's bytes to the server, held back from byte `gate` on until the test lets them go.
/// While held it watches for the server's answer: a refusal that comes meanwhile ends the
/// sending, and the client reads the refusal as its reply.
class GatedChannel : public testing_support::DbxChannel {
 public:
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    std::atomic<int> waiting{0};  ///< channels that reached their gate
    bool open = false;
    void Open() {
      {
        std::lock_guard lock(mu);
        open = true;
      }
      cv.notify_all();
    }
  };

  GatedChannel(uint16_t port, Gate& gate) : inner_(client::TcpChannel(port)), gate_(gate) {}

  /// Holds back what comes `bytes` after what has been written so far.
  void Arm(size_t bytes) { at_ = written_ + bytes; }

  void Write(std::string_view bytes) override {
    if (ended_) return;
    try {
      const size_t before = written_ >= at_ ? bytes.size() : std::min(bytes.size(), at_ - written_);
      inner_->Write(bytes.substr(0, before));
      written_ += before;
      if (before == bytes.size() && written_ != at_) return;
      if (!counted_) Hold();
      if (ended_ || before == bytes.size()) return;
      inner_->Write(bytes.substr(before));
      written_ += bytes.size() - before;
    } catch (const std::exception&) {
      // The server closed the connection while we sent: what it said before is the reply.
      End();
    }
  }

  bool Read(std::string& out, std::chrono::steady_clock::time_point deadline) override {
    if (!stash_.empty()) {
      out += stash_;
      stash_.clear();
      return true;
    }
    return inner_->Read(out, deadline);
  }

 private:
  /// Waits at the gate until it opens, or until the server answers.
  void Hold() {
    counted_ = true;
    ++gate_.waiting;
    std::unique_lock lock(gate_.mu);
    while (!gate_.open) {
      lock.unlock();
      // Anything the server says before the rest is sent is its refusal (or its end).
      try {
        if (!inner_->Read(stash_, std::chrono::steady_clock::now() + 20ms) || !stash_.empty()) {
          ended_ = true;
          return;
        }
      } catch (const std::runtime_error&) {
        // Nothing yet.
      }
      lock.lock();
    }
  }
  void End() {
    ended_ = true;
    if (!counted_) {
      counted_ = true;
      ++gate_.waiting;
    }
  }

  std::unique_ptr<testing_support::DbxChannel> inner_;
  Gate& gate_;
  size_t at_ = SIZE_MAX;
  size_t written_ = 0;
  /// Set once this channel has told its gate it waits (or will send no more).
  bool counted_ = false;
  /// Set once the server answered or closed before the rest was sent: nothing more is sent.
  bool ended_ = false;
  std::string stash_;
};

class TcpCeiling : public e2e::ProgramTest {
 protected:
  /// A delta of the pictures table inserting the row (`key`, `picture`).
  std::string InsertDelta(int key, const std::string& picture) {
    std::lock_guard lock(columns_mutex_);
    if (columns_.empty()) columns_ = admin_->ReadTable("pictures").columns;
    dataset::DataPacket p = dataset::TablePacket(columns_);
    p.properties.push_back(dataset::Property::MakeInteger("DATASET_DELTA", 1, 4, 1));
    dataset::AppendRow(p, columns_, {int64_t{key}, picture}, dataset::record_status::kInserted);
    return dataset::WritePacket(p);
  }

  static void SetUpTestSuite() {
    server_ =
        new ServerProcess("[limits]\ntcp_max_buffered_total_bytes = " + std::to_string(kCeiling) +
                          // Each case fills the ceiling from one address: no pause after a
                          // refusal, so that the next client is served.
                          "\ntcp_refused_pause_max_seconds = 0"
                          "\n[uploads]\naccumulators = client\n");
  }
  void SetUp() override { ResetTable({}); }

  std::mutex columns_mutex_;
  std::vector<db::Column> columns_;
};

// Each case: `clients` connections each send one value of `value_bytes` (a stream gathered for
// GlobalBufferToMySQL, a variant stored by DataInsert, or a delta inserting it as a row) and stop
// at `gate_at` of it. Once all have reached that point (or been refused there), they are let go,
// one at a time or all at once. Every client is either served, its row stored once, or refused with
// the error and closed, with no row; afterwards the whole ceiling is free again.
TEST_F(TcpCeiling, ThoseThatFindNoRoomAreRefusedAndClosedTheOthersServedNothingStoredTwice) {
  enum class Kind {
    kStream,   ///< GetstreamByPackets, then GlobalBufferToMySQL
    kVariant,  ///< DataInsert of a byte array
    kDelta,    ///< AS_ApplyUpdates of a delta inserting one row, then ApplyUpdates
  };
  struct Case {
    const char* what;
    Kind kind;
    int clients;
    size_t value_bytes;
    double gate_at;     ///< the share of the message sent before the gate
    bool one_by_one;    ///< let the clients go one after another, else all at once
    int least_served;   ///< at least this many clients are served...
    int least_refused;  ///< ... and at least this many refused
  };
  // A stream's call is charged its bytes and what the connection holds (twice what it gathered,
  // and the message's block); a variant's (a delta is one), 16 times its bytes and 4 MiB besides.
  const Case cases[] = {
      // Each holds about 16 MiB at the gate, so about six fit and the rest are refused there;
      // let go one by one, each is served once the others leave it room, the last one alone.
      {"connections each in the middle of a message", Kind::kStream, 16, 12 * kMiB, 0.5, true, 1,
       1},
      // Each call takes about 62 MiB: the first to finish is served, others beside it refused.
      {"large variants decoded at once", Kind::kVariant, 4, 3 * kMiB, 0.999, false, 1, 0},
      {"large deltas applied at once", Kind::kDelta, 4, 3 * kMiB, 0.999, false, 1, 0},
      // A call that could never fit, alone or not.
      {"a variant larger than the ceiling allows", Kind::kVariant, 1, 6 * kMiB, 0.5, false, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ResetTable({});
    const long rss_before_kb = StatusKb(server_->pid(), "VmRSS");
    { std::ofstream(("/proc/" + std::to_string(server_->pid()) + "/clear_refs").c_str()) << "5"; }
    struct Outcome {
      bool served = false;
      bool refused = false;
      bool closed = false;
      std::string other;
    };
    std::vector<Outcome> outcomes(c.clients);
    std::vector<std::unique_ptr<GatedChannel::Gate>> gates;
    for (int i = 0; i < c.clients; ++i) gates.push_back(std::make_unique<GatedChannel::Gate>());
    std::vector<std::thread> threads;
    for (int i = 0; i < c.clients; ++i) {
      threads.emplace_back([&, i] {
        Outcome& o = outcomes[i];
        try {
          // A block as large as the value, so that it travels in one message.
          const int buffer_kb = static_cast<int>(c.value_bytes / 1024) + 64;
          auto channel = std::make_unique<GatedChannel>(server_->tcp_port(), *gates[i]);
          GatedChannel* gated = channel.get();
          DbxClient client(std::move(channel), 60s);
          client.Start(buffer_kb);
          auto command =
              client.Prepare(c.kind == Kind::kStream    ? "TServerMethods1.GetstreamByPackets"
                             : c.kind == Kind::kVariant ? "TServerMethods1.DataInsert"
                                                        : "TServerMethods1.AS_ApplyUpdates");
          if (!command.ok()) {
            o.other = "prepare: " + command.error.message;
            return;
          }
          const char fill = static_cast<char>('A' + i);
          std::string bytes(c.value_bytes, fill);
          const size_t gate_at = static_cast<size_t>(c.value_bytes * c.gate_at);
          // The gate counts from the execute on.
          gated->Arm(gate_at);
          DbxResult r;
          if (c.kind == Kind::kStream) {
            r = client.Execute(command,
                               {datasnap::Stream{bytes}, static_cast<int64_t>(c.value_bytes)});
            if (r.ok) r = client.Call("TServerMethods1.GlobalBufferToMySQL", {});
          } else if (c.kind == Kind::kVariant) {
            r = client.Execute(command, {rtl::OleVariant::ByteArray(bytes)});
          } else {
            r = client.Execute(command,
                               {rtl::Text(u"DataSetProvider1"),
                                rtl::OleVariant::ByteArray(InsertDelta(100 + i, bytes)), int64_t{0},
                                datasnap::Value{}, rtl::OleVariant::Empty(), datasnap::Value{}});
            if (r.ok && std::get<int64_t>(r.values.at(3)) != 0) {
              o.other = "the delta was not applied";
              return;
            }
            // The copy has the row; this sends it to MySQL.
            if (r.ok) r = client.Call("TServerMethods1.ApplyUpdates", {});
          }
          if (r.ok) {
            o.served = true;
          } else if (r.error.message.find(kRefusal) != std::string::npos) {
            o.refused = true;
            o.closed = client.ServerClosed(10s);
          } else {
            o.other = r.error.message;
          }
        } catch (const std::exception& e) {
          o.other = e.what();
        }
      });
    }
    ASSERT_TRUE(testing_support::Eventually(
        [&] {
          int at = 0;
          for (auto& g : gates) at += g->waiting.load();
          return at == c.clients;
        },
        60s));
    if (c.one_by_one) {
      for (int i = 0; i < c.clients; ++i) {
        gates[i]->Open();
        threads[i].join();
      }
    } else {
      for (auto& g : gates) g->Open();
      for (auto& t : threads) t.join();
    }
    const long peak_kb = StatusKb(server_->pid(), "VmHWM");

    int served = 0, refused = 0;
    for (int i = 0; i < c.clients; ++i) {
      const Outcome& o = outcomes[i];
      EXPECT_TRUE(o.other.empty()) << "client " << i << ": " << o.other;
      if (o.refused) {
        EXPECT_TRUE(o.closed) << "client " << i << " was refused but not closed";
      }
      served += o.served;
      refused += o.refused;
    }
    EXPECT_EQ(served + refused, c.clients);
    EXPECT_GE(served, c.least_served);
    EXPECT_GE(refused, c.least_refused);

    // One row for each client served, none for a refused one; none twice.
    std::map<char, int> rows;
    for (const auto& [key, picture] : testing_support::ReadPictures(*admin_)) {
      ASSERT_TRUE(picture.has_value());
      ASSERT_FALSE(picture->empty());
      ++rows[picture->back()];
    }
    for (int i = 0; i < c.clients; ++i) {
      const char fill = static_cast<char>('A' + i);
      EXPECT_EQ(rows[fill], outcomes[i].served ? 1 : 0) << "client " << i;
    }

    // Within the ceiling and the allowance, in resident memory.
    const long grown_kb = peak_kb - rss_before_kb;
    std::printf("[ %s: %d served, %d refused; resident %ld MiB before, peak %ld MiB ]\n", c.what,
                served, refused, rss_before_kb / 1024, peak_kb / 1024);
    if (kResidentMemoryTells) {
      EXPECT_LE(static_cast<size_t>(std::max(0L, grown_kb)) * 1024,
                kCeiling + kBeyondCeiling + kServedCallValues * c.value_bytes)
          << "grew by " << grown_kb / 1024 << " MiB";
    }

    // The room comes back: a client needing most of the ceiling is served.
    DbxClient after(server_->tcp_port(), 60s);
    after.Start(static_cast<int>(kCeiling / 4 / 1024) + 64);
    DbxResult r = after.Call(
        "TServerMethods1.GetstreamByPackets",
        {datasnap::Stream{std::string(kCeiling / 4, 'z')}, static_cast<int64_t>(kCeiling / 4)});
    EXPECT_TRUE(r.ok) << r.error.message;
  }
}

}  // namespace
