#include <windows.h>

#include "platform/fault.h"
#include "platform/platform.h"
#include "platform/win32/handles.h"

int OsRegDeleteKey(OsKey parent, const char* path) {
  OS_FAULT_POINT(OsCall::RegDeleteKey);
  WideKeyPath widePath;
  if (!ToWideKeyPath(path, widePath)) {
    return kOsInvalidParameter;
  }
  return static_cast<int>(RegDeleteKeyW(ToHkey(parent), widePath));
}
