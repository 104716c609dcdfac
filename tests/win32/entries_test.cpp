// The uninstall entries as Windows keeps them: a holder whose entry still names its watched file,
// in either registry view, by any spelling of the path and in either command, keeps its hold
// however long its file has been missing; once the entry goes, its hold comes back a day after.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "e2e/childruns.h"
#include "e2e/scenario.h"
#include "holders/holders.h"
#include "support/testsupport.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kEntryKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\RunReleaseTest Alpha";
constexpr const char* kRecordKey = "Software\\Norvo\\Common\\Holders\\RunReleaseTest Alpha";

// The programs' own view is that of their bitness; the other is the other one.
REGSAM ViewFlag(bool otherView) {
  const bool programs32 = sizeof(void*) == 4;
  return programs32 != otherView ? KEY_WOW64_32KEY : KEY_WOW64_64KEY;
}

void SetValue(const char* keyPath, REGSAM view, const char* name, DWORD type, const std::string& text) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, keyPath, 0, nullptr, 0, KEY_SET_VALUE | view, nullptr, &key, nullptr),
            0)
      << keyPath;
  EXPECT_EQ(RegSetValueExA(key, name, 0, type, reinterpret_cast<const BYTE*>(text.c_str()),
                           static_cast<DWORD>(text.size() + 1)),
            0);
  RegCloseKey(key);
}

std::string GetValue(const char* keyPath, const char* name) {
  HKEY key = nullptr;
  char data[MAX_PATH] = {};
  DWORD size = sizeof data - 1;
  DWORD type = 0;
  const bool read = RegOpenKeyExA(HKEY_LOCAL_MACHINE, keyPath, 0, KEY_QUERY_VALUE | ViewFlag(false), &key) == 0 &&
                    RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(data), &size) == 0;
  RegCloseKey(key);
  return read && type == REG_SZ ? std::string(data) : "<missing>";
}

void RemoveEntry() {
  for (const bool otherView : {false, true}) {
    RegDeleteKeyExA(HKEY_LOCAL_MACHINE, kEntryKey, ViewFlag(otherView), 0);
  }
}

std::string ShortPath(const std::string& path) {
  char shortPath[MAX_PATH] = {};
  EXPECT_NE(GetShortPathNameA(path.c_str(), shortPath, MAX_PATH), 0U) << path;
  return shortPath;
}

class Entries : public ChildRuns {
 protected:
  Entries() : ChildRuns("rrentries") {}
  void TearDown() override {
    RemoveEntry();
    ChildRuns::TearDown();
  }

  static int Run(const std::string& program, const std::string& tail) {
    int exitCode = -1;
    std::string output;
    EXPECT_EQ(TestRunProgram(ProgramPath(program), tail, &exitCode, &output), 0) << program << " " << tail;
    return exitCode;
  }

  // A run that watches nothing: it releases nothing, and reconciles.
  void Reconcile() const { EXPECT_EQ(Run("runrelease", child), 1); }
};

TEST_F(Entries, AnEntryInEitherViewNamingTheFileByAnySpellingKeepsItsHolder) {
  const fs::path productFolder = folder / "Norvo Product Folder";
  struct Case {
    const char* name;
    bool otherView;
    const char* valueName;
    DWORD type;
    std::string spelling;  // of the watched path, made from the folder's
  };
  const std::string watched = (productFolder / "application.dat").string();
  fs::create_directories(productFolder);
  std::ofstream(watched) << "watched";
  const std::string shortFolder = ShortPath(productFolder.string());
  std::string forward = watched;
  for (char& byte : forward) {
    byte = byte == '\\' ? '/' : byte;
  }
  TestSetEnvironment("RUNRELEASE_TEST_PRODUCT", productFolder.string().c_str());
  const std::vector<Case> cases = {
      {"own view, UninstallString", false, "UninstallString", REG_SZ, watched},
      {"other view", true, "UninstallString", REG_SZ, watched},
      {"QuietUninstallString only, other view", true, "QuietUninstallString", REG_SZ, watched},
      {"short name of the folder", false, "UninstallString", REG_SZ, shortFolder + "\\application.dat"},
      {"forward slashes", true, "UninstallString", REG_SZ, forward},
      {"trailing dot and other letter case", false, "UninstallString", REG_SZ,
       watched.substr(0, watched.size() - 3) + "DAT."},
      {"an environment variable, REG_EXPAND_SZ", true, "UninstallString", REG_EXPAND_SZ,
       "%RUNRELEASE_TEST_PRODUCT%\\application.dat"},
  };
  for (const Case& test : cases) {
    std::ofstream(watched) << "watched";
    SeedCount(1);
    ASSERT_EQ(Run("takehold", "\"RunReleaseTest Alpha\" -h\"" + watched + "\""), 0) << test.name;
    RemoveEntry();
    SetValue(kEntryKey, ViewFlag(test.otherView), test.valueName, test.type,
             "\"" + ProgramPath("runrelease") + "\" \"" + child + "\" -h\"" + test.spelling + "\"");
    fs::remove(watched);
    SetValue(kRecordKey, ViewFlag(false), kHolderGoneSinceName, REG_SZ, "1");  // found gone long ago
    Reconcile();
    EXPECT_EQ(GetValue("Software\\Norvo\\Common", "LockCount"), "2") << test.name;
    EXPECT_EQ(GetValue(kRecordKey, kHolderGoneSinceName), "") << test.name;

    // The entry goes: found gone now, and given back a day after.
    RemoveEntry();
    Reconcile();
    EXPECT_EQ(GetValue("Software\\Norvo\\Common", "LockCount"), "2") << test.name;
    EXPECT_NE(GetValue(kRecordKey, kHolderGoneSinceName), "") << test.name;
    SetValue(kRecordKey, ViewFlag(false), kHolderGoneSinceName, REG_SZ, "1");
    Reconcile();
    EXPECT_EQ(GetValue("Software\\Norvo\\Common", "LockCount"), "1") << test.name;
    EXPECT_EQ(GetValue(kRecordKey, kHolderPathName), "<missing>") << test.name;
  }
  TestSetEnvironment("RUNRELEASE_TEST_PRODUCT", nullptr);
}

}  // namespace
