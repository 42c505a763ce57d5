#include <gtest/gtest.h>

#include "platform/TextTable.h"

namespace cellprobe {
namespace {

TEST(TextTableTest, BuiltInTableHoldsTextsWithEscapesAndTypographicQuotes) {
  const TextTable& texts = TextTable::BuiltIn();
  EXPECT_EQ(texts.Get(201), "NiMH");
  EXPECT_EQ(texts.Get(182),
            "Battery Data Error detected\r\nSee \"Unable to Repair Battery\" in the User Guide");
  EXPECT_NE(texts.Get(341).find("See \u201CFuel Gauge Errors\u201D in User Guide"),
            std::string::npos);
  EXPECT_EQ(texts.Get(99999), "");
}

TEST(TextTableTest, ParseReplacesAndRejectsWholeOnError) {
  TextTable texts;
  std::string error;
  ASSERT_TRUE(texts.Parse("# comment\n\n10\tone\r\n11\ta\\tb\n10\tuno\n", &error));
  EXPECT_EQ(texts.Get(10), "uno");
  EXPECT_EQ(texts.Get(11), "a\tb");

  for (const char* bad : {"12 no tab\n", "x\ttext\n", "13\tbad escape \\q\n", "14\ttrailing \\"}) {
    EXPECT_FALSE(texts.Parse(bad, &error)) << bad;
    EXPECT_FALSE(error.empty());
  }
  EXPECT_EQ(texts.size(), 2u);
}

TEST(TextTableTest, ActiveTableCanBeReplaced) {
  TextTable pack;
  pack.Set(201, "NiMH (de)");
  SetActiveTexts(pack);
  EXPECT_EQ(LoadText(201), "NiMH (de)");
  EXPECT_EQ(LoadText(200), "");
  SetActiveTexts(TextTable::BuiltIn());
  EXPECT_EQ(LoadText(200), "NiCd");
}

}  // namespace
}  // namespace cellprobe
