#include "platform/posix/store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <string>
#include <utility>

#include "platform/platform.h"

namespace {

// A file replaced this many times while one read was under way is given up on.
constexpr int kReadAttempts = 16;

// An appended change: kChangeBegin, the length of its records in decimal, a blank, the CRC-32 of
// the records in eight lowercase hex digits, a line end, the records, kChangeEnd and a line end,
// in one write. To any other reader both frame lines are comments.
constexpr std::string_view kChangeBegin = ";runrelease change ";
constexpr std::string_view kChangeEnd = ";runrelease end";
constexpr std::size_t kChangeLengthDigits = 9;
constexpr std::size_t kChecksumDigits = 8;
// Appended changes may grow as large as the rest of the file, and at least this large, before a
// change rewrites the file; each byte then costs a bounded share of the rewrites.
constexpr std::size_t kAppendedFloorBytes = std::size_t{64} * 1024;
// The last bytes of the text read before, which must still be in the file for a read to take only
// what was appended after them.
constexpr std::size_t kCheckedTailBytes = 4096;
// A change waits for the store lock at most kStoreLockWaitMilliseconds, and a process's changes
// together at most kStoreLockBudgetMilliseconds; after that a change takes the lock only when it is
// free. A change holds the lock for milliseconds, so a wait that runs out means a stuck holder. The
// budget still lets a take whose write ran out wait in full for each of the three keys its rollback
// removes (5 s + 3 x 5 s), while a removal of thousands of keys behind a stuck holder ends.
constexpr long kStoreLockWaitMilliseconds = 5000;
constexpr long kStoreLockBudgetMilliseconds = 20000;
constexpr long kLockPollMilliseconds = 10;
// As many links as the system itself follows in one path.
constexpr int kMostLinks = 40;

// Where in the file the store's text ends and its appended changes begin, and whether a change
// rewrites the file to put the text before them in canonical form rather than append.
struct Layout {
  std::size_t committed = 0;
  std::size_t appendedFrom = 0;
  bool rewriteForForm = false;
};

struct Cache {
  std::string path;
  bool loaded = false;
  bool valid = true;
  struct stat state {};
  // Held open so that the cached file's inode cannot be reused by a later file; -1 for no file.
  int fd = -1;
  RegKey root;
  Layout layout;
  // The last kCheckedTailBytes of the committed text.
  std::string tail;
};

Cache cache;
std::mutex cacheMutex;

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  FileDescriptor(FileDescriptor&&) = delete;
  FileDescriptor& operator=(FileDescriptor&&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) {
      close(fd_);
    }
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

int ErrorFromErrno(int error) {
  switch (error) {
    case ENOENT:
      return kOsFileNotFound;
    case ENOTDIR:
    case ELOOP:
      return kOsPathNotFound;
    case EACCES:
    case EPERM:
    case EROFS:
      return kOsAccessDenied;
    case ENOMEM:
      return kOsOutOfMemory;
    case ENXIO:
      return kOsBadDatabase;
    default:
      return kOsRegistryIoFailed;
  }
}

bool SameFile(const struct stat& left, const struct stat& right) {
  return left.st_dev == right.st_dev && left.st_ino == right.st_ino && left.st_size == right.st_size &&
         left.st_mtim.tv_sec == right.st_mtim.tv_sec && left.st_mtim.tv_nsec == right.st_mtim.tv_nsec &&
         left.st_ctim.tv_sec == right.st_ctim.tv_sec && left.st_ctim.tv_nsec == right.st_ctim.tv_nsec;
}

bool SameInode(const struct stat& left, const struct stat& right) {
  return left.st_dev == right.st_dev && left.st_ino == right.st_ino;
}

std::string Directory(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    return ".";
  }
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string BaseName(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string RealPath(const std::string& path) {
  char* real = realpath(path.c_str(), nullptr);
  if (real == nullptr) {
    return {};
  }
  std::string resolved(real);
  std::free(real);
  return resolved;
}

// The file that path names, with every link followed, even to a file not made yet, so that the
// lock and every rewrite act on the file itself and a link stays a link.
int ResolvePath(std::string path, std::string* resolved) {
  for (int link = 0; link < kMostLinks; ++link) {
    *resolved = RealPath(path);
    if (!resolved->empty()) {
      return kOsSuccess;
    }
    char target[PATH_MAX];
    const ssize_t length = readlink(path.c_str(), target, sizeof target - 1);
    if (length < 0) {
      const std::string folder = RealPath(Directory(path));
      *resolved = folder.empty() ? path : (folder == "/" ? "" : folder) + "/" + BaseName(path);
      return kOsSuccess;
    }
    const std::string next(target, static_cast<std::size_t>(length));
    path = next[0] == '/' ? next : Directory(path).append(1, '/').append(next);
  }
  return kOsPathNotFound;
}

void Drop() {
  if (cache.fd >= 0) {
    close(cache.fd);
  }
  cache.fd = -1;
  cache.loaded = false;
  cache.root = RegKey();
}

void KeepTail(std::string_view committedEnd) {
  cache.tail = committedEnd.substr(committedEnd.size() - std::min(committedEnd.size(), kCheckedTailBytes));
}

// committedText is the store's text as read, or at least its last kCheckedTailBytes.
void Keep(int fd, const struct stat& state, bool valid, RegKey root, const Layout& layout,
          std::string_view committedText) {
  Drop();
  cache.fd = fd;
  cache.state = state;
  cache.valid = valid;
  cache.root = std::move(root);
  cache.layout = layout;
  KeepTail(committedText);
  cache.loaded = true;
}

std::uint32_t Checksum(std::string_view bytes) {
  std::uint32_t crc = 0xFFFFFFFFU;
  for (const char c : bytes) {
    crc ^= static_cast<unsigned char>(c);
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc >> 1) ^ (0xEDB88320U & (0U - (crc & 1U)));
    }
  }
  return ~crc;
}

