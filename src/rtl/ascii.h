#pragma once

// ASCII case folding for the names protocols compare without regard to case (method and class
// names, header names, keywords). Bytes outside A-Z are left as they are, whatever the locale.

#include <cstddef>
#include <string>
#include <string_view>

namespace rtl {

/// `c` with A-Z folded to a-z.
constexpr char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

/// `s` with A-Z folded to a-z.
inline std::string LowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerAscii(c);
  return out;
}

/// True when `a` and `b` are equal once A-Z are folded to a-z.
constexpr bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

}  // namespace rtl
