#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "battery/AgencyKits.h"
#include "battery/CEncrypt.h"
#include "battery/EncryptedFile.h"

namespace cellprobe {
namespace {

std::vector<std::uint8_t> Bytes(std::string_view text) {
  return {text.begin(), text.end()};
}

class AgencyKitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = std::filesystem::temp_directory_path() /
           ("cellprobe-agency-" + std::string(info->name()) + "-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / kAgencyKitFile).string();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  void WriteRaw(const std::vector<std::uint8_t>& content) {
    std::ofstream file(path_, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(content.data()),
               static_cast<std::streamsize>(content.size()));
  }
  void WriteList(std::string_view plaintext) {
    std::vector<std::uint8_t> content = Bytes(plaintext);
    ASSERT_TRUE(CEncrypt().Crypt(content, AgencyKitPasswordBytes(), /*encrypt=*/true));
    WriteRaw(content);
  }

  std::filesystem::path dir_;
  std::string path_;
};

TEST_F(AgencyKitsTest, BuiltInListDecidesWithoutFile) {
  struct Case {
    std::string_view kit;
    bool agency;
  };
  const Case cases[] = {
      {"QRT1101A", true},   {"ZXQL4402A", true}, {"WPL3301C", true}, {"QRT1101", false},
      {"QRT1101AB", false}, {"qrt1101a", false}, {"", false},        {"XYZ0000A", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsAgencyKit(Bytes(c.kit), path_), c.agency) << c.kit;
  }
  EXPECT_EQ(kBuiltInAgencyKits.size(), 13u);
}

TEST_F(AgencyKitsTest, ReadableFileReplacesBuiltInList) {
  WriteList("Agency kits:\r\n\"NEW1234X\"\r\n\"QRT1102A\"\r\n");
  struct Case {
    std::string_view kit;
    bool agency;
  };
  const Case cases[] = {
      {"NEW1234X", true},   // only in the file
      {"QRT1102A", true},   // in both
      {"QRT1101A", false},  // only built in: the file decides alone
      {"NEW1234", false},   // must stand between quotes as a whole
      {"1234X", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsAgencyKit(Bytes(c.kit), path_), c.agency) << c.kit;
  }
}

TEST_F(AgencyKitsTest, SearchStopsAtFirstZeroByte) {
  WriteList(std::string_view("\"AAA1\"\0\"BBB2\"", 13));
  EXPECT_TRUE(IsAgencyKit(Bytes("AAA1"), path_));
  EXPECT_FALSE(IsAgencyKit(Bytes("BBB2"), path_));
  EXPECT_FALSE(IsAgencyKit(Bytes("QRT1101A"), path_));
}

TEST_F(AgencyKitsTest, UnreadableFilesFallBackToBuiltInList) {
  // Empty file: cannot be decrypted to a list.
  WriteRaw({});
  EXPECT_TRUE(IsAgencyKit(Bytes("QRT1101A"), path_));
  std::vector<std::uint8_t> plaintext = {1, 2, 3};
  EXPECT_FALSE(ReadEncryptedFile(path_, AgencyKitPasswordBytes(), &plaintext));
  EXPECT_EQ(plaintext, (std::vector<std::uint8_t>{1, 2, 3}));

  // A directory by that name.
  std::filesystem::remove(path_);
  std::filesystem::create_directory(path_);
  EXPECT_FALSE(ReadEncryptedFile(path_, AgencyKitPasswordBytes(), &plaintext));
  EXPECT_TRUE(IsAgencyKit(Bytes("WQPL2206A"), path_));
}

TEST_F(AgencyKitsTest, ReadingNeedsAPassword) {
  WriteRaw(Bytes("\"NEW1234X\""));
  std::vector<std::uint8_t> plaintext;
  EXPECT_FALSE(ReadEncryptedFile(path_, {}, &plaintext));
  EXPECT_TRUE(ReadEncryptedFile(path_, AgencyKitPasswordBytes(), &plaintext));
}

TEST_F(AgencyKitsTest, FileEncryptedWithAnotherPasswordListsNothing) {
  std::vector<std::uint8_t> content = Bytes("\"QRT1101A\"");
  ASSERT_TRUE(CEncrypt().Crypt(content, Bytes("another password"), /*encrypt=*/true));
  WriteRaw(content);
  // It decrypts to noise, which still replaces the built-in list.
  EXPECT_FALSE(IsAgencyKit(Bytes("QRT1101A"), path_));
}

TEST(AgencyListTest, KitWithQuoteOrEmptyKitFollowsTheTextRule) {
  const std::vector<std::uint8_t> text = Bytes("\"A\"\"\" \"\"");
  EXPECT_TRUE(AgencyListNamesKit(text, Bytes("A")));
  EXPECT_TRUE(AgencyListNamesKit(text, Bytes("")));
  EXPECT_FALSE(AgencyListNamesKit(Bytes("\"A\""), Bytes("")));
}

TEST_F(AgencyKitsTest, WrittenListIsReadBackAndFound) {
  std::string text;
  std::string error;
  ASSERT_TRUE(MakeAgencyListText({"NEW1234X", "QRT 1101"}, &text, &error));
  EXPECT_EQ(text, "\"NEW1234X\"\r\n\"QRT 1101\"\r\n");
  ASSERT_TRUE(WriteEncryptedFile(path_, AgencyKitPasswordBytes(), Bytes(text)));
  EXPECT_TRUE(IsAgencyKit(Bytes("QRT 1101"), path_));
  EXPECT_FALSE(IsAgencyKit(Bytes("QRT1101A"), path_));

  std::vector<std::uint8_t> plaintext;
  ASSERT_TRUE(ReadEncryptedFile(path_, AgencyKitPasswordBytes(), &plaintext));
  EXPECT_EQ(ListedAgencyKits(plaintext), (std::vector<std::string>{"NEW1234X", "QRT 1101"}));
  EXPECT_FALSE(std::filesystem::exists(path_ + ".tmp"));
}

TEST_F(AgencyKitsTest, FailedWriteKeepsTheEarlierFile) {
  WriteList("\"OLD1\"");
  // The temporary file cannot be created where a directory of its name stands.
  std::filesystem::create_directory(path_ + ".tmp");
  EXPECT_FALSE(WriteEncryptedFile(path_, AgencyKitPasswordBytes(), Bytes("\"NEW1\"")));
  EXPECT_TRUE(IsAgencyKit(Bytes("OLD1"), path_));
}

TEST(AgencyListTest, UnusableKitNumbersAreRefused) {
  const std::vector<std::vector<std::string>> bad = {
      {}, {""}, {"QRT\"1"}, {"A", std::string("B\0C", 3)}, {"TAB\tKIT"}, {"DEL\x7F"}};
  for (const auto& kits : bad) {
    std::string text = "unchanged";
    std::string error;
    EXPECT_FALSE(MakeAgencyListText(kits, &text, &error));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(text, "unchanged");
  }
}

TEST(AgencyListTest, ListedKitsArePairsOfQuotesBeforeTheFirstZero) {
  EXPECT_EQ(ListedAgencyKits(Bytes("Kits: \"A1\", \"B2\" and \"C3")),
            (std::vector<std::string>{"A1", "B2"}));
  EXPECT_EQ(ListedAgencyKits(Bytes(std::string_view("\"A1\"\0\"B2\"", 9))),
            (std::vector<std::string>{"A1"}));
  EXPECT_TRUE(ListedAgencyKits(Bytes("no quotes")).empty());
}

}  // namespace
}  // namespace cellprobe