bool IsAll(std::string_view text, const char* allowed) {
  return text.find_first_not_of(allowed) == std::string_view::npos;
}

// A whole begin line without its line end: *length and *checksum are the ones it declares.
bool ParseBeginLine(std::string_view line, std::size_t* length, std::uint32_t* checksum) {
  if (line.substr(0, kChangeBegin.size()) != kChangeBegin) {
    return false;
  }
  line.remove_prefix(kChangeBegin.size());
  const std::size_t blank = line.find(' ');
  const std::string_view digits = line.substr(0, blank);
  const std::string_view hex = blank == std::string_view::npos ? std::string_view() : line.substr(blank + 1);
  if (digits.empty() || digits.size() > kChangeLengthDigits || digits[0] == '0' || !IsAll(digits, "0123456789") ||
      hex.size() != kChecksumDigits || !IsAll(hex, "0123456789abcdef")) {
    return false;
  }
  *length = std::stoul(std::string(digits));
  *checksum = static_cast<std::uint32_t>(std::stoul(std::string(hex), nullptr, 16));
  return true;
}

// Whether rest, what follows a begin line up to the file's last byte that is not zero, can be what
// a crash left of the one write that appended the change it declares: a beginning of its records
// and end line. The store's records are one key line and at most one value under it, whose lines
// but the last end in a backslash; so any other line, or records that are all there but do not
// check out, is text written after the cut, and the store is refused rather than lose it.
bool IsCutChange(std::string_view rest, std::size_t length, std::uint32_t checksum) {
  if (rest.size() >= length) {
    const std::string_view after = rest.substr(length);
    return Checksum(rest.substr(0, length)) == checksum && kChangeEnd.substr(0, after.size()) == after;
  }
  std::size_t lineEnd = rest.find('\n');
  if (!rest.empty() && rest[0] != '[') {
    return false;
  }
  if (lineEnd == std::string_view::npos) {
    return true;
  }
  if (rest[lineEnd - 1] != ']') {
    return false;
  }
  for (std::size_t at = lineEnd + 1; (lineEnd = rest.find('\n', at)) != std::string_view::npos; at = lineEnd + 1) {
    if (lineEnd == at || rest[lineEnd - 1] != '\\') {
      return false;
    }
  }
  return true;
}

