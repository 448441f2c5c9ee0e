#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace rtl {

/// Payload bytes: a byte sequence as it travels and as it is stored.
using Bytes = std::string;

/// Payload text: 16-bit code units whose length is held apart, so a zero unit is ordinary.
using Text = std::u16string;

/// The code page that stands for the host's ANSI code page. Set up once for the process
/// (Install) and then only read, from any thread.
class AnsiCodePage {
 public:
  /// Opens the converter for code page `number` (1252, 932, ...). Throws std::invalid_argument
  /// when ICU knows no such code page.
  explicit AnsiCodePage(int number);
  ~AnsiCodePage();
  AnsiCodePage(const AnsiCodePage&) = delete;
  AnsiCodePage& operator=(const AnsiCodePage&) = delete;

  /// True when `number` names a code page this process can convert.
  static bool IsKnown(int number);

  /// Makes `page` the process's ANSI code page. Called once at start-up, before any call runs.
  static void Install(std::unique_ptr<AnsiCodePage> page);
  /// The installed code page; 1252 if start-up installed none (tests, tools).
  static const AnsiCodePage& Current();

  int number() const { return number_; }

  /// Bytes to text: every byte sequence decodes; bytes that form no character become U+FFFD
  /// (single-byte pages map every byte they define, as the host's conversion does).
  Text Decode(std::string_view bytes) const;
  /// Text to bytes: a character the page cannot represent becomes its default character '?'.
  Bytes Encode(std::u16string_view text) const;

 private:
  struct Impl;
  int number_;
  std::unique_ptr<Impl> impl_;
};

/// UTF-8 (the wire's text) to and from payload text. Malformed UTF-8 becomes U+FFFD.
/// These and Decode/Encode convert at most 2^31 - 1 units in and out; a longer text throws
/// std::length_error before anything is allocated for it.
Text Utf8ToText(std::string_view utf8);
std::string TextToUtf8(std::u16string_view text);

}  // namespace rtl
