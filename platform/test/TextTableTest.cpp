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

TEST(TextTableTest, BuiltInTableKeepsSpacesLineBreaksAndLongTexts) {
  struct Case {
    unsigned id;
    const char* text;
  };
  const Case cases[] = {
      {231, "ERROR:  Could not open "},
      {141, "Version in Voruru:  "},
      {143, "Voruru Software Error Detected.\n"},
      {136, "Error Updating Voruru.\nWould you like to retry?"},
      {229, "Please verify the Date and Time\non your computer are correct then press OK."},
      {1065, "Serial Number"},
      {1006, "Battery's status during most recent ZELVAR charge"},
      {1072, "LED Indication of most recent ZELVAR charger that the battery was attached to"},
      {226, "Hot & Low Voltage"},
      {158, "% of Potential Capacity"},
      {246, "# Full Charge Cycles"},
      {305, ">= 50% Charge Remaining Hist"},
      {310, "< 10% Charge Added Histogram"},
      {61719, "Enter a positive integer."},
  };
  const TextTable& texts = TextTable::BuiltIn();
  for (const Case& c : cases) EXPECT_EQ(texts.Get(c.id), c.text) << c.id;
}

TEST(TextTableTest, DialogControlLabelsAreNotTexts) {
  // Tooltips look texts up by control id, so a dialog label stored under its control id would
  // appear as the tip of an unrelated control with the same id.
  const TextTable& texts = TextTable::BuiltIn();
  for (unsigned controlId : {1066u, 1067u, 1079u}) EXPECT_EQ(texts.Get(controlId), "") << controlId;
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
