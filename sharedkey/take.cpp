#include "sharedkey/sharedkey.h"

#include "sharedkey/lockcount.h"

int LockCountAfterTake(int read, std::int32_t count, std::int32_t* taken) {
  switch (read) {
    case kLockCountNumber:
      return RaisedLockCount(count, taken) != 0 ? kOsSuccess : kTakeRefusedHighest;
    case kLockCountMissing:
      *taken = 1;
      return kOsSuccess;
    case kLockCountTooLarge:
      return kTakeRefusedTooLarge;
    case kLockCountNoNumber:
      return kTakeRefusedNoNumber;
    default:
      return kTakeRefusedUnread;
  }
}

namespace {

// The keys from HKEY_LOCAL_MACHINE down to the shared key, each by its whole path: a take opens
// them one by one, so that it knows which of them it made.
constexpr const char* kSharedKeyLevels[] = {"Software", kMakerKeyPath, kSharedKeyPath};
constexpr int kSharedKeyDepth = sizeof kSharedKeyLevels / sizeof kSharedKeyLevels[0];

// Opens the shared key, making each missing key on the way, and notes in made which levels this
// call made.
int OpenOrMakeSharedKey(OsKey* sharedKey, std::uint32_t (&made)[kSharedKeyDepth]) {
  for (int level = 0; level < kSharedKeyDepth; ++level) {
    OsKey key = nullptr;
    if (const int result = OsRegCreateKey(OsLocalMachine(), kSharedKeyLevels[level], &key, &made[level])) {
      return result;
    }
    if (level + 1 < kSharedKeyDepth) {
      OsRegCloseKey(key);
    } else {
      *sharedKey = key;
    }
  }
  return kOsSuccess;
}

}  // namespace

int TakeHold() { return TakeHoldWith(nullptr, nullptr); }

int TakeHoldWith(TakeWriter writer, void* context) {
  OsKey sharedKey = nullptr;
  std::uint32_t made[kSharedKeyDepth] = {};
  int result = OpenOrMakeSharedKey(&sharedKey, made);
  if (result == kOsSuccess) {
    std::int32_t count = 0;
    std::int32_t taken = 0;
    const int read = ReadLockCount(sharedKey, &count);
    result = LockCountAfterTake(read, count, &taken);
    if (result == kOsSuccess && writer != nullptr) {
      result = writer(sharedKey, 0, context);
    }
    if (result == kOsSuccess) {
      result = WriteLockCount(sharedKey, taken);
      if (result != kOsSuccess && writer != nullptr) {
        writer(sharedKey, 1, context);
      }
    }
    OsRegCloseKey(sharedKey);
  }
  // Deepest first. The registry's non-recursive delete keeps a key made here that another program
  // has added a subkey to since.
  for (int level = kSharedKeyDepth - 1; result != kOsSuccess && level >= 0; --level) {
    if (made[level] != 0) {
      OsRegDeleteKey(OsLocalMachine(), kSharedKeyLevels[level]);
    }
  }
  return result;
}
