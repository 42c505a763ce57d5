#pragma once

#include <memory>

#include "sim/onewire/OneWireBus.h"
#include "sim/onewire/SimBattery.h"
#include "sim/voruru/BatterySlot.h"

namespace cellprobe::sim {

// The Voruru's battery compartment over a real 1-Wire bus with the battery's chip models on it:
// every read and write is made of the 1-Wire transactions the firmware runs, and every write is
// read back and compared before it counts as done.
class OneWireBatterySlot final : public BatterySlot {
 public:
  explicit OneWireBatterySlot(Clock& clock) : clock_(clock), bus_(clock) {}
  ~OneWireBatterySlot() override { Remove(); }

  bool present() const override { return battery_ != nullptr; }
  void Insert(const BatteryImage& image) override;
  void Remove() override;
  bool Read(BatteryImage* image) override;
  bool WriteEeprom(std::uint16_t address, const std::uint8_t* data, std::size_t length) override;
  bool WriteMonitorPage(unsigned page, const std::uint8_t* data) override;
  std::uint32_t lastOperationMilliseconds() const override { return lastOperationMs_; }

  // The battery in the slot, for fault injection and inspection; null when empty.
  SimBattery* battery() { return battery_.get(); }
  OneWireBus& bus() { return bus_; }

 private:
  bool FindChips(RegistrationNumber* eeprom, RegistrationNumber* monitor);
  bool Select(const RegistrationNumber& number);
  bool WriteEepromChunk(const RegistrationNumber& eeprom, std::uint16_t address,
                        const std::uint8_t* data, std::size_t length);
  bool ReadEeprom(const RegistrationNumber& eeprom, std::uint16_t address, std::uint8_t* out,
                  std::size_t length);
  bool Convert(const RegistrationNumber& monitor, std::uint8_t command);
  bool ReadMonitorPage(const RegistrationNumber& monitor, unsigned page, std::uint8_t* out);
  // Reads time slots until the chip signals the end of a busy period; false when it never does.
  bool AwaitDone(bool (*done)(std::uint8_t));
  void Begin() { busStart_ = bus_.busMicroseconds(); }
  void End() {
    lastOperationMs_ = static_cast<std::uint32_t>((bus_.busMicroseconds() - busStart_) / 1000);
  }

  Clock& clock_;
  OneWireBus bus_;
  std::unique_ptr<SimBattery> battery_;
  std::uint64_t busStart_ = 0;
  std::uint32_t lastOperationMs_ = 0;
};

}  // namespace cellprobe::sim
