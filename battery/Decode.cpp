#include "battery/Decode.h"

#include <cstdio>
#include <initializer_list>
#include <optional>

#include "battery/BlockMap.h"
#include "battery/Codes.h"
#include "battery/ImageAccess.h"
#include "battery/ValueFormulas.h"
#include "platform/TextTable.h"

namespace cellprobe {
namespace {

constexpr unsigned kTextSenseResistor = 112;
constexpr unsigned kTextPage0 = 159;
constexpr unsigned kTextPage1 = 160;
constexpr unsigned kTextUnknownChemistry = 199;
constexpr unsigned kTextNiCd = 200;
constexpr unsigned kTextNiMH = 201;
constexpr unsigned kTextLiIon = 202;
constexpr unsigned kTextLiPoly = 203;
constexpr unsigned kTextLedOff = 212;
constexpr unsigned kTextInvalidLedStatus = 213;
constexpr unsigned kTextInvalidState = 222;
constexpr unsigned kTextInvalidStatus = 228;

// One decode pass over one image.
class Decoder {
 public:
  Decoder(BatteryValues& values, const LocalDateTime& now)
      : v_(values), image_(values.image), keys_(KeysOf(values.image)), now_(now) {}

  void Run();

 private:
  // How a block was found: absent, present but damaged, or sound (offset_ then points at it).
  enum class Source { kAbsent, kDamaged, kSound };

  void AddLine(unsigned textId) {
    v_.blockErrorText += LoadText(textId);
    v_.blockErrorText += "\r\n";
  }
  void MarkUnavailable(std::initializer_list<Field> fields) {
    v_.unavailableFields.insert(v_.unavailableFields.end(), fields);
  }
  void MarkInvalid(std::initializer_list<Field> fields) {
    v_.invalidFields.insert(v_.invalidFields.end(), fields);
  }

  // Finds and checks a block; adds its error line when it is damaged.
  Source Locate(BlockId block) {
    const std::optional<std::size_t> offset = FindBlock(image_, block);
    if (!offset) return Source::kAbsent;
    offset_ = *offset;
    if (!IsBlockSound(image_, offset_)) {
      AddLine(BlockNameTextId(block));
      return Source::kDamaged;
    }
    return Source::kSound;
  }
  // The usual case: the fields go to the unavailable or invalid list, in the order given.
  bool LocateWithMarks(BlockId block, std::initializer_list<Field> fields) {
    switch (Locate(block)) {
      case Source::kAbsent: MarkUnavailable(fields); return false;
      case Source::kDamaged: MarkInvalid(fields); return false;
      case Source::kSound: return true;
    }
    return false;
  }

  // Fields of the block being decoded, by offset within the block.
  std::uint8_t Byte(std::size_t at) const { return EepromByteAt(image_, offset_ + at); }
  std::uint16_t Word(std::size_t at) const { return EepromWordAt(image_, offset_ + at); }
  std::uint16_t CodedWord(std::size_t at) const { return DecodeWord(Word(at), keys_.dayKey); }

  bool IsLithium() const {
    // An empty chemistry matches nothing, even a text a language pack lacks.
    return !v_.chemistry.empty() &&
           (v_.chemistry == LoadText(kTextLiIon) || v_.chemistry == LoadText(kTextLiPoly));
  }

  void SenseResistorAndMonitor();
  void Page0();
  void Page1();
  void InitialDateInformation();
  void CalendarAge();
  void AdditionalBatteryChargeInformation();
  void BatteryStatus();
  void HostId();
  void ChargeCycleInformation();
  void Reconditioning();
  void ReconditioningWeighting();
  void ChargeAddedHistogram();
  void ChargeRemainingHistogram();
  void EndOfServiceLife();
  void NonSmartCycles();
  void KitNumber();
  void ChargeRetention();

