#include "sim/voruru/FirmwareImage.h"

#include <algorithm>

namespace cellprobe::sim {

std::uint16_t FirmwareWordSum(const std::vector<std::uint8_t>& image) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < image.size(); i += 2) {
    sum += static_cast<std::uint32_t>(image[i] | (image[i + 1] << 8));
  }
  return static_cast<std::uint16_t>(sum);
}

std::vector<std::uint8_t> MakeFirmwareImage(std::string_view version, std::size_t length,
                                            std::uint32_t seed) {
  length = std::max<std::size_t>(length & ~std::size_t{1}, 0x40);
  std::vector<std::uint8_t> image(length);
  std::uint32_t state = seed * 2654435761u + 1;
  for (auto& byte : image) {
    state = state * 1103515245u + 12345u;
    byte = static_cast<std::uint8_t>(state >> 16);
  }
  const std::size_t textLength = std::min<std::size_t>(version.size(), 15);
  std::copy_n(version.begin(), textLength, image.begin() + kFirmwareVersionOffset);
  image[kFirmwareVersionOffset + textLength] = 0;
  image[length - 2] = 0;
  image[length - 1] = 0;
  const std::uint16_t fix = static_cast<std::uint16_t>(0x10000u - FirmwareWordSum(image));
  image[length - 2] = static_cast<std::uint8_t>(fix);
  image[length - 1] = static_cast<std::uint8_t>(fix >> 8);
  return image;
}

std::string FirmwareVersionText(const std::uint8_t* image, std::size_t length,
                                std::size_t maxLength) {
  std::string text;
  for (std::size_t i = kFirmwareVersionOffset; i < length && text.size() < maxLength; ++i) {
    if (image[i] == 0) break;
    text.push_back(static_cast<char>(image[i]));
  }
  return text;
}

}  // namespace cellprobe::sim
