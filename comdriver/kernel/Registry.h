// The registry: keys named by path holding typed values (device keys, the device map).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "comdriver/kernel/Types.h"

namespace kernel {

constexpr ULONG REG_NONE = 0;
constexpr ULONG REG_SZ = 1;
constexpr ULONG REG_BINARY = 3;
constexpr ULONG REG_DWORD = 4;

struct RegistryValue {
  ULONG type = REG_NONE;
  std::vector<UCHAR> data;
};

// Value names compare without regard to case, as the platform's do.
struct CaseInsensitiveLess {
  bool operator()(const std::u16string& a, const std::u16string& b) const;
};

class Registry {
 public:
  using Key = std::map<std::u16string, RegistryValue, CaseInsensitiveLess>;

  Key& OpenOrCreate(const std::u16string& path) { return keys_[path]; }
  Key* Find(const std::u16string& path);
  void SetDword(const std::u16string& path, const std::u16string& name, ULONG value);
  void SetString(const std::u16string& path, const std::u16string& name,
                 const std::u16string& value);
  void SetBinary(const std::u16string& path, const std::u16string& name, std::vector<UCHAR> data);
  std::optional<RegistryValue> Get(const std::u16string& path, const std::u16string& name) const;

  static std::u16string DeviceKeyPath(ULONG deviceSerial);
  static inline const std::u16string kDeviceMap = u"\\Registry\\Machine\\HARDWARE\\DEVICEMAP\\";

 private:
  std::map<std::u16string, Key, CaseInsensitiveLess> keys_;
};

std::u16string ToU16(const std::string& text);
std::string ToAscii(const std::u16string& text);

}  // namespace kernel
