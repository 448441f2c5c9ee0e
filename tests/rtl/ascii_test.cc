#include "rtl/ascii.h"

#include <gtest/gtest.h>

#include <string_view>

namespace {

TEST(Ascii, OnlyTheAsciiLettersFoldWhateverTheBytesAround) {
  struct Case {
    std::string_view a, b;
    bool equal;
  } cases[] = {
      {"TServerMethods1.Hello", "tservermethods1.HELLO", true},
      {"", "", true},
      {"abc", "abcd", false},
      {"@[`{", "`{@[", false},          // the bytes beside A-Z and a-z stay apart
      {"\xC3\x89", "\xC3\xA9", false},  // É and é in UTF-8: not ASCII, not folded
      {std::string_view("a\0b", 3), std::string_view("A\0B", 3), true},
      {std::string_view("a\0b", 3), "a", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rtl::EqualsNoCase(c.a, c.b), c.equal) << c.a << " / " << c.b;
  }
  EXPECT_EQ(rtl::LowerAscii("DataSnap-\xC3\x89Z"), "datasnap-\xC3\x89z");
}

}  // namespace
