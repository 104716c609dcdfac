// Two products made from examples/nsis/product.nsi, installed silently and removed the way
// Windows runs an uninstall entry: the line read from the registry in UTF-16, started as it
// stands and waited for, through a product's life. Beside them, the two ways an NSIS uninstaller
// started through runrelease keeps its hold.
#include <windows.h>

#include <sddl.h>
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "e2e/scenario.h"
#include "support/testsupport.h"
#include "support/win32.h"
#include "win32/products.h"

namespace fs = std::filesystem;

namespace {

std::string UninstallKey(const std::string& product) { return std::string(kUninstallRoot) + "\\Norvo " + product; }

std::optional<std::wstring> UninstallString(const std::string& product) {
  return ReadText(kView32, UninstallKey(product), L"UninstallString");
}

// Gives the key the access that an SDDL text grants; its owner may always change that.
bool SetKeyAccess(REGSAM view, const std::string& key, const char* sddl) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl, SDDL_REVISION_1, &descriptor, nullptr)) {
    return false;
  }
  HKEY opened = nullptr;
  LONG result = RegOpenKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, WRITE_DAC | view, &opened);
  if (result == ERROR_SUCCESS) {
    result = RegSetKeySecurity(opened, DACL_SECURITY_INFORMATION, descriptor);
    RegCloseKey(opened);
  }
  LocalFree(descriptor);
  return result == ERROR_SUCCESS;
}

class NsisProducts : public ProductTest {
 protected:
  void Forget() override {
    for (const REGSAM view : {kView32, kView64}) {
      for (const char* product : {"Alpha", "Beta"}) {
        DeleteTree(view, kUninstallRoot, std::string("Norvo ") + product);
      }
    }
  }

  // A folder as a user may pick it, with blanks and parentheses.
  fs::path InstallFolder(const std::string& name) const { return folder_ / "Program Files (x86)" / "Norvo" / name; }

  static std::string Count() { return ReadCount(kView32); }

  static void ExpectOtherViewUntouched() {
    EXPECT_EQ(ReadCount(kView64), kOtherViewCount);
    for (const char* product : {"Alpha", "Beta"}) {
      EXPECT_FALSE(KeyExists(kView64, UninstallKey(product))) << product;
    }
  }

  static void ExpectInstalled(const std::string& product, const fs::path& folder) {
    for (const char* file : {"app.dat", "notes.txt", "uninstall.exe"}) {
      EXPECT_TRUE(fs::exists(folder / file)) << product << ": " << file;
    }
    EXPECT_TRUE(fs::exists(HelperFolder() / "runrelease.exe")) << product;
    EXPECT_TRUE(UninstallString(product)) << product;
  }

  // The product's folder and Uninstall entry are gone at once, and nothing is left for the next
  // restart to remove, which would remove the files of a product installed there meanwhile. The
  // maker's helpers stay for the other products.
  static void ExpectRemoved(const std::string& product, const fs::path& folder) {
    EXPECT_FALSE(fs::exists(folder)) << product;
    EXPECT_FALSE(KeyExists(kView32, UninstallKey(product))) << product;
    EXPECT_EQ(Lowered(PendingRenames()).find(Lowered(folder.wstring())), std::wstring::npos) << product;
    EXPECT_TRUE(fs::exists(HelperFolder() / "runrelease.exe")) << product;
  }

  static ProgramRun RunUninstallEntry(const std::string& product) { return ::RunUninstallEntry(UninstallKey(product)); }

  // Runs the product's NSIS uninstaller through runrelease.exe, with arguments before the
  // watched-file switch, as a first try without cmd.exe would.
  static ProgramRun RunUninstallerDirectly(const fs::path& folder, const std::wstring& arguments) {
    const ProgramRun run = RunLine(Quoted(HelperFolder() / "runrelease.exe") + L" " + Quoted(folder / "uninstall.exe") +
                                   L" " + arguments + L" -f" + Quoted(folder / "app.dat"));
    EXPECT_EQ(run.started, 0);
    return run;
  }
};

