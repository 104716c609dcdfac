#include <windows.h>

#include "platform/platform.h"

int OsIsLeadByte(unsigned char lead) { return IsDBCSLeadByte(lead) ? 1 : 0; }
