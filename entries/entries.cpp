#include "entries/entries.h"

#include <initializer_list>

#include "platform/commandtail.h"

namespace {

// The longest command line Windows starts is 32767 UTF-16 units, at most two ANSI bytes each: a
// longer value starts nothing, so it runs nothing either.
constexpr std::uint32_t kCommandBufferSize = 65536;

constexpr const char* kCommandValueNames[] = {"UninstallString", "QuietUninstallString"};

// An entry's path from the root of its view: the Uninstall key, a backslash and the entry's name.
constexpr std::size_t kEntryPathSize = 64 + kOsKeyNameSize;

int NamesRunrelease(const char* text) {
  constexpr char kName[] = "runrelease";
  for (; *text != '\0'; ++text) {
    std::size_t matched = 0;
    while (kName[matched] != '\0' && (text[matched] | 0x20) == kName[matched]) {
      ++matched;
    }
    if (kName[matched] == '\0') {
      return 1;
    }
  }
  return 0;
}

struct Scan {
  EntryVisitor visit;
  void* context;
  char* value;
  char* expanded;
};

void VisitCommand(const Scan& scan, EntryCommand* command) {
  char watched[kPathBufferSize];
  char canonical[kOsCanonicalPathSize];
  std::uint32_t length = kOsCanonicalPathSize;
  command->resolved = 0;
  command->watchedPath = "";
  command->canonicalPath = "";
  if (WatchedPathFromTail(CommandTailFromCommandLine(command->command, OsIsLeadByte), watched) != 0 &&
      OsGetCanonicalPath(watched, canonical, &length) == kOsSuccess) {
    command->resolved = 1;
    command->watchedPath = watched;
    command->canonicalPath = canonical;
  }
  scan.visit(*command, scan.context);
}

int VisitEntry(const Scan& scan, OsKey root, int otherView, const char* entryName) {
  char path[kEntryPathSize];
  std::size_t length = 0;
  for (const char* part : {kUninstallKeyPath, "\\", entryName}) {
    for (; *part != '\0'; ++part) {
      path[length++] = *part;
    }
  }
  path[length] = '\0';
  OsKey entry = nullptr;
  const int opened = OsRegOpenKeyForReading(root, path, &entry);
  if (opened != kOsSuccess) {
    // An entry removed since it was listed runs nothing.
    return opened == kOsFileNotFound ? kOsSuccess : opened;
  }
  int result = kOsSuccess;
  for (const char* valueName : kCommandValueNames) {
    std::uint32_t type = 0;
    std::uint32_t size = kCommandBufferSize - 1;
    const int queried = OsRegQueryValue(entry, valueName, &type, reinterpret_cast<unsigned char*>(scan.value), &size);
    if (queried == kOsFileNotFound || queried == kOsMoreData ||
        (queried == kOsSuccess && type != kOsRegSz && type != kOsRegExpandSz)) {
      continue;
    }
    if (queried != kOsSuccess) {
      result = queried;
      break;
    }
    scan.value[size] = '\0';
    EntryCommand command{otherView, entryName, valueName, scan.value, 0, "", ""};
    if (type == kOsRegExpandSz) {
      std::uint32_t expandedSize = kCommandBufferSize;
      if (OsExpandEnvironmentStrings(scan.value, scan.expanded, &expandedSize) != kOsSuccess) {
        // What the system would start is unknown: a command that may run runrelease is unresolved.
        if (NamesRunrelease(scan.value) != 0) {
          command.watchedPath = "";
          command.canonicalPath = "";
          scan.visit(command, scan.context);
        }
        continue;
      }
      command.command = scan.expanded;
    }
    if (NamesRunrelease(command.command) != 0) {
      VisitCommand(scan, &command);
    }
  }
  OsRegCloseKey(entry);
  return result;
}

int VisitView(const Scan& scan, OsKey root, int otherView) {
  OsKey uninstall = nullptr;
  const int opened = OsRegOpenKeyForReading(root, kUninstallKeyPath, &uninstall);
  if (opened != kOsSuccess) {
    return opened == kOsFileNotFound ? kOsSuccess : opened;
  }
  int result = kOsSuccess;
  char name[kOsKeyNameSize];
  for (std::uint32_t index = 0; result == kOsSuccess; ++index) {
    std::uint32_t length = kOsKeyNameSize;
    const int listed = OsRegEnumKey(uninstall, index, name, &length);
    if (listed == kOsNoMoreItems) {
      break;
    }
    result = listed == kOsSuccess ? VisitEntry(scan, root, otherView, name) : listed;
  }
  OsRegCloseKey(uninstall);
  return result;
}

}  // namespace

int VisitRunreleaseEntries(EntryVisitor visit, void* context) {
  void* buffers = nullptr;
  if (const int allocated = OsResizeMemory(&buffers, 2 * std::size_t{kCommandBufferSize})) {
    return allocated;
  }
  Scan scan{visit, context, static_cast<char*>(buffers), static_cast<char*>(buffers) + kCommandBufferSize};
  int result = VisitView(scan, OsLocalMachine(), 0);
  if (result == kOsSuccess && OsLocalMachineOtherView() != nullptr) {
    result = VisitView(scan, OsLocalMachineOtherView(), 1);
  }
  OsFreeMemory(buffers);
  return result;
}
