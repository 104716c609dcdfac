#include <windows.h>

#include "platform/fault.h"
#include "platform/platform.h"
#include "platform/win32/handles.h"

int OsRegQueryValue(OsKey key, const char* name, std::uint32_t* type, unsigned char* data, std::uint32_t* size) {
  OS_FAULT_POINT(OsCall::RegQueryValue);
  DWORD capacity = *size;
  DWORD stored = 0;
  const LONG result = RegQueryValueExA(ToHkey(key), name, nullptr, &stored, data, &capacity);
  *type = stored;
  *size = capacity;
  return static_cast<int>(result);
}
