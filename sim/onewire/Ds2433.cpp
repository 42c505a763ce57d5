#include "sim/onewire/Ds2433.h"

#include "sim/onewire/OneWireCrc.h"

namespace cellprobe::sim {

namespace {
constexpr std::uint8_t kReadMemory = 0xF0;
constexpr std::uint8_t kWriteScratchpad = 0x0F;
constexpr std::uint8_t kReadScratchpad = 0xAA;
constexpr std::uint8_t kCopyScratchpad = 0x55;
constexpr std::uint8_t kOffsetMask = 0x1F;

void Crc16Add(std::uint16_t* crc, std::uint8_t byte) {
  *crc = OneWireCrc16(&byte, 1, *crc);
}
}  // namespace

Ds2433::Ds2433(Clock& clock, const RegistrationNumber& registrationNumber)
    : OneWireDevice(clock, registrationNumber) {
  memory_.fill(0xFF);
  scratchpad_.fill(0xFF);
}

bool Ds2433::programming() const {
  return programmingStarted_ && NowMicroseconds() < programmingEnd_;
}

void Ds2433::OnFunctionStart() {
  step_ = Step::kCommand;
  bytesInStep_ = 0;
  Listen();
}

void Ds2433::OnFunctionByte(std::uint8_t byte) {
  switch (step_) {
    case Step::kCommand:
      bytesInStep_ = 0;
      crc_ = 0;
      Crc16Add(&crc_, byte);
      if (byte == kReadMemory) {
        step_ = Step::kReadMemoryAddress;
      } else if (byte == kWriteScratchpad) {
        step_ = Step::kWriteAddress;
      } else if (byte == kCopyScratchpad) {
        step_ = Step::kCopyAuthorization;
      } else if (byte == kReadScratchpad) {
        step_ = Step::kReadScratchpad;
        const std::uint8_t header[3] = {ta1_, ta2_, endingOffsetStatus_};
        for (std::uint8_t value : header) {
          Send(value);
          Crc16Add(&crc_, value);
        }
        // The scratchpad from the target offset to its end, then the CRC.
        for (std::size_t offset = ta1_ & kOffsetMask; offset < kPageSize; ++offset) {
          Send(scratchpad_[offset]);
          Crc16Add(&crc_, scratchpad_[offset]);
        }
        SendCrc16();
      } else {
        step_ = Step::kIgnore;
        Release();
      }
      return;

    case Step::kReadMemoryAddress:
      received_[bytesInStep_++] = byte;
      if (bytesInStep_ == 2) {
        cursor_ = static_cast<std::size_t>(received_[0] | (received_[1] << 8)) % kMemorySize;
        step_ = Step::kReadingMemory;
        Send(memory_[cursor_++]);
      }
      return;

    case Step::kWriteAddress:
      Crc16Add(&crc_, byte);
      if (bytesInStep_++ == 0) {
        ta1_ = byte;
        return;
      }
      ta2_ = byte;
      cursor_ = ta1_ & kOffsetMask;
      // No whole data byte yet: a copy must not take until one arrives.
      endingOffsetStatus_ = static_cast<std::uint8_t>(kPartialByte | cursor_);
      step_ = Step::kWriteData;
      return;

    case Step::kWriteData:
      Crc16Add(&crc_, byte);
      scratchpad_[cursor_] = byte;
      endingOffsetStatus_ = static_cast<std::uint8_t>(cursor_);
      if (++cursor_ == kPageSize) {
        // The end of the scratchpad: the master may read the CRC of the whole command.
        step_ = Step::kWriteCrc;
        SendCrc16();
      }
      return;

    case Step::kCopyAuthorization:
      received_[bytesInStep_++] = byte;
      if (bytesInStep_ < 3) return;
      if (received_[0] != ta1_ || received_[1] != ta2_ || received_[2] != endingOffsetStatus_ ||
          (endingOffsetStatus_ & (kPartialByte | kAuthorizationAccepted)) != 0) {
        step_ = Step::kIgnore;
        Release();
        return;
      }
      if (!faults().TakeIgnoredCopy()) {
        const std::size_t pageStart = memoryAddress() - memoryAddress() % kPageSize;
        const std::size_t last = endingOffsetStatus_ & kOffsetMask;
        for (std::size_t offset = ta1_ & kOffsetMask; offset <= last; ++offset) {
          memory_[pageStart + offset] = scratchpad_[offset];
        }
      }
      endingOffsetStatus_ |= kAuthorizationAccepted;
      programmingStarted_ = true;
      programmingEnd_ = NowMicroseconds() + kProgrammingMicroseconds;
      step_ = Step::kCopied;
      Poll();
      return;

    default: return;
  }
}

void Ds2433::SendCrc16() {
  std::uint16_t sent = static_cast<std::uint16_t>(~crc_);
  if (faults().TakeCrcError()) sent ^= 0x0001;
  Send(static_cast<std::uint8_t>(sent & 0xFF));
  Send(static_cast<std::uint8_t>(sent >> 8));
}

void Ds2433::OnTransmitDone() {
  if (step_ == Step::kReadingMemory && cursor_ < kMemorySize) {
    Send(memory_[cursor_++]);
    return;
  }
  Release();  // past the end: the master reads ones
}

bool Ds2433::PollBit() {
  // While programming the chip leaves the bus alone; afterwards it answers alternating 0 and 1.
  if (step_ != Step::kCopied || programming()) return true;
  alternatingBit_ = !alternatingBit_;
  return !alternatingBit_;
}

void Ds2433::OnTransactionEnd(int bitsPending) {
  if (step_ == Step::kWriteData && bitsPending > 0) endingOffsetStatus_ |= kPartialByte;
  step_ = Step::kCommand;
  alternatingBit_ = false;
}

}  // namespace cellprobe::sim
