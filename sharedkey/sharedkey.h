#pragma once

#include "platform/platform.h"

constexpr const char* kMakerKeyPath = "Software\\Norvo";
constexpr const char* kSharedKeyPath = "Software\\Norvo\\Common";
constexpr const char* kLockCountName = "LockCount";

// LockCount is queried into a buffer of this many bytes: a longer value, its NUL included, cannot
// be read.
constexpr std::uint32_t kLockCountBufferSize = 260;

// The count DecrementLockCount answers when it left the shared key as it was: the key cannot be
// opened, LockCount holds no number, or reading it failed for another reason than its being
// missing or too large. Like any count of 1 or more, it keeps the shared key.
constexpr int kSharedKeyLeftAlone = 1111;

// What reading LockCount found.
enum LockCountRead : int {
  kLockCountNumber,      // the count, in *count
  kLockCountMissing,     // no such value
  kLockCountTooLarge,    // more bytes than the value buffer holds
  kLockCountNoNumber,    // text that holds no number, or a value of a number type
  kLockCountReadFailed,  // any other failure, which says nothing about the count
};

// What a query of LockCount into kLockCountBufferSize bytes found, from its result and the type,
// data and size it gave. A value of a number type (REG_DWORD, REG_DWORD_BIG_ENDIAN, REG_QWORD) is
// another installer's count kept in a form the programs do not keep; its bytes are never taken as
// text. Every other type is read as text.
int LockCountFromQuery(int queried, std::uint32_t type, const unsigned char* data, std::uint32_t size,
                       std::int32_t* count);

// Reads LockCount under the open shared key, as LockCountFromQuery says.
int ReadLockCount(OsKey sharedKey, std::int32_t* count);

// Writes count as LockCount's "%d" text, as REG_SZ, under the open shared key.
int WriteLockCount(OsKey sharedKey, std::int32_t count);

// The count a release writes for what reading LockCount found, in *released; 0 when it writes
// none and leaves the shared key as it is.
int LockCountAfterRelease(int read, std::int32_t count, std::int32_t* released);

// Lowers LockCount by one and returns the new count; an unreadable value (missing, or too large
// for the value buffer) is rewritten as "0" and gives 0.
int DecrementLockCount();

// Releases one hold: lowers LockCount and, once no hold is left, removes the shared key.
void ReleaseHold();

// The codes of a take refused for the count it found. Windows sets bit 29 in none of its own error
// codes, leaving it to applications, so no code that making a key or writing the count passes on
// is one of these. Their low bytes differ from those of every code of the Linux store, so they
// stay apart in the 8 bits of a Linux exit status too.
constexpr int kTakeRefusedNoNumber = 0x20000043;  // text that holds no number, or a value of a number type
constexpr int kTakeRefusedTooLarge = 0x20000044;  // more bytes than the value buffer holds
constexpr int kTakeRefusedHighest = 0x20000045;   // 2147483647, which has no next value
constexpr int kTakeRefusedUnread = 0x20000046;    // any other failure to read it

// What a take does with what reading LockCount found: kOsSuccess with the count to write in
// *taken, or its refusal. A missing count becomes 1; any number is raised by RaisedLockCount.
int LockCountAfterTake(int read, std::int32_t count, std::int32_t* taken);

// Takes one hold: raises LockCount under the shared key, making the key, and any key on the way to
// it, when missing. Answers kOsSuccess; a refusal of the count, writing nothing; or the Windows
// error code of a key that could not be made or opened, or of a count that could not be written.
// A take that fails removes again the keys it made, so the registry is as it was.
int TakeHold();

// What a take writes beside the count, under the open shared key: called with undo 0 once the
// count is known to be taken, and with undo 1 when the count could not be written after all, to
// remove what it wrote. A writer that fails leaves nothing of its own behind, and fails the take.
using TakeWriter = int (*)(OsKey sharedKey, int undo, void* context);

// TakeHold, with writer's part written in the same take.
int TakeHoldWith(TakeWriter writer, void* context);

// Removes the maker key when it has no subkey left.
void RemoveMakerKeyIfEmpty();

// Removes the key at path under parent with every subkey and value, depth first. A part that
// cannot be removed stays; everything else still goes.
void DeleteKeyTree(OsKey parent, const char* path);
