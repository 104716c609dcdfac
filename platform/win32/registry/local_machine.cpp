#include <windows.h>

#include "platform/platform.h"

OsKey OsLocalMachine() { return reinterpret_cast<OsKey>(HKEY_LOCAL_MACHINE); }
