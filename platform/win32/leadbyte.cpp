#include <windows.h>

#include "platform/platform.h"

int OsIsLeadByte(unsigned char byte) { return IsDBCSLeadByte(byte) ? 1 : 0; }