enum class FrameKind {
  // Not a change: other text, read as REGEDIT4.
  None,
  // A change that checks out.
  Whole,
  // An append that a crash cut short: no part of the store.
  CutShort,
  // A change that does not check out: the store is refused.
  Broken,
};

struct Frame {
  FrameKind kind = FrameKind::None;
  std::string_view records;
  // Where the text after the frame starts.
  std::size_t next = 0;
};

// What the line at `at` of text starts. Only an append can be cut short, and it is the file's end
// that cuts it: its begin line is cut, or the file ends before the frame's declared end without
// an end line anywhere after its begin line, or what follows is bytes a crash left zero. No person
// writes a NUL into a store, and a change that was edited keeps its end line.
Frame ReadFrame(std::string_view text, std::size_t at) {
  Frame frame;
  const std::size_t lineEnd = text.find('\n', at);
  // The first line is the header: no change is ever appended to a file without one.
  if (at == 0) {
    return frame;
  }
  if (lineEnd == std::string_view::npos) {
    std::string_view line = text.substr(at);
    line = line.substr(0, line.find_last_not_of('\0') + 1);
    const bool cutBegin = line.size() <= kChangeBegin.size() ? kChangeBegin.substr(0, line.size()) == line
                                                             : line.substr(0, kChangeBegin.size()) == kChangeBegin;
    frame.kind = cutBegin && at < text.size() ? FrameKind::CutShort : FrameKind::None;
    return frame;
  }
  std::size_t length = 0;
  std::uint32_t checksum = 0;
  if (!ParseBeginLine(text.substr(at, lineEnd - at), &length, &checksum)) {
    return frame;
  }
  const std::size_t recordsAt = lineEnd + 1;
  const std::size_t endLineAt = recordsAt + length;
  const std::size_t frameEnd = endLineAt + kChangeEnd.size();
  // Bytes a crash left zero can only be the file's last ones, and they follow the begin line's end.
  const std::size_t written = text.find_last_not_of('\0') + 1;
  if (frameEnd > written) {
    const bool endLineWritten = text.find(std::string("\n").append(kChangeEnd), lineEnd) != std::string_view::npos;
    const bool cut = !endLineWritten && IsCutChange(text.substr(recordsAt, written - recordsAt), length, checksum);
    frame.kind = cut ? FrameKind::CutShort : FrameKind::Broken;
    return frame;
  }
  frame.records = text.substr(recordsAt, length);
  const bool ended =
      text.substr(endLineAt, kChangeEnd.size()) == kChangeEnd && (frameEnd == written || text[frameEnd] == '\n');
  frame.kind = ended && Checksum(frame.records) == checksum ? FrameKind::Whole : FrameKind::Broken;
  frame.next = frameEnd == written ? frameEnd : frameEnd + 1;
  return frame;
}

// How much of a store file's text is the store, and where its first appended change begins (the
// text's size when there is none); false when a change in it does not check out.
bool SplitStoreText(std::string_view text, std::size_t* committed, std::size_t* firstChange) {
  *firstChange = std::string_view::npos;
  for (std::size_t at = 0; at < text.size();) {
    const Frame frame = ReadFrame(text, at);
    switch (frame.kind) {
      case FrameKind::Whole:
        *firstChange = std::min(*firstChange, at);
        at = frame.next;
        break;
      case FrameKind::CutShort:
        *committed = at;
        *firstChange = std::min(*firstChange, at);
        return true;
      case FrameKind::Broken:
        return false;
      case FrameKind::None:
        at = std::min(text.find('\n', at), text.size() - 1) + 1;
        break;
    }
  }
  *committed = text.size();
  *firstChange = std::min(*firstChange, text.size());
  return true;
}

