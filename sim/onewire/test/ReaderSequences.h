#pragma once

// The byte sequences a reader sends to the battery chips, written out as the readers do them,
// so that the chip models are tested against exactly that traffic.

#include <cstdint>
#include <vector>

#include "sim/onewire/OneWireBus.h"

namespace cellprobe::sim::testing {

// Reset, then Skip ROM (or Match ROM when `number` is given).
inline bool Select(OneWireBus& bus, const RegistrationNumber* number = nullptr) {
  if (!bus.Reset()) return false;
  if (number == nullptr) {
    bus.WriteByte(0xCC);
  } else {
    bus.WriteByte(0x55);
    for (std::uint8_t byte : *number) bus.WriteByte(byte);
  }
  return true;
}

// F0 00 00 followed by 512 reads.
inline std::vector<std::uint8_t> ReadEeprom(OneWireBus& bus, const RegistrationNumber& number) {
  std::vector<std::uint8_t> block(515, 0xFF);
  block[0] = 0xF0;
  block[1] = 0x00;
  block[2] = 0x00;
  if (!Select(bus, &number)) return {};
  bus.TouchBlock(block.data(), block.size());
  return std::vector<std::uint8_t>(block.begin() + 3, block.end());
}

// One chunk (within one 32-byte page): write scratchpad, read it back and check it, copy with the
// three bytes read back as authorization, wait 15 ms.
inline bool WriteEepromChunk(OneWireBus& bus, const RegistrationNumber& number,
                             std::uint16_t address, const std::vector<std::uint8_t>& data) {
  std::vector<std::uint8_t> write = {0x0F, static_cast<std::uint8_t>(address & 0xFF),
                                     static_cast<std::uint8_t>(address >> 8)};
  write.insert(write.end(), data.begin(), data.end());
  if (!Select(bus, &number)) return false;
  bus.TouchBlock(write.data(), write.size());

  std::vector<std::uint8_t> read(data.size() + 4, 0xFF);
  read[0] = 0xAA;
  if (!Select(bus, &number)) return false;
  bus.TouchBlock(read.data(), read.size());
  if (read[1] != write[1] || read[2] != write[2]) return false;
  if (!std::equal(data.begin(), data.end(), read.begin() + 4)) return false;

  std::uint8_t copy[4] = {0x55, read[1], read[2], read[3]};
  if (!Select(bus, &number)) return false;
  bus.TouchBlock(copy, 4);
  bus.clock().Sleep(15);
  return true;
}

// Cuts a write at 32-byte page ends; true only when every chunk succeeded.
inline bool WriteEeprom(OneWireBus& bus, const RegistrationNumber& number, std::uint16_t address,
                        const std::vector<std::uint8_t>& data) {
  bool ok = address < 512 && !data.empty();
  std::size_t done = 0;
  while (address < 512 && done < data.size()) {
    const std::size_t chunk = std::min<std::size_t>(32 - address % 32, data.size() - done);
    const std::vector<std::uint8_t> part(data.begin() + static_cast<std::ptrdiff_t>(done),
                                         data.begin() + static_cast<std::ptrdiff_t>(done + chunk));
    if (!WriteEepromChunk(bus, number, address, part)) ok = false;
    address = static_cast<std::uint16_t>(address + chunk);
    done += chunk;
  }
  return ok;
}

// B8 p, then BE p and nine reads; true when the CRC-8 over the eight bytes and the CRC is 0.
inline bool ReadMonitorPage(OneWireBus& bus, std::uint8_t page, std::uint8_t out[8]) {
  if (!Select(bus)) return false;
  bus.WriteByte(0xB8);
  bus.WriteByte(page);
  if (!Select(bus)) return false;
  bus.WriteByte(0xBE);
  bus.WriteByte(page);
  std::uint8_t data[9];
  for (std::uint8_t& byte : data) byte = bus.ReadByte();
  std::copy(data, data + 8, out);
  return OneWireCrc8(data, 9) == 0;
}

}  // namespace cellprobe::sim::testing
