#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "battery/BatteryImage.h"

namespace cellprobe::sim {

// The Voruru's battery compartment as its firmware reaches it: whole-battery reads and checked
// writes of one chip region. Implemented over the 1-Wire chip models, or in memory for tests.
class BatterySlot {
 public:
  virtual ~BatterySlot() = default;

  virtual bool present() const = 0;
  virtual void Insert(const BatteryImage& image) = 0;
  virtual void Remove() = 0;
  // Reads registration number, EEPROM and monitor pages; false when the battery does not answer.
  virtual bool Read(BatteryImage* image) = 0;
  // Writes EEPROM bytes address..address+length-1 and checks them; false when that failed.
  virtual bool WriteEeprom(std::uint16_t address, const std::uint8_t* data, std::size_t length) = 0;
  // Writes one 8-byte monitor page and checks it.
  virtual bool WriteMonitorPage(unsigned page, const std::uint8_t* data) = 0;
  // Milliseconds the last operation kept the battery's bus busy.
  virtual std::uint32_t lastOperationMilliseconds() const = 0;
};

// A battery held as a plain image: reads and writes take no time and always succeed.
class MemoryBatterySlot final : public BatterySlot {
 public:
  bool present() const override { return image_.has_value(); }
  void Insert(const BatteryImage& image) override { image_ = image; }
  void Remove() override { image_.reset(); }
  bool Read(BatteryImage* image) override;
  bool WriteEeprom(std::uint16_t address, const std::uint8_t* data, std::size_t length) override;
  bool WriteMonitorPage(unsigned page, const std::uint8_t* data) override;
  std::uint32_t lastOperationMilliseconds() const override { return 0; }

  const std::optional<BatteryImage>& image() const { return image_; }

 private:
  std::optional<BatteryImage> image_;
};

}  // namespace cellprobe::sim
