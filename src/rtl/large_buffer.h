#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

namespace rtl {

/// A block of this size or more is mapped on its own by the allocator (the program sets malloc's
/// mmap threshold to this, and it is glibc's largest): only the pages written to are resident,
/// however much is reserved, and it goes back to the system the moment it is freed. Smaller
/// blocks come from the allocator's arenas, which keep what is freed for later blocks.
inline constexpr size_t kOwnMappingBytes = size_t{32} << 20;

/// A buffer of what a client sends that is to reach this size is given a mapping of its own
/// from the start. In the arenas a buffer growing to tens of megabytes leaves each smaller copy
/// behind as free memory that other threads' arenas cannot use and that stays resident; many
/// such clients at once would hold several times what their buffers count.
inline constexpr size_t kMapFromBytes = size_t{1} << 20;

/// Makes room in `s` for `needed` bytes (what it is to hold now, never a length only claimed):
/// once that is large, a mapping of its own, at least kOwnMappingBytes of which only what is
/// written becomes resident. A smaller `needed` changes nothing: the string grows as strings do.
inline void ReserveLarge(std::string& s, size_t needed) {
  if (needed >= kMapFromBytes && s.capacity() < needed) {
    s.reserve(std::max({needed, kOwnMappingBytes, 2 * s.capacity()}));
  }
}

/// As ReserveLarge, for a buffer whose whole length is known (`whole`, already bounded by the
/// caller's limit): once the bytes at hand make it large, the mapping is made for the whole at
/// once, so it is never copied into a larger one as it fills. What is not yet written costs
/// address space only.
inline void ReserveLarge(std::string& s, size_t needed, size_t whole) {
  if (needed >= kMapFromBytes && s.capacity() < needed) {
    s.reserve(std::max({needed, whole, kOwnMappingBytes, 2 * s.capacity()}));
  }
}

/// `bytes` as a string, in a mapping of its own when large (see ReserveLarge).
inline std::string LargeCopy(std::string_view bytes) {
  std::string s;
  ReserveLarge(s, bytes.size());
  s.assign(bytes);
  return s;
}

/// The memory `s` keeps resident: of a mapping of its own, the pages written (its size and one
/// page); of any other block, its whole capacity.
inline size_t ResidentBytes(const std::string& s) {
  constexpr size_t kPage = 4096;
  return s.capacity() >= kOwnMappingBytes ? s.size() + kPage : s.capacity();
}

}  // namespace rtl
