// The variant uploads and the accumulated uploads of TServerMethods1.

#include <cstdint>
#include <string_view>
#include <utility>

#include "picture_store/accumulators.h"
#include "picture_store/payload_text.h"
#include "picture_store/server_methods.h"
#include "picture_store/uploads.h"
#include "rtl/exception.h"
#include "rtl/variant_convert.h"

namespace picture_store {

rtl::Text OleVariantToString(const rtl::OleVariant& Value) {
  // The general conversion decides emptiness only; its text is not the payload.
  if (rtl::VarTextIsEmpty(Value)) return {};
  if (!Value.is_array()) throw rtl::Exception("EVariantInvalidArgError", "Invalid argument");
  // Only byte arrays pass the emptiness test with elements: the payload is all of them.
  return BytesToText(Value.array->bytes);
}

void TServerMethods1::DataInsert(const rtl::OleVariant& V) {
  const rtl::Text s = OleVariantToString(V);
  AppendPictureRow(TextToBytes(s));
}

void TServerMethods1::GetBytes(const rtl::Text&) {}

void TServerMethods1::ZeroGlobalString() { shared_.uploads.ZeroString(caller_.get()); }

void TServerMethods1::BuildGlobalString(const rtl::OleVariant& V) {
  // Converted before taking the lock, so a slow or failing conversion blocks nobody.
  const rtl::Text s = OleVariantToString(V);
  if (!s.empty()) shared_.uploads.AppendString(caller_.get(), s);
}

void TServerMethods1::GlobalStringToMySQL() {
  shared_.uploads.StoreString(
      caller_.get(), [this](std::u16string_view text) { AppendPictureRow(TextToBytes(text)); });
}

void TServerMethods1::ZeroGlobalBuffer() { shared_.uploads.ZeroBuffer(caller_.get()); }

namespace {

/// The piece GetstreamByPackets takes: the first `packetsize` bytes of `stream`, whatever its
/// position (the rest is ignored); 0 when there is nothing to add.
size_t PieceSize(const rtl::Bytes* stream, int64_t packetsize) {
  if (stream == nullptr) {
    throw rtl::Exception("EReadError", "Stream read error: the call carried no stream");
  }
  // A byte buffer's length is 32-bit signed; nothing outside 0..2,147,483,647 can be honoured.
  if (packetsize < 0 || packetsize > int64_t{INT32_MAX}) {
    throw rtl::Exception("ERangeError", "Range check error");
  }
  const size_t size = static_cast<size_t>(packetsize);
  if (size > stream->size()) throw rtl::Exception("EReadError", "Stream read error");
  return size;
}

}  // namespace

void TServerMethods1::GetstreamByPackets(const rtl::Bytes* stream, int64_t packetsize) {
  if (const size_t size = PieceSize(stream, packetsize); size != 0) {
    shared_.uploads.AppendBuffer(caller_.get(), stream->substr(0, size));
  }
}

void TServerMethods1::GetstreamByPackets(rtl::Bytes* stream, int64_t packetsize) {
  const size_t size = PieceSize(stream, packetsize);
  if (size == 0) return;
  if (size < stream->size()) {
    shared_.uploads.AppendBuffer(caller_.get(), stream->substr(0, size));
  } else {
    shared_.uploads.AppendBuffer(caller_.get(), std::move(*stream));
  }
}

void TServerMethods1::GlobalBufferToMySQL() {
  shared_.uploads.StoreBuffer(caller_.get(),
                              [this](std::string bytes) { AppendPictureRow(std::move(bytes)); });
}

}  // namespace picture_store
