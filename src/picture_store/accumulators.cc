#include "picture_store/accumulators.h"

#include <algorithm>
#include <new>

#include "rtl/exception.h"

namespace picture_store {
namespace {

[[noreturn]] void OutOfMemory() { throw rtl::Exception("EOutOfMemory", "Out of memory"); }

}  // namespace

Accumulators& Accumulators::Process() {
  static Accumulators process(kDefaultMaxBytes);
  return process;
}

void Accumulators::SetMaxBytes(size_t bytes) {
  std::lock_guard<std::mutex> lock(Globalguard);
  max_length_ = std::min(bytes, kMaxLength);
  max_text_length_ = std::min(bytes / 2, kMaxLength);
}

void Accumulators::ZeroString() {
  std::lock_guard<std::mutex> lock(Globalguard);
  Globalstring.clear();
  Globalstring.shrink_to_fit();
  ++string_zeroed_;
}

void Accumulators::AppendString(std::u16string_view piece) {
  std::lock_guard<std::mutex> lock(Globalguard);
  if (Globalstring.size() > max_text_length_ ||
      piece.size() > max_text_length_ - Globalstring.size()) {
    OutOfMemory();
  }
  try {
    Globalstring.append(piece);  // strong guarantee: unchanged when the growth fails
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
    std::lock_guard<std::mutex> lock(Globalguard);
    if (Globalstring.empty()) return;
    text = std::move(Globalstring);
    Globalstring = rtl::Text();
    zeroed = string_zeroed_;
  }
  try {
    store(text);
  } catch (...) {
    std::lock_guard<std::mutex> lock(Globalguard);
    if (string_zeroed_ == zeroed) {
      try {
        text += Globalstring;
        Globalstring = std::move(text);
      } catch (const std::bad_alloc&) {
        // The text cannot be put back; what came since stays.
      }
    }
    throw;
  }
}

void Accumulators::ZeroBuffer() {
  std::lock_guard<std::mutex> lock(Globalguard);
  Globalbuffer.clear();
  Globalbuffer.shrink_to_fit();
  buffer_size_ = 0;
}

void Accumulators::AppendBuffer(std::string_view piece) {
  std::lock_guard<std::mutex> lock(Globalguard);
  if (buffer_size_ > max_length_ || piece.size() > max_length_ - buffer_size_) {
    throw rtl::Exception("ERangeError", "Range check error");
  }
  try {
    Globalbuffer.push_back(std::make_shared<const rtl::Bytes>(piece));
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
    std::lock_guard<std::mutex> lock(Globalguard);
    if (buffer_size_ == 0) return;
    snapshot = Globalbuffer;
    size = buffer_size_;
  }
  store(Join(snapshot, size));
}

rtl::Text Accumulators::StringContents() const {
  std::lock_guard<std::mutex> lock(Globalguard);
  return Globalstring;
}

rtl::Bytes Accumulators::BufferContents() const {
  std::lock_guard<std::mutex> lock(Globalguard);
  return Join(Globalbuffer, buffer_size_);
}

}  // namespace picture_store