TEST_F(NsisProducts, EachUninstallEntryReleasesOneHoldAndTheLastRemovesTheKeys) {
  const fs::path alpha = InstallFolder("Alpha");
  const fs::path beta = InstallFolder("Beta");
  const ProgramRun first = InstallNsisProduct("Alpha", alpha);
  ASSERT_EQ(first.started, 0);
  EXPECT_EQ(first.exitCode, 0);
  EXPECT_EQ(Count(), "1");
  // Installing again over the product takes no second hold.
  EXPECT_EQ(InstallNsisProduct("Alpha", alpha).exitCode, 0);
  EXPECT_EQ(Count(), "1");
  EXPECT_EQ(InstallNsisProduct("Beta", beta).exitCode, 0);
  EXPECT_EQ(Count(), "2");
  ExpectInstalled("Alpha", alpha);
  ExpectInstalled("Beta", beta);
  ExpectOtherViewUntouched();

  const ProgramRun alphaRemoved = RunUninstallEntry("Alpha");
  EXPECT_EQ(Count(), "1");
  ExpectRemoved("Alpha", alpha);
  ExpectInstalled("Beta", beta);
  ExpectOtherViewUntouched();

  const ProgramRun betaRemoved = RunUninstallEntry("Beta");
  ExpectRemoved("Beta", beta);
  EXPECT_FALSE(KeyExists(kView32, kSharedKey));
  EXPECT_FALSE(KeyExists(kView32, kMakerKey));
  ExpectOtherViewUntouched();

  std::cout << "uninstall entries took " << alphaRemoved.milliseconds << " ms (Alpha) and " << betaRemoved.milliseconds
            << " ms (Beta)\n";
}

// A user who starts an entry twice, as a double click in the list of programs may, removes the
// product once: one hold is released, and the other product keeps its own.
TEST_F(NsisProducts, EntryStartedTwiceAtOnceReleasesOneHold) {
  const fs::path alpha = InstallFolder("Alpha");
  const fs::path beta = InstallFolder("Beta");
  ASSERT_EQ(InstallNsisProduct("Alpha", alpha).exitCode, 0);
  ASSERT_EQ(InstallNsisProduct("Beta", beta).exitCode, 0);
  ASSERT_EQ(Count(), "2");

  const std::optional<std::wstring> entry = UninstallString("Alpha");
  ASSERT_TRUE(entry);
  ProgramRun runs[2];
  std::thread second([&] { runs[1] = RunLine(*entry); });
  runs[0] = RunLine(*entry);
  second.join();
  for (const ProgramRun& run : runs) {
    EXPECT_EQ(run.started, 0);
    EXPECT_EQ(run.exitCode, 1);
  }
  EXPECT_FALSE(fs::exists(alpha / "app.dat"));
  EXPECT_FALSE(KeyExists(kView32, UninstallKey("Alpha")));
  EXPECT_EQ(Count(), "1") << "both runs of one entry released a hold";
  ExpectInstalled("Beta", beta);
}

// Removed and installed again before the machine restarts, the product must come through the
// restart whole: the restart must undo nothing the second install wrote.
TEST_F(NsisProducts, ReinstalledBeforeARestartKeepsItsFilesAndReleasesItsHold) {
  const fs::path alpha = InstallFolder("Alpha");
  ASSERT_EQ(InstallNsisProduct("Alpha", alpha).exitCode, 0);
  EXPECT_EQ(Count(), "1");
  RunUninstallEntry("Alpha");
  EXPECT_EQ(Count(), kAbsent);
  ASSERT_EQ(InstallNsisProduct("Alpha", alpha).exitCode, 0);
  EXPECT_EQ(Count(), "1");

  ASSERT_TRUE(Restart());

  ExpectInstalled("Alpha", alpha);
  EXPECT_EQ(Count(), "1");
  RunUninstallEntry("Alpha");
  EXPECT_EQ(Count(), kAbsent);
  EXPECT_FALSE(KeyExists(kView32, kMakerKey));
  ExpectRemoved("Alpha", alpha);
}

// A product is installed in one folder at a time, so no hold is ever left without its entry:
// installed again, it goes to the folder it is in, whatever the letter case, and another folder
// is refused until it is uninstalled.
TEST_F(NsisProducts, SecondFolderIsRefusedWhileTheProductIsInstalled) {
  const fs::path alpha = InstallFolder("Alpha");
  const fs::path alpha2 = InstallFolder("Alpha2");
  ASSERT_EQ(InstallNsisProduct("Alpha", alpha).exitCode, 0);
  EXPECT_EQ(Count(), "1");
  const ProgramRun second = InstallNsisProduct("Alpha", alpha2);
  ASSERT_EQ(second.started, 0);
  EXPECT_EQ(second.exitCode, 2);
  EXPECT_FALSE(fs::exists(alpha2));
  EXPECT_EQ(Count(), "1");
  EXPECT_EQ(RunLine(SilentNsisInstall("Alpha")).exitCode, 0);
  EXPECT_EQ(InstallNsisProduct("Alpha", Lowered(alpha.wstring())).exitCode, 0);
  EXPECT_EQ(Count(), "1");
  ExpectInstalled("Alpha", alpha);
  EXPECT_FALSE(fs::exists(alpha2));

  RunUninstallEntry("Alpha");
  EXPECT_EQ(Count(), kAbsent);
  ExpectRemoved("Alpha", alpha);
  ASSERT_EQ(InstallNsisProduct("Alpha", alpha2).exitCode, 0);
  EXPECT_EQ(Count(), "1");
  RunUninstallEntry("Alpha");
  EXPECT_EQ(Count(), kAbsent);
  ExpectRemoved("Alpha", alpha2);
}

