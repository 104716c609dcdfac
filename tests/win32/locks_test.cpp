// The locks as Windows sees them: files opened for sole use in a folder that only the system and
// the administrators may open. Named objects in Global\ under the names the locks once had, held
// by another process, delay no run; the folder and each lock file carry the lock DACL; no lock
// file outlives the run that held it, killed or not.
#include <windows.h>

#include <aclapi.h>
#include <shlobj.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/childruns.h"
#include "e2e/scenario.h"
#include "platform/platform.h"
#include "support/testsupport.h"

namespace fs = std::filesystem;

namespace {

fs::path LocksFolder() {
  wchar_t common[MAX_PATH] = {};
  EXPECT_EQ(SHGetFolderPathW(nullptr, CSIDL_PROGRAM_FILES_COMMONX86, nullptr, SHGFP_TYPE_CURRENT, common), S_OK);
  return fs::path(common) / "Norvo" / "Locks";
}

std::vector<std::string> LockFiles() {
  std::vector<std::string> names;
  std::error_code error;
  for (const fs::directory_entry& entry : fs::directory_iterator(LocksFolder(), error)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

// The file's volume and number as 8 and 16 lower-case hex digits joined by a dash.
std::string IdentityText(const std::string& path) {
  const HANDLE file = CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, 0, nullptr);
  BY_HANDLE_FILE_INFORMATION information{};
  EXPECT_TRUE(file != INVALID_HANDLE_VALUE && GetFileInformationByHandle(file, &information)) << path;
  CloseHandle(file);
  char text[32];
  static_cast<void>(std::snprintf(text, sizeof text, "%08lx-%08lx%08lx", information.dwVolumeSerialNumber,
                                  information.nFileIndexHigh, information.nFileIndexLow));
  return text;
}

// Wine keeps no DACL of a file: it turns the one a file is made with into the file's Unix mode, and
// answers with a DACL made from the mode, which allows the system, the owner, and everyone when
// others may read.
bool UnderWine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

struct Dacl {
  DWORD result = 0;
  bool isProtected = false;
  std::vector<ACCESS_ALLOWED_ACE*> entries;  // null for an entry of another type
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  Dacl() = default;
  ~Dacl() { LocalFree(descriptor); }
  Dacl(const Dacl&) = delete;
  Dacl& operator=(const Dacl&) = delete;
  Dacl(Dacl&&) = delete;
  Dacl& operator=(Dacl&&) = delete;
};

void ReadDacl(const fs::path& path, Dacl* read) {
  PACL dacl = nullptr;
  read->result = GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                       nullptr, &read->descriptor);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (read->result != 0 || !GetSecurityDescriptorControl(read->descriptor, &control, &revision)) {
    return;
  }
  read->isProtected = (control & SE_DACL_PROTECTED) != 0;
  for (DWORD index = 0; dacl != nullptr && index < dacl->AceCount; ++index) {
    void* entry = nullptr;
    GetAce(dacl, index, &entry);
    auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(entry);
    read->entries.push_back(ace != nullptr && ace->Header.AceType == ACCESS_ALLOWED_ACE_TYPE ? ace : nullptr);
  }
}

bool IsSid(ACCESS_ALLOWED_ACE* ace, WELL_KNOWN_SID_TYPE type) {
  return ace != nullptr && IsWellKnownSid(&ace->SidStart, type);
}

// Whether the DACL allows anything to everyone, the users or any user logged on.
bool OpensToUsers(const Dacl& dacl) {
  return std::any_of(dacl.entries.begin(), dacl.entries.end(), [](ACCESS_ALLOWED_ACE* ace) {
    return IsSid(ace, WinWorldSid) || IsSid(ace, WinBuiltinUsersSid) || IsSid(ace, WinAuthenticatedUserSid);
  });
}

// Expects path's DACL to be protected and to allow full access, inherited by files and folders,
// to LocalSystem and the administrators, and nothing else; under Wine, to allow users nothing.
void ExpectLockDacl(const fs::path& path) {
  constexpr ACCESS_MASK kFullAccess = FILE_ALL_ACCESS;
  Dacl dacl;
  ReadDacl(path, &dacl);
  ASSERT_EQ(dacl.result, 0U) << path;
  ASSERT_FALSE(dacl.entries.empty()) << path << ": no DACL, so everyone may open it";
  EXPECT_FALSE(OpensToUsers(dacl)) << path;
  if (UnderWine()) {
    return;
  }
  EXPECT_TRUE(dacl.isProtected) << path << ": the DACL takes what the folder above allows";
  const WELL_KNOWN_SID_TYPE expected[] = {WinLocalSystemSid, WinBuiltinAdministratorsSid};
  ASSERT_EQ(dacl.entries.size(), 2U) << path;
  for (std::size_t index = 0; index < 2; ++index) {
    ACCESS_ALLOWED_ACE* ace = dacl.entries[index];
    ASSERT_NE(ace, nullptr) << path << " entry " << index;
    EXPECT_EQ(ace->Header.AceFlags, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE) << path << " entry " << index;
    EXPECT_EQ(ace->Mask, kFullAccess) << path << " entry " << index;
    EXPECT_TRUE(IsSid(ace, expected[index])) << path << " entry " << index;
  }
}

// Runs program with tail: its exit code, or what kept it from starting or ending (the support
// ends a run after two minutes) plus 1000.
int RunProgram(const std::string& program, const std::string& tail) {
  int exitCode = 0;
  std::string output;
  const int result = TestRunProgram(ProgramPath(program), tail, &exitCode, &output);
  return result != 0 ? result + 1000 : exitCode;
}

class Locks : public ChildRuns {
 protected:
  Locks() : ChildRuns("rrlocks") {}
};

// A take and a release, with the old lock names held as another user could hold them: owned
// mutexes, which a waiter would wait for, and events, which a mutex of the same name cannot be.
TEST_F(Locks, NamedObjectsOfTheFormerLockNamesDelayNoRun) {
  enum class Kind { OwnedMutex, Event };
  const struct {
    const char* name;
    Kind kind;
  } cases[] = {{"owned mutexes", Kind::OwnedMutex}, {"events", Kind::Event}};
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    SeedCount(3);
    const std::string watched = WatchedFile("app.dat");
    const std::string names[] = {"Global\\RunReleaseSharedKey",
                                 "Global\\RunReleaseWatchedFile-" + IdentityText(watched)};
    std::vector<HANDLE> held;
    for (const std::string& name : names) {
      const HANDLE object = testCase.kind == Kind::OwnedMutex ? CreateMutexA(nullptr, TRUE, name.c_str())
                                                              : CreateEventA(nullptr, TRUE, FALSE, name.c_str());
      ASSERT_NE(object, nullptr) << name;
      held.push_back(object);
    }
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(RunProgram("takehold", ""), 0);
    EXPECT_EQ(RunProgram("runrelease", Tail("rm " + watched, watched)), 1);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(seconds, 10.0) << "a run waited, for a lock bound at 60 s";
    std::printf("%s held: a take and a release took %.2f s\n", testCase.name, seconds);
    ExpectCount(3);
    for (const HANDLE object : held) {
      CloseHandle(object);
    }
  }
}

