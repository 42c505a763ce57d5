#include "sim/builder/DescriptionParser.h"

#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>

#include "battery/BatteryDate.h"
#include "battery/Codes.h"
#include "platform/Clock.h"

namespace cellprobe::sim {

namespace {

using nlohmann::json;

// Reads the fields of one JSON object, keeping the first problem with the field's full name.
class FieldReader {
 public:
  FieldReader(const json& object, std::string path, std::string* error)
      : object_(object), path_(std::move(path)), error_(error) {
    if (!object_.is_object()) Fail(path_.empty() ? "the description" : path_, "must be an object");
  }

  bool ok() const { return error_->empty(); }
  std::string PathOf(const char* key) const { return path_.empty() ? key : path_ + "." + key; }

  // The value of a field, or null when it is absent (or after a problem).
  const json* Field(const char* key) {
    used_.insert(key);
    if (!ok() || !object_.is_object()) return nullptr;
    const auto it = object_.find(key);
    return it == object_.end() ? nullptr : &*it;
  }

  template <typename T>
  void Integer(const char* key, T* target, std::int64_t min = std::numeric_limits<T>::min(),
               std::int64_t max = std::numeric_limits<T>::max()) {
    if (const json* value = Field(key)) ReadInteger(*value, PathOf(key), target, min, max);
  }

  template <typename T>
  void ReadInteger(const json& value, const std::string& path, T* target, std::int64_t min,
                   std::int64_t max) {
    const bool fits = value.is_number_integer() &&
                      (!value.is_number_unsigned() ||
                       value.get<std::uint64_t>() <=
                           static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) &&
                      value.get<std::int64_t>() >= min && value.get<std::int64_t>() <= max;
    if (!fits) {
      Fail(path,
           "must be a whole number from " + std::to_string(min) + " to " + std::to_string(max));
      return;
    }
    *target = static_cast<T>(value.get<std::int64_t>());
  }

  void Real(const char* key, double* target, double min, double max) {
    const json* value = Field(key);
    if (value == nullptr) return;
    if (!value->is_number() || value->get<double>() < min || value->get<double>() > max) {
      char range[64];
      std::snprintf(range, sizeof range, "%g to %g", min, max);
      Fail(PathOf(key), std::string("must be a number from ") + range);
      return;
    }
    *target = value->get<double>();
  }

  bool Text(const char* key, std::string* target) {
    const json* value = Field(key);
    if (value == nullptr) return false;
    if (!value->is_string()) {
      Fail(PathOf(key), "must be a text");
      return false;
    }
    *target = value->get<std::string>();
    return true;
  }

