#include <windows.h>

#include "platform/fault.h"
#include "platform/platform.h"
#include "platform/win32/handles.h"

namespace {

// Shared by every session on the machine, so runs in different logons still take turns.
constexpr const char* kReleaseLockName = "Global\\RunReleaseSharedKey";
constexpr DWORD kReleaseLockWaitMs = 5000;

}  // namespace

int OsAcquireReleaseLock(OsLock* lock) {
  OS_FAULT_POINT(OsCall::AcquireReleaseLock);
  const HANDLE mutex = CreateMutexA(nullptr, FALSE, kReleaseLockName);
  if (mutex == nullptr) {
    return LastError();
  }
  const DWORD waited = WaitForSingleObject(mutex, kReleaseLockWaitMs);
  // An abandoned lock belonged to a run that died; the key it guarded is read afresh anyway.
  if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED) {
    *lock = static_cast<OsLock>(static_cast<void*>(mutex));
    return 0;
  }
  const int result = waited == WAIT_TIMEOUT ? kOsWaitTimeout : LastError();
  CloseHandle(mutex);
  return result;
}

int OsFreeReleaseLock(OsLock lock) {
  OS_FAULT_POINT(OsCall::FreeReleaseLock);
  const HANDLE mutex = ToHandle(lock);
  const int result = ReleaseMutex(mutex) ? 0 : LastError();
  CloseHandle(mutex);
  return result;
}
