#include "holdcheck/holdcheck.h"

#include "entries/entries.h"
#include "holders/holders.h"
#include "platform/commandtail.h"
#include "platform/platform.h"
#include "platform/program.h"
#include "sharedkey/lockcount.h"
#include "sharedkey/sharedkey.h"

// holdcheck shows the shared count, the recorded holders, the uninstall entries that run
// runrelease and the count that this state should have, for the people who must see what the
// silent programs did. It changes nothing, unless it is asked to reconcile first.

namespace {

// Text goes out in pieces of this buffer's size.
struct Output {
  char text[2048] = {};
  std::uint32_t used = 0;
  int failed = 0;
};

void Flush(Output* out) {
  if (out->used != 0 && OsWriteOutput(out->text, out->used) != kOsSuccess) {
    out->failed = 1;
  }
  out->used = 0;
}

void Put(Output* out, const char* text) {
  for (; *text != '\0'; ++text) {
    if (out->used == sizeof out->text) {
      Flush(out);
    }
    out->text[out->used++] = *text;
  }
}

void PutNumber(Output* out, std::int64_t number) {
  char digits[kHolderNumberTextSize];
  if (number < 0) {
    Put(out, "-");
  }
  FormatHolderNumber(number < 0 ? 0 - static_cast<std::uint64_t>(number) : static_cast<std::uint64_t>(number), digits);
  Put(out, digits);
}

void PutLine(Output* out, const char* first, const char* second = "", const char* third = "") {
  Put(out, first);
  Put(out, second);
  Put(out, third);
  Put(out, "\r\n");
}

struct Holder {
  HolderRecord record;
  int state;
  int namedBy;  // how many entry commands name it
};

struct State {
  Output* out;
  Holder* holders;
  std::uint32_t holderCount;
  std::uint32_t capacity;
  int listFailed;
  int unresolved;
};

int NoteHolder(const HolderRecord& record, void* context) {
  auto* state = static_cast<State*>(context);
  if (state->holderCount == state->capacity) {
    void* grown = state->holders;
    const std::uint32_t capacity = state->capacity * 2 + 4;
    if (OsResizeMemory(&grown, capacity * sizeof(Holder)) != kOsSuccess) {
      state->listFailed = 1;
      return 1;
    }
    state->holders = static_cast<Holder*>(grown);
    state->capacity = capacity;
  }
  Holder& holder = state->holders[state->holderCount++];
  holder.record = record;
  holder.state = CheckHolderFile(record.path);
  holder.namedBy = 0;
  return 0;
}

// ASCII letter case aside.
int StartsWithText(const char* text, const char* part) {
  for (; *part != '\0'; ++text, ++part) {
    if ((*text | 0x20) != (*part | 0x20)) {
      return 0;
    }
  }
  return 1;
}

int HasText(const char* text, const char* part) {
  for (; *text != '\0'; ++text) {
    if (StartsWithText(text, part) != 0) {
      return 1;
    }
  }
  return 0;
}

// 1 when the text names a program whose file name holds "uninst" before its ".exe": an uninstaller,
// which may be one that relaunches itself. A key path that holds "Uninstall\" names no program.
int NamesUninstaller(const char* text) {
  int uninstallerName = 0;
  for (const char* cursor = text; *cursor != '\0'; ++cursor) {
    if (*cursor == '\\' || *cursor == '/' || *cursor == '"' || *cursor == ' ') {
      uninstallerName = 0;
    } else if (StartsWithText(cursor, "uninst") != 0) {
      uninstallerName = 1;
    } else if (uninstallerName != 0 && StartsWithText(cursor, ".exe") != 0) {
      return 1;
    }
  }
  return 0;
}

// The mistakes that make runrelease watch another path than the author meant, or nothing, each as
// runrelease's rule sees the command.
void PutTraps(Output* out, const EntryCommand& command) {
  const char* tail = CommandTailFromCommandLine(command.command, OsIsLeadByte);
  const char* dash = tail;
  while (*dash != '\0' && *dash != '-') {
    ++dash;
  }
  const char* end = tail;
  while (*end != '\0') {
    ++end;
  }
  if (*dash == '\0') {
    PutLine(out, "    trap: no dash, so no switch: runrelease watches nothing");
    return;
  }
  if (dash[1] == '\0' || dash[2] != '"') {
    PutLine(out, "    trap: the first dash is not the switch's: a dash before the switch moves the watched path");
  }
  if (end[-1] != '"') {
    PutLine(out, "    trap: the command does not end in the switch's closing quote (a blank after the quote?)");
  }
  if (*dash != '\0' && end - dash > 3 + 259) {
    PutLine(out, "    trap: the watched path is longer than 258 bytes: runrelease watches nothing");
  }
  if (HasText(command.watchedPath, "?")) {
    PutLine(out, "    trap: the path holds a character outside the ANSI code page, read as '?'");
  }
  if (NamesUninstaller(tail) != 0 && !HasText(tail, "_?=")) {
    PutLine(out, "    trap: no _?= : an NSIS uninstaller, if this is one, relaunches itself and returns at once");
  }
}

void ShowEntry(const EntryCommand& command, void* context) {
  auto* state = static_cast<State*>(context);
  Output* out = state->out;
  PutLine(out, command.otherView != 0 ? "  other view: " : "  own view: ", command.entryName);
  PutLine(out, "    ", command.valueName, ":");
  PutLine(out, "      ", command.command);
  if (command.resolved == 0) {
    state->unresolved = 1;
    PutLine(out, "    watched path: none that runrelease can find or that has a full path");
  } else {
    PutLine(out, "    watched path: ", command.watchedPath);
    PutLine(out, "    as the system names it: ", command.canonicalPath);
    for (std::uint32_t index = 0; index < state->holderCount; ++index) {
      if (OsIsSamePath(state->holders[index].record.path, command.canonicalPath) != 0) {
        ++state->holders[index].namedBy;
        PutLine(out, "    holder: ", state->holders[index].record.name);
      }
    }
  }
  PutTraps(out, command);
}

const char* StateText(int state) {
  switch (state) {
    case kHolderFilePresent:
      return "there";
    case kHolderFileMissing:
      return "missing";
    default:
      return "cannot be looked at";
  }
}

// Shows the count, and answers what reading it found.
int ShowCount(Output* out, std::int32_t* count) {
  OsKey sharedKey = nullptr;
  const int opened = OsRegOpenKey(OsLocalMachine(), kSharedKeyPath, &sharedKey);
  if (opened != kOsSuccess) {
    Put(out, "Shared key HKEY_LOCAL_MACHINE\\");
    Put(out, kSharedKeyPath);
    Put(out, opened == kOsFileNotFound ? ": not there" : ": cannot be opened, error ");
    if (opened != kOsFileNotFound) {
      PutNumber(out, opened);
    }
    PutLine(out, "");
    return opened == kOsFileNotFound ? kLockCountMissing : kLockCountReadFailed;
  }
  unsigned char data[kLockCountBufferSize + 1] = {};
  std::uint32_t size = kLockCountBufferSize;
  std::uint32_t type = 0;
  const int queried = OsRegQueryValue(sharedKey, kLockCountName, &type, data, &size);
  OsRegCloseKey(sharedKey);
  const int read = LockCountFromQuery(queried, type, data, size, count);
  PutLine(out, "Shared key HKEY_LOCAL_MACHINE\\", kSharedKeyPath);
  Put(out, "  LockCount: ");
  switch (read) {
    case kLockCountNumber:
      Put(out, "\"");
      Put(out, reinterpret_cast<const char*>(data));
      Put(out, "\", the count ");
      PutNumber(out, *count);
      break;
    case kLockCountMissing:
      Put(out, "missing");
      break;
    case kLockCountTooLarge:
      Put(out, "longer than runrelease reads");
      break;
    case kLockCountNoNumber:
      Put(out, "holds no number that runrelease keeps, type ");
      PutNumber(out, type);
      break;
    default:
      Put(out, "cannot be read, error ");
      PutNumber(out, queried);
  }
  if (read == kLockCountNumber) {
    Put(out, type == kOsRegSz ? " (REG_SZ)" : ", type ");
    if (type != kOsRegSz) {
      PutNumber(out, type);
    }
  }
  PutLine(out, "");
  return read;
}

void ShowHolders(Output* out, const State& state) {
  PutLine(out, "Recorded holders:");
  if (state.holderCount == 0) {
    PutLine(out, "  none");
  }
  for (std::uint32_t index = 0; index < state.holderCount; ++index) {
    const Holder& holder = state.holders[index];
    PutLine(out, "  ", holder.record.name);
    PutLine(out, "    watched file: ", holder.record.path);
    PutLine(out, "    file: ", StateText(holder.state));
    PutLine(out, "    identity: ", holder.record.file);
    PutLine(out, "    takes: ", holder.record.takes);
    PutLine(out, "    found gone at: ", holder.record.goneSince[0] != '\0' ? holder.record.goneSince : "never");
    Put(out, "    named by entries: ");
    PutNumber(out, holder.namedBy);
    PutLine(out, "");
  }
}

}  // namespace

