#include "battery/test/ImageBuilder.h"

#include "battery/Codes.h"

namespace cellprobe::test {

ImageBuilder::ImageBuilder() {
  image_.fill(0xFF);
}

ImageBuilder& ImageBuilder::Serial(std::uint64_t serial) {
  image_[0] = 0x23;
  for (std::size_t i = 1; i <= 6; ++i) {
    image_[i] = static_cast<std::uint8_t>(serial >> (8 * (i - 1)));
  }
  image_[7] = 0x00;
  return *this;
}

ImageBuilder& ImageBuilder::Keys(unsigned dayKey, unsigned dateKey) {
  image_[1] = static_cast<std::uint8_t>((image_[1] & 0xF0) | (dayKey & 0x0F));
  const unsigned high = (dayKey ^ dateKey) & 0x0F;
  image_[6] = static_cast<std::uint8_t>((image_[6] & 0x0F) | high << 4);
  return *this;
}

unsigned ImageBuilder::dayKey() const {
  return DayKey(image_);
}
unsigned ImageBuilder::dateKey() const {
  return DateKey(image_);
}

ImageBuilder& ImageBuilder::Eeprom(std::size_t address, std::uint8_t value) {
  image_.at(kEepromOffset + address) = value;
  return *this;
}

ImageBuilder& ImageBuilder::EepromBytes(std::size_t address,
                                        std::initializer_list<std::uint8_t> bytes) {
  for (std::uint8_t b : bytes) Eeprom(address++, b);
  return *this;
}

ImageBuilder& ImageBuilder::Monitor(std::size_t page, std::size_t byte, std::uint8_t value) {
  image_.at(MonitorImageOffset(page, byte)) = value;
  return *this;
}

ImageBuilder& ImageBuilder::MonitorWord(std::size_t page, std::size_t byte, std::uint16_t value) {
  Monitor(page, byte, static_cast<std::uint8_t>(value));
  return Monitor(page, byte + 1, static_cast<std::uint8_t>(value >> 8));
}

ImageBuilder& ImageBuilder::MonitorLong(std::size_t page, std::size_t byte, std::uint32_t value) {
  MonitorWord(page, byte, static_cast<std::uint16_t>(value));
  return MonitorWord(page, byte + 2, static_cast<std::uint16_t>(value >> 16));
}

ImageBuilder& ImageBuilder::Page0(std::uint8_t lowCode, std::uint8_t highCode,
                                  std::uint8_t ratedUnits) {
  for (std::size_t a = 1; a <= 26; ++a) Eeprom(a, 0);
  Eeprom(6, lowCode).Eeprom(7, highCode).Eeprom(8, ratedUnits);
  return Eeprom(26, static_cast<std::uint8_t>(-(lowCode + highCode + ratedUnits)));
}

ImageBuilder& ImageBuilder::Page1() {
  for (std::size_t a = 33; a <= 55; ++a) Eeprom(a, 0);
  Eeprom(33, 0x12).Eeprom(34, 0x34).Eeprom(55, static_cast<std::uint8_t>(-(0x12 + 0x34)));
  for (std::size_t a = 56; a <= 64; ++a) Eeprom(a, 0);
  return Eeprom(56, 0x01).Eeprom(64, 0xFF);
}

ImageBuilder& ImageBuilder::VectorCount(std::uint8_t count) {
  return Eeprom(kVectorCountAddress, count);
}

ImageBuilder& ImageBuilder::VectorEntry(unsigned k, std::uint16_t offset) {
  Eeprom(VectorEntryAddress(k), static_cast<std::uint8_t>(offset >> 8));
  return Eeprom(VectorEntryAddress(k) + 1, static_cast<std::uint8_t>(offset));
}

ImageBuilder& ImageBuilder::Block(BlockId block, std::size_t offset,
                                  const std::vector<std::uint8_t>& data) {
  const auto k = static_cast<unsigned>(block);
  const std::uint8_t count = image_[kEepromOffset + kVectorCountAddress];
  if (count == kNoVectorTable || count < k) VectorCount(static_cast<std::uint8_t>(k));
  VectorEntry(k, static_cast<std::uint16_t>(offset));
  Eeprom(offset, static_cast<std::uint8_t>(data.size() + 2));
  for (std::size_t i = 0; i < data.size(); ++i) Eeprom(offset + 1 + i, data[i]);
  RepairBlockChecksum(image_, offset);
  return *this;
}

ImageBuilder& ImageBuilder::StatusBlock(std::size_t offset, std::uint8_t led, std::uint8_t charge) {
  const auto k = static_cast<unsigned>(BlockId::kBatteryStatus);
  const std::uint8_t count = image_[kEepromOffset + kVectorCountAddress];
  if (count == kNoVectorTable || count < k) VectorCount(static_cast<std::uint8_t>(k));
  VectorEntry(k, static_cast<std::uint16_t>(offset));
  return Eeprom(offset, kStatusBlockLength).Eeprom(offset + 1, led).Eeprom(offset + 2, charge);
}

ImageBuilder& ImageBuilder::SpoilBlock(std::size_t offset) {
  const std::size_t last = offset + image_[kEepromOffset + offset] - 1;
  return Eeprom(last, static_cast<std::uint8_t>(image_[kEepromOffset + last] + 1));
}

std::vector<std::uint8_t> ImageBuilder::Coded(std::uint16_t value) const {
  std::vector<std::uint8_t> bytes;
  PushWord(bytes, EncodeWord(value, dayKey()));
  return bytes;
}

std::uint16_t ImageBuilder::StoredDateWord(int year, int month, int day) const {
  const auto word = static_cast<std::uint16_t>((year - 1980) << 9 | month << 5 | day);
  return RotateLeft16(static_cast<std::uint16_t>(word - kDateCodeOffset), dateKey());
}

std::uint8_t ImageBuilder::StoredCapacity(std::uint8_t value) const {
  const auto shifted = static_cast<std::uint8_t>(value - kCapacityCodeOffset);
  const unsigned n = dayKey() % 8;
  return n == 0 ? shifted : static_cast<std::uint8_t>(shifted << n | shifted >> (8 - n));
}

void PushWord(std::vector<std::uint8_t>& bytes, std::uint16_t word) {
  bytes.push_back(static_cast<std::uint8_t>(word >> 8));
  bytes.push_back(static_cast<std::uint8_t>(word));
}

namespace {

std::vector<std::uint8_t> Concat(std::initializer_list<std::vector<std::uint8_t>> parts) {
  std::vector<std::uint8_t> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

std::vector<std::uint8_t> Words(std::initializer_list<std::uint16_t> words) {
  std::vector<std::uint8_t> bytes;
  for (std::uint16_t w : words) PushWord(bytes, w);
  return bytes;
}

}  // namespace

ImageBuilder HealthyBattery() {
  ImageBuilder b;
  b.Serial(0x00A1B2C3D4E5).Keys(5, 9);
  b.Page0(199, 110, 80).Page1();

  const std::uint16_t date = b.StoredDateWord(2020, 3, 15);
  b.Block(BlockId::kKey, 104, {0x11, 0x22, 0x33, 0x44});
  b.Block(BlockId::kAgency, 110, {0x07});
  b.Block(BlockId::kInitialDateInformation, 113, Concat({Words({date}), b.Coded(10), b.Coded(10)}));
  b.Block(BlockId::kAdditionalBatteryChargeInformation, 121,
          {2, 10, 20, 30, 40, 50, 0x01, 0x02, 60, 70});
  b.StatusBlock(133, 0x04, 0x80);
  b.Block(BlockId::kHostId, 136, {0x40, 0x13});
  b.Block(BlockId::kChargeCycleInformation, 140,
          Concat({b.Coded(40), b.Coded(2), b.Coded(360), b.Coded(1)}));
  b.Block(BlockId::kReconditioning, 150,
          Concat({b.Coded(3),
                  b.Coded(350),
                  {b.StoredCapacity(82), b.StoredCapacity(80)},
                  b.Coded(20),
                  {b.StoredCapacity(10)}}));
  b.Block(BlockId::kReconditioningWeighting, 161, {1, 1, 2, 2, 3, 3, 4, 4, 5, 5});
  b.Block(BlockId::kChargeAddedHistogram, 173, Words({40, 1, 2, 3, 4, 5, 6, 7, 8, 2}));
  b.Block(BlockId::kChargeRemainingHistogram, 195, Words({2, 4, 6, 8, 10, 5, 3, 1, 1, 0}));
  b.Block(BlockId::kEndOfServiceLife, 217, Concat({Words({0, 0, 0, 0, 0, 0}), {60}}));
  b.Block(BlockId::kNonSmartCycles, 232, Concat({Words({100, 900, 800, 12}), {3, 1, 50}}));
  b.Block(BlockId::kErrorTracking, 245, {0, 0, 0, 0, 0});
  b.Block(BlockId::kDischargeCharacterization, 252, std::vector<std::uint8_t>(21, 0x42));
  b.Block(BlockId::kKitNumber, 275, {'Z', 'K', '1', '2', '3', '4', 'A', 'B'});
  b.Block(BlockId::kChargeRetention, 285, {70, 5});
  b.Block(BlockId::kCalibration, 289, {160, 2});
  b.Block(BlockId::kChargeRecovery, 293, std::vector<std::uint8_t>(9, 0x24));

  // Monitor: 22.5 C, 5.135 V, 365.5 days on the meter, ICA 60, Rs 0.02 ohm.
  b.Monitor(0, 0, 0x0F).Monitor(0, 1, 0x80).Monitor(0, 2, 22).MonitorWord(0, 3, 500);
  b.MonitorWord(0, 5, 0xFFF0).Monitor(0, 7, 0x40);
  b.MonitorLong(1, 0, 31579200).Monitor(1, 4, 60).MonitorWord(1, 5, 0x0008);
  b.MonitorWord(6, 2, 360).Monitor(6, 4, 10).Monitor(6, 5, 30);
  b.MonitorWord(7, 0, 2000).MonitorWord(7, 2, date).MonitorWord(7, 4, 900).MonitorWord(7, 6, 800);
  return b;
}

}  // namespace cellprobe::test
