// The Windows backend's calls for paths, volumes, the other registry view, the environment, the
// time and the output, against the system itself, with its own calls for what is expected.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/fault.h"
#include "platform/platform.h"
#include "support/testsupport.h"

namespace fs = std::filesystem;

namespace {

// The system's codes, as numbers: its headers spell them with a lower-case literal suffix.
constexpr int kErrorInvalidHandle = 6;
constexpr int kErrorInvalidName = 123;

// Written in the bytes of code page 1252, which the test asks Wine for.
constexpr UINT kCodePage = 1252;

// Each test owns this folder at the root of C:, where the system's paths need no other folder's
// spelling to be known.
constexpr const char* kBase = "C:\\RunReleaseTest Paths";
constexpr const char* kFolder = "C:\\RunReleaseTest Paths\\Long Folder Name";
constexpr const char* kFile = "C:\\RunReleaseTest Paths\\Long Folder Name\\long file name.txt";

// Past the buffer's capacity the backend may not write; a byte there shows whether it did.
constexpr char kGuard = '\x5A';

std::string ShortPath(const std::string& path) {
  char shortPath[MAX_PATH];
  const DWORD length = GetShortPathNameA(path.c_str(), shortPath, MAX_PATH);
  return length == 0 || length >= MAX_PATH ? "" : std::string(shortPath, length);
}

std::string WithSlashes(std::string path) {
  for (char& byte : path) {
    byte = byte == '\\' ? '/' : byte;
  }
  return path;
}

// A drive letter with no drive behind it, with its colon.
std::string UnusedDrive() {
  const DWORD drives = GetLogicalDrives();
  for (char letter = 'Y'; letter > 'C'; --letter) {
    if ((drives & (1U << static_cast<unsigned>(letter - 'A'))) == 0) {
      return std::string(1, letter) + ":";
    }
  }
  return "";
}

// The canonical path of path in a buffer of capacity bytes: the call's code, and the path when it
// succeeds.
int CanonicalPath(const std::string& path, std::uint32_t capacity, std::string* canonical) {
  std::vector<char> buffer(capacity + 1, kGuard);
  std::uint32_t length = capacity;
  const int result = OsGetCanonicalPath(path.c_str(), buffer.data(), &length);
  EXPECT_EQ(buffer[capacity], kGuard) << path << ": written past a buffer of " << capacity;
  if (result == 0) {
    EXPECT_EQ(std::strlen(buffer.data()), length) << path;
    canonical->assign(buffer.data(), length);
  }
  return result;
}

class Paths : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(GetACP(), kCodePage);
    std::error_code ignored;
    fs::remove_all(kBase, ignored);
    ASSERT_TRUE(fs::create_directories(kFolder));
    std::ofstream(kFile) << "held";
    ASSERT_TRUE(fs::exists(kFile));
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(kBase, ignored);
  }
};

// An existing file or folder comes out as the system spells it, a missing file as its folder's
// spelling and its own name, and with the folder missing too, as the path made full: in a buffer
// of exactly its length and NUL, and in none a byte shorter.
TEST_F(Paths, EachSpellingOfAPathComesOutAsTheSystemSpellsIt) {
  const std::string file = kFile;
  const std::string folder = kFolder;
  const std::string shortFile = ShortPath(file);
  const std::string shortFolder = ShortPath(folder);
  ASSERT_NE(shortFile.find('~'), std::string::npos) << shortFile;
  ASSERT_NE(shortFolder.find('~'), std::string::npos) << shortFolder;
  const std::string unused = UnusedDrive();
  ASSERT_FALSE(unused.empty());
  const struct {
    std::string path;
    std::string expected;
  } cases[] = {
      {file, file},
      {shortFile, file},
      {WithSlashes(file), file},
      {file + ". .", file},
      {"c:\\RUNRELEASETEST PATHS\\long folder name\\LONG FILE NAME.TXT", file},
      {folder + "\\..\\Long Folder Name\\.\\long file name.txt", file},
      {shortFolder + "\\", folder},
      {"c:/", "C:\\"},
      // Missing files in folders that exist.
      {shortFolder + "\\missing.txt", folder + "\\missing.txt"},
      {"c:/runreleasetest paths/LONG FOLDER NAME/Missing File.txt.", folder + "\\Missing File.txt"},
      {shortFolder + "\\..\\Long Folder Name\\missing.txt", folder + "\\missing.txt"},
      {"c:\\runrelease-no-such-file.txt", "C:\\runrelease-no-such-file.txt"},
      // Missing folders, and a drive that is not there.
      {"c:/runreleasetest paths/No Such Folder/x.txt.", "c:\\runreleasetest paths\\No Such Folder\\x.txt"},
      {unused + "\\folder\\x.txt", unused + "\\folder\\x.txt"},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.path);
    const auto fits = static_cast<std::uint32_t>(testCase.expected.size() + 1);
    std::string canonical;
    EXPECT_EQ(CanonicalPath(testCase.path, fits, &canonical), kOsSuccess);
    EXPECT_EQ(canonical, testCase.expected);
    EXPECT_EQ(CanonicalPath(testCase.path, fits - 1, &canonical), kOsMoreData);
  }
}

