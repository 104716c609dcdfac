#include <windows.h>

#include <cstring>

#include "platform/fault.h"
#include "platform/platform.h"

namespace {

// Shared by every session on the machine, so runs in different logons still take turns.
constexpr const char* kReleaseLockName = "Global\\RunReleaseSharedKey";
constexpr DWORD kReleaseLockWaitMs = 5000;

// The child's thread handle stays open until the child has ended, like its process handle.
HANDLE childThread = nullptr;

int LastError() { return static_cast<int>(GetLastError()); }

HANDLE ToHandle(void* object) { return static_cast<HANDLE>(object); }

// Named after the file's identity, in the same namespace as the release lock.
constexpr char kWatchLockPrefix[] = "Global\\RunReleaseWatchedFile-";

char* AppendHex(std::uint64_t value, int digits, char* text) {
  for (int digit = digits - 1; digit >= 0; --digit) {
    text[digit] = "0123456789abcdef"[value & 0xF];
    value >>= 4;
  }
  return text + digits;
}

// An abandoned mutex belonged to a run that died: what it guarded is read afresh anyway.
int TakeMutex(const char* name, DWORD waitMs, OsLock* lock) {
  const HANDLE mutex = CreateMutexA(nullptr, FALSE, name);
  if (mutex == nullptr) {
    return LastError();
  }
  const DWORD waited = WaitForSingleObject(mutex, waitMs);
  if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED) {
    *lock = static_cast<OsLock>(static_cast<void*>(mutex));
    return 0;
  }
  const int result = waited == WAIT_TIMEOUT ? kOsWaitTimeout : LastError();
  CloseHandle(mutex);
  return result;
}

int FreeMutex(OsLock lock) {
  const HANDLE mutex = ToHandle(lock);
  const int result = ReleaseMutex(mutex) ? 0 : LastError();
  CloseHandle(mutex);
  return result;
}

}  // namespace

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

int OsStartProcess(const char* commandLine, OsProcess* process) {
  OS_FAULT_POINT(OsCall::StartProcess);
  static_assert(sizeof(void*) != 4 || sizeof(STARTUPINFOA) == 68, "32-bit STARTUPINFOA layout");
  // CreateProcessA may write into the line it is given, so it gets a copy of the whole line.
  const std::size_t size = std::strlen(commandLine) + 1;
  char* const line = static_cast<char*>(HeapAlloc(GetProcessHeap(), 0, size));
  if (line == nullptr) {
    return kOsNotEnoughMemory;
  }
  std::memcpy(line, commandLine, size);
  STARTUPINFOA startup;
  std::memset(&startup, 0, sizeof(startup));
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION started;
  std::memset(&started, 0, sizeof(started));
  const BOOL created =
      CreateProcessA(nullptr, line, nullptr, nullptr, FALSE, CREATE_NEW_CONSOLE, nullptr, nullptr, &startup, &started);
  const int result = created ? 0 : LastError();
  HeapFree(GetProcessHeap(), 0, line);
  if (created) {
    childThread = started.hThread;
    *process = static_cast<OsProcess>(static_cast<void*>(started.hProcess));
  }
  return result;
}

int OsWaitForProcess(OsProcess process) {
  OS_FAULT_POINT(OsCall::WaitForProcess);
  const HANDLE handle = ToHandle(process);
  if (WaitForSingleObject(handle, INFINITE) != WAIT_OBJECT_0) {
    return LastError();
  }
  if (childThread != nullptr) {
    CloseHandle(childThread);
    childThread = nullptr;
  }
  CloseHandle(handle);
  return 0;
}

int OsAcquireReleaseLock(OsLock* lock) {
  OS_FAULT_POINT(OsCall::AcquireReleaseLock);
  return TakeMutex(kReleaseLockName, kReleaseLockWaitMs, lock);
}

int OsFreeReleaseLock(OsLock lock) {
  OS_FAULT_POINT(OsCall::FreeReleaseLock);
  return FreeMutex(lock);
}

int OsAcquireWatchLock(const OsFileIdentity* identity, OsLock* lock) {
  OS_FAULT_POINT(OsCall::AcquireWatchLock);
  char name[sizeof kWatchLockPrefix + 8 + 1 + 16];
  std::memcpy(name, kWatchLockPrefix, sizeof kWatchLockPrefix - 1);
  char* digits = name + sizeof kWatchLockPrefix - 1;
  digits = AppendHex(identity->volume, 8, digits);
  *digits++ = '-';
  *AppendHex(identity->index, 16, digits) = '\0';
  return TakeMutex(name, INFINITE, lock);
}

int OsFreeWatchLock(OsLock lock) {
  OS_FAULT_POINT(OsCall::FreeWatchLock);
  return FreeMutex(lock);
}

int OsResizeMemory(void** block, std::size_t size) {
  OS_FAULT_POINT(OsCall::ResizeMemory);
  const HANDLE heap = GetProcessHeap();
  void* const resized = *block == nullptr ? HeapAlloc(heap, 0, size) : HeapReAlloc(heap, 0, *block, size);
  if (resized == nullptr) {
    return kOsNotEnoughMemory;
  }
  *block = resized;
  return 0;
}

int OsFreeMemory(void* block) {
  OS_FAULT_POINT(OsCall::FreeMemory);
  return block == nullptr || HeapFree(GetProcessHeap(), 0, block) ? 0 : LastError();
}
