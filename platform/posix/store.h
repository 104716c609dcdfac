#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/regformat.h"

// HKEY_LOCAL_MACHINE kept in one REGEDIT4 file that every process shares. Reads see the file as
// it is now; each change is made whole under a lock beside the file, or not at all. A file that
// does not parse, holds a change that does not check out, or is not a regular file is never
// written, and every call answers kOsBadDatabase until a person fixes it.
//
// A change is appended to the file as the records that make it, framed by two comment lines that
// carry its length and checksum, so that its cost does not grow with the store; the file stays
// REGEDIT4 that any reader applies in order. Once the appended changes outgrow the rest, or the
// rest is small and not in canonical form, the change rewrites the whole file canonically
// instead, by replacing it. A process reads the whole file once; after that it reads only what
// others appended since, unless the file was replaced or written in place.

constexpr int kOsOutOfMemory = 14;
constexpr int kOsRegistryIoFailed = 1016;

// RUNRELEASE_REGISTRY, else $XDG_STATE_HOME/runrelease/registry.reg, else
// $HOME/.local/state/runrelease/registry.reg; empty when none of them is set.
std::string StorePath();

// Runs visit on the current registry and answers what it answers, or the store's error.
int StoreVisit(const std::function<int(const RegKey&)>& visit);

// Runs change on the current registry under the writer lock and, when it answers 0, writes the
// result as one atomic, durable step. A change waits for the lock at most five seconds, and the
// process's changes together at most twenty; after that a change takes the lock only when it is
// free. A change that fails must leave the tree as it was. A change that can say what it did as
// records (FormatSetValueRecord, FormatRemoveKeyRecord) puts them in *records, and they are
// appended; with none, the whole file is rewritten.
int StoreChange(const std::function<int(RegKey*, std::string* records)>& change);

// Applies a REGEDIT4 text as one change; kOsBadDatabase when the store or the text is invalid.
int StoreImport(std::string_view regText);

// The canonical text of the whole store.
int StoreExport(std::string* regText);

// How much of a store file's text is the store, in *length: an appended change that a crash cut
// short, and whatever it left, is not part of it. False when an appended change does not check
// out, and the store is refused.
bool StoreCommittedLength(std::string_view text, std::size_t* length);

// Opens, for reading and writing, the lock file beside the store that is named by the store's name
// and suffix, making it and the store's folder when missing, in *fd. The store is read first: a
// refused store answers its error and gets nothing made beside it. A lock file belongs to the
// store's owner and group and opens only for those who may write the store (with no store file
// yet, to this process's user alone); one this process made gets that owner and mode before it
// takes the name, and an existing one of the store's owner is narrowed to them. Anything else at
// the name (a link, a FIFO, a file of another owner or of more than one link), and a lock file
// that a process neither root nor the store's owner would have to make, answers kOsAccessDenied,
// as Windows answers a named object that another user made first, and nothing is made.
int StoreOpenLockFile(const std::string& suffix, int* fd);

// The store's file with every link followed, as the store locks and writes it.
int StoreResolvedPath(std::string* path);

// Takes an exclusive lock on the open file fd, waiting at most *milliseconds, less what it waited
// there: kOsWaitTimeout after it.
int LockWithin(int fd, long* milliseconds);

// Brings this process's copy of the store up to date, when that takes reading only what was
// appended to the file since; false, with nothing read, when the file must be read whole. A
// failure is left for the next call to answer.
bool StoreCatchUp();
