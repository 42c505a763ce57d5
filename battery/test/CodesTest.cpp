#include <gtest/gtest.h>

#include "battery/Codes.h"
#include "battery/test/ImageBuilder.h"

namespace cellprobe {
namespace {

TEST(CodesTest, KeysComeFromRegistrationBytesOneAndSix) {
  BatteryImage image{};
  image[1] = 0xA7;  // day key 7
  image[6] = 0x3C;  // date key 7 ^ 3 = 4
  EXPECT_EQ(DayKey(image), 7u);
  EXPECT_EQ(DateKey(image), 4u);
  const CodeKeys keys = KeysOf(image);
  EXPECT_EQ(keys.dayKey, 7u);
  EXPECT_EQ(keys.dateKey, 4u);
  // The same from a bare registration number.
  const std::array<std::uint8_t, 8> registration{0x23, 0xA7, 0, 0, 0, 0, 0x3C, 0};
  EXPECT_EQ(KeysOf(RegistrationView(registration)).dateKey, 4u);
  EXPECT_EQ(SerialNumberText(RegistrationView(registration)), "3C00000000A7");
}

struct RotationCase {
  std::uint16_t x;
  unsigned n;
  std::uint16_t left;
  std::uint16_t right;
};

TEST(CodesTest, Rotations) {
  const RotationCase cases[] = {
      {0x0001, 0, 0x0001, 0x0001}, {0x0001, 1, 0x0002, 0x8000},  {0x8001, 1, 0x0003, 0xC000},
      {0x1234, 4, 0x2341, 0x4123}, {0x00D8, 15, 0x006C, 0x01B0}, {0xABCD, 16, 0xABCD, 0xABCD},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.x);
    EXPECT_EQ(RotateLeft16(c.x, c.n), c.left);
    EXPECT_EQ(RotateRight16(c.x, c.n), c.right);
  }
  EXPECT_EQ(RotateRight8(0x01, 1), 0x80);
  EXPECT_EQ(RotateRight8(0x96, 3), 0xD2);
  EXPECT_EQ(RotateRight8(0x96, 8), 0x96);
}

struct WordCase {
  std::uint16_t stored;
  unsigned dayKey;
  std::uint16_t value;
};

TEST(CodesTest, WordCodeDecodesAndEncodes) {
  const WordCase cases[] = {
      {0x00D8, 0, 0},       {0x00D9, 0, 1},
      {0x01B0, 1, 0},       {0x00D7, 0, 0xFFFF},  // below the offset wraps modulo 2^16
      {0xFFFF, 15, 0xFF27},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    EXPECT_EQ(DecodeWord(c.stored, c.dayKey), c.value);
    EXPECT_EQ(EncodeWord(c.value, c.dayKey), c.stored);
  }
}

TEST(CodesTest, WordCodeRoundTripsForEveryKey) {
  for (unsigned key = 0; key < 16; ++key) {
    for (std::uint32_t v = 0; v <= 0xFFFF; v += 97) {
      const auto value = static_cast<std::uint16_t>(v);
      ASSERT_EQ(DecodeWord(EncodeWord(value, key), key), value) << key << " " << v;
    }
  }
}

TEST(CodesTest, CapacityAndDateCodes) {
  EXPECT_EQ(DecodeCapacityByte(0x00, 0), 40);
  EXPECT_EQ(DecodeCapacityByte(0xE0, 0), 0x08);  // wraps modulo 256
  EXPECT_EQ(DecodeCapacityByte(0x01, 1), 0x80 + 40);
  EXPECT_EQ(DecodeCapacityByte(0x01, 9), 0x80 + 40);  // 8-bit rotation by 9 is by 1
  EXPECT_EQ(DecodeDateWord(0x0000, 0), 0x2740);
  EXPECT_EQ(DecodeDateWord(0x0001, 1), 0x8000 + 0x2740);
  EXPECT_EQ(DecodeDateWord(0xE000, 0), 0x0740);  // wraps modulo 2^16
}

struct DosDateCase {
  std::uint16_t word;
  BatteryDate date;
};

TEST(CodesTest, DosDates) {
  const DosDateCase cases[] = {
      {37 << 9 | 1 << 5 | 1, {2017, 1, 1, true}},
      {37 << 9 | 1 << 5 | 0, {}},   // day 0
      {37 << 9 | 0 << 5 | 1, {}},   // month 0
      {37 << 9 | 13 << 5 | 1, {}},  // month 13
      {40 << 9 | 2 << 5 | 29, {2020, 2, 29, true}},
      {41 << 9 | 2 << 5 | 29, {}},  // 2021 is no leap year
      {40 << 9 | 2 << 5 | 30, {}},
      {127 << 9 | 12 << 5 | 31, {2107, 12, 31, true}},
      {0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(DosDate(c.word), c.date);
  }
}

struct ThermistorCase {
  std::uint8_t code;
  float celsius;
};

TEST(CodesTest, ThermistorCurve) {
  const ThermistorCase cases[] = {
      {135, 25.0f},
      {242, -30.0f},
      {255, -30.0f},
      {241, -30.0f + 10.0f * 4 / 36},
      {18, 100.0f},
      {0, 100.0f},
      {19, 100.0f - 11.0f * 4 / 24},
      {233, -20.0f},
      {191, 4.0f},
      {110, 34.1666679f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.code));
    EXPECT_FLOAT_EQ(ThermistorToCelsius(c.code), c.celsius);
  }
  EXPECT_EQ(ThermistorToCelsius(135), 25.0f);  // exactly
}

TEST(CodesTest, SerialNumberTextIsMostSignificantByteFirst) {
  const BatteryImage image = test::ImageBuilder().Serial(0x00A1B2C3D4E5).Build();
  EXPECT_EQ(SerialNumberText(image), "00A1B2C3D4E5");
  BatteryImage blank;
  blank.fill(0xFF);
  EXPECT_EQ(SerialNumberText(blank), "FFFFFFFFFFFF");
}

TEST(CodesTest, BuilderKeysMatchDecoder) {
  test::ImageBuilder b;
  b.Serial(0x123456789ABC).Keys(11, 6);
  EXPECT_EQ(DayKey(b.Build()), 11u);
  EXPECT_EQ(DateKey(b.Build()), 6u);
  EXPECT_EQ(DosDate(DecodeDateWord(b.StoredDateWord(2019, 7, 4), 6)),
            (BatteryDate{2019, 7, 4, true}));
  EXPECT_EQ(DecodeCapacityByte(b.StoredCapacity(82), 11), 82);
}

}  // namespace
}  // namespace cellprobe