// A failure other than a missing file or folder is the system's own, not a path made up.
TEST_F(Paths, ANameTheSystemRefusesIsRefusedWithItsCode) {
  std::string canonical;
  EXPECT_EQ(CanonicalPath(std::string(kFolder) + "\\a*b.txt", kOsCanonicalPathSize, &canonical), kErrorInvalidName);
  EXPECT_EQ(canonical, "");
}

// Ordinal comparison in UTF-16 with case ignored: letters of code page 1252 beyond ASCII match
// their other case, and no two different names do, even where a language would take them as one.
TEST_F(Paths, PathsAreTheSameWhenTheyDifferOnlyInLetterCase) {
  const std::string longName(kOsCanonicalPathSize - 1 - 3, 'a');
  const struct {
    std::string left;
    std::string right;
    int same;
  } cases[] = {
      {kFile, "c:\\runreleasetest paths\\LONG FOLDER NAME\\Long File Name.TXT", 1},
      {"C:\\\xC4rger\\\xC9t\xE9", "c:\\\xE4RGER\\\xE9T\xC9", 1},  // Ärger\Été
      {"C:\\\x8A\x9E", "c:\\\x9A\x8E", 1},                        // Šž, in 1252 only
      {"C:\\" + longName, "c:\\" + std::string(longName.size(), 'A'), 1},
      {"C:\\" + longName, "C:\\" + longName.substr(1) + "b", 0},
      {"C:\\a", "C:\\ab", 0},
      {"C:\\x\\a.txt", "C:\\y\\a.txt", 0},
      {"C:\\Stra\xDF"
       "e",
       "C:\\STRASSE", 0},  // ß
      {"C:\\\xC4", "C:\\A", 0},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.left + " | " + testCase.right);
    EXPECT_EQ(OsIsSamePath(testCase.left.c_str(), testCase.right.c_str()), testCase.same);
    EXPECT_EQ(OsIsSamePath(testCase.right.c_str(), testCase.left.c_str()), testCase.same);
  }
}

TEST_F(Paths, AVolumeAnswersWhenItsDriveIsThere) {
  const std::string unused = UnusedDrive();
  ASSERT_FALSE(unused.empty());
  EXPECT_EQ(OsCheckVolume("C:\\"), kOsSuccess);
  EXPECT_EQ(OsCheckVolume("c:/RunReleaseTest Paths/No Such Folder/x.txt"), kOsSuccess);
  EXPECT_EQ(OsCheckVolume(kFile), kOsSuccess);
  const std::string missing = unused + "\\folder\\x.txt";
  const int result = OsCheckVolume(missing.c_str());
  EXPECT_NE(result, kOsSuccess) << missing;
  std::printf("a path on %s: %d\n", unused.c_str(), result);
}

std::wstring Wide(const char* utf8) {
  wchar_t wide[MAX_PATH];
  const int units = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, -1, wide, MAX_PATH);
  return units > 0 ? std::wstring(wide, static_cast<std::size_t>(units - 1)) : L"";
}

// Makes the key at path of HKEY_LOCAL_MACHINE in view with the value "Where" = where.
void WriteKey(const char* path, REGSAM view, const std::string& where) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, Wide(path).c_str(), 0, nullptr, 0, KEY_SET_VALUE | view, nullptr, &key,
                            nullptr),
            0)
      << path;
  EXPECT_EQ(RegSetValueExA(key, "Where", 0, REG_SZ, reinterpret_cast<const BYTE*>(where.c_str()),
                           static_cast<DWORD>(where.size() + 1)),
            0);
  RegCloseKey(key);
}

class RegistryViews : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(TestResetRegistry(""), 0); }
  void TearDown() override { EXPECT_EQ(TestResetRegistry(""), 0); }
};

