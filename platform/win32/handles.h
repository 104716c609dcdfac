#pragma once

#include <windows.h>

#include "platform/platform.h"

// The backend's handles are the system's own, and its failures the thread's last error.

inline HKEY ToHkey(OsKey key) { return reinterpret_cast<HKEY>(key); }

inline HANDLE ToHandle(void* object) { return static_cast<HANDLE>(object); }

inline int LastError() { return static_cast<int>(GetLastError()); }
