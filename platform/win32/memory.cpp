#include <windows.h>

#include "platform/fault.h"
#include "platform/platform.h"
#include "platform/win32/handles.h"

int OsResizeMemory(void** block, std::size_t size) {
  OS_FAULT_POINT(OsCall::ResizeMemory);
  const HANDLE heap = GetProcessHeap();
  void* const resized = *block == nullptr ? HeapAlloc(heap, 0, size) : HeapReAlloc(heap, 0, *block, size);
  if (resized == nullptr) {
    return kOsNotEnoughMemory;
  }
  *block = resized;
  return 0;
}

int OsFreeMemory(void* block) {
  OS_FAULT_POINT(OsCall::FreeMemory);
  return block == nullptr || HeapFree(GetProcessHeap(), 0, block) ? 0 : LastError();
}
