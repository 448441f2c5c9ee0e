/*
 * Draws uniform integers from a range by rejection sampling over 32-bit words from getrandom.
 */
#include "datasnap/http/random_source.h"

#include <sys/random.h>

#include <cerrno>
#include <system_error>

namespace datasnap::http {
namespace {

uint32_t RandomWord() {
  uint32_t word;
  for (;;) {
    ssize_t n = getrandom(&word, sizeof word, 0);
    if (n == static_cast<ssize_t>(sizeof word)) return word;
    // An interrupted or short read is retried; other failures throw.
    if (n < 0 && errno != EINTR)
      throw std::system_error(errno, std::generic_category(), "getrandom");
  }
}

}  // namespace

uint32_t SecureRandom(uint32_t low, uint32_t high) {
  // Needs low <= high; 64 bits hold the full range's span, 2^32. For 0..9 the limit is 4294967290.
  uint64_t span = uint64_t{high} - low + 1;
  // Rejects the top partial range so every value is equally likely.
  uint64_t limit = (uint64_t{1} << 32) - ((uint64_t{1} << 32) % span);
  for (;;) {
    uint64_t w = RandomWord();
    if (w < limit) return low + static_cast<uint32_t>(w % span);
  }
}

}  // namespace datasnap::http
