#include "picture_store/accumulators.h"

#include <algorithm>
#include <new>

#include "rtl/exception.h"

namespace picture_store {
namespace {

[[noreturn]] void OutOfMemory() { throw rtl::Exception("EOutOfMemory", "Out of memory"); }

}  // namespace

void Accumulators::SetMaxBytes(size_t bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  max_length_ = std::min(bytes, kMaxLength);
  max_text_length_ = std::min(bytes / kTextCharacterBytes, kMaxLength);
}

void Accumulators::ZeroString() {
  std::lock_guard<std::mutex> lock(mutex_);
  text_.clear();
  text_.shrink_to_fit();
  ++string_zeroed_;
}

void Accumulators::AppendString(std::u16string_view piece) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (text_.size() > max_text_length_ || piece.size() > max_text_length_ - text_.size()) {
    OutOfMemory();
  }
  try {
    text_.append(piece);  // strong guarantee: unchanged when the growth fails
  } catch (const std::bad_alloc&) {
    OutOfMemory();
  } catch (const std::length_error&) {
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
    text_ = rtl::Text();
    zeroed = string_zeroed_;
  }
  try {
    store(text);
  } catch (...) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (string_zeroed_ == zeroed) {
      try {
        text += text_;
        text_ = std::move(text);
      } catch (const std::bad_alloc&) {
        // The text cannot be put back; what came since stays.
      }
    }
    throw;
  }
}

void Accumulators::ZeroBuffer() {
  std::lock_guard<std::mutex> lock(mutex_);
  bytes_.clear();
  bytes_.shrink_to_fit();
  buffer_size_ = 0;
}

void Accumulators::AppendBuffer(std::string_view piece) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (buffer_size_ > max_length_ || piece.size() > max_length_ - buffer_size_) {
    throw rtl::Exception("ERangeError", "Range check error");
  }
  try {
    bytes_.push_back(std::make_shared<const rtl::Bytes>(piece));
    buffer_size_ += piece.size();
  } catch (const std::bad_alloc&) {
    OutOfMemory();
  } catch (const std::length_error&) {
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
