#include <windows.h>

#include "platform/fault.h"
#include "platform/platform.h"
#include "platform/win32/handles.h"

int OsRegSetStringValue(OsKey key, const char* name, const char* text, std::uint32_t size) {
  OS_FAULT_POINT(OsCall::RegSetStringValue);
  return static_cast<int>(RegSetValueExA(ToHkey(key), name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text), size));
}
