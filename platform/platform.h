#pragma once

#include <cstddef>
#include <cstdint>

// The operating-system services a run uses, one function per call. Every backend defines all of
// them, in this order, and answers with the Windows error codes below, so the core reads the same
// on every system.

enum : int {
  kOsSuccess = 0,
  kOsFileNotFound = 2,
  kOsPathNotFound = 3,
  kOsAccessDenied = 5,
  kOsNotEnoughMemory = 8,
  kOsSharingViolation = 32,
  kOsInvalidParameter = 87,
  kOsBadPathname = 161,
  kOsMoreData = 234,
  kOsWaitTimeout = 258,
  kOsNoMoreItems = 259,
  kOsBadDatabase = 1009,
  kOsKeyDeleted = 1018,
};

// Registry value types.
constexpr std::uint32_t kOsRegSz = 1;
constexpr std::uint32_t kOsRegExpandSz = 2;
constexpr std::uint32_t kOsRegDword = 4;
constexpr std::uint32_t kOsRegDwordBigEndian = 5;
constexpr std::uint32_t kOsRegQword = 11;

constexpr std::uint32_t kOsAttributeDirectory = 0x10;
constexpr std::uint32_t kOsAttributeNormal = 0x80;
constexpr std::uint32_t kOsInvalidAttributes = 0xFFFFFFFF;

// A run holds the release lock for one release or take, which may remove a shared key of many
// thousands of subkeys; the bound is several times the longest hold measured, so that a run
// waiting for a live one never gives up, and one waiting for a stuck one still ends.
constexpr std::uint32_t kOsReleaseLockWaitMilliseconds = 60000;

struct OsKeyObject;
struct OsFileObject;
struct OsProcessObject;
struct OsLockObject;
using OsKey = OsKeyObject*;
using OsFile = OsFileObject*;
using OsProcess = OsProcessObject*;
using OsLock = OsLockObject*;

// HKEY_LOCAL_MACHINE, in the programs' own registry view.
OsKey OsLocalMachine();
// HKEY_LOCAL_MACHINE in the system's other registry view (the 64-bit one, for a 32-bit program on
// 64-bit Windows), or null on a system with one view. Keys are opened from it by their whole path.
OsKey OsLocalMachineOtherView();

// Registry. Keys open with full access and options 0. Value data is measured in bytes. Key names
// and paths travel as bytes that the backend hands back unchanged: on Windows the UTF-8 form of
// the registry's UTF-16 names (unpaired surrogates included, as WTF-8 encodes them), so that a
// listed name opens and deletes the key it came from whatever the ANSI code page; elsewhere the
// store's own bytes. A listed name's length is in bytes without the NUL, and goes in as the
// buffer's capacity; kOsKeyNameSize holds the longest name the registry allows.
constexpr std::size_t kOsKeyNameSize = 768;
int OsRegOpenKey(OsKey parent, const char* path, OsKey* key);
// The same with read access only: keys of other software may be closed to writing, even to the
// administrators.
int OsRegOpenKeyForReading(OsKey parent, const char* path, OsKey* key);
int OsRegQueryValue(OsKey key, const char* name, std::uint32_t* type, unsigned char* data, std::uint32_t* size);
int OsRegSetStringValue(OsKey key, const char* name, const char* text, std::uint32_t size);
int OsRegEnumKey(OsKey key, std::uint32_t index, char* name, std::uint32_t* length);
int OsRegDeleteKey(OsKey parent, const char* path);
int OsRegCloseKey(OsKey key);
// Opens the key at path under parent, making it and any missing key on the way. *created is 1 when
// the key itself was made by this call, 0 when it was there.
int OsRegCreateKey(OsKey parent, const char* path, OsKey* key, std::uint32_t* created);

// Files. The open is for reading, shared with nobody, existing files only; the attributes are
// kOsInvalidAttributes whenever the call fails.
int OsOpenFileForSoleRead(const char* path, OsFile* file);
int OsGetFileAttributes(const char* path, std::uint32_t* attributes);
int OsCloseFile(OsFile file);

// What makes a file itself, whatever path spells it (letter case, a short name, a link): its
// volume and its number on that volume. Fails for a folder, as for a missing file.
struct OsFileIdentity {
  std::uint64_t volume;
  std::uint64_t index;
};
int OsGetFileIdentity(const char* path, OsFileIdentity* identity);

// Canonical paths fill buffers of this many bytes.
constexpr std::size_t kOsCanonicalPathSize = 1024;
// The full path the system knows a file by, however path spells it, in canonical with its length
// in bytes without the NUL in *length (the buffer's capacity going in): for an existing file its
// final path (links followed, short names long) without a "\\?\" prefix; for a missing one, that
// of its folder with its name after it; with the folder missing too, path made full. kOsMoreData
// when the buffer cannot hold it.
int OsGetCanonicalPath(const char* path, char* canonical, std::uint32_t* length);
// 1 when two canonical paths name the same file by the system's rule for names (on Windows,
// compared in UTF-16 with letter case ignored), else 0.
int OsIsSamePath(const char* left, const char* right);
// kOsSuccess when the volume that holds path answers, so that a file missing there is missing and
// not unreadable; else why not (a drive letter this process cannot see, a device not ready, a
// network path that cannot be reached).
int OsCheckVolume(const char* path);

// Processes. The command line is searched and split by the Windows rules, the child gets a
// console (session) of its own, the caller's environment and directory; the wait has no limit.
int OsStartProcess(const char* commandLine, OsProcess* process);
int OsWaitForProcess(OsProcess process);

// One lock shared by every run on the machine, so that releases and takes never interleave. Only
// the administrators and the system may hold it. The wait for it is bounded by
// kOsReleaseLockWaitMilliseconds: kOsWaitTimeout when another run kept it longer.
int OsAcquireReleaseLock(OsLock* lock);
int OsFreeReleaseLock(OsLock lock);

// One lock per file identity, shared by every run on the machine, that only the administrators
// and the system may hold. The wait for it has no bound: it ends when the run that holds it frees
// it or ends, killed or not.
int OsAcquireWatchLock(const OsFileIdentity* identity, OsLock* lock);
int OsFreeWatchLock(OsLock lock);

// 1 when byte starts a character of two bytes in the ANSI code page, as the system splits command
// lines; 0 where text has no such characters.
int OsIsLeadByte(unsigned char lead);

// Environment and time. The expansion replaces each %NAME% of a defined variable by its value, in
// expanded with its size in bytes with the NUL in *size (the buffer's capacity going in);
// kOsMoreData when the buffer cannot hold it. The time is the system clock's, in seconds since
// 1970-01-01 UTC.
int OsExpandEnvironmentStrings(const char* text, char* expanded, std::uint32_t* size);
int OsGetTime(std::uint64_t* seconds);

// Writes text to the standard output, for the programs that show something.
int OsWriteOutput(const char* text, std::uint32_t size);

// Memory from the process heap, for lists only the registry knows the length of. *block is null
// or came from here, and keeps its contents up to the smaller size; when the call fails it is
// left as it was.
int OsResizeMemory(void** block, std::size_t size);
int OsFreeMemory(void* block);
