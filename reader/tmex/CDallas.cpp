#include "reader/tmex/CDallas.h"

#include <algorithm>

namespace cellprobe {
namespace {

constexpr std::uint8_t kSkipRom = 0xCC;
constexpr std::uint16_t kEepromFamily = 0x23;

// Dallas/Maxim CRC-8: X^8 + X^5 + X^4 + 1, bit-reflected (0x8C), initial value 0.
constexpr std::array<std::uint8_t, 256> MakeCrc8Table() {
  std::array<std::uint8_t, 256> table{};
  for (int i = 0; i < 256; ++i) {
    std::uint8_t crc = static_cast<std::uint8_t>(i);
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 1) ? static_cast<std::uint8_t>((crc >> 1) ^ 0x8C)
                      : static_cast<std::uint8_t>(crc >> 1);
    }
    table[static_cast<std::size_t>(i)] = crc;
  }
  return table;
}
constexpr std::array<std::uint8_t, 256> kCrc8Table = MakeCrc8Table();

}  // namespace

CDallas::CDallas(Clock& clock) : clock_(clock) {
  ++instanceCount_;
}

CDallas::~CDallas() {
  if (--instanceCount_ == 0) {
    stateBuffer_.reset();
    UnloadLibrary();
  }
}

bool CDallas::Select() {
  if (session_ <= 0) return false;  // every device operation needs an open session
  if (deviceAddress_[0] != 0) {
    std::array<std::int16_t, 8> rom{};
    std::copy(deviceAddress_.begin(), deviceAddress_.end(), rom.begin());
    functions_.rom(session_, stateBuffer(), rom.data());
    functions_.autoOverDrive(session_, stateBuffer(), 1);
    return functions_.access(session_, stateBuffer()) == 1;
  }
  const std::int16_t presence = functions_.touchReset(session_);
  if (presence != 1 && presence != 2) return false;
  functions_.touchByte(session_, kSkipRom);
  return true;
}

std::uint8_t CDallas::Crc8(std::uint8_t byte) {
  runningCrc_ = kCrc8Table[runningCrc_ ^ byte];
  return runningCrc_;
}

int CDallas::SearchDevices() {
  deviceCount_ = 0;
  if (session_ <= 0) return deviceCount_;
  if (functions_.first(session_, stateBuffer()) != 1) return deviceCount_;
  auto readCurrent = [](RomWords& entry) {
    std::array<std::int16_t, 8> rom{};  // first word 0: read the current device
    const bool ok = functions_.rom(session_, stateBuffer(), rom.data()) == 1;
    std::transform(rom.begin(), rom.end(), entry.begin(),
                   [](std::int16_t word) { return static_cast<std::uint16_t>(word); });
    return ok;
  };
  bool ok = readCurrent(deviceList_[0]);
  deviceCount_ = 1;
  while (ok && deviceCount_ < kMaxDevices) {
    if (functions_.next(session_, stateBuffer()) != 1) break;
    ok = readCurrent(deviceList_[static_cast<std::size_t>(deviceCount_)]);
    ++deviceCount_;
  }
  return deviceCount_;
}

bool CDallas::FindEeprom(RegistrationNumber& out) const {
  const int count = std::min(deviceCount_, kMaxDevices);
  for (int i = 0; i < count; ++i) {
    const RomWords& entry = deviceList_[static_cast<std::size_t>(i)];
    // The family code's top bit is masked: some readers report 0xA3 for the same part.
    if ((entry[0] & 0x7F) == kEepromFamily) {
      std::transform(entry.begin(), entry.end(), out.begin(),
                     [](std::uint16_t word) { return static_cast<std::uint8_t>(word & 0xFF); });
      return true;
    }
  }
  return false;
}

}  // namespace cellprobe
