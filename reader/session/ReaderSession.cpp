#include "reader/session/ReaderSession.h"

#include <algorithm>

#include "platform/TextTable.h"

namespace cellprobe {
namespace {

constexpr int kTextConnectVoruru = 194;
constexpr int kTextCommunicationError = 195;

}  // namespace

ReaderSession::ReaderSession(Clock& clock, SerialPortProvider& ports, UserPrompts& prompts,
                             ShowDetectionModal showDetection)
    : clock_(clock),
      prompts_(prompts),
      showDetection_(std::move(showDetection)),
      link_(clock, ports, prompts),
      eeprom_(clock),
      monitor_(clock) {}

ReaderSession::~ReaderSession() {
  // The device objects unload the adapter library after this; the link closes its port.
  CDallas::EndSession();
}

SessionState ReaderSession::Connect() {
  connected_ = link_.Open();
  while (!connected_ && !link_.updating() && !cancelled_) {
    const PromptAnswer answer =
        prompts_.ShowMessage(LoadText(kTextConnectVoruru), LoadText(kTextCommunicationError),
                             PromptButtons::OkCancel, PromptIcon::Warning);
    if (answer == PromptAnswer::Ok) {
      connected_ = link_.Open();
      if (!connected_) connected_ = CDallas::TmexConnect(clock_, showDetection_);
    } else {
      cancelled_ = true;
    }
  }
  state_ = SessionState::kIdle;
  if (link_.isOpen() && link_.linkStatus() == kLinkBatteryPresent) {
    batteryPresent_ = true;
    state_ = SessionState::kBatteryArrived;
  }
  return state_;
}

SessionState ReaderSession::Poll() {
  if (!link_.isOpen()) return PollAdapter();
  switch (link_.Poll()) {
    case kLinkBatteryRemoved:
      state_ = SessionState::kWaitingForBattery;
      batteryPresent_ = false;
      break;
    case kLinkBatteryPresent:
      state_ = SessionState::kBatteryArrived;
      batteryPresent_ = true;
      break;
    case kLinkReaderError: state_ = SessionState::kReaderError; break;
    default: state_ = SessionState::kIdle; break;
  }
  return state_;
}

SessionState ReaderSession::PollAdapter() {
  if (!CDallas::StartSession(clock_)) return Connect();
  if (state_ != SessionState::kIdle) {
    // A report of an arrival or a removal is followed by one quiet poll.
    state_ = SessionState::kIdle;
  } else {
    eeprom_.SearchDevices();
    RegistrationNumber found{};
    if (eeprom_.FindEeprom(found)) {
      eeprom_.SetDeviceAddress(found);
      currentBattery_ = found;
      removalReported_ = false;
      batteryPresent_ = true;
      if (currentBattery_ != lastBattery_) {
        lastBattery_ = currentBattery_;
        state_ = SessionState::kBatteryArrived;
      }
    } else if (!removalReported_) {
      removalReported_ = true;
      batteryPresent_ = false;
      state_ = SessionState::kWaitingForBattery;
      lastBattery_ = {};
    }
  }
  CDallas::EndSession();
  return state_;
}

bool ReaderSession::ReadBattery(BatteryImage* image) {
  if (link_.isOpen()) return link_.ReadBattery(image);
  return ReadOverAdapter(image);
}

bool ReaderSession::ReadOverAdapter(BatteryImage* image) {
  if (!CDallas::StartSession(clock_)) return false;
  const bool ok = monitor_.ConvertTemperature() && monitor_.ConvertVoltage() &&
                  monitor_.ReadPages() && eeprom_.ReadAll();
  CDallas::EndSession();
  if (!ok) return false;
  std::copy(currentBattery_.begin(), currentBattery_.end(), image->begin() + kRegistrationOffset);
  std::copy(eeprom_.memory().begin(), eeprom_.memory().end(), image->begin() + kEepromOffset);
  std::copy(monitor_.pages().begin(), monitor_.pages().end(), image->begin() + kMonitorOffset);
  return true;
}

bool ReaderSession::WriteBattery(std::uint8_t device, std::uint16_t address, std::uint16_t length,
                                 const std::uint8_t* data) {
  if (link_.isOpen()) return link_.WriteBattery(device, address, length, data);
  return WriteOverAdapter(device, address, length, data);
}

bool ReaderSession::WriteOverAdapter(std::uint8_t device, std::uint16_t address,
                                     std::uint16_t length, const std::uint8_t* data) {
  if (!CDallas::StartSession(clock_)) return false;
  bool ok = false;
  if (device == kEepromDevice) {
    ok = eeprom_.Write(data, address, length);
  } else {
    Cds2438::Page page{};
    std::copy_n(data, page.size(), page.begin());
    ok = monitor_.WritePage(page, address / Cds2438::kPageSize);
  }
  CDallas::EndSession();
  return ok;
}

void ReaderSession::OnReaderRemoved() {
  connected_ = false;
  cancelled_ = false;
  link_.Close();
}

}  // namespace cellprobe
