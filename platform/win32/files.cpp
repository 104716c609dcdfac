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

// The open asks for no access to the file's data, so that it is refused neither by a process
// holding the file for sole use nor for a pending delete, and is gone before the probe opens it.
int OsGetFileIdentity(const char* path, OsFileIdentity* identity) {
  OS_FAULT_POINT(OsCall::GetFileIdentity);
  const HANDLE handle = CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    return LastError();
  }
  BY_HANDLE_FILE_INFORMATION information;
  const BOOL found = GetFileInformationByHandle(handle, &information);
  const int result = found ? 0 : LastError();
  CloseHandle(handle);
  if (found) {
    identity->volume = information.dwVolumeSerialNumber;
    identity->index = (static_cast<std::uint64_t>(information.nFileIndexHigh) << 32) | information.nFileIndexLow;
  }
  return result;
}
