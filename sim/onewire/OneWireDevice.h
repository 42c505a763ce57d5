#pragma once

#include <array>
#include <cstdint>
#include <deque>

#include "platform/Clock.h"
#include "sim/onewire/Faults.h"

namespace cellprobe::sim {

// A 64-bit 1-Wire registration number: family code, six serial bytes (least significant first),
// CRC-8 of the first seven bytes.
using RegistrationNumber = std::array<std::uint8_t, 8>;

// Builds a registration number with a correct CRC byte.
RegistrationNumber MakeRegistrationNumber(std::uint8_t family,
                                          const std::array<std::uint8_t, 6>& serial);

// A slave on a 1-Wire bus. It follows the bus time slot by time slot, as a real chip does: the
// ROM layer (Read, Match, Skip and Search ROM, Overdrive Skip and Match) lives here, and a chip
// implements its memory functions on top of a byte-wise send and receive engine.
class OneWireDevice {
 public:
  OneWireDevice(Clock& clock, const RegistrationNumber& registrationNumber);
  virtual ~OneWireDevice() = default;
  OneWireDevice(const OneWireDevice&) = delete;
  OneWireDevice& operator=(const OneWireDevice&) = delete;

  const RegistrationNumber& registrationNumber() const { return registrationNumber_; }
  bool overdrive() const { return overdrive_; }
  ChipFaults& faults() { return faults_; }

  // Bus side, called by OneWireBus. A reset pulse: true when the device answers with presence.
  bool OnResetPulse(bool overdriveSpeed, std::uint32_t microseconds);
  // The level this device drives during the coming time slot (true: it leaves the bus high).
  bool DriveBit(bool overdriveSpeed);
  // The end of a time slot and the level the bus had in it.
  void OnSlotEnd(bool overdriveSpeed, bool busLevel, std::uint32_t microseconds);

 protected:
  // Time by the clock's ticks alone; what the chip's own clocks (the elapsed time meter) count.
  std::uint64_t ClockMicroseconds() const;
  // The time that busy periods (conversions, programming) run on: the clock's ticks plus the bus
  // time the device has seen go by, so that such a wait passes while a reader polls the bus, even
  // on a stopped clock.
  std::uint64_t NowMicroseconds() const { return ClockMicroseconds() + busMicroseconds_; }

  // Function layer hooks. The ROM layer has selected this device; the next byte is a command.
  virtual void OnFunctionStart() { Listen(); }
  // A whole byte written by the master while listening.
  virtual void OnFunctionByte(std::uint8_t byte) = 0;
  // Every queued byte has been sent.
  virtual void OnTransmitDone() { Release(); }
  // The level sent in each slot while polling (a busy flag).
  virtual bool PollBit() { return true; }
  // A reset pulse ends the current transaction; `bitsPending` is the number of bits of an
  // incomplete byte received before it.
  virtual void OnTransactionEnd(int bitsPending) { (void)bitsPending; }
  // False while the chip is too busy to answer a reset (EEPROM programming).
  virtual bool AnswersReset() { return true; }

  // Function layer actions.
  void Listen();
  void Send(std::uint8_t byte);
  void Poll();
  void Release();

 private:
  enum class RomState { kWaitReset, kCommand, kReadRom, kMatchRom, kSearchRom, kFunction };
  enum class FunctionMode { kListen, kSend, kPoll, kRelease };

  void OnRomCommand(std::uint8_t command);
  void StartFunction();
  bool RomBit(int index) const;
  bool SpeedMatches(bool overdriveSpeed) const { return overdriveSpeed == overdrive_; }
  bool FunctionDriveBit();
  void FunctionSlotEnd(bool busLevel);

  Clock& clock_;
  RegistrationNumber registrationNumber_;
  ChipFaults faults_;

  mutable std::uint32_t lastTick_;
  mutable std::uint64_t clockMicroseconds_ = 0;
  std::uint64_t busMicroseconds_ = 0;

  bool overdrive_ = false;
  bool overdriveBeforeMatch_ = false;
  RomState romState_ = RomState::kWaitReset;
  int bitIndex_ = 0;
  int searchPhase_ = 0;
  std::uint64_t shift_ = 0;

  FunctionMode mode_ = FunctionMode::kRelease;
  std::deque<std::uint8_t> sendQueue_;
  int sendBit_ = 0;
  int receiveBits_ = 0;
  std::uint8_t receiveByte_ = 0;
};

}  // namespace cellprobe::sim
