#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "platform/Clock.h"
#include "sim/onewire/OneWireBus.h"
#include "sim/onewire/SimBattery.h"
#include "sim/tmex/SimTmexConfig.h"
#include "sim/tmex/SimTmexControl.h"

namespace cellprobe::sim {

// A 1-Wire adapter on a serial port with one battery on its bus, answering the adapter library's
// calls. The battery's chips only see what crosses the bus; a small line model in between can
// corrupt chosen bytes, as a noisy contact would, and stall the host, as a busy computer would.
class SimAdapter {
 public:
  // clock: the chips' clock (they add the bus time they see go by).
  SimAdapter(const SimTmexConfig& config, Clock& clock);
  ~SimAdapter();
  SimAdapter(const SimAdapter&) = delete;
  SimAdapter& operator=(const SimAdapter&) = delete;

  std::int32_t StartSession(int portNumber, int portType);
  std::int16_t EndSession(std::int32_t session);
  std::int16_t Setup(std::int32_t session);
  std::int16_t First(std::int32_t session, const void* state);
  std::int16_t Next(std::int32_t session, const void* state);
  std::int16_t Rom(std::int32_t session, const void* state, std::int16_t* rom);
  std::int16_t Access(std::int32_t session, const void* state);
  std::int16_t AutoOverDrive(std::int32_t session, const void* state, std::int16_t on);
  std::int16_t TouchReset(std::int32_t session);
  std::int16_t TouchByte(std::int32_t session, std::int16_t byte);
  std::int16_t BlockStream(std::int32_t session, std::uint8_t* buffer, std::int16_t length);

  bool batteryPresent() const { return battery_ != nullptr; }
  BatteryImage DumpBattery() const;
  BusStatistics statistics() const;

 private:
  enum class Phase { Idle, RomCommand, RomBytes, Function };

  // A session on the port where the adapter answers.
  bool Usable(std::int32_t session) const;
  bool BusReset();
  std::uint8_t LineByte(std::uint8_t byte);
  bool Search(bool first);
  void CountSlots(std::uint64_t slots);
  void Save() const;

  SimTmexConfig config_;
  Clock& clock_;
  OneWireBus bus_;
  std::unique_ptr<SimBattery> battery_;

  std::int32_t session_ = 0;
  std::int32_t nextSession_ = 1;
  int sessionPort_ = 0;
  int sessionType_ = 0;
  int startCalls_ = 0;

  std::array<std::uint8_t, 8> currentRom_{};
  bool autoOverdrive_ = false;
  // Search state (the standard 1-Wire search), kept apart from the current device.
  std::array<std::uint8_t, 8> searchRom_{};
  int lastDiscrepancy_ = 0;
  bool lastDevice_ = false;

  // Line model: where the byte stream stands since the last reset.
  Phase phase_ = Phase::Idle;
  int romBytesLeft_ = 0;
  std::uint8_t function_ = 0;
  int functionBytes_ = 0;
  int eepromWrites_ = 0;

  BusStatistics statistics_;
};

}  // namespace cellprobe::sim
