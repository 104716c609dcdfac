#include <windows.h>

#include "platform/fault.h"
#include "platform/platform.h"
#include "platform/win32/handles.h"

int OsRegCloseKey(OsKey key) {
  OS_FAULT_POINT(OsCall::RegCloseKey);
  return static_cast<int>(RegCloseKey(ToHkey(key)));
}
