#include <windows.h>

#include "platform/fault.h"
#include "platform/platform.h"
#include "platform/win32/handles.h"

// The volume answers when the system can read what it is; finding its root alone touches nothing.
int OsCheckVolume(const char* path) {
  OS_FAULT_POINT(OsCall::CheckVolume);
  char root[kOsCanonicalPathSize];
  if (!GetVolumePathNameA(path, root, kOsCanonicalPathSize)) {
    return LastError();
  }
  return GetVolumeInformationA(root, nullptr, 0, nullptr, nullptr, nullptr, nullptr, 0) ? 0 : LastError();
}
