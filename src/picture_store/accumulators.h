#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "rtl/ansi_code_page.h"

namespace picture_store {

/// What several accumulators hold together, kept as they change: the bytes against a cap (a
/// text's characters count kTextCharacterBytes each), the pairs, the buffers' bytes and the
/// texts' characters. Thread-safe; it must outlive the accumulators that report to it.
class AccumulatorTally {
 public:
  /// `cap`: the bytes all of them may hold together.
  explicit AccumulatorTally(size_t cap = SIZE_MAX) : cap_(cap) {}
  AccumulatorTally(const AccumulatorTally&) = delete;
  AccumulatorTally& operator=(const AccumulatorTally&) = delete;

  /// Counts `bytes` more unless that goes beyond the cap; false then, and nothing is counted.
  bool Take(size_t bytes);
  void Give(size_t bytes) { held_.fetch_sub(bytes, std::memory_order_relaxed); }
  size_t held() const { return held_.load(std::memory_order_relaxed); }
  size_t cap() const { return cap_; }

 private:
  std::atomic<size_t> held_{0};
  const size_t cap_;
};

/// Two upload accumulators, one for text and one for bytes, and the one lock that guards them.
/// With the default settings the server container makes one pair and every module instance of
/// every connection uses it; pieces from different clients land in the same accumulator, in the
/// order their calls take the lock. With accumulators kept per client, each client has a pair.
class Accumulators {
 public:
  /// The largest 32-bit signed length: the most bytes (or code units) an accumulator holds.
  static constexpr size_t kMaxLength = INT32_MAX;

  /// The cap a server's pair has unless configured: what a deployment gets by default.
  static constexpr size_t kDefaultMaxBytes = size_t{256} << 20;
  /// What a character of the text counts against a cap in bytes: one UTF-16 code unit.
  static constexpr size_t kTextCharacterBytes = 2;

  /// `max_length` caps each accumulator: bytes for the buffer, characters for the text.
  explicit Accumulators(size_t max_length = kMaxLength) : max_length_(max_length) {}
  /// The same, with what the pair holds counted in `total` (which caps every pair counted there
  /// together: a piece beyond it is refused as one beyond `max_length`) and in `scope`. Either
  /// may be null.
  Accumulators(size_t max_bytes, AccumulatorTally* total, AccumulatorTally* scope);
  /// Gives back what it still holds to the tallies.
  ~Accumulators();
  Accumulators(const Accumulators&) = delete;
  Accumulators& operator=(const Accumulators&) = delete;

  /// Caps each accumulator at `bytes` (the text at half as many characters, two bytes each).
  /// What they already hold stays.
  void SetMaxBytes(size_t bytes);

  void ZeroString();
  /// Adds `piece` at the end of the text. Beyond max_length, or when memory runs out,
  /// fails with EOutOfMemory and leaves the text as it was.
  void AppendString(std::u16string_view piece);
  /// If the text is not empty, takes its text out and calls `store` with it, without holding
  /// the lock meanwhile, so other clients' pieces keep coming (they start the next text).
  /// When `store` throws, the text goes back in front of whatever came since, unless the text
  /// was emptied meanwhile.
  void StoreString(const std::function<void(std::u16string_view)>& store);

  void ZeroBuffer();
  /// Adds `piece` at the end of the buffer, keeping the bytes it is given (a piece moved in is
  /// not copied). Beyond max_length it fails with ERangeError, when memory runs out with
  /// EOutOfMemory; either way the buffer is as it was.
  void AppendBuffer(rtl::Bytes piece);
  /// If the buffer is not empty, calls `store` with its bytes as they stand at this moment;
  /// the lock is held only to take that snapshot, not while `store` runs. The buffer is
  /// never changed here; only ZeroBuffer empties it.
  void StoreBuffer(const std::function<void(std::string)>& store);

  /// What each holds right now: the buffer's bytes, the text's characters.
  size_t buffer_bytes() const;
  size_t text_characters() const;

  /// Copies of the contents, for tests.
  rtl::Text StringContents() const;
  rtl::Bytes BufferContents() const;

 private:
  /// Counts `bytes` in the tallies, or returns false and counts nothing. Called under the lock.
  bool Charge(size_t bytes);
  /// Gives `bytes` back to the tallies.
  void Refund(size_t bytes);

  /// Cap on each accumulator's length, in bytes (buffer) and characters (text).
  size_t max_length_;
  size_t max_text_length_ = max_length_;
  /// Guards both accumulators; never taken again by code that runs under it.
  mutable std::mutex mutex_;
  /// Payload text gathered by BuildGlobalString since it was last emptied.
  rtl::Text text_;
  /// Counts ZeroString calls, so a failed store knows whether its text may go back.
  uint64_t string_zeroed_ = 0;
  /// Bytes gathered by GetstreamByPackets since it was last emptied, as the pieces came: a
  /// snapshot shares them instead of copying the whole buffer under the lock.
  std::vector<std::shared_ptr<const rtl::Bytes>> bytes_;
  size_t buffer_size_ = 0;
  /// Where the held bytes are counted: every pair's cap, and the pair's scope; null: nowhere.
  AccumulatorTally* total_ = nullptr;
  AccumulatorTally* scope_ = nullptr;
};

}  // namespace picture_store
