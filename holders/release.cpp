#include "holders/holders.h"
#include "sharedkey/sharedkey.h"

int ReturnRecordedHold(const HolderRecord& seen) {
  OsKey holders = nullptr;
  if (OsRegOpenKey(OsLocalMachine(), kHoldersKeyPath, &holders) != kOsSuccess) {
    return 0;
  }
  HolderRecord current{};
  // A record refreshed since the first probe is that of a take made meanwhile, which this release
  // must not give back.
  const int unchanged = ReadHolderRecord(holders, seen.name, &current) == kOsSuccess && IsSameRecord(current, seen);
  const int removed = unchanged && OsRegDeleteKey(holders, seen.name) == kOsSuccess;
  OsRegCloseKey(holders);
  if (!removed) {
    return 0;
  }
  ReleaseHold();
  return 1;
}
