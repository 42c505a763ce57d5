#include "sim/onewire/OneWireDevice.h"

#include "sim/onewire/OneWireCrc.h"

namespace cellprobe::sim {

namespace {
constexpr std::uint8_t kReadRom = 0x33;
constexpr std::uint8_t kMatchRom = 0x55;
constexpr std::uint8_t kSkipRom = 0xCC;
constexpr std::uint8_t kSearchRom = 0xF0;
constexpr std::uint8_t kOverdriveSkipRom = 0x3C;
constexpr std::uint8_t kOverdriveMatchRom = 0x69;
constexpr int kRomBits = 64;
}  // namespace

RegistrationNumber MakeRegistrationNumber(std::uint8_t family,
                                          const std::array<std::uint8_t, 6>& serial) {
  RegistrationNumber number{};
  number[0] = family;
  for (std::size_t i = 0; i < serial.size(); ++i) number[i + 1] = serial[i];
  number[7] = OneWireCrc8(number.data(), 7);
  return number;
}

OneWireDevice::OneWireDevice(Clock& clock, const RegistrationNumber& registrationNumber)
    : clock_(clock), registrationNumber_(registrationNumber), lastTick_(clock.TickCount()) {}

std::uint64_t OneWireDevice::ClockMicroseconds() const {
  const std::uint32_t tick = clock_.TickCount();
  // Unsigned difference: correct across the tick counter's wrap.
  clockMicroseconds_ +=
      static_cast<std::uint64_t>(static_cast<std::uint32_t>(tick - lastTick_)) * 1000;
  lastTick_ = tick;
  return clockMicroseconds_;
}

bool OneWireDevice::OnResetPulse(bool overdriveSpeed, std::uint32_t microseconds) {
  busMicroseconds_ += microseconds;
  if (!faults_.answering()) {
    romState_ = RomState::kWaitReset;
    return false;
  }
  // A short overdrive reset goes unnoticed by a chip at standard speed; a standard-length reset
  // brings every chip back to standard speed.
  if (overdriveSpeed && !overdrive_) return false;
  if (!overdriveSpeed) overdrive_ = false;
  if (romState_ == RomState::kFunction)
    OnTransactionEnd(mode_ == FunctionMode::kListen ? receiveBits_ : 0);
  mode_ = FunctionMode::kRelease;
  sendQueue_.clear();
  if (!AnswersReset()) {
    romState_ = RomState::kWaitReset;
    return false;
  }
  romState_ = RomState::kCommand;
  bitIndex_ = 0;
  shift_ = 0;
  return true;
}

bool OneWireDevice::RomBit(int index) const {
  return ((registrationNumber_[static_cast<std::size_t>(index / 8)] >> (index % 8)) & 1) != 0;
}

bool OneWireDevice::DriveBit(bool overdriveSpeed) {
  if (!faults_.answering() || !SpeedMatches(overdriveSpeed)) return true;
  switch (romState_) {
    case RomState::kReadRom: return RomBit(bitIndex_);
    case RomState::kSearchRom:
      if (searchPhase_ == 0) return RomBit(bitIndex_);
      if (searchPhase_ == 1) return !RomBit(bitIndex_);
      return true;
    case RomState::kFunction: return FunctionDriveBit();
    default: return true;
  }
}

void OneWireDevice::OnSlotEnd(bool overdriveSpeed, bool busLevel, std::uint32_t microseconds) {
  busMicroseconds_ += microseconds;
  faults_.CountSlot();
  if (!faults_.answering()) {
    romState_ = RomState::kWaitReset;
    return;
  }
  if (!SpeedMatches(overdriveSpeed)) return;
  switch (romState_) {
    case RomState::kWaitReset: return;
    case RomState::kCommand:
      if (busLevel) shift_ |= 1ull << bitIndex_;
      if (++bitIndex_ == 8) OnRomCommand(static_cast<std::uint8_t>(shift_));
      return;
    case RomState::kReadRom:
      if (++bitIndex_ == kRomBits) StartFunction();
      return;
    case RomState::kMatchRom:
      if (busLevel != RomBit(bitIndex_)) {
        overdrive_ = overdriveBeforeMatch_;
        romState_ = RomState::kWaitReset;
        return;
      }
      if (++bitIndex_ == kRomBits) StartFunction();
      return;
    case RomState::kSearchRom:
      if (searchPhase_ < 2) {
        ++searchPhase_;
        return;
      }
      // The master's chosen direction: a chip whose bit differs leaves the search.
      if (busLevel != RomBit(bitIndex_)) {
        romState_ = RomState::kWaitReset;
        return;
      }
      searchPhase_ = 0;
      if (++bitIndex_ == kRomBits) StartFunction();
      return;
    case RomState::kFunction: FunctionSlotEnd(busLevel); return;
  }
}

void OneWireDevice::OnRomCommand(std::uint8_t command) {
  bitIndex_ = 0;
  searchPhase_ = 0;
  switch (command) {
    case kReadRom: romState_ = RomState::kReadRom; return;
    case kMatchRom:
      overdriveBeforeMatch_ = overdrive_;
      romState_ = RomState::kMatchRom;
      return;
    case kSkipRom: StartFunction(); return;
    case kSearchRom: romState_ = RomState::kSearchRom; return;
    case kOverdriveSkipRom:
      overdrive_ = true;
      StartFunction();
      return;
    case kOverdriveMatchRom:
      // The registration number follows at overdrive speed.
      overdriveBeforeMatch_ = overdrive_;
      overdrive_ = true;
      romState_ = RomState::kMatchRom;
      return;
    default: romState_ = RomState::kWaitReset; return;
  }
}

void OneWireDevice::StartFunction() {
  romState_ = RomState::kFunction;
  sendQueue_.clear();
  OnFunctionStart();
}

void OneWireDevice::Listen() {
  mode_ = FunctionMode::kListen;
  receiveBits_ = 0;
  receiveByte_ = 0;
}

void OneWireDevice::Send(std::uint8_t byte) {
  if (mode_ != FunctionMode::kSend) {
    mode_ = FunctionMode::kSend;
    sendBit_ = 0;
  }
  sendQueue_.push_back(byte);
}

void OneWireDevice::Poll() {
  mode_ = FunctionMode::kPoll;
}

void OneWireDevice::Release() {
  mode_ = FunctionMode::kRelease;
  sendQueue_.clear();
}

bool OneWireDevice::FunctionDriveBit() {
  switch (mode_) {
    case FunctionMode::kSend: return ((sendQueue_.front() >> sendBit_) & 1) != 0;
    case FunctionMode::kPoll: return PollBit();
    default: return true;
  }
}

void OneWireDevice::FunctionSlotEnd(bool busLevel) {
  switch (mode_) {
    case FunctionMode::kListen:
      if (busLevel) receiveByte_ = static_cast<std::uint8_t>(receiveByte_ | (1 << receiveBits_));
      if (++receiveBits_ == 8) {
        const std::uint8_t byte = receiveByte_;
        receiveBits_ = 0;
        receiveByte_ = 0;
        OnFunctionByte(byte);
      }
      return;
    case FunctionMode::kSend:
      if (++sendBit_ < 8) return;
      sendBit_ = 0;
      sendQueue_.pop_front();
      if (sendQueue_.empty()) OnTransmitDone();
      return;
    default: return;
  }
}

}  // namespace cellprobe::sim
