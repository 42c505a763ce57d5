#include "reader/voruru/PocketLink.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/TextTable.h"
#include "reader/voruru/VersionText.h"

namespace cellprobe {
namespace {

constexpr std::uint32_t kReplyDeadlineMs = 5000;
constexpr std::uint32_t kReplyPollMs = 10;
constexpr std::uint32_t kSettleMs = 250;
constexpr std::uint32_t kReopenDelayMs = 4000;
constexpr std::uint32_t kWritePauseMs = 10;
// A reader that keeps sending bytes nobody asked for must not grow the queue without end.
constexpr std::size_t kMaxQueuedEvents = kLinkBufferSize;

constexpr std::uint8_t kGetVersion = 0x01;
constexpr std::uint8_t kSignalResult = 0x02;
constexpr std::uint8_t kInserted = 0x03;
constexpr std::uint8_t kRemoved = 0x04;
constexpr std::uint8_t kReadBattery = 0x05;
constexpr std::uint8_t kWriteBattery = 0x06;
constexpr std::uint8_t kReadMemory = 0x07;
constexpr std::uint8_t kWriteMemory = 0x08;
constexpr std::uint8_t kBeginUpdate = 0x09;
constexpr std::uint8_t kEndUpdate = 0x0A;
constexpr std::uint8_t kAcknowledge = 0xFE;
constexpr std::uint8_t kReject = 0x00;
constexpr std::uint8_t kReaderError = 0x00;

constexpr std::size_t kMemoryBlock = 256;
constexpr unsigned kTextErrorClosingPort = 132;
constexpr unsigned kTextErrorCaption = 133;
constexpr unsigned kTextVoruruSoftware = 196;

bool IsBatteryEvent(std::uint8_t byte) {
  return byte == kInserted || byte == kRemoved;
}

void PutLong(std::uint8_t* at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

void PutWord(std::uint8_t* at, std::uint16_t value) {
  at[0] = static_cast<std::uint8_t>(value);
  at[1] = static_cast<std::uint8_t>(value >> 8);
}

}  // namespace

PocketLink::PocketLink(Clock& clock, SerialPortProvider& ports, UserPrompts& prompts)
    : clock_(clock), ports_(ports), prompts_(prompts) {
  ResetState();
}

PocketLink::~PocketLink() {
  Close();
}

void PocketLink::ResetState() {
  open_ = false;
  port_.reset();
  linkStatus_ = kLinkNothingNew;
  versionText1_.clear();
  versionText2_.clear();
  versionText3_.clear();
  transmitLength_ = 0;
  transmit_[0] = kEmpty;
  receive_[0] = kEmpty;
  receiveCount_ = 0;
  events_.clear();
  lastEvent_ = kEmpty;
}

bool PocketLink::Open() {
  if (open_) return true;
  ResetState();
  std::vector<SerialPortInfo> ports;
  if (!ports_.DiscoverPorts(&ports)) return false;
  const auto voruru = std::find_if(ports.begin(), ports.end(), [](const SerialPortInfo& port) {
    return port.description == kVoruruConverterDescription ||
           port.description == kVoruruProbeDescription;
  });
  if (voruru == ports.end()) return false;
  unsigned error = kSerialOk;
  port_ = ports_.OpenPort(*voruru, &error);  // only the first match is tried
  if (port_ == nullptr) return false;
  open_ = true;
  Settle();
  QueryVersion();
  // The version query may have found the reader gone again and closed the link.
  return open_;
}

void PocketLink::Close() {
  if (port_ != nullptr) {
    port_->CancelIo();
    port_->Purge(kPurgeTxAbort | kPurgeRxAbort | kPurgeTxClear | kPurgeRxClear);
    if (!port_->Close()) {
      prompts_.ShowMessage(LoadText(kTextErrorClosingPort), LoadText(kTextErrorCaption),
                           PromptButtons::Ok, PromptIcon::None);
    }
  }
  ResetState();
  ++closeCount_;
}

bool PocketLink::Send() {
  std::size_t written = 0;
  unsigned error = kSerialInvalidHandle;  // writing to a closed port finds no device
  if (port_ != nullptr) {
    if (port_->Write(transmit_.data(), transmitLength_, &written)) {
      if (written != transmitLength_) return false;
      transmit_[0] = kEmpty;
      transmitLength_ = 0;
      return true;
    }
    error = port_->LastError();
  }
  if (IsDeviceGoneError(error)) {
    Close();
    clock_.Sleep(kReopenDelayMs);
    // A reader that opens but cannot be written to would make the reopening's own version query
    // reopen again, without end: one reopening at a time.
    if (!reopening_) {
      reopening_ = true;
      Open();
      reopening_ = false;
    }
  }
  return false;
}

bool PocketLink::Receive(std::size_t expected) {
  if (expected > kLinkBufferSize || port_ == nullptr) return false;
  std::size_t remaining = expected == 0 ? kLinkBufferSize : expected;
  std::size_t destination = 0;
  receiveCount_ = 0;
  // A byte left here by an earlier drain is not part of this reply.
  receive_[0] = kEmpty;
  const unsigned closesBefore = closeCount_;
  const std::uint32_t start = clock_.TickCount();
  while (remaining != 0 && receive_[0] != 0x00) {
    std::size_t count = 0;
    if (!port_->Read(receive_.data() + destination, remaining, &count)) {
      if (IsDeviceGoneError(port_->LastError())) return false;
      count = 0;
    }
    if (count > 0 && IsBatteryEvent(receive_[0])) {
      // An event that overtook the reply.
      const std::uint8_t event = receive_[0];
      if (AcknowledgementExpected()) {
        Acknowledge();
        if (closeCount_ != closesBefore || port_ == nullptr) return false;
      }
      QueueEvent(event);
      --count;
      std::memmove(receive_.data(), receive_.data() + 1, kLinkBufferSize - 1);
    }
    if (expected != 0 && count < remaining) {
      destination += count;
      remaining -= count;
    } else if (count > 0) {
      destination += count;
      remaining = 0;
    }
    if (remaining != 0) {
      // Measured on the tick counter, so that setting the wall clock cannot stretch or cut it.
      if (static_cast<std::uint32_t>(clock_.TickCount() - start) >= kReplyDeadlineMs) {
        return false;
      }
      clock_.Sleep(kReplyPollMs);
    }
  }
  receiveCount_ = destination;
  return true;
}

void PocketLink::Drain() {
  if (port_ == nullptr) return;
  for (;;) {
    std::size_t count = 0;
    if (!port_->Read(receive_.data(), 1, &count)) {
      Close();
      clock_.Sleep(kReopenDelayMs);
      return;
    }
    if (count != 1) return;
    const std::uint8_t byte = receive_[0];
    if (events_.size() == 1 && IsBatteryEvent(events_.front()) && IsBatteryEvent(byte)) {
      events_.front() = byte;  // only the latest inserted or removed state matters
    } else {
      QueueEvent(byte);
    }
  }
}

void PocketLink::Settle() {
  clock_.Sleep(kSettleMs);
  Drain();
  events_.clear();
}

void PocketLink::QueueEvent(std::uint8_t event) {
  if (events_.size() < kMaxQueuedEvents) events_.push_back(event);
}

bool PocketLink::AcknowledgementExpected() const {
  return OrdinalCompare(versionText1_, kBaseVoruruVersion) > 0;
}

bool PocketLink::SendFrame(const std::uint8_t* frame, std::size_t length) {
  std::copy(frame, frame + length, transmit_.begin());
  transmitLength_ = length;
  return Send();
}

bool PocketLink::Exchange(const std::uint8_t* request, std::size_t length, std::size_t headerLength,
                          std::size_t expected, bool pauseAfterSend) {
  const bool sent = SendFrame(request, length);
  if (pauseAfterSend) clock_.Sleep(kWritePauseMs);
  bool ok = sent && Receive(expected);
  if (ok) {
    ok = receiveCount_ >= std::max(expected, headerLength) &&
         std::equal(request, request + headerLength, receive_.begin());
    transmit_[0] = kEmpty;
  }
  return ok;
}

bool PocketLink::QueryVersion() {
  const std::uint8_t request[] = {kGetVersion};
  const unsigned closesBefore = closeCount_;
  const bool ok = SendFrame(request, 1) && Receive(0) && receive_[0] == kGetVersion;
  // A send that found the reader gone has reopened the link, whose own query has just filled
  // the texts; they are not to be wiped by this failed one.
  if (closeCount_ != closesBefore) return false;
  if (ok) transmit_[0] = kEmpty;
  versionText1_.clear();
  versionText2_.clear();
  if (ok) ParseVersionReply();
  receive_[0] = kEmpty;
  return ok;
}

void PocketLink::ParseVersionReply() {
  // Only the bytes that arrived count; a reply cut short leaves the rest unknown.
  std::size_t at = 1;
  const auto readText = [&] {
    std::string text;
    while (at < receiveCount_ && receive_[at] != 0)
      text.push_back(static_cast<char>(receive_[at++]));
    if (at < receiveCount_) ++at;  // the zero byte
    return Latin1ToUtf8(text);
  };
  versionText1_ = readText();
  versionText2_ = readText();
  versionText3_ = readText();
  if (at < receiveCount_ && receive_[at] != 0) linkStatus_ = kLinkBatteryPresent;
  const bool haveState = at + 1 < receiveCount_;
  if (haveState && !updating_ && firmwareCheck_) {
    const std::uint8_t state = receive_[at + 1];
    receive_[0] = kEmpty;
    firmwareCheck_(*this, state);
  }
}

bool PocketLink::ReadBattery(BatteryImage* image) {
  const std::uint8_t request[] = {kReadBattery};
  const bool ok = Exchange(request, 1, 1, 1 + kImageSize, false);
  if (ok) std::copy_n(receive_.begin() + 1, kImageSize, image->begin());
  receive_[0] = kEmpty;
  return ok;
}

bool PocketLink::WriteBattery(std::uint8_t device, std::uint16_t address, std::uint16_t length,
                              const std::uint8_t* data) {
  constexpr std::size_t kHeader = 6;
  if (length > kLinkBufferSize - kHeader || (length > 0 && data == nullptr)) return false;
  std::uint8_t request[kLinkBufferSize];
  request[0] = kWriteBattery;
  request[1] = device;
  PutWord(request + 2, address);
  PutWord(request + 4, length);
  std::copy_n(data, length, request + kHeader);
  const bool ok = Exchange(request, kHeader + length, kHeader, kHeader, true);
  receive_[0] = kEmpty;
  return ok;
}

bool PocketLink::ReadMemory(std::uint32_t address, std::uint16_t length, std::uint8_t* data) {
  constexpr std::size_t kHeader = 7;
  if (length > kLinkBufferSize - kHeader) return false;
  std::uint8_t request[kHeader] = {kReadMemory};
  PutLong(request + 1, address);
  PutWord(request + 5, length);
  const bool ok = Exchange(request, kHeader, kHeader, kHeader + length, false);
  if (ok) std::copy_n(receive_.begin() + kHeader, length, data);
  receive_[0] = kEmpty;
  return ok;
}

bool PocketLink::WriteMemory(std::uint32_t address, const std::uint8_t* data) {
  constexpr std::size_t kHeader = 7;
  std::uint8_t request[kHeader + kMemoryBlock] = {kWriteMemory};
  PutLong(request + 1, address);
  PutWord(request + 5, static_cast<std::uint16_t>(kMemoryBlock));
  std::copy_n(data, kMemoryBlock, request + kHeader);
  const bool ok = Exchange(request, sizeof request, kHeader, kHeader, true);
  receive_[0] = kEmpty;
  return ok;
}

bool PocketLink::SignalResult(std::uint8_t a, std::uint8_t b) {
  const std::uint8_t frame[] = {kSignalResult, a, b};
  return SendFrame(frame, sizeof frame);
}

bool PocketLink::BeginUpdate() {
  const std::uint8_t frame[] = {kBeginUpdate, 0x02};
  return SendFrame(frame, sizeof frame);
}

bool PocketLink::EndUpdate() {
  const std::uint8_t frame[] = {kEndUpdate};
  return SendFrame(frame, sizeof frame);
}

bool PocketLink::Acknowledge() {
  const std::uint8_t frame[] = {kAcknowledge};
  return SendFrame(frame, sizeof frame);
}

bool PocketLink::Reject() {
  const std::uint8_t frame[] = {kReject};
  return SendFrame(frame, sizeof frame);
}

int PocketLink::Poll() {
  if (updating_) return kLinkNothingNew;
  linkStatus_ = kLinkNothingNew;
  Drain();
  if (!events_.empty()) {
    const std::uint8_t event = events_.front();
    events_.pop_front();
    if (event != lastEvent_) {
      lastEvent_ = event;
      switch (event) {
        case kReaderError: linkStatus_ = kLinkReaderError; break;
        case kInserted:
        case kRemoved:
          linkStatus_ = event == kInserted ? kLinkBatteryPresent : kLinkBatteryRemoved;
          if (AcknowledgementExpected()) Acknowledge();
          break;
        case kGetVersion:
        case kReadBattery:
        case kWriteBattery:
        case kReadMemory:
        case kWriteMemory:
        case kEndUpdate:
        case kAcknowledge: break;
        default:
          transmit_[0] = kReject;
          transmitLength_ = 1;
          linkStatus_ = kLinkReaderError;
          receive_[0] = kEmpty;
          break;
      }
    }
  }
  if (receive_[0] == kEmpty && transmit_[0] != kEmpty) Send();
  return linkStatus_;
}

std::string PocketLink::VersionDisplayText() const {
  if (versionText1_.empty()) return {};
  return LoadText(kTextVoruruSoftware) + " " + versionText1_ + " [" + versionText2_ + " - " +
         versionText3_ + "]";
}

const std::string& PocketLink::versionText(int index) const {
  switch (index) {
    case 1: return versionText1_;
    case 2: return versionText2_;
    default: return versionText3_;
  }
}

}  // namespace cellprobe
