#include "battery/Codes.h"

#include <array>
#include <cstdio>

namespace cellprobe {

unsigned DayKey(RegistrationView registration) {
  return registration[1] & 0x0Fu;
}
unsigned DayKey(const BatteryImage& image) {
  return DayKey(RegistrationOf(image));
}

unsigned DateKey(RegistrationView registration) {
  return DayKey(registration) ^ (static_cast<unsigned>(registration[6]) >> 4);
}
unsigned DateKey(const BatteryImage& image) {
  return DateKey(RegistrationOf(image));
}

CodeKeys KeysOf(RegistrationView registration) {
  return CodeKeys{DayKey(registration), DateKey(registration)};
}
CodeKeys KeysOf(const BatteryImage& image) {
  return KeysOf(RegistrationOf(image));
}

std::uint16_t RotateLeft16(std::uint16_t x, unsigned n) {
  n %= 16;
  if (n == 0) return x;
  return static_cast<std::uint16_t>((x << n) | (x >> (16 - n)));
}

std::uint16_t RotateRight16(std::uint16_t x, unsigned n) {
  n %= 16;
  if (n == 0) return x;
  return static_cast<std::uint16_t>((x >> n) | (x << (16 - n)));
}

std::uint8_t RotateRight8(std::uint8_t x, unsigned n) {
  n %= 8;
  if (n == 0) return x;
  return static_cast<std::uint8_t>((x >> n) | (x << (8 - n)));
}

std::uint16_t DecodeWord(std::uint16_t stored, unsigned dayKey) {
  return static_cast<std::uint16_t>(RotateRight16(stored, dayKey) - kWordCodeOffset);
}

std::uint16_t EncodeWord(std::uint16_t value, unsigned dayKey) {
  return RotateLeft16(static_cast<std::uint16_t>(value + kWordCodeOffset), dayKey);
}

std::uint8_t DecodeCapacityByte(std::uint8_t stored, unsigned dayKey) {
  return static_cast<std::uint8_t>(RotateRight8(stored, dayKey) + kCapacityCodeOffset);
}

std::uint16_t DecodeDateWord(std::uint16_t stored, unsigned dateKey) {
  return static_cast<std::uint16_t>(RotateRight16(stored, dateKey) + kDateCodeOffset);
}

BatteryDate DosDate(std::uint16_t word) {
  return MakeDate(1980 + (word >> 9), (word >> 5) & 0x0F, word & 0x1F);
}

float ThermistorToCelsius(std::uint8_t code) {
  struct Point {
    int x;
    int hundredths;
  };
  static constexpr std::array<Point, 13> kCurve{{{968, -3000},
                                                 {932, -2000},
                                                 {856, -700},
                                                 {764, 400},
                                                 {660, 1400},
                                                 {540, 2500},
                                                 {420, 3600},
                                                 {324, 4600},
                                                 {240, 5700},
                                                 {176, 6800},
                                                 {128, 7900},
                                                 {96, 8900},
                                                 {72, 10000}}};
  const int x = 4 * code;
  if (x >= kCurve.front().x) return -30.0f;
  if (x <= kCurve.back().x) return 100.0f;
  std::size_t i = 1;
  while (kCurve[i].x > x) ++i;  // ends at the last point at the latest, since x > 72
  const Point& upper = kCurve[i - 1];
  const Point& lower = kCurve[i];
  const double hundredths = static_cast<double>(upper.x - x) *
                                (lower.hundredths - upper.hundredths) / (upper.x - lower.x) +
                            upper.hundredths;
  return static_cast<float>(hundredths) / 100.0f;
}

std::string SerialNumberText(RegistrationView r) {
  char text[16];
  std::snprintf(text, sizeof text, "%02X%02X%02X%02X%02X%02X", r[6], r[5], r[4], r[3], r[2], r[1]);
  return text;
}

std::string SerialNumberText(const BatteryImage& image) {
  return SerialNumberText(RegistrationOf(image));
}

}  // namespace cellprobe