// The locks folder is made by the first run that needs it, with the lock DACL of its own.
TEST_F(Locks, TheLocksFolderIsMadeWithAProtectedDaclOfTheSystemAndTheAdministrators) {
  const fs::path locks = LocksFolder();
  std::error_code error;
  fs::remove(locks, error);
  ASSERT_FALSE(fs::exists(locks)) << error.message();
  SeedCount(1);
  EXPECT_EQ(RunProgram("takehold", ""), 0);
  ASSERT_TRUE(fs::is_directory(locks));
  ExpectLockDacl(locks);
  // The maker's folder above keeps the security it inherits, which lets users read it.
  Dacl maker;
  ReadDacl(locks.parent_path(), &maker);
  EXPECT_EQ(maker.result, 0U);
  EXPECT_TRUE(OpensToUsers(maker));
}

// A lock file held for sole use by another administrator's process is waited for until it is let
// go, and then taken: the name and the sharing are what the programs take turns by.
TEST_F(Locks, ALockFileHeldElsewhereIsWaitedForUntilItIsLetGo) {
  constexpr auto kHeld = std::chrono::milliseconds(1500);
  const std::string watched = WatchedFile("app.dat");
  const struct {
    std::string lockFile;
    std::string program;
    std::string tail;
    int exitCode;
    int count;  // LockCount after the run, from 3
  } cases[] = {
      {"release.lock", "takehold", "", 0, 4},
      {"watch-" + IdentityText(watched) + ".lock", "runrelease", Tail("rm " + watched, watched), 1, 2},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.lockFile);
    SeedCount(3);
    ASSERT_EQ(RunProgram("takehold", ""), 0);  // makes the locks folder
    SeedCount(3);
    const HANDLE held = CreateFileW((LocksFolder() / testCase.lockFile).c_str(), DELETE, 0, nullptr, CREATE_NEW,
                                    FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE) << GetLastError();
    std::thread letGo([held, kHeld] {
      std::this_thread::sleep_for(kHeld);
      CloseHandle(held);
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(RunProgram(testCase.program, testCase.tail), testCase.exitCode);
    EXPECT_GE(std::chrono::steady_clock::now() - start, kHeld);
    letGo.join();
    ExpectCount(testCase.count);
  }
}

// A lock file that a stopped machine left behind, with no run holding it, delays nothing and goes
// with the next run that takes it.
TEST_F(Locks, ALockFileLeftBehindIsTakenAndRemoved) {
  SeedCount(1);
  ASSERT_EQ(RunProgram("takehold", ""), 0);
  std::ofstream(LocksFolder() / "release.lock") << "left";
  ASSERT_EQ(LockFiles(), std::vector<std::string>{"release.lock"});
  EXPECT_EQ(RunProgram("takehold", ""), 0);
  EXPECT_EQ(LockFiles(), std::vector<std::string>{});
  ExpectCount(3);
}

// The Common Files folder as the registry's 32-bit view holds it, which the locks are under.
class CommonFilesValue {
 public:
  CommonFilesValue() {
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion", 0,
                            KEY_QUERY_VALUE | KEY_SET_VALUE | KEY_WOW64_32KEY, &key_),
              0);
    DWORD size = sizeof saved_;
    EXPECT_EQ(RegQueryValueExW(key_, kName, nullptr, &savedType_, saved_, &size), 0);
    savedSize_ = size;
  }
  ~CommonFilesValue() {
    EXPECT_EQ(RegSetValueExW(key_, kName, 0, savedType_, saved_, savedSize_), 0);
    RegCloseKey(key_);
  }
  CommonFilesValue(const CommonFilesValue&) = delete;
  CommonFilesValue& operator=(const CommonFilesValue&) = delete;
  CommonFilesValue(CommonFilesValue&&) = delete;
  CommonFilesValue& operator=(CommonFilesValue&&) = delete;

  // Stores the bytes of text, without its NUL unless terminated.
  void Set(DWORD type, const std::wstring& text, bool terminated, bool oddSize = false) const {
    const DWORD size = static_cast<DWORD>((text.size() + (terminated ? 1 : 0)) * sizeof(wchar_t)) + (oddSize ? 1 : 0);
    EXPECT_EQ(RegSetValueExW(key_, kName, 0, type, reinterpret_cast<const BYTE*>(text.c_str()), size), 0);
  }
  void Remove() const { EXPECT_EQ(RegDeleteValueW(key_, kName), 0); }

 private:
  static constexpr const wchar_t* kName = L"CommonFilesDir";
  HKEY key_ = nullptr;
  DWORD savedType_ = 0;
  BYTE saved_[1024] = {};
  DWORD savedSize_ = 0;
};

