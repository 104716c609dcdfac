#include "takehold/takehold.h"

#include "platform/platform.h"
#include "platform/program.h"
#include "sharedkey/sharedkey.h"

// takehold takes one hold on the shared key, under the same lock as runrelease's releases, and
// answers 0 when it has, or what refused it. Its caller, an installer, needs to know, so unlike
// runrelease it refuses rather than go on without the lock.
int ProgramMain(void* /*instance*/, void* /*previousInstance*/, const char* commandTail, int /*showState*/) {
  if (*commandTail != '\0') {
    return kTakeRefusedTail;
  }
  OsLock lock = nullptr;
  // Only a wait that ran out has a code of takehold's own; any other failure is the system's.
  if (const int locked = OsAcquireReleaseLock(&lock)) {
    return locked == kOsWaitTimeout ? kTakeRefusedLock : locked;
  }
  const int taken = TakeHold();
  OsFreeReleaseLock(lock);
  return taken;
}
