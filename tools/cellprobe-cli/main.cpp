// cellprobe-cli: the command-line front end; each subcommand lives in its own file.
#include <CLI/CLI.hpp>
#include <iostream>

#include "tools/cellprobe-cli/DecodeCommand.h"
#include "tools/cellprobe-cli/KitsCommand.h"

int main(int argc, char** argv) {
  CLI::App app{"Reads, checks and reports the memory of ZELVAR smart batteries"};
  app.require_subcommand(1);

  cellprobe::DecodeOptions decodeOptions;
  CLI::App* decode = cellprobe::AddDecodeCommand(app, decodeOptions);
  cellprobe::KitsOptions kitsOptions;
  const cellprobe::KitsCommand kits = cellprobe::AddKitsCommand(app, kitsOptions);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? 0 : 2;
  }

  if (decode->parsed()) return cellprobe::RunDecode(decodeOptions, std::cout, std::cerr);
  if (kits.encrypt->parsed()) return cellprobe::RunKitsEncrypt(kitsOptions, std::cout, std::cerr);
  if (kits.decrypt->parsed()) return cellprobe::RunKitsDecrypt(kitsOptions, std::cout, std::cerr);
  return 2;
}
