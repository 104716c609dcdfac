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

// Reads a text value into a field of size bytes. A value that is missing, too long for the field or
// of a number type reads as empty, as a record that holds no such value; a read that fails says
// nothing about the value, and is answered.
int ReadTextValue(OsKey key, const char* name, char* field, std::uint32_t size) {
  std::uint32_t type = 0;
  std::uint32_t stored = size;
  const int queried = OsRegQueryValue(key, name, &type, reinterpret_cast<unsigned char*>(field), &stored);
  field[0] = queried == kOsSuccess ? field[0] : '\0';
  if (queried != kOsSuccess) {
    return queried == kOsFileNotFound || queried == kOsMoreData ? kOsSuccess : queried;
  }
  if (type == kOsRegDword || type == kOsRegDwordBigEndian || type == kOsRegQword ||
      (stored == size && field[size - 1] != '\0')) {
    field[0] = '\0';
  } else if (stored < size) {
    field[stored] = '\0';
  }
  return kOsSuccess;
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
  if (*path == '\0') {
    return kHolderFileUnknown;
  }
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
  int result = ReadTextValue(key, kHolderPathName, record->path, sizeof record->path);
  if (result == kOsSuccess) {
    result = ReadTextValue(key, kHolderFileName, record->file, sizeof record->file);
  }
  if (result == kOsSuccess) {
    result = ReadTextValue(key, kHolderGoneSinceName, record->goneSince, sizeof record->goneSince);
  }
  if (result == kOsSuccess) {
    result = ReadTextValue(key, kHolderTakesName, record->takes, sizeof record->takes);
  }
  OsRegCloseKey(key);
  return result;
}

int VisitHolderRecordsIn(OsKey holders, HolderVisitor visit, void* context) {
  HolderRecord record{};
  for (std::uint32_t index = 0;; ++index) {
    std::uint32_t nameLength = kOsKeyNameSize;
    const int listed = OsRegEnumKey(holders, index, record.name, &nameLength);
    if (listed != kOsSuccess) {
      return listed == kOsNoMoreItems ? kOsSuccess : listed;
    }
    if (const int read = ReadHolderRecord(holders, record.name, &record)) {
      return read;
    }
    if (visit(record, context) != 0) {
      return kOsSuccess;
    }
  }
}

int VisitHolderRecords(HolderVisitor visit, void* context) {
  OsKey holders = nullptr;
  const int opened = OsRegOpenKey(OsLocalMachine(), kHoldersKeyPath, &holders);
  if (opened != kOsSuccess) {
    return opened == kOsFileNotFound ? kOsSuccess : opened;
  }
  const int result = VisitHolderRecordsIn(holders, visit, context);
  OsRegCloseKey(holders);
  return result;
}

int IsRecordOf(const HolderRecord& record, const HeldFile& held) {
  if (record.file[0] != '\0' && IsSameText(record.file, held.file) != 0) {
    return 1;
  }
  return record.path[0] != '\0' && OsIsSamePath(record.path, held.path);
}

int FindHolderRecord(const char* watchedPath, HolderRecord* record, int* found) {
  struct Search {
    const char* watchedPath;
    HeldFile held;
    int identified;
    HolderRecord* record;
    int* found;
  } search{watchedPath, {}, -1, record, found};
  *found = 0;
  // The file is identified once there is a record to match. A record of the file's identity wins
  // over one of its path alone, which may be left from a file since replaced.
  const int listed = VisitHolderRecords(
      [](const HolderRecord& candidate, void* context) -> int {
        auto* state = static_cast<Search*>(context);
        if (state->identified < 0) {
          state->identified = IdentifyHeldFile(state->watchedPath, &state->held);
        }
        if (state->identified != kOsSuccess) {
          return 1;
        }
        if (IsSameText(candidate.file, state->held.file) != 0) {
          *state->record = candidate;
          *state->found = 1;
          return 1;
        }
        if (*state->found == 0 && IsRecordOf(candidate, state->held) != 0) {
          *state->record = candidate;
          *state->found = 1;
        }
        return 0;
      },
      &search);
  if (listed != kOsSuccess) {
    return listed;
  }
  return search.identified > 0 ? search.identified : kOsSuccess;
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
