// Times how long one run holds the release lock, in the shipped program's own code on the Linux
// store:
//   bench_lockhold TAIL   makes the run that runrelease makes with the command tail TAIL
// The lock's acquire and free are wrapped at link time (bench/CMakeLists.txt) to note when the run
// holds it. Prints the seconds of the whole run and of its longest hold (a run holds the lock once
// for its release and once more when its reconcile changes anything), and how many holds it made;
// fails unless the run took the lock.
#include <chrono>
#include <cstdio>

#include "app/run.h"
#include "platform/platform.h"

namespace {

using Clock = std::chrono::steady_clock;
Clock::rep acquired = 0;
Clock::rep longest = 0;
int holds = 0;

}  // namespace

int RealAcquireReleaseLock(OsLock* lock) asm("__real__Z20OsAcquireReleaseLockPP12OsLockObject");
int RealFreeReleaseLock(OsLock lock) asm("__real__Z17OsFreeReleaseLockP12OsLockObject");
int TimedAcquireReleaseLock(OsLock* lock) asm("__wrap__Z20OsAcquireReleaseLockPP12OsLockObject");
int TimedFreeReleaseLock(OsLock lock) asm("__wrap__Z17OsFreeReleaseLockP12OsLockObject");

int TimedAcquireReleaseLock(OsLock* lock) {
  const int result = RealAcquireReleaseLock(lock);
  acquired = Clock::now().time_since_epoch().count();
  holds += result == kOsSuccess ? 1 : 0;
  return result;
}

int TimedFreeReleaseLock(OsLock lock) {
  const int result = RealFreeReleaseLock(lock);
  const Clock::rep held = Clock::now().time_since_epoch().count() - acquired;
  longest = held > longest ? held : longest;
  return result;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    (void)std::fprintf(stderr, "usage: bench_lockhold TAIL\n");
    return 2;
  }
  const auto start = Clock::now();
  RunChildAndRelease(nullptr, nullptr, argv[1], 0);
  const auto end = Clock::now();
  if (holds == 0) {
    (void)std::fprintf(stderr, "the run did not take the release lock\n");
    return 1;
  }
  (void)std::printf("run_seconds=%.6f lock_seconds=%.6f holds=%d\n", std::chrono::duration<double>(end - start).count(),
                    std::chrono::duration<double>(Clock::duration(longest)).count(), holds);
  return 0;
}
