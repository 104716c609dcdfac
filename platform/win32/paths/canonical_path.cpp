#include <windows.h>

#include "platform/fault.h"
#include "platform/platform.h"
#include "platform/win32/handles.h"

namespace {

// The final path's "\\?\" and "\\?\UNC\" prefixes, on top of the longest canonical path.
constexpr DWORD kFinalPathCapacity = kOsCanonicalPathSize + 8;

bool StartsWith(const char* text, const char* prefix) {
  while (*prefix != '\0') {
    if (*text++ != *prefix++) {
      return false;
    }
  }
  return true;
}

// Copies the length bytes of text and a NUL to target at *used, which the copy moves on, or
// answers kOsMoreData when capacity cannot hold them.
int Append(const char* text, std::uint32_t length, char* target, std::uint32_t capacity, std::uint32_t* used) {
  if (capacity - *used <= length) {
    return kOsMoreData;
  }
  for (std::uint32_t index = 0; index < length; ++index) {
    target[*used + index] = text[index];
  }
  *used += length;
  target[*used] = '\0';
  return 0;
}

// The final path of the file or folder at path, without the prefix that marks it as one. The open
// asks for no access to the data and shares everything, so that no holder of the file refuses it;
// the backup flag lets it open a folder.
int AppendFinalPath(const char* path, char* target, std::uint32_t capacity, std::uint32_t* used) {
  const HANDLE handle = CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    return LastError();
  }
  char finalPath[kFinalPathCapacity];
  const DWORD length =
      GetFinalPathNameByHandleA(handle, finalPath, kFinalPathCapacity, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  const int result = length == 0 ? LastError() : 0;
  CloseHandle(handle);
  if (result != 0) {
    return result;
  }
  if (length >= kFinalPathCapacity) {
    return kOsMoreData;
  }
  if (StartsWith(finalPath, "\\\\?\\UNC\\")) {
    // "\\?\UNC\server\share" is "\\server\share": the prefix's last two bytes become the "\\".
    finalPath[6] = '\\';
    return Append(finalPath + 6, length - 6, target, capacity, used);
  }
  const std::uint32_t prefix = StartsWith(finalPath, "\\\\?\\") ? 4 : 0;
  return Append(finalPath + prefix, length - prefix, target, capacity, used);
}

bool IsMissing(int result) { return result == kOsFileNotFound || result == kOsPathNotFound; }

// A missing file is its folder's final path and its own name; the name comes from the full path,
// which has already dropped what the system drops from a name (trailing dots and blanks) and
// resolved "." and "..". With the folder missing too, it is the full path.
int AppendMissingPath(const char* path, char* target, std::uint32_t capacity, std::uint32_t* used) {
  char full[kOsCanonicalPathSize];
  const DWORD fullLength = GetFullPathNameA(path, kOsCanonicalPathSize, full, nullptr);
  if (fullLength == 0) {
    return LastError();
  }
  if (fullLength >= kOsCanonicalPathSize) {
    return kOsMoreData;
  }
  // The folder keeps its closing backslash, so that a drive's root stays "C:\" and is no
  // drive-relative "C:"; a closing backslash of the path itself belongs to the last name.
  DWORD name = fullLength;
  if (name > 0 && full[name - 1] == '\\') {
    --name;
  }
  while (name > 0 && full[name - 1] != '\\') {
    --name;
  }
  if (name > 0) {
    const char kept = full[name];
    full[name] = '\0';
    int result = AppendFinalPath(full, target, capacity, used);
    full[name] = kept;
    if (result == 0 && target[*used - 1] != '\\') {
      result = Append("\\", 1, target, capacity, used);
    }
    if (result == 0) {
      result = Append(full + name, fullLength - name, target, capacity, used);
    }
    if (!IsMissing(result)) {
      return result;
    }
    *used = 0;
  }
  return Append(full, fullLength, target, capacity, used);
}

}  // namespace

int OsGetCanonicalPath(const char* path, char* canonical, std::uint32_t* length) {
  OS_FAULT_POINT(OsCall::GetCanonicalPath);
  const std::uint32_t capacity = *length;
  std::uint32_t used = 0;
  int result = AppendFinalPath(path, canonical, capacity, &used);
  if (IsMissing(result)) {
    used = 0;
    result = AppendMissingPath(path, canonical, capacity, &used);
  }
  if (result == 0) {
    *length = used;
  }
  return result;
}
