#include "platform/commandtail.h"

const char* CommandTailFromCommandLine(const char* commandLine, LeadBytePredicate isLeadByte) {
  const auto* cursor = reinterpret_cast<const unsigned char*>(commandLine);
  if (*cursor == '"') {
    ++cursor;
    while (*cursor != '\0' && *cursor != '"') {
      if (isLeadByte(*cursor) != 0 && cursor[1] != '\0') {
        ++cursor;
      }
      ++cursor;
    }
    if (*cursor == '"') {
      ++cursor;
    }
  } else {
    while (*cursor > ' ') {
      ++cursor;
    }
  }
  while (*cursor != '\0' && *cursor <= ' ') {
    ++cursor;
  }
  return reinterpret_cast<const char*>(cursor);
}
