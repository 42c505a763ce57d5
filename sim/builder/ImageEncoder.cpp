#include "sim/builder/ImageEncoder.h"

#include <cmath>
#include <vector>

#include "battery/Codes.h"
#include "battery/ImageAccess.h"
#include "sim/onewire/OneWireCrc.h"

namespace cellprobe::sim {

namespace {

// A field of the image being built, in the encodings of the battery.
class ImageWriter {
 public:
  ImageWriter(BatteryImage* image, const CodeKeys& keys) : image_(*image), keys_(keys) {}

  std::uint8_t& Eeprom(std::size_t address) { return image_[EepromImageOffset(address)]; }
  std::uint8_t& Monitor(std::size_t page, std::size_t byte) {
    return image_[MonitorImageOffset(page, byte)];
  }
  void MonitorWord(std::size_t page, std::size_t byte, std::uint16_t value) {
    Monitor(page, byte) = static_cast<std::uint8_t>(value & 0xFF);
    Monitor(page, byte + 1) = static_cast<std::uint8_t>(value >> 8);
  }
  const CodeKeys& keys() const { return keys_; }

 private:
  BatteryImage& image_;
  CodeKeys keys_;
};

// The data bytes of a block (between its length byte and its checksum).
class BlockData {
 public:
  void Byte(std::uint8_t value) { bytes_.push_back(value); }
  void Word(std::uint16_t value) {
    bytes_.push_back(static_cast<std::uint8_t>(value >> 8));
    bytes_.push_back(static_cast<std::uint8_t>(value & 0xFF));
  }
  template <typename Container>
  void Bytes(const Container& values) {
    for (auto value : values) Byte(static_cast<std::uint8_t>(value));
  }
  template <typename Container>
  void Words(const Container& values) {
    for (auto value : values) Word(static_cast<std::uint16_t>(value));
  }
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

std::uint8_t RotateLeft8(std::uint8_t x, unsigned n) {
  return RotateRight8(x, (8 - n % 8) % 8);
}

std::uint16_t DosDateWord(const BatteryDescription& d) {
  return static_cast<std::uint16_t>((d.manufactureYear - 1980) << 9 | d.manufactureMonth << 5 |
                                    d.manufactureDay);
}

// Stored form of the manufacture date word: the inverse of DecodeDateWord.
std::uint16_t EncodeDateWord(std::uint16_t word, unsigned dateKey) {
  return RotateLeft16(static_cast<std::uint16_t>(word - kDateCodeOffset), dateKey);
}

std::uint16_t SenseResistorValue(const BatteryDescription& d) {
  return static_cast<std::uint16_t>(std::lround(d.monitor.senseResistorOhms * 100000));
}

// Counts of the ICA (1/(2048 Rs) Ah each) nearest to a charge in mAh.
long IcaCounts(std::uint32_t mah, std::uint16_t senseValue) {
  const double ohms = senseValue / 100000.0;
  return std::lround(mah * 2048.0 * ohms / 1000.0);
}

unsigned MahOfIcaCounts(long counts, std::uint16_t senseValue) {
  return static_cast<unsigned>(counts / (senseValue / 100000.0 * 2048.0) * 1000.0);
}

bool EncodeCapacity(std::uint32_t mah, const char* field, const BatteryDescription& d,
                    unsigned dayKey, std::uint8_t* stored, std::string* error) {
  const std::uint16_t sense = SenseResistorValue(d);
  const long counts = IcaCounts(mah, sense);
  // The code is a byte of ICA counts (decoding adds 40 modulo 256), so 0 to 255 counts.
  if (counts < 0 || counts > 255) {
    *error = std::string(field) + ": " + std::to_string(mah) +
             " mAh is more than the capacity code holds with this sense resistor (" +
             std::to_string(MahOfIcaCounts(255, sense)) + " mAh)";
    return false;
  }
  *stored = RotateLeft8(static_cast<std::uint8_t>(counts - kCapacityCodeOffset), dayKey);
  return true;
}

void WriteRegistration(const BatteryDescription& d, BatteryImage* image) {
  (*image)[kRegistrationOffset] = d.familyCode;
  for (std::size_t i = 0; i < d.serial.size(); ++i)
    (*image)[kRegistrationOffset + 1 + i] = d.serial[i];
  (*image)[kRegistrationOffset + 7] = OneWireCrc8(image->data() + kRegistrationOffset, 7);
}

// Sets `balance` so that the bytes first to last add up to 0.
void BalanceRegion(ImageWriter& w, std::size_t first, std::size_t last, std::size_t balance) {
  w.Eeprom(balance) = 0;
  unsigned sum = 0;
  for (std::size_t a = first; a <= last; ++a) sum += w.Eeprom(a);
  w.Eeprom(balance) = static_cast<std::uint8_t>(0x100 - (sum & 0xFF));
}

void WriteHeader(const BatteryDescription& d, ImageWriter& w) {
  for (std::size_t a = 1; a <= 26; ++a) w.Eeprom(a) = 0;
  w.Eeprom(6) = d.lowChargeTemperatureCode;
  w.Eeprom(7) = d.highChargeTemperatureCode;
  w.Eeprom(8) = static_cast<std::uint8_t>(d.ratedCapacityMah / 25);
  BalanceRegion(w, 1, 26, 26);
  for (std::size_t a = 33; a <= 55; ++a) w.Eeprom(a) = 0;
  w.Eeprom(33) = d.pageOneValues[0];
  w.Eeprom(34) = d.pageOneValues[1];
  BalanceRegion(w, 33, 55, 55);
  w.Eeprom(kVectorCountAddress) = d.vectorCount;
}

bool BlockContents(const BatteryDescription& d, BlockId block, const CodeKeys& keys,
                   BlockData* data, std::string* error) {
  const unsigned dayKey = keys.dayKey;
  const auto coded = [dayKey](std::uint16_t value) { return EncodeWord(value, dayKey); };
  const std::uint16_t dosDate = DosDateWord(d);
  switch (block) {
    case BlockId::kKey: data->Bytes(d.keyBlock); break;
    case BlockId::kAgency:
      data->Byte(static_cast<std::uint8_t>(d.agencyId + (dosDate & 0xFF)));
      break;
    case BlockId::kInitialDateInformation:
      data->Word(EncodeDateWord(dosDate, keys.dateKey));
      data->Word(coded(d.dayOfInitialUse));
      data->Word(coded(d.dayOfInitialCharge));
      break;
    case BlockId::kAdditionalBatteryChargeInformation:
      data->Byte(d.chemistryId);
      data->Bytes(d.chargeParameters);
      break;
    case BlockId::kBatteryStatus:
      data->Byte(d.ledStatus);
      data->Byte(d.chargeStatus);
      break;
    case BlockId::kHostId:
      data->Byte(d.hostId);
      data->Byte(d.hostSoftwareVersion);
      break;
    case BlockId::kChargeCycleInformation:
      data->Word(coded(d.fullChargeCycles));
      data->Word(coded(d.fullTopOffs));
      data->Word(coded(d.dayOfLastCharge));
      data->Word(coded(d.revertsToRapids));
      break;
    case BlockId::kReconditioning: {
      std::uint8_t initial = 0;
      std::uint8_t potential = 0;
      std::uint8_t topOff = 0;
      if (!EncodeCapacity(d.initialCapacityMah, "reconditioning.initialCapacityMah", d, dayKey,
                          &initial, error) ||
          !EncodeCapacity(d.potentialCapacityMah, "reconditioning.potentialCapacityMah", d, dayKey,
                          &potential, error) ||
          !EncodeCapacity(d.topOffCapacityMah, "reconditioning.topOffCapacityMah", d, dayKey,
                          &topOff, error)) {
        return false;
      }
      data->Word(coded(d.reconditionings));
      data->Word(coded(d.dayOfLastReconditioning));
      data->Byte(initial);
      data->Byte(potential);
      data->Word(coded(static_cast<std::uint16_t>(d.reconditioningTrigger)));
      data->Byte(topOff);
      break;
    }
    case BlockId::kReconditioningWeighting: data->Bytes(d.reconditioningWeights); break;
    case BlockId::kChargeAddedHistogram: data->Words(d.chargeAddedHistogram); break;
    case BlockId::kChargeRemainingHistogram: data->Words(d.chargeRemainingHistogram); break;
    case BlockId::kEndOfServiceLife:
      data->Words(d.endOfServiceCounts);
      data->Word(d.dayOfEndOfService);
      data->Byte(d.endOfServicePercentage);
      break;
    case BlockId::kNonSmartCycles:
      data->Word(d.nonSmartChargeAccumulator);
      data->Word(d.lastKnownChargeAccumulator);
      data->Word(d.lastKnownDischargeAccumulator);
      data->Word(d.approxNonSmartCycles);
      data->Byte(d.initialUseNonSmartCycles);
      data->Byte(d.initialChargeNonSmartCycles);
      data->Byte(d.nonSmartPercentage);
      break;
    case BlockId::kErrorTracking: data->Bytes(d.errorCounters); break;
    case BlockId::kDischargeCharacterization: data->Bytes(d.dischargeCharacterization); break;
    case BlockId::kKitNumber: data->Bytes(d.kitNumber); break;
    case BlockId::kChargeRetention:
      data->Byte(d.firstDaySelfDischargeTenths);
      data->Byte(d.selfDischargePerDayTenths);
      break;
    case BlockId::kCalibration:
      data->Byte(d.minimumEoslCapacityHalfPercent);
      data->Byte(d.calibrationAttempts);
      break;
    case BlockId::kChargeRecovery: data->Bytes(d.chargeRecovery); break;
  }
  return true;
}

bool WriteBlocks(const BatteryDescription& d, BatteryImage* image, ImageWriter& w,
                 std::string* error) {
  std::array<int, kEepromSize> owner;  // index into d.blocks of the block covering each byte
  owner.fill(-1);
  std::size_t next = kBlockAreaStart;
  for (std::size_t i = 0; i < d.blocks.size(); ++i) {
    const BlockPlacement& placement = d.blocks[i];
    const std::string where =
        "blocks[" + std::to_string(i) + "] (" + BlockKeyName(placement.block) + ")";
    BlockData data;
    if (!BlockContents(d, placement.block, w.keys(), &data, error)) return false;
    const std::size_t length =
        data.bytes().size() + (placement.block == BlockId::kBatteryStatus ? 1 : 2);
    const std::size_t offset = placement.offset.value_or(next);
    if (offset + length > kEepromSize) {
      *error = where + ": at offset " + std::to_string(offset) + " its " + std::to_string(length) +
               " bytes run past the end of the EEPROM";
      return false;
    }
    for (std::size_t a = offset; a < offset + length; ++a) {
      if (owner[a] >= 0) {
        *error = where + ": at offset " + std::to_string(offset) + " it overlaps blocks[" +
                 std::to_string(owner[a]) + "] (" +
                 BlockKeyName(d.blocks[static_cast<std::size_t>(owner[a])].block) + ")";
        return false;
      }
      owner[a] = static_cast<int>(i);
    }
    w.Eeprom(offset) = static_cast<std::uint8_t>(length);
    for (std::size_t b = 0; b < data.bytes().size(); ++b)
      w.Eeprom(offset + 1 + b) = data.bytes()[b];
    if (placement.block != BlockId::kBatteryStatus) RepairBlockChecksum(*image, offset);
    const std::size_t entry = VectorEntryAddress(static_cast<unsigned>(placement.block));
    w.Eeprom(entry) = static_cast<std::uint8_t>(offset >> 8);
    w.Eeprom(entry + 1) = static_cast<std::uint8_t>(offset & 0xFF);
    next = offset + length;
  }
  return true;
}

bool WriteMonitor(const BatteryDescription& d, ImageWriter& w, std::string* error) {
  const MonitorDescription& m = d.monitor;
  const std::uint16_t sense = SenseResistorValue(d);
  if (sense == 0) {
    *error = "monitor.senseResistorOhms: must be at least 0.00001 ohm";
    return false;
  }
  const long ica = IcaCounts(m.presentChargeMah, sense);
  if (ica > 255) {
    *error = "monitor.presentChargeMah: " + std::to_string(m.presentChargeMah) +
             " mAh is more than the ICA holds with this sense resistor (" +
             std::to_string(MahOfIcaCounts(255, sense)) + " mAh)";
    return false;
  }
  // Page 0: the temperature in 1/32 degree steps, as the chip measures it.
  w.Monitor(0, 0) = m.status;
  const auto temperature = static_cast<std::int16_t>(std::lround(m.temperatureCelsius * 32) * 8);
  w.MonitorWord(0, 1, static_cast<std::uint16_t>(temperature));
  w.MonitorWord(0, 3, static_cast<std::uint16_t>(std::lround((m.volts - 0.135) * 100)));
  w.MonitorWord(0, 5, static_cast<std::uint16_t>(m.currentRegister));
  w.Monitor(0, 7) = m.threshold;
  // Page 1.
  w.MonitorWord(1, 0, static_cast<std::uint16_t>(m.elapsedTimeMeterSeconds & 0xFFFF));
  w.MonitorWord(1, 2, static_cast<std::uint16_t>(m.elapsedTimeMeterSeconds >> 16));
  w.Monitor(1, 4) = static_cast<std::uint8_t>(ica);
  w.MonitorWord(1, 5, static_cast<std::uint16_t>(m.offsetRegister));
  w.Monitor(1, 7) = 0;
  for (std::size_t p = 0; p < m.pages2to5.size(); ++p) {
    for (std::size_t b = 0; b < 8; ++b) w.Monitor(2 + p, b) = m.pages2to5[p][b];
  }
  // Page 6: the last time a charger held the battery.
  for (std::size_t b = 0; b < 8; ++b) w.Monitor(6, b) = 0;
  w.MonitorWord(6, 2, m.lastKnownDay);
  w.Monitor(6, 4) = m.lastKnownHour;
  w.Monitor(6, 5) = m.lastKnownMinute;
  // Page 7: sense resistor, the copy of the manufacture date code, the accumulators.
  w.MonitorWord(7, 0, sense);
  w.MonitorWord(7, 2, EncodeDateWord(DosDateWord(d), w.keys().dateKey));
  w.MonitorWord(7, 4, m.chargeAccumulator);
  w.MonitorWord(7, 6, m.dischargeAccumulator);
  return true;
}

}  // namespace

bool EncodeImage(const BatteryDescription& description, BatteryImage* image, std::string* error) {
  BatteryImage built;
  built.fill(0xFF);
  WriteRegistration(description, &built);
  ImageWriter writer(&built, KeysOf(built));
  WriteHeader(description, writer);
  if (!WriteBlocks(description, &built, writer, error)) return false;
  if (!WriteMonitor(description, writer, error)) return false;
  *image = built;
  return true;
}

}  // namespace cellprobe::sim
