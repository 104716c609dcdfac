#include "holders/holders.h"
#include "sharedkey/sharedkey.h"

namespace {

// Whether the holder has a record, and whether another holder's record is of its file.
struct HolderScan {
  const char* entry;
  const HeldFile* held;
  int own;
  int other;
};

int NoteHolder(const HolderRecord& record, void* context) {
  auto* scan = static_cast<HolderScan*>(context);
  if (IsSameKeyName(record.name, scan->entry) != 0) {
    scan->own = 1;
  } else if (IsRecordOf(record, *scan->held) != 0) {
    scan->other = 1;
  }
  return 0;
}

// The holder found to have a record when the take writes its own: it is refreshed instead.
constexpr int kRecordAlreadyThere = 183;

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
  // The records are read again through the key the record goes under, in this locked change: a
  // holder with a record, or another holder's record of the file, is never given a second one.
  OsKey holders = nullptr;
  int result = OsRegCreateKey(sharedKey, kHoldersKeyName, &holders, &record->madeHolders);
  if (result == kOsSuccess) {
    HolderScan scan{record->entry, record->held, 0, 0};
    result = VisitHolderRecordsIn(holders, NoteHolder, &scan);
    if (result == kOsSuccess) {
      result = scan.other != 0 ? kTakeRefusedOtherHolder : scan.own != 0 ? kRecordAlreadyThere : kOsSuccess;
    }
    OsKey key = nullptr;
    if (result == kOsSuccess) {
      result = OsRegCreateKey(holders, record->entry, &key, &record->madeRecord);
    }
    if (result == kOsSuccess) {
      result = record->madeRecord != 0 ? WriteHolderRecordValues(key, *record->held, 1) : kRecordAlreadyThere;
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
// text that was there. A refresh that fails part way puts back what it found.
int RefreshRecord(const char* entry, const HeldFile& held) {
  OsKey holders = nullptr;
  int result = OsRegOpenKey(OsLocalMachine(), kHoldersKeyPath, &holders);
  if (result != kOsSuccess) {
    return result;
  }
  HolderRecord was{};
  OsKey key = nullptr;
  result = ReadHolderRecord(holders, entry, &was);
  if (result == kOsSuccess) {
    result = OsRegOpenKey(holders, entry, &key);
  }
  if (result == kOsSuccess) {
    std::uint64_t takes = 0;
    ParseHolderNumber(was.takes, &takes);
    result = WriteHolderRecordValues(key, held, takes + 1);
    if (result != kOsSuccess) {
      WriteHolderText(key, kHolderPathName, was.path);
      WriteHolderText(key, kHolderFileName, was.file);
      WriteHolderText(key, kHolderTakesName, was.takes);
      WriteHolderText(key, kHolderGoneSinceName, was.goneSince);
    }
    OsRegCloseKey(key);
  }
  OsRegCloseKey(holders);
  return result;
}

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
  const int listed = VisitHolderRecords(NoteHolder, &scan);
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
  const int taken = TakeHoldWith(WriteNewRecord, &record);
  return taken == kRecordAlreadyThere ? RefreshRecord(entry, held) : taken;
}
