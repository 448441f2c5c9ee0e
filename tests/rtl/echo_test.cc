/*
 * Checks that Echo shortens long text to 256 characters plus a cut mark. The limit counts
 * characters, not bytes or UTF-16 units, and the result is UTF-8 for both input forms.
 */
#include "rtl/echo.h"

#include <gtest/gtest.h>

#include <string>

namespace {

const std::string kCut(rtl::kEchoCut);

TEST(Echo, KeepsTheFirst256CharactersAndMarksTheCut) {
  const std::string a256(256, 'a');
  const std::string e_acute = "\xC3\xA9";        // two bytes, one character
  const std::string smile = "\xF0\x9F\x98\x80";  // four bytes, one character
  std::string accents, smiles;
  // 300 characters make 600 bytes of accents and 1200 of smiles, so the cuts expected below fall
  // at 256 * 2 = 512 and 256 * 4 = 1024 bytes.
  for (int i = 0; i < 300; ++i) accents += e_acute, smiles += smile;
  struct Case {
    const char* what;
    std::string in, out;
  } cases[] = {
      {"short", "Other", "Other"},
      {"empty", "", ""},
      {"exactly the limit", a256, a256},
      {"one more", a256 + "b", a256 + kCut},
      {"256 MiB", std::string(size_t{256} << 20, 'x'), std::string(256, 'x') + kCut},
      {"two-byte characters", accents, accents.substr(0, 512) + kCut},
      {"four-byte characters", smiles, smiles.substr(0, 1024) + kCut},
      {"a character across the limit", a256.substr(1) + smile + "z", a256.substr(1) + smile + kCut},
  };
  for (const Case& c : cases) EXPECT_EQ(rtl::Echo(c.in), c.out) << c.what;
}

TEST(Echo, PayloadTextIsCutBetweenCharactersAndGivenAsUtf8) {
  const std::u16string a255(255, u'a');
  EXPECT_EQ(rtl::Echo(u"Other"), "Other");
  // 255 letters and a surrogate pair are 257 units but 256 characters, so nothing is cut.
  EXPECT_EQ(rtl::Echo(a255 + u"\U0001F600"), std::string(255, 'a') + "\xF0\x9F\x98\x80");
  // The pair that starts at the 256th character stays whole.
  EXPECT_EQ(rtl::Echo(a255 + u"\U0001F600b"), std::string(255, 'a') + "\xF0\x9F\x98\x80" + kCut);
  EXPECT_EQ(rtl::Echo(std::u16string(100000, u'\u00E9')).size(), 256 * 2 + kCut.size());
}

}  // namespace
