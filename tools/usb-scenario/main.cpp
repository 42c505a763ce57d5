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
  CLI11_PARSE(app, argc, argv);
  bool allPassed = true;
  for (const std::string& path : scripts) {
    std::ifstream script(path);
    std::cout << path << "\n";
    usbscenario::ScenarioRunner runner;
    allPassed = runner.Run(script, std::cout) && allPassed;
  }
  return allPassed ? 0 : 1;
}