// A hold the installer cannot take, here on a shared key that lets everyone read it only, stops
// the install: no watched file, no Uninstall entry, none of the product's files, the count as it
// was.
// takehold refuses a count that holds no number, one of a number type, and a key it may not
// write; the install then stops and leaves the count exactly as it was.
TEST_F(NsisProducts, InstallWhoseHoldIsRefusedLeavesNoTrace) {
  using std::string_literals::operator""s;
  const struct {
    const char* name;
    DWORD type;
    std::string bytes;
    const char* access;  // the shared key's access list during the install, or nullptr
  } cases[] = {
      {"a count that holds no number", REG_SZ, "many\0"s, nullptr},
      {"DWORD 49, whose bytes spell \"1\"", REG_DWORD, "1\0\0\0"s, nullptr},
      {"a key everyone may only read", REG_SZ, "3\0"s, "D:P(A;;KR;;;WD)"},
  };
  for (const auto& refused : cases) {
    SCOPED_TRACE(refused.name);
    ASSERT_TRUE(WriteValue(kView32, kSharedKey, "LockCount", refused.type, refused.bytes));
    if (refused.access != nullptr) {
      ASSERT_TRUE(SetKeyAccess(kView32, kSharedKey, refused.access));
    }
    const fs::path alpha = InstallFolder("Alpha");
    const ProgramRun run = InstallNsisProduct("Alpha", alpha);
    ASSERT_TRUE(SetKeyAccess(kView32, kSharedKey, "D:P(A;;KA;;;WD)"));
    ASSERT_EQ(run.started, 0);
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_FALSE(fs::exists(alpha));
    EXPECT_FALSE(KeyExists(kView32, UninstallKey("Alpha")));
    const std::optional<std::pair<DWORD, std::string>> after = ReadValue(kView32, kSharedKey, "LockCount");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->first, refused.type);
    EXPECT_EQ(after->second, refused.bytes);
  }
}

// Counts that other installers wrote, as runrelease reads them: an install takes one hold on
// them and its entry gives it back, so the count comes back as runrelease read it before.
TEST_F(NsisProducts, CountTextsComeBackAsReleasesReadThem) {
  const struct {
    const char* before;
    const char* installed;
    const char* removed;
  } cases[] = {
      {" +4 holds", "5", "4"},
      {"010", "11", "10"},
      {" 4", "5", "4"},
  };
  for (const auto& count : cases) {
    SCOPED_TRACE(count.before);
    ASSERT_TRUE(WriteString(kView32, kSharedKey, "LockCount", count.before));
    const fs::path alpha = InstallFolder("Alpha");
    ASSERT_EQ(InstallNsisProduct("Alpha", alpha).exitCode, 0);
    EXPECT_EQ(Count(), count.installed);
    RunUninstallEntry("Alpha");
    EXPECT_EQ(Count(), count.removed);
    ExpectRemoved("Alpha", alpha);
  }
  ExpectOtherViewUntouched();
}

// An uninstall that stops part way, here on a file another program holds open, keeps the watched
// file, the Uninstall entry and the uninstaller it runs, so the entry can be run again.
TEST_F(NsisProducts, UninstallThatStopsPartWayCanBeRunAgain) {
  const fs::path alpha = InstallFolder("Alpha");
  ASSERT_EQ(InstallNsisProduct("Alpha", alpha).exitCode, 0);
  const int held = TestHoldFile((alpha / "notes.txt").string());
  ASSERT_GE(held, 0);
  RunUninstallEntry("Alpha");
  TestFreeFile(held);
  EXPECT_EQ(Count(), "1");
  ExpectInstalled("Alpha", alpha);

  RunUninstallEntry("Alpha");
  EXPECT_EQ(Count(), kAbsent);
  ExpectRemoved("Alpha", alpha);
}

