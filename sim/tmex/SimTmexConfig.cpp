#include "sim/tmex/SimTmexConfig.h"

#include <array>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace cellprobe::sim {
namespace {

std::string JoinPath(const std::string& base, const std::string& name) {
  if (name.empty() || name.front() == '/' || base.empty()) return name;
  return base + "/" + name;
}

std::string DirectoryOf(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

bool ReadInt(const nlohmann::json& object, const char* key, int low, int high, int* out,
             std::string* error) {
  if (!object.contains(key)) return true;
  const auto& value = object.at(key);
  if (!value.is_number_integer() || value.get<long long>() < low || value.get<long long>() > high) {
    *error = std::string("\"") + key + "\" must be a whole number from " + std::to_string(low) +
             " to " + std::to_string(high);
    return false;
  }
  *out = static_cast<int>(value.get<long long>());
  return true;
}

bool ReadBool(const nlohmann::json& object, const char* key, bool* out, std::string* error) {
  if (!object.contains(key)) return true;
  if (!object.at(key).is_boolean()) {
    *error = std::string("\"") + key + "\" must be true or false";
    return false;
  }
  *out = object.at(key).get<bool>();
  return true;
}

bool ParseAdapter(const nlohmann::json& value, std::optional<SimTmexConfig::Adapter>* adapter,
                  std::string* error) {
  if (value.is_null()) {
    adapter->reset();
    return true;
  }
  if (!value.is_object()) {
    *error = "\"adapter\" must be an object with \"port\" and \"type\", or null";
    return false;
  }
  SimTmexConfig::Adapter parsed;
  if (!ReadInt(value, "port", 1, 15, &parsed.portNumber, error) ||
      !ReadInt(value, "type", 0, 255, &parsed.portType, error)) {
    return false;
  }
  *adapter = parsed;
  return true;
}

}  // namespace

bool LoadBatteryImageFile(const std::string& path, BatteryImage* image, std::string* error) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    *error = "cannot open battery image \"" + path + "\"";
    return false;
  }
  // One byte more than an image, to tell a longer file from an exact one.
  std::array<char, kImageSize + 1> bytes{};
  file.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (static_cast<std::size_t>(file.gcount()) != image->size()) {
    *error = "battery image \"" + path + "\" is not " + std::to_string(image->size()) + " bytes";
    return false;
  }
  for (std::size_t i = 0; i < image->size(); ++i) (*image)[i] = static_cast<std::uint8_t>(bytes[i]);
  return true;
}

bool ParseSimTmexConfig(const std::string& text, const std::string& baseDirectory,
                        SimTmexConfig* config, std::string* error) {
  const nlohmann::json root = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (root.is_discarded() || !root.is_object()) {
    *error = "the configuration is not a JSON object";
    return false;
  }
  SimTmexConfig parsed;
  if (root.contains("adapter") && !ParseAdapter(root.at("adapter"), &parsed.adapter, error)) {
    return false;
  }
  if (!ReadInt(root, "busyReplies", 0, 1000000, &parsed.busyReplies, error) ||
      !ReadInt(root, "failReplies", 0, 1000000, &parsed.failReplies, error) ||
      !ReadInt(root, "monitorCrcFaults", 0, 1000000, &parsed.monitorCrcFaults, error) ||
      !ReadInt(root, "stallAfterMonitorWriteMs", 0, 60000, &parsed.stallAfterMonitorWriteMs,
               error)) {
    return false;
  }
  if (root.contains("battery")) {
    const auto& battery = root.at("battery");
    if (!battery.is_null()) {
      if (!battery.is_string()) {
        *error = "\"battery\" must be the name of a battery image file, or null";
        return false;
      }
      parsed.batteryPath = JoinPath(baseDirectory, battery.get<std::string>());
    }
  }
  if (root.contains("save")) {
    if (!root.at("save").is_string()) {
      *error = "\"save\" must be a file name";
      return false;
    }
    parsed.savePath = JoinPath(baseDirectory, root.at("save").get<std::string>());
  }
  if (root.contains("eepromWriteFaults")) {
    const auto& faults = root.at("eepromWriteFaults");
    if (!faults.is_array()) {
      *error = "\"eepromWriteFaults\" must be a list of command numbers";
      return false;
    }
    for (const auto& fault : faults) {
      if (!fault.is_number_integer() || fault.get<long long>() < 1 ||
          fault.get<long long>() > 1000000) {
        *error = "\"eepromWriteFaults\" must hold whole numbers from 1";
        return false;
      }
      parsed.eepromWriteFaults.push_back(static_cast<int>(fault.get<long long>()));
    }
  }
  if (!ReadBool(root, "overdrive", &parsed.overdrive, error) ||
      !ReadBool(root, "monitorNeverDone", &parsed.monitorNeverDone, error)) {
    return false;
  }
  if (root.contains("clock")) {
    const auto& clock = root.at("clock");
    if (clock != "bus" && clock != "system") {
      *error = "\"clock\" must be \"bus\" or \"system\"";
      return false;
    }
    parsed.systemClock = clock == "system";
  }
  *config = std::move(parsed);
  return true;
}

bool LoadSimTmexConfigFile(const std::string& path, SimTmexConfig* config, std::string* error) {
  std::ifstream file(path);
  if (!file) {
    *error = "cannot open \"" + path + "\"";
    return false;
  }
  std::ostringstream text;
  text << file.rdbuf();
  SimTmexConfig parsed;
  if (!ParseSimTmexConfig(text.str(), DirectoryOf(path), &parsed, error)) return false;
  if (!parsed.batteryPath.empty()) {
    BatteryImage image;
    if (!LoadBatteryImageFile(parsed.batteryPath, &image, error)) return false;
    parsed.battery = image;
  }
  *config = std::move(parsed);
  return true;
}

bool ParseAdapterSetting(const std::string& text, std::optional<SimTmexConfig::Adapter>* adapter) {
  if (text == "none") {
    adapter->reset();
    return true;
  }
  int type = 0;
  int port = 0;
  char colon = 0;
  std::istringstream in(text);
  if (!(in >> type >> colon >> port) || colon != ':' || !in.eof() || type < 0 || type > 255 ||
      port < 1 || port > 15) {
    return false;
  }
  *adapter = SimTmexConfig::Adapter{port, type};
  return true;
}

SimTmexConfig SimTmexConfigFromEnvironment(std::string* error) {
  SimTmexConfig config;
  if (const char* path = std::getenv("CELLPROBE_SIM_TMEX_CONFIG"); path != nullptr && *path) {
    if (!LoadSimTmexConfigFile(path, &config, error)) return SimTmexConfig{};
  }
  if (const char* adapter = std::getenv("CELLPROBE_SIM_TMEX_ADAPTER"); adapter != nullptr) {
    if (!ParseAdapterSetting(adapter, &config.adapter)) {
      *error = "CELLPROBE_SIM_TMEX_ADAPTER must be TYPE:PORT or none";
    }
  }
  if (const char* battery = std::getenv("CELLPROBE_SIM_TMEX_BATTERY"); battery != nullptr) {
    BatteryImage image;
    if (LoadBatteryImageFile(battery, &image, error)) {
      config.batteryPath = battery;
      config.battery = image;
    }
  }
  return config;
}

}  // namespace cellprobe::sim
