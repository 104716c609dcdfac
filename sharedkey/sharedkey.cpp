#include "sharedkey/sharedkey.h"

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

int WriteLockCount(OsKey sharedKey, std::int32_t count) {
  char text[kLockCountTextSize];
  const std::size_t textLength = FormatLockCount(count, text);
  return OsRegSetStringValue(sharedKey, kLockCountName, text, static_cast<std::uint32_t>(textLength + 1));
}
