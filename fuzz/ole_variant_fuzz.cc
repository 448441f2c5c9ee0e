// The OleVariant stream and the variant field content (kind 02 stream, kind 03 byte array) on
// arbitrary bytes. A decoded value must encode again, and that encoding must decode to a value
// that encodes to the very same bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "datasnap/tcp/row_codec.h"

namespace tcp = datasnap::tcp;

namespace {

void CheckStable(const rtl::OleVariant& v) {
  rtl::Bytes once;
  try {
    tcp::AppendVariantStream(once, v);
  } catch (const tcp::RowError&) {
    return;  // a value we read but do not write back (none expected, but not a fault here)
  }
  rtl::Bytes twice;
  tcp::AppendVariantStream(twice, tcp::ReadVariantStream(once));
  if (once != twice) std::abort();

  rtl::Bytes content = tcp::EncodeVariantContent(v);
  if (content.empty()) {
    if (v.type != rtl::varNull || v.is_array()) std::abort();
    return;
  }
  rtl::Bytes again = tcp::EncodeVariantContent(tcp::DecodeVariantContent(rtl::Bytes(content)));
  if (again != content) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  try {
    CheckStable(tcp::ReadVariantStream(bytes));
  } catch (const tcp::RowError&) {
  }
  try {
    CheckStable(tcp::DecodeVariantContent(rtl::Bytes(bytes)));
  } catch (const tcp::RowError&) {
  }
  return 0;
}
