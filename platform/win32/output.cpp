#include <windows.h>

#include "platform/fault.h"
#include "platform/platform.h"
#include "platform/win32/handles.h"

// A program of the Windows subsystem has a standard output only when the one that started it
// handed it one; without it the handle is null and the last error may say nothing.
int OsWriteOutput(const char* text, std::uint32_t size) {
  OS_FAULT_POINT(OsCall::WriteOutput);
  const HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
  if (output == INVALID_HANDLE_VALUE) {
    return LastError();
  }
  if (output == nullptr) {
    return ERROR_INVALID_HANDLE;
  }
  while (size > 0) {
    DWORD written = 0;
    if (!WriteFile(output, text, size, &written, nullptr)) {
      return LastError();
    }
    if (written == 0) {
      return ERROR_WRITE_FAULT;
    }
    text += written;
    size -= written;
  }
  return 0;
}
