// Runs a usb-scenario script (docs/usb-scenario.md): builds a device stack on the simulated
// bus, sends it the requests the script names and checks each result against the script's
// expectation. Every failed expectation and every checker finding is reported.
#pragma once

#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "comdriver/kernel/Kernel.h"
#include "comdriver/kernel/UserIo.h"
#include "platform/Clock.h"
#include "sim/usb/FirmwareSerialStream.h"
#include "sim/usb/SerialStream.h"
#include "sim/voruru/BatterySlot.h"
#include "sim/voruru/VoruruFirmware.h"
#include "tools/usb-scenario/UsbStack.h"

namespace usbscenario {

class ScenarioRunner {
 public:
  explicit ScenarioRunner(kernel::SchedulerMode mode = kernel::SchedulerMode::Deterministic);
  ~ScenarioRunner();

  // Runs the whole script; false when any expectation failed or the checker fired.
  bool Run(std::istream& script, std::ostream& report);
  int failures() const { return failures_; }

 private:
  using Words = std::vector<std::string>;
  struct Expectation {
    bool present = false;
    bool pending = false;
    kernel::NTSTATUS status = kernel::STATUS_SUCCESS;
    bool hasInformation = false;
    kernel::ULONG_PTR information = 0;
    bool hasData = false;
    bool dataIsPrefix = false;  // the data list ended with "..."
    std::vector<kernel::UCHAR> data;
  };

  void Execute(const Words& words);
  void Fail(const std::string& message);
  Expectation ParseExpectation(const Words& words, size_t from);
  void CheckStatus(const std::string& what, kernel::NTSTATUS status, const Expectation& expect);
  void CheckRequest(const std::string& what, const std::string& alias,
                    std::shared_ptr<kernel::UserRequest> request, const Expectation& expect);
  void Device(const Words& words);
  void EndDeviceDescription();
  kernel::UserFile& File(const std::string& name);
  std::shared_ptr<kernel::UserRequest> Request(const std::string& name);
  UsbStack& Stack();
  sim::UsbDeviceModel& Model();

  sim::LoopbackSerialStream& Loopback();
  cellprobe::sim::VoruruFirmware& Firmware();

  std::unique_ptr<kernel::Kernel> machine_;
  // The Voruru's serial side: a loopback, or the simulated firmware ("device voruru firmware").
  std::unique_ptr<sim::LoopbackSerialStream> loopback_;
  std::unique_ptr<cellprobe::Clock> firmwareClock_;
  std::unique_ptr<cellprobe::sim::MemoryBatterySlot> batterySlot_;
  std::unique_ptr<cellprobe::sim::VoruruFirmware> firmware_;
  std::unique_ptr<sim::FirmwareSerialStream> firmwareStream_;
  std::unique_ptr<sim::UsbDeviceModel> model_;
  std::unique_ptr<UsbStack> stack_;
  bool describing_ = false;  // inside "device custom" ... "end"
  sim::UsbDeviceConfig custom_;
  bool attached_ = false;  // usbpipes is in the stack
  std::map<std::string, std::unique_ptr<kernel::UserFile>> files_;
  std::map<std::string, std::shared_ptr<kernel::UserRequest>> requests_;
  std::ostream* report_ = nullptr;
  int line_ = 0;
  int failures_ = 0;
};

}  // namespace usbscenario
