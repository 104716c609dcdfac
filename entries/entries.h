#pragma once

#include <cstdint>

#include "entries/commandline.h"
#include "platform/platform.h"

constexpr const char* kUninstallKeyPath = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

// One command of an uninstall entry that runs runrelease, read as the system starts it: text of
// the type REG_EXPAND_SZ expanded.
struct EntryCommand {
  int otherView;          // 1 when the entry is in the other registry view
  const char* entryName;  // the entry's key name
  const char* valueName;  // "UninstallString" or "QuietUninstallString"
  const char* command;
  // 1 when runrelease's own rule finds a watched path in the command and the path has a canonical
  // form; 0 leaves the command unresolved, and the paths empty.
  int resolved;
  const char* watchedPath;
  const char* canonicalPath;
};

using EntryVisitor = void (*)(const EntryCommand& command, void* context);

// Calls visit for each command, in both registry views, that runs runrelease: one whose text names
// it anywhere, letter case aside, since a command that starts it by any spelling must not be
// missed. Answers kOsSuccess once every entry was read; else the error of the first that could not
// be, and the commands it holds are unknown.
int VisitRunreleaseEntries(EntryVisitor visit, void* context);