// Applies a store file's committed text to root, as any reader of the file would, and finds its
// layout; false when it is not valid.
bool ParseStore(std::string_view text, RegKey* root, Layout* layout) {
  if (!SplitStoreText(text, &layout->committed, &layout->appendedFrom)) {
    return false;
  }
  text = text.substr(0, layout->committed);
  if (!ApplyRegistryText(text, root)) {
    return false;
  }
  // A rewrite makes every other process read the file whole again, outside the locks but still at
  // a cost that grows with the file. So only a file as small as the appended changes may grow
  // anyway is put in canonical form at its first change; a larger one another tool wrote is
  // appended to as it is, until its appended changes outgrow it.
  const std::string_view before = text.substr(0, layout->appendedFrom);
  if (before.size() <= kAppendedFloorBytes) {
    RegKey beforeTree;
    const RegKey* canonicalOf = root;
    if (before.size() != text.size()) {
      canonicalOf = ApplyRegistryText(before, &beforeTree) ? &beforeTree : nullptr;
    }
    layout->rewriteForForm = canonicalOf == nullptr || FormatRegistryText(*canonicalOf) != before;
  }
  return true;
}

int ReadAt(int fd, std::size_t offset, std::size_t size, std::string* text) {
  text->resize(size);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t got = pread(fd, &(*text)[done], size - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      return ErrorFromErrno(errno);
    }
    if (got == 0) {
      break;
    }
    done += static_cast<std::size_t>(got);
  }
  text->resize(done);
  return kOsSuccess;
}

int Status() { return cache.valid ? kOsSuccess : kOsBadDatabase; }

// Whether the file as found now may be the cached one with text appended: the same inode, grown
// or cut back no further than the committed text. A file whose size did not change, yet whose
// times did, was written in place, and only a whole read tells what changed.
bool MayHaveOnlyGrown(const struct stat& now) {
  return cache.loaded && cache.valid && cache.fd >= 0 && SameInode(now, cache.state) && !cache.tail.empty() &&
         cache.tail.back() == '\n' && static_cast<std::size_t>(now.st_size) >= cache.layout.committed &&
         now.st_size != cache.state.st_size;
}

// Brings the cache up to date by reading only what was appended to the cached file since, when
// that is all that changed: the file may only have grown, its cached last bytes are still in
// place, and after them are only whole changes (or one cut short). False when the file must be
// read whole.
bool ReadAppended(int fd, const struct stat& now) {
  const Layout& layout = cache.layout;
  const std::size_t from = layout.committed - cache.tail.size();
  if (!MayHaveOnlyGrown(now)) {
    return false;
  }
  std::string text;
  if (ReadAt(fd, from, static_cast<std::size_t>(now.st_size) - from, &text) != kOsSuccess ||
      text.size() != static_cast<std::size_t>(now.st_size) - from ||
      text.compare(0, cache.tail.size(), cache.tail) != 0) {
    return false;
  }
  std::size_t at = cache.tail.size();
  while (at < text.size()) {
    const Frame frame = ReadFrame(text, at);
    if (frame.kind == FrameKind::CutShort) {
      break;
    }
    if (frame.kind != FrameKind::Whole || !ApplyRegistryRecords(frame.records, &cache.root)) {
      // The whole read decides; the tree may hold some of the changes, so it goes.
      Drop();
      return false;
    }
    at = frame.next;
  }
  cache.state = now;
  cache.layout.committed = from + at;
  KeepTail(std::string_view(text).substr(0, at));
  return true;
}

// What a refresh may read: anything, or only what was appended since the cache was read.
enum class ReadScope { Any, Appended };
// Refresh's answer when the scope is Appended and the file must be read whole; never a call's.
constexpr int kWholeReadDue = -1;

