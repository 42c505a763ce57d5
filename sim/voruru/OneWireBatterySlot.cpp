#include "sim/voruru/OneWireBatterySlot.h"

#include <algorithm>
#include <vector>

#include "sim/onewire/Ds2433.h"
#include "sim/onewire/Ds2438.h"
#include "sim/onewire/OneWireCrc.h"

namespace cellprobe::sim {
namespace {

constexpr int kAttempts = 3;
// Long enough for any conversion or programming time of the chips, in byte reads.
constexpr int kMaxBusyReads = 400;

// Bytes of each monitor page the chip changes by itself (busy flags, measurements, elapsed time
// meter, accumulators): they are not compared after a write.
constexpr std::uint8_t kMonitorCompareMask[Ds2438::kPageCount] = {0x81, 0x7E, 0x77, 0xFF,
                                                                  0xFF, 0xFF, 0xFF, 0xFF};

}  // namespace

void OneWireBatterySlot::Insert(const BatteryImage& image) {
  Remove();
  battery_ = std::make_unique<SimBattery>(clock_, image);
  battery_->AttachTo(bus_);
}

void OneWireBatterySlot::Remove() {
  if (battery_ == nullptr) return;
  battery_->DetachFrom(bus_);
  battery_.reset();
}

bool OneWireBatterySlot::FindChips(RegistrationNumber* eeprom, RegistrationNumber* monitor) {
  OneWireSearch search(bus_);
  RegistrationNumber number{};
  bool haveEeprom = false;
  bool haveMonitor = false;
  for (int found = 0; found < 8 && search.Next(&number); ++found) {
    if (OneWireCrc8(number.data(), number.size()) != 0) continue;
    if (number[0] == Ds2433::kFamilyCode && !haveEeprom) {
      *eeprom = number;
      haveEeprom = true;
    } else if (number[0] == Ds2438::kFamilyCode && !haveMonitor) {
      *monitor = number;
      haveMonitor = true;
    }
  }
  return haveEeprom && haveMonitor;
}

bool OneWireBatterySlot::Select(const RegistrationNumber& number) {
  if (!bus_.Reset()) return false;
  bus_.WriteByte(0x55);  // Match ROM
  for (const std::uint8_t byte : number) bus_.WriteByte(byte);
  return true;
}

bool OneWireBatterySlot::AwaitDone(bool (*done)(std::uint8_t)) {
  for (int i = 0; i < kMaxBusyReads; ++i) {
    if (done(bus_.ReadByte())) return true;
  }
  return false;
}

bool OneWireBatterySlot::ReadEeprom(const RegistrationNumber& eeprom, std::uint16_t address,
                                    std::uint8_t* out, std::size_t length) {
  if (!Select(eeprom)) return false;
  std::vector<std::uint8_t> block(3 + length, 0xFF);
  block[0] = 0xF0;  // Read Memory
  block[1] = static_cast<std::uint8_t>(address);
  block[2] = static_cast<std::uint8_t>(address >> 8);
  bus_.TouchBlock(block.data(), block.size());
  std::copy(block.begin() + 3, block.end(), out);
  return true;
}

bool OneWireBatterySlot::Convert(const RegistrationNumber& monitor, std::uint8_t command) {
  if (!Select(monitor)) return false;
  bus_.WriteByte(command);
  return AwaitDone([](std::uint8_t byte) { return byte != 0; });  // 0 while converting
}

bool OneWireBatterySlot::ReadMonitorPage(const RegistrationNumber& monitor, unsigned page,
                                         std::uint8_t* out) {
  if (!Select(monitor)) return false;
  bus_.WriteByte(0xB8);  // Recall Memory
  bus_.WriteByte(static_cast<std::uint8_t>(page));
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (!Select(monitor)) return false;
    std::uint8_t block[11] = {0xBE, static_cast<std::uint8_t>(page)};  // Read Scratchpad
    std::fill(block + 2, block + 11, 0xFF);
    bus_.TouchBlock(block, sizeof block);
    if (OneWireCrc8(block + 2, 9) == 0) {
      std::copy(block + 2, block + 10, out);
      return true;
    }
  }
  return false;
}

bool OneWireBatterySlot::Read(BatteryImage* image) {
  Begin();
  RegistrationNumber eeprom{};
  RegistrationNumber monitor{};
  bool ok = FindChips(&eeprom, &monitor) && Convert(monitor, 0x44) && Convert(monitor, 0xB4);
  BatteryImage read{};
  if (ok) {
    std::copy(eeprom.begin(), eeprom.end(), read.begin() + kRegistrationOffset);
    ok = ReadEeprom(eeprom, 0, read.data() + kEepromOffset, kEepromSize);
  }
  for (unsigned page = 0; ok && page < kMonitorPageCount; ++page) {
    ok = ReadMonitorPage(monitor, page, read.data() + MonitorImageOffset(page));
  }
  End();
  if (ok) *image = read;
  return ok;
}

