#pragma once

#include <array>
#include <cstdint>

#include "sim/onewire/OneWireDevice.h"

namespace cellprobe::sim {

// The DS2438 smart battery monitor: eight 8-byte pages, each with its own scratchpad. Page 0
// holds the status/configuration byte, the temperature, voltage and current registers and the
// threshold; page 1 the elapsed time meter (counting seconds), the ICA and the offset register.
// Function commands: Write Scratchpad 4E, Read Scratchpad BE (with CRC-8), Copy Scratchpad 48,
// Recall Memory B8, Convert T 44 and Convert V B4. While a conversion or a copy runs, read slots
// return 0; they return 1 once it is over.
class Ds2438 final : public OneWireDevice {
 public:
  static constexpr std::uint8_t kFamilyCode = 0x26;
  static constexpr std::size_t kPageCount = 8;
  static constexpr std::size_t kPageSize = 8;
  static constexpr std::uint64_t kConvertTemperatureMicroseconds = 10000;
  static constexpr std::uint64_t kConvertVoltageMicroseconds = 10000;
  static constexpr std::uint64_t kCopyMicroseconds = 2000;

  // Status/configuration bits the chip sets by itself.
  static constexpr std::uint8_t kTemperatureBusy = 0x10;  // TB
  static constexpr std::uint8_t kMemoryBusy = 0x20;       // NVB
  static constexpr std::uint8_t kConverterBusy = 0x40;    // ADB

  using Page = std::array<std::uint8_t, kPageSize>;
  using Pages = std::array<std::uint8_t, kPageCount * kPageSize>;

  Ds2438(Clock& clock, const RegistrationNumber& registrationNumber);

  // The memory as it stands now (elapsed time meter and busy flags included).
  Pages pages() const;
  // Loads all pages; the elapsed time meter counts on from page 1 bytes 0 to 3, and the sensors
  // read what page 0 holds.
  void LoadPages(const Pages& pages);
  std::uint32_t elapsedTimeMeter() const;

  // What the next conversion measures (the register values, as the chip stores them).
  void SetTemperatureReading(std::uint16_t temperatureRegister) {
    temperatureReading_ = temperatureRegister;
  }
  void SetVoltageReading(std::uint16_t voltageRegister) { voltageReading_ = voltageRegister; }

 protected:
  void OnFunctionStart() override;
  void OnFunctionByte(std::uint8_t byte) override;
  bool PollBit() override;
  void OnTransactionEnd(int bitsPending) override;

 private:
  enum class Step { kCommand, kPage, kWriteData, kIgnore };

  // Finishes conversions and copies whose time is up.
  void Settle() const;
  std::uint8_t statusFlags() const;
  Page PageNow(std::size_t page) const;
  Page ScratchpadNow(std::size_t page) const;
  void RunPageCommand(std::size_t page);
  void CopyScratchpad(std::size_t page);
  static std::uint32_t ReadCounter(const Page& page);
  static void WriteCounter(Page* page, std::uint32_t value);

  // Conversions finish lazily, when the chip is next looked at.
  mutable std::array<Page, kPageCount> memory_{};
  std::array<Page, kPageCount> scratchpads_{};
  // The elapsed time meter counts whole seconds from an anchor; so does the copy of it in the
  // page 1 scratchpad, so that a write and its read-back may see it move on.
  std::uint32_t etmAtAnchor_ = 0;
  std::uint64_t etmAnchor_ = 0;
  std::uint32_t scratchpadEtmAtAnchor_ = 0;
  std::uint64_t scratchpadEtmAnchor_ = 0;

  std::uint16_t temperatureReading_ = 0;
  std::uint16_t voltageReading_ = 0;
  mutable std::uint64_t temperatureDone_ = 0;
  mutable std::uint64_t voltageDone_ = 0;
  mutable std::uint64_t copyDone_ = 0;
  mutable std::uint8_t busy_ = 0;

  Step step_ = Step::kCommand;
  std::uint8_t command_ = 0;
  std::size_t page_ = 0;
  std::size_t writeIndex_ = 0;
};

}  // namespace cellprobe::sim
