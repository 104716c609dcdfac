#include "sharedkey/sharedkey.h"

#include <cstring>

#include "sharedkey/lockcount.h"

namespace {

bool IsNumberType(std::uint32_t type) {
  return type == kOsRegDword || type == kOsRegDwordBigEndian || type == kOsRegQword;
}

}  // namespace

int LockCountFromQuery(int queried, std::uint32_t type, const unsigned char* data, std::uint32_t size,
                       std::int32_t* count) {
  switch (queried) {
    case kOsSuccess:
      return !IsNumberType(type) && ParseLockCount(data, size, count) != 0 ? kLockCountNumber : kLockCountNoNumber;
    case kOsFileNotFound:
      return kLockCountMissing;
    case kOsMoreData:
      return IsNumberType(type) ? kLockCountNoNumber : kLockCountTooLarge;
    default:
      return kLockCountReadFailed;
  }
}

int ReadLockCount(OsKey sharedKey, std::int32_t* count) {
  unsigned char stored[kLockCountBufferSize];
  std::uint32_t storedSize = sizeof stored;
  std::uint32_t type = 0;
  const int queried = OsRegQueryValue(sharedKey, kLockCountName, &type, stored, &storedSize);
  return LockCountFromQuery(queried, type, stored, storedSize, count);
}

int LockCountAfterRelease(int read, std::int32_t count, std::int32_t* released) {
  // Only a count that is missing or too large to read is reset. A count that holds no number
  // belongs to other installers' bookkeeping, and a read that failed says nothing about the
  // count: rewriting either as "0" would remove a key that its holders still use.
  if (read == kLockCountNoNumber || read == kLockCountReadFailed) {
    return 0;
  }
  *released = read == kLockCountNumber ? LoweredLockCount(count) : 0;
  return 1;
}

int LockCountAfterTake(int read, std::int32_t count, std::int32_t* taken) {
  switch (read) {
    case kLockCountNumber:
      return RaisedLockCount(count, taken) != 0 ? kOsSuccess : kTakeRefusedHighest;
    case kLockCountMissing:
      return RaisedLockCount(0, taken) != 0 ? kOsSuccess : kTakeRefusedHighest;
    case kLockCountTooLarge:
      return kTakeRefusedTooLarge;
    case kLockCountNoNumber:
      return kTakeRefusedNoNumber;
    default:
      return kTakeRefusedUnread;
  }
}

namespace {

// Writes count as LockCount's "%d" text, as REG_SZ.
int WriteLockCount(OsKey sharedKey, std::int32_t count) {
  char text[kLockCountTextSize];
  const std::size_t textLength = FormatLockCount(count, text);
  return OsRegSetStringValue(sharedKey, kLockCountName, text, static_cast<std::uint32_t>(textLength + 1));
}

}  // namespace

int DecrementLockCount() {
  OsKey sharedKey = nullptr;
  if (OsRegOpenKey(OsLocalMachine(), kSharedKeyPath, &sharedKey) != kOsSuccess) {
    return kSharedKeyLeftAlone;
  }
  std::int32_t count = 0;
  std::int32_t result = 0;
  const int read = ReadLockCount(sharedKey, &count);
  if (LockCountAfterRelease(read, count, &result) == 0) {
    OsRegCloseKey(sharedKey);
    return kSharedKeyLeftAlone;
  }
  WriteLockCount(sharedKey, result);
  OsRegCloseKey(sharedKey);
  return result;
}

void ReleaseHold() {
  if (DecrementLockCount() < 1) {
    DeleteKeyTree(OsLocalMachine(), kSharedKeyPath);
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

int TakeHold() {
  OsKey sharedKey = nullptr;
  std::uint32_t made[kSharedKeyDepth] = {};
  int result = OpenOrMakeSharedKey(&sharedKey, made);
  if (result == kOsSuccess) {
    std::int32_t count = 0;
    std::int32_t taken = 0;
    const int read = ReadLockCount(sharedKey, &count);
    result = LockCountAfterTake(read, count, &taken);
    if (result == kOsSuccess) {
      result = WriteLockCount(sharedKey, taken);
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

namespace {

// The names of a key's subkeys, NUL after NUL, in listing order, on the process heap: the
// shipped program carries no C or C++ runtime. A list that cannot grow ends the listing, as any
// other failure of it does.
struct NameList {
  char* names = nullptr;
  std::size_t used = 0;
  std::size_t capacity = 0;
};

bool AppendName(NameList* list, const char* name, std::size_t length) {
  if (list->used + length + 1 > list->capacity) {
    const std::size_t capacity = list->capacity * 2 + kOsKeyNameSize;
    void* grown = list->names;
    if (OsResizeMemory(&grown, capacity) != kOsSuccess) {
      return false;
    }
    list->names = static_cast<char*>(grown);
    list->capacity = capacity;
  }
  std::memcpy(list->names + list->used, name, length);
  list->names[list->used + length] = '\0';
  list->used += length + 1;
  return true;
}

}  // namespace

void DeleteKeyTree(OsKey parent, const char* path) {
  OsKey key = nullptr;
  if (OsRegOpenKey(parent, path, &key) == kOsSuccess) {
    NameList subkeys;
    char name[kOsKeyNameSize];
    for (std::uint32_t index = 0;; ++index) {
      std::uint32_t nameLength = kOsKeyNameSize;
      const int listed = OsRegEnumKey(key, index, name, &nameLength);
      // A name the buffer cannot hold stays, and so do the keys above it; the names after it
      // are still listed and removed.
      if (listed == kOsMoreData) {
        continue;
      }
      if (listed != kOsSuccess || !AppendName(&subkeys, name, nameLength)) {
        break;
      }
    }
    for (std::size_t offset = 0; offset < subkeys.used; offset += std::strlen(subkeys.names + offset) + 1) {
      DeleteKeyTree(key, subkeys.names + offset);
    }
    OsFreeMemory(subkeys.names);
    OsRegCloseKey(key);
  }
  OsRegDeleteKey(parent, path);
}