// A 32-bit program sees the 64-bit view as its other one, on 64-bit Windows only; a 64-bit
// program the 32-bit view. A key written in one view through the system's own flag is read in
// that view, and only there; every key opens for reading and refuses a write.
TEST_F(RegistryViews, AKeyOpensForReadingInTheViewItWasWrittenIn) {
  BOOL onWow64 = FALSE;
  ASSERT_TRUE(IsWow64Process(GetCurrentProcess(), &onWow64));
  const REGSAM otherFlag = sizeof(void*) == 8 ? KEY_WOW64_32KEY : (onWow64 ? KEY_WOW64_64KEY : 0);
  const OsKey other = OsLocalMachineOtherView();
  ASSERT_EQ(other != nullptr, otherFlag != 0);
  if (other == nullptr) {
    GTEST_SKIP() << "a 32-bit system, with one registry view";
  }
  constexpr const char* kOwnKey = "Software\\RunReleaseTest\\Own";
  constexpr const char* kWideNameKey = "Software\\RunReleaseTest\\K\xC3\xA4se \xE2\x82\xAC";  // Käse €
  constexpr const char* kOtherKey = "Software\\RunReleaseTest\\Other";
  WriteKey(kOwnKey, 0, "own view");
  WriteKey(kWideNameKey, 0, "own view, name in UTF-8");
  WriteKey(kOtherKey, otherFlag, "other view");
  const struct {
    const char* view;
    OsKey root;
    const char* path;
    int opened;
    std::string where;
  } cases[] = {
      {"own", OsLocalMachine(), kOwnKey, kOsSuccess, "own view"},
      {"own", OsLocalMachine(), kWideNameKey, kOsSuccess, "own view, name in UTF-8"},
      {"own", OsLocalMachine(), kOtherKey, kOsFileNotFound, ""},
      {"other", other, kOtherKey, kOsSuccess, "other view"},
      {"other", other, kOwnKey, kOsFileNotFound, ""},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(std::string(testCase.view) + " view, " + testCase.path);
    OsKey key = nullptr;
    ASSERT_EQ(OsRegOpenKeyForReading(testCase.root, testCase.path, &key), testCase.opened);
    if (testCase.opened != kOsSuccess) {
      continue;
    }
    unsigned char data[64] = {};
    std::uint32_t type = 0;
    std::uint32_t size = sizeof data - 1;
    EXPECT_EQ(OsRegQueryValue(key, "Where", &type, data, &size), kOsSuccess);
    EXPECT_EQ(reinterpret_cast<const char*>(data), testCase.where);
    const char text[] = "written";
    EXPECT_EQ(OsRegSetStringValue(key, "Written", text, sizeof text), kOsAccessDenied);
    EXPECT_EQ(OsRegCloseKey(key), kOsSuccess);
  }
  // Only the read-only open knows the other view's root: others fail rather than open in any view.
  OsKey key = nullptr;
  EXPECT_NE(OsRegOpenKey(other, kOwnKey, &key), kOsSuccess);
  EXPECT_NE(OsRegOpenKey(other, kOtherKey, &key), kOsSuccess);
}

TEST(Environment, DefinedVariablesAreExpandedAndOthersLeftAsTheyAre) {
  ASSERT_TRUE(SetEnvironmentVariableA("RUNRELEASE_TEST_DEFINED", "C:\\Defined Value"));
  ASSERT_TRUE(SetEnvironmentVariableA("RUNRELEASE_TEST_UNDEFINED", nullptr));
  const struct {
    const char* text;
    std::string expanded;
  } cases[] = {
      {"%RUNRELEASE_TEST_DEFINED%\\x.txt", "C:\\Defined Value\\x.txt"},
      {"[%runrelease_test_defined%]", "[C:\\Defined Value]"},
      {"a %RUNRELEASE_TEST_UNDEFINED% b", "a %RUNRELEASE_TEST_UNDEFINED% b"},
      {"100%", "100%"},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.text);
    // The ANSI call asks for a byte beyond the text and its NUL.
    const auto fits = static_cast<std::uint32_t>(testCase.expanded.size() + 2);
    std::vector<char> buffer(fits + 1, kGuard);
    std::uint32_t size = fits;
    ASSERT_EQ(OsExpandEnvironmentStrings(testCase.text, buffer.data(), &size), kOsSuccess);
    EXPECT_EQ(size, testCase.expanded.size() + 1);
    EXPECT_EQ(std::string(buffer.data()), testCase.expanded);
    EXPECT_EQ(buffer[fits], kGuard);

    std::vector<char> small(testCase.expanded.size() + 1, kGuard);
    size = static_cast<std::uint32_t>(testCase.expanded.size());
    EXPECT_EQ(OsExpandEnvironmentStrings(testCase.text, small.data(), &size), kOsMoreData);
    EXPECT_GT(size, testCase.expanded.size());
    EXPECT_EQ(small.back(), kGuard);
  }
}