// An uninstaller that crashed, or was ended, exits with a code that cmd reads as below 0: the
// entry's cmd keeps it and the folder, as for any failed uninstall, and the entry can be run
// again once the real uninstaller is back.
TEST_F(NsisProducts, UninstallerThatEndsWithAnyCodeButZeroIsKept) {
  const fs::path alpha = InstallFolder("Alpha");
  ASSERT_EQ(InstallNsisProduct("Alpha", alpha).exitCode, 0);
  const fs::path uninstaller = alpha / "uninstall.exe";
  const fs::path real = folder_ / "real-uninstall.exe";
  fs::copy_file(uninstaller, real);
  // Removed first: this libstdc++ refuses to copy over an existing file under Wine.
  fs::remove(uninstaller);
  fs::copy_file(ProgramPath("exit_code_child"), uninstaller);
  const std::string standIn = FileBytes(uninstaller);
  for (const char* code : {"0xC0000005", "0xC000013A", "2"}) {
    std::ofstream(alpha / "exit-code.txt") << code;
    RunUninstallEntry("Alpha");
    EXPECT_TRUE(FileBytes(uninstaller) == standIn) << code << ": the entry removed the uninstaller";
    EXPECT_TRUE(fs::exists(alpha / "app.dat")) << code;
    EXPECT_TRUE(UninstallString("Alpha")) << code;
    EXPECT_EQ(Count(), "1") << code;
  }
  fs::remove(alpha / "exit-code.txt");
  fs::remove(uninstaller);
  fs::copy_file(real, uninstaller);
  RunUninstallEntry("Alpha");
  EXPECT_EQ(Count(), kAbsent);
  ExpectRemoved("Alpha", alpha);
}

// A folder that holds another installation's uninstaller or watched file is refused, and what is
// in it stays as it was: installed there, the product would overwrite the other's uninstaller, and
// take no hold of its own while the other's watched file was there. A watched file without an
// entry is what an install cut short leaves, with its hold, which is kept.
TEST_F(NsisProducts, FolderOfAnotherInstallationIsRefused) {
  const fs::path shared = InstallFolder("Shared");
  const struct {
    const char* what;
    const char* file;  // written by hand, or nullptr for Beta installed there
  } cases[] = {
      {"Beta installed there", nullptr},
      {"another maker's uninstall.exe", "uninstall.exe"},
      {"an app.dat without an entry", "app.dat"},
  };
  for (const auto& occupied : cases) {
    SCOPED_TRACE(occupied.what);
    ASSERT_TRUE(WriteString(kView32, kSharedKey, "LockCount", "1"));
    if (occupied.file == nullptr) {
      ASSERT_EQ(InstallNsisProduct("Beta", shared).exitCode, 0);
    } else {
      fs::create_directories(shared);
      std::ofstream(shared / occupied.file) << "another installation's";
    }
    const std::string count = Count();
    const std::string uninstaller = FileBytes(shared / "uninstall.exe");
    const std::string watched = FileBytes(shared / "app.dat");

    const ProgramRun run = InstallNsisProduct("Alpha", shared);
    ASSERT_EQ(run.started, 0);
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_FALSE(KeyExists(kView32, UninstallKey("Alpha")));
    EXPECT_EQ(Count(), count);
    EXPECT_TRUE(FileBytes(shared / "uninstall.exe") == uninstaller) << "the other uninstaller was overwritten";
    EXPECT_TRUE(FileBytes(shared / "app.dat") == watched) << "the other watched file was overwritten";

    if (occupied.file == nullptr) {
      RunUninstallEntry("Beta");
      EXPECT_EQ(Count(), "1");
      ExpectRemoved("Beta", shared);
    }
    std::error_code ignored;
    fs::remove_all(shared, ignored);
  }
  ASSERT_EQ(InstallNsisProduct("Alpha", shared).exitCode, 0);
  EXPECT_EQ(Count(), "2");
  RunUninstallEntry("Alpha");
  EXPECT_EQ(Count(), "1");
  ExpectRemoved("Alpha", shared);
}

// runrelease.exe in the helpers folder is replaced only by a newer version, whatever the files'
// dates: NSIS's SetOverwrite ifnewer would go by the date.
TEST_F(NsisProducts, HelperIsReplacedOnlyByANewerVersion) {
  for (const FoundHelper& found : kFoundHelpers) {
    SCOPED_TRACE(found.what);
    const std::string planted = PlantHelper(found);
    ASSERT_FALSE(planted.empty());
    const fs::path alpha = InstallFolder("Alpha");
    ASSERT_EQ(InstallNsisProduct("Alpha", alpha).exitCode, 0);
    ExpectHelperKeptOnlyIfNewer(found, planted);
    // A kept copy is the same program under another version: its entry releases the hold too.
    RunUninstallEntry("Alpha");
    EXPECT_EQ(Count(), kAbsent);
    ExpectRemoved("Alpha", alpha);
  }
}

