#pragma once

#include <string>
#include <vector>

#include "battery/AgencyKits.h"
#include "battery/BatteryValues.h"
#include "battery/Checks.h"
#include "battery/Corrections.h"
#include "platform/Clock.h"
#include "reader/session/ReaderSession.h"

namespace cellprobe {

// What a reading tells the window that shows it.
class ReadingDisplay {
 public:
  virtual ~ReadingDisplay() = default;
  // Shows a numbered text on the status line ("Read Successful", "Error Reading Battery").
  virtual void ShowStatus(int textId) = 0;
  // Draws the values and the reading's result again.
  virtual void Refresh() = 0;
};

inline constexpr int kTextReadSuccessful = 1105;
inline constexpr int kTextErrorReadingBattery = 1108;

// One reading of the battery in the reader, reused for every reading: read the image, decode
// it, check it, bring the battery's clock up to date, keep the non-smart cycle count in range,
// correct what the checks found, and tell the reader the outcome. Every byte written to the
// battery goes through ReaderSession::WriteBattery after the matching image bytes changed; a
// write that fails leaves the image holding what the battery holds.
class ReadingContext {
 public:
  ReadingContext(BatteryValues& values, Clock& clock, ClockQuestion& question,
                 ReadingDisplay& display, std::string agencyListPath = kAgencyKitFile)
      : values_(values),
        clock_(clock),
        question_(question),
        display_(display),
        agencyListPath_(std::move(agencyListPath)) {}

  // The whole reading; the owner calls it when the session reports an arrived battery.
  void RunReading(ReaderSession& session);

  // The checks of a decoded image (the vector table rebuild and the clock question included).
  const ReadingCheck& CheckReading();
  bool UpdateBatteryClock(ReaderSession& session);
  bool LimitNonSmartField(ReaderSession& session);
  bool CorrectBattery(ReaderSession& session);
  // Parts of CorrectBattery; they write through the session CorrectBattery was given (false
  // before it was given one).
  bool WriteVectorTable();
  bool CorrectClockError();
  bool RestoreAccumulators();

  const ReadingCheck& check() const { return check_; }
  const ReadingResult& result() const { return check_.result; }
  bool writeProblem() const { return check_.result.writeProblem; }
  bool clockUpdateFailed() const { return clockUpdateFailed_; }

 private:
  // Sends the writes in order from the image; a write that needs the one before it is skipped
  // when that one did not succeed. The image bytes of every write that did not succeed are put
  // back from `before`, the image as it was before these changes. True when all succeeded.
  bool SendWrites(ReaderSession& session, const std::vector<BatteryWrite>& writes,
                  const BatteryImage& before);
  // Marks values invalid for a failed write; the marks outlive the re-decode of the reading.
  void MarkInvalid(const FieldList& fields);
  void MarkClockValuesInvalid();

  BatteryValues& values_;
  Clock& clock_;
  ClockQuestion& question_;
  ReadingDisplay& display_;
  std::string agencyListPath_;

  ReaderSession* session_ = nullptr;
  ReadingCheck check_;
  bool clockUpdateFailed_ = false;
  // The EEPROM as the battery holds it: as read, plus every EEPROM write that succeeded.
  EepromBackup held_{};
  FieldList failedWriteMarks_;
};

}  // namespace cellprobe
