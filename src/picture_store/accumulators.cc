/*
 * Gathers uploaded text and bytes piece by piece under one mutex and hands the whole to a callback
 * that runs outside it. An append checks the pair's own length cap, then charges the tallies, and
 * only then grows the container, refunding the charge if that fails. The text is moved out for a
 * store and put back on failure, while the buffer is shared as a snapshot and stays. Held bytes
 * stay charged until the text is stored or emptied, the buffer is emptied, or the pair is
 * destroyed.
 */
#include "picture_store/accumulators.h"

#include <algorithm>
#include <new>

#include "rtl/exception.h"

namespace picture_store {
namespace {

[[noreturn]] void OutOfMemory() { throw rtl::Exception("EOutOfMemory", "Out of memory"); }

}  // namespace

// Reserves by compare-and-swap: a failed exchange reloads `held`, so the cap is checked again
// against the newest value. Subtracting from the cap keeps the sum from overflowing: with a cap of
// 100 and 90 held, 10 more pass and 11 are refused.
bool AccumulatorTally::Take(size_t bytes) {
  size_t held = held_.load(std::memory_order_relaxed);
  do {
    if (held > cap_ || bytes > cap_ - held) return false;
  } while (!held_.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
  return true;
}

Accumulators::Accumulators(size_t max_bytes, AccumulatorTally* total, AccumulatorTally* scope)
    : Accumulators() {
  SetMaxBytes(max_bytes);
  total_ = total;
  scope_ = scope;
}

Accumulators::~Accumulators() { Refund(buffer_size_ + text_.size() * kTextCharacterBytes); }

// Needs a scope whose cap is never reached: its answer is dropped, yet Refund later subtracts the
// same bytes from it.
bool Accumulators::Charge(size_t bytes) {
  if (total_ && !total_->Take(bytes)) return false;
  if (scope_) scope_->Take(bytes);  // a scope counts, the total caps
  return true;
}

void Accumulators::Refund(size_t bytes) {
  if (bytes == 0) return;
  if (total_) total_->Give(bytes);
  if (scope_) scope_->Give(bytes);
}

void Accumulators::SetMaxBytes(size_t bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  // 268435456 bytes allow 134217728 characters. A lowered cap may leave more held than allowed,
  // which the appends test for before they subtract.
  max_length_ = std::min(bytes, kMaxLength);
  max_text_length_ = std::min(bytes / kTextCharacterBytes, kMaxLength);
}

void Accumulators::ZeroString() {
  std::lock_guard<std::mutex> lock(mutex_);
  Refund(text_.size() * kTextCharacterBytes);
  text_.clear();
  text_.shrink_to_fit();
  ++string_zeroed_;
}

void Accumulators::AppendString(std::u16string_view piece) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (text_.size() > max_text_length_ || piece.size() > max_text_length_ - text_.size()) {
    OutOfMemory();
  }
  if (!Charge(piece.size() * kTextCharacterBytes)) OutOfMemory();
  try {
    text_.append(piece);  // strong guarantee: unchanged when the growth fails
  } catch (const std::bad_alloc&) {
    Refund(piece.size() * kTextCharacterBytes);
    OutOfMemory();
  } catch (const std::length_error&) {
    Refund(piece.size() * kTextCharacterBytes);
    OutOfMemory();
  }
}

void Accumulators::StoreString(const std::function<void(std::u16string_view)>& store) {
  rtl::Text text;
  uint64_t zeroed = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (text_.empty()) return;
    text = std::move(text_);
    // A moved-from string has unspecified contents, so it is reset before new pieces arrive.
    text_ = rtl::Text();
    zeroed = string_zeroed_;
  }
  // Taken out, the text still counts against the caps until it is stored or let go.
  const size_t taken = text.size() * kTextCharacterBytes;
  try {
    store(text);
  } catch (...) {
    std::lock_guard<std::mutex> lock(mutex_);
    bool back = false;
    // An unchanged count means no ZeroString ran during the store. "AB" put back before a later
    // "C" gives "ABC", and its charge stays, since the newer piece paid its own.
    if (string_zeroed_ == zeroed) {
      try {
        text += text_;
        text_ = std::move(text);
        back = true;
      } catch (const std::bad_alloc&) {
        // The text cannot be put back; what came since stays.
      }
    }
    if (!back) Refund(taken);
    throw;
  }
  Refund(taken);
}

void Accumulators::ZeroBuffer() {
  std::lock_guard<std::mutex> lock(mutex_);
  Refund(buffer_size_);
  bytes_.clear();
  bytes_.shrink_to_fit();
  buffer_size_ = 0;
}

void Accumulators::AppendBuffer(rtl::Bytes piece) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (buffer_size_ > max_length_ || piece.size() > max_length_ - buffer_size_) {
    throw rtl::Exception("ERangeError", "Range check error");
  }
  // Read before the move below empties the piece.
  const size_t size = piece.size();
  if (!Charge(size)) throw rtl::Exception("ERangeError", "Range check error");
  try {
    bytes_.push_back(std::make_shared<const rtl::Bytes>(std::move(piece)));
    buffer_size_ += size;
  } catch (const std::bad_alloc&) {
    Refund(size);
    OutOfMemory();
  } catch (const std::length_error&) {
    Refund(size);
    OutOfMemory();
  }
}

namespace {

rtl::Bytes Join(const std::vector<std::shared_ptr<const rtl::Bytes>>& pieces, size_t size) {
  rtl::Bytes out;
  try {
    out.reserve(size);
    for (const auto& p : pieces) out += *p;
  } catch (const std::bad_alloc&) {
    throw rtl::Exception("EOutOfMemory", "Out of memory");
  }
  return out;
}

}  // namespace

void Accumulators::StoreBuffer(const std::function<void(std::string)>& store) {
  std::vector<std::shared_ptr<const rtl::Bytes>> snapshot;
  size_t size = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (buffer_size_ == 0) return;
    // Copies only the shared pointers; a ZeroBuffer during the store drops the buffer's references
    // while the snapshot keeps the pieces alive.
    snapshot = bytes_;
    size = buffer_size_;
  }
  store(Join(snapshot, size));
}

size_t Accumulators::buffer_bytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return buffer_size_;
}

size_t Accumulators::text_characters() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return text_.size();
}

rtl::Text Accumulators::StringContents() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return text_;
}

rtl::Bytes Accumulators::BufferContents() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return Join(bytes_, buffer_size_);
}

}  // namespace picture_store
