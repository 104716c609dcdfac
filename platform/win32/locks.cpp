#include <windows.h>

#include "platform/fault.h"
#include "platform/platform.h"
#include "platform/win32/handles.h"

namespace {

// Shared by every session on the machine, so runs in different logons still take turns.
constexpr const char* kReleaseLockName = "Global\\RunReleaseSharedKey";
constexpr DWORD kReleaseLockWaitMs = 5000;
// Named after the file's identity, in the same namespace.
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
  char* digits = name + sizeof kWatchLockPrefix - 1;
  for (std::size_t index = 0; index < sizeof kWatchLockPrefix - 1; ++index) {
    name[index] = kWatchLockPrefix[index];
  }
  digits = AppendHex(identity->volume, 8, digits);
  *digits++ = '-';
  *AppendHex(identity->index, 16, digits) = '\0';
  return TakeMutex(name, INFINITE, lock);
}

int OsFreeWatchLock(OsLock lock) {
  OS_FAULT_POINT(OsCall::FreeWatchLock);
  return FreeMutex(lock);
}
