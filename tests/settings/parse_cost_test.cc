// What parsing a settings text costs at its most: texts of a few MiB shaped to be expensive end
// as they should, holding at their peak no more than 16 times the text and 64 KiB. The text is
// read a line at a time, and only the line at hand is copied, a few times on its way to a value
// or into a message that quotes it.

#include <gtest/gtest.h>

#include <string>

#include "settings/settings.h"
#include "support/allocation_meter.h"

namespace {

constexpr size_t kFactor = 16;
constexpr size_t kConstant = 64 << 10;
constexpr size_t kInputBytes = size_t{4} << 20;

std::string Repeat(const std::string& line) {
  std::string out;
  while (out.size() < kInputBytes) out += line;
  return out;
}

TEST(SettingsParseCost, LongAndManyLinesTakeAtMostAFixedMultipleOfTheText) {
  const std::string long_text(kInputBytes, 'a');
  struct Case {
    const char* what;
    std::string text;
    /// A piece of the SettingsError's message; empty when the text parses.
    std::string error;
  } cases[] = {
      {"a line without '='", long_text, "expected 'key = value'"},
      {"an unknown key of 4 MiB", "[database]\n" + long_text + " = 1\n", "unknown key"},
      {"a section header without its ']'", "[" + long_text, "must end with ']'"},
      {"a password of 4 MiB", "[database]\npassword = " + long_text + "\n", ""},
      {"blank lines and comments", Repeat("\n; a comment\n   \n"), ""},
      {"section headers", Repeat("[server]\n"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string error;
    size_t peak = 0;
    {
      testing_support::AllocationMeter meter;
      try {
        settings::Parse(c.text, "t.conf");
      } catch (const settings::SettingsError& e) {
        error = e.what();
      }
      peak = meter.peak();
    }
    if (c.error.empty()) {
      EXPECT_EQ(error, "");
    } else {
      EXPECT_NE(error.find(c.error), std::string::npos) << error.substr(0, 200);
    }
    EXPECT_LE(peak, kFactor * c.text.size() + kConstant)
        << peak / c.text.size() << " times the text's " << c.text.size() << " bytes";
  }
}

}  // namespace
