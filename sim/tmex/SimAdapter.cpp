#include "sim/tmex/SimAdapter.h"

#include <algorithm>
#include <fstream>

namespace cellprobe::sim {
namespace {

constexpr int kMaxPort = 15;
constexpr std::uint8_t kSearchRom = 0xF0;
constexpr std::uint8_t kMatchRom = 0x55;
constexpr std::uint8_t kSkipRom = 0xCC;
constexpr std::uint8_t kOverdriveMatchRom = 0x69;
constexpr std::uint8_t kOverdriveSkipRom = 0x3C;
constexpr std::uint8_t kEepromWriteScratchpad = 0x0F;
constexpr std::uint8_t kMonitorWriteScratchpad = 0x4E;
constexpr std::uint8_t kMonitorConvertT = 0x44;
constexpr std::uint8_t kMonitorConvertV = 0xB4;
constexpr std::uint8_t kMonitorCopyScratchpad = 0x48;
// Byte positions after the function command: 0F address-low address-high data...;
// 4E page data0..data7.
constexpr int kEepromFirstDataByte = 3;
constexpr int kMonitorLastDataByte = 9;

}  // namespace

SimAdapter::SimAdapter(const SimTmexConfig& config, Clock& clock)
    : config_(config), clock_(clock), bus_(clock) {
  if (config_.battery) {
    battery_ = std::make_unique<SimBattery>(clock_, *config_.battery);
    battery_->FailNextCrcReads(config_.monitorCrcFaults);
    battery_->AttachTo(bus_);
  }
}

SimAdapter::~SimAdapter() {
  if (battery_) battery_->DetachFrom(bus_);
}

std::int32_t SimAdapter::StartSession(int portNumber, int portType) {
  ++startCalls_;
  if (startCalls_ <= config_.busyReplies) return 0;
  if (startCalls_ <= config_.busyReplies + config_.failReplies) return -1;
  if (portNumber < 1 || portNumber > kMaxPort) return -1;
  if (session_ != 0) return 0;  // the port is taken by the open session
  session_ = nextSession_++;
  sessionPort_ = portNumber;
  sessionType_ = portType;
  phase_ = Phase::Idle;
  return session_;
}

std::int16_t SimAdapter::EndSession(std::int32_t session) {
  if (session == 0 || session != session_) return 0;
  session_ = 0;
  Save();
  return 1;
}

bool SimAdapter::Usable(std::int32_t session) const {
  return session != 0 && session == session_ && config_.adapter &&
         config_.adapter->portNumber == sessionPort_ && config_.adapter->portType == sessionType_;
}

std::int16_t SimAdapter::Setup(std::int32_t session) {
  return Usable(session) ? 1 : 0;
}

std::int16_t SimAdapter::First(std::int32_t session, const void* state) {
  if (!Usable(session) || state == nullptr) return 0;
  return Search(true) ? 1 : 0;
}

std::int16_t SimAdapter::Next(std::int32_t session, const void* state) {
  if (!Usable(session) || state == nullptr) return 0;
  return Search(false) ? 1 : 0;
}

std::int16_t SimAdapter::Rom(std::int32_t session, const void* state, std::int16_t* rom) {
  if (!Usable(session) || state == nullptr || rom == nullptr) return 0;
  if (rom[0] == 0) {
    std::copy(currentRom_.begin(), currentRom_.end(), rom);
  } else {
    std::transform(rom, rom + 8, currentRom_.begin(),
                   [](std::int16_t word) { return static_cast<std::uint8_t>(word & 0xFF); });
  }
  return 1;
}

std::int16_t SimAdapter::Access(std::int32_t session, const void* state) {
  if (!Usable(session) || state == nullptr) return 0;
  if (!BusReset()) return 0;
  const bool overdrive = autoOverdrive_ && config_.overdrive;
  LineByte(overdrive ? kOverdriveMatchRom : kMatchRom);
  for (std::uint8_t byte : currentRom_) LineByte(byte);
  return 1;
}

std::int16_t SimAdapter::AutoOverDrive(std::int32_t session, const void* state, std::int16_t on) {
  if (!Usable(session) || state == nullptr) return 0;
  autoOverdrive_ = on != 0;
  return 1;
}

std::int16_t SimAdapter::TouchReset(std::int32_t session) {
  if (!Usable(session)) return 0;
  return BusReset() ? 1 : 0;
}

std::int16_t SimAdapter::TouchByte(std::int32_t session, std::int16_t byte) {
  if (!Usable(session)) return -1;
  return LineByte(static_cast<std::uint8_t>(byte & 0xFF));
}

std::int16_t SimAdapter::BlockStream(std::int32_t session, std::uint8_t* buffer,
                                     std::int16_t length) {
  if (!Usable(session) || buffer == nullptr || length < 0) return -1;
  for (std::int16_t i = 0; i < length; ++i) buffer[i] = LineByte(buffer[i]);
  return length;
}

bool SimAdapter::BusReset() {
  // A reset at standard speed brings every device back to standard speed.
  bus_.SetOverdrive(false);
  ++statistics_.resets;
  const bool presence = bus_.Reset();
  phase_ = Phase::RomCommand;
  return presence;
}

std::uint8_t SimAdapter::LineByte(std::uint8_t byte) {
  std::uint8_t sent = byte;
  const int index = functionBytes_;
  if (phase_ == Phase::Function) {
    if (index == 0) function_ = byte;
    ++functionBytes_;
    if (function_ == kEepromWriteScratchpad && index == kEepromFirstDataByte) {
      ++eepromWrites_;
      const auto& faults = config_.eepromWriteFaults;
      if (std::find(faults.begin(), faults.end(), eepromWrites_) != faults.end()) sent ^= 0xFF;
    }
  }
  CountSlots(8);
  std::uint8_t received = bus_.TouchByte(sent);

  switch (phase_) {
    case Phase::Idle: break;
    case Phase::RomCommand:
      phase_ = Phase::Idle;
      if (byte == kSkipRom || byte == kOverdriveSkipRom) phase_ = Phase::Function;
      if (byte == kMatchRom || byte == kOverdriveMatchRom) {
        phase_ = Phase::RomBytes;
        romBytesLeft_ = 8;
      }
      if (byte == kOverdriveMatchRom || byte == kOverdriveSkipRom) bus_.SetOverdrive(true);
      functionBytes_ = 0;
      break;
    case Phase::RomBytes:
      if (--romBytesLeft_ == 0) phase_ = Phase::Function;
      break;
    case Phase::Function:
      if (function_ == kMonitorWriteScratchpad && index == kMonitorLastDataByte &&
          config_.stallAfterMonitorWriteMs > 0) {
        clock_.Sleep(static_cast<std::uint32_t>(config_.stallAfterMonitorWriteMs));
      }
      if (config_.monitorNeverDone &&
          (((function_ == kMonitorConvertT || function_ == kMonitorConvertV) && index >= 1) ||
           (function_ == kMonitorCopyScratchpad && index >= 2))) {
        received = 0;  // held low: still busy
      }
      break;
  }
  return received;
}

bool SimAdapter::Search(bool first) {
  if (first) {
    lastDiscrepancy_ = 0;
    lastDevice_ = false;
  }
  if (lastDevice_) return false;
  if (!BusReset()) {
    lastDiscrepancy_ = 0;
    return false;
  }
  phase_ = Phase::Idle;  // the search is the adapter's own business, not the line model's
  LineByte(kSearchRom);
  std::array<std::uint8_t, 8> rom = searchRom_;
  int lastZero = 0;
  for (int bit = 1; bit <= 64; ++bit) {
    const bool idBit = bus_.TouchBit(true);
    const bool complement = bus_.TouchBit(true);
    CountSlots(2);
    if (idBit && complement) {  // nobody answered
      lastDiscrepancy_ = 0;
      return false;
    }
    const std::size_t byteIndex = static_cast<std::size_t>((bit - 1) / 8);
    const auto mask = static_cast<std::uint8_t>(1u << ((bit - 1) % 8));
    bool direction;
    if (idBit != complement) {
      direction = idBit;
    } else if (bit < lastDiscrepancy_) {
      direction = (rom[byteIndex] & mask) != 0;
    } else {
      direction = bit == lastDiscrepancy_;
    }
    if (!direction && idBit == complement) lastZero = bit;
    rom[byteIndex] = direction ? static_cast<std::uint8_t>(rom[byteIndex] | mask)
                               : static_cast<std::uint8_t>(rom[byteIndex] & ~mask);
    bus_.TouchBit(direction);
    CountSlots(1);
  }
  lastDiscrepancy_ = lastZero;
  lastDevice_ = lastDiscrepancy_ == 0;
  if (OneWireCrc8(rom.data(), rom.size()) != 0) {
    lastDiscrepancy_ = 0;
    lastDevice_ = false;
    return false;
  }
  searchRom_ = rom;
  currentRom_ = rom;
  return true;
}

void SimAdapter::CountSlots(std::uint64_t slots) {
  (bus_.overdrive() ? statistics_.overdriveSlots : statistics_.standardSlots) += slots;
}

BatteryImage SimAdapter::DumpBattery() const {
  BatteryImage image;
  image.fill(0xFF);
  if (battery_) image = battery_->Dump();
  return image;
}

BusStatistics SimAdapter::statistics() const {
  BusStatistics statistics = statistics_;
  statistics.busMicroseconds = bus_.busMicroseconds();
  return statistics;
}

void SimAdapter::Save() const {
  if (config_.savePath.empty() || !battery_) return;
  const BatteryImage image = battery_->Dump();
  std::ofstream file(config_.savePath, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(image.data()),
             static_cast<std::streamsize>(image.size()));
}

}  // namespace cellprobe::sim
