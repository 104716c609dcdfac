#include <windows.h>

#include "platform/fault.h"
#include "platform/platform.h"
#include "platform/win32/handles.h"

// The ANSI call wants a byte beyond the text and its NUL, and may count it in what it answers, so
// the size is taken from the text it wrote; without a NUL within the buffer, it did not fit.
int OsExpandEnvironmentStrings(const char* text, char* expanded, std::uint32_t* size) {
  OS_FAULT_POINT(OsCall::ExpandEnvironmentStrings);
  const std::uint32_t capacity = *size;
  const DWORD needed = ExpandEnvironmentStringsA(text, expanded, capacity);
  if (needed == 0) {
    return LastError();
  }
  if (needed > capacity) {
    *size = needed;
    return kOsMoreData;
  }
  std::uint32_t length = 0;
  while (length < capacity && expanded[length] != '\0') {
    ++length;
  }
  if (length == capacity) {
    *size = capacity + 1;
    return kOsMoreData;
  }
  *size = length + 1;
  return 0;
}
