#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "battery/BatteryImage.h"
#include "battery/BlockMap.h"

namespace cellprobe::test {

// Builds battery images for tests: blocks framed with correct checksums and vector table
// entries, coded words with the image's own keys.
class ImageBuilder {
 public:
  ImageBuilder();  // all 0xFF: no battery

  BatteryImage& image() { return image_; }
  const BatteryImage& Build() const { return image_; }

  // Registration bytes 1 to 6 from a 48-bit serial number; family code and CRC fixed.
  ImageBuilder& Serial(std::uint64_t serial);
  // Sets the key nibbles of registration bytes 1 and 6 so that the keys come out as given.
  ImageBuilder& Keys(unsigned dayKey, unsigned dateKey);
  unsigned dayKey() const;
  unsigned dateKey() const;

  ImageBuilder& Eeprom(std::size_t address, std::uint8_t value);
  ImageBuilder& EepromBytes(std::size_t address, std::initializer_list<std::uint8_t> bytes);
  ImageBuilder& Monitor(std::size_t page, std::size_t byte, std::uint8_t value);
  ImageBuilder& MonitorWord(std::size_t page, std::size_t byte, std::uint16_t value);
  ImageBuilder& MonitorLong(std::size_t page, std::size_t byte, std::uint32_t value);

  // Page 0 region (EEPROM 1 to 26) holding the temperature codes and rated capacity, with its
  // sum fixed to 0 through byte 26.
  ImageBuilder& Page0(std::uint8_t lowCode, std::uint8_t highCode, std::uint8_t ratedUnits);
  // Both page 1 regions, valid (non-blank, zero sum).
  ImageBuilder& Page1();

  ImageBuilder& VectorCount(std::uint8_t count);
  ImageBuilder& VectorEntry(unsigned k, std::uint16_t offset);

  // Writes a block at offset (length byte = data size + 2, checksum made right) and points
  // entry k at it. The table count is raised to k when it is lower or absent.
  ImageBuilder& Block(BlockId block, std::size_t offset, const std::vector<std::uint8_t>& data);
  // Battery Status Block: length byte 3 and two data bytes, no checksum.
  ImageBuilder& StatusBlock(std::size_t offset, std::uint8_t led, std::uint8_t charge);
  // Breaks the checksum of the block at offset.
  ImageBuilder& SpoilBlock(std::size_t offset);

  // Big-endian bytes of a value coded with the image's day key.
  std::vector<std::uint8_t> Coded(std::uint16_t value) const;
  // The stored date word that decodes (with the date key) to the MS-DOS date given.
  std::uint16_t StoredDateWord(int year, int month, int day) const;
  // The stored capacity byte that decodes to the value given.
  std::uint8_t StoredCapacity(std::uint8_t value) const;

 private:
  BatteryImage image_;
};

// Appends the big-endian bytes of a word.
void PushWord(std::vector<std::uint8_t>& bytes, std::uint16_t word);

// A healthy NiMH battery with every block present and sound (keys 5 and 9, Rs 0.02 ohm,
// made 2020-03-15, first used on day 10). Tests change single fields of it.
ImageBuilder HealthyBattery();

}  // namespace cellprobe::test
