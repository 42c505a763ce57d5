#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "battery/VectorTableRebuild.h"

namespace cellprobe {
namespace {

BatteryImage ErasedImage() {
  BatteryImage image;
  image.fill(0xFF);
  return image;
}

TEST(ScanBlockAreaTest, RecordsLengthBytesAndStepsOverEachRun) {
  BatteryImage image = ErasedImage();
  image[EepromImageOffset(103)] = 6;  // before the block area: not scanned
  image[EepromImageOffset(104)] = 0;  // outside 3..32: skipped byte by byte
  image[EepromImageOffset(105)] = 2;
  image[EepromImageOffset(106)] = 33;
  image[EepromImageOffset(107)] = 4;  // a run of 4: bytes 108 to 110 are not looked at
  image[EepromImageOffset(108)] = 5;
  image[EepromImageOffset(111)] = 32;
  image[EepromImageOffset(143)] = 3;
  image[EepromImageOffset(511)] = 20;  // runs past the EEPROM; still a candidate
  std::vector<RebuildCandidate> candidates;
  ASSERT_TRUE(ScanBlockArea(image, &candidates));
  const std::vector<RebuildCandidate> expected = {{4, 107}, {32, 111}, {3, 143}, {20, 511}};
  EXPECT_EQ(candidates, expected);
}

TEST(ScanBlockAreaTest, AtMostNineteenCandidates) {
  for (std::size_t count : {18u, 19u, 20u, 40u}) {
    BatteryImage image = ErasedImage();
    for (std::size_t i = 0; i < count; ++i) image[EepromImageOffset(104 + 3 * i)] = 3;
    std::vector<RebuildCandidate> candidates;
    EXPECT_EQ(ScanBlockArea(image, &candidates), count <= 19) << count;
    EXPECT_LE(candidates.size(), 19u);
  }
}

std::vector<RebuildCandidate> CandidatesEndingWith(std::size_t count, RebuildCandidate last) {
  std::vector<RebuildCandidate> candidates;
  for (std::size_t i = 0; i + 1 < count; ++i) {
    candidates.push_back({3, static_cast<std::uint16_t>(104 + 3 * i)});
  }
  candidates.push_back(last);
  return candidates;
}

TEST(SplitDamagedTailTest, SplitsOnlyAnElevenByteRunAt501AmongOneToEighteen) {
  for (std::size_t count = 1; count <= 19; ++count) {
    std::vector<RebuildCandidate> candidates = CandidatesEndingWith(count, {11, 501});
    const bool split = SplitDamagedTail(&candidates);
    EXPECT_EQ(split, count <= 18) << count;
    if (split) {
      ASSERT_EQ(candidates.size(), count + 1);
      EXPECT_EQ(candidates[count - 1], (RebuildCandidate{8, 501}));
      EXPECT_EQ(candidates[count], (RebuildCandidate{3, 509}));
    } else {
      EXPECT_EQ(candidates, CandidatesEndingWith(count, {11, 501}));
    }
  }
  for (RebuildCandidate last :
       {RebuildCandidate{11, 500}, RebuildCandidate{10, 501}, RebuildCandidate{8, 501}}) {
    std::vector<RebuildCandidate> candidates = CandidatesEndingWith(5, last);
    EXPECT_FALSE(SplitDamagedTail(&candidates));
    EXPECT_EQ(candidates, CandidatesEndingWith(5, last));
  }
  std::vector<RebuildCandidate> none;
  EXPECT_FALSE(SplitDamagedTail(&none));
}

struct AssignmentCase {
  const char* rule;
  // Candidates in scan order: length, offset and the first data byte written at offset + 1.
  std::vector<std::tuple<std::uint8_t, std::uint16_t, std::uint8_t>> candidates;
  bool accepted;
  std::map<int, std::uint16_t> entries;  // entry -> offset; every other entry unassigned
};

const AssignmentCase kAssignmentCases[] = {
    {"own lengths reach their entry",
     {{6, 110, 0}, {8, 120, 0}, {15, 130, 0}, {13, 150, 0}, {7, 170, 0}, {23, 180, 0}},
     true,
     {{1, 110}, {3, 120}, {12, 130}, {13, 150}, {14, 170}, {15, 180}}},
    {"length 3: nearest the end takes entry 2",
     {{3, 110, 0}, {3, 120, 0}},
     true,
     {{2, 120}, {5, 110}}},
    {"length 4: entries 6, 17, 18",
     {{4, 110, 0}, {4, 120, 0}, {4, 130, 0}},
     true,
     {{6, 130}, {17, 120}, {18, 110}}},
    {"length 10: entries 7 then 16", {{10, 110, 'Q'}, {10, 130, 0}}, true, {{7, 130}, {16, 110}}},
    {"length 11: entries 8 then 19", {{11, 110, 0}, {11, 130, 0}}, true, {{8, 130}, {19, 110}}},
    {"length 12: entries 4 then 9", {{12, 110, 0}, {12, 130, 0}}, true, {{4, 130}, {9, 110}}},
    {"length 22: entries 10 then 11", {{22, 110, 0}, {22, 140, 0}}, true, {{10, 140}, {11, 110}}},
    {"9-character kit tries 8 and 19 first",
     {{11, 110, 'Q'}, {11, 130, 0}, {11, 150, 0}},
     true,
     {{8, 150}, {19, 130}, {16, 110}}},
    {"kit letters W and Z, any length from 10", {{14, 110, 'W'}}, true, {{16, 110}}},
    {"letter Z on a 32-byte run", {{32, 110, 'Z'}}, true, {{16, 110}}},
    {"letter rule needs length 10 or more", {{9, 110, 'Q'}}, false, {}},
    {"letter rule needs Q, W or Z", {{14, 110, 'X'}}, false, {}},
    {"lower-case letter does not count", {{14, 110, 'q'}}, false, {}},
    {"entry 16 taken by length 10: a kit-like run has no place",
     {{14, 110, 'Q'}, {10, 130, 0}, {10, 150, 0}},
     false,
     {}},
    {"third length-3 block has no entry", {{3, 110, 0}, {3, 120, 0}, {3, 130, 0}}, false, {}},
    {"unknown length", {{5, 110, 0}}, false, {}},
    {"no candidates assigns nothing", {}, true, {}},
};

TEST(AssignCandidatesTest, Rules) {
  for (const AssignmentCase& c : kAssignmentCases) {
    SCOPED_TRACE(c.rule);
    BatteryImage image = ErasedImage();
    std::vector<RebuildCandidate> candidates;
    for (const auto& [length, offset, firstData] : c.candidates) {
      candidates.push_back({length, offset});
      image[EepromImageOffset(offset)] = length;
      image[EepromImageOffset(offset + 1u)] = firstData;
    }
    VectorTable table;
    ASSERT_EQ(AssignCandidates(image, candidates, &table), c.accepted);
    if (!c.accepted) continue;
    for (int entry = 1; entry <= 19; ++entry) {
      const auto expected = c.entries.find(entry);
      EXPECT_EQ(table[entry - 1], expected == c.entries.end() ? kUnassignedEntry : expected->second)
          << "entry " << entry;
    }
  }
}

TEST(AssignCandidatesTest, KitLetterIsNotReadPastTheEeprom) {
  BatteryImage image = ErasedImage();
  image[EepromImageOffset(511)] = 12;
  image[MonitorImageOffset(0)] = 'Q';  // the byte after the EEPROM
  VectorTable table;
  // Entries 4 and 9 are taken by two earlier 12-byte runs; the third must not reach entry 16.
  EXPECT_FALSE(AssignCandidates(image, {{12, 480}, {12, 495}, {12, 511}}, &table));
}

}  // namespace
}  // namespace cellprobe
