#include <windows.h>

#include "platform/platform.h"

namespace {

// A canonical path is at most kOsCanonicalPathSize bytes with its NUL, and no byte of the ANSI
// code page becomes more than one UTF-16 unit.
using WidePath = WCHAR[kOsCanonicalPathSize];

bool ToWidePath(const char* path, WidePath& wide) {
  return MultiByteToWideChar(CP_ACP, 0, path, -1, wide, kOsCanonicalPathSize) != 0;
}

// The two paths have a frame each: together they are more than the page that a frame may take
// without the stack probe, which the shipped program, linking no runtime library, does not have.
__attribute__((noinline)) bool IsSameAsWide(const char* path, const WidePath& other) {
  WidePath wide;
  return ToWidePath(path, wide) && CompareStringOrdinal(wide, -1, other, -1, TRUE) == CSTR_EQUAL;
}

}  // namespace

int OsIsSamePath(const char* left, const char* right) {
  WidePath wide;
  return ToWidePath(left, wide) && IsSameAsWide(right, wide) ? 1 : 0;
}