// NSIS's uninstaller copies itself to the temporary folder, starts the copy and ends: runrelease
// probes again before the copy has removed anything.
TEST_F(NsisProducts, RelocatingUninstallerKeepsTheHold) {
  const fs::path alpha = InstallFolder("Alpha");
  ASSERT_EQ(InstallNsisProduct("Alpha", alpha).exitCode, 0);
  const ProgramRun run = RunUninstallerDirectly(alpha, L"/S");
  // The copy removes the watched file and, last, the Uninstall entry.
  EXPECT_TRUE(WaitUntil([] { return !UninstallString("Alpha"); })) << "the uninstaller's copy did not finish";
  EXPECT_FALSE(fs::exists(alpha / "app.dat"));
  EXPECT_EQ(Count(), "1") << "the relocating uninstaller was waited for: the guide's cmd.exe line is no longer needed";
  std::cout << "the relocating uninstaller was waited for " << run.milliseconds << " ms\n";
}

// NSIS takes everything after _?= to the end of the line as the install folder, the watched-file
// switch included: the folder does not exist and nothing is removed.
TEST_F(NsisProducts, RunInPlaceSwitchBeforeTheWatchedFileRemovesNothing) {
  const fs::path alpha = InstallFolder("Alpha");
  ASSERT_EQ(InstallNsisProduct("Alpha", alpha).exitCode, 0);
  RunUninstallerDirectly(alpha, L"/S _?=" + alpha.wstring());
  EXPECT_TRUE(fs::exists(alpha / "app.dat")) << "_?= before the switch now removes the product";
  ExpectInstalled("Alpha", alpha);
  EXPECT_EQ(Count(), "1");
}

// The ANSI code page that the folder cases are written for, which Wine takes for the C locale
// that the build gives the test.
constexpr UINT kCasesCodePage = 1252;
// NSIS cuts every string it makes to 1,023 characters and its NUL; an entry of this length at
// most is surely whole.
constexpr std::size_t kLongestEntry = 1022;

// runrelease reads its command line in the ANSI code page, and Windows maps a character the page
// lacks to a look-alike there: a folder that does not come back from the page unchanged, holds a
// dash (which would move the watched path) or a character cmd.exe reads (& ^ %), or makes an
// entry too long for NSIS to write whole, is refused before anything is written. Should an
// installer write an entry anyway, its run must not run a command taken from the folder's name.
TEST_F(NsisProducts, InstallerRefusesAFolderTheUninstallEntryCannotCarry) {
  ASSERT_EQ(GetACP(), kCasesCodePage);
  const fs::path parent = InstallFolder("Alpha").parent_path();
  // 240 characters: five of them in the entry make it longer than NSIS keeps, while app.dat's
  // path still fits runrelease's 258 bytes.
  const std::wstring tooLong(240 - parent.wstring().size() - 1, L'x');
  const struct {
    const char* what;
    std::wstring name;
  } cases[] = {
      {"a dash", L"Norvo-Alpha"},
      {"an ampersand", L"Tom & Jerry"},
      {"a caret", L"a^b"},
      {"percent signs", L"50%PATH%"},
      {"an Omega, which the page maps to O", L"\u03A9mega"},
      {"a fullwidth ampersand, which the page maps to &", L"x\uFF06md pwned"},
      {"a fullwidth hyphen-minus, which the page maps to -", L"a\uFF0Db"},
      {"a minus sign, which the page maps to -", L"a\u2212b"},
      {"a hyphen, which the page maps to -", L"a\u2010b"},
      {"fullwidth percent signs, which the page maps to %", L"50\uFF05PATH\uFF05"},
      {"a fullwidth circumflex, which the page maps to ^", L"a\uFF3Eb"},
      {"a folder whose entry NSIS would cut short", tooLong},
  };
  // The entry's cmd.exe would work in the folder that runrelease was started in: this one.
  const fs::path workingFolder = folder_ / "working";
  fs::create_directories(workingFolder);
  const fs::path testsFolder = fs::current_path();
  fs::current_path(workingFolder);
  for (const auto& refused : cases) {
    const fs::path folder = parent / refused.name;
    const ProgramRun run = InstallNsisProduct("Alpha", folder);
    if (UninstallString("Alpha")) {
      RunUninstallEntry("Alpha");
    }
    ASSERT_EQ(run.started, 0) << refused.what;
    EXPECT_EQ(run.exitCode, 2) << refused.what;
    EXPECT_FALSE(fs::exists(folder)) << refused.what;
    EXPECT_EQ(Count(), kAbsent) << refused.what;
    EXPECT_FALSE(KeyExists(kView32, UninstallKey("Alpha"))) << refused.what;
  }
  fs::current_path(testsFolder);
  const fs::path system = SystemFolder();
  for (const fs::path& place : {workingFolder, parent, testsFolder, system, system.root_path()}) {
    EXPECT_FALSE(fs::exists(place / "pwned")) << "a command taken from a folder name ran in " << place;
  }
}

