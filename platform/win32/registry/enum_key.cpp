#include <windows.h>

#include "platform/fault.h"
#include "platform/platform.h"
#include "platform/win32/handles.h"

int OsRegEnumKey(OsKey key, std::uint32_t index, char* name, std::uint32_t* length) {
  OS_FAULT_POINT(OsCall::RegEnumKey);
  constexpr DWORD kKeyNameUnits = 256;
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
