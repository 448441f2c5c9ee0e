#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "logging/log.h"
#include "picture_store/accumulators.h"

namespace picture_store {

class Uploads;

/// Where the pieces of an upload gather: in the one pair of the process, which every client
/// shares (the default), or in a pair of each client's own.
enum class AccumulatorMode { kProcess, kClient };

/// "process" or "client", as the settings spell them.
const char* ModeName(AccumulatorMode mode);

/// How a server's uploads gather (Uploads::Options).
struct UploadOptions {
  AccumulatorMode mode = AccumulatorMode::kProcess;
  /// What each accumulator may hold (a text's characters count two bytes each).
  size_t accumulator_bytes = Accumulators::kDefaultMaxBytes;
  /// What every accumulator may hold together; 0: Uploads::kDefaultTotalFactor ×
  /// accumulator_bytes.
  size_t total_bytes = 0;
};

/// One client of the upload methods as the server tells clients apart (a TCP/IP connection, a
/// tunnel session, a REST session), and its own pair once it has sent a piece with accumulators
/// kept per client. Made by Uploads::NewClient for each client that calls the picture class, kept
/// with the client, and gone with it: its pair goes then, and what the pair held is given back.
/// Thread-safe (calls of one REST session may run at once).
class UploadClient : public std::enable_shared_from_this<UploadClient> {
 public:
  UploadClient(Uploads& uploads, std::string address, size_t scope, bool lasting);
  ~UploadClient();
  UploadClient(const UploadClient&) = delete;
  UploadClient& operator=(const UploadClient&) = delete;

  const std::string& address() const { return address_; }
  /// False for a REST request that names no session: it gathers in the process's pair, and all
  /// such requests count as one client.
  bool lasting() const { return lasting_; }

 private:
  friend class Uploads;
  /// The client's own pair; made by the first piece when `make`.
  std::shared_ptr<Accumulators> Own(bool make);
  /// Lets go of the pair when it is `pair` and holds nothing (its first piece was refused).
  void DropIfEmpty(const std::shared_ptr<Accumulators>& pair);

  Uploads& uploads_;
  const std::string address_;
  /// Index of the client's scope in Uploads' tallies.
  const size_t scope_;
  const bool lasting_;
  /// Guards own_.
  std::mutex mutex_;
  std::shared_ptr<Accumulators> own_;
};

/// The upload accumulators of a server: the process's pair, every client's own pair with
/// accumulators kept per client, the cap on all of them together, and, with the process's pair
/// shared, the watch on uploads that mix. The six upload methods reach their pair here, naming
/// their caller (null: one the server does not tell apart, which uses the process's pair).
/// Thread-safe; it must outlive every UploadClient.
class Uploads {
 public:
  /// The total cap unless configured: this many times each accumulator's cap.
  static constexpr size_t kDefaultTotalFactor = 4;
  /// At most one warning of uploads that mix per this many seconds.
  static constexpr std::chrono::seconds kWarningInterval{10};

  using Options = UploadOptions;
  /// The scopes a pair is counted in: the process's, then one per kind of client.
  static constexpr const char* kScopes[] = {"process", "tcp", "rest", "tunnel"};
  static constexpr size_t kScopeCount = std::size(kScopes);

  explicit Uploads(Options options = {});
  Uploads(const Uploads&) = delete;
  Uploads& operator=(const Uploads&) = delete;

  /// A client, counted under `scope` (one of kScopes other than "process") and named by
  /// `address` in the warning of uploads that mix.
  std::shared_ptr<UploadClient> NewClient(std::string address, std::string_view scope,
                                          bool lasting = true);

  /// The six methods' accesses to the caller's pair (each as Accumulators says).
  void ZeroString(UploadClient* caller);
  void AppendString(UploadClient* caller, std::u16string_view piece);
  void StoreString(UploadClient* caller, const std::function<void(std::u16string_view)>& store);
  void ZeroBuffer(UploadClient* caller);
  void AppendBuffer(UploadClient* caller, rtl::Bytes piece);
  void StoreBuffer(UploadClient* caller, const std::function<void(std::string)>& store);

  AccumulatorMode mode() const { return options_.mode; }
  size_t total_bytes() const { return total_.cap(); }
  /// The process's pair.
  Accumulators& process() { return process_; }
  const Accumulators& process() const { return process_; }

  /// What one scope holds: its pairs and their bytes (characters counted two bytes each).
  struct Held {
    const char* scope;
    size_t accumulators;
    size_t bytes;
  };
  /// Every scope, in kScopes' order.
  std::vector<Held> HeldByScope() const;
  /// Pieces and zeroings from one client that landed in the process's pair amid another's
  /// upload (its first piece to its store), each upload counted once.
  uint64_t interleavings() const;

 private:
  friend class UploadClient;
  /// The pair `caller` gathers in: its own with accumulators per client, once it has one
  /// (made when `make`), else the process's; null when it has none and `make` is false.
  std::shared_ptr<Accumulators> PairOf(UploadClient* caller, bool make);

  /// The upload under way in one of the process's accumulators: whose first piece began it.
  struct Under {
    /// Null: none under way. Weak: a client gone (one sending each call over a new connection)
    /// leaves its upload to the next client without counting.
    std::weak_ptr<UploadClient> owner;
    std::string owner_address;
    /// Counted already: an upload is counted once.
    bool counted = false;
  };
  enum class Kind { kText = 0, kBuffer = 1 };
  static const char* KindName(Kind kind) { return kind == Kind::kText ? "text" : "byte"; }
  enum class Event { kPiece, kZero, kStore };
  /// Notes `event` of `caller` in the process's accumulator `kind`: counts and warns when it
  /// lands amid another live client's upload. Called before the pair changes.
  void Watch(Kind kind, Event event, UploadClient* caller);

  const Options options_;
  /// Every pair together, capped; and each scope's share.
  AccumulatorTally total_;
  AccumulatorTally scopes_[kScopeCount];
  /// Pairs alive per scope.
  std::atomic<size_t> pairs_[kScopeCount] = {};
  Accumulators process_;
  /// Stands for the requests that name no session, which the server does not tell apart.
  std::shared_ptr<UploadClient> sessionless_;

  /// Guards the watch; taken before the process's pair's lock.
  mutable std::mutex watch_mutex_;
  Under under_[2];
  uint64_t interleavings_ = 0;
  /// Holds the warnings back to one per kWarningInterval.
  logging::Throttle warnings_{1, kWarningInterval};
};

}  // namespace picture_store
