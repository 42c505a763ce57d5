// battery-builder: builds a 584-byte battery image from a JSON description.
//   battery-builder DESCRIPTION.json [-o IMAGE.bin]
// Exit status: 0 built, 2 the description is unusable (the message names the field), 1 a file
// could not be read or written.

#include <CLI/CLI.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "sim/builder/BatteryBuilder.h"

namespace {

constexpr int kFileError = 1;
constexpr int kDescriptionError = 2;

bool ReadWholeFile(const std::string& path, std::string* text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream content;
  content << in.rdbuf();
  *text = content.str();
  return !in.bad();
}

// Writes next to the target and renames, so a failed write leaves an older image untouched.
bool WriteImage(const std::string& path, const cellprobe::BatteryImage& image) {
  const std::string temporary = path + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out.write(reinterpret_cast<const char*>(image.data()),
              static_cast<std::streamsize>(image.size()));
    if (!out.flush()) return false;
  }
  std::error_code error;
  std::filesystem::rename(temporary, path, error);
  if (error) std::filesystem::remove(temporary, error);
  return !error;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Builds a 584-byte battery image from a JSON battery description."};
  std::string descriptionPath;
  std::string imagePath;
  app.add_option("description", descriptionPath, "JSON battery description")->required();
  app.add_option("-o,--output", imagePath,
                 "image file to write (default: the description's name with .bin)");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int status = app.exit(e);
    return status == 0 ? 0 : kDescriptionError;
  }
  if (imagePath.empty()) {
    imagePath = std::filesystem::path(descriptionPath).replace_extension(".bin").string();
  }

  std::string json;
  if (!ReadWholeFile(descriptionPath, &json)) {
    std::cerr << "battery-builder: cannot read " << descriptionPath << "\n";
    return kFileError;
  }
  cellprobe::BatteryImage image;
  std::string error;
  if (!cellprobe::sim::BuildBatteryImage(json, &image, &error)) {
    std::cerr << "battery-builder: " << descriptionPath << ": " << error << "\n";
    return kDescriptionError;
  }
  if (!WriteImage(imagePath, image)) {
    std::cerr << "battery-builder: cannot write " << imagePath << "\n";
    return kFileError;
  }
  return 0;
}
