#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

// A recorded holder is a subkey of the shared key's Holders key, named as the holder's uninstall
// entry, so that one entry holds at most one record. Its values name the watched file by what it
// is and by where it is, and mark the first check that found the holder gone.
constexpr const char* kHoldersKeyPath = "Software\\Norvo\\Common\\Holders";
constexpr const char* kHoldersKeyName = "Holders";
constexpr const char* kHolderPathName = "Path";
constexpr const char* kHolderFileName = "File";
constexpr const char* kHolderGoneSinceName = "GoneSince";
constexpr const char* kHolderTakesName = "Takes";

// The watched file's identity is kept as "VVVVVVVVVVVVVVVV-IIIIIIIIIIIIIIII", its volume and index
// in hexadecimal; the gone mark as decimal seconds since 1970, or empty; and the number of takes
// of the holder, in decimal. A file's identity can be given again to a new file, so a take that
// finds its file the same still leaves a record that differs from the one a running release saw.
constexpr std::size_t kHolderFileTextSize = 34;
constexpr std::size_t kHolderNumberTextSize = 21;

// A holder found gone is given back no sooner than this after the check that first found it so.
// An installer's own session can leave its product without file and entry for a while (a major
// upgrade that removes the old product first, a removal that rolls back late, a dialog that waits
// for someone overnight): a day outlasts those, and a hold kept a day longer costs only a key.
constexpr std::uint64_t kHolderGoneSeconds = 24 * 60 * 60;

// The codes of a holder's take refused for its file, apart from those of the count.
constexpr int kTakeRefusedNoFile = 0x20000047;       // the watched file is not there
constexpr int kTakeRefusedOtherHolder = 0x20000048;  // the file is recorded for another entry

struct HolderRecord {
  char name[kOsKeyNameSize];
  char path[kOsCanonicalPathSize];
  char file[kHolderFileTextSize];
  char goneSince[kHolderNumberTextSize];
  char takes[kHolderNumberTextSize];
};

// The watched file as records know it.
struct HeldFile {
  char file[kHolderFileTextSize];
  char path[kOsCanonicalPathSize];
};

// Identifies the file at watchedPath: kOsSuccess, or why it cannot be (2 or 3 when it is missing).
int IdentifyHeldFile(const char* watchedPath, HeldFile* held);

// What a check of a holder's watched file finds. Missing is only "file not found" or "path not
// found" on a volume that answers; a file that cannot be looked at may still be there.
enum HolderFileState : int { kHolderFilePresent, kHolderFileMissing, kHolderFileUnknown };
int CheckHolderFile(const char* path);

// Decimal text of an unsigned number, and back: 0 for text that is not such a number.
void FormatHolderNumber(std::uint64_t number, char (&text)[kHolderNumberTextSize]);
int ParseHolderNumber(const char* text, std::uint64_t* number);

// Writes a text value, or the values of a record for held, with no gone mark, as the record's
// takes-th take, under the open record key.
int WriteHolderText(OsKey record, const char* name, const char* text);
int WriteHolderRecordValues(OsKey record, const HeldFile& held, std::uint64_t takes);

// 1 when two readings of a record found the same take of the same file; its gone mark aside.
int IsSameRecord(const HolderRecord& left, const HolderRecord& right);

// Reads the record of that name under the open Holders key: kOsSuccess, or why not. A value that
// is missing, too long for its field, or of a number type, is read as empty.
int ReadHolderRecord(OsKey holders, const char* name, HolderRecord* record);

// Calls visit for every record, in listing order; a visit that answers nonzero ends the listing.
// Answers kOsSuccess, with no Holders key too, or the error of a listing, or of a record, that
// could not be read.
// A record listed that cannot be read, even one removed since, ends the listing with its error:
// records change only under the release lock, and a record missed could be any holder's.
using HolderVisitor = int (*)(const HolderRecord& record, void* context);
int VisitHolderRecords(HolderVisitor visit, void* context);
// The same, under the open Holders key.
int VisitHolderRecordsIn(OsKey holders, HolderVisitor visit, void* context);

// 1 when record is that of held: by the file's identity, else by its canonical path.
int IsRecordOf(const HolderRecord& record, const HeldFile& held);

// The record of the file at watchedPath, in *record, with *found 1 when there is one. Answers
// kOsSuccess, or why the records or the file could not be read, when whether there is one is
// unknown. The file is looked at only when there are records.
int FindHolderRecord(const char* watchedPath, HolderRecord* record, int* found);

// 1 when two texts are the same bytes.
int IsSameText(const char* left, const char* right);

// 1 when two key names are one, letter case aside, as the registry compares them.
int IsSameKeyName(const char* left, const char* right);

// Takes the hold of the holder whose uninstall entry is named entry, for the file at watchedPath,
// under the release lock that the caller holds: records the holder, and raises the count only
// when the holder had no record; a holder that had one has its record refreshed. Answers as
// TakeHold does, or kTakeRefusedNoFile, or kTakeRefusedOtherHolder.
int TakeHoldFor(const char* entry, const char* watchedPath);

// Gives back the hold of the record seen at a run's first probe, under the release lock that the
// caller holds: removes the record and releases one hold, only when the record is still there as
// it was seen. Answers 1 when it gave the hold back.
int ReturnRecordedHold(const HolderRecord& seen);

// Gives back the holds of recorded holders that are gone: watched file missing, and no uninstall
// entry that runs runrelease names it, at two checks kHolderGoneSeconds apart. Looks outside the
// release lock and changes only what it finds again under it.
void ReconcileHolders();
