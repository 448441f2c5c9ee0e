/*
 * Routes upload calls to the accumulators they gather in and keeps the tallies of pairs per scope.
 * In process mode everybody uses one shared pair, and Watch follows whose upload is under way
 * there. In client mode PairOf picks the caller's own pair, which the first piece creates and
 * which goes with the client. Pieces and zeroings in process mode change the pair and report to
 * Watch under one hold of watch_mutex_, so the watch sees them in the order they land.
 */
#include "picture_store/uploads.h"

#include <algorithm>
#include <string>
#include <utility>

namespace picture_store {
namespace {

// The search starts at 1, so "tcp" gives 1 and "tunnel" gives 3, while "process" or an unknown
// name falls back to 0.
size_t ScopeIndex(std::string_view scope) {
  for (size_t i = 1; i < Uploads::kScopeCount; ++i) {
    if (scope == Uploads::kScopes[i]) return i;
  }
  return 0;
}

spdlog::logger& UploadLog() {
  static spdlog::logger& log = logging::Get("call");
  return log;
}

}  // namespace

const char* ModeName(AccumulatorMode mode) {
  return mode == AccumulatorMode::kClient ? "client" : "process";
}

UploadClient::UploadClient(Uploads& uploads, std::string address, size_t scope, bool lasting)
    : uploads_(uploads), address_(std::move(address)), scope_(scope), lasting_(lasting) {}

UploadClient::~UploadClient() {
  // Gone with its client: nothing can reach the pair any more (a call holds its own reference
  // while it runs).
  if (own_) uploads_.pairs_[scope_].fetch_sub(1, std::memory_order_relaxed);
}

// Creation happens under the lock, so two first pieces arriving at once share one pair and count
// it once. The returned reference keeps the pair alive after the lock is released; it is null when
// there is no pair and `make` is false.
std::shared_ptr<Accumulators> UploadClient::Own(bool make) {
  std::lock_guard lock(mutex_);
  if (!own_ && make) {
    own_ = std::make_shared<Accumulators>(uploads_.options_.accumulator_bytes, &uploads_.total_,
                                          &uploads_.scopes_[scope_]);
    uploads_.pairs_[scope_].fetch_add(1, std::memory_order_relaxed);
  }
  return own_;
}

void UploadClient::DropIfEmpty(const std::shared_ptr<Accumulators>& pair) {
  std::lock_guard lock(mutex_);
  // The comparison matters twice: another call may already have dropped this pair, and a caller
  // without a session passes the process's pair, which is never its own. Either way the tally must
  // not be lowered. A pair that another call has since filled stays too.
  if (own_ != pair || own_->buffer_bytes() != 0 || own_->text_characters() != 0) return;
  own_.reset();
  uploads_.pairs_[scope_].fetch_sub(1, std::memory_order_relaxed);
}

// With accumulator_bytes at 100 and total_bytes at 0, the total cap is 4 × 100 = 400. process_
// takes the addresses of total_ and scopes_[0], so those must stay declared before it.
Uploads::Uploads(Options options)
    : options_(options),
      total_(options.total_bytes != 0 ? options.total_bytes
                                      : kDefaultTotalFactor * options.accumulator_bytes),
      process_(options.accumulator_bytes, &total_, &scopes_[0]),
      sessionless_(std::make_shared<UploadClient>(*this, std::string(), 0, false)) {
  // The process's pair exists from the start, whichever mode is chosen.
  pairs_[0] = 1;
}

std::shared_ptr<UploadClient> Uploads::NewClient(std::string address, std::string_view scope,
                                                 bool lasting) {
  return std::make_shared<UploadClient>(*this, std::move(address), ScopeIndex(scope), lasting);
}

// Null comes back only for a lasting client in client mode that has no pair yet, and only when
// `make` is false. Callers that pass true may use the result unchecked.
std::shared_ptr<Accumulators> Uploads::PairOf(UploadClient* caller, bool make) {
  if (options_.mode == AccumulatorMode::kClient && caller && caller->lasting()) {
    return caller->Own(make);
  }
  // Not owned: the process's pair lives as long as this object.
  return std::shared_ptr<Accumulators>(std::shared_ptr<Accumulators>(), &process_);
}

// The caller must hold watch_mutex_. Example: A's piece begins an upload, B's piece then counts
// one interleaving, B's next piece counts nothing, and A's store ends the upload.
void Uploads::Watch(Kind kind, Event event, UploadClient* caller) {
  if (options_.mode != AccumulatorMode::kProcess || !caller) return;
  // The requests that name no session are one client: nothing tells them apart.
  UploadClient* who = caller->lasting() ? caller : sessionless_.get();
  Under& under = under_[static_cast<size_t>(kind)];
  // The strong reference keeps the owner alive through the comparison of pointers below.
  const std::shared_ptr<UploadClient> owner = under.owner.lock();
  if (!owner) {
    // None under way, or its client is gone: a piece begins one.
    under = Under{};
    if (event == Event::kPiece) {
      under.owner = who->weak_from_this();
      // Taken from the caller, not from `who`: the client standing in for sessionless requests has
      // an empty address.
      under.owner_address = caller->address();
    }
    return;
  }
  if (owner.get() == who) {
    if (event == Event::kStore) under = Under{};  // the upload is done
    return;
  }
  // Another client's store neither counts nor ends the owner's upload.
  if (event == Event::kStore || under.counted) return;
  under.counted = true;
  ++interleavings_;
  spdlog::logger& log = UploadLog();
  // Checked after counting, so interleavings() does not depend on the log level, and before the
  // message is formatted.
  if (!log.should_log(spdlog::level::warn)) return;
  const std::string line = fmt::format(
      "uploads mix: a {} from {} landed in the {} upload under way from {}; [uploads] "
      "accumulators = client keeps each connection's and session's pieces apart",
      event == Event::kPiece ? "piece" : "zeroing",
      caller->address().empty() ? "-" : logging::Printable(caller->address()), KindName(kind),
      under.owner_address.empty() ? "-" : logging::Printable(under.owner_address));
  logging::Throttled(log, spdlog::level::warn, warnings_, line);
}

void Uploads::ZeroString(UploadClient* caller) {
  if (options_.mode == AccumulatorMode::kProcess) {
    std::lock_guard lock(watch_mutex_);
    Watch(Kind::kText, Event::kZero, caller);
    process_.ZeroString();
    return;
  }
  // Zeroing creates no pair: a client that has none has nothing to clear.
  if (auto pair = PairOf(caller, false)) pair->ZeroString();
}

void Uploads::AppendString(UploadClient* caller, std::u16string_view piece) {
  if (options_.mode == AccumulatorMode::kProcess) {
    std::lock_guard lock(watch_mutex_);
    process_.AppendString(piece);  // a refused piece lands nowhere
    Watch(Kind::kText, Event::kPiece, caller);
    return;
  }
  auto pair = PairOf(caller, true);
  try {
    pair->AppendString(piece);
  } catch (...) {
    // Without this, a client whose first piece was refused would keep an empty pair that still
    // counts in its scope.
    if (caller) caller->DropIfEmpty(pair);
    throw;
  }
}

void Uploads::StoreString(UploadClient* caller,
                          const std::function<void(std::u16string_view)>& store) {
  if (options_.mode == AccumulatorMode::kProcess) {
    {
      // The lock covers the watch only. `store` may do slow database work, and watch_mutex_ is not
      // held while it runs.
      std::lock_guard lock(watch_mutex_);
      Watch(Kind::kText, Event::kStore, caller);
    }
    process_.StoreString(store);
    return;
  }
  // A client with no pair gets no call of `store`, so no row is added.
  if (auto pair = PairOf(caller, false)) pair->StoreString(store);
}

void Uploads::ZeroBuffer(UploadClient* caller) {
  if (options_.mode == AccumulatorMode::kProcess) {
    std::lock_guard lock(watch_mutex_);
    Watch(Kind::kBuffer, Event::kZero, caller);
    process_.ZeroBuffer();
    return;
  }
  if (auto pair = PairOf(caller, false)) pair->ZeroBuffer();
}

void Uploads::AppendBuffer(UploadClient* caller, rtl::Bytes piece) {
  if (options_.mode == AccumulatorMode::kProcess) {
    std::lock_guard lock(watch_mutex_);
    // Appended before Watch: if the piece is refused, the exception skips Watch, and no upload is
    // begun or counted for it.
    process_.AppendBuffer(std::move(piece));
    Watch(Kind::kBuffer, Event::kPiece, caller);
    return;
  }
  auto pair = PairOf(caller, true);
  try {
    pair->AppendBuffer(std::move(piece));
  } catch (...) {
    if (caller) caller->DropIfEmpty(pair);
    throw;
  }
}

void Uploads::StoreBuffer(UploadClient* caller, const std::function<void(std::string)>& store) {
  if (options_.mode == AccumulatorMode::kProcess) {
    {
      std::lock_guard lock(watch_mutex_);
      Watch(Kind::kBuffer, Event::kStore, caller);
    }
    process_.StoreBuffer(store);
    return;
  }
  if (auto pair = PairOf(caller, false)) pair->StoreBuffer(store);
}

// Each figure is read on its own without a common lock, so under load a scope's pair count and
// bytes may belong to slightly different moments.
std::vector<Uploads::Held> Uploads::HeldByScope() const {
  std::vector<Held> held;
  for (size_t i = 0; i < kScopeCount; ++i) {
    held.push_back({kScopes[i], pairs_[i].load(std::memory_order_relaxed), scopes_[i].held()});
  }
  return held;
}

uint64_t Uploads::interleavings() const {
  std::lock_guard lock(watch_mutex_);
  return interleavings_;
}

}  // namespace picture_store
