#include "app/commandline.h"

#include <cstring>

int WatchedPathFromTail(const char* tail, char (&path)[kPathBufferSize]) {
  path[0] = '\0';
  const char* dash = tail;
  while (*dash != '\0' && *dash != '-') {
    ++dash;
  }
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
