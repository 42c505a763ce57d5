#pragma once

#include <cstdint>
#include <vector>

#include "platform/Clock.h"
#include "sim/onewire/OneWireCrc.h"
#include "sim/onewire/OneWireDevice.h"

namespace cellprobe::sim {

// The master's side of a 1-Wire bus with any number of slaves on it. Every exchange is made of
// time slots; the bus level in a slot is the wired AND of the master and every slave, so several
// chips can share the bus and the ROM search resolves them bit by bit.
class OneWireBus {
 public:
  // Datasheet timings of a reset (low plus presence wait) and of one time slot with recovery.
  static constexpr std::uint32_t kStandardResetMicroseconds = 960;
  static constexpr std::uint32_t kStandardSlotMicroseconds = 70;
  static constexpr std::uint32_t kOverdriveResetMicroseconds = 96;
  static constexpr std::uint32_t kOverdriveSlotMicroseconds = 10;

  explicit OneWireBus(Clock& clock);

  // Devices are not owned; attaching twice has no effect.
  void Attach(OneWireDevice* device);
  void Detach(OneWireDevice* device);

  // A reset pulse; true when at least one device answered with a presence pulse.
  bool Reset();
  // One time slot. Writing 1 leaves the bus high, so the level read back is what the slaves
  // drive; writing 0 holds it low.
  bool TouchBit(bool bit);
  void WriteByte(std::uint8_t byte) { TouchByte(byte); }
  std::uint8_t ReadByte() { return TouchByte(0xFF); }
  // Eight time slots, least significant bit first; 0xFF reads.
  std::uint8_t TouchByte(std::uint8_t byte);
  // Exchanges `length` bytes in place.
  void TouchBlock(std::uint8_t* data, std::size_t length);

  void SetOverdrive(bool on) { overdrive_ = on; }
  bool overdrive() const { return overdrive_; }
  // Bus time spent so far, by the slot timings above.
  std::uint64_t busMicroseconds() const { return busMicroseconds_; }
  Clock& clock() { return clock_; }

 private:
  Clock& clock_;
  std::vector<OneWireDevice*> devices_;
  bool overdrive_ = false;
  std::uint64_t busMicroseconds_ = 0;
};

// The ROM search of the 1-Wire bus, as a master runs it: each call to Next finds one more
// registration number, in the order of the search's binary tree.
class OneWireSearch {
 public:
  explicit OneWireSearch(OneWireBus& bus) : bus_(bus) {}
  // Starts over from the first device.
  void Restart();
  // False when no (further) device was found; then `out` is unchanged.
  bool Next(RegistrationNumber* out);

 private:
  OneWireBus& bus_;
  RegistrationNumber last_{};
  int lastDiscrepancy_ = -1;
  bool done_ = false;
};

}  // namespace cellprobe::sim