// Makes the cache hold the store as it is now.
int Refresh(ReadScope scope = ReadScope::Any) {
  std::string path;
  if (const int result = StoreResolvedPath(&path)) {
    return result;
  }
  if (cache.path != path) {
    Drop();
    cache.path = path;
  }
  struct stat now {};
  if (cache.loaded && cache.fd >= 0 && stat(path.c_str(), &now) == 0 && SameFile(now, cache.state)) {
    return Status();
  }
  for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
    // Not blocking, so that a FIFO or a device is refused rather than waited on.
    FileDescriptor file(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (file.get() < 0) {
      if (errno != ENOENT && errno != ENOTDIR) {
        return ErrorFromErrno(errno);
      }
      if (!cache.loaded || cache.fd >= 0) {
        Keep(-1, {}, true, RegKey(), Layout{}, {});
      }
      return kOsSuccess;
    }
    struct stat before {};
    struct stat after {};
    if (fstat(file.get(), &before) != 0) {
      return ErrorFromErrno(errno);
    }
    if (!S_ISREG(before.st_mode)) {
      return kOsBadDatabase;
    }
    if (cache.loaded && cache.fd >= 0 && SameFile(before, cache.state)) {
      return Status();
    }
    if (ReadAppended(file.get(), before)) {
      return Status();
    }
    if (scope == ReadScope::Appended) {
      return kWholeReadDue;
    }
    std::string text;
    if (const int result = ReadAt(file.get(), 0, static_cast<std::size_t>(before.st_size), &text)) {
      return result;
    }
    if (fstat(file.get(), &after) != 0) {
      return ErrorFromErrno(errno);
    }
    // A file that only grew meanwhile was read as it was before: its cached state is that one,
    // so the next call reads what came after. One written in place meanwhile is read again.
    const bool grew = SameInode(before, after) && after.st_size > before.st_size;
    if (!(grew || SameFile(before, after)) || text.size() != static_cast<std::size_t>(before.st_size)) {
      continue;
    }
    RegKey root;
    Layout layout;
    const bool valid = ParseStore(text, &root, &layout);
    Keep(file.release(), before, valid, valid ? std::move(root) : RegKey(), layout,
         std::string_view(text).substr(0, layout.committed));
    return Status();
  }
  return kOsRegistryIoFailed;
}

int SyncDirectory(const std::string& directory) {
  FileDescriptor folder(open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0 || fsync(folder.get()) != 0) {
    return ErrorFromErrno(errno);
  }
  return kOsSuccess;
}

// Creates directory and its missing parents, each made durable in its own parent.
int MakeDirectories(const std::string& directory) {
  struct stat state {};
  if (stat(directory.c_str(), &state) == 0) {
    return S_ISDIR(state.st_mode) ? kOsSuccess : kOsPathNotFound;
  }
  const std::string parent = Directory(directory);
  if (parent != directory) {
    if (const int result = MakeDirectories(parent)) {
      return result;
    }
  }
  if (mkdir(directory.c_str(), 0755) != 0 && errno != EEXIST) {
    return ErrorFromErrno(errno);
  }
  return SyncDirectory(parent);
}

void SleepMilliseconds(long milliseconds) {
  timespec pause{0, milliseconds * 1000000L};
  while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
  }
}

// Who a lock file beside the store belongs to and the mode it has: those who may write the store,
// and nobody else, may open it, so nobody else can hold or block its locks.
struct LockFileOwner {
  uid_t uid;
  gid_t gid;
  mode_t mode;
};

LockFileOwner LockFileOwnerOfStore() {
  if (cache.fd < 0) {
    return {geteuid(), getegid(), S_IRUSR | S_IWUSR};
  }
  mode_t mode = S_IRUSR | S_IWUSR;
  if ((cache.state.st_mode & S_IWGRP) != 0) {
    mode |= S_IRGRP | S_IWGRP;
  }
  if ((cache.state.st_mode & S_IWOTH) != 0) {
    mode |= S_IROTH | S_IWOTH;
  }
  return {cache.state.st_uid, cache.state.st_gid, mode};
}

// Gives a lock file of the store's owner the store's group, when the group may open it, and the
// owner's mode; the group's bits go first, so that no other group ever gets them.
int FitLockFile(int fd, const struct stat& state, const LockFileOwner& owner) {
  constexpr mode_t kGroupBits = S_IRWXG;
  mode_t mode = state.st_mode & 07777;
  if ((owner.mode & kGroupBits) != 0 && state.st_gid != owner.gid) {
    if ((mode & kGroupBits) != 0 && fchmod(fd, mode & ~kGroupBits) != 0) {
      return kOsAccessDenied;
    }
    mode &= ~kGroupBits;
    if (fchown(fd, static_cast<uid_t>(-1), owner.gid) != 0) {
      return kOsAccessDenied;
    }
  }
  return mode == owner.mode || fchmod(fd, owner.mode) == 0 ? kOsSuccess : kOsAccessDenied;
}

constexpr int kOsFileExists = 80;

