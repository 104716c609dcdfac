#include <windows.h>

#include "platform/commandtail.h"
#include "platform/platform.h"
#include "platform/program.h"

// The module's own header, placed by the linker under this name: the instance handle without a
// call.
extern "C" IMAGE_DOS_HEADER __ImageBase;  // NOLINT(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)

namespace {

int ShowState() {
  STARTUPINFOA startup;
  GetStartupInfoA(&startup);
  return (startup.dwFlags & STARTF_USESHOWWINDOW) != 0 ? startup.wShowWindow : SW_SHOWDEFAULT;
}

}  // namespace

// Every program's process starts here, with no C runtime before it, and ends here. The tail is
// taken from the full command line by the programs' own rule, since the usual start-up's tail
// splits a quoted program name differently.
extern "C" void WINAPI ProgramStart() {
  const char* const tail = CommandTailFromCommandLine(GetCommandLineA(), OsIsLeadByte);
  ExitProcess(static_cast<UINT>(ProgramMain(&__ImageBase, nullptr, tail, ShowState())));
}
