#include "sharedkey/sharedkey.h"

#include <cstring>

#include "sharedkey/lockcount.h"

namespace {

// Stored data of more than this many bytes, its NUL included, cannot be read.
constexpr std::uint32_t kLockCountBufferSize = 260;

bool IsNumberType(std::uint32_t type) {
  return type == kOsRegDword || type == kOsRegDwordBigEndian || type == kOsRegQword;
}

}  // namespace

int ReadLockCount(OsKey sharedKey, std::int32_t* count) {
  unsigned char stored[kLockCountBufferSize];
  std::uint32_t storedSize = sizeof stored;
  std::uint32_t type = 0;
  switch (OsRegQueryValue(sharedKey, kLockCountName, &type, stored, &storedSize)) {
    case kOsSuccess:
      return !IsNumberType(type) && ParseLockCount(stored, storedSize, count) != 0 ? kLockCountNumber
                                                                                   : kLockCountNoNumber;
    case kOsFileNotFound:
      return kLockCountMissing;
    case kOsMoreData:
      return IsNumberType(type) ? kLockCountNoNumber : kLockCountTooLarge;
    default:
      return kLockCountReadFailed;
  }
}

int DecrementLockCount() {
  OsKey sharedKey = nullptr;
  if (OsRegOpenKey(OsLocalMachine(), kSharedKeyPath, &sharedKey) != kOsSuccess) {
    return kSharedKeyLeftAlone;
  }
  std::int32_t count = 0;
  const int read = ReadLockCount(sharedKey, &count);
  // Only a count that is missing or too large to read is reset. A count that holds no number
  // belongs to other installers' bookkeeping, and a read that failed says nothing about the
  // count: rewriting either as "0" would remove a key that its holders still use.
  if (read == kLockCountNoNumber || read == kLockCountReadFailed) {
    OsRegCloseKey(sharedKey);
    return kSharedKeyLeftAlone;
  }
  const std::int32_t result = read == kLockCountNumber ? LoweredLockCount(count) : 0;
  char text[kLockCountTextSize];
  const std::size_t textLength = FormatLockCount(result, text);
  OsRegSetStringValue(sharedKey, kLockCountName, text, static_cast<std::uint32_t>(textLength + 1));
  OsRegCloseKey(sharedKey);
  return result;
}

void ReleaseHold() {
  if (DecrementLockCount() < 1) {
    DeleteKeyTree(OsLocalMachine(), kSharedKeyPath);
  }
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