// Makes the lock file under a name of its own, gives it its owner and mode, and only then puts it
// at path, never over a file there: no other process ever sees it half set up. kOsFileExists when
// another process made one meanwhile.
int MakeLockFile(const std::string& path, const LockFileOwner& owner, int* fd) {
  // Only root may give a file away, and the store's owner would refuse a lock file of anyone else.
  if (geteuid() != 0 && geteuid() != owner.uid) {
    return kOsAccessDenied;
  }
  std::string temp = path + ".XXXXXX";
  FileDescriptor made(mkostemp(temp.data(), O_CLOEXEC));
  if (made.get() < 0) {
    return ErrorFromErrno(errno);
  }
  struct stat state {};
  int result = kOsSuccess;
  if ((geteuid() == 0 && fchown(made.get(), owner.uid, owner.gid) != 0) || fstat(made.get(), &state) != 0) {
    result = ErrorFromErrno(errno);
  }
  if (result == kOsSuccess) {
    result = FitLockFile(made.get(), state, owner);
  }
  if (result == kOsSuccess && renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
    result = errno == EEXIST ? kOsFileExists : ErrorFromErrno(errno);
  }
  if (result != kOsSuccess) {
    unlink(temp.c_str());
    return result;
  }
  *fd = made.release();
  return kOsSuccess;
}

// A lock file may be made by one process while another finds it missing, at most this many times.
constexpr int kLockFileAttempts = 4;

// The store is read first, so that a refused store gets no lock file beside it. A file at the
// lock's name that is not a lock file of the store's owner is refused, never replaced: processes
// may hold a lock on the file that is there, and a new file at the name would let another process
// lock it at the same time.
int OpenLockFile(const std::string& suffix, int* fd) {
  if (const int result = Refresh()) {
    return result;
  }
  if (const int result = MakeDirectories(Directory(cache.path))) {
    return result;
  }
  const std::string path = cache.path + suffix;
  const LockFileOwner owner = LockFileOwnerOfStore();
  for (int attempt = 0; attempt < kLockFileAttempts; ++attempt) {
    // Not blocking, so that a FIFO is refused rather than waited on; a link is not followed.
    FileDescriptor opened(open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (opened.get() < 0 && errno == ENOENT) {
      const int made = MakeLockFile(path, owner, fd);
      if (made == kOsFileExists) {
        continue;
      }
      return made;
    }
    if (opened.get() < 0) {
      // A link (ELOOP) or a socket (ENXIO) at the name.
      return errno == ELOOP || errno == ENXIO ? kOsAccessDenied : ErrorFromErrno(errno);
    }
    struct stat state {};
    if (fstat(opened.get(), &state) != 0) {
      return ErrorFromErrno(errno);
    }
    if (!S_ISREG(state.st_mode) || state.st_nlink != 1) {
      return kOsAccessDenied;
    }
    // Root's own lock file beside a store that has since changed hands is given to its owner, as
    // root makes one; only root can have made it.
    if (state.st_uid != owner.uid &&
        (state.st_uid != 0 || geteuid() != 0 || fchmod(opened.get(), S_IRUSR | S_IWUSR) != 0 ||
         fchown(opened.get(), owner.uid, owner.gid) != 0 || fstat(opened.get(), &state) != 0)) {
      return kOsAccessDenied;
    }
    if (const int result = FitLockFile(opened.get(), state, owner)) {
      return result;
    }
    *fd = opened.release();
    return kOsSuccess;
  }
  return kOsRegistryIoFailed;
}

int LockStore(int* lock) {
  int fd = -1;
  if (const int result = OpenLockFile(".lock", &fd)) {
    return result;
  }
  FileDescriptor opened(fd);
  static long budgetLeft = kStoreLockBudgetMilliseconds;
  const long allowed = std::min(budgetLeft, kStoreLockWaitMilliseconds);
  long wait = allowed;
  const int result = LockWithin(opened.get(), &wait);
  budgetLeft -= allowed - std::max(wait, 0L);
  if (result != kOsSuccess) {
    return result;
  }
  *lock = opened.release();
  return kOsSuccess;
}

int WriteAll(int fd, const std::string& text, std::size_t offset) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t wrote = pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(offset + done));
    if (wrote < 0 && errno == EINTR) {
      continue;
    }
    if (wrote < 0) {
      return ErrorFromErrno(errno);
    }
    done += static_cast<std::size_t>(wrote);
  }
  return kOsSuccess;
}

