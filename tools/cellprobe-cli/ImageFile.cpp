#include "tools/cellprobe-cli/ImageFile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace cellprobe {
namespace {

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

}  // namespace

// Reads exactly one image; *error says why not.
bool ReadImageFile(const std::string& path, BatteryImage* image, std::string* error) {
  errno = 0;
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) {
    *error = std::strerror(errno);
    return false;
  }
  // One byte more than an image tells a longer file from an exact one.
  unsigned char buffer[kImageSize + 1];
  const std::size_t size = std::fread(buffer, 1, sizeof buffer, file.get());
  if (std::ferror(file.get())) {
    *error = std::strerror(errno != 0 ? errno : EIO);
    return false;
  }
  if (size != kImageSize) {
    *error = size > kImageSize
                 ? "not a battery image (larger than 584 bytes)"
                 : "not a battery image (" + std::to_string(size) + " bytes, expected 584)";
    return false;
  }
  std::memcpy(image->data(), buffer, kImageSize);
  return true;
}

bool WriteImageFile(const std::string& path, const BatteryImage& image, std::string* error) {
  const std::string temporary = path + ".partial";
  errno = 0;
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(temporary.c_str(), "wb"));
  if (!file) {
    *error = std::strerror(errno);
    return false;
  }
  const bool written = std::fwrite(image.data(), 1, image.size(), file.get()) == image.size();
  const bool closed = std::fclose(file.release()) == 0;
  if (!written || !closed || std::rename(temporary.c_str(), path.c_str()) != 0) {
    *error = std::strerror(errno != 0 ? errno : EIO);
    std::remove(temporary.c_str());
    return false;
  }
  return true;
}

}  // namespace cellprobe
