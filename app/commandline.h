#pragma once

#include <cstddef>

// Paths and key names live in buffers of this size: at most 259 bytes and the NUL.
constexpr std::size_t kPathBufferSize = 260;

// The watched path of a command tail: from the third byte after the first dash to the end, less
// the last byte, counted in bytes. Returns 0, leaving path empty, when the tail names no watched
// file: no dash, at most two bytes after it, or more than 259 bytes to copy. A long path is
// never cut, since a cut path can name another, existing file.
int WatchedPathFromTail(const char* tail, char (&path)[kPathBufferSize]);
