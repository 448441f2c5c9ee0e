// A whole DBX connection fed arbitrary bytes against the fake method table of the DBX tests;
// support/dbx_feed.h says how the first byte steers the feeding (so the fuzzer spends its time
// past the first five bytes) and which promises are checked. scripts/fuzz caps single
// allocations well below the program's own limits, so a length field that makes the connection
// allocate before the bytes arrive is caught.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "support/dbx_feed.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (!testing_support::FeedDbxConnection(input).empty()) std::abort();
  return 0;
}
