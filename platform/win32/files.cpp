#include <windows.h>

#include "platform/fault.h"
#include "platform/platform.h"
#include "platform/win32/handles.h"

int OsOpenFileForSoleRead(const char* path, OsFile* file) {
  OS_FAULT_POINT(OsCall::OpenFileForSoleRead);
  const HANDLE handle = CreateFileA(path, GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    return LastError();
  }
  *file = reinterpret_cast<OsFile>(handle);
  return 0;
}

int OsGetFileAttributes(const char* path, std::uint32_t* attributes) {
  *attributes = kOsInvalidAttributes;
  OS_FAULT_POINT(OsCall::GetFileAttributes);
  const DWORD found = GetFileAttributesA(path);
  *attributes = found;
  return found == INVALID_FILE_ATTRIBUTES ? LastError() : 0;
}

int OsCloseFile(OsFile file) {
  OS_FAULT_POINT(OsCall::CloseFile);
  return CloseHandle(reinterpret_cast<HANDLE>(file)) ? 0 : LastError();
}
