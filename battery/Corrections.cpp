#include "battery/Corrections.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "battery/BlockMap.h"
#include "battery/Codes.h"
#include "battery/ImageAccess.h"
#include "battery/ValueFormulas.h"

namespace cellprobe {
namespace {

constexpr std::uint32_t kSecondsPerDay = 86400;
constexpr std::size_t kTailOffset = 501;
constexpr std::uint16_t kTailLength = 11;

std::uint8_t& EepromAt(BatteryImage& image, std::size_t address) {
  return image[EepromImageOffset(address)];
}

void PutEepromWord(BatteryImage& image, std::size_t address, std::uint16_t word) {
  EepromAt(image, address) = static_cast<std::uint8_t>(word >> 8);
  EepromAt(image, address + 1) = static_cast<std::uint8_t>(word);
}

void PutMonitorLong(BatteryImage& image, std::size_t page, std::size_t byte, std::uint32_t value) {
  for (std::size_t i = 0; i < 4; ++i) {
    image[MonitorImageOffset(page, byte + i)] = static_cast<std::uint8_t>(value >> (8 * i));
  }
}

BatteryWrite MonitorPageWrite(std::size_t page, FieldList marks = {}) {
  return {BatteryDevice::kMonitor, static_cast<std::uint16_t>(page * kMonitorPageSize),
          kMonitorPageSize, std::move(marks)};
}

// A block that exists and can hold a field ending at `fieldEnd` (block offset, exclusive) before
// its checksum byte; none otherwise, so that nothing is written over a neighbouring block.
std::optional<std::size_t> BlockHolding(const BatteryImage& image, BlockId block,
                                        std::size_t fieldEnd) {
  const std::optional<std::size_t> offset = FindBlock(image, block);
  if (!offset) return std::nullopt;
  const std::size_t length = image[EepromImageOffset(*offset)];
  if (length > kMaxBlockLength || *offset + length > kEepromSize || fieldEnd + 1 > length) {
    return std::nullopt;
  }
  return offset;
}

BatteryWrite BlockWrite(BatteryImage& image, std::size_t offset, FieldList marks = {}) {
  RepairBlockChecksum(image, offset);
  return {BatteryDevice::kEeprom, static_cast<std::uint16_t>(offset),
          image[EepromImageOffset(offset)], std::move(marks)};
}

}  // namespace

std::span<const std::uint8_t> WriteData(const BatteryImage& image, const BatteryWrite& write) {
  const std::size_t start = write.device == BatteryDevice::kEeprom
                                ? EepromImageOffset(write.address)
                                : MonitorImageOffset(0) + write.address;
  const std::size_t end = write.device == BatteryDevice::kEeprom ? kMonitorOffset : kImageSize;
  if (start >= end) return {};
  return {image.data() + start, std::min<std::size_t>(write.length, end - start)};
}

std::vector<BatteryWrite> VectorTableWrites(const BatteryImage& image, bool tailRewrite) {
  const std::uint8_t count = image[EepromImageOffset(kVectorCountAddress)];
  const auto entries = std::min<unsigned>(count, kBlockCount);
  std::vector<BatteryWrite> writes = {{BatteryDevice::kEeprom,
                                       static_cast<std::uint16_t>(kVectorCountAddress),
                                       static_cast<std::uint16_t>(2 * entries + 1),
                                       {},
                                       false}};
  if (tailRewrite) {
    writes.push_back({BatteryDevice::kEeprom, kTailOffset, kTailLength, {}, true});
  }
  return writes;
}

std::optional<FactoryClockValues> FactoryClockValuesOf(const BatteryValues& values,
                                                       const LocalDateTime& now) {
  if (!values.manufactureDate.valid) return std::nullopt;
  const std::int64_t seconds =
      SecondsSince(values.manufactureDate, now) + (now.millisecond >= 500 ? 1 : 0);
  if (seconds <= 0 || seconds > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  FactoryClockValues factory;
  factory.etmSeconds = static_cast<std::uint32_t>(seconds);
  factory.dayOfInitialUse = static_cast<std::uint16_t>(factory.etmSeconds / kSecondsPerDay);
  return factory;
}

bool ApplyClockCorrection(BatteryValues& values, const LocalDateTime& now,
                          std::vector<BatteryWrite>* writes) {
  const std::optional<FactoryClockValues> factory = FactoryClockValuesOf(values, now);
  if (!factory) return false;
  BatteryImage& image = values.image;
  const unsigned dayKey = DayKey(image);
  writes->clear();

  PutMonitorLong(image, 1, 0, factory->etmSeconds);
  writes->push_back(MonitorPageWrite(1));

  if (const auto tracking = BlockHolding(image, BlockId::kErrorTracking, 2)) {
    std::uint8_t& etmErrors = EepromAt(image, *tracking + 1);
    if (etmErrors < 0xFF) {
      ++etmErrors;
      writes->push_back(BlockWrite(image, *tracking));
      writes->back().needsPreviousWrite = true;
    }
  }

  for (std::size_t byte = 2; byte <= 5; ++byte) image[MonitorImageOffset(6, byte)] = 0;
  writes->push_back(MonitorPageWrite(6, {Field::kDaysSinceRemoval}));

  if (const auto dates = BlockHolding(image, BlockId::kInitialDateInformation, 7)) {
    PutEepromWord(image, *dates + 3, EncodeWord(factory->dayOfInitialUse, dayKey));
    PutEepromWord(image, *dates + 5, EncodeWord(0, dayKey));
    writes->push_back(
        BlockWrite(image, *dates, {Field::kFirstUseDate, Field::kDayOfInitialCharge}));
  }
  if (const auto cycles = BlockHolding(image, BlockId::kChargeCycleInformation, 7)) {
    PutEepromWord(image, *cycles + 5, EncodeWord(0, dayKey));
    writes->push_back(BlockWrite(image, *cycles, {Field::kDayOfLastCharge}));
  }
  if (const auto reconditioning = BlockHolding(image, BlockId::kReconditioning, 5)) {
    PutEepromWord(image, *reconditioning + 3, EncodeWord(0, dayKey));
    writes->push_back(BlockWrite(image, *reconditioning, {Field::kDaysSinceReconditioning}));
  }
  if (const auto endOfService = BlockHolding(image, BlockId::kEndOfServiceLife, 13)) {
    PutEepromWord(image, *endOfService + 11, 0);
    writes->push_back(BlockWrite(image, *endOfService, {Field::kDayOfEndOfService}));
  }
  return true;
}

std::uint32_t ShiftDay(std::uint32_t day, std::uint32_t oldDay, std::uint32_t newDay) {
  if (day != 0 && oldDay > day && newDay > oldDay - day) day = newDay - (oldDay - day);
  return std::min(day, newDay);
}

bool ApplyClockUpdate(BatteryValues& values, const LocalDateTime& now,
                      VectorTableState vectorTableState, std::vector<BatteryWrite>* writes) {
  const std::optional<FactoryClockValues> factory = FactoryClockValuesOf(values, now);
  if (!factory) return false;
  BatteryImage& image = values.image;
  const unsigned dayKey = DayKey(image);
  writes->clear();

  const std::uint64_t seconds = factory->etmSeconds;
  const std::uint32_t newDay = factory->etmSeconds / kSecondsPerDay;
  const auto oldDay = static_cast<std::uint32_t>(std::trunc(values.etmDays));
  const std::uint64_t oldSeconds = values.etmSeconds;

  PutMonitorLong(image, 1, 0, factory->etmSeconds);
  writes->push_back(MonitorPageWrite(1));

  // The last-known time keeps its distance to the meter.
  std::uint64_t lastKnown = values.lastKnownSeconds;
  if (lastKnown != 0 && oldSeconds > lastKnown && seconds > oldSeconds - lastKnown) {
    lastKnown = seconds - (oldSeconds - lastKnown);
  }
  lastKnown = std::min(lastKnown, seconds);
  const auto lastKnownDay = static_cast<std::uint16_t>(lastKnown / kSecondsPerDay);
  image[MonitorImageOffset(6, 2)] = static_cast<std::uint8_t>(lastKnownDay);
  image[MonitorImageOffset(6, 3)] = static_cast<std::uint8_t>(lastKnownDay >> 8);
  image[MonitorImageOffset(6, 4)] = static_cast<std::uint8_t>(lastKnown % kSecondsPerDay / 3600);
  image[MonitorImageOffset(6, 5)] = static_cast<std::uint8_t>(lastKnown % 3600 / 60);
  writes->push_back(MonitorPageWrite(6));

  const auto shifted = [&](std::uint32_t day) {
    return static_cast<std::uint16_t>(ShiftDay(day, oldDay, newDay));
  };
  const auto trusted = [&](Field field) { return !values.IsInvalid(field); };

  if (vectorTableState == VectorTableState::kSound && trusted(Field::kDayOfInitialUse) &&
      trusted(Field::kDayOfInitialCharge)) {
    if (const auto dates = BlockHolding(image, BlockId::kInitialDateInformation, 7)) {
      PutEepromWord(image, *dates + 3, EncodeWord(shifted(values.dayOfInitialUse), dayKey));
      PutEepromWord(image, *dates + 5, EncodeWord(shifted(values.dayOfInitialCharge), dayKey));
      writes->push_back(BlockWrite(image, *dates));
    }
  }
  if (trusted(Field::kDayOfLastCharge)) {
    if (const auto cycles = BlockHolding(image, BlockId::kChargeCycleInformation, 7)) {
      PutEepromWord(image, *cycles + 5, EncodeWord(shifted(values.dayOfLastCharge), dayKey));
      writes->push_back(BlockWrite(image, *cycles));
    }
  }
  if (trusted(Field::kDayOfLastReconditioning)) {
    if (const auto reconditioning = BlockHolding(image, BlockId::kReconditioning, 5)) {
      PutEepromWord(image, *reconditioning + 3,
                    EncodeWord(shifted(values.dayOfLastReconditioning), dayKey));
      writes->push_back(BlockWrite(image, *reconditioning));
    }
  }
  if (trusted(Field::kDayOfEndOfService)) {
    if (const auto endOfService = BlockHolding(image, BlockId::kEndOfServiceLife, 13)) {
      PutEepromWord(image, *endOfService + 11, shifted(values.dayOfEndOfService));
      writes->push_back(BlockWrite(image, *endOfService));
    }
  }
  for (std::size_t i = 1; i < writes->size(); ++i) (*writes)[i].needsPreviousWrite = true;
  return true;
}

bool ApplyAccumulatorRestore(BatteryImage& image, bool chargeError, bool dischargeError,
                             std::vector<BatteryWrite>* writes) {
  const auto nonSmart = BlockHolding(image, BlockId::kNonSmartCycles, 7);
  if (!nonSmart) return false;
  writes->clear();
  // Big-endian in the block, little-endian in the monitor's registers.
  image[MonitorImageOffset(7, 4)] = EepromByteAt(image, *nonSmart + 4);
  image[MonitorImageOffset(7, 5)] = EepromByteAt(image, *nonSmart + 3);
  image[MonitorImageOffset(7, 6)] = EepromByteAt(image, *nonSmart + 6);
  image[MonitorImageOffset(7, 7)] = EepromByteAt(image, *nonSmart + 5);
  writes->push_back(MonitorPageWrite(7));

  if (const auto tracking = BlockHolding(image, BlockId::kErrorTracking, 6)) {
    const auto raise = [&](std::size_t byte) {
      std::uint8_t& counter = EepromAt(image, *tracking + byte);
      if (counter < 0xFF) ++counter;
    };
    if (chargeError) raise(4);
    if (dischargeError) raise(5);
    writes->push_back(BlockWrite(image, *tracking));
    writes->back().needsPreviousWrite = true;
  }
  return true;
}

void ApplyNonSmartLimit(BatteryValues& values, std::vector<BatteryWrite>* writes) {
  constexpr std::uint8_t kMostInitialUseCycles = 9;
  writes->clear();
  if (values.initialUseNonSmartCycles <= kMostInitialUseCycles) return;
  const auto nonSmart = BlockHolding(values.image, BlockId::kNonSmartCycles, 10);
  if (!nonSmart) return;
  EepromAt(values.image, *nonSmart + 9) = kMostInitialUseCycles;
  writes->push_back(BlockWrite(values.image, *nonSmart));
}

}  // namespace cellprobe