// Folders that the ANSI code page carries install, and their entries release their holds: a name
// with a letter beyond ASCII that the page holds, and the longest folder whose entry NSIS writes
// whole.
TEST_F(NsisProducts, FolderTheCodePageCarriesInstallsAndReleasesItsHold) {
  ASSERT_EQ(GetACP(), kCasesCodePage);
  const auto installAndRelease = [](const fs::path& folder) {
    const ProgramRun run = InstallNsisProduct("Alpha", folder);
    EXPECT_EQ(run.started, 0) << folder.wstring().size();
    EXPECT_EQ(run.exitCode, 0) << folder.wstring().size();
    EXPECT_EQ(Count(), "1") << folder.wstring().size();
    ExpectInstalled("Alpha", folder);
    std::wstring entry = UninstallString("Alpha").value_or(L"");
    RunUninstallEntry("Alpha");
    EXPECT_EQ(Count(), kAbsent) << folder.wstring().size();
    ExpectRemoved("Alpha", folder);
    return entry;
  };
  const fs::path parent = InstallFolder("Alpha").parent_path();
  const std::wstring cafe = (parent / L"Caf\u00E9").wstring();
  const std::wstring entry = installAndRelease(cafe);
  std::size_t times = 0;
  for (std::size_t at = entry.find(cafe); at != std::wstring::npos; at = entry.find(cafe, at + 1)) {
    ++times;
  }
  ASSERT_GT(times, 0U) << "the entry does not name its folder";
  const std::size_t longest = (kLongestEntry - (entry.size() - times * cafe.size())) / times;
  installAndRelease(parent / std::wstring(longest - parent.wstring().size() - 1, L'x'));
}

}  // namespace

namespace {

// The exit code of a process whose console was closed, or that Ctrl+C ended.
constexpr UINT kClosedConsoleExit = 0xC000013A;

class NsisRoutes : public NsisProducts {
 protected:
  // Suspends or resumes every thread of a process.
  static void SetRunning(DWORD process, bool running) {
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    ASSERT_NE(snapshot, INVALID_HANDLE_VALUE);
    THREADENTRY32 thread{};
    thread.dwSize = sizeof thread;
    for (BOOL more = Thread32First(snapshot, &thread); more; more = Thread32Next(snapshot, &thread)) {
      if (thread.th32OwnerProcessID != process) {
        continue;
      }
      const HANDLE opened = OpenThread(THREAD_SUSPEND_RESUME, FALSE, thread.th32ThreadID);
      if (opened != nullptr) {
        if (running) {
          ResumeThread(opened);
        } else {
          SuspendThread(opened);
        }
        CloseHandle(opened);
      }
    }
    CloseHandle(snapshot);
  }

  static void EndProcess(DWORD id, UINT exitCode) {
    const HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, id);
    ASSERT_NE(process, nullptr) << GetLastError();
    TerminateProcess(process, exitCode);
    WaitForSingleObject(process, INFINITE);
    CloseHandle(process);
  }