  BatteryValues& v_;
  const BatteryImage& image_;
  const CodeKeys keys_;
  const LocalDateTime now_;
  std::size_t offset_ = 0;
};

void Decoder::Run() {
  v_.blockErrorText.clear();
  v_.unavailableFields.clear();
  v_.invalidFields.clear();

  SenseResistorAndMonitor();
  v_.serialNumber = SerialNumberText(image_);

  Page0();
  Page1();
  Locate(BlockId::kKey);
  Locate(BlockId::kAgency);
  InitialDateInformation();
  CalendarAge();
  AdditionalBatteryChargeInformation();
  BatteryStatus();
  HostId();
  ChargeCycleInformation();
  Reconditioning();
  ReconditioningWeighting();
  ChargeAddedHistogram();
  ChargeRemainingHistogram();
  EndOfServiceLife();
  NonSmartCycles();
  Locate(BlockId::kErrorTracking);
  Locate(BlockId::kDischargeCharacterization);
  KitNumber();
  ChargeRetention();
  Locate(BlockId::kCalibration);
  Locate(BlockId::kChargeRecovery);

  ApplyPresentCharge(v_);
  v_.daysSinceRemoval = DaysSince(v_, v_.lastKnownDay, true, Field::kDaysSinceRemoval);
  ApplyChargerVersionRule(v_);
}

void Decoder::SenseResistorAndMonitor() {
  MonitorValues(v_);
  if (v_.senseResistor == 0) {
    MarkInvalid({Field::kSenseResistor, Field::kPresentCharge, Field::kChargeAccumulatorMah,
                 Field::kDischargeAccumulatorMah});
    AddLine(kTextSenseResistor);
  }
}

void Decoder::Page0() {
  v_.lowChargeTemperature = 0;
  v_.highChargeTemperature = 0;
  v_.ratedCapacity = 0;
  const auto fields = {Field::kLowChargeTemperature, Field::kHighChargeTemperature,
                       Field::kRatedCapacity};
  switch (HeaderRegionState(image_, 1, 26)) {
    case RegionState::kBlank: MarkUnavailable(fields); break;
    case RegionState::kInvalid:
      MarkInvalid(fields);
      AddLine(kTextPage0);
      break;
    case RegionState::kValid:
      v_.lowChargeTemperature = ThermistorToCelsius(EepromByteAt(image_, 6));
      v_.highChargeTemperature = ThermistorToCelsius(EepromByteAt(image_, 7));
      v_.ratedCapacity = EepromByteAt(image_, 8) * 25u;
      break;
  }
}

void Decoder::Page1() {
  // Both regions belong to page 1: one line at most.
  if (HeaderRegionState(image_, 33, 55) == RegionState::kInvalid ||
      HeaderRegionState(image_, 56, 64) == RegionState::kInvalid) {
    AddLine(kTextPage1);
  }
}

void Decoder::InitialDateInformation() {
  v_.manufactureDate = BatteryDate{};
  v_.firstUseDate = BatteryDate{};
  v_.dayOfInitialUse = 0;
  v_.dayOfInitialCharge = 0;
  v_.daysInService = 1;
  if (!LocateWithMarks(BlockId::kInitialDateInformation,
                       {Field::kManufactureDate, Field::kDayOfInitialUse, Field::kFirstUseDate,
                        Field::kDayOfInitialCharge, Field::kDaysInService})) {
    return;
  }
  v_.manufactureDate = DosDate(DecodeDateWord(Word(1), keys_.dateKey));
  if (Byte(0) <= 4 || !v_.manufactureDate.valid) {
    MarkUnavailable({Field::kDayOfInitialUse, Field::kFirstUseDate, Field::kDayOfInitialCharge,
                     Field::kDaysInService});
    return;
  }
  v_.dayOfInitialUse = CodedWord(3);
  if (v_.dayOfInitialUse != 0) {
    v_.firstUseDate = AddDays(v_.manufactureDate, v_.dayOfInitialUse);
    // Now is read to the second, so "not later than now within half a second" is seconds >= 0.
    const std::int64_t seconds = SecondsSince(v_.firstUseDate, now_);
    if (seconds >= 0) {
      const std::uint32_t days = TruncateToUnsigned((seconds + 0.5) / 86400);
      v_.daysInService = days > 1 ? days : 1;
    }
  }
  v_.dayOfInitialCharge = CodedWord(5);
}

void Decoder::CalendarAge() {
  v_.calendarDays = CalendarDays(v_.manufactureDate, now_);
  if (!v_.manufactureDate.valid) MarkUnavailable({Field::kCalendarDays});
}

void Decoder::AdditionalBatteryChargeInformation() {
  v_.chemistry.clear();
  switch (Locate(BlockId::kAdditionalBatteryChargeInformation)) {
    case Source::kAbsent: MarkUnavailable({Field::kChemistry}); return;
    case Source::kDamaged:
      MarkInvalid({Field::kChemistry, Field::kPresentCharge, Field::kPotentialCapacity,
                   Field::kInitialCapacity});
      return;
    case Source::kSound: break;
  }
  switch (Byte(1)) {
    case 1: v_.chemistry = LoadText(kTextNiCd); break;
    case 2: v_.chemistry = LoadText(kTextNiMH); break;
    case 3: v_.chemistry = LoadText(kTextLiIon); break;
    case 4: v_.chemistry = LoadText(kTextLiPoly); break;
    default: v_.chemistry = LoadText(kTextUnknownChemistry); break;
  }
}

void Decoder::BatteryStatus() {
  v_.batteryStatusLength = 0;
  v_.chargeStatusText.clear();
  v_.ledStateText.clear();
  // The status block has no checksum: present means listed in the vector table.
  const std::optional<std::size_t> offset = FindBlock(image_, BlockId::kBatteryStatus);
  if (!offset) {
    MarkUnavailable({Field::kChargeStatusText, Field::kLedStateText});
    return;
  }
  offset_ = *offset;
  v_.batteryStatusLength = Byte(0);
  if (v_.batteryStatusLength > 3) MarkInvalid({Field::kChemistry});
  if (v_.batteryStatusLength > 15) MarkInvalid({Field::kManufactureDate, Field::kFirstUseDate});

  const std::uint8_t led = Byte(1);
  if (led == 0) {
    v_.ledStateText = LoadText(kTextLedOff);
  } else if ((led & (led - 1)) == 0) {
    unsigned bit = 0;
    while ((led >> bit) != 1) ++bit;
    v_.ledStateText = LoadText(204 + bit);  // 0x01 "Flashing Red" .. 0x80 "Alternating ..."
  } else {
    v_.ledStateText = LoadText(kTextInvalidLedStatus);
    MarkInvalid({Field::kLedStateText});
  }

  const std::uint8_t status = Byte(2);
  const bool lithium = IsLithium();
  switch (status & 0xF8) {
    case 0x00: v_.chargeStatusText = "-"; break;
    case 0x08: v_.chargeStatusText = LoadText(214); break;                  // Discharging
    case 0x10: v_.chargeStatusText = LoadText(215); break;                  // Standby
    case 0x20: v_.chargeStatusText = LoadText(lithium ? 216 : 217); break;  // CC / Rapid
    case 0x40: v_.chargeStatusText = LoadText(lithium ? 218 : 219); break;  // CV / Trickle
    case 0x80: v_.chargeStatusText = LoadText(lithium ? 220 : 221); break;  // Completed / Maint.
    default:
      v_.chargeStatusText = LoadText(kTextInvalidState);
      MarkInvalid({Field::kChargeStatusText});
      break;
  }
  const unsigned condition = status & 0x07;
  if (condition != 0) {
    v_.chargeStatusText += " - ";
    switch (condition) {
      case 1: v_.chargeStatusText += LoadText(223); break;  // Hot
      case 2: v_.chargeStatusText += LoadText(224); break;  // Cold
      case 4: v_.chargeStatusText += LoadText(225); break;  // Low Voltage
      case 5: v_.chargeStatusText += LoadText(226); break;  // Hot & Low Voltage
      case 6: v_.chargeStatusText += LoadText(227); break;  // Cold & Low Voltage
      default:
        v_.chargeStatusText += LoadText(kTextInvalidStatus);
        MarkInvalid({Field::kChargeStatusText});
        break;
    }
  }
}

void Decoder::HostId() {
  v_.hostId = 0;
  v_.hostSoftwareVersion.clear();
  if (!LocateWithMarks(BlockId::kHostId, {Field::kHostId, Field::kHostSoftwareVersion})) return;
  v_.hostId = Byte(1);
  const std::uint8_t version = Byte(2);
  if (version == 0) {
    v_.hostSoftwareVersion = "-";
  } else {
    char text[16];
    std::snprintf(text, sizeof text, "V%i.%i", version >> 4, version & 0x0F);
    v_.hostSoftwareVersion = text;
  }
}

void Decoder::ChargeCycleInformation() {
  v_.dayOfLastCharge = 0;
  if (!LocateWithMarks(BlockId::kChargeCycleInformation, {Field::kDayOfLastCharge})) return;
  v_.dayOfLastCharge = CodedWord(5);
  if (v_.dayOfLastCharge == 0) MarkUnavailable({Field::kDayOfLastCharge});
}

void Decoder::Reconditioning() {
  v_.reconditionings = 0;
  v_.daysSinceReconditioning = 0;
  v_.dayOfLastReconditioning = 0;
  v_.initialCapacity = 0;
  v_.potentialCapacity = 0;
  v_.reconditioningTrigger = 0;
  const auto fields = {Field::kReconditionings,         Field::kDaysSinceReconditioning,
                       Field::kDayOfLastReconditioning, Field::kInitialCapacity,
                       Field::kPotentialCapacity,       Field::kReconditioningTrigger};
  switch (Locate(BlockId::kReconditioning)) {
    case Source::kAbsent: MarkUnavailable(fields); return;
    case Source::kDamaged:
      MarkInvalid(fields);
      MarkInvalid({Field::kPresentCharge, Field::kPotentialCapacity, Field::kInitialCapacity});
      return;
    case Source::kSound: break;
  }
  v_.reconditionings = CodedWord(1);
  v_.dayOfLastReconditioning = CodedWord(3);
  v_.daysSinceReconditioning =
      DaysSince(v_, v_.dayOfLastReconditioning, false, Field::kDaysSinceReconditioning);
  if (v_.senseResistor == 0) {
    MarkInvalid({Field::kInitialCapacity, Field::kPotentialCapacity});
  } else {
    const double icaPerAh = static_cast<double>(v_.senseResistor) * 2048;
    v_.initialCapacity =
        TruncateToUnsigned(DecodeCapacityByte(Byte(5), keys_.dayKey) * 1000 / icaPerAh);
    v_.potentialCapacity =
        TruncateToUnsigned(DecodeCapacityByte(Byte(6), keys_.dayKey) * 1000 / icaPerAh);
  }
  v_.reconditioningTrigger = static_cast<std::int16_t>(CodedWord(7));
}

void Decoder::ReconditioningWeighting() {
  v_.reconditioningWeights.fill(0);
  if (!LocateWithMarks(BlockId::kReconditioningWeighting, {Field::kReconditioningWeights})) {
    return;
  }
  for (std::size_t i = 0; i < kHistogramBins; ++i) v_.reconditioningWeights[i] = Byte(1 + i);
}

void Decoder::ChargeAddedHistogram() {
  v_.chargeAddedHistogram.fill(0);
  v_.fullChargeCycles = 0;
  if (!LocateWithMarks(BlockId::kChargeAddedHistogram,
                       {Field::kChargeAddedHistogram, Field::kFullChargeCycles})) {
    return;
  }
  auto& bins = v_.chargeAddedHistogram;
  std::uint32_t banded = 0;
  for (std::size_t i = 0; i < kHistogramBins; ++i) {
    bins[i] = Word(1 + 2 * i);
    if (i > 0) banded += bins[i];
  }
  // Chargers store either the total or the band count in bin 0.
  if (bins[0] >= banded) bins[0] -= banded;
  v_.fullChargeCycles = bins[0] + banded;
}

void Decoder::ChargeRemainingHistogram() {
  v_.chargeRemainingHistogram.fill(0);
  if (!LocateWithMarks(BlockId::kChargeRemainingHistogram, {Field::kChargeRemainingHistogram})) {
    return;
  }
  for (std::size_t i = 0; i < kHistogramBins; ++i) {
    v_.chargeRemainingHistogram[i] = Word(1 + 2 * i);
  }
}

void Decoder::EndOfServiceLife() {
  v_.dayOfEndOfService = 0;
  if (!LocateWithMarks(BlockId::kEndOfServiceLife, {Field::kDayOfEndOfService})) return;
  v_.dayOfEndOfService = Word(11);
}

void Decoder::NonSmartCycles() {
  v_.lastKnownChargeMah = 0;
  v_.lastKnownDischargeMah = 0;
  v_.approxNonSmartCycles = 0;
  v_.initialUseNonSmartCycles = 0;
  if (!LocateWithMarks(BlockId::kNonSmartCycles,
                       {Field::kLastKnownChargeMah, Field::kLastKnownDischargeMah,
                        Field::kApproxNonSmartCycles, Field::kInitialUseNonSmartCycles})) {
    return;
  }
  if (v_.senseResistor == 0) {
    MarkInvalid({Field::kLastKnownChargeMah, Field::kLastKnownDischargeMah});
  } else {
    // Same rounding as the monitor's accumulators, so equal raw values compare equal.
    const double countsPerAh = static_cast<double>(v_.senseResistor) * 64;
    const auto chargeAh = static_cast<float>(Word(3) / countsPerAh);
    const auto dischargeAh = static_cast<float>(Word(5) / countsPerAh);
    v_.lastKnownChargeMah = TruncateToUnsigned(1000.0 * chargeAh);
    v_.lastKnownDischargeMah = TruncateToUnsigned(1000.0 * dischargeAh);
  }
  v_.approxNonSmartCycles = Word(7);
  v_.initialUseNonSmartCycles = Byte(9);
}

void Decoder::KitNumber() {
  v_.kitNumber.clear();
  if (!LocateWithMarks(BlockId::kKitNumber, {Field::kKitNumber})) return;
  // A sound block has a length of 2 to 32. Each byte is one character code (0 to 255).
  const std::size_t length = Byte(0);
  for (std::size_t i = 1; i + 1 < length; ++i) {
    const std::uint8_t c = Byte(i);
    if (c < 0x80) {
      v_.kitNumber += static_cast<char>(c);
    } else {
      v_.kitNumber += static_cast<char>(0xC0 | c >> 6);
      v_.kitNumber += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
}

void Decoder::ChargeRetention() {
  v_.firstDaySelfDischarge = 0;
  v_.selfDischargePerDay = 0;
  switch (Locate(BlockId::kChargeRetention)) {
    case Source::kAbsent:
      // Typical figures of the chemistry stand in for the battery's own.
      if (IsLithium()) {
        v_.firstDaySelfDischarge = 1.0f;
        v_.selfDischargePerDay = 0.1f;
      } else if (!v_.chemistry.empty() && v_.chemistry == LoadText(kTextNiMH)) {
        v_.firstDaySelfDischarge = 7.0f;
        v_.selfDischargePerDay = 0.5f;
      } else {
        v_.firstDaySelfDischarge = 5.0f;
        v_.selfDischargePerDay = 0.3f;
      }
      MarkUnavailable({Field::kFirstDaySelfDischarge, Field::kSelfDischargePerDay});
      return;
    case Source::kDamaged:
      MarkInvalid({Field::kFirstDaySelfDischarge, Field::kSelfDischargePerDay});
      return;
    case Source::kSound: break;
  }
  v_.firstDaySelfDischarge = static_cast<float>(Byte(1) / 10.0);
  v_.selfDischargePerDay = static_cast<float>(Byte(2) / 10.0);
}

}  // namespace

void Decode(BatteryValues& values, const Clock& clock) {
  Decoder(values, clock.LocalNow()).Run();
}

}  // namespace cellprobe
