#include <windows.h>

#include "platform/fault.h"
#include "platform/platform.h"
#include "platform/win32/handles.h"

int OsRegCreateKey(OsKey parent, const char* path, OsKey* key, std::uint32_t* created) {
  OS_FAULT_POINT(OsCall::RegCreateKey);
  WideKeyPath widePath;
  if (!ToWideKeyPath(path, widePath)) {
    return kOsInvalidParameter;
  }
  HKEY opened = nullptr;
  DWORD disposition = 0;
  const LONG result =
      RegCreateKeyExW(ToHkey(parent), widePath, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &opened, &disposition);
  if (result == ERROR_SUCCESS) {
    *key = reinterpret_cast<OsKey>(opened);
    *created = disposition == REG_CREATED_NEW_KEY ? 1 : 0;
  }
  return static_cast<int>(result);
}
