#pragma once

#include <array>
#include <cstdint>

#include "battery/BatteryImage.h"
#include "platform/Clock.h"
#include "platform/SerialPortDiscovery.h"
#include "platform/UserPrompts.h"
#include "reader/tmex/CDallas.h"
#include "reader/tmex/Cds2433.h"
#include "reader/tmex/Cds2438.h"
#include "reader/voruru/PocketLink.h"

namespace cellprobe {

// Results of Connect and Poll.
enum class SessionState : int {
  kIdle = 1,               // nothing new
  kWaitingForBattery = 2,  // no battery, or the battery was removed
  kBatteryArrived = 3,     // a battery arrived; read it now
  kReaderError = 5,        // the Voruru reported an error
};

// Battery chips as WriteBattery addresses them.
inline constexpr std::uint8_t kEepromDevice = 0;
inline constexpr std::uint8_t kMonitorDevice = 1;

// The one way to a battery. Hides which path is in use: the Voruru over its serial link while
// that link is open, otherwise a 1-Wire adapter through the adapter library. Connects, reports
// by polling whether a battery arrived or left, reads the 584-byte image and writes one region
// of a chip. One thread only; Connect may block on a question and on the adapter detection.
class ReaderSession {
 public:
  ReaderSession(Clock& clock, SerialPortProvider& ports, UserPrompts& prompts,
                ShowDetectionModal showDetection);
  ~ReaderSession();
  ReaderSession(const ReaderSession&) = delete;
  ReaderSession& operator=(const ReaderSession&) = delete;

  SessionState Connect();
  SessionState Poll();
  bool ReadBattery(BatteryImage* image);
  // Device 0: EEPROM bytes address .. address + length - 1 (0 to 511). Device 1: the monitor
  // page address / 8, always 8 bytes.
  bool WriteBattery(std::uint8_t device, std::uint16_t address, std::uint16_t length,
                    const std::uint8_t* data);

  // The Voruru was unplugged: forget the link and allow the connect question again.
  void OnReaderRemoved();

  bool connected() const { return connected_; }
  bool cancelled() const { return cancelled_; }
  bool batteryPresent() const { return batteryPresent_; }
  SessionState state() const { return state_; }
  bool voruruPath() const { return link_.isOpen(); }
  PocketLink& link() { return link_; }

 private:
  using RegistrationNumber = CDallas::RegistrationNumber;

  SessionState PollAdapter();
  bool ReadOverAdapter(BatteryImage* image);
  bool WriteOverAdapter(std::uint8_t device, std::uint16_t address, std::uint16_t length,
                        const std::uint8_t* data);

  Clock& clock_;
  UserPrompts& prompts_;
  ShowDetectionModal showDetection_;

  bool connected_ = false;
  bool cancelled_ = false;
  bool batteryPresent_ = false;
  SessionState state_ = SessionState::kIdle;
  PocketLink link_;
  Cds2433 eeprom_;
  Cds2438 monitor_;
  RegistrationNumber lastBattery_{};
  RegistrationNumber currentBattery_{};
  bool removalReported_ = false;
};

}  // namespace cellprobe
