// Pool, counted strings, the registry interface, device interfaces and symbolic links.
#include <cstring>
#include <string>

#include "comdriver/kernel/Kernel.h"
#include "comdriver/kernel/KernelApi.h"

namespace kernel {

namespace {

std::u16string FromCounted(const UNICODE_STRING* string) {
  if (string == nullptr || string->Buffer == nullptr) return {};
  return std::u16string(string->Buffer, string->Length / sizeof(WCHAR));
}

std::u16string FormatGuid(const GUID& guid) {
  char text[40];
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", guid.Data1,
                guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3],
                guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
  return ToU16(text);
}

// Gives the caller a pool copy that RtlFreeUnicodeString takes back.
NTSTATUS CopyToPool(const std::u16string& text, UNICODE_STRING* out) {
  size_t bytes = (text.size() + 1) * sizeof(WCHAR);
  auto* buffer = static_cast<WCHAR*>(ExAllocatePoolWithTag(PagedPool, bytes, 0));
  if (buffer == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  std::memcpy(buffer, text.c_str(), bytes);
  out->Buffer = buffer;
  out->Length = static_cast<USHORT>(text.size() * sizeof(WCHAR));
  out->MaximumLength = static_cast<USHORT>(bytes);
  return STATUS_SUCCESS;
}

}  // namespace

void* ExAllocatePoolWithTag(LONG, size_t bytes, ULONG) {
  return Kernel::Current().AllocatePool(bytes);
}

void ExFreePool(void* block) {
  Kernel::Current().FreePool(block);
}

// ---- strings ----

void RtlInitUnicodeString(UNICODE_STRING* string, const WCHAR* source) {
  size_t length = 0;
  if (source != nullptr) {
    while (source[length] != 0) ++length;
  }
  string->Buffer = const_cast<WCHAR*>(source);
  string->Length = static_cast<USHORT>(length * sizeof(WCHAR));
  string->MaximumLength = static_cast<USHORT>(source == nullptr ? 0 : string->Length + 2);
}

void RtlFreeUnicodeString(UNICODE_STRING* string) {
  if (string->Buffer != nullptr) ExFreePool(string->Buffer);
  *string = UNICODE_STRING{};
}

NTSTATUS RtlUnicodeStringToInteger(const UNICODE_STRING* string, ULONG base, ULONG* value) {
  if (base != 0 && base != 2 && base != 8 && base != 10 && base != 16) {
    return STATUS_INVALID_PARAMETER;
  }
  std::u16string text = FromCounted(string);
  size_t i = 0;
  while (i < text.size() && text[i] == u' ') ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == u'-' || text[i] == u'+')) negative = text[i++] == u'-';
  if (base == 0) base = 10;
  ULONG result = 0;
  for (; i < text.size(); ++i) {
    char16_t c = text[i];
    ULONG digit;
    if (c >= u'0' && c <= u'9') {
      digit = c - u'0';
    } else if (c >= u'a' && c <= u'f') {
      digit = c - u'a' + 10;
    } else if (c >= u'A' && c <= u'F') {
      digit = c - u'A' + 10;
    } else {
      break;
    }
    if (digit >= base) break;
    result = result * base + digit;
  }
  *value = negative ? static_cast<ULONG>(0u - result) : result;
  return STATUS_SUCCESS;
}

bool RtlEqualUnicodeString(const UNICODE_STRING* a, const UNICODE_STRING* b, bool caseInsensitive) {
  std::u16string x = FromCounted(a);
  std::u16string y = FromCounted(b);
  if (!caseInsensitive) return x == y;
  CaseInsensitiveLess less;
  return !less(x, y) && !less(y, x);
}

// ---- registry ----

NTSTATUS IoOpenDeviceRegistryKey(DEVICE_OBJECT* pdo, ULONG keyType, ULONG, HANDLE* key) {
  Kernel& k = Kernel::Current();
  if (keyType != PLUGPLAY_REGKEY_DEVICE) return STATUS_INVALID_PARAMETER;
  if (k.ShouldFail(Fault::OpenRegistryKey)) return STATUS_OBJECT_NAME_NOT_FOUND;
  std::u16string path = Registry::DeviceKeyPath(pdo->serial);
  k.registry().OpenOrCreate(path);
  *key = reinterpret_cast<HANDLE>(k.nextHandle += 4);
  k.openKeys[*key] = path;
  return STATUS_SUCCESS;
}

