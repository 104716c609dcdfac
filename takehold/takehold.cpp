#include "takehold/takehold.h"

#include "entries/commandline.h"
#include "holders/holders.h"
#include "platform/platform.h"
#include "platform/program.h"
#include "sharedkey/sharedkey.h"

// takehold takes one hold on the shared key, under the same lock as runrelease's releases, and
// answers 0 when it has, or what refused it. Its caller, an installer, needs to know, so unlike
// runrelease it refuses rather than go on without the lock. Given a holder, it takes the hold for
// it, once however often it is run. A take then gives back the holds of holders gone.
int ProgramMain(void* /*instance*/, void* /*previousInstance*/, const char* commandTail, int /*showState*/) {
  char entry[kEntryNameSize];
  char watchedPath[kPathBufferSize];
  const int named = *commandTail != '\0';
  if (named && HolderFromTakeTail(commandTail, entry, watchedPath) == 0) {
    return kTakeRefusedTail;
  }
  OsLock lock = nullptr;
  // Only a wait that ran out has a code of takehold's own; any other failure is the system's.
  if (const int locked = OsAcquireReleaseLock(&lock)) {
    return locked == kOsWaitTimeout ? kTakeRefusedLock : locked;
  }
  const int taken = named ? TakeHoldFor(entry, watchedPath) : TakeHold();
  // A refused take leaves the registry exactly as it was, and a lock this run could not let go of
  // would keep its reconcile waiting for itself.
  if (OsFreeReleaseLock(lock) == kOsSuccess && taken == kOsSuccess) {
    ReconcileHolders();
  }
  return taken;
}
