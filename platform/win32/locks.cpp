#include <windows.h>

#include <cstddef>

#include "platform/fault.h"
#include "platform/platform.h"
#include "platform/win32/handles.h"

// Each lock is a file opened for sole use in a folder that only the system and the
// administrators may open. A named object in Global\ would be open to any user logged on: made
// first, held, or given a DACL that refuses the administrators. The file goes when its one handle
// closes, the process's end included, so nothing stays held and nothing piles up.

namespace {

// The 32-bit Common Files folder, as a 32-bit and a 64-bit run both read it; the environment of
// an elevated process may come from the user's profile, so it is not asked.
constexpr const WCHAR* kCurrentVersionKey = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion";
constexpr const WCHAR* kCommonFilesValue = L"CommonFilesDir";
// Under Common Files: the maker's helpers folder, which keeps the security it inherits, and the
// locks folder inside it, which gets the lock security below.
constexpr WCHAR kLocksFolder[] = L"\\Norvo\\Locks";
constexpr std::size_t kMakerFolderLength = 6;  // "\Norvo"
constexpr WCHAR kReleaseLockFile[] = L"\\release";
constexpr WCHAR kWatchLockPrefix[] = L"\\watch-";
constexpr WCHAR kLockSuffix[] = L".lock";
constexpr std::size_t kFolderCapacity = MAX_PATH;
constexpr std::size_t kPathCapacity = kFolderCapacity + 64;

constexpr DWORD kPollMilliseconds = 50;
// Closing a delete-on-close file leaves it delete pending, refused with 5, until the last handle
// of anyone who opened it (a scanner, a backup) is closed: a short while, then 5 is believed.
constexpr int kDeletePendingPolls = 20;

// A self-relative security descriptor whose protected DACL allows full access to LocalSystem
// (S-1-5-18) and BUILTIN\Administrators (S-1-5-32-544) only, inherited by what is made inside:
// D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA). Built in place, it needs no call to parse or to free.
template <std::size_t kSubAuthorities>
struct AllowAce {
  ACE_HEADER header;
  ACCESS_MASK mask;
  BYTE sidRevision;
  BYTE subAuthorityCount;
  SID_IDENTIFIER_AUTHORITY authority;
  DWORD subAuthorities[kSubAuthorities];
};

struct LockSecurity {
  SECURITY_DESCRIPTOR_RELATIVE header;
  ACL dacl;
  AllowAce<1> system;
  AllowAce<2> administrators;
};

constexpr BYTE kInheritedByAll = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;

LockSecurity MakeLockSecurity() {
  LockSecurity security{};
  security.header.Revision = SECURITY_DESCRIPTOR_REVISION;
  security.header.Control = SE_SELF_RELATIVE | SE_DACL_PRESENT | SE_DACL_PROTECTED;
  security.header.Dacl = offsetof(LockSecurity, dacl);
  security.dacl.AclRevision = ACL_REVISION;
  security.dacl.AclSize = sizeof(LockSecurity) - offsetof(LockSecurity, dacl);
  security.dacl.AceCount = 2;
  security.system = {{ACCESS_ALLOWED_ACE_TYPE, kInheritedByAll, sizeof(AllowAce<1>)},
                     FILE_ALL_ACCESS,
                     SID_REVISION,
                     1,
                     SECURITY_NT_AUTHORITY,
                     {SECURITY_LOCAL_SYSTEM_RID}};
  security.administrators = {{ACCESS_ALLOWED_ACE_TYPE, kInheritedByAll, sizeof(AllowAce<2>)},
                             FILE_ALL_ACCESS,
                             SID_REVISION,
                             2,
                             SECURITY_NT_AUTHORITY,
                             {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS}};
  return security;
}

WCHAR* Append(WCHAR* end, const WCHAR* text) {
  while (*text != L'\0') {
    *end++ = *text++;
  }
  *end = L'\0';
  return end;
}

WCHAR* AppendHex(std::uint64_t value, int digits, WCHAR* text) {
  for (int digit = digits - 1; digit >= 0; --digit) {
    text[digit] = L"0123456789abcdef"[value & 0xF];
    value >>= 4;
  }
  text[digits] = L'\0';
  return text + digits;
}

// Reads the Common Files folder into path: text up to its first NUL or the end of the stored
// data, as a REG_SZ is read elsewhere. A value of another type, one that is empty, odd in length
// or not a path from a drive's root is refused with 161 rather than guessed at; one too long, with
// the registry's own 234. *end gets the end of the text.
int ReadCommonFilesFolder(WCHAR (&path)[kPathCapacity], WCHAR** end) {
  HKEY key = nullptr;
  LONG result = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kCurrentVersionKey, 0, KEY_QUERY_VALUE | KEY_WOW64_32KEY, &key);
  if (result != ERROR_SUCCESS) {
    return static_cast<int>(result);
  }
  DWORD type = 0;
  DWORD size = kFolderCapacity * sizeof(WCHAR);
  result = RegQueryValueExW(key, kCommonFilesValue, nullptr, &type, reinterpret_cast<BYTE*>(path), &size);
  RegCloseKey(key);
  if (result != ERROR_SUCCESS) {
    return static_cast<int>(result);
  }
  if (type != REG_SZ || size % sizeof(WCHAR) != 0) {
    return ERROR_BAD_PATHNAME;
  }
  std::size_t length = 0;
  while (length < size / sizeof(WCHAR) && path[length] != L'\0') {
    ++length;
  }
  if (length < 3 || path[1] != L':' || path[2] != L'\\') {
    return ERROR_BAD_PATHNAME;
  }
  const WCHAR drive = static_cast<WCHAR>(path[0] | 0x20);
  if (drive < L'a' || drive > L'z') {
    return ERROR_BAD_PATHNAME;
  }
  if (path[length - 1] == L'\\') {
    --length;
  }
  path[length] = L'\0';
  *end = path + length;
  return 0;
}

