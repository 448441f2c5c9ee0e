#include "rtl/echo.h"

#include "rtl/ansi_code_page.h"

namespace rtl {

std::string Echo(std::string_view utf8) {
  // A character begins at every byte that is not a continuation byte (10xxxxxx), so the cut
  // never falls inside one.
  size_t characters = 0;
  for (size_t i = 0; i < utf8.size(); ++i) {
    if ((static_cast<unsigned char>(utf8[i]) & 0xC0) == 0x80) continue;
    if (characters++ == kEchoCharacters) {
      std::string out(utf8.substr(0, i));
      out += kEchoCut;
      return out;
    }
  }
  return std::string(utf8);
}

std::string Echo(std::u16string_view text) {
  size_t units = 0;
  for (size_t characters = 0; units < text.size() && characters < kEchoCharacters; ++characters) {
    const char16_t u = text[units++];
    if (u >= 0xD800 && u <= 0xDBFF && units < text.size() && text[units] >= 0xDC00 &&
        text[units] <= 0xDFFF) {
      ++units;  // a surrogate pair is one character
    }
  }
  std::string out = TextToUtf8(text.substr(0, units));
  if (units < text.size()) out += kEchoCut;
  return out;
}

}  // namespace rtl
