#include "entries/entries.h"
#include "holders/holders.h"
#include "sharedkey/sharedkey.h"

namespace {

enum Step : int { kKeep, kClearMark, kMark, kGiveBack };

struct Holder {
  HolderRecord record;
  int state;
  int named;
  int step;
};

// The records as they were when the reconcile looked, on the process heap.
struct HolderList {
  Holder* items = nullptr;
  std::uint32_t count = 0;
  std::uint32_t capacity = 0;
  int failed = 0;
};

int AppendHolder(const HolderRecord& record, void* context) {
  auto* list = static_cast<HolderList*>(context);
  if (list->count == list->capacity) {
    const std::uint32_t capacity = list->capacity * 2 + 4;
    void* grown = list->items;
    if (OsResizeMemory(&grown, capacity * sizeof(Holder)) != kOsSuccess) {
      list->failed = 1;
      return 1;
    }
    list->items = static_cast<Holder*>(grown);
    list->capacity = capacity;
  }
  Holder& holder = list->items[list->count++];
  holder.record = record;
  holder.state = CheckHolderFile(record.path);
  holder.named = 0;
  holder.step = kKeep;
  return 0;
}

struct Naming {
  HolderList* list;
  int unresolved;
};

void NoteNamingEntry(const EntryCommand& command, void* context) {
  auto* naming = static_cast<Naming*>(context);
  if (command.resolved == 0) {
    naming->unresolved = 1;
    return;
  }
  for (std::uint32_t index = 0; index < naming->list->count; ++index) {
    Holder& holder = naming->list->items[index];
    if (OsIsSamePath(holder.record.path, command.canonicalPath) != 0) {
      holder.named = 1;
    }
  }
}

// A mark that cannot be read, or lies ahead of the clock, is set again from now: a hold is given
// back late rather than early.
int StepFor(const Holder& holder, std::uint64_t now) {
  const int marked = holder.record.goneSince[0] != '\0';
  if (holder.state == kHolderFileUnknown) {
    return kKeep;
  }
  if (holder.state == kHolderFilePresent || holder.named != 0) {
    return marked ? kClearMark : kKeep;
  }
  std::uint64_t since = 0;
  if (!marked || ParseHolderNumber(holder.record.goneSince, &since) == 0 || since > now) {
    return kMark;
  }
  return now - since >= kHolderGoneSeconds ? kGiveBack : kKeep;
}

std::uint32_t CountSubkeys(OsKey key, int* complete) {
  char name[kOsKeyNameSize];
  std::uint32_t index = 0;
  for (;; ++index) {
    std::uint32_t length = kOsKeyNameSize;
    const int listed = OsRegEnumKey(key, index, name, &length);
    if (listed != kOsSuccess && listed != kOsMoreData) {
      *complete = listed == kOsNoMoreItems ? 1 : 0;
      return index;
    }
  }
}

// Removes a gone holder's record and lowers the count by its hold. The count follows the release
// rules, and more: one that is missing or holds no number, and its record, are left alone, and the
// count never goes below the records that remain, since those holders still hold. Answers 1 when
// the shared key went.
int GiveBackHold(OsKey holders, const char* name) {
  OsKey sharedKey = nullptr;
  if (OsRegOpenKey(OsLocalMachine(), kSharedKeyPath, &sharedKey) != kOsSuccess) {
    return 0;
  }
  std::int32_t count = 0;
  int sharedKeyGone = 0;
  if (ReadLockCount(sharedKey, &count) == kLockCountNumber && OsRegDeleteKey(holders, name) == kOsSuccess) {
    int complete = 0;
    const std::uint32_t remaining = CountSubkeys(holders, &complete);
    const std::int64_t lowered = static_cast<std::int64_t>(count) - 1;
    if (complete != 0 && lowered >= static_cast<std::int64_t>(remaining)) {
      WriteLockCount(sharedKey, static_cast<std::int32_t>(lowered));
      sharedKeyGone = lowered < 1 ? 1 : 0;
    }
  }
  OsRegCloseKey(sharedKey);
  if (sharedKeyGone != 0) {
    DeleteKeyTree(OsLocalMachine(), kSharedKeyPath);
  }
  return sharedKeyGone;
}

// Carries out one holder's step, if its record is still as the reconcile saw it and, for a
// holder found gone, its file is still missing. Answers 1 when the shared key went.
int TakeStep(OsKey holders, const Holder& holder, std::uint64_t now) {
  HolderRecord current{};
  if (ReadHolderRecord(holders, holder.record.name, &current) != kOsSuccess ||
      IsSameRecord(current, holder.record) == 0 || IsSameText(current.goneSince, holder.record.goneSince) == 0) {
    return 0;
  }
  if (holder.step != kClearMark && CheckHolderFile(current.path) != kHolderFileMissing) {
    return 0;
  }
  if (holder.step == kGiveBack) {
    return GiveBackHold(holders, holder.record.name);
  }
  char mark[kHolderNumberTextSize] = "";
  if (holder.step == kMark) {
    FormatHolderNumber(now, mark);
  }
  OsKey key = nullptr;
  if (OsRegOpenKey(holders, holder.record.name, &key) == kOsSuccess) {
    WriteHolderText(key, kHolderGoneSinceName, mark);
    OsRegCloseKey(key);
  }
  return 0;
}

void TakeSteps(const HolderList& list, std::uint64_t now) {
  OsLock lock = nullptr;
  if (OsAcquireReleaseLock(&lock) != kOsSuccess) {
    return;
  }
  OsKey holders = nullptr;
  if (OsRegOpenKey(OsLocalMachine(), kHoldersKeyPath, &holders) == kOsSuccess) {
    int sharedKeyGone = 0;
    for (std::uint32_t index = 0; index < list.count && sharedKeyGone == 0; ++index) {
      if (list.items[index].step != kKeep) {
        sharedKeyGone = TakeStep(holders, list.items[index], now);
      }
    }
    OsRegCloseKey(holders);
    if (sharedKeyGone != 0) {
      RemoveMakerKeyIfEmpty();
    }
  }
  OsFreeReleaseLock(lock);
}

}  // namespace

void ReconcileHolders() {
  HolderList list;
  std::uint64_t now = 0;
  if (VisitHolderRecords(AppendHolder, &list) == kOsSuccess && list.failed == 0 && list.count != 0 &&
      OsGetTime(&now) == kOsSuccess) {
    int anyMissing = 0;
    for (std::uint32_t index = 0; index < list.count; ++index) {
      anyMissing |= list.items[index].state == kHolderFileMissing ? 1 : 0;
    }
    // An entry that could not be read, or that runs runrelease on a path no one can tell, may name
    // any holder: nothing is changed then.
    Naming naming{&list, 0};
    if (anyMissing == 0 || (VisitRunreleaseEntries(NoteNamingEntry, &naming) == kOsSuccess && naming.unresolved == 0)) {
      int anyStep = 0;
      for (std::uint32_t index = 0; index < list.count; ++index) {
        list.items[index].step = StepFor(list.items[index], now);
        anyStep |= list.items[index].step != kKeep ? 1 : 0;
      }
      if (anyStep != 0) {
        TakeSteps(list, now);
      }
    }
  }
  OsFreeMemory(list.items);
}