int ProgramMain(void* /*instance*/, void* /*previousInstance*/, const char* commandTail, int /*showState*/) {
  if (IsSameKeyName(commandTail, kHoldcheckReconcileSwitch) != 0) {
    ReconcileHolders();
  } else if (*commandTail != '\0') {
    return kHoldcheckRefusedTail;
  }
  Output out;
  State state{&out, nullptr, 0, 0, 0, 0};
  std::int32_t count = 0;
  const int read = ShowCount(&out, &count);
  const int listed = VisitHolderRecords(NoteHolder, &state);

  PutLine(&out, "Uninstall entries that run runrelease:");
  const int scanned = VisitRunreleaseEntries(ShowEntry, &state);
  if (scanned != kOsSuccess) {
    Put(&out, "  an entry cannot be read, error ");
    PutNumber(&out, scanned);
    PutLine(&out, "");
  }
  ShowHolders(&out, state);

  std::uint32_t gone = 0;
  for (std::uint32_t index = 0; index < state.holderCount; ++index) {
    gone += state.holders[index].state == kHolderFileMissing && state.holders[index].namedBy == 0 ? 1 : 0;
  }
  int result = kHoldcheckAsItShouldBe;
  if (read != kLockCountNumber && read != kLockCountMissing) {
    PutLine(&out, "The count this state should have: unknown, since LockCount cannot be read as a count");
    result = kHoldcheckUnknown;
  } else if (listed != kOsSuccess || state.listFailed != 0 || scanned != kOsSuccess || state.unresolved != 0) {
    PutLine(&out, "The count this state should have: unknown, since a record or an entry cannot be read or resolved");
    result = kHoldcheckUnknown;
  } else {
    const std::int64_t held = read == kLockCountNumber ? count : 0;
    const std::int64_t remaining = static_cast<std::int64_t>(state.holderCount - gone);
    std::int64_t should = held - static_cast<std::int64_t>(gone);
    should = should < remaining ? remaining : should;
    Put(&out, "The count this state should have: ");
    PutNumber(&out, should);
    Put(&out, ", for ");
    PutNumber(&out, remaining);
    Put(&out, " recorded holders still installed, ");
    PutNumber(&out, gone);
    PutLine(&out, " gone, and any anonymous holds");
    if (should != held || gone != 0) {
      result = kHoldcheckDiffers;
    }
  }
  Flush(&out);
  OsFreeMemory(state.holders);
  return out.failed != 0 ? kHoldcheckUnknown : result;
}