// Makes the maker's folder when missing, with the security it inherits, and the locks folder in
// it with the lock security. *end gets the end of the locks folder's path.
int MakeLocksFolder(WCHAR (&path)[kPathCapacity], SECURITY_ATTRIBUTES* security, WCHAR** end) {
  WCHAR* folder = nullptr;
  if (const int read = ReadCommonFilesFolder(path, &folder)) {
    return read;
  }
  WCHAR* const locks = Append(folder, kLocksFolder);
  folder[kMakerFolderLength] = L'\0';
  if (!CreateDirectoryW(path, nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
    return LastError();
  }
  folder[kMakerFolderLength] = kLocksFolder[kMakerFolderLength];
  if (!CreateDirectoryW(path, security) && GetLastError() != ERROR_ALREADY_EXISTS) {
    return LastError();
  }
  *end = locks;
  return 0;
}

// Opens the lock file named name in the locks folder for sole use, waiting while another run has
// it: for at most polls polls, or without end when polls is 0.
int TakeLockFile(const WCHAR* name, const WCHAR* hex, DWORD polls, OsLock* lock) {
  WCHAR path[kPathCapacity];
  LockSecurity descriptor = MakeLockSecurity();
  SECURITY_ATTRIBUTES security = {sizeof security, &descriptor, FALSE};
  WCHAR* end = nullptr;
  if (const int made = MakeLocksFolder(path, &security, &end)) {
    return made;
  }
  Append(Append(Append(end, name), hex), kLockSuffix);
  DWORD waited = 0;
  int deletePending = 0;
  for (;;) {
    // DELETE is all that delete-on-close needs, and share mode 0 lets no second handle in.
    const HANDLE file = CreateFileW(path, DELETE, 0, &security, OPEN_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
      *lock = static_cast<OsLock>(static_cast<void*>(file));
      return 0;
    }
    const DWORD error = GetLastError();
    if (error == ERROR_ACCESS_DENIED && deletePending < kDeletePendingPolls) {
      ++deletePending;
    } else if (error == ERROR_SHARING_VIOLATION) {
      deletePending = 0;
      if (polls != 0 && waited == polls) {
        return kOsWaitTimeout;
      }
      ++waited;
    } else {
      return static_cast<int>(error);
    }
    Sleep(kPollMilliseconds);
  }
}

int FreeLockFile(OsLock lock) { return CloseHandle(ToHandle(lock)) ? 0 : LastError(); }

}  // namespace

int OsAcquireReleaseLock(OsLock* lock) {
  OS_FAULT_POINT(OsCall::AcquireReleaseLock);
  return TakeLockFile(kReleaseLockFile, L"", kOsReleaseLockWaitMilliseconds / kPollMilliseconds, lock);
}

int OsFreeReleaseLock(OsLock lock) {
  OS_FAULT_POINT(OsCall::FreeReleaseLock);
  return FreeLockFile(lock);
}

// Only the administrators and the system can hold a watch lock, and a run holds it while its child
// runs, which may be long: the wait has no bound.
int OsAcquireWatchLock(const OsFileIdentity* identity, OsLock* lock) {
  OS_FAULT_POINT(OsCall::AcquireWatchLock);
  WCHAR hex[8 + 1 + 16 + 1];
  WCHAR* digits = AppendHex(identity->volume, 8, hex);
  *digits++ = L'-';
  AppendHex(identity->index, 16, digits);
  return TakeLockFile(kWatchLockPrefix, hex, 0, lock);
}

int OsFreeWatchLock(OsLock lock) {
  OS_FAULT_POINT(OsCall::FreeWatchLock);
  return FreeLockFile(lock);
}