  static void WaitForProcess(DWORD id) {
    const HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, id);
    if (process != nullptr) {
      WaitForSingleObject(process, INFINITE);
      CloseHandle(process);
    }
  }

  // The installer ended after its take and before its entry, as by the task manager or a lost
  // power: takehold is held at the release lock, the installer that waits for it is ended, and
  // then the take goes on.
  static void KillInstallAfterTake(const std::string& product, const fs::path& folder) {
    const fs::path locks = HelperFolder() / "Locks";
    fs::create_directories(locks);
    const HANDLE lock = CreateFileW((locks / "release.lock").c_str(), DELETE, 0, nullptr, CREATE_NEW,
                                    FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    ASSERT_NE(lock, INVALID_HANDLE_VALUE) << GetLastError();
    const std::optional<PROCESS_INFORMATION> installer =
        StartLine(SilentNsisInstall(product) + L" /D=" + folder.wstring());
    ASSERT_TRUE(installer);
    const bool taking = WaitUntil([] { return !ProcessesNamed(L"takehold.exe").empty(); });
    TerminateProcess(installer->hProcess, 1);
    WaitForSingleObject(installer->hProcess, INFINITE);
    CloseHandle(installer->hThread);
    CloseHandle(installer->hProcess);
    CloseHandle(lock);
    ASSERT_TRUE(taking) << "the installer never ran takehold";
    ASSERT_TRUE(WaitUntil([] { return ProcessesNamed(L"takehold.exe").empty(); }));
    EXPECT_TRUE(fs::exists(folder / "app.dat"));
    EXPECT_FALSE(UninstallString(product)) << "the installer was ended after it wrote its entry";
  }

  // The entry's console window closed while the uninstaller runs: the console's cmd.exe ends as a
  // closed console ends it, runrelease sees its child end with the watched file still there, and
  // the uninstaller, which cmd started and nothing ends, goes on. The uninstaller is held still
  // from its start until runrelease has ended, so that it cannot finish first.
  static void CloseConsoleMidUninstall(const std::string& product, const fs::path& folder) {
    const std::optional<std::wstring> entry = UninstallString(product);
    ASSERT_TRUE(entry);
    const std::optional<PROCESS_INFORMATION> run = StartLine(*entry);
    ASSERT_TRUE(run);
    DWORD uninstaller = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (uninstaller == 0 && std::chrono::steady_clock::now() < deadline) {
      for (const auto& [id, parent] : ProcessesNamed(L"uninstall.exe")) {
        SetRunning(id, false);
        uninstaller = id;
      }
    }
    DWORD console = 0;
    for (const auto& [id, parent] : ProcessesNamed(L"cmd.exe")) {
      console = parent == run->dwProcessId ? id : console;
    }
    if (console != 0) {
      EndProcess(console, kClosedConsoleExit);
    }
    WaitForSingleObject(run->hProcess, INFINITE);
    DWORD exitCode = 0;
    GetExitCodeProcess(run->hProcess, &exitCode);
    CloseHandle(run->hThread);
    CloseHandle(run->hProcess);
    ASSERT_NE(uninstaller, 0U) << "the entry never started the uninstaller";
    ASSERT_NE(console, 0U) << "runrelease's cmd.exe was not found";
    EXPECT_EQ(exitCode, 1U);
    EXPECT_TRUE(fs::exists(folder / "app.dat")) << "the uninstaller removed the watched file before its console closed";
    SetRunning(uninstaller, true);
    WaitForProcess(uninstaller);
    EXPECT_FALSE(fs::exists(folder / "app.dat")) << "the uninstaller did not go on";
    EXPECT_FALSE(UninstallString(product));
  }
};