// Replaces the store with the cached tree, keeping the file's owner, group and mode. Only the
// registry is written: comments and layout of a file a person wrote do not survive, its keys and
// values do exactly.
int WriteStore() {
  const std::string text = FormatRegistryText(cache.root);
  // One temp name is enough, as only the holder of the lock writes; a killed writer's is replaced.
  const std::string temp = cache.path + ".tmp";
  if (unlink(temp.c_str()) != 0 && errno != ENOENT) {
    return ErrorFromErrno(errno);
  }
  const bool existed = cache.fd >= 0;
  const mode_t mode = existed ? (cache.state.st_mode & 07777) : 0644;
  FileDescriptor file(open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (file.get() < 0) {
    return ErrorFromErrno(errno);
  }
  int result = WriteAll(file.get(), text, 0);
  // Only root may give a file away: another user who may replace the file becomes its owner.
  const bool keepOwner = existed && geteuid() == 0;
  if (result == kOsSuccess && keepOwner && fchown(file.get(), cache.state.st_uid, cache.state.st_gid) != 0) {
    result = ErrorFromErrno(errno);
  }
  if (result == kOsSuccess &&
      (fchmod(file.get(), mode) != 0 || fdatasync(file.get()) != 0 || rename(temp.c_str(), cache.path.c_str()) != 0)) {
    result = ErrorFromErrno(errno);
  }
  if (result != kOsSuccess) {
    unlink(temp.c_str());
    return result;
  }
  struct stat state {};
  if (fstat(file.get(), &state) != 0) {
    return ErrorFromErrno(errno);
  }
  RegKey root = std::move(cache.root);
  Keep(file.release(), state, true, std::move(root), Layout{text.size(), text.size(), false}, text);
  return SyncDirectory(Directory(cache.path));
}

// Whether a change may be appended at all: to a file that holds a store.
bool CanAppend() { return cache.fd >= 0 && cache.layout.committed > 0; }

bool FitsAppended(std::size_t changeSize) {
  const Layout& layout = cache.layout;
  return CanAppend() && !layout.rewriteForForm &&
         layout.committed - layout.appendedFrom + changeSize <= std::max(layout.appendedFrom, kAppendedFloorBytes);
}

std::string FramedChange(const std::string& records) {
  char checksum[kChecksumDigits + 1];
  (void)std::snprintf(checksum, sizeof checksum, "%08x", static_cast<unsigned>(Checksum(records)));
  std::string change(kChangeBegin);
  change.append(std::to_string(records.size())).append(1, ' ').append(checksum).append(1, '\n');
  change += records;
  change.append(kChangeEnd).append(1, '\n');
  return change;
}

// Appends one framed change to the cached file, durably, on a line of its own. What a change cut
// short left after the committed text goes first; a failed append is cut off again, and readers
// never count it.
int AppendChange(const std::string& framed) {
  FileDescriptor file(open(cache.path.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (file.get() < 0) {
    return ErrorFromErrno(errno);
  }
  struct stat state {};
  if (fstat(file.get(), &state) != 0) {
    return ErrorFromErrno(errno);
  }
  if (!SameInode(state, cache.state)) {
    return kOsRegistryIoFailed;
  }
  const std::string change = cache.tail.back() == '\n' ? framed : "\n" + framed;
  const std::size_t committed = cache.layout.committed;
  int result = kOsSuccess;
  if (static_cast<std::size_t>(state.st_size) != committed &&
      ftruncate(file.get(), static_cast<off_t>(committed)) != 0) {
    result = ErrorFromErrno(errno);
  }
  if (result == kOsSuccess) {
    result = WriteAll(file.get(), change, committed);
  }
  if (result == kOsSuccess && (fdatasync(file.get()) != 0 || fstat(file.get(), &state) != 0)) {
    result = ErrorFromErrno(errno);
  }
  if (result != kOsSuccess) {
    (void)ftruncate(file.get(), static_cast<off_t>(committed));
    return result;
  }
  cache.state = state;
  cache.layout.committed += change.size();
  KeepTail(cache.tail + change);
  return kOsSuccess;
}

// Writes the changed cached tree: appended as records when it can and they fit, else by a rewrite.
// A file that cannot be written in place is replaced, and a folder that takes no new file is
// appended to even past the bound, so a change fails only when the store can take it neither way.
int Commit(const std::string& records) {
  const std::string framed = records.empty() ? std::string() : FramedChange(records);
  if (!framed.empty() && FitsAppended(framed.size())) {
    const int appended = AppendChange(framed);
    return appended == kOsAccessDenied ? WriteStore() : appended;
  }
  const int rewritten = WriteStore();
  return rewritten == kOsAccessDenied && !framed.empty() && CanAppend() ? AppendChange(framed) : rewritten;
}

}  // namespace

int LockWithin(int fd, long* milliseconds) {
  while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) {
      return ErrorFromErrno(errno);
    }
    if (*milliseconds <= 0) {
      return kOsWaitTimeout;
    }
    SleepMilliseconds(kLockPollMilliseconds);
    *milliseconds -= kLockPollMilliseconds;
  }
  return kOsSuccess;
}

