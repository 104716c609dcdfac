// Two products made from examples/nsis/product.nsi, installed silently and removed the way
// Windows runs an uninstall entry: the line read from the registry, started as it stands and
// waited for. Beside them, the two ways an NSIS uninstaller started through runrelease keeps
// its hold. The registry is read in each view explicitly, whatever this program's own bitness.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>

#include "e2e/scenario.h"
#include "support/win32.h"

namespace fs = std::filesystem;

namespace {

constexpr REGSAM kView32 = KEY_WOW64_32KEY;
constexpr REGSAM kView64 = KEY_WOW64_64KEY;
constexpr const char* kSharedKey = "Software\\Norvo\\Common";
constexpr const char* kMakerKey = "Software\\Norvo";
constexpr const char* kUninstallRoot = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
constexpr const char* kAbsent = "(absent)";
// The 64-bit view holds its own count, which no step may change.
constexpr const char* kOtherViewCount = "7";
// How long a relocated uninstaller's copy gets to finish on its own.
constexpr auto kCopyFinishes = std::chrono::seconds(60);

std::string UninstallKey(const std::string& product) { return std::string(kUninstallRoot) + "\\Norvo " + product; }

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

std::string ReadString(REGSAM view, const std::string& key, const char* value) {
  HKEY opened = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_QUERY_VALUE | view, &opened) != ERROR_SUCCESS) {
    return kAbsent;
  }
  char data[4096] = {};
  DWORD size = sizeof data - 1;
  DWORD type = 0;
  const LONG result = RegQueryValueExA(opened, value, nullptr, &type, reinterpret_cast<BYTE*>(data), &size);
  RegCloseKey(opened);
  if (result != ERROR_SUCCESS || type != REG_SZ) {
    return kAbsent;
  }
  return std::string(data);
}

bool KeyExists(REGSAM view, const std::string& key) {
  HKEY opened = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ | view, &opened) != ERROR_SUCCESS) {
    return false;
  }
  RegCloseKey(opened);
  return true;
}

void DeleteTree(REGSAM view, const std::string& parent, const std::string& name) {
  HKEY opened = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, parent.c_str(), 0, KEY_ALL_ACCESS | view, &opened) == ERROR_SUCCESS) {
    RegDeleteTreeA(opened, name.c_str());
    RegCloseKey(opened);
  }
}

bool WriteString(REGSAM view, const std::string& key, const char* value, const std::string& text) {
  HKEY created = nullptr;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS | view, nullptr, &created,
                      nullptr) != ERROR_SUCCESS) {
    return false;
  }
  const LONG result = RegSetValueExA(created, value, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                                     static_cast<DWORD>(text.size()) + 1);
  RegCloseKey(created);
  return result == ERROR_SUCCESS;
}

std::string Lowered(std::string text) {
  for (char& letter : text) {
    letter = static_cast<char>(std::tolower(static_cast<unsigned char>(letter)));
  }
  return text;
}

// The files and folders that Windows removes at the next restart, one per line.
std::string PendingRemovals() {
  HKEY opened = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "System\\CurrentControlSet\\Control\\Session Manager", 0, KEY_QUERY_VALUE,
                    &opened) != ERROR_SUCCESS) {
    return "";
  }
  DWORD size = 0;
  std::string names;
  if (RegQueryValueExA(opened, "PendingFileRenameOperations", nullptr, nullptr, nullptr, &size) == ERROR_SUCCESS) {
    names.resize(size);
    if (RegQueryValueExA(opened, "PendingFileRenameOperations", nullptr, nullptr, reinterpret_cast<BYTE*>(names.data()),
                         &size) != ERROR_SUCCESS) {
      names.clear();
    }
    names.resize(std::min<std::size_t>(size, names.size()));
  }
  RegCloseKey(opened);
  std::replace(names.begin(), names.end(), '\0', '\n');
  return names;
}

struct ProgramRun {
  int started = -1;  // 0 when the program was started and waited for
  int exitCode = -1;
  long long milliseconds = 0;
};

ProgramRun RunLine(const std::string& commandLine) {
  ProgramRun run;
  const auto start = std::chrono::steady_clock::now();
  run.started = TestRunCommandLine(nullptr, commandLine, &run.exitCode);
  run.milliseconds =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  return run;
}

