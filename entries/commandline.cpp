#include "entries/commandline.h"

#include <cstring>

namespace {

const char* FirstDash(const char* tail) {
  const char* dash = tail;
  while (*dash != '\0' && *dash != '-') {
    ++dash;
  }
  return dash;
}

}  // namespace

int IsRecordedHolderSwitch(const char* tail) {
  const char* dash = FirstDash(tail);
  return *dash == '-' && (dash[1] == 'h' || dash[1] == 'H') ? 1 : 0;
}

int WatchedPathFromTail(const char* tail, char (&path)[kPathBufferSize]) {
  path[0] = '\0';
  const char* dash = FirstDash(tail);
  if (*dash == '\0' || dash[1] == '\0' || dash[2] == '\0' || dash[3] == '\0') {
    return 0;
  }
  const char* copied = dash + 3;
  const std::size_t length = std::strlen(copied);
  if (length >= kPathBufferSize) {
    return 0;
  }
  std::memcpy(path, copied, length - 1);
  path[length - 1] = '\0';
  return 1;
}

int HolderFromTakeTail(const char* tail, char (&entry)[kEntryNameSize], char (&path)[kPathBufferSize]) {
  entry[0] = '\0';
  path[0] = '\0';
  if (*tail != '"') {
    return 0;
  }
  std::size_t length = 0;
  for (const char* cursor = tail + 1; *cursor != '"'; ++cursor, ++length) {
    const auto byte = static_cast<unsigned char>(*cursor);
    if (byte < 0x20 || byte > 0x7E || byte == '\\' || length + 1 >= kEntryNameSize) {
      return 0;
    }
  }
  if (length == 0 || WatchedPathFromTail(tail + length + 2, path) == 0) {
    return 0;
  }
  std::memcpy(entry, tail + 1, length);
  entry[length] = '\0';
  return 1;
}
