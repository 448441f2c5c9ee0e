#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace rtl {

/// How many characters of a client's text an error message repeats.
inline constexpr size_t kEchoCharacters = 256;
/// Ends a repeated text that was cut: U+2026 HORIZONTAL ELLIPSIS.
inline constexpr std::string_view kEchoCut = "\xE2\x80\xA6";

/// A name or value a client sent, as an error message repeats it: the first kEchoCharacters
/// characters, followed by kEchoCut when there were more. A client's text reaches its error
/// replies (and through the JSON escaping grows up to six times) only this far.
std::string Echo(std::string_view utf8);
/// The same for payload text; the result is UTF-8.
std::string Echo(std::u16string_view text);

}  // namespace rtl