bool OneWireBatterySlot::WriteEepromChunk(const RegistrationNumber& eeprom, std::uint16_t address,
                                          const std::uint8_t* data, std::size_t length) {
  const std::uint8_t ta1 = static_cast<std::uint8_t>(address);
  const std::uint8_t ta2 = static_cast<std::uint8_t>(address >> 8);
  if (!Select(eeprom)) return false;
  std::vector<std::uint8_t> write{0x0F, ta1, ta2};  // Write Scratchpad
  write.insert(write.end(), data, data + length);
  bus_.TouchBlock(write.data(), write.size());

  if (!Select(eeprom)) return false;
  std::vector<std::uint8_t> check(4 + length, 0xFF);
  check[0] = 0xAA;  // Read Scratchpad: TA1 TA2 E/S and the data
  bus_.TouchBlock(check.data(), check.size());
  if (check[1] != ta1 || check[2] != ta2 || !std::equal(data, data + length, check.begin() + 4)) {
    return false;
  }

  if (!Select(eeprom)) return false;
  std::uint8_t copy[4] = {0x55, check[1], check[2], check[3]};  // Copy Scratchpad, authorised
  bus_.TouchBlock(copy, sizeof copy);
  if (!AwaitDone([](std::uint8_t byte) { return byte == 0xAA || byte == 0x55; })) return false;

  std::vector<std::uint8_t> back(length);
  return ReadEeprom(eeprom, address, back.data(), length) &&
         std::equal(data, data + length, back.begin());
}

bool OneWireBatterySlot::WriteEeprom(std::uint16_t address, const std::uint8_t* data,
                                     std::size_t length) {
  Begin();
  RegistrationNumber eeprom{};
  RegistrationNumber monitor{};
  bool ok = address + length <= kEepromSize && FindChips(&eeprom, &monitor);
  std::size_t done = 0;
  while (ok && done < length) {
    const std::size_t at = address + done;
    const std::size_t chunk = std::min(Ds2433::kPageSize - at % Ds2433::kPageSize, length - done);
    bool written = false;
    for (int attempt = 0; attempt < kAttempts && !written; ++attempt) {
      written = WriteEepromChunk(eeprom, static_cast<std::uint16_t>(at), data + done, chunk);
    }
    ok = written;
    done += chunk;
  }
  End();
  return ok;
}

bool OneWireBatterySlot::WriteMonitorPage(unsigned page, const std::uint8_t* data) {
  Begin();
  RegistrationNumber eeprom{};
  RegistrationNumber monitor{};
  bool ok = page < kMonitorPageCount && FindChips(&eeprom, &monitor);
  bool written = false;
  for (int attempt = 0; ok && attempt < kAttempts && !written; ++attempt) {
    if (!Select(monitor)) continue;
    std::uint8_t write[10] = {0x4E, static_cast<std::uint8_t>(page)};  // Write Scratchpad
    std::copy(data, data + kMonitorPageSize, write + 2);
    bus_.TouchBlock(write, sizeof write);

    if (!Select(monitor)) continue;
    std::uint8_t check[11] = {0xBE, static_cast<std::uint8_t>(page)};
    std::fill(check + 2, check + 11, 0xFF);
    bus_.TouchBlock(check, sizeof check);
    if (OneWireCrc8(check + 2, 9) != 0) continue;
    bool same = true;
    for (std::size_t i = 0; i < kMonitorPageSize; ++i) {
      if ((kMonitorCompareMask[page] & (0x80 >> i)) != 0 && check[2 + i] != data[i]) same = false;
    }
    if (!same || !Select(monitor)) continue;
    bus_.WriteByte(0x48);  // Copy Scratchpad
    bus_.WriteByte(static_cast<std::uint8_t>(page));
    if (!AwaitDone([](std::uint8_t byte) { return byte != 0; })) continue;

    std::uint8_t back[kMonitorPageSize];
    if (!ReadMonitorPage(monitor, page, back)) continue;
    written = true;
    for (std::size_t i = 0; i < kMonitorPageSize; ++i) {
      if ((kMonitorCompareMask[page] & (0x80 >> i)) != 0 && back[i] != data[i]) written = false;
    }
  }
  End();
  return ok && written;
}

}  // namespace cellprobe::sim
