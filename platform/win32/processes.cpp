#include <windows.h>

#include <cstring>

#include "platform/fault.h"
#include "platform/platform.h"
#include "platform/win32/handles.h"

namespace {

// The child's thread handle stays open until the child has ended, like its process handle.
HANDLE childThread = nullptr;

}  // namespace

int OsStartProcess(const char* commandLine, OsProcess* process) {
  OS_FAULT_POINT(OsCall::StartProcess);
  static_assert(sizeof(void*) != 4 || sizeof(STARTUPINFOA) == 68, "32-bit STARTUPINFOA layout");
  // CreateProcessA may write into the line it is given, so it gets a copy of the whole line.
  const std::size_t size = std::strlen(commandLine) + 1;
  char* const line = static_cast<char*>(HeapAlloc(GetProcessHeap(), 0, size));
  if (line == nullptr) {
    return kOsNotEnoughMemory;
  }
  std::memcpy(line, commandLine, size);
  STARTUPINFOA startup;
  std::memset(&startup, 0, sizeof(startup));
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION started;
  std::memset(&started, 0, sizeof(started));
  const BOOL created =
      CreateProcessA(nullptr, line, nullptr, nullptr, FALSE, CREATE_NEW_CONSOLE, nullptr, nullptr, &startup, &started);
  const int result = created ? 0 : LastError();
  HeapFree(GetProcessHeap(), 0, line);
  if (created) {
    childThread = started.hThread;
    *process = static_cast<OsProcess>(static_cast<void*>(started.hProcess));
  }
  return result;
}

int OsWaitForProcess(OsProcess process) {
  OS_FAULT_POINT(OsCall::WaitForProcess);
  const HANDLE handle = ToHandle(process);
  if (WaitForSingleObject(handle, INFINITE) != WAIT_OBJECT_0) {
    return LastError();
  }
  if (childThread != nullptr) {
    CloseHandle(childThread);
    childThread = nullptr;
  }
  CloseHandle(handle);
  return 0;
}
