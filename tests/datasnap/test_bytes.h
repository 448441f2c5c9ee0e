/*
 * Converts between readable hex text and raw byte strings for tests; malformed hex throws, so a
 * typo does not pass as other bytes.
 */
#pragma once

#include <cctype>
#include <stdexcept>
#include <string>
#include <string_view>

namespace datasnap::testing {

/// Bytes from hex pairs, spaces ignored: Hex("10 00 05") == "\x10\x00\x05".
inline std::string Hex(std::string_view hex) {
  std::string out;
  int high = -1;
  for (char c : hex) {
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    // 'f' gives 15; 'G' gives 16 and '/' gives -8, which the range check refuses.
    int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::toupper(c) - 'A' + 10;
    if (v < 0 || v > 15) throw std::invalid_argument("bad hex");
    if (high < 0) {
      high = v;
    } else {
      out += static_cast<char>(high * 16 + v);
      high = -1;
    }
  }
  if (high >= 0) throw std::invalid_argument("odd hex");
  return out;
}

/// Hex pairs of `bytes`, for readable failure messages.
inline std::string ToHex(std::string_view bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  // Unsigned, since a negative char would index before the start of `digits`.
  for (unsigned char b : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

}  // namespace datasnap::testing
