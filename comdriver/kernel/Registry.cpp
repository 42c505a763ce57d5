#include "comdriver/kernel/Registry.h"

#include <algorithm>

namespace kernel {

namespace {
char16_t Lower(char16_t c) {
  return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c;
}
}  // namespace

bool CaseInsensitiveLess::operator()(const std::u16string& a, const std::u16string& b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](char16_t x, char16_t y) { return Lower(x) < Lower(y); });
}

Registry::Key* Registry::Find(const std::u16string& path) {
  auto found = keys_.find(path);
  return found == keys_.end() ? nullptr : &found->second;
}

void Registry::SetDword(const std::u16string& path, const std::u16string& name, ULONG value) {
  RegistryValue v{REG_DWORD, {}};
  for (int i = 0; i < 4; ++i) v.data.push_back(static_cast<UCHAR>(value >> (8 * i)));
  keys_[path][name] = v;
}

void Registry::SetString(const std::u16string& path, const std::u16string& name,
                         const std::u16string& value) {
  RegistryValue v{REG_SZ, {}};
  for (char16_t c : value) {
    v.data.push_back(static_cast<UCHAR>(c & 0xFF));
    v.data.push_back(static_cast<UCHAR>(c >> 8));
  }
  v.data.push_back(0);
  v.data.push_back(0);
  keys_[path][name] = v;
}

void Registry::SetBinary(const std::u16string& path, const std::u16string& name,
                         std::vector<UCHAR> data) {
  keys_[path][name] = RegistryValue{REG_BINARY, std::move(data)};
}

std::optional<RegistryValue> Registry::Get(const std::u16string& path,
                                           const std::u16string& name) const {
  auto key = keys_.find(path);
  if (key == keys_.end()) return std::nullopt;
  auto value = key->second.find(name);
  if (value == key->second.end()) return std::nullopt;
  return value->second;
}

std::u16string Registry::DeviceKeyPath(ULONG deviceSerial) {
  return u"\\Registry\\Machine\\SYSTEM\\Enum\\Device" + ToU16(std::to_string(deviceSerial)) +
         u"\\Device Parameters";
}

std::u16string ToU16(const std::string& text) {
  return {text.begin(), text.end()};
}

std::string ToAscii(const std::u16string& text) {
  std::string out;
  for (char16_t c : text) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return out;
}

}  // namespace kernel
