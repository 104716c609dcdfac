#include <windows.h>

#include "platform/fault.h"
#include "platform/platform.h"
#include "platform/win32/handles.h"

int OsRegOpenKey(OsKey parent, const char* path, OsKey* key) {
  OS_FAULT_POINT(OsCall::RegOpenKey);
  HKEY opened = nullptr;
  const LONG result = RegOpenKeyExA(ToHkey(parent), path, 0, KEY_ALL_ACCESS, &opened);
  if (result == ERROR_SUCCESS) {
    *key = reinterpret_cast<OsKey>(opened);
  }
  return static_cast<int>(result);
}
