#include "app/run.h"

#include "entries/commandline.h"
#include "holders/holders.h"
#include "platform/platform.h"
#include "probe/probe.h"
#include "sharedkey/sharedkey.h"

namespace {

// The file may have been replaced while this run waited; the lock must be that of the file the
// probes see, so it is taken again for a new file, a bounded number of times.
constexpr int kWatchLockAttempts = 3;

bool IsSameFile(const OsFileIdentity& left, const OsFileIdentity& right) {
  return left.volume == right.volume && left.index == right.index;
}

// Runs that watch one file take turns, from before the first probe until the release is done, so
// that a later run's probe sees what the earlier run left: the same uninstall entry started twice
// releases one hold, whichever child removes the file. The lock is named from what the file is,
// not from how its path is spelt, so runs that watch other files never wait. A file that cannot
// be identified is missing or cannot be guarded, and a run that holds no lock releases nothing.
int TakeWatchLock(const char* path, OsLock* lock) {
  for (int attempt = 0; attempt < kWatchLockAttempts; ++attempt) {
    OsFileIdentity wanted{};
    if (OsGetFileIdentity(path, &wanted) != kOsSuccess || OsAcquireWatchLock(&wanted, lock) != kOsSuccess) {
      return 0;
    }
    OsFileIdentity held{};
    if (OsGetFileIdentity(path, &held) == kOsSuccess && IsSameFile(held, wanted)) {
      return 1;
    }
    OsFreeWatchLock(*lock);
  }
  return 0;
}

}  // namespace

int RunChildAndRelease(void* /*instance*/, void* /*previousInstance*/, const char* commandTail, int /*showState*/) {
  char watchedPath[kPathBufferSize];
  const int watched = WatchedPathFromTail(commandTail, watchedPath);
  OsLock watchLock = nullptr;
  const int watchLocked = watched != 0 ? TakeWatchLock(watchedPath, &watchLock) : 0;
  const int before = watched != 0 ? IsFilePresent(watchedPath) : 0;
  // The holder's record as the first probe finds it: only that record's hold is given back, and
  // only while the record is still as it was, so a hold that a reconcile or another run has given
  // back meanwhile is not given back twice. A run that cannot tell whether there is one releases
  // nothing.
  HolderRecord seen{};
  int recorded = 0;
  const int lookedUp = before == 1 ? FindHolderRecord(watchedPath, &seen, &recorded) : kOsSuccess;

  OsProcess child = nullptr;
  if (OsStartProcess(commandTail, &child) == kOsSuccess) {
    OsWaitForProcess(child);
  }

  const int after = watched != 0 ? IsFilePresent(watchedPath) : 0;

  // The count is read and written in two calls, and a take or another release in between would be
  // lost, so nothing is written or removed without the release lock. A run that cannot have it
  // within its bound keeps its hold: a hold kept by mistake leaves a key behind, a take erased by
  // mistake removes the shared key under installed products.
  OsLock releaseLock = nullptr;
  int lockFree = 1;
  if (OsAcquireReleaseLock(&releaseLock) == kOsSuccess) {
    if (watchLocked != 0 && before == 1 && after == 0 && lookedUp == kOsSuccess) {
      // An entry written for a recorded holder never gives back a hold anonymously: its hold is
      // the record's, and a reconcile would give that back once more.
      if (recorded != 0) {
        ReturnRecordedHold(seen);
      } else if (IsRecordedHolderSwitch(commandTail) == 0) {
        ReleaseHold();
      }
    }
    RemoveMakerKeyIfEmpty();
    lockFree = OsFreeReleaseLock(releaseLock) == kOsSuccess ? 1 : 0;
  }
  if (watchLocked != 0) {
    OsFreeWatchLock(watchLock);
  }
  // A lock this run could not let go of would keep its reconcile waiting for itself.
  if (lockFree != 0) {
    ReconcileHolders();
  }
  return 1;
}
