#include "holders/holders.h"

#include <cstring>

#include "sharedkey/sharedkey.h"

namespace {

void FormatHex(std::uint64_t value, char* text) {
  constexpr char kDigits[] = "0123456789ABCDEF";
  for (int digit = 15; digit >= 0; --digit) {
    text[digit] = kDigits[value & 0xF];
    value >>= 4;
  }
}

// Reads a text value into a field of size bytes; anything else leaves the field empty.
void ReadTextValue(OsKey key, const char* name, char* field, std::uint32_t size) {
  std::uint32_t type = 0;
  std::uint32_t stored = size;
  if (OsRegQueryValue(key, name, &type, reinterpret_cast<unsigned char*>(field), &stored) != kOsSuccess ||
      type == kOsRegDword || type == kOsRegDwordBigEndian || type == kOsRegQword ||
      (stored == size && field[size - 1] != '\0')) {
    field[0] = '\0';
    return;
  }
  if (stored < size) {
    field[stored] = '\0';
  }
}

char LowerAscii(char letter) { return letter >= 'A' && letter <= 'Z' ? static_cast<char>(letter - 'A' + 'a') : letter; }

}  // namespace

int WriteHolderText(OsKey record, const char* name, const char* text) {
  return OsRegSetStringValue(record, name, text, static_cast<std::uint32_t>(std::strlen(text) + 1));
}

// Digit by digit from the highest power of ten, by subtraction: the shipped 32-bit program has
// no runtime to divide 64-bit numbers.
void FormatHolderNumber(std::uint64_t number, char (&text)[kHolderNumberTextSize]) {
  std::uint64_t powers[kHolderNumberTextSize - 1];
  powers[0] = 1;
  for (std::size_t index = 1; index < kHolderNumberTextSize - 1; ++index) {
    powers[index] = powers[index - 1] * 10;
  }
  std::size_t highest = kHolderNumberTextSize - 2;
  while (highest > 0 && powers[highest] > number) {
    --highest;
  }
  std::size_t length = 0;
  for (std::size_t index = highest + 1; index-- > 0;) {
    char digit = '0';
    while (number >= powers[index]) {
      number -= powers[index];
      ++digit;
    }
    text[length++] = digit;
  }
  text[length] = '\0';
}

int ParseHolderNumber(const char* text, std::uint64_t* number) {
  if (*text == '\0') {
    return 0;
  }
  std::uint64_t value = 0;
  for (; *text != '\0'; ++text) {
    if (*text < '0' || *text > '9' || value > (~std::uint64_t{0} - 9) / 10) {
      return 0;
    }
    value = value * 10 + static_cast<std::uint64_t>(*text - '0');
  }
  *number = value;
  return 1;
}

int WriteHolderRecordValues(OsKey record, const HeldFile& held, std::uint64_t takes) {
  char takesText[kHolderNumberTextSize];
  FormatHolderNumber(takes, takesText);
  if (const int result = WriteHolderText(record, kHolderPathName, held.path)) {
    return result;
  }
  if (const int result = WriteHolderText(record, kHolderFileName, held.file)) {
    return result;
  }
  if (const int result = WriteHolderText(record, kHolderTakesName, takesText)) {
    return result;
  }
  return WriteHolderText(record, kHolderGoneSinceName, "");
}

int IsSameRecord(const HolderRecord& left, const HolderRecord& right) {
  return IsSameText(left.path, right.path) != 0 && IsSameText(left.file, right.file) != 0 &&
         IsSameText(left.takes, right.takes) != 0;
}

int IdentifyHeldFile(const char* watchedPath, HeldFile* held) {
  OsFileIdentity identity{};
  if (const int result = OsGetFileIdentity(watchedPath, &identity)) {
    return result;
  }
  FormatHex(identity.volume, held->file);
  held->file[16] = '-';
  FormatHex(identity.index, held->file + 17);
  held->file[kHolderFileTextSize - 1] = '\0';
  std::uint32_t length = kOsCanonicalPathSize;
  return OsGetCanonicalPath(watchedPath, held->path, &length);
}

int CheckHolderFile(const char* path) {
  OsFileIdentity identity{};
  const int found = OsGetFileIdentity(path, &identity);
  if (found == kOsSuccess) {
    return kHolderFilePresent;
  }
  if ((found == kOsFileNotFound || found == kOsPathNotFound) && OsCheckVolume(path) == kOsSuccess) {
    return kHolderFileMissing;
  }
  return kHolderFileUnknown;
}

int ReadHolderRecord(OsKey holders, const char* name, HolderRecord* record) {
  const std::size_t nameLength = std::strlen(name);
  if (nameLength >= sizeof record->name) {
    return kOsInvalidParameter;
  }
  OsKey key = nullptr;
  if (const int result = OsRegOpenKey(holders, name, &key)) {
    return result;
  }
  std::memcpy(record->name, name, nameLength + 1);
  ReadTextValue(key, kHolderPathName, record->path, sizeof record->path);
  ReadTextValue(key, kHolderFileName, record->file, sizeof record->file);
  ReadTextValue(key, kHolderGoneSinceName, record->goneSince, sizeof record->goneSince);
  ReadTextValue(key, kHolderTakesName, record->takes, sizeof record->takes);
  OsRegCloseKey(key);
  return kOsSuccess;
}

int VisitHolderRecords(HolderVisitor visit, void* context) {
  OsKey holders = nullptr;
  const int opened = OsRegOpenKey(OsLocalMachine(), kHoldersKeyPath, &holders);
  if (opened != kOsSuccess) {
    return opened == kOsFileNotFound ? kOsSuccess : opened;
  }
  int result = kOsSuccess;
  HolderRecord record{};
  for (std::uint32_t index = 0;; ++index) {
    std::uint32_t nameLength = kOsKeyNameSize;
    const int listed = OsRegEnumKey(holders, index, record.name, &nameLength);
    if (listed != kOsSuccess) {
      result = listed == kOsNoMoreItems ? kOsSuccess : listed;
      break;
    }
    if (ReadHolderRecord(holders, record.name, &record) == kOsSuccess && visit(record, context) != 0) {
      break;
    }
  }
  OsRegCloseKey(holders);
  return result;
}

int IsRecordOf(const HolderRecord& record, const HeldFile& held) {
  if (record.file[0] != '\0' && IsSameText(record.file, held.file) != 0) {
    return 1;
  }
  return record.path[0] != '\0' && OsIsSamePath(record.path, held.path);
}

int FindHolderRecord(const HeldFile& held, HolderRecord* record) {
  struct Search {
    const HeldFile* held;
    HolderRecord* byPath;
    int found;
  } search{&held, record, 0};
  // A record of the file's identity wins over one of its path alone, which may be left from a file
  // since replaced.
  VisitHolderRecords(
      [](const HolderRecord& candidate, void* context) -> int {
        auto* found = static_cast<Search*>(context);
        if (IsSameText(candidate.file, found->held->file) != 0) {
          *found->byPath = candidate;
          found->found = 2;
          return 1;
        }
        if (found->found == 0 && IsRecordOf(candidate, *found->held) != 0) {
          *found->byPath = candidate;
          found->found = 1;
        }
        return 0;
      },
      &search);
  return search.found != 0 ? 1 : 0;
}

int IsSameText(const char* left, const char* right) {
  while (*left != '\0' && *left == *right) {
    ++left;
    ++right;
  }
  return *left == *right ? 1 : 0;
}

int IsSameKeyName(const char* left, const char* right) {
  while (*left != '\0' && LowerAscii(*left) == LowerAscii(*right)) {
    ++left;
    ++right;
  }
  return *left == *right ? 1 : 0;
}