NTSTATUS ZwQueryValueKey(HANDLE key, UNICODE_STRING* valueName, KEY_VALUE_INFORMATION_CLASS cls,
                         void* information, ULONG length, ULONG* resultLength) {
  Kernel& k = Kernel::Current();
  auto handle = k.openKeys.find(key);
  if (handle == k.openKeys.end()) return STATUS_INVALID_HANDLE;
  if (cls != KeyValueFullInformation) return STATUS_INVALID_PARAMETER;
  std::u16string name = FromCounted(valueName);
  auto value = k.registry().Get(handle->second, name);
  if (!value) return STATUS_OBJECT_NAME_NOT_FOUND;
  ULONG header = offsetof(KEY_VALUE_FULL_INFORMATION, Name);
  ULONG nameBytes = static_cast<ULONG>(name.size() * sizeof(WCHAR));
  ULONG dataOffset = (header + nameBytes + 7) & ~7u;
  ULONG dataLength = static_cast<ULONG>(value->data.size());
  *resultLength = dataOffset + dataLength;
  if (length < header) return STATUS_BUFFER_TOO_SMALL;
  KEY_VALUE_FULL_INFORMATION fixed{};
  fixed.Type = value->type;
  fixed.DataOffset = dataOffset;
  fixed.DataLength = dataLength;
  fixed.NameLength = nameBytes;
  std::memcpy(information, &fixed, header);
  if (length < *resultLength) return STATUS_BUFFER_OVERFLOW;
  auto* bytes = static_cast<unsigned char*>(information);
  std::memcpy(bytes + header, name.data(), nameBytes);
  if (dataLength > 0) std::memcpy(bytes + dataOffset, value->data.data(), dataLength);
  return STATUS_SUCCESS;
}

NTSTATUS ZwClose(HANDLE handle) {
  Kernel& k = Kernel::Current();
  if (k.openKeys.erase(handle) == 0) {
    k.checker().Report("closing a handle that is not open");
    return STATUS_INVALID_HANDLE;
  }
  return STATUS_SUCCESS;
}

NTSTATUS RtlWriteRegistryValue(ULONG relativeTo, const WCHAR* path, const WCHAR* valueName,
                               ULONG valueType, const void* data, ULONG length) {
  if (relativeTo != RTL_REGISTRY_DEVICEMAP) return STATUS_INVALID_PARAMETER;
  auto& key = Kernel::Current().registry().OpenOrCreate(Registry::kDeviceMap + path);
  const auto* bytes = static_cast<const UCHAR*>(data);
  key[valueName] = RegistryValue{valueType, std::vector<UCHAR>(bytes, bytes + length)};
  return STATUS_SUCCESS;
}

NTSTATUS RtlDeleteRegistryValue(ULONG relativeTo, const WCHAR* path, const WCHAR* valueName) {
  if (relativeTo != RTL_REGISTRY_DEVICEMAP) return STATUS_INVALID_PARAMETER;
  auto* key = Kernel::Current().registry().Find(Registry::kDeviceMap + path);
  if (key == nullptr || key->erase(valueName) == 0) return STATUS_OBJECT_NAME_NOT_FOUND;
  return STATUS_SUCCESS;
}

// ---- device interfaces and symbolic links ----

NTSTATUS IoRegisterDeviceInterface(DEVICE_OBJECT* pdo, const GUID* interfaceClass,
                                   UNICODE_STRING* referenceString,
                                   UNICODE_STRING* symbolicLinkName) {
  Kernel& k = Kernel::Current();
  if (k.ShouldFail(Fault::RegisterInterface)) return STATUS_INVALID_DEVICE_REQUEST;
  std::u16string name = u"\\??\\SIMUSB#Device" + ToU16(std::to_string(pdo->serial)) + u"#" +
                        FormatGuid(*interfaceClass);
  std::u16string reference = FromCounted(referenceString);
  if (!reference.empty()) name += u"\\" + reference;
  if (k.interfaces.count(name) == 0) k.interfaces[name] = {pdo, *interfaceClass, false};
  return CopyToPool(name, symbolicLinkName);
}

NTSTATUS IoSetDeviceInterfaceState(UNICODE_STRING* symbolicLinkName, bool enable) {
  Kernel& k = Kernel::Current();
  if (k.ShouldFail(Fault::SetInterfaceState)) return STATUS_INVALID_DEVICE_REQUEST;
  auto found = k.interfaces.find(FromCounted(symbolicLinkName));
  if (found == k.interfaces.end()) return STATUS_OBJECT_NAME_NOT_FOUND;
  found->second.enabled = enable;
  return STATUS_SUCCESS;
}

NTSTATUS IoCreateSymbolicLink(UNICODE_STRING* linkName, UNICODE_STRING* deviceName) {
  Kernel& k = Kernel::Current();
  std::u16string link = FromCounted(linkName);
  if (k.symbolicLinks.count(link) != 0) return STATUS_OBJECT_NAME_COLLISION;
  k.symbolicLinks[link] = FromCounted(deviceName);
  return STATUS_SUCCESS;
}

NTSTATUS IoDeleteSymbolicLink(UNICODE_STRING* linkName) {
  Kernel& k = Kernel::Current();
  if (k.symbolicLinks.erase(FromCounted(linkName)) == 0) return STATUS_OBJECT_NAME_NOT_FOUND;
  return STATUS_SUCCESS;
}

}  // namespace kernel
