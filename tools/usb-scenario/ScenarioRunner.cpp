#include "tools/usb-scenario/ScenarioRunner.h"

#include <istream>
#include <ostream>
#include <sstream>

#include "comdriver/kernel/KernelApi.h"
#include "comdriver/kernel/PnpManager.h"
#include "sim/usb/KernelClock.h"
#include "sim/usb/VoruruUsbFunction.h"
#include "tools/usb-scenario/ScriptValues.h"

namespace usbscenario {

using namespace kernel;

namespace {

// Thrown inside the runner only, to abandon a line that cannot be understood.
struct ScriptError {
  std::string message;
};

ULONG Number(const std::string& word) {
  auto value = ParseNumber(word);
  if (!value) throw ScriptError{"not a number: " + word};
  return *value;
}

UCHAR Byte(const std::string& word) {
  ULONG value = Number(word);
  if (value > 0xFF) throw ScriptError{"not a byte: " + word};
  return static_cast<UCHAR>(value);
}

// Endpoint addresses and byte values are hexadecimal, as in \EA82: "82" or "0x82".
UCHAR HexByte(const std::string& word) {
  std::string digits = word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X')
                           ? word.substr(2)
                           : word;
  auto bytes = ParseBytes({digits});
  if (!bytes || bytes->size() != 1) throw ScriptError{"not a hexadecimal byte: " + word};
  return (*bytes)[0];
}

std::vector<UCHAR> Bytes(const std::vector<std::string>& words) {
  auto bytes = ParseBytes(words);
  if (!bytes) throw ScriptError{"not hexadecimal bytes"};
  return *bytes;
}

const std::string& At(const std::vector<std::string>& words, size_t i) {
  if (i >= words.size()) throw ScriptError{"missing word after '" + words.back() + "'"};
  return words[i];
}

UCHAR PnpMinor(const std::string& name) {
  static const std::pair<const char*, UCHAR> kMinors[] = {
      {"start", IRP_MN_START_DEVICE},
      {"query-remove", IRP_MN_QUERY_REMOVE_DEVICE},
      {"remove", IRP_MN_REMOVE_DEVICE},
      {"cancel-remove", IRP_MN_CANCEL_REMOVE_DEVICE},
      {"stop", IRP_MN_STOP_DEVICE},
      {"query-stop", IRP_MN_QUERY_STOP_DEVICE},
      {"cancel-stop", IRP_MN_CANCEL_STOP_DEVICE},
      {"surprise-removal", IRP_MN_SURPRISE_REMOVAL},
  };
  for (const auto& [text, minor] : kMinors) {
    if (name == text) return minor;
  }
  throw ScriptError{"unknown PnP request: " + name};
}

LONG PowerState(const std::string& word, char prefix) {
  if (word.size() != 2 || word[0] != prefix || word[1] < '0' || word[1] > '5') {
    throw ScriptError{std::string("expected a power state ") + prefix + "0.." + prefix + "5"};
  }
  return word[1] - '0' + 1;
}

sim::EndpointType EndpointTypeOf(const std::string& word) {
  if (word == "bulk") return sim::EndpointType::Bulk;
  if (word == "interrupt") return sim::EndpointType::Interrupt;
  if (word == "iso") return sim::EndpointType::Isochronous;
  throw ScriptError{"unknown endpoint type: " + word};
}

USHORT UrbFunction(const std::string& word) {
  static const std::pair<const char*, USHORT> kFunctions[] = {
      {"select-configuration", URB_FUNCTION_SELECT_CONFIGURATION},
      {"abort-pipe", URB_FUNCTION_ABORT_PIPE},
      {"bulk", URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER},
      {"iso", URB_FUNCTION_ISOCH_TRANSFER},
      {"get-descriptor", URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE},
      {"vendor-device", URB_FUNCTION_VENDOR_DEVICE},
      {"reset-pipe", URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL},
  };
  for (const auto& [name, function] : kFunctions) {
    if (word == name) return function;
  }
  return static_cast<USHORT>(Number(word));
}

bool YesNo(const std::string& word) {
  if (word == "yes") return true;
  if (word == "no") return false;
  throw ScriptError{"expected yes or no"};
}

}  // namespace

ScenarioRunner::ScenarioRunner(SchedulerMode mode) : machine_(std::make_unique<Kernel>(mode)) {}

ScenarioRunner::~ScenarioRunner() {
  auto lock = machine_->Enter();
  files_.clear();
  requests_.clear();
  stack_.reset();
  model_.reset();
  firmwareStream_.reset();
}

sim::LoopbackSerialStream& ScenarioRunner::Loopback() {
  if (!loopback_) throw ScriptError{"this needs the voruru device with its loopback stream"};
  return *loopback_;
}

cellprobe::sim::VoruruFirmware& ScenarioRunner::Firmware() {
  if (!firmware_) throw ScriptError{"this needs 'device voruru firmware'"};
  return *firmware_;
}

void ScenarioRunner::Fail(const std::string& message) {
  ++failures_;
  *report_ << "line " << line_ << ": " << message << "\n";
}

bool ScenarioRunner::Run(std::istream& script, std::ostream& report) {
  auto lock = machine_->Enter();
  report_ = &report;
  std::string text;
  while (std::getline(script, text)) {
    ++line_;
    size_t hash = text.find('#');
    if (hash != std::string::npos) text.erase(hash);
    std::istringstream split(text);
    Words words;
    for (std::string word; split >> word;) words.push_back(word);
    if (words.empty()) continue;
    try {
      Execute(words);
    } catch (const ScriptError& error) {
      Fail(error.message);
    }
  }
  ++line_;
  if (describing_) Fail("device description without 'end'");
  if (stack_ && attached_) PnpSendRequest(stack_->pdo(), IRP_MN_REMOVE_DEVICE);
  files_.clear();
  requests_.clear();
  machine_->CheckTearDown();
  for (const std::string& violation : machine_->checker().Take()) {
    Fail("checker: " + violation);
  }
  report << (failures_ == 0 ? "PASS" : "FAIL") << " (" << failures_ << " failure"
         << (failures_ == 1 ? "" : "s") << ")\n";
  return failures_ == 0;
}

UsbStack& ScenarioRunner::Stack() {
  if (!stack_) throw ScriptError{"no device yet: start the script with 'device'"};
  return *stack_;
}

sim::UsbDeviceModel& ScenarioRunner::Model() {
  if (!model_) throw ScriptError{"no device yet: start the script with 'device'"};
  return *model_;
}

UserFile& ScenarioRunner::File(const std::string& name) {
  auto found = files_.find(name);
  if (found == files_.end()) throw ScriptError{"no file named " + name};
  return *found->second;
}

std::shared_ptr<UserRequest> ScenarioRunner::Request(const std::string& name) {
  auto found = requests_.find(name);
  if (found == requests_.end()) throw ScriptError{"no request named " + name};
  return found->second;
}

ScenarioRunner::Expectation ScenarioRunner::ParseExpectation(const Words& words, size_t from) {
  Expectation expect;
  if (from >= words.size()) return expect;
  expect.present = true;
  const std::string& first = words[from];
  if (first == "pending") {
    expect.pending = true;
    return expect;
  }
  auto status = ParseStatus(first);
  if (!status) throw ScriptError{"unknown status: " + first};
  expect.status = *status;
  size_t i = from + 1;
  if (i < words.size() && words[i] != "data") {
    expect.hasInformation = true;
    expect.information = Number(words[i++]);
  }
  if (i < words.size()) {
    if (words[i] != "data") throw ScriptError{"expected 'data' after the information"};
    expect.hasData = true;
    Words data(words.begin() + static_cast<std::ptrdiff_t>(i) + 1, words.end());
    if (!data.empty() && data.back() == "...") {
      expect.dataIsPrefix = true;
      data.pop_back();
    }
    expect.data = Bytes(data);
  }
  return expect;
}

void ScenarioRunner::CheckStatus(const std::string& what, NTSTATUS status,
                                 const Expectation& expect) {
  if (expect.present && status != expect.status) {
    Fail(what + ": expected " + StatusName(expect.status) + ", got " + StatusName(status));
  }
}

void ScenarioRunner::CheckRequest(const std::string& what, const std::string& alias,
                                  std::shared_ptr<UserRequest> request, const Expectation& expect) {
  requests_[alias] = request;
  if (expect.pending) {
    machine_->RunUntilIdle();
    if (request->done)
      Fail(what + ": expected it pending, it completed with " + StatusName(request->status));
    return;
  }
  WaitUserRequest(*request);
  if (!request->done) {
    Fail(what + ": never completed");
    return;
  }
  CheckStatus(what, request->status, expect);
  if (expect.hasInformation && request->information != expect.information) {
    Fail(what + ": expected information " + std::to_string(expect.information) + ", got " +
         std::to_string(request->information));
  }
  if (expect.hasData) {
    size_t n = std::min<size_t>(request->information, request->output.size());
    if (expect.dataIsPrefix) n = std::min(n, expect.data.size());
    std::vector<UCHAR> got(request->output.begin(),
                           request->output.begin() + static_cast<std::ptrdiff_t>(n));
    if (got != expect.data) {
      Fail(what + ": expected data " + Hex(expect.data) + ", got " + Hex(got));
    }
  }
}

void ScenarioRunner::Device(const Words& words) {
  if (stack_ || describing_) throw ScriptError{"the device is already chosen"};
  const std::string& kind = At(words, 1);
  if (kind == "custom") {
    describing_ = true;
    custom_ = sim::UsbDeviceConfig{};
    return;
  }
  if (kind == "voruru") {
    sim::VoruruOptions options;
    bool withFirmware = false;
    for (size_t i = 2; i < words.size(); ++i) {
      if (words[i] == "firmware") {
        withFirmware = true;
      } else if (words[i] == "no-status-pipe") {
        options.statusPipe = false;
      } else if (words[i] == "remote-wake") {
        options.remoteWake = true;
      } else if (words[i] == "packet") {
        options.packetSize = static_cast<USHORT>(Number(At(words, ++i)));
      } else {
        throw ScriptError{"unknown voruru option: " + words[i]};
      }
    }
    sim::SerialStream* stream;
    if (withFirmware) {
      firmwareClock_ = std::make_unique<sim::KernelClock>();
      batterySlot_ = std::make_unique<cellprobe::sim::MemoryBatterySlot>();
      cellprobe::sim::VoruruConfig config;
      firmware_ =
          std::make_unique<cellprobe::sim::VoruruFirmware>(*firmwareClock_, *batterySlot_, config);
      firmwareStream_ = std::make_unique<sim::FirmwareSerialStream>(*firmware_);
      stream = firmwareStream_.get();
    } else {
      loopback_ = std::make_unique<sim::LoopbackSerialStream>();
      stream = loopback_.get();
    }
    model_ = std::make_unique<sim::VoruruUsbFunction>(*stream, options);
  } else {
    throw ScriptError{"unknown device: " + kind};
  }
  stack_ = std::make_unique<UsbStack>(*model_);
}

void ScenarioRunner::EndDeviceDescription() {
  describing_ = false;
  if (custom_.interfaces.empty()) throw ScriptError{"a device needs at least one interface"};
  model_ = std::make_unique<sim::UsbDeviceModel>(custom_);
  stack_ = std::make_unique<UsbStack>(*model_);
}

void ScenarioRunner::Execute(const Words& words) {
  const std::string& command = words[0];
  size_t arrow = words.size();
  for (size_t i = 0; i < words.size(); ++i) {
    if (words[i] == "->") arrow = i;
  }
  Words args(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(arrow));
  Expectation expect = ParseExpectation(words, arrow + 1);

  if (describing_) {
    if (command == "interface") {
      sim::InterfaceConfig interface;
      interface.number = Byte(At(args, 1));
      for (size_t i = 2; i + 1 < args.size(); i += 2) {
        if (args[i] == "alt") {
          interface.alternateSetting = Byte(args[i + 1]);
          continue;
        }
        UCHAR value = HexByte(args[i + 1]);
        if (args[i] == "class") {
          interface.interfaceClass = value;
        } else if (args[i] == "subclass") {
          interface.interfaceSubClass = value;
        } else if (args[i] == "protocol") {
          interface.interfaceProtocol = value;
        } else {
          throw ScriptError{"unknown interface option: " + args[i]};
        }
      }
      custom_.interfaces.push_back(interface);
    } else if (command == "endpoint") {
      if (custom_.interfaces.empty()) throw ScriptError{"endpoint before any interface"};
      sim::EndpointConfig endpoint{HexByte(At(args, 1)), EndpointTypeOf(At(args, 2)),
                                   static_cast<std::uint16_t>(Number(At(args, 3))), 0};
      if (args.size() > 5 && args[4] == "interval") endpoint.interval = Byte(args[5]);
      custom_.interfaces.back().endpoints.push_back(endpoint);
    } else if (command == "remote-wake") {
      custom_.remoteWake = true;
    } else if (command == "padding") {
      custom_.paddingBytes = Number(At(args, 1));
    } else if (command == "end") {
      EndDeviceDescription();
    } else {
      throw ScriptError{"unknown line in a device description: " + command};
    }
    return;
  }

  if (command == "device") {
    Device(args);
  } else if (command == "registry") {
    Stack().SetRegistryDword(ToU16(At(args, 1)), Number(At(args, 2)));
  } else if (command == "add-device") {
    if (attached_) throw ScriptError{"the device is already added"};
    NTSTATUS status = Stack().AddDevice();
    attached_ = NT_SUCCESS(status);
    CheckStatus("add-device", status, expect);
  } else if (command == "start") {
    CheckStatus("start", Stack().Start(), expect);
  } else if (command == "pnp") {
    UCHAR minor = PnpMinor(At(args, 1));
    NTSTATUS status = PnpSendRequest(Stack().pdo(), minor);
    if (minor == IRP_MN_REMOVE_DEVICE) attached_ = false;  // usbpipes deleted its device
    CheckStatus("pnp " + args[1], status, expect);
  } else if (command == "capabilities") {
    DEVICE_CAPABILITIES capabilities{};
    capabilities.Version = 1;
    capabilities.Size = sizeof capabilities;
    if (args.size() > 2 && args[1] == "size")
      capabilities.Size = static_cast<USHORT>(Number(args[2]));
    CheckStatus("capabilities", PnpQueryCapabilities(Stack().pdo(), &capabilities), expect);
  } else if (command == "power") {
    bool system = At(args, 1) == "system";
    if (!system && args[1] != "device") throw ScriptError{"power system|device set|query STATE"};
    bool set = At(args, 2) == "set";
    if (!set && args[2] != "query") throw ScriptError{"power system|device set|query STATE"};
    LONG state = PowerState(At(args, 3), system ? 'S' : 'D');
    NTSTATUS status = PoSendPowerRequest(Stack().pdo(), set ? IRP_MN_SET_POWER : IRP_MN_QUERY_POWER,
                                         system ? SystemPowerState : DevicePowerState, state);
    CheckStatus("power", status, expect);
  } else if (command == "open") {
    const std::string& name = At(args, 1);
    std::string path = args.size() > 2 ? args[2] : "";
    if (path == "\"\"") path.clear();
    files_[name] = MakeUserFile(Stack().pdo(), ToU16(path));
    CheckRequest("open " + name, name + ".open", SubmitCreate(*files_[name]), expect);
  } else if (command == "close") {
    CheckRequest("close " + At(args, 1), args[1] + ".close", SubmitClose(File(args[1])), expect);
  } else if (command == "read" || command == "write" || command == "ioctl") {
    UserFile& file = File(At(args, 1));
    std::string alias = command;
    LONGLONG offset = 0;
    std::vector<UCHAR> input;
    ULONG length = 0, code = 0, outputLength = 0;
    size_t i = 2;
    if (command == "read") length = Number(At(args, i++));
    if (command == "ioctl") {
      auto parsed = ParseIoctl(At(args, i++));
      if (!parsed) throw ScriptError{"unknown control code: " + args[i - 1]};
      code = *parsed;
    }
    Words data;
    bool collecting = command == "write";
    for (; i < args.size(); ++i) {
      if (args[i] == "as") {
        alias = At(args, ++i);
        collecting = false;
      } else if (args[i] == "offset") {
        offset = static_cast<LONGLONG>(Number(At(args, ++i)));
        if (i + 1 < args.size() && args[i + 1] == "frame") {
          offset |= LONGLONG{1} << 32;  // start frame relative to the current one
          ++i;
        }
        collecting = false;
      } else if (args[i] == "in") {
        collecting = true;
      } else if (args[i] == "out") {
        outputLength = Number(At(args, ++i));
        collecting = false;
      } else if (collecting) {
        data.push_back(args[i]);
      } else {
        throw ScriptError{"unexpected word: " + args[i]};
      }
    }
    input = Bytes(data);
    std::shared_ptr<UserRequest> request;
    if (command == "read") {
      request = SubmitRead(file, length, offset);
    } else if (command == "write") {
      request = SubmitWrite(file, input, offset);
    } else {
      request = SubmitDeviceControl(file, code, input, outputLength);
    }
    CheckRequest(command + " " + args[1], alias, request, expect);
  } else if (command == "wait") {
    auto request = Request(At(args, 1));
    expect.pending = false;
    CheckRequest("wait " + args[1], args[1], request, expect);
  } else if (command == "cancel") {
    bool cancelled = CancelUserRequest(*Request(At(args, 1)));
    if (expect.present && expect.status != (cancelled ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL)) {
      Fail("cancel " + args[1] + ": the cancel routine " + (cancelled ? "ran" : "did not run"));
    }
  } else if (command == "device-in") {
    Model().QueueIn(HexByte(At(args, 1)), Bytes(Words(args.begin() + 2, args.end())));
  } else if (command == "device-packet") {
    Model().QueueInPacket(HexByte(At(args, 1)), Bytes(Words(args.begin() + 2, args.end())));
  } else if (command == "stall") {
    Model().SetStalled(HexByte(At(args, 1)), true);
  } else if (command == "unplug") {
    Stack().bus().Unplug();
  } else if (command == "remote-wake") {
    Stack().bus().SignalRemoteWake();
  } else if (command == "port-status") {
    Stack().bus().SetPortStatus(Number(At(args, 1)));
  } else if (command == "fail-port-enable") {
    Stack().bus().FailPortEnable(true);
  } else if (command == "fail-next-urb") {
    auto status = ParseStatus(At(args, 2));
    if (!status) throw ScriptError{"unknown status: " + args[2]};
    Stack().bus().FailNextUrb(UrbFunction(args[1]), *status, USBD_STATUS_STALL_PID);
  } else if (command == "fail-allocation") {
    ULONG skip = args.size() > 2 && args[1] == "after" ? Number(args[2]) : 0;
    machine_->InjectFault(Fault::Allocation, 1, static_cast<int>(skip));
  } else if (command == "modem-status") {
    auto* voruru = dynamic_cast<sim::VoruruUsbFunction*>(model_.get());
    if (voruru == nullptr) throw ScriptError{"modem-status needs the voruru device"};
    voruru->SetModemStatus(HexByte(At(args, 1)));
  } else if (command == "inject") {
    Loopback().Inject(Bytes(Words(args.begin() + 1, args.end())));
  } else if (command == "battery") {
    if (At(args, 1) == "insert") {
      cellprobe::BatteryImage image{};
      Firmware().InsertBattery(image);
    } else if (args[1] == "remove") {
      Firmware().RemoveBattery();
    } else {
      throw ScriptError{"battery insert|remove"};
    }
    firmwareStream_->Poke();
  } else if (command == "advance") {
    machine_->AdvanceMilliseconds(Number(At(args, 1)));
  } else if (command == "run") {
    machine_->RunUntilIdle();
  } else if (command == "expect-out") {
    std::vector<UCHAR> wanted = Bytes(Words(args.begin() + 2, args.end()));
    std::vector<UCHAR> got = Model().TakeOut(HexByte(At(args, 1)));
    if (got != wanted) Fail("expect-out: expected " + Hex(wanted) + ", got " + Hex(got));
  } else if (command == "expect-serial") {
    std::vector<UCHAR> wanted = Bytes(Words(args.begin() + 1, args.end()));
    if (Loopback().received() != wanted) {
      Fail("expect-serial: expected " + Hex(wanted) + ", got " + Hex(Loopback().received()));
    }
  } else if (command == "expect-zlp") {
    size_t got = Model().ZeroLengthPacketsReceived(HexByte(At(args, 1)));
    if (got != Number(At(args, 2))) Fail("expect-zlp: got " + std::to_string(got));
  } else if (command == "expect-command") {
    auto* voruru = dynamic_cast<sim::VoruruUsbFunction*>(model_.get());
    if (voruru == nullptr) throw ScriptError{"expect-command needs the voruru device"};
    ULONG index = Number(At(args, 1));
    std::vector<UCHAR> wanted = Bytes(Words(args.begin() + 2, args.end()));
    const auto& records = voruru->CommandRecords();
    if (index >= records.size()) {
      Fail("expect-command: only " + std::to_string(records.size()) + " records");
    } else if (records[index] != wanted) {
      Fail("expect-command: expected " + Hex(wanted) + ", got " + Hex(records[index]));
    }
  } else if (command == "expect-control") {
    ULONG index = Number(At(args, 1));
    const auto& log = Model().ControlLog();
    if (index >= log.size()) {
      Fail("expect-control: only " + std::to_string(log.size()) + " control requests");
    } else {
      const sim::ControlRecord& record = log[index];
      std::vector<UCHAR> setup = {record.setup.requestType, record.setup.request};
      std::vector<UCHAR> wanted = Bytes(Words(args.begin() + 2, args.end()));
      std::vector<UCHAR> got = setup;
      got.insert(got.end(), record.data.begin(), record.data.end());
      if (got != wanted) Fail("expect-control: expected " + Hex(wanted) + ", got " + Hex(got));
    }
  } else if (command == "expect-device-power") {
    LONG wanted = PowerState(At(args, 1), 'D');
    if (Stack().bus().devicePowerState() != wanted) {
      Fail("expect-device-power: the device is in D" +
           std::to_string(Stack().bus().devicePowerState() - 1));
    }
  } else if (command == "expect-wait-wake") {
    if (Stack().bus().WaitWakePending() != YesNo(At(args, 1))) {
      Fail(std::string("expect-wait-wake: a wait-wake request is ") +
           (Stack().bus().WaitWakePending() ? "" : "not ") + "pending at the bus");
    }
  } else if (command == "expect-configured") {
    if (Stack().bus().configured() != YesNo(At(args, 1))) Fail("expect-configured: differs");
  } else if (command == "expect-pipe-resets" || command == "expect-pipe-aborts") {
    const auto& counts = command == "expect-pipe-resets" ? Stack().bus().counters().pipeResets
                                                         : Stack().bus().counters().pipeAborts;
    auto found = counts.find(HexByte(At(args, 1)));
    int got = found == counts.end() ? 0 : found->second;
    if (got != static_cast<int>(Number(At(args, 2)))) {
      Fail(command + ": got " + std::to_string(got));
    }
  } else if (command == "expect-urbs") {
    const auto& urbs = Stack().bus().counters().urbs;
    auto found = urbs.find(UrbFunction(At(args, 1)));
    int got = found == urbs.end() ? 0 : found->second;
    if (got != static_cast<int>(Number(At(args, 2))))
      Fail("expect-urbs: got " + std::to_string(got));
  } else if (command == "expect-port") {
    const sim::BusCounters& counters = Stack().bus().counters();
    const std::string& what = At(args, 1);
    int got = what == "enables"  ? counters.portEnables
              : what == "resets" ? counters.portResets
              : what == "cycles" ? counters.portCycles
                                 : throw ScriptError{"expect-port enables|resets|cycles N"};
    if (got != static_cast<int>(Number(At(args, 2)))) {
      Fail("expect-port " + what + ": got " + std::to_string(got));
    }
  } else {
    throw ScriptError{"unknown command: " + command};
  }
}

}  // namespace usbscenario
