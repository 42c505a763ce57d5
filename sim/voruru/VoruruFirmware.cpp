#include "sim/voruru/VoruruFirmware.h"

#include <algorithm>

namespace cellprobe::sim {
namespace {

constexpr std::int64_t kByteMicroseconds = 87;  // 10 bits at 115200 baud
constexpr std::size_t kUsbPacketSize = 64;      // full-speed bulk endpoint
constexpr std::size_t kMaxReadMemoryLength = 1024 - 7;
constexpr std::size_t kMemoryBlock = 256;
constexpr std::uint8_t kError = 0x00;
constexpr std::uint8_t kInserted = 0x03;
constexpr std::uint8_t kRemoved = 0x04;

std::uint16_t Word(const std::vector<std::uint8_t>& frame, std::size_t at) {
  return static_cast<std::uint16_t>(frame[at] | (frame[at + 1] << 8));
}

std::uint32_t Long(const std::vector<std::uint8_t>& frame, std::size_t at) {
  return static_cast<std::uint32_t>(frame[at]) | (static_cast<std::uint32_t>(frame[at + 1]) << 8) |
         (static_cast<std::uint32_t>(frame[at + 2]) << 16) |
         (static_cast<std::uint32_t>(frame[at + 3]) << 24);
}

bool HasReply(std::uint8_t code) {
  return code == 0x01 || code == 0x05 || code == 0x06 || code == 0x07 || code == 0x08;
}

}  // namespace

VoruruFirmware::VoruruFirmware(Clock& clock, BatterySlot& slot, VoruruConfig config)
    : clock_(clock),
      slot_(slot),
      config_(std::move(config)),
      lastTick_(clock.TickCount()),
      memory_(kProgramMemorySize, 0xFF) {
  firmwareLength_ = std::min<std::size_t>(config_.firmware.size(), memory_.size());
  std::copy_n(config_.firmware.begin(), firmwareLength_, memory_.begin());
  Boot();
}

void VoruruFirmware::Boot() {
  runningVersion_ = FirmwareVersionText(memory_.data(), firmwareLength_);
  const std::vector<std::uint8_t> image(memory_.begin(), memory_.begin() + firmwareLength_);
  runningState_ = FirmwareWordSum(image) == 0 ? 0 : 2;
}

std::int64_t VoruruFirmware::NowMicroseconds() {
  const std::uint32_t tick = clock_.TickCount();
  nowMicroseconds_ +=
      static_cast<std::int64_t>(static_cast<std::uint32_t>(tick - lastTick_)) * 1000;
  lastTick_ = tick;
  return nowMicroseconds_;
}

void VoruruFirmware::Advance() {
  const std::int64_t now = NowMicroseconds();
  if (!attached_ && !vanished_ && now >= restartEndMicroseconds_) attached_ = true;
  if (!input_.empty() &&
      now - lastInputMicroseconds_ >= std::int64_t{config_.frameTimeoutMilliseconds} * 1000) {
    input_.clear();
  }
  if (awaitingAcknowledgement_ && now >= acknowledgementDueMicroseconds_) {
    if (repeatsLeft_ > 0) {
      --repeatsLeft_;
      const std::uint8_t event = *awaitingAcknowledgement_;
      Emit(&event, 1, now);
      acknowledgementDueMicroseconds_ =
          lineFreeMicroseconds_ + std::int64_t{config_.acknowledgementTimeoutMilliseconds} * 1000;
    } else {
      awaitingAcknowledgement_.reset();
    }
  }
}

void VoruruFirmware::ReceiveFromHost(const std::uint8_t* data, std::size_t size) {
  Advance();
  if (!attached_ || size == 0) return;
  input_.insert(input_.end(), data, data + size);
  lastInputMicroseconds_ = nowMicroseconds_;
  while (!input_.empty()) {
    const std::size_t length = ExpectedFrameLength();
    if (input_.size() < length) break;
    const std::vector<std::uint8_t> frame(input_.begin(), input_.begin() + length);
    input_.erase(input_.begin(), input_.begin() + length);
    HandleFrame(frame);
  }
}

std::vector<std::uint8_t> VoruruFirmware::TakeBytesForHost() {
  Advance();
  std::vector<std::uint8_t> bytes;
  while (!output_.empty() && output_.front().dueMicroseconds <= nowMicroseconds_) {
    bytes.push_back(output_.front().byte);
    output_.pop_front();
  }
  return bytes;
}

std::optional<std::uint32_t> VoruruFirmware::MillisecondsUntilDue() {
  Advance();
  std::optional<std::int64_t> due;
  const auto consider = [&](std::int64_t at) { due = due ? std::min(*due, at) : at; };
  if (!output_.empty()) consider(output_.front().dueMicroseconds);
  if (awaitingAcknowledgement_) consider(acknowledgementDueMicroseconds_);
  if (!attached_ && !vanished_) consider(restartEndMicroseconds_);
  if (!input_.empty()) {
    consider(lastInputMicroseconds_ + std::int64_t{config_.frameTimeoutMilliseconds} * 1000);
  }
  if (!due) return std::nullopt;
  const std::int64_t wait = std::max<std::int64_t>(0, *due - nowMicroseconds_);
  return static_cast<std::uint32_t>((wait + 999) / 1000);
}

std::size_t VoruruFirmware::ExpectedFrameLength() const {
  switch (input_[0]) {
    case 0x02: return 3;
    case 0x06: return input_.size() < 6 ? 6 : 6 + Word(input_, 4);
    case 0x07: return 7;
    case 0x08: return input_.size() < 7 ? 7 : 7 + Word(input_, 5);
    case 0x09: return 2;
    default: return 1;  // 01, 05, 0A, FE, 00, and any byte the firmware does not know
  }
}

void VoruruFirmware::HandleFrame(const std::vector<std::uint8_t>& frame) {
  frames_.push_back(frame);
  const std::uint8_t code = frame[0];
  std::optional<std::pair<ReplyFault, std::uint8_t>> fault;
  if (HasReply(code) && !faults_.empty()) {
    fault = faults_.front();
    faults_.pop_front();
  }
  const bool writeFails = fault && fault->first == ReplyFault::kWriteFails;
  std::uint32_t workMs = 0;
  std::vector<std::uint8_t> reply;
  std::size_t headerLength = 1;
  switch (code) {
    case 0x01: reply = VersionReply(); break;
    case 0x02: lastResult_ = std::make_pair(frame[1], frame[2]); return;
    case 0x05: reply = ReadBatteryReply(&workMs); break;
    case 0x06:
      reply = WriteBatteryReply(frame, writeFails, &workMs);
      headerLength = 6;
      break;
    case 0x07:
      reply = ReadMemoryReply(frame);
      headerLength = 7;
      break;
    case 0x08:
      reply = WriteMemoryReply(frame, writeFails);
      headerLength = 7;
      break;
    case 0x09:
      if (frame[1] == 0x02) {
        updating_ = true;
        programmedLength_ = 0;
        std::fill(memory_.begin(), memory_.end(), 0xFF);  // erased before programming
      }
      return;
    case 0x0A:
      if (updating_) Restart();
      return;
    case 0xFE:
      ++acknowledgements_;
      awaitingAcknowledgement_.reset();
      return;
    case 0x00: ++rejects_; return;
    default: {
      const std::uint8_t error = kError;  // an unknown command is a reader error
      Emit(&error, 1, nowMicroseconds_);
      return;
    }
  }

  std::int64_t start =
      nowMicroseconds_ + std::int64_t{config_.replyLatencyMilliseconds + workMs} * 1000;
  if (fault) {
    switch (fault->first) {
      case ReplyFault::kNoReply: return;
      case ReplyFault::kShortReply:
        if (reply.size() > 1) reply.pop_back();
        break;
      case ReplyFault::kWrongEcho:
        if (reply.size() >= headerLength) reply[headerLength - 1] ^= 0x40;
        break;
      case ReplyFault::kEventFirst:
        Emit(&fault->second, 1, start);
        AwaitAcknowledgement(fault->second);
        break;
      case ReplyFault::kSplitReply: {
        const std::size_t half = reply.size() / 2;
        Emit(reply.data(), half, start);
        start += std::int64_t{config_.splitGapMilliseconds} * 1000;
        reply.erase(reply.begin(), reply.begin() + half);
        break;
      }
      case ReplyFault::kWriteFails: break;
    }
  }
  Emit(reply.data(), reply.size(), start);
}

void VoruruFirmware::Emit(const std::uint8_t* data, std::size_t size,
                          std::int64_t earliestMicroseconds) {
  // The host gets the bytes in USB packets: a packet arrives whole once its last byte is through.
  for (std::size_t first = 0; first < size; first += kUsbPacketSize) {
    const std::size_t count = std::min(kUsbPacketSize, size - first);
    std::int64_t at = std::max(earliestMicroseconds, lineFreeMicroseconds_);
    if (config_.paceAtBaudRate) at += kByteMicroseconds * static_cast<std::int64_t>(count);
    lineFreeMicroseconds_ = at;
    for (std::size_t i = first; i < first + count; ++i) output_.push_back({at, data[i]});
  }
}

bool VoruruFirmware::AcknowledgementExpected() const {
  return versionText() > "V1.00";
}

void VoruruFirmware::SendEvent(std::uint8_t event) {
  Advance();
  if (!attached_) return;
  Emit(&event, 1, nowMicroseconds_);
  AwaitAcknowledgement(event);
}

void VoruruFirmware::AwaitAcknowledgement(std::uint8_t event) {
  if ((event != kInserted && event != kRemoved) || !AcknowledgementExpected()) return;
  awaitingAcknowledgement_ = event;
  repeatsLeft_ = config_.eventRepeats;
  acknowledgementDueMicroseconds_ =
      lineFreeMicroseconds_ + std::int64_t{config_.acknowledgementTimeoutMilliseconds} * 1000;
}

void VoruruFirmware::InsertBattery(const BatteryImage& image) {
  slot_.Insert(image);
  SendEvent(kInserted);
}

void VoruruFirmware::RemoveBattery() {
  slot_.Remove();
  SendEvent(kRemoved);
}

void VoruruFirmware::RaiseReaderError() {
  SendEvent(kError);
}

void VoruruFirmware::SendStrayByte(std::uint8_t byte) {
  Advance();
  if (attached_) Emit(&byte, 1, nowMicroseconds_);
}

void VoruruFirmware::Vanish() {
  Advance();
  vanished_ = true;
  attached_ = false;
  input_.clear();
  output_.clear();
  awaitingAcknowledgement_.reset();
}

void VoruruFirmware::Reattach() {
  vanished_ = false;
  Advance();
}

void VoruruFirmware::InjectFault(ReplyFault fault, std::uint8_t faultEvent) {
  faults_.emplace_back(fault, faultEvent);
}

void VoruruFirmware::Restart() {
  updating_ = false;
  if (programmedLength_ > 0) firmwareLength_ = programmedLength_;
  Boot();
  attached_ = false;
  restartEndMicroseconds_ = nowMicroseconds_ + std::int64_t{config_.restartMilliseconds} * 1000;
  input_.clear();
  output_.clear();
  lineFreeMicroseconds_ = nowMicroseconds_;
  awaitingAcknowledgement_.reset();
  ++restarts_;
}

std::string VoruruFirmware::versionText() const {
  return runningVersion_;
}

std::uint8_t VoruruFirmware::firmwareState() const {
  return forcedState_ ? *forcedState_ : runningState_;
}

std::uint16_t VoruruFirmware::firmwareChecksum() const {
  if (firmwareLength_ < 2) return 0;
  return static_cast<std::uint16_t>(memory_[firmwareLength_ - 2] |
                                    (memory_[firmwareLength_ - 1] << 8));
}

std::vector<std::uint8_t> VoruruFirmware::VersionReply() const {
  std::vector<std::uint8_t> reply{0x01};
  for (const std::string& text : {versionText(), config_.versionText2, config_.versionText3}) {
    reply.insert(reply.end(), text.begin(), text.end());
    reply.push_back(0);
  }
  reply.push_back(slot_.present() ? 1 : 0);
  reply.push_back(firmwareState());
  return reply;
}

std::vector<std::uint8_t> VoruruFirmware::ReadBatteryReply(std::uint32_t* workMs) {
  BatteryImage image;
  if (!slot_.present() || !slot_.Read(&image)) return {kError};
  *workMs = slot_.lastOperationMilliseconds();
  std::vector<std::uint8_t> reply{0x05};
  reply.insert(reply.end(), image.begin(), image.end());
  return reply;
}

std::vector<std::uint8_t> VoruruFirmware::WriteBatteryReply(const std::vector<std::uint8_t>& frame,
                                                            bool writeFails,
                                                            std::uint32_t* workMs) {
  const std::uint8_t device = frame[1];
  const std::uint16_t address = Word(frame, 2);
  const std::uint16_t length = Word(frame, 4);
  const std::uint8_t* data = frame.data() + 6;
  if (writeFails || !slot_.present()) return {kError};
  bool written = false;
  if (device == 0 && length > 0 && address + length <= kEepromSize) {
    written = slot_.WriteEeprom(address, data, length);
  } else if (device == 1 && length == kMonitorPageSize && address % kMonitorPageSize == 0 &&
             address / kMonitorPageSize < kMonitorPageCount) {
    written = slot_.WriteMonitorPage(address / kMonitorPageSize, data);
  }
  if (!written) return {kError};
  *workMs = slot_.lastOperationMilliseconds();
  return std::vector<std::uint8_t>(frame.begin(), frame.begin() + 6);
}

std::vector<std::uint8_t> VoruruFirmware::ReadMemoryReply(
    const std::vector<std::uint8_t>& frame) const {
  const std::uint32_t address = Long(frame, 1);
  const std::uint16_t length = Word(frame, 5);
  if (length == 0 || length > kMaxReadMemoryLength || address < kProgramMemoryStart ||
      address - kProgramMemoryStart + length > memory_.size()) {
    return {kError};
  }
  std::vector<std::uint8_t> reply(frame.begin(), frame.begin() + 7);
  const auto from = memory_.begin() + (address - kProgramMemoryStart);
  reply.insert(reply.end(), from, from + length);
  return reply;
}

std::vector<std::uint8_t> VoruruFirmware::WriteMemoryReply(const std::vector<std::uint8_t>& frame,
                                                           bool writeFails) {
  const std::uint32_t address = Long(frame, 1);
  const std::uint16_t length = Word(frame, 5);
  if (writeFails || !updating_ || length != kMemoryBlock || address < kProgramMemoryStart ||
      (address - kProgramMemoryStart) % kMemoryBlock != 0 ||
      address - kProgramMemoryStart + kMemoryBlock > memory_.size()) {
    return {kError};
  }
  const std::size_t offset = address - kProgramMemoryStart;
  std::copy(frame.begin() + 7, frame.end(), memory_.begin() + offset);
  programmedLength_ = std::max(programmedLength_, offset + kMemoryBlock);
  return std::vector<std::uint8_t>(frame.begin(), frame.begin() + 7);
}

}  // namespace cellprobe::sim
