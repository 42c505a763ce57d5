#pragma once

#include <array>
#include <cstdint>

#include "sim/onewire/OneWireDevice.h"

namespace cellprobe::sim {

// The DS2433 4-Kbit 1-Wire EEPROM: 512 bytes in sixteen 32-byte pages, written through a 32-byte
// scratchpad. Function commands: Read Memory F0, Write Scratchpad 0F, Read Scratchpad AA, Copy
// Scratchpad 55 (with the TA1 TA2 E/S authorization pattern).
class Ds2433 final : public OneWireDevice {
 public:
  static constexpr std::uint8_t kFamilyCode = 0x23;
  static constexpr std::size_t kMemorySize = 512;
  static constexpr std::size_t kPageSize = 32;
  // Programming time after a copy: no presence pulse and no answer until it has passed.
  static constexpr std::uint64_t kProgrammingMicroseconds = 5000;

  // E/S status bits.
  static constexpr std::uint8_t kAuthorizationAccepted = 0x80;  // AA
  static constexpr std::uint8_t kPartialByte = 0x20;            // PF

  Ds2433(Clock& clock, const RegistrationNumber& registrationNumber);

  std::array<std::uint8_t, kMemorySize>& memory() { return memory_; }
  const std::array<std::uint8_t, kMemorySize>& memory() const { return memory_; }
  // True while a copy is being programmed.
  bool programming() const;

 protected:
  void OnFunctionStart() override;
  void OnFunctionByte(std::uint8_t byte) override;
  void OnTransmitDone() override;
  void OnTransactionEnd(int bitsPending) override;
  bool AnswersReset() override { return !programming(); }
  bool PollBit() override;

 private:
  enum class Step {
    kCommand,
    kReadMemoryAddress,
    kReadingMemory,
    kWriteAddress,
    kWriteData,
    kWriteCrc,
    kReadScratchpad,
    kCopyAuthorization,
    kCopied,
    kIgnore,
  };

  void SendCrc16();
  std::uint16_t targetAddress() const { return static_cast<std::uint16_t>(ta1_ | (ta2_ << 8)); }
  std::size_t memoryAddress() const { return targetAddress() % kMemorySize; }

  std::array<std::uint8_t, kMemorySize> memory_;
  std::array<std::uint8_t, kPageSize> scratchpad_;
  std::uint8_t ta1_ = 0;
  std::uint8_t ta2_ = 0;
  std::uint8_t endingOffsetStatus_ = 0x1F;

  Step step_ = Step::kCommand;
  int bytesInStep_ = 0;
  std::size_t cursor_ = 0;  // read address, or scratchpad offset of the next data byte
  std::uint8_t received_[3] = {};
  std::uint16_t crc_ = 0;
  std::uint64_t programmingEnd_ = 0;
  bool programmingStarted_ = false;
  bool alternatingBit_ = false;
};

}  // namespace cellprobe::sim