// A Common Files value that names no folder from a drive's root is refused, not guessed at: the
// take is refused with the code, and nothing is made. One stored without its NUL, or with a
// closing backslash, names its folder.
TEST_F(Locks, TheCommonFilesFolderIsTakenAsStoredOrRefused) {
  const fs::path other = folder / "Common";
  const std::wstring otherText = other.wstring();
  const struct {
    const char* name;
    DWORD type;
    std::wstring text;
    bool terminated;
    bool oddSize;
    int exitCode;
  } cases[] = {
      {"stored without its NUL", REG_SZ, otherText, false, false, 0},
      {"with a closing backslash", REG_SZ, otherText + L"\\", true, false, 0},
      {"REG_EXPAND_SZ", REG_EXPAND_SZ, L"%ProgramFiles%\\Common Files", true, false, kOsBadPathname},
      {"REG_EXPAND_SZ of a whole path", REG_EXPAND_SZ, otherText, true, false, kOsBadPathname},
      {"a relative path", REG_SZ, L"Common Files", true, false, kOsBadPathname},
      {"a path from the drive's current folder", REG_SZ, L"C:Common Files", true, false, kOsBadPathname},
      {"empty", REG_SZ, L"", true, false, kOsBadPathname},
      {"an odd number of bytes", REG_SZ, otherText, true, true, kOsBadPathname},
      {"longer than MAX_PATH", REG_SZ, L"C:\\" + std::wstring(MAX_PATH, L'x'), true, false, kOsMoreData},
      {"missing", REG_NONE, L"", false, false, kOsFileNotFound},
  };
  const CommonFilesValue value;
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    fs::create_directory(other);
    SeedCount(1);
    if (testCase.type == REG_NONE) {
      value.Remove();
    } else {
      value.Set(testCase.type, testCase.text, testCase.terminated, testCase.oddSize);
    }
    EXPECT_EQ(RunProgram("takehold", ""), testCase.exitCode);
    ExpectCount(testCase.exitCode == 0 ? 2 : 1);
    EXPECT_EQ(fs::is_directory(other / "Norvo" / "Locks"), testCase.exitCode == 0);
    std::error_code ignored;
    fs::remove_all(other, ignored);
  }
}

