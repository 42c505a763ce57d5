#include <gtest/gtest.h>

#include "reader/voruru/VersionText.h"

namespace cellprobe {
namespace {

TEST(VersionTextTest, OrdinalComparisonWithTheBaseVersion) {
  struct Case {
    const char* text;
    int sign;
  };
  const Case cases[] = {
      {"V1.00", 0}, {"V1.10", 1}, {"V1.01", 1}, {"V1.000", 1}, {"V0.90", -1},       {"V1.0", -1},
      {"", -1},     {"v1.00", 1}, {"V10", 1},   {"U9.99", -1}, {"V1.00\xC3\xA9", 1}};
  for (const Case& c : cases) {
    const int result = OrdinalCompare(c.text, kBaseVoruruVersion);
    EXPECT_EQ((result > 0) - (result < 0), c.sign) << c.text;
  }
  // Characters above 0x7F order after ASCII, as their code points do.
  EXPECT_GT(OrdinalCompare("\xC3\xA9", "z"), 0);
}

TEST(VersionTextTest, EightBitCharactersBecomeUtf8) {
  EXPECT_EQ(Latin1ToUtf8("V1.10"), "V1.10");
  EXPECT_EQ(Latin1ToUtf8("\xE9\xFF"), "\xC3\xA9\xC3\xBF");
  EXPECT_EQ(Latin1ToUtf8(""), "");
}

}  // namespace
}  // namespace cellprobe
