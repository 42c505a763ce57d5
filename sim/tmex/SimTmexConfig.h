#pragma once

#include <optional>
#include <string>
#include <vector>

#include "battery/BatteryImage.h"

namespace cellprobe::sim {

// How the simulated adapter library behaves. Read from a JSON file (see docs/architecture.md,
// "sim/tmex/") named by CELLPROBE_SIM_TMEX_CONFIG, with CELLPROBE_SIM_TMEX_ADAPTER and
// CELLPROBE_SIM_TMEX_BATTERY overriding single settings.
struct SimTmexConfig {
  // Where an adapter answers; no adapter at all when absent.
  struct Adapter {
    int portNumber = 1;
    int portType = 6;
  };
  std::optional<Adapter> adapter = Adapter{};
  // The battery on the adapter's bus, loaded from batteryPath; none when absent.
  std::string batteryPath;
  std::optional<BatteryImage> battery;
  // Where the battery's contents are written after every session (empty: nowhere).
  std::string savePath;
  // The first this many session starts answer "port busy" (0), the next failReplies fail (< 0).
  int busyReplies = 0;
  int failReplies = 0;
  // This many CRC-checked reads of the monitor's pages carry a wrong CRC.
  int monitorCrcFaults = 0;
  // The host stalls this long after each monitor Write Scratchpad, so that the monitor's elapsed
  // time meter may move on before the read-back.
  int stallAfterMonitorWriteMs = 0;
  // EEPROM Write Scratchpad commands (counted from 1) whose first data byte is corrupted.
  std::vector<int> eepromWriteFaults;
  // The monitor never finishes a conversion or a copy: the line reads 0 after those commands.
  bool monitorNeverDone = false;
  // Matching the chip at overdrive speed when the program asks for it.
  bool overdrive = true;
  // "bus": the chips' time moves with bus activity only (deterministic); "system": real time.
  bool systemClock = false;
};

// Parses the JSON configuration without touching any file; relative file names are taken from
// baseDirectory. On failure returns false and says why in error.
bool ParseSimTmexConfig(const std::string& text, const std::string& baseDirectory,
                        SimTmexConfig* config, std::string* error);
// Parses the file and loads the battery image it names.
bool LoadSimTmexConfigFile(const std::string& path, SimTmexConfig* config, std::string* error);
// "TYPE:PORT", e.g. "5:2", or "none".
bool ParseAdapterSetting(const std::string& text, std::optional<SimTmexConfig::Adapter>* adapter);
// A 584-byte battery image file.
bool LoadBatteryImageFile(const std::string& path, BatteryImage* image, std::string* error);
// The configuration the environment asks for; defaults when it asks for nothing.
SimTmexConfig SimTmexConfigFromEnvironment(std::string* error);

}  // namespace cellprobe::sim