  template <typename T, std::size_t N>
  void IntegerArray(const char* key, std::array<T, N>* target) {
    const json* value = Field(key);
    if (value == nullptr) return;
    if (!value->is_array() || value->size() != N) {
      Fail(PathOf(key), "must be a list of " + std::to_string(N) + " whole numbers");
      return;
    }
    for (std::size_t i = 0; i < N && ok(); ++i) {
      ReadInteger((*value)[i], PathOf(key) + "[" + std::to_string(i) + "]", &(*target)[i],
                  std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
    }
  }

  template <std::size_t N>
  void HexBytes(const char* key, std::array<std::uint8_t, N>* target) {
    std::string text;
    if (!Text(key, &text)) return;
    if (text.size() != 2 * N ||
        text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
      Fail(PathOf(key), "must be " + std::to_string(2 * N) + " hexadecimal digits");
      return;
    }
    for (std::size_t i = 0; i < N; ++i) {
      (*target)[i] = static_cast<std::uint8_t>(std::stoul(text.substr(2 * i, 2), nullptr, 16));
    }
  }

  // The reader of a nested object; an absent object reads as an empty one.
  FieldReader Nested(const char* key) {
    static const json kEmpty = json::object();
    const json* value = Field(key);
    return FieldReader(value != nullptr ? *value : kEmpty, PathOf(key), error_);
  }

  bool Has(const char* key) const { return object_.is_object() && object_.contains(key); }

  // Reports the first field that is not one of `known`, before any value is read, so that a
  // misspelt name is reported as such rather than as a missing field.
  void RejectUnknownAmong(std::initializer_list<const char*> known) {
    for (const char* key : known) used_.insert(key);
    RejectUnknown();
  }

  // Reports the first field that no reader asked for.
  void RejectUnknown() {
    if (!ok() || !object_.is_object()) return;
    for (const auto& item : object_.items()) {
      if (used_.count(item.key()) == 0) {
        Fail(PathOf(item.key().c_str()), "unknown field");
        return;
      }
    }
  }

  void Fail(const std::string& path, const std::string& problem) {
    if (ok()) *error_ = path + ": " + problem;
  }

 private:
  const json& object_;
  std::string path_;
  std::string* error_;
  std::set<std::string> used_;
};

// The thermistor code whose temperature is nearest to the one asked for.
std::uint8_t NearestThermistorCode(double celsius) {
  std::uint8_t best = 0;
  double bestDistance = std::numeric_limits<double>::max();
  for (unsigned code = 0; code <= 255; ++code) {
    const double distance =
        std::fabs(ThermistorToCelsius(static_cast<std::uint8_t>(code)) - celsius);
    if (distance < bestDistance) {
      bestDistance = distance;
      best = static_cast<std::uint8_t>(code);
    }
  }
  return best;
}

bool ParseDate(const std::string& text, int* year, int* month, int* day) {
  char tail = 0;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2d%c", year, month, day, &tail) != 3) return false;
  return IsCalendarDate(*year, *month, *day);
}

void ReadSerial(FieldReader& top, BatteryDescription* d) {
  std::string text;
  if (!top.Text("serialNumber", &text)) {
    top.Fail("serialNumber", "is required (12 hexadecimal digits, as the battery's label shows)");
    return;
  }
  if (text.size() != 12 || text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
    top.Fail("serialNumber", "must be 12 hexadecimal digits");
    return;
  }
  // Printed most significant first: registration byte 6 down to byte 1.
  for (std::size_t i = 0; i < 6; ++i) {
    d->serial[5 - i] = static_cast<std::uint8_t>(std::stoul(text.substr(2 * i, 2), nullptr, 16));
  }
}

void ReadHeader(FieldReader& top, BatteryDescription* d) {
  top.Integer("familyCode", &d->familyCode);
  top.Integer("ratedCapacityMah", &d->ratedCapacityMah, 0, 255 * 25);
  if (d->ratedCapacityMah % 25 != 0) top.Fail("ratedCapacityMah", "must be a multiple of 25");
  double celsius = 0;
  if (top.Field("lowChargeTemperatureC") != nullptr) {
    top.Real("lowChargeTemperatureC", &celsius, -30, 100);
    d->lowChargeTemperatureCode = NearestThermistorCode(celsius);
  }
  if (top.Field("highChargeTemperatureC") != nullptr) {
    top.Real("highChargeTemperatureC", &celsius, -30, 100);
    d->highChargeTemperatureCode = NearestThermistorCode(celsius);
  }
  top.IntegerArray("pageOneValues", &d->pageOneValues);
}

void ReadIdentity(FieldReader& top, BatteryDescription* d) {
  std::string text;
  if (!top.Text("manufactureDate", &text)) {
    top.Fail("manufactureDate", "is required (YYYY-MM-DD)");
    return;
  }
  if (!ParseDate(text, &d->manufactureYear, &d->manufactureMonth, &d->manufactureDay) ||
      d->manufactureYear < 1980 || d->manufactureYear > 2107) {
    top.Fail("manufactureDate", "must be a calendar date YYYY-MM-DD from 1980 to 2107");
    return;
  }
  top.Integer("dayOfInitialUse", &d->dayOfInitialUse);
  top.Integer("dayOfInitialCharge", &d->dayOfInitialCharge);
  top.Integer("agencyId", &d->agencyId);
  top.HexBytes("keyBlock", &d->keyBlock);

  if (const json* chemistry = top.Field("chemistry")) {
    static const std::pair<const char*, std::uint8_t> kNames[] = {
        {"NiCd", 1}, {"NiMH", 2}, {"Li-Ion", 3}, {"Li-Poly", 4}};
    bool known = false;
    if (chemistry->is_string()) {
      for (const auto& [name, id] : kNames) {
        if (chemistry->get<std::string>() == name) {
          d->chemistryId = id;
          known = true;
        }
      }
    } else if (chemistry->is_number_unsigned() && chemistry->get<std::uint64_t>() <= 255) {
      d->chemistryId = chemistry->get<std::uint8_t>();
      known = true;
    }
    if (!known)
      top.Fail("chemistry", "must be NiCd, NiMH, Li-Ion, Li-Poly or an identifier 0 to 255");
  }
  top.IntegerArray("chargeParameters", &d->chargeParameters);

  if (top.Text("kitNumber", &d->kitNumber)) {
    if (d->kitNumber.size() > 30) top.Fail("kitNumber", "must have at most 30 characters");
    for (char c : d->kitNumber) {
      if (c < 0x20 || c > 0x7E) top.Fail("kitNumber", "must be printable ASCII characters");
    }
  }
}

void ReadCharger(FieldReader& top, BatteryDescription* d) {
  FieldReader status = top.Nested("batteryStatus");
  status.Integer("ledStatus", &d->ledStatus);
  status.Integer("chargeStatus", &d->chargeStatus);
  status.RejectUnknown();

  top.Integer("hostId", &d->hostId);
  std::string version;
  if (top.Text("hostSoftwareVersion", &version)) {
    unsigned major = 0;
    unsigned minor = 0;
    char tail = 0;
    if (version == "none") {
      d->hostSoftwareVersion = 0;
    } else if (std::sscanf(version.c_str(), "%u.%u%c", &major, &minor, &tail) == 2 && major < 16 &&
               minor < 16) {
      d->hostSoftwareVersion = static_cast<std::uint8_t>(major << 4 | minor);
    } else {
      top.Fail("hostSoftwareVersion", "must be MAJOR.MINOR (each 0 to 15) or none");
    }
  }

  FieldReader cycles = top.Nested("chargeCycles");
  cycles.Integer("fullChargeCycles", &d->fullChargeCycles);
  cycles.Integer("fullTopOffs", &d->fullTopOffs);
  cycles.Integer("dayOfLastCharge", &d->dayOfLastCharge);
  cycles.Integer("revertsToRapids", &d->revertsToRapids);
  cycles.RejectUnknown();

  FieldReader recon = top.Nested("reconditioning");
  recon.Integer("count", &d->reconditionings);
  recon.Integer("dayOfLast", &d->dayOfLastReconditioning);
  recon.Integer("initialCapacityMah", &d->initialCapacityMah, 0, 100000);
  recon.Integer("potentialCapacityMah", &d->potentialCapacityMah, 0, 100000);
  recon.Integer("trigger", &d->reconditioningTrigger);
  recon.Integer("topOffCapacityMah", &d->topOffCapacityMah, 0, 100000);
  recon.RejectUnknown();

  top.IntegerArray("reconditioningWeights", &d->reconditioningWeights);
  top.IntegerArray("chargeAddedHistogram", &d->chargeAddedHistogram);
  top.IntegerArray("chargeRemainingHistogram", &d->chargeRemainingHistogram);

  FieldReader eos = top.Nested("endOfServiceLife");
  eos.Integer("fullChargeCycles", &d->endOfServiceCounts[0]);
  eos.Integer("approxCycles", &d->endOfServiceCounts[1]);
  eos.Integer("reconditionings", &d->endOfServiceCounts[2]);
  eos.Integer("insertions", &d->endOfServiceCounts[3]);
  eos.Integer("fullTrickleCycles", &d->endOfServiceCounts[4]);
  eos.Integer("day", &d->dayOfEndOfService);
  eos.Integer("percentageThreshold", &d->endOfServicePercentage);
  eos.RejectUnknown();

  FieldReader nonSmart = top.Nested("nonSmartCycles");
  nonSmart.Integer("chargeAccumulator", &d->nonSmartChargeAccumulator);
  nonSmart.Integer("lastKnownChargeAccumulator", &d->lastKnownChargeAccumulator);
  nonSmart.Integer("lastKnownDischargeAccumulator", &d->lastKnownDischargeAccumulator);
  nonSmart.Integer("approxCycles", &d->approxNonSmartCycles);
  nonSmart.Integer("initialUseCycles", &d->initialUseNonSmartCycles);
  nonSmart.Integer("initialChargeCycles", &d->initialChargeNonSmartCycles);
  nonSmart.Integer("percentage", &d->nonSmartPercentage);
  nonSmart.RejectUnknown();

  FieldReader errors = top.Nested("errorTracking");
  errors.Integer("etm", &d->errorCounters[0]);
  errors.Integer("page0Charge", &d->errorCounters[1]);
  errors.Integer("page0Xtva", &d->errorCounters[2]);
  errors.Integer("chargeAccumulator", &d->errorCounters[3]);
  errors.Integer("dischargeAccumulator", &d->errorCounters[4]);
  errors.RejectUnknown();

  top.HexBytes("dischargeCharacterization", &d->dischargeCharacterization);
  top.HexBytes("chargeRecovery", &d->chargeRecovery);

  double percent = 0;
  FieldReader retention = top.Nested("chargeRetention");
  if (retention.Has("firstDaySelfDischargePercent")) {
    retention.Real("firstDaySelfDischargePercent", &percent, 0, 25.5);
    d->firstDaySelfDischargeTenths = static_cast<std::uint8_t>(std::lround(percent * 10));
  }
  if (retention.Has("selfDischargePerDayPercent")) {
    retention.Real("selfDischargePerDayPercent", &percent, 0, 25.5);
    d->selfDischargePerDayTenths = static_cast<std::uint8_t>(std::lround(percent * 10));
  }
  retention.RejectUnknown();

  FieldReader calibration = top.Nested("calibration");
  if (calibration.Has("minimumEoslCapacityPercent")) {
    calibration.Real("minimumEoslCapacityPercent", &percent, 0, 127.5);
    d->minimumEoslCapacityHalfPercent = static_cast<std::uint8_t>(std::lround(percent * 2));
  }
  calibration.Integer("attemptCounter", &d->calibrationAttempts);
  calibration.RejectUnknown();
}

// Seconds from the manufacture date's midnight to a local date and time, on the calendar.
bool SecondsSinceManufacture(const BatteryDescription& d, const std::string& asOf,
                             std::int64_t* seconds) {
  LocalDateTime moment;
  if (!ParseLocalDateTime(asOf.c_str(), &moment)) return false;
  const std::int64_t days =
      DayNumberOf(MakeDate(moment.year, moment.month, moment.day)) -
      DayNumberOf(MakeDate(d.manufactureYear, d.manufactureMonth, d.manufactureDay));
  *seconds = days * 86400 + moment.hour * 3600 + moment.minute * 60 + moment.second;
  return true;
}

void ReadMonitor(FieldReader& top, BatteryDescription* d) {
  MonitorDescription& m = d->monitor;
  FieldReader monitor = top.Nested("monitor");
  monitor.Integer("status", &m.status, 0, 0x8F);
  monitor.Real("temperatureC", &m.temperatureCelsius, -55, 125);
  monitor.Real("voltageV", &m.volts, 0.135, 10.365);
  monitor.Integer("currentRegister", &m.currentRegister);
  monitor.Integer("threshold", &m.threshold);
  monitor.Integer("presentChargeMah", &m.presentChargeMah, 0, 100000);
  monitor.Integer("offsetRegister", &m.offsetRegister);
  monitor.Real("senseResistorOhms", &m.senseResistorOhms, 0.00001, 0.65535);
  monitor.Integer("chargeAccumulator", &m.chargeAccumulator);
  monitor.Integer("dischargeAccumulator", &m.dischargeAccumulator);

  FieldReader lastKnown = monitor.Nested("lastKnown");
  lastKnown.Integer("day", &m.lastKnownDay);
  lastKnown.Integer("hour", &m.lastKnownHour, 0, 23);
  lastKnown.Integer("minute", &m.lastKnownMinute, 0, 59);
  lastKnown.RejectUnknown();

  FieldReader pages = monitor.Nested("pages");
  static const char* const kPageNames[] = {"2", "3", "4", "5"};
  for (std::size_t i = 0; i < 4; ++i) pages.HexBytes(kPageNames[i], &m.pages2to5[i]);
  pages.RejectUnknown();

  FieldReader etm = monitor.Nested("elapsedTimeMeter");
  etm.RejectUnknownAmong({"seconds", "asOf", "driftDays"});
  monitor.RejectUnknownAmong({"status", "temperatureC", "voltageV", "currentRegister", "threshold",
                              "presentChargeMah", "offsetRegister", "senseResistorOhms",
                              "chargeAccumulator", "dischargeAccumulator", "lastKnown", "pages",
                              "elapsedTimeMeter"});
  if (etm.Has("seconds") == etm.Has("asOf")) {
    etm.Fail(monitor.PathOf("elapsedTimeMeter"),
             "needs either seconds or asOf (YYYY-MM-DDTHH:MM:SS, optionally with driftDays)");
  }
  etm.Integer("seconds", &m.elapsedTimeMeterSeconds);
  std::string asOf;
  if (etm.Text("asOf", &asOf)) {
    std::int64_t seconds = 0;
    double driftDays = 0;
    etm.Real("driftDays", &driftDays, -50000, 50000);
    if (!SecondsSinceManufacture(*d, asOf, &seconds)) {
      etm.Fail(etm.PathOf("asOf"), "must be a local date and time YYYY-MM-DDTHH:MM:SS");
    }
    seconds += std::llround(driftDays * 86400);
    if (seconds < 0 || seconds > std::numeric_limits<std::uint32_t>::max()) {
      etm.Fail(etm.PathOf("asOf"), "gives an elapsed time outside 0 to 2^32 - 1 seconds");
    }
    m.elapsedTimeMeterSeconds = static_cast<std::uint32_t>(seconds);
  }
}

// Block placements in EEPROM order.
void ReadLayout(FieldReader& top, std::string* error, BatteryDescription* d) {
  top.Integer("vectorCount", &d->vectorCount);
  const json* blocks = top.Field("blocks");
  if (blocks == nullptr) {
    if (top.ok()) d->blocks = UsualLayout();
    return;
  }
  if (!blocks->is_array()) {
    top.Fail("blocks", "must be a list of block names or {\"block\": NAME, \"offset\": N}");
    return;
  }
  std::set<BlockId> seen;
  for (std::size_t i = 0; i < blocks->size() && top.ok(); ++i) {
    const std::string path = "blocks[" + std::to_string(i) + "]";
    const json& item = (*blocks)[i];
    BlockPlacement placement;
    std::string name;
    if (item.is_string()) {
      name = item.get<std::string>();
    } else {
      FieldReader entry(item, path, error);
      if (!entry.Text("block", &name)) entry.Fail(entry.PathOf("block"), "is required");
      if (entry.Has("offset")) {
        std::size_t offset = 0;
        entry.Integer("offset", &offset, 104, 511);
        placement.offset = offset;
      }
      entry.RejectUnknown();
      if (!top.ok()) return;
    }
    const std::optional<BlockId> block = BlockFromKeyName(name);
    if (!block) {
      top.Fail(path, "unknown block \"" + name + "\"");
      return;
    }
    if (!seen.insert(*block).second) {
      top.Fail(path, "block \"" + name + "\" is listed twice");
      return;
    }
    placement.block = *block;
    d->blocks.push_back(placement);
  }
}

void ReadDamage(FieldReader& top, std::string* error, std::vector<Damage>* damage) {
  const json* list = top.Field("damage");
  if (list == nullptr) return;
  if (!list->is_array()) {
    top.Fail("damage", "must be a list of {\"kind\": NAME, ...}");
    return;
  }
  for (std::size_t i = 0; i < list->size() && top.ok(); ++i) {
    Damage harm;
    harm.name = "damage[" + std::to_string(i) + "]";
    FieldReader entry((*list)[i], harm.name, error);
    std::string kind;
    if (!entry.Text("kind", &kind)) entry.Fail(entry.PathOf("kind"), "is required");
    if (!entry.ok()) return;
    if (!DamageKindFromName(kind, &harm.kind)) {
      entry.Fail(entry.PathOf("kind"), "unknown damage \"" + kind + "\"");
      return;
    }
    harm.name += " (" + kind + ")";
    switch (harm.kind) {
      case Damage::Kind::kBreakChecksum:
      case Damage::Kind::kDropBlock: {
        std::string name;
        if (!entry.Text("block", &name)) entry.Fail(entry.PathOf("block"), "is required");
        if (!entry.ok()) return;
        const std::optional<BlockId> block = BlockFromKeyName(name);
        if (!block) entry.Fail(entry.PathOf("block"), "unknown block \"" + name + "\"");
        if (block) harm.block = *block;
        break;
      }
      case Damage::Kind::kSetCount:
        if (!entry.Has("value")) entry.Fail(entry.PathOf("value"), "is required");
        entry.Integer("value", &harm.value, 0, 255);
        break;
      case Damage::Kind::kGrowStatusBlock:
        harm.value = 16;
        entry.Integer("length", &harm.value, 4, 255);
        break;
      case Damage::Kind::kBreakHeader: {
        std::string region;
        if (!entry.Text("region", &region) || (region != "page0" && region != "page1")) {
          entry.Fail(entry.PathOf("region"), "must be page0 or page1");
        }
        harm.value = region == "page0" ? 0 : 1;
        break;
      }
      case Damage::Kind::kSetEepromByte:
        if (!entry.Has("address") || !entry.Has("value")) {
          entry.Fail(harm.name, "needs address and value");
        }
        entry.Integer("address", &harm.address, 0, 511);
        entry.Integer("value", &harm.value, 0, 255);
        break;
      default: break;
    }
    entry.RejectUnknown();
    damage->push_back(harm);
  }
}

}  // namespace

bool ParseDescription(std::string_view text, BatteryDescription* description,
                      std::vector<Damage>* damage, std::string* error) {
  error->clear();
  json document;
  try {
    document = json::parse(text);
  } catch (const json::parse_error& e) {
    *error = "the description is not valid JSON (at byte " + std::to_string(e.byte) + ")";
    return false;
  } catch (const json::exception&) {
    // A number too large for any JSON number type is reported apart from syntax errors.
    *error = "the description is not valid JSON (a number is out of range)";
    return false;
  }
  BatteryDescription d;
  std::vector<Damage> harms;
  FieldReader top(document, "", error);
  top.RejectUnknownAmong({"comment",
                          "familyCode",
                          "serialNumber",
                          "manufactureDate",
                          "ratedCapacityMah",
                          "lowChargeTemperatureC",
                          "highChargeTemperatureC",
                          "pageOneValues",
                          "keyBlock",
                          "agencyId",
                          "dayOfInitialUse",
                          "dayOfInitialCharge",
                          "chemistry",
                          "chargeParameters",
                          "kitNumber",
                          "batteryStatus",
                          "hostId",
                          "hostSoftwareVersion",
                          "chargeCycles",
                          "reconditioning",
                          "reconditioningWeights",
                          "chargeAddedHistogram",
                          "chargeRemainingHistogram",
                          "endOfServiceLife",
                          "nonSmartCycles",
                          "errorTracking",
                          "dischargeCharacterization",
                          "chargeRecovery",
                          "chargeRetention",
                          "calibration",
                          "monitor",
                          "vectorCount",
                          "blocks",
                          "damage"});
  ReadSerial(top, &d);
  ReadHeader(top, &d);
  ReadIdentity(top, &d);
  ReadCharger(top, &d);
  ReadMonitor(top, &d);
  ReadLayout(top, error, &d);
  ReadDamage(top, error, &harms);
  top.RejectUnknown();  // "comment" is free text for the reader of the description
  if (!top.ok()) return false;
  *description = d;
  *damage = harms;
  return true;
}

}  // namespace cellprobe::sim
