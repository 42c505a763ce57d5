#include "reader/session/ReadingContext.h"

#include <algorithm>

#include "battery/Decode.h"

namespace cellprobe {
namespace {

constexpr std::uint8_t kResultSuccess[] = {0x02, 0x00};
constexpr std::uint8_t kResultReadFailed[] = {0x04, 0x28};

// The image bytes a write covers, as offsets into the image.
std::pair<std::size_t, std::size_t> ImageRange(const BatteryImage& image,
                                               const BatteryWrite& write) {
  const std::span<const std::uint8_t> data = WriteData(image, write);
  const auto first = static_cast<std::size_t>(data.data() - image.data());
  return {first, first + data.size()};
}

}  // namespace

void ReadingContext::RunReading(ReaderSession& session) {
  if (!session.ReadBattery(&values_.image)) {
    display_.ShowStatus(kTextErrorReadingBattery);
    if (session.voruruPath()) {
      session.link().SignalResult(kResultReadFailed[0], kResultReadFailed[1]);
    }
    check_ = ReadingCheck{};
    clockUpdateFailed_ = false;
    check_.result.writeProblem = true;
    display_.Refresh();
    return;
  }
  Decode(values_, clock_);
  CheckReading();

  bool writeOk = true;
  if (check_.result.clockErrorState != ErrorState::kDetected) writeOk = UpdateBatteryClock(session);
  writeOk = LimitNonSmartField(session) && writeOk;
  if (writeOk && (check_.result.vectorTableState == VectorTableState::kDestroyed ||
                  check_.result.clockErrorState == ErrorState::kDetected)) {
    writeOk = CorrectBattery(session);
  }

  display_.ShowStatus(kTextReadSuccessful);
  if (session.voruruPath()) session.link().SignalResult(kResultSuccess[0], kResultSuccess[1]);
  if (!writeOk) {
    check_.result.writeProblem = true;
    display_.Refresh();
  }
  if (writeOk || check_.result.vectorTableState == VectorTableState::kDestroyed) {
    Decode(values_, clock_);
    // A fresh decode clears the invalid marks; those of failed writes still hold.
    for (const Field field : failedWriteMarks_) {
      if (!values_.IsInvalid(field)) values_.invalidFields.push_back(field);
    }
  }
  display_.Refresh();
}

const ReadingCheck& ReadingContext::CheckReading() {
  clockUpdateFailed_ = false;
  failedWriteMarks_.clear();
  check_ = cellprobe::CheckReading(values_, clock_, question_, agencyListPath_);
  held_ = check_.backup;
  return check_;
}

bool ReadingContext::UpdateBatteryClock(ReaderSession& session) {
  const BatteryImage before = values_.image;
  std::vector<BatteryWrite> writes;
  const bool ok =
      ApplyClockUpdate(values_, clock_.LocalNow(), check_.result.vectorTableState, &writes) &&
      SendWrites(session, writes, before);
  if (!ok) MarkClockValuesInvalid();
  return ok;
}

bool ReadingContext::LimitNonSmartField(ReaderSession& session) {
  const BatteryImage before = values_.image;
  std::vector<BatteryWrite> writes;
  ApplyNonSmartLimit(values_, &writes);
  return SendWrites(session, writes, before);
}

bool ReadingContext::CorrectBattery(ReaderSession& session) {
  session_ = &session;
  ReadingResult& result = check_.result;
  bool ok = check_.rebuildAccepted;
  if (ok && result.vectorTableState == VectorTableState::kDestroyed) {
    ok = WriteVectorTable();
    values_.vectorTableMark = !ok;
    if (ok) result.vectorTableState = VectorTableState::kRepaired;
  }
  if (ok && result.clockErrorState == ErrorState::kDetected) {
    ok = CorrectClockError();
    if (ok) {
      result.clockErrorState = ErrorState::kCorrected;
      values_.correctedFields.push_back(Field::kPresentCharge);
      values_.correctedFields.push_back(Field::kTemperature);
    } else {
      MarkClockValuesInvalid();
    }
  }
  if (ok && (result.chargeAccumulatorError == ErrorState::kDetected ||
             result.dischargeAccumulatorError == ErrorState::kDetected)) {
    ok = RestoreAccumulators();
  }
  // The views show what the battery holds: the EEPROM as read with the writes that took.
  if (!ok) RestoreEeprom(values_.image, held_);
  return ok;
}

bool ReadingContext::WriteVectorTable() {
  if (session_ == nullptr) return false;
  // The rebuild changed the image when the checks ran; the battery still holds the EEPROM as read.
  BatteryImage before = values_.image;
  RestoreEeprom(before, held_);
  return SendWrites(*session_, VectorTableWrites(values_.image, check_.tailRewrite), before);
}

bool ReadingContext::CorrectClockError() {
  if (session_ == nullptr) return false;
  const BatteryImage before = values_.image;
  std::vector<BatteryWrite> writes;
  return ApplyClockCorrection(values_, clock_.LocalNow(), &writes) &&
         SendWrites(*session_, writes, before);
}

bool ReadingContext::RestoreAccumulators() {
  if (session_ == nullptr) return false;
  const BatteryImage before = values_.image;
  ReadingResult& result = check_.result;
  const bool charge = result.chargeAccumulatorError == ErrorState::kDetected;
  const bool discharge = result.dischargeAccumulatorError == ErrorState::kDetected;
  std::vector<BatteryWrite> writes;
  if (!ApplyAccumulatorRestore(values_.image, charge, discharge, &writes)) return false;
  const bool ok = SendWrites(*session_, writes, before);
  // The errors count as corrected once their counters in the Error Tracking Block are written.
  if (ok && writes.size() > 1) {
    if (charge) result.chargeAccumulatorError = ErrorState::kCorrected;
    if (discharge) result.dischargeAccumulatorError = ErrorState::kCorrected;
  }
  return ok;
}

bool ReadingContext::SendWrites(ReaderSession& session, const std::vector<BatteryWrite>& writes,
                                const BatteryImage& before) {
  bool all = true;
  bool previous = true;
  for (const BatteryWrite& write : writes) {
    bool ok = false;
    if (!write.needsPreviousWrite || previous) {
      const std::span<const std::uint8_t> data = WriteData(values_.image, write);
      ok = data.size() == write.length &&
           session.WriteBattery(static_cast<std::uint8_t>(write.device), write.address,
                                write.length, data.data());
    }
    const auto [first, last] = ImageRange(values_.image, write);
    if (ok) {
      if (write.device == BatteryDevice::kEeprom) {
        std::copy(values_.image.begin() + first, values_.image.begin() + last,
                  held_.begin() + (first - kEepromOffset));
      }
      for (const Field field : write.marks) values_.correctedFields.push_back(field);
    } else {
      std::copy(before.begin() + first, before.begin() + last, values_.image.begin() + first);
      MarkInvalid(write.marks);
      all = false;
    }
    previous = ok;
  }
  return all;
}

void ReadingContext::MarkInvalid(const FieldList& fields) {
  for (const Field field : fields) {
    values_.invalidFields.push_back(field);
    failedWriteMarks_.push_back(field);
  }
}

void ReadingContext::MarkClockValuesInvalid() {
  clockUpdateFailed_ = true;
  MarkInvalid({Field::kPresentCharge, Field::kTemperature, Field::kFirstUseDate,
               Field::kDaysSinceReconditioning, Field::kDaysSinceRemoval});
}

}  // namespace cellprobe
