#include "holders/holders.h"
#include "sharedkey/sharedkey.h"

namespace {

// A new record, written by the take that raises the count, and removed again when the count
// cannot be written after all.
struct NewRecord {
  const char* entry;
  const HeldFile* held;
  std::uint32_t madeHolders;
  std::uint32_t madeRecord;
};

void RemoveNewRecord(OsKey sharedKey, const NewRecord& record) {
  OsKey holders = nullptr;
  if (OsRegOpenKey(sharedKey, kHoldersKeyName, &holders) == kOsSuccess) {
    if (record.madeRecord != 0) {
      OsRegDeleteKey(holders, record.entry);
    }
    OsRegCloseKey(holders);
  }
  if (record.madeHolders != 0) {
    OsRegDeleteKey(sharedKey, kHoldersKeyName);
  }
}

int WriteNewRecord(OsKey sharedKey, int undo, void* context) {
  auto* record = static_cast<NewRecord*>(context);
  if (undo != 0) {
    RemoveNewRecord(sharedKey, *record);
    return kOsSuccess;
  }
  OsKey holders = nullptr;
  int result = OsRegCreateKey(sharedKey, kHoldersKeyName, &holders, &record->madeHolders);
  if (result == kOsSuccess) {
    OsKey key = nullptr;
    result = OsRegCreateKey(holders, record->entry, &key, &record->madeRecord);
    if (result == kOsSuccess) {
      result = WriteHolderRecordValues(key, *record->held, 1);
      OsRegCloseKey(key);
    }
    OsRegCloseKey(holders);
  }
  if (result != kOsSuccess) {
    RemoveNewRecord(sharedKey, *record);
  }
  return result;
}

// A record's takes that cannot be read count from 0 again: the new number still differs from the
// text that was there.
int RefreshRecord(const char* entry, const HeldFile& held) {
  OsKey holders = nullptr;
  int result = OsRegOpenKey(OsLocalMachine(), kHoldersKeyPath, &holders);
  if (result == kOsSuccess) {
    HolderRecord record{};
    std::uint64_t takes = 0;
    if (ReadHolderRecord(holders, entry, &record) == kOsSuccess) {
      ParseHolderNumber(record.takes, &takes);
    }
    OsKey key = nullptr;
    result = OsRegOpenKey(holders, entry, &key);
    if (result == kOsSuccess) {
      result = WriteHolderRecordValues(key, held, takes + 1);
      OsRegCloseKey(key);
    }
    OsRegCloseKey(holders);
  }
  return result;
}

struct HolderScan {
  const char* entry;
  const HeldFile* held;
  int own;
  int other;
};

}  // namespace

int TakeHoldFor(const char* entry, const char* watchedPath) {
  HeldFile held{};
  const int identified = IdentifyHeldFile(watchedPath, &held);
  if (identified == kOsFileNotFound || identified == kOsPathNotFound) {
    return kTakeRefusedNoFile;
  }
  if (identified != kOsSuccess) {
    return identified;
  }
  HolderScan scan{entry, &held, 0, 0};
  const int listed = VisitHolderRecords(
      [](const HolderRecord& record, void* context) -> int {
        auto* found = static_cast<HolderScan*>(context);
        if (IsSameKeyName(record.name, found->entry) != 0) {
          found->own = 1;
        } else if (IsRecordOf(record, *found->held) != 0) {
          found->other = 1;
        }
        return 0;
      },
      &scan);
  if (listed != kOsSuccess) {
    return listed;
  }
  if (scan.other != 0) {
    return kTakeRefusedOtherHolder;
  }
  if (scan.own != 0) {
    return RefreshRecord(entry, held);
  }
  NewRecord record{entry, &held, 0, 0};
  return TakeHoldWith(WriteNewRecord, &record);
}
