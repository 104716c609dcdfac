#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "platform/fault.h"
#include "platform/platform.h"
#include "platform/posix/arguments.h"
#include "platform/posix/store.h"

namespace {

constexpr int kGeneralFailure = 31;
constexpr int kFilenameTooLong = 206;
// A store replaced that many times while a run waited is read under the lock after all.
constexpr int kReleaseLockAttempts = 16;

// Handles carry the descriptor or process id itself, as a Windows handle carries its value.
template <typename Handle>
Handle ToHandle(long value) {
  return reinterpret_cast<Handle>(static_cast<std::intptr_t>(value));
}

template <typename Handle>
long FromHandle(Handle handle) {
  return static_cast<long>(reinterpret_cast<std::intptr_t>(handle));
}

bool IsFolder(const std::string& path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// Windows tells a missing file (2) from a missing folder on the way to it (3).
int MissingPathCode(const char* path) {
  const std::string text(path);
  const std::size_t slash = text.find_last_of('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : text.substr(0, slash);
  return IsFolder(folder) ? kOsFileNotFound : kOsPathNotFound;
}

int FileErrorCode(int error, const char* path) {
  switch (error) {
    case ENOENT:
      return MissingPathCode(path);
    case ENOTDIR:
      return kOsPathNotFound;
    case EACCES:
    case EPERM:
      return kOsAccessDenied;
    case ENAMETOOLONG:
      return kFilenameTooLong;
    case ENOMEM:
      return kOsNotEnoughMemory;
    default:
      return kGeneralFailure;
  }
}

int SpawnErrorCode(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
      return kOsFileNotFound;
    case EACCES:
    case EPERM:
      return kOsAccessDenied;
    case ENOMEM:
      return kOsNotEnoughMemory;
    default:
      return kGeneralFailure;
  }
}

// Copies text into a caller's buffer of *length bytes, answering its length without the NUL.
int CopyOutText(const std::string& text, char* out, std::uint32_t* length) {
  if (text.size() >= *length) {
    return kOsMoreData;
  }
  std::memcpy(out, text.c_str(), text.size() + 1);
  *length = static_cast<std::uint32_t>(text.size());
  return kOsSuccess;
}

int CloseLock(OsLock lock) { return close(static_cast<int>(FromHandle(lock))) == 0 ? kOsSuccess : kGeneralFailure; }

}  // namespace

int OsOpenFileForSoleRead(const char* path, OsFile* file) {
  OS_FAULT_POINT(OsCall::OpenFileForSoleRead);
  // Non-blocking, so that a FIFO does not stall the probe.
  const int descriptor = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (descriptor < 0) {
    return FileErrorCode(errno, path);
  }
  // A lock of either kind held by another process is this system's "in use".
  if (flock(descriptor, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    close(descriptor);
    return error == EWOULDBLOCK ? kOsSharingViolation : kGeneralFailure;
  }
  *file = ToHandle<OsFile>(descriptor);
  return kOsSuccess;
}

int OsGetFileAttributes(const char* path, std::uint32_t* attributes) {
  *attributes = kOsInvalidAttributes;
  OS_FAULT_POINT(OsCall::GetFileAttributes);
  struct stat status {};
  if (stat(path, &status) != 0) {
    return FileErrorCode(errno, path);
  }
  *attributes = S_ISDIR(status.st_mode) ? kOsAttributeDirectory : kOsAttributeNormal;
  return kOsSuccess;
}

int OsCloseFile(OsFile file) {
  OS_FAULT_POINT(OsCall::CloseFile);
  return close(static_cast<int>(FromHandle(file))) == 0 ? kOsSuccess : kGeneralFailure;
}

int OsGetFileIdentity(const char* path, OsFileIdentity* identity) {
  OS_FAULT_POINT(OsCall::GetFileIdentity);
  struct stat status {};
  if (stat(path, &status) != 0) {
    return FileErrorCode(errno, path);
  }
  if (S_ISDIR(status.st_mode)) {
    return kOsAccessDenied;
  }
  identity->volume = static_cast<std::uint64_t>(status.st_dev);
  identity->index = static_cast<std::uint64_t>(status.st_ino);
  return kOsSuccess;
}

// The longest part of the path that exists is resolved, links followed; the rest is kept as
// spelt, less "." and "..".
int OsGetCanonicalPath(const char* path, char* canonical, std::uint32_t* length) {
  OS_FAULT_POINT(OsCall::GetCanonicalPath);
  if (*path == '\0') {
    return kOsBadPathname;
  }
  std::error_code error;
  const std::filesystem::path full = std::filesystem::absolute(path, error);
  const std::filesystem::path resolved = error ? full : std::filesystem::weakly_canonical(full, error);
  if (error) {
    return FileErrorCode(error.value(), path);
  }
  return CopyOutText(resolved.string(), canonical, length);
}

int OsIsSamePath(const char* left, const char* right) { return std::strcmp(left, right) == 0 ? 1 : 0; }

// A file system answers when the nearest part of the path that exists can be looked at.
int OsCheckVolume(const char* path) {
  OS_FAULT_POINT(OsCall::CheckVolume);
  std::error_code error;
  std::filesystem::path part = std::filesystem::absolute(path, error);
  if (error) {
    return FileErrorCode(error.value(), path);
  }
  for (;;) {
    struct stat status {};
    if (stat(part.c_str(), &status) == 0) {
      return kOsSuccess;
    }
    if (errno != ENOENT && errno != ENOTDIR) {
      return FileErrorCode(errno, part.c_str());
    }
    if (part == part.parent_path()) {
      return kOsPathNotFound;
    }
    part = part.parent_path();
  }
}

int OsStartProcess(const char* commandLine, OsProcess* process) {
  OS_FAULT_POINT(OsCall::StartProcess);
  std::vector<std::string> arguments = SplitCommandLine(commandLine);
  if (arguments.empty()) {
    return kOsFileNotFound;
  }
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 1);
  for (std::string& argument : arguments) {
    argv.push_back(argument.data());
  }
  argv.push_back(nullptr);
  posix_spawnattr_t attributes;
  if (posix_spawnattr_init(&attributes) != 0) {
    return kOsNotEnoughMemory;
  }
  // The child's own session is this system's console of its own.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  pid_t child = 0;
  const int error = posix_spawnp(&child, argv[0], nullptr, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  if (error != 0) {
    return SpawnErrorCode(error);
  }
  *process = ToHandle<OsProcess>(child);
  return kOsSuccess;
}

int OsWaitForProcess(OsProcess process) {
  OS_FAULT_POINT(OsCall::WaitForProcess);
  int status = 0;
  while (waitpid(static_cast<pid_t>(FromHandle(process)), &status, 0) < 0) {
    if (errno != EINTR) {
      return kGeneralFailure;
    }
  }
  return kOsSuccess;
}

int OsAcquireReleaseLock(OsLock* lock) {
  OS_FAULT_POINT(OsCall::AcquireReleaseLock);
  // The store is read before the wait, for the lock file beside it. A run that then finds the file
  // replaced, by a run before it that rewrote it, lets the lock go to read it whole and waits again:
  // so the calls made under the lock read only what the runs before this one appended, however
  // large the store. The reads are not counted in the wait.
  int descriptor = -1;
  if (const int opened = StoreOpenLockFile(".release", &descriptor)) {
    return opened;
  }
  long waitLeft = kOsReleaseLockWaitMilliseconds;
  for (int attempt = 1;; ++attempt) {
    if (const int locked = LockWithin(descriptor, &waitLeft)) {
      close(descriptor);
      return locked == kOsWaitTimeout ? kOsWaitTimeout : kGeneralFailure;
    }
    if (attempt == kReleaseLockAttempts || StoreCatchUp()) {
      break;
    }
    flock(descriptor, LOCK_UN);
    StoreVisit([](const RegKey& /*root*/) { return kOsSuccess; });
  }
  *lock = ToHandle<OsLock>(descriptor);
  return kOsSuccess;
}

int OsFreeReleaseLock(OsLock lock) {
  OS_FAULT_POINT(OsCall::FreeReleaseLock);
  return CloseLock(lock);
}

// One lock file per volume beside the store, and in it one byte per file number, locked with an
// open-file-description lock: such a lock ends with the descriptor, so a killed run holds
// nothing, and it never meets the flock that marks a watched file in use.
int OsAcquireWatchLock(const OsFileIdentity* identity, OsLock* lock) {
  OS_FAULT_POINT(OsCall::AcquireWatchLock);
  int descriptor = -1;
  if (const int opened = StoreOpenLockFile(".watch-" + std::to_string(identity->volume), &descriptor)) {
    return opened;
  }
  struct flock range {};
  range.l_type = F_WRLCK;
  range.l_whence = SEEK_SET;
  range.l_start = static_cast<off_t>(identity->index & static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()));
  range.l_len = 1;
  while (fcntl(descriptor, F_OFD_SETLKW, &range) != 0) {
    if (errno != EINTR) {
      const int error = errno;
      close(descriptor);
      return error == ENOLCK ? kOsNotEnoughMemory : kGeneralFailure;
    }
  }
  *lock = ToHandle<OsLock>(descriptor);
  return kOsSuccess;
}

int OsFreeWatchLock(OsLock lock) {
  OS_FAULT_POINT(OsCall::FreeWatchLock);
  return CloseLock(lock);
}

// Text here is UTF-8, whose every byte is split on as a character of its own would be.
int OsIsLeadByte(unsigned char /*lead*/) { return 0; }

// As Windows does, a name that no variable has is kept with its percent signs.
int OsExpandEnvironmentStrings(const char* text, char* expanded, std::uint32_t* size) {
  OS_FAULT_POINT(OsCall::ExpandEnvironmentStrings);
  std::string result;
  for (const char* cursor = text; *cursor != '\0';) {
    const char* const close = *cursor == '%' ? std::strchr(cursor + 1, '%') : nullptr;
    if (close == nullptr) {
      result += *cursor++;
      continue;
    }
    const std::string name(cursor + 1, close);
    const char* const value = name.empty() ? nullptr : std::getenv(name.c_str());
    if (value == nullptr) {
      result.append(cursor, close);
      cursor = close;
      continue;
    }
    result += value;
    cursor = close + 1;
  }
  std::uint32_t length = *size;
  const int copied = CopyOutText(result, expanded, &length);
  *size = static_cast<std::uint32_t>(result.size() + 1);
  return copied;
}

int OsGetTime(std::uint64_t* seconds) {
  OS_FAULT_POINT(OsCall::GetTime);
  const std::time_t now = std::time(nullptr);
  if (now == static_cast<std::time_t>(-1)) {
    return kGeneralFailure;
  }
  *seconds = static_cast<std::uint64_t>(now);
  return kOsSuccess;
}

int OsWriteOutput(const char* text, std::uint32_t size) {
  OS_FAULT_POINT(OsCall::WriteOutput);
  for (std::uint32_t written = 0; written < size;) {
    const ssize_t result = write(STDOUT_FILENO, text + written, size - written);
    if (result < 0) {
      if (errno == EINTR) {
        continue;
      }
      return errno == EBADF ? kOsInvalidParameter : kGeneralFailure;
    }
    written += static_cast<std::uint32_t>(result);
  }
  return kOsSuccess;
}

int OsResizeMemory(void** block, std::size_t size) {
  OS_FAULT_POINT(OsCall::ResizeMemory);
  void* const resized = std::realloc(*block, size);
  if (resized == nullptr) {
    return kOsNotEnoughMemory;
  }
  *block = resized;
  return kOsSuccess;
}

int OsFreeMemory(void* block) {
  OS_FAULT_POINT(OsCall::FreeMemory);
  std::free(block);
  return kOsSuccess;
}
