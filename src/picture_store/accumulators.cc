#include "picture_store/accumulators.h"

#include <new>

#include "rtl/exception.h"

namespace picture_store {
namespace {

[[noreturn]] void OutOfMemory() { throw rtl::Exception("EOutOfMemory", "Out of memory"); }

}  // namespace

Accumulators& Accumulators::Process() {
  static Accumulators process;
  return process;
}

void Accumulators::ZeroString() {
  std::lock_guard<std::mutex> lock(Globalguard);
  Globalstring.clear();
  Globalstring.shrink_to_fit();
}

void Accumulators::AppendString(std::u16string_view piece) {
  std::lock_guard<std::mutex> lock(Globalguard);
  if (piece.size() > max_length_ - Globalstring.size()) OutOfMemory();
  try {
    Globalstring.append(piece);  // strong guarantee: unchanged when the growth fails
  } catch (const std::bad_alloc&) {
    OutOfMemory();
  } catch (const std::length_error&) {
    OutOfMemory();
  }
}

void Accumulators::StoreString(const std::function<void(std::u16string_view)>& store) {
  std::lock_guard<std::mutex> lock(Globalguard);
  if (Globalstring.empty()) return;
  store(Globalstring);
  Globalstring.clear();
  Globalstring.shrink_to_fit();
}

void Accumulators::ZeroBuffer() {
  std::lock_guard<std::mutex> lock(Globalguard);
  Globalbuffer.clear();
  Globalbuffer.shrink_to_fit();
}

void Accumulators::AppendBuffer(std::string_view piece) {
  std::lock_guard<std::mutex> lock(Globalguard);
  if (piece.size() > max_length_ - Globalbuffer.size()) {
    throw rtl::Exception("ERangeError", "Range check error");
  }
  try {
    Globalbuffer.append(piece);
  } catch (const std::bad_alloc&) {
    OutOfMemory();
  } catch (const std::length_error&) {
    OutOfMemory();
  }
}

void Accumulators::StoreBuffer(const std::function<void(std::string_view)>& store) {
  std::lock_guard<std::mutex> lock(Globalguard);
  if (Globalbuffer.empty()) return;
  store(Globalbuffer);
}

rtl::Text Accumulators::StringContents() const {
  std::lock_guard<std::mutex> lock(Globalguard);
  return Globalstring;
}

rtl::Bytes Accumulators::BufferContents() const {
  std::lock_guard<std::mutex> lock(Globalguard);
  return Globalbuffer;
}

}  // namespace picture_store
