#include <windows.h>

#include "platform/fault.h"
#include "platform/platform.h"
#include "platform/win32/handles.h"

int OsRegEnumKey(OsKey key, std::uint32_t index, char* name, std::uint32_t* length) {
  OS_FAULT_POINT(OsCall::RegEnumKey);
  DWORD capacity = *length;
  const LONG result = RegEnumKeyExA(ToHkey(key), index, name, &capacity, nullptr, nullptr, nullptr, nullptr);
  *length = capacity;
  return static_cast<int>(result);
}
