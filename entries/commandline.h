#pragma once

#include <cstddef>

// Paths and key names live in buffers of this size: at most 259 bytes and the NUL.
constexpr std::size_t kPathBufferSize = 260;

// The watched path of a command tail: from the third byte after the first dash to the end, less
// the last byte, counted in bytes. Returns 0, leaving path empty, when the tail names no watched
// file: no dash, at most two bytes after it, or more than 259 bytes to copy. A long path is
// never cut, since a cut path can name another, existing file.
int WatchedPathFromTail(const char* tail, char (&path)[kPathBufferSize]);

// 1 when the tail's switch is that of an entry written for a recorded holder: its letter, the byte
// after the first dash, is 'h' or 'H'. Such an entry releases only against its holder's record.
int IsRecordedHolderSwitch(const char* tail);

// An uninstall entry's key name, as takehold is given it: printable ASCII but '\\' and '"', at
// most 255 bytes, since the registry's own limit is 255 units and the tail comes in the ANSI code
// page while key names travel as UTF-8.
constexpr std::size_t kEntryNameSize = 256;

// takehold's tail for a recorded holder: the holder's entry name in double quotes, then the watched
// path by runrelease's rule, so that the installer writes the entry's switch once more. Returns 0,
// with both empty, for any other tail.
int HolderFromTakeTail(const char* tail, char (&entry)[kEntryNameSize], char (&path)[kPathBufferSize]);