bool WaitUntilGone(const fs::path& path) {
  const auto deadline = std::chrono::steady_clock::now() + kCopyFinishes;
  while (fs::exists(path)) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

class NsisProducts : public testing::Test {
 protected:
  void SetUp() override {
    ClearRegistry();
    ASSERT_TRUE(WriteString(kView64, kSharedKey, "LockCount", kOtherViewCount));
    folder_ = MakeScenarioFolder("rrnsis");
  }

  void TearDown() override {
    ClearRegistry();
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }

  static void ClearRegistry() {
    for (const REGSAM view : {kView32, kView64}) {
      DeleteTree(view, "Software", "Norvo");
      for (const char* product : {"Alpha", "Beta"}) {
        DeleteTree(view, kUninstallRoot, std::string("Norvo ") + product);
      }
    }
  }

  // A folder as a user may pick it, with blanks and parentheses.
  fs::path InstallFolder(const std::string& name) const { return folder_ / "Program Files (x86)" / "Norvo" / name; }

  static ProgramRun Install(const std::string& product, const fs::path& folder) {
    return RunLine(Quoted(ProgramPath(Lowered("norvo-" + product + "-setup"))) + " /S /D=" + folder.string());
  }

  static std::string Count() { return ReadString(kView32, kSharedKey, "LockCount"); }

  static void ExpectOtherViewUntouched() {
    EXPECT_EQ(ReadString(kView64, kSharedKey, "LockCount"), kOtherViewCount);
    for (const char* product : {"Alpha", "Beta"}) {
      EXPECT_FALSE(KeyExists(kView64, UninstallKey(product))) << product;
    }
  }

  static void ExpectInstalled(const std::string& product, const fs::path& folder) {
    for (const char* file : {"app.dat", "notes.txt", "uninstall.exe", "runrelease.exe"}) {
      EXPECT_TRUE(fs::exists(folder / file)) << product << ": " << file;
    }
    EXPECT_NE(ReadString(kView32, UninstallKey(product), "UninstallString"), kAbsent) << product;
  }

  // The product's files and Uninstall entry are gone. The uninstaller and the runrelease.exe
  // that waited for it were running, which on Windows keeps them until the next restart.
  static void ExpectRemoved(const std::string& product, const fs::path& folder) {
    for (const char* file : {"app.dat", "notes.txt"}) {
      EXPECT_FALSE(fs::exists(folder / file)) << product << ": " << file;
    }
    EXPECT_FALSE(KeyExists(kView32, UninstallKey(product))) << product;
    const std::string pending = Lowered(PendingRemovals());
    std::error_code ignored;
    for (const auto& left : fs::directory_iterator(folder, ignored)) {
      EXPECT_NE(pending.find(Lowered(left.path().string())), std::string::npos)
          << product << ": left and not removed at the next restart: " << left.path();
    }
    if (fs::exists(folder)) {
      EXPECT_NE(pending.find(Lowered(folder.string())), std::string::npos) << product << ": the folder stays";
    }
  }

  // Runs the product's uninstall entry as Windows does: the line as read, started and waited for.
  static ProgramRun RunUninstallEntry(const std::string& product) {
    const ProgramRun run = RunLine(ReadString(kView32, UninstallKey(product), "UninstallString"));
    EXPECT_EQ(run.started, 0) << product;
    EXPECT_EQ(run.exitCode, 1) << product;
    return run;
  }

  // Runs the product's NSIS uninstaller through its runrelease.exe, with arguments before the
  // watched-file switch, as a first try without cmd.exe would.
  static ProgramRun RunUninstallerDirectly(const fs::path& folder, const std::string& arguments) {
    const ProgramRun run =
        RunLine(Quoted((folder / "runrelease.exe").string()) + " " + Quoted((folder / "uninstall.exe").string()) + " " +
                arguments + " -f" + Quoted((folder / "app.dat").string()));
    EXPECT_EQ(run.started, 0);
    return run;
  }

  fs::path folder_;
};

TEST_F(NsisProducts, EachUninstallEntryReleasesOneHoldAndTheLastRemovesTheKeys) {
  const fs::path alpha = InstallFolder("Alpha");
  const fs::path beta = InstallFolder("Beta");
  const ProgramRun first = Install("Alpha", alpha);
  ASSERT_EQ(first.started, 0);
  EXPECT_EQ(first.exitCode, 0);
  EXPECT_EQ(Count(), "1");
  // Installing again over the product takes no second hold.
  EXPECT_EQ(Install("Alpha", alpha).exitCode, 0);
  EXPECT_EQ(Count(), "1");
  EXPECT_EQ(Install("Beta", beta).exitCode, 0);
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

// NSIS's uninstaller copies itself to the temporary folder, starts the copy and ends: runrelease
// probes again before the copy has removed anything.
TEST_F(NsisProducts, RelocatingUninstallerKeepsTheHold) {
  const fs::path alpha = InstallFolder("Alpha");
  ASSERT_EQ(Install("Alpha", alpha).exitCode, 0);
  const ProgramRun run = RunUninstallerDirectly(alpha, "/S");
  EXPECT_TRUE(WaitUntilGone(alpha / "app.dat")) << "the uninstaller's copy did not finish the uninstall";
  EXPECT_EQ(Count(), "1") << "the relocating uninstaller was waited for: the guide's cmd.exe line is no longer needed";
  std::cout << "the relocating uninstaller was waited for " << run.milliseconds << " ms\n";
  // The copy is done with the folder before the next test reuses the registry.
  EXPECT_TRUE(WaitUntilGone(alpha / "uninstall.exe"));
}

// NSIS takes everything after _?= to the end of the line as the install folder, the watched-file
// switch included: the folder does not exist and nothing is removed.
TEST_F(NsisProducts, RunInPlaceSwitchBeforeTheWatchedFileRemovesNothing) {
  const fs::path alpha = InstallFolder("Alpha");
  ASSERT_EQ(Install("Alpha", alpha).exitCode, 0);
  RunUninstallerDirectly(alpha, "/S _?=" + alpha.string());
  EXPECT_TRUE(fs::exists(alpha / "app.dat")) << "_?= before the switch now removes the product";
  ExpectInstalled("Alpha", alpha);
  EXPECT_EQ(Count(), "1");
}

// A dash would move the watched path; cmd.exe, which the uninstall entry starts, would read & and
// ^ and expand %PATH%: the installer refuses such a folder before writing anything.
TEST_F(NsisProducts, InstallerRefusesAFolderTheUninstallEntryCannotCarry) {
  for (const char* name : {"Norvo-Alpha", "Tom & Jerry", "a^b", "50%PATH%"}) {
    const fs::path refused = InstallFolder(name);
    const ProgramRun run = Install("Alpha", refused);
    ASSERT_EQ(run.started, 0) << name;
    EXPECT_EQ(run.exitCode, 2) << name;
    EXPECT_FALSE(fs::exists(refused)) << name;
    EXPECT_EQ(Count(), kAbsent) << name;
    EXPECT_FALSE(KeyExists(kView32, UninstallKey("Alpha"))) << name;
  }
}

}  // namespace