std::string StorePath() {
  const char* named = std::getenv("RUNRELEASE_REGISTRY");
  if (named != nullptr && *named != '\0') {
    return named;
  }
  const char* state = std::getenv("XDG_STATE_HOME");
  if (state != nullptr && *state == '/') {
    return std::string(state) + "/runrelease/registry.reg";
  }
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') {
    return std::string(home) + "/.local/state/runrelease/registry.reg";
  }
  return {};
}

int StoreVisit(const std::function<int(const RegKey&)>& visit) {
  const std::lock_guard<std::mutex> guard(cacheMutex);
  try {
    if (const int result = Refresh()) {
      return result;
    }
    return visit(cache.root);
  } catch (const std::exception&) {
    Drop();
    return kOsOutOfMemory;
  }
}

int StoreChange(const std::function<int(RegKey*, std::string*)>& change) {
  const std::lock_guard<std::mutex> guard(cacheMutex);
  try {
    int lockFd = -1;
    const int locked = LockStore(&lockFd);
    const FileDescriptor lock(lockFd);
    if (locked != kOsSuccess) {
      return locked;
    }
    if (const int result = Refresh()) {
      return result;
    }
    std::string records;
    if (const int result = change(&cache.root, &records)) {
      return result;
    }
    const int result = Commit(records);
    if (result != kOsSuccess) {
      // The tree holds a change the file may lack; the next call reads the file again.
      Drop();
    }
    return result;
  } catch (const std::exception&) {
    Drop();
    return kOsOutOfMemory;
  }
}

int StoreImport(std::string_view regText) {
  return StoreChange([regText](RegKey* root, std::string* /*records*/) {
    return ApplyRegistryText(regText, root) ? kOsSuccess : kOsBadDatabase;
  });
}

int StoreExport(std::string* regText) {
  return StoreVisit([regText](const RegKey& root) {
    *regText = FormatRegistryText(root);
    return kOsSuccess;
  });
}

bool StoreCommittedLength(std::string_view text, std::size_t* length) {
  std::size_t firstChange = 0;
  return SplitStoreText(text, length, &firstChange);
}

bool StoreCatchUp() {
  const std::lock_guard<std::mutex> guard(cacheMutex);
  try {
    return Refresh(ReadScope::Appended) != kWholeReadDue;
  } catch (const std::exception&) {
    Drop();
    return true;
  }
}

int StoreOpenLockFile(const std::string& suffix, int* fd) {
  const std::lock_guard<std::mutex> guard(cacheMutex);
  try {
    return OpenLockFile(suffix, fd);
  } catch (const std::exception&) {
    Drop();
    return kOsOutOfMemory;
  }
}

int StoreResolvedPath(std::string* path) {
  const std::string name = StorePath();
  return name.empty() ? kOsPathNotFound : ResolvePath(name, path);
}