// A lock file is there while its run holds it, named from the watched file's identity and with
// the lock DACL, and goes with the run: one that ends, and one that is killed.
TEST_F(Locks, NoLockFileOutlivesItsRun) {
  SeedCount(5);
  const std::string quick = WatchedFile("quick.dat");
  EXPECT_EQ(RunProgram("takehold", ""), 0);
  EXPECT_EQ(RunProgram("runrelease", Tail("rm " + quick, quick)), 1);
  EXPECT_EQ(LockFiles(), std::vector<std::string>{});

  const std::string watched = WatchedFile("app.dat");
  const std::string lockFile = "watch-" + IdentityText(watched) + ".lock";
  const int killed =
      TestStartProgram(ProgramPath("runrelease"), Tail(std::string("addkey ") + kStartedKey + " sleep 12000", watched));
  ASSERT_GE(killed, 0);
  ASSERT_TRUE(ChildStarted());
  EXPECT_EQ(LockFiles(), std::vector<std::string>{lockFile});
  ExpectLockDacl(LocksFolder() / lockFile);
  TestKillProgram(killed);
  EXPECT_EQ(LockFiles(), std::vector<std::string>{});
  EXPECT_EQ(RunProgram("runrelease", Tail("rm " + watched, watched)), 1);
  EXPECT_EQ(LockFiles(), std::vector<std::string>{});
  EXPECT_EQ(TestExportRegistry(),
            CanonicalOwnedTrees(std::string("[Software\\Norvo\\Common] \"LockCount\"=\"4\" [") + kStartedKey + "]"));
}

}  // namespace
