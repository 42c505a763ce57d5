#include "tools/voruru-sim/VoruruControl.h"

#include <charconv>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

namespace cellprobe::tools {
namespace {

constexpr const char* kHelp =
    "commands: insert FILE | remove | error | vanish | return | fault NAME [BYTE] | "
    "state N|normal | status | help | quit";

std::vector<std::string> Words(std::string_view line) {
  std::istringstream in{std::string(line)};
  return {std::istream_iterator<std::string>(in), std::istream_iterator<std::string>()};
}

bool ParseByte(const std::string& text, int base, std::uint8_t* value) {
  unsigned parsed = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed, base);
  if (ec != std::errc() || end != text.data() + text.size() || parsed > 0xFF) return false;
  *value = static_cast<std::uint8_t>(parsed);
  return true;
}

ControlReply Fail(std::string text) {
  return {false, "error: " + std::move(text), false};
}

}  // namespace

bool LoadBatteryImage(const std::string& path, BatteryImage* image, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = "cannot open " + path;
    return false;
  }
  const std::vector<char> bytes((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
  if (bytes.size() != kImageSize) {
    *error = path + " holds " + std::to_string(bytes.size()) + " bytes, a battery image " +
             std::to_string(kImageSize);
    return false;
  }
  std::copy(bytes.begin(), bytes.end(), image->begin());
  return true;
}

ControlReply VoruruControl::Execute(std::string_view line) {
  const std::vector<std::string> words = Words(line);
  if (words.empty()) return {true, "", false};
  const std::string& command = words[0];
  if (command == "insert") {
    if (words.size() != 2) return Fail("insert needs one image file");
    BatteryImage image{};
    std::string error;
    if (!LoadBatteryImage(words[1], &image, &error)) return Fail(error);
    device_.InsertBattery(image);
    return {true, "ok battery inserted", false};
  }
  if (command == "remove") {
    device_.RemoveBattery();
    return {true, "ok battery removed", false};
  }
  if (command == "error") {
    device_.RaiseReaderError();
    return {true, "ok reader error raised", false};
  }
  if (command == "vanish") {
    device_.Vanish();
    return {true, "ok voruru unplugged", false};
  }
  if (command == "return") {
    device_.Reattach();
    return {true, "ok voruru plugged in", false};
  }
  if (command == "fault") {
    if (words.size() < 2 || words.size() > 3) return Fail("fault needs a name");
    struct Named {
      const char* name;
      sim::ReplyFault fault;
    };
    static constexpr Named kFaults[] = {{"no-reply", sim::ReplyFault::kNoReply},
                                        {"short-reply", sim::ReplyFault::kShortReply},
                                        {"split-reply", sim::ReplyFault::kSplitReply},
                                        {"wrong-echo", sim::ReplyFault::kWrongEcho},
                                        {"event-first", sim::ReplyFault::kEventFirst},
                                        {"write-fails", sim::ReplyFault::kWriteFails}};
    std::uint8_t event = 0x03;
    if (words.size() == 3 && !ParseByte(words[2], 16, &event)) {
      return Fail("event byte must be hex 00 to FF");
    }
    for (const Named& named : kFaults) {
      if (words[1] == named.name) {
        device_.InjectFault(named.fault, event);
        return {true, "ok fault " + words[1] + " armed", false};
      }
    }
    return Fail("unknown fault " + words[1]);
  }
  if (command == "state") {
    if (words.size() != 2) return Fail("state needs a number or normal");
    if (words[1] == "normal") {
      device_.ForceFirmwareState(std::nullopt);
      return {true, "ok firmware state normal", false};
    }
    std::uint8_t state = 0;
    if (!ParseByte(words[1], 10, &state)) return Fail("state must be 0 to 255");
    device_.ForceFirmwareState(state);
    return {true, "ok firmware state " + words[1], false};
  }
  if (command == "status") {
    std::ostringstream out;
    out << "ok attached=" << device_.attached() << " battery=" << device_.batteryPresent()
        << " version=" << device_.versionText() << " state=" << int(device_.firmwareState())
        << " updating=" << device_.updating();
    return {true, out.str(), false};
  }
  if (command == "help") return {true, kHelp, false};
  if (command == "quit") return {true, "ok bye", true};
  return Fail("unknown command " + command + " (" + kHelp + ")");
}

}  // namespace cellprobe::tools
