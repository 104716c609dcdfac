#include <windows.h>

#include "platform/platform.h"
#include "platform/win32/handles.h"

// A 64-bit program always has the 32-bit view beside its own. A 32-bit one has a 64-bit view only
// on 64-bit Windows, whatever processor that runs on: the native system is then no 32-bit x86.
OsKey OsLocalMachineOtherView() {
#if defined(_WIN64)
  return OtherViewLocalMachine();
#else
  SYSTEM_INFO system;
  GetNativeSystemInfo(&system);
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-union-access): the system's own structure
  return system.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_INTEL ? nullptr : OtherViewLocalMachine();
#endif
}
