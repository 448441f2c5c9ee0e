/*
 * Converts text between UTF-16 and ANSI code pages or UTF-8 and checks the results in both
 * directions. The cases cover full round trips, characters the code page lacks, an unknown code
 * page number and inputs too long to convert.
 */
#include "rtl/ansi_code_page.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <functional>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace {

TEST(AnsiCodePage, Windows1252MapsEveryByteBothWays) {
  rtl::AnsiCodePage cp(1252);
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  rtl::Text text = cp.Decode(all);
  ASSERT_EQ(text.size(), 256u);
  EXPECT_EQ(text[0x80], u'\u20AC');  // the euro sign
  EXPECT_EQ(text[0], u'\0');         // a zero byte is an ordinary character
  // Getting all 256 bytes back also proves that no two bytes decode to the same character.
  EXPECT_EQ(cp.Encode(text), all);
}

TEST(AnsiCodePage, UnrepresentableCharactersBecomeTheDefaultCharacter) {
  rtl::AnsiCodePage cp(1252);
  EXPECT_EQ(cp.Encode(u"a\u4E2Db"), "a?b");
  EXPECT_EQ(cp.Encode(u"x\U0001F600y"), "x?y");  // one character, one '?'
  EXPECT_EQ(cp.Encode(u"abc"), "abc");
  EXPECT_EQ(cp.Encode(u""), "");
}

TEST(AnsiCodePage, MultiByteCodePageRoundTripsItsOwnCharacters) {
  rtl::AnsiCodePage cp(932);
  rtl::Text text = u"\u65E5\u672C abc";
  EXPECT_EQ(cp.Decode(cp.Encode(text)), text);
}

TEST(AnsiCodePage, UnknownCodePageIsRefused) {
  EXPECT_FALSE(rtl::AnsiCodePage::IsKnown(4242));
  EXPECT_THROW(rtl::AnsiCodePage(4242), std::invalid_argument);
}

TEST(Utf8, RoundTripsOutsideTheBasicPlane) {
  // Seven bytes for three characters: one for a, two for U+00E9 and four for U+1F600, which
  // becomes a surrogate pair, so the text has four units.
  std::string utf8 = "a\xC3\xA9\xF0\x9F\x98\x80";
  rtl::Text t = rtl::Utf8ToText(utf8);
  EXPECT_EQ(t, u"a\u00E9\U0001F600");
  EXPECT_EQ(rtl::TextToUtf8(t), utf8);
}

TEST(TextConversion, ATextLongerThanIcuCountsIsRefusedBeforeAnythingIsAllocated) {
  // 4 GiB of address space that is never touched: a conversion that read it, or allocated its
  // output first, would fault or run out of memory instead of throwing.
  const size_t span = size_t{4} << 30;
  void* p = mmap(nullptr, span, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(p, MAP_FAILED);
  // As char16_t this is 2^31 times 2 bytes, exactly the 4 GiB mapped; as bytes it covers the first
  // half.
  const size_t units = size_t{1} << 31;  // one more than an int32_t holds
  const std::string_view bytes(static_cast<const char*>(p), units);
  const std::u16string_view text(static_cast<const char16_t*>(p), units);
  const rtl::AnsiCodePage shift_jis(932);
  const std::pair<const char*, std::function<void()>> cases[] = {
      {"Utf8ToText", [&] { rtl::Utf8ToText(bytes); }},
      {"TextToUtf8", [&] { rtl::TextToUtf8(text); }},
      {"Decode", [&] { shift_jis.Decode(bytes); }},
      {"Encode", [&] { shift_jis.Encode(text); }},
  };
  // Each conversion must throw length_error itself. Simply returning is recorded as a failure, and
  // the loop goes on to the next one.
  for (const auto& [what, convert] : cases) {
    try {
      convert();
      ADD_FAILURE() << what << " converted";
    } catch (const std::length_error& e) {
      EXPECT_STREQ(e.what(),
                   "A text of 2147483648 units is too long to convert (at most 2147483647)")
          << what;
    }
  }
  munmap(p, span);
}

}  // namespace
