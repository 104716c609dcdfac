#include <windows.h>

#include "platform/fault.h"
#include "platform/platform.h"
#include "platform/wtf8.h"

namespace {

HKEY ToHkey(OsKey key) { return reinterpret_cast<HKEY>(key); }

// Key names go through the registry's wide calls: the ANSI calls would hand back a name outside
// the ANSI code page as one with '?' in it, which names no key, and a name of more than 259
// bytes in a double-byte code page not at all. A key name holds at most 255 units; a path the
// core passes is a fixed one or one listed name.
constexpr std::size_t kKeyNameUnits = 256;
constexpr std::size_t kKeyPathUnits = kOsKeyNameSize;

}  // namespace

OsKey OsLocalMachine() { return reinterpret_cast<OsKey>(HKEY_LOCAL_MACHINE); }

int OsRegOpenKey(OsKey parent, const char* path, OsKey* key) {
  OS_FAULT_POINT(OsCall::RegOpenKey);
  WCHAR widePath[kKeyPathUnits];
  if (Wtf8ToUtf16(path, widePath, kKeyPathUnits) < 0) {
    return kOsInvalidParameter;
  }
  HKEY opened = nullptr;
  const LONG result = RegOpenKeyExW(ToHkey(parent), widePath, 0, KEY_ALL_ACCESS, &opened);
  if (result == ERROR_SUCCESS) {
    *key = reinterpret_cast<OsKey>(opened);
  }
  return static_cast<int>(result);
}

int OsRegQueryValue(OsKey key, const char* name, std::uint32_t* type, unsigned char* data, std::uint32_t* size) {
  OS_FAULT_POINT(OsCall::RegQueryValue);
  DWORD capacity = *size;
  DWORD stored = 0;
  const LONG result = RegQueryValueExA(ToHkey(key), name, nullptr, &stored, data, &capacity);
  *type = stored;
  *size = capacity;
  return static_cast<int>(result);
}

int OsRegSetStringValue(OsKey key, const char* name, const char* text, std::uint32_t size) {
  OS_FAULT_POINT(OsCall::RegSetStringValue);
  return static_cast<int>(RegSetValueExA(ToHkey(key), name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text), size));
}

int OsRegEnumKey(OsKey key, std::uint32_t index, char* name, std::uint32_t* length) {
  OS_FAULT_POINT(OsCall::RegEnumKey);
  WCHAR wideName[kKeyNameUnits];
  DWORD units = kKeyNameUnits;
  const LONG result = RegEnumKeyExW(ToHkey(key), index, wideName, &units, nullptr, nullptr, nullptr, nullptr);
  if (result != ERROR_SUCCESS) {
    return static_cast<int>(result);
  }
  const int bytes = Utf16ToWtf8(wideName, units, name, *length);
  if (bytes < 0) {
    return kOsMoreData;
  }
  *length = static_cast<std::uint32_t>(bytes);
  return 0;
}

int OsRegDeleteKey(OsKey parent, const char* path) {
  OS_FAULT_POINT(OsCall::RegDeleteKey);
  WCHAR widePath[kKeyPathUnits];
  if (Wtf8ToUtf16(path, widePath, kKeyPathUnits) < 0) {
    return kOsInvalidParameter;
  }
  return static_cast<int>(RegDeleteKeyW(ToHkey(parent), widePath));
}

int OsRegCloseKey(OsKey key) {
  OS_FAULT_POINT(OsCall::RegCloseKey);
  return static_cast<int>(RegCloseKey(ToHkey(key)));
}
