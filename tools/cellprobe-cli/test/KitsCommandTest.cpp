#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "battery/AgencyKits.h"
#include "tools/cellprobe-cli/test/CliRun.h"

namespace cellprobe {
namespace {

using test::CliRun;
using test::CliTempPath;
using test::RunCellProbeCli;
using test::WriteWholeFile;

std::vector<std::uint8_t> Bytes(const std::string& text) {
  return {text.begin(), text.end()};
}

TEST(KitsCommandTest, EncryptedListIsWhatTheLookupReads) {
  const std::string list = CliTempPath("kits.txt");
  const std::string file = CliTempPath("AgencyKits.dat");
  std::filesystem::remove(file);
  WriteWholeFile(list, "# fleet agency kits\r\n  NEW1234X \r\n\r\nQRT 1101\n");

  const CliRun encrypt = RunCellProbeCli({"kits", "encrypt", "--output", file, list});
  ASSERT_EQ(encrypt.status, 0) << encrypt.err;
  EXPECT_EQ(encrypt.out, "Wrote 2 agency kit numbers to " + file + "\n");
  EXPECT_TRUE(IsAgencyKit(Bytes("NEW1234X"), file));
  EXPECT_TRUE(IsAgencyKit(Bytes("QRT 1101"), file));
  EXPECT_FALSE(IsAgencyKit(Bytes("QRT1101A"), file));  // the file replaces the built-in list

  const CliRun decrypt = RunCellProbeCli({"kits", "decrypt", file});
  ASSERT_EQ(decrypt.status, 0) << decrypt.err;
  EXPECT_EQ(decrypt.out, "NEW1234X\nQRT 1101\n");
  EXPECT_EQ(decrypt.err, "");
}

TEST(KitsCommandTest, BadListsAreRefusedAndKeepTheEarlierFile) {
  const std::string file = CliTempPath("AgencyKits-keep.dat");
  const std::string good = CliTempPath("good.txt");
  WriteWholeFile(good, "OLD1\n");
  ASSERT_EQ(RunCellProbeCli({"kits", "encrypt", "-o", file, good}).status, 0);

  struct Case {
    const char* name;
    const char* content;  // nullptr: the list file does not exist
    const char* message;
  };
  const Case cases[] = {
      {"missing.txt", nullptr, "cannot be read"},
      {"empty.txt", "", "names no kit number"},
      {"comments.txt", "# nothing\n\n", "names no kit number"},
      {"quote.txt", "GOOD1\nBAD\"2\n", "double quote"},
      {"control.txt", "BAD\t2\n", "control character"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string list = CliTempPath(c.name);
    std::filesystem::remove(list);
    if (c.content) WriteWholeFile(list, c.content);
    const CliRun run = RunCellProbeCli({"kits", "encrypt", "-o", file, list});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_TRUE(IsAgencyKit(Bytes("OLD1"), file));
  }
}

TEST(KitsCommandTest, UnreadableFilesAreUsageErrors) {
  const std::string empty = CliTempPath("empty.dat");
  WriteWholeFile(empty, "");
  const std::string directory = CliTempPath("directory.dat");
  std::filesystem::create_directories(directory);
  for (const std::string& path : {CliTempPath("missing.dat"), empty, directory}) {
    SCOPED_TRACE(path);
    const CliRun run = RunCellProbeCli({"kits", "decrypt", path});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("cannot be read as an agency kit list"), std::string::npos);
  }
  EXPECT_EQ(RunCellProbeCli({"kits"}).status, 2);
  EXPECT_EQ(RunCellProbeCli({"kits", "decrypt"}).status, 2);
}

}  // namespace
}  // namespace cellprobe
