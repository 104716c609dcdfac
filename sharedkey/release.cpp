#include "sharedkey/sharedkey.h"

#include <cstring>

#include "sharedkey/lockcount.h"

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

// The emptiness test and the removal are two calls; the removal is the registry's own
// non-recursive delete, which refuses a key that has gained a subkey in between, so such a
// subkey is never lost. The maker key's values go with it.
void RemoveMakerKeyIfEmpty() {
  OsKey makerKey = nullptr;
  if (OsRegOpenKey(OsLocalMachine(), kMakerKeyPath, &makerKey) == kOsSuccess) {
    char name[kOsKeyNameSize];
    std::uint32_t nameLength = kOsKeyNameSize;
    const int firstSubkey = OsRegEnumKey(makerKey, 0, name, &nameLength);
    OsRegCloseKey(makerKey);
    if (firstSubkey == kOsSuccess || firstSubkey == kOsMoreData) {
      return;
    }
  }
  OsRegDeleteKey(OsLocalMachine(), kMakerKeyPath);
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
