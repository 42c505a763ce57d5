#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "battery/BatteryImage.h"
#include "platform/Clock.h"
#include "platform/SerialPortDiscovery.h"
#include "platform/UserPrompts.h"

namespace cellprobe {

inline constexpr std::size_t kLinkBufferSize = 1024;

// Outcome of the last poll or version reply.
inline constexpr int kLinkNothingNew = 0;
inline constexpr int kLinkBatteryRemoved = 1;
inline constexpr int kLinkBatteryPresent = 2;
inline constexpr int kLinkReaderError = 4;

// The two device descriptions under which the Voruru's serial port appears.
inline constexpr const char* kVoruruConverterDescription =
    "NORIVEX USB to RS232C Converter Virtual COM Port";
inline constexpr const char* kVoruruProbeDescription = "Quendra ZELVAR Cell Data Probe";

// The Voruru's serial link and its command protocol: finds and opens the reader's port, sends
// command frames, receives replies, picks the reader's unsolicited event bytes out of the stream
// and reopens the port when the reader went away. Every wait goes through the Clock; all calls
// come from one thread and block it.
class PocketLink {
 public:
  // Runs after each successful version query while no firmware update is in progress, with the
  // firmware-state byte of the reply. Does nothing until one is set.
  using FirmwareCheck = std::function<void(PocketLink& link, std::uint8_t firmwareState)>;

  PocketLink(Clock& clock, SerialPortProvider& ports, UserPrompts& prompts);
  ~PocketLink();
  PocketLink(const PocketLink&) = delete;
  PocketLink& operator=(const PocketLink&) = delete;

  // Serial link.
  bool Open();
  void Close();
  bool Send();
  bool Receive(std::size_t expected);
  void Drain();
  void Settle();

  // Commands.
  bool QueryVersion();
  bool ReadBattery(BatteryImage* image);
  bool WriteBattery(std::uint8_t device, std::uint16_t address, std::uint16_t length,
                    const std::uint8_t* data);
  bool ReadMemory(std::uint32_t address, std::uint16_t length, std::uint8_t* data);
  bool WriteMemory(std::uint32_t address, const std::uint8_t* data);  // 256 bytes
  bool SignalResult(std::uint8_t a, std::uint8_t b);
  bool BeginUpdate();
  bool EndUpdate();
  bool Acknowledge();
  bool Reject();
  // Handles at most one queued event byte; returns the link status.
  int Poll();
  // "Voruru SW V1.10 [A - B]"; empty while the version is unknown.
  std::string VersionDisplayText() const;

  bool isOpen() const { return open_; }
  int linkStatus() const { return linkStatus_; }
  bool updating() const { return updating_; }
  void SetUpdating(bool updating) { updating_ = updating; }
  void SetFirmwareCheck(FirmwareCheck check) { firmwareCheck_ = std::move(check); }
  // The version texts of the last reply (1 to 3), in UTF-8.
  const std::string& versionText(int index) const;
  const std::deque<std::uint8_t>& eventQueue() const { return events_; }
  std::uint8_t lastEvent() const { return lastEvent_; }
  // A frame whose sending failed waits in the transmit buffer for the next poll.
  bool framePending() const { return transmit_[0] != kEmpty; }

 private:
  static constexpr std::uint8_t kEmpty = 0xFF;

  void ResetState();
  bool SendFrame(const std::uint8_t* frame, std::size_t length);
  // Sends request, receives expected bytes and checks that the reply repeats the request's
  // first headerLength bytes.
  bool Exchange(const std::uint8_t* request, std::size_t length, std::size_t headerLength,
                std::size_t expected, bool pauseAfterSend);
  void QueueEvent(std::uint8_t event);
  bool AcknowledgementExpected() const;
  void ParseVersionReply();

  Clock& clock_;
  SerialPortProvider& ports_;
  UserPrompts& prompts_;
  FirmwareCheck firmwareCheck_;

  bool open_ = false;
  bool updating_ = false;
  std::unique_ptr<SerialPort> port_;
  int linkStatus_ = kLinkNothingNew;
  std::string versionText1_;
  std::string versionText2_;
  std::string versionText3_;
  std::size_t transmitLength_ = 0;
  std::array<std::uint8_t, kLinkBufferSize> transmit_{};
  std::array<std::uint8_t, kLinkBufferSize> receive_{};
  std::size_t receiveCount_ = 0;
  std::deque<std::uint8_t> events_;
  std::uint8_t lastEvent_ = kEmpty;
  bool reopening_ = false;
  unsigned closeCount_ = 0;
};

}  // namespace cellprobe