TEST(Time, TheTimeIsTheRuntimeClocksSecondsSince1970) {
  const std::time_t before = std::time(nullptr);
  std::uint64_t seconds = 0;
  ASSERT_EQ(OsGetTime(&seconds), kOsSuccess);
  const std::time_t after = std::time(nullptr);
  EXPECT_GE(seconds + 2, static_cast<std::uint64_t>(before));
  EXPECT_LE(seconds, static_cast<std::uint64_t>(after) + 2);
}

// The standard output is whatever handle the process holds as such: a file takes the text, and a
// handle that cannot be written, or none, fails with the system's code.
using Output = Paths;

TEST_F(Output, OutputGoesToTheStandardOutputHandle) {
  const std::string path = std::string(kBase) + "\\output.txt";
  const HANDLE written = CreateFileA(path.c_str(), FILE_WRITE_DATA, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                                     FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(written, INVALID_HANDLE_VALUE);
  const HANDLE readOnly = CreateFileA(kFile, FILE_READ_DATA, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(readOnly, INVALID_HANDLE_VALUE);
  const HANDLE saved = GetStdHandle(STD_OUTPUT_HANDLE);
  const struct {
    const char* name;
    HANDLE handle;
    int result;
  } cases[] = {
      {"a file", written, kOsSuccess},
      {"a handle only for reading", readOnly, kOsAccessDenied},
      {"none", nullptr, kErrorInvalidHandle},
  };
  constexpr char kText[] = "first line\r\n\xC4nd \0 after a NUL\r\n";
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    ASSERT_TRUE(SetStdHandle(STD_OUTPUT_HANDLE, testCase.handle));
    const int first = OsWriteOutput(kText, 12);
    const int second = OsWriteOutput(kText + 12, sizeof kText - 1 - 12);
    ASSERT_TRUE(SetStdHandle(STD_OUTPUT_HANDLE, saved));
    EXPECT_EQ(first, testCase.result);
    EXPECT_EQ(second, testCase.result);
  }
  CloseHandle(written);
  CloseHandle(readOnly);
  std::ifstream file(path, std::ios::binary);
  const std::string output((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_EQ(output, std::string(kText, sizeof kText - 1));
}

// Each call that may fail has its fault point, so that the sweeps can fail it.
using Faults = Paths;

TEST_F(Faults, EachCallThatMayFailAnswersAnInjectedFault) {
  constexpr int kInjected = 1359;
  const struct {
    OsCall call;
    int (*make)();
  } cases[] = {
      {OsCall::RegOpenKeyForReading,
       [] {
         OsKey key = nullptr;
         const int result = OsRegOpenKeyForReading(OsLocalMachine(), "Software", &key);
         if (result == kOsSuccess) {
           OsRegCloseKey(key);
         }
         return result;
       }},
      {OsCall::GetCanonicalPath,
       [] {
         char canonical[kOsCanonicalPathSize];
         std::uint32_t length = kOsCanonicalPathSize;
         return OsGetCanonicalPath(kFile, canonical, &length);
       }},
      {OsCall::CheckVolume, [] { return OsCheckVolume("C:\\"); }},
      {OsCall::ExpandEnvironmentStrings,
       [] {
         char expanded[16];
         std::uint32_t size = sizeof expanded;
         return OsExpandEnvironmentStrings("text", expanded, &size);
       }},
      {OsCall::GetTime,
       [] {
         std::uint64_t seconds = 0;
         return OsGetTime(&seconds);
       }},
      {OsCall::WriteOutput, [] { return OsWriteOutput("", 0); }},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(OsCallName(testCase.call));
    OsClearFaults();
    OsInjectFault(testCase.call, 1, kInjected);
    EXPECT_EQ(testCase.make(), kInjected);
    EXPECT_NE(testCase.make(), kInjected);
  }
  OsClearFaults();
}

}  // namespace
