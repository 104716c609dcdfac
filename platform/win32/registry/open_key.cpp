#include <windows.h>

#include "platform/fault.h"
#include "platform/platform.h"
#include "platform/win32/handles.h"

int OsRegOpenKey(OsKey parent, const char* path, OsKey* key) {
  OS_FAULT_POINT(OsCall::RegOpenKey);
  WideKeyPath widePath;
  if (!ToWideKeyPath(path, widePath)) {
    return kOsInvalidParameter;
  }
  HKEY opened = nullptr;
  const LONG result = RegOpenKeyExW(ToHkey(parent), widePath, 0, KEY_ALL_ACCESS, &opened);
  if (result == ERROR_SUCCESS) {
    *key = reinterpret_cast<OsKey>(opened);
  }
  return static_cast<int>(result);
}
