#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "platform/Clock.h"
#include "sim/voruru/BatterySlot.h"
#include "sim/voruru/FirmwareImage.h"

namespace cellprobe::sim {

// How the simulated Voruru misbehaves on the next frame that has a reply.
enum class ReplyFault {
  kNoReply,     // says nothing
  kShortReply,  // leaves out the last byte
  kSplitReply,  // sends the first half, the rest splitGapMilliseconds later
  kWrongEcho,   // changes the last header byte of the echo
  kEventFirst,  // an event byte (faultEvent) goes out right in front of the reply
  kWriteFails,  // a battery or memory write is not done and answered with 0x00
};

struct VoruruConfig {
  std::string versionText2 = "ZELVAR";
  std::string versionText3 = "Cell Data Probe";
  // The firmware in program memory at start; version text 1 is read from it.
  std::vector<std::uint8_t> firmware = MakeFirmwareImage("V1.10");
  // Sends bytes at the pace of 115200 baud, 10 bits a byte, in USB packets of 64 bytes; off: a
  // reply goes out at once.
  bool paceAtBaudRate = true;
  std::uint32_t replyLatencyMilliseconds = 2;
  std::uint32_t splitGapMilliseconds = 40;
  // An event that needs an acknowledgement is sent again when none came in this time.
  std::uint32_t acknowledgementTimeoutMilliseconds = 1000;
  std::uint32_t eventRepeats = 2;
  // A frame that stays incomplete this long is thrown away.
  std::uint32_t frameTimeoutMilliseconds = 500;
  // Time from EndUpdate until the restarted device is back on the bus.
  std::uint32_t restartMilliseconds = 2000;
};

// The Voruru's firmware as the host sees it over the serial stream: frames in, replies and event
// bytes out, all timed by the Clock. Everything happens when the host hands over bytes or asks
// for the bytes due so far.
class VoruruFirmware {
 public:
  VoruruFirmware(Clock& clock, BatterySlot& slot, VoruruConfig config = {});

  // Bytes that arrived from the host now.
  void ReceiveFromHost(const std::uint8_t* data, std::size_t size);
  // Runs the device up to now and returns the bytes it has put on the line since the last call.
  std::vector<std::uint8_t> TakeBytesForHost();
  // Milliseconds until the device next has something to do (a byte, a repeat, a restart); none
  // when it is idle.
  std::optional<std::uint32_t> MillisecondsUntilDue();
  // On the USB bus. False while restarting after an update and after Vanish.
  bool attached() const { return attached_; }

  // What a user does to the device.
  void InsertBattery(const BatteryImage& image);
  void RemoveBattery();
  void RaiseReaderError();
  // A byte the host did not ask for and may not know, such as line noise.
  void SendStrayByte(std::uint8_t byte);
  // Pulled out: no bytes in or out until Reattach.
  void Vanish();
  void Reattach();

  // Scripted misbehaviour.
  void InjectFault(ReplyFault fault, std::uint8_t faultEvent = 0x03);
  // Reports this firmware-state byte instead of the one the firmware's health gives (1: cannot
  // be upgraded, 2: firmware error); nullopt returns to normal.
  void ForceFirmwareState(std::optional<std::uint8_t> state) { forcedState_ = state; }

  // What the host did, for tests and the control interface.
  const std::vector<std::vector<std::uint8_t>>& framesFromHost() const { return frames_; }
  std::size_t acknowledgementsReceived() const { return acknowledgements_; }
  std::size_t rejectsReceived() const { return rejects_; }
  std::optional<std::pair<std::uint8_t, std::uint8_t>> lastResultSignal() const {
    return lastResult_;
  }
  bool updating() const { return updating_; }
  bool batteryPresent() const { return slot_.present(); }
  // Version text and firmware state of the running firmware (read from program memory at start).
  std::string versionText() const;
  std::uint8_t firmwareState() const;
  std::uint16_t firmwareChecksum() const;
  const std::vector<std::uint8_t>& programMemory() const { return memory_; }
  std::size_t restarts() const { return restarts_; }

 private:
  struct OutByte {
    std::int64_t dueMicroseconds;
    std::uint8_t byte;
  };

  std::int64_t NowMicroseconds();
  void Advance();
  std::size_t ExpectedFrameLength() const;
  void HandleFrame(const std::vector<std::uint8_t>& frame);
  void Reply(std::vector<std::uint8_t> reply, std::size_t headerLength, std::uint32_t workMs);
  void SendEvent(std::uint8_t event);
  void Emit(const std::uint8_t* data, std::size_t size, std::int64_t earliestMicroseconds);
  void Restart();
  // Starts the firmware in program memory: its version and health hold until the next start.
  void Boot();
  bool AcknowledgementExpected() const;
  void AwaitAcknowledgement(std::uint8_t event);

  std::vector<std::uint8_t> VersionReply() const;
  std::vector<std::uint8_t> ReadBatteryReply(std::uint32_t* workMs);
  std::vector<std::uint8_t> WriteBatteryReply(const std::vector<std::uint8_t>& frame,
                                              bool writeFails, std::uint32_t* workMs);
  std::vector<std::uint8_t> ReadMemoryReply(const std::vector<std::uint8_t>& frame) const;
  std::vector<std::uint8_t> WriteMemoryReply(const std::vector<std::uint8_t>& frame,
                                             bool writeFails);

  Clock& clock_;
  BatterySlot& slot_;
  VoruruConfig config_;

  std::uint32_t lastTick_;
  std::int64_t nowMicroseconds_ = 0;

  bool attached_ = true;
  bool vanished_ = false;
  std::int64_t restartEndMicroseconds_ = 0;

  std::vector<std::uint8_t> input_;
  std::int64_t lastInputMicroseconds_ = 0;
  std::deque<OutByte> output_;
  std::int64_t lineFreeMicroseconds_ = 0;

  std::optional<std::uint8_t> awaitingAcknowledgement_;
  std::int64_t acknowledgementDueMicroseconds_ = 0;
  std::uint32_t repeatsLeft_ = 0;

  std::deque<std::pair<ReplyFault, std::uint8_t>> faults_;
  std::optional<std::uint8_t> forcedState_;

  std::vector<std::uint8_t> memory_;
  std::size_t firmwareLength_;
  std::string runningVersion_;
  std::uint8_t runningState_ = 0;
  bool updating_ = false;
  std::size_t programmedLength_ = 0;

  std::vector<std::vector<std::uint8_t>> frames_;
  std::size_t acknowledgements_ = 0;
  std::size_t rejects_ = 0;
  std::optional<std::pair<std::uint8_t, std::uint8_t>> lastResult_;
  std::size_t restarts_ = 0;
};

}  // namespace cellprobe::sim
