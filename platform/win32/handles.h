#pragma once

#include <windows.h>

#include "platform/platform.h"
#include "platform/wtf8.h"

// The backend's handles are the system's own, and its failures the thread's last error.

inline HKEY ToHkey(OsKey key) { return reinterpret_cast<HKEY>(key); }

inline HANDLE ToHandle(void* object) { return static_cast<HANDLE>(object); }

inline int LastError() { return static_cast<int>(GetLastError()); }

// Key names go through the registry's wide calls: the ANSI calls would hand back a name outside
// the ANSI code page as one with '?' in it, which names no key, and a name of more than 259
// bytes in a double-byte code page not at all. A path the core passes is a fixed one or one
// listed name, which the registry holds to 255 units.
using WideKeyPath = WCHAR[kOsKeyNameSize];

inline bool ToWideKeyPath(const char* path, WideKeyPath& wide) { return Wtf8ToUtf16(path, wide, kOsKeyNameSize) >= 0; }

// HKEY_LOCAL_MACHINE in the other registry view is no key of the system's: outside the range of
// its predefined keys and of any handle, so that a call other than the read-only open refuses it
// rather than reaching into the program's own view.
inline OsKey OtherViewLocalMachine() {
  return reinterpret_cast<OsKey>(static_cast<ULONG_PTR>(static_cast<LONG>(0x80000102)));
}

// Opens the key at path under parent with access, making *key a key of the backend's.
inline int OpenKey(HKEY parent, const char* path, REGSAM access, OsKey* key) {
  WideKeyPath widePath;
  if (!ToWideKeyPath(path, widePath)) {
    return kOsInvalidParameter;
  }
  HKEY opened = nullptr;
  const LONG result = RegOpenKeyExW(parent, widePath, 0, access, &opened);
  if (result == ERROR_SUCCESS) {
    *key = reinterpret_cast<OsKey>(opened);
  }
  return static_cast<int>(result);
}