// Every way the product leaves, and the count after each step, beside Beta and, in some routes,
// an anonymous hold of another installer. A product removed around its entry keeps its hold until
// reconciles have found it gone twice, a day apart: the test stands in for the day by moving the
// record's GoneSince mark back to 1970 through the registry, as LetADayPass says.
TEST_F(NsisRoutes, EveryRemovalRouteEndsWithTheCountOfTheProductsInstalled) {
  const fs::path alpha = InstallFolder("Alpha");
  const fs::path beta = InstallFolder("Beta");
  struct Step {
    const char* what;
    std::function<void()> act;
    const char* count;  // LockCount after the step
  };
  const Step installAlpha{"Alpha installed", [&] { EXPECT_EQ(InstallNsisProduct("Alpha", alpha).exitCode, 0); }, ""};
  const Step betaTakes{"Beta installed again: a take",
                       [&] {
                         std::string left;
                         std::error_code ignored;
                         for (const fs::directory_entry& file : fs::directory_iterator(beta, ignored)) {
                           left += " " + file.path().filename().string();
                         }
                         EXPECT_EQ(InstallNsisProduct("Beta", beta).exitCode, 0) << "in Beta's folder:" << left;
                       },
                       ""};
  const Step aDay{"a day passes", [] { LetADayPass("Norvo Alpha"); }, ""};
  const auto with = [](Step step, const char* count) {
    step.count = count;
    return step;
  };
  const auto reconciled = [](int exitCode, const char* shown, const char* count) {
    return Step{"holdcheck /reconcile", [exitCode, shown] { ReconcileWithHoldcheck(exitCode, shown); }, count};
  };
  const struct {
    const char* name;
    bool anonymous;  // another installer's hold, besides Beta's
    std::vector<Step> steps;
  } routes[] = {
      {"the uninstaller run directly with /S",
       false,
       {with(installAlpha, "2"),
        {"uninstall.exe /S",
         [&] {
           EXPECT_EQ(RunLine(Quoted(alpha / "uninstall.exe") + L" /S").started, 0);
           // It starts a copy of itself and ends; the copy removes the files, then the entry.
           EXPECT_TRUE(WaitUntil([] { return !UninstallString("Alpha"); }));
           EXPECT_FALSE(fs::exists(alpha / "app.dat"));
         },
         "2"},
        reconciled(1, "should have: 1, for 1 recorded holders still installed, 1 gone", "2"),
        with(aDay, "2"),
        with(betaTakes, "1")}},
      {"/S appended to the entry's line",
       true,
       {with(installAlpha, "3"),
        {"the entry and /S",
         [&] {
           const std::optional<std::wstring> entry = UninstallString("Alpha");
           ASSERT_TRUE(entry);
           EXPECT_EQ(RunLine(*entry + L" /S").exitCode, 1);
           ExpectRemoved("Alpha", alpha);
         },
         "3"},
        with(aDay, "3"),
        reconciled(0, "should have: 2, for 1 recorded holders still installed, 0 gone", "2")}},
      {"the installer ended after its take, and installed again",
       false,
       {{"the install ended after its take", [&] { KillInstallAfterTake("Alpha", alpha); }, "2"},
        reconciled(0, "should have: 2, for 2 recorded holders still installed, 0 gone", "2"),
        with(installAlpha, "2"),
        {"Alpha's entry", [] { RunUninstallEntry("Alpha"); }, "1"}}},
      {"the installer ended after its take, and its folder removed by hand",
       false,
       {{"the install ended after its take", [&] { KillInstallAfterTake("Alpha", alpha); }, "2"},
        {"the folder removed", [&] { fs::remove_all(alpha); }, "2"},
        with(betaTakes, "2"),
        with(aDay, "2"),
        {"Beta's entry", [] { RunUninstallEntry("Beta"); }, kAbsent}}},
      {"the entry's console closed while the uninstaller runs",
       false,
       {with(installAlpha, "2"),
        {"the console closed", [&] { CloseConsoleMidUninstall("Alpha", alpha); }, "2"},
        with(betaTakes, "2"),
        with(aDay, "2"),
        reconciled(0, "should have: 1, for 1 recorded holders still installed, 0 gone", "1")}},
      {"the watched file deleted by hand, the entry kept",
       true,
       {with(installAlpha, "3"),
        {"app.dat deleted", [&] { fs::remove(alpha / "app.dat"); }, "3"},
        with(betaTakes, "3"),
        {"Beta's entry", [] { RunUninstallEntry("Beta"); }, "2"},
        with(betaTakes, "3"),
        {"an old mark",
         [] {
           ASSERT_TRUE(WriteString(kView32, std::string(kSharedKey) + "\\Holders\\Norvo Alpha", "GoneSince", "1"));
         },
         "3"},
        reconciled(0, "should have: 3, for 2 recorded holders still installed, 0 gone", "3"),
        {"the mark cleared: its entry names the file", [] { EXPECT_EQ(HolderValue("Norvo Alpha", "GoneSince"), ""); },
         "3"},
        {"Alpha's entry", [] { RunUninstallEntry("Alpha"); }, "3"},
        with(aDay, "3"),
        reconciled(0, "should have: 2, for 1 recorded holders still installed, 0 gone", "2")}},
  };
  for (const auto& route : routes) {
    SCOPED_TRACE(route.name);
    std::cout << route.name << ":";
    if (route.anonymous) {
      ASSERT_TRUE(WriteString(kView32, kSharedKey, "LockCount", "1"));
    }
    ASSERT_EQ(InstallNsisProduct("Beta", beta).exitCode, 0);
    ASSERT_EQ(Count(), route.anonymous ? "2" : "1");
    for (const Step& step : route.steps) {
      step.act();
      EXPECT_EQ(Count(), step.count) << step.what;
      std::cout << " " << step.count << " (" << step.what << "),";
    }
    EXPECT_EQ(HolderValue("Norvo Alpha", "Path"), kAbsent) << "Alpha's hold was never given back";
    if (UninstallString("Beta")) {
      RunUninstallEntry("Beta");
    }
    const char* last = route.anonymous ? "1" : kAbsent;
    EXPECT_EQ(Count(), last) << "Beta's entry";
    EXPECT_EQ(KeyExists(kView32, kMakerKey), route.anonymous);
    if (route.anonymous) {
      ReconcileWithHoldcheck(0, "should have: 1, for 0 recorded holders still installed, 0 gone");
      EXPECT_EQ(Count(), "1") << "an anonymous hold was given back";
    }
    std::cout << " " << last << " (Beta's entry)\n";
    ExpectOtherViewUntouched();
    Forget();
    DeleteTree(kView32, "Software", "Norvo");
    std::error_code ignored;
    fs::remove_all(alpha.parent_path(), ignored);
  }
}

}  // namespace
