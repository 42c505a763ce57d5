// usb-scenario: runs scenario scripts against usbpipes on the simulated USB bus.
#include <CLI/CLI.hpp>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "tools/usb-scenario/ScenarioRunner.h"

int main(int argc, char** argv) {
  CLI::App app{"Runs usb-scenario scripts (docs/usb-scenario.md) and checks every result"};
  std::vector<std::string> scripts;
  app.add_option("scripts", scripts, "script files")->required()->check(CLI::ExistingFile);
  bool realTime = false;
  app.add_flag("--real-time", realTime,
               "run on real threads and the real clock instead of virtual time");
  CLI11_PARSE(app, argc, argv);
  bool allPassed = true;
  for (const std::string& path : scripts) {
    std::ifstream script(path);
    std::cout << path << "\n";
    usbscenario::ScenarioRunner runner(realTime ? kernel::SchedulerMode::RealThreads
                                                : kernel::SchedulerMode::Deterministic);
    allPassed = runner.Run(script, std::cout) && allPassed;
  }
  return allPassed ? 0 : 1;
}
