#include "sim/onewire/Ds2438.h"

#include "sim/onewire/OneWireCrc.h"

namespace cellprobe::sim {

namespace {
constexpr std::uint8_t kWriteScratchpad = 0x4E;
constexpr std::uint8_t kReadScratchpad = 0xBE;
constexpr std::uint8_t kCopyScratchpad = 0x48;
constexpr std::uint8_t kRecallMemory = 0xB8;
constexpr std::uint8_t kConvertTemperature = 0x44;
constexpr std::uint8_t kConvertVoltage = 0xB4;
constexpr std::uint8_t kConfigurationBits = 0x0F;  // IAD, CA, EE, AD: the host's to set
constexpr std::uint64_t kMicrosecondsPerSecond = 1000000;
constexpr std::size_t kStatusPage = 0;
constexpr std::size_t kTimerPage = 1;
}  // namespace

Ds2438::Ds2438(Clock& clock, const RegistrationNumber& registrationNumber)
    : OneWireDevice(clock, registrationNumber) {
  etmAnchor_ = ClockMicroseconds();
  scratchpadEtmAnchor_ = etmAnchor_;
}

std::uint32_t Ds2438::ReadCounter(const Page& page) {
  return static_cast<std::uint32_t>(page[0] | (page[1] << 8) | (page[2] << 16)) |
         (static_cast<std::uint32_t>(page[3]) << 24);
}

void Ds2438::WriteCounter(Page* page, std::uint32_t value) {
  for (std::size_t i = 0; i < 4; ++i) (*page)[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

void Ds2438::LoadPages(const Pages& pages) {
  for (std::size_t p = 0; p < kPageCount; ++p) {
    for (std::size_t b = 0; b < kPageSize; ++b) memory_[p][b] = pages[p * kPageSize + b];
  }
  memory_[kStatusPage][0] &=
      static_cast<std::uint8_t>(~(kTemperatureBusy | kMemoryBusy | kConverterBusy));
  busy_ = 0;
  temperatureReading_ = static_cast<std::uint16_t>(memory_[0][1] | (memory_[0][2] << 8));
  voltageReading_ = static_cast<std::uint16_t>(memory_[0][3] | (memory_[0][4] << 8));
  etmAtAnchor_ = ReadCounter(memory_[kTimerPage]);
  etmAnchor_ = ClockMicroseconds();
  scratchpads_ = memory_;
  scratchpadEtmAtAnchor_ = etmAtAnchor_;
  scratchpadEtmAnchor_ = etmAnchor_;
}

std::uint32_t Ds2438::elapsedTimeMeter() const {
  return etmAtAnchor_ +
         static_cast<std::uint32_t>((ClockMicroseconds() - etmAnchor_) / kMicrosecondsPerSecond);
}

void Ds2438::Settle() const {
  if (busy_ == 0) return;
  const std::uint64_t now = NowMicroseconds();
  if ((busy_ & kTemperatureBusy) != 0 && now >= temperatureDone_) {
    memory_[kStatusPage][1] = static_cast<std::uint8_t>(temperatureReading_ & 0xFF);
    memory_[kStatusPage][2] = static_cast<std::uint8_t>(temperatureReading_ >> 8);
    busy_ &= static_cast<std::uint8_t>(~kTemperatureBusy);
  }
  if ((busy_ & kConverterBusy) != 0 && now >= voltageDone_) {
    memory_[kStatusPage][3] = static_cast<std::uint8_t>(voltageReading_ & 0xFF);
    memory_[kStatusPage][4] = static_cast<std::uint8_t>(voltageReading_ >> 8);
    busy_ &= static_cast<std::uint8_t>(~kConverterBusy);
  }
  if ((busy_ & kMemoryBusy) != 0 && now >= copyDone_) {
    busy_ &= static_cast<std::uint8_t>(~kMemoryBusy);
  }
}

std::uint8_t Ds2438::statusFlags() const {
  Settle();
  return busy_;
}

Ds2438::Page Ds2438::PageNow(std::size_t page) const {
  Settle();
  Page result = memory_[page];
  if (page == kStatusPage) result[0] = static_cast<std::uint8_t>((result[0] & ~0x70) | busy_);
  if (page == kTimerPage) WriteCounter(&result, elapsedTimeMeter());
  return result;
}

Ds2438::Page Ds2438::ScratchpadNow(std::size_t page) const {
  Page result = scratchpads_[page];
  if (page == kTimerPage) {
    WriteCounter(&result,
                 scratchpadEtmAtAnchor_ +
                     static_cast<std::uint32_t>((ClockMicroseconds() - scratchpadEtmAnchor_) /
                                                kMicrosecondsPerSecond));
  }
  return result;
}

Ds2438::Pages Ds2438::pages() const {
  Pages result{};
  for (std::size_t p = 0; p < kPageCount; ++p) {
    const Page page = PageNow(p);
    for (std::size_t b = 0; b < kPageSize; ++b) result[p * kPageSize + b] = page[b];
  }
  return result;
}

void Ds2438::OnFunctionStart() {
  step_ = Step::kCommand;
  Listen();
}

void Ds2438::OnFunctionByte(std::uint8_t byte) {
  Settle();
  switch (step_) {
    case Step::kCommand:
      command_ = byte;
      if (byte == kWriteScratchpad || byte == kReadScratchpad || byte == kCopyScratchpad ||
          byte == kRecallMemory) {
        step_ = Step::kPage;
      } else if (byte == kConvertTemperature) {
        busy_ |= kTemperatureBusy;
        temperatureDone_ = NowMicroseconds() + kConvertTemperatureMicroseconds;
        step_ = Step::kIgnore;
        Poll();
      } else if (byte == kConvertVoltage) {
        busy_ |= kConverterBusy;
        voltageDone_ = NowMicroseconds() + kConvertVoltageMicroseconds;
        step_ = Step::kIgnore;
        Poll();
      } else {
        step_ = Step::kIgnore;
        Release();
      }
      return;
    case Step::kPage:
      if (byte >= kPageCount) {
        step_ = Step::kIgnore;
        Release();
        return;
      }
      RunPageCommand(byte);
      return;
    case Step::kWriteData: {
      if (writeIndex_ >= kPageSize) return;  // a page takes eight bytes; more are dropped
      if (page_ == kTimerPage && writeIndex_ < 4) {
        // The counter in the scratchpad runs on from the bytes written so far.
        Page current = ScratchpadNow(kTimerPage);
        current[writeIndex_] = byte;
        scratchpadEtmAtAnchor_ = ReadCounter(current);
        scratchpadEtmAnchor_ = ClockMicroseconds();
      }
      scratchpads_[page_][writeIndex_++] = byte;
      return;
    }
    case Step::kIgnore: return;
  }
}

void Ds2438::RunPageCommand(std::size_t page) {
  page_ = page;
  switch (command_) {
    case kWriteScratchpad:
      writeIndex_ = 0;
      step_ = Step::kWriteData;
      return;
    case kReadScratchpad: {
      const Page data = ScratchpadNow(page);
      for (std::uint8_t value : data) Send(value);
      std::uint8_t crc = OneWireCrc8(data.data(), data.size());
      if (faults().TakeCrcError()) crc ^= 0x01;
      Send(crc);
      step_ = Step::kIgnore;
      return;
    }
    case kRecallMemory:
      scratchpads_[page] = PageNow(page);
      if (page == kTimerPage) {
        scratchpadEtmAtAnchor_ = ReadCounter(scratchpads_[page]);
        scratchpadEtmAnchor_ = ClockMicroseconds();
      }
      step_ = Step::kIgnore;
      Release();
      return;
    case kCopyScratchpad:
      CopyScratchpad(page);
      step_ = Step::kIgnore;
      Poll();
      return;
    default: return;
  }
}

void Ds2438::CopyScratchpad(std::size_t page) {
  busy_ |= kMemoryBusy;
  copyDone_ = NowMicroseconds() + kCopyMicroseconds;
  if (faults().TakeIgnoredCopy()) return;
  const Page source = ScratchpadNow(page);
  Page& target = memory_[page];
  if (page == kStatusPage) {
    // Only the configuration bits and the threshold are the host's; the measurements are not.
    target[0] = static_cast<std::uint8_t>((target[0] & ~kConfigurationBits) |
                                          (source[0] & kConfigurationBits));
    target[7] = source[7];
    return;
  }
  if (page == kTimerPage) {
    etmAtAnchor_ = ReadCounter(source);
    etmAnchor_ = ClockMicroseconds();
    for (std::size_t b = 4; b < 7; ++b)
      target[b] = source[b];  // ICA and offset; byte 7 is reserved
    return;
  }
  target = source;
}

bool Ds2438::PollBit() {
  return statusFlags() == 0;
}

void Ds2438::OnTransactionEnd(int bitsPending) {
  (void)bitsPending;
  step_ = Step::kCommand;
}

}  // namespace cellprobe::sim
