#include <windows.h>

#include "platform/fault.h"
#include "platform/platform.h"
#include "platform/win32/handles.h"

namespace {

#if defined(_WIN64)
constexpr REGSAM kOtherView = KEY_WOW64_32KEY;
#else
constexpr REGSAM kOtherView = KEY_WOW64_64KEY;
#endif

}  // namespace

// The other view's root is HKEY_LOCAL_MACHINE opened with that view's flag; a key opened from it
// by its whole path is then a key of the system's like any other.
int OsRegOpenKeyForReading(OsKey parent, const char* path, OsKey* key) {
  OS_FAULT_POINT(OsCall::RegOpenKeyForReading);
  if (parent == OtherViewLocalMachine()) {
    return OpenKey(HKEY_LOCAL_MACHINE, path, KEY_READ | kOtherView, key);
  }
  return OpenKey(ToHkey(parent), path, KEY_READ, key);
}
