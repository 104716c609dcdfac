/*
 * Tests for the installed products, built from Win32 helpers that read, write and delete values
 * under HKEY_LOCAL_MACHINE in a chosen registry view, launch installers, uninstallers and the
 * holdcheck program, and inspect files and running processes. ProductTest::SetUp clears both views
 * of Software\Norvo, seeds a LockCount in the 64-bit view and empties the helper folder; TearDown
 * clears them again. PlantHelper and ExpectHelperKeptOnlyIfNewer work as a pair: the first plants
 * a runrelease.exe with a patched version and file time, the second checks what an install left in
 * its place.
 */
#include "win32/products.h"

#include <shlobj.h>
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include "e2e/scenario.h"
#include "support/win32.h"

namespace fs = std::filesystem;

std::wstring Quoted(const fs::path& path) { return L"\"" + path.wstring() + L"\""; }

// Returns the REG_SZ value only, and nullopt when the key or value is missing, has another type or
// does not fit the buffer.
std::optional<std::wstring> ReadText(REGSAM view, const std::string& key, const wchar_t* value) {
  HKEY opened = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_QUERY_VALUE | view, &opened) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  wchar_t data[4096] = {};
  // One wchar_t is held back from the size, so the zeroed last unit always terminates the data
  // even if the stored string has no terminator.
  DWORD size = sizeof data - sizeof data[0];
  DWORD type = 0;
  const LONG result = RegQueryValueExW(opened, value, nullptr, &type, reinterpret_cast<BYTE*>(data), &size);
  RegCloseKey(opened);
  if (result != ERROR_SUCCESS || type != REG_SZ) {
    return std::nullopt;
  }
  // Construction stops at the first null, so any terminator stored with the value is dropped.
  return std::wstring(data);
}

// Unlike ReadText, this accepts any type and returns the raw bytes exactly as stored, with the
// type, so a stored terminator stays part of the string.
std::optional<std::pair<DWORD, std::string>> ReadValue(REGSAM view, const std::string& key, const char* value) {
  HKEY opened = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_QUERY_VALUE | view, &opened) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  char data[4096];
  DWORD size = sizeof data;
  DWORD type = 0;
  const LONG result = RegQueryValueExA(opened, value, nullptr, &type, reinterpret_cast<BYTE*>(data), &size);
  RegCloseKey(opened);
  if (result != ERROR_SUCCESS) {
    return std::nullopt;
  }
  // size now holds the byte count the query wrote, not the buffer size.
  return std::make_pair(type, std::string(data, size));
}

// Counts are ASCII, so each UTF-16 unit is one character.
std::string ReadCount(REGSAM view) {
  // kAbsent stands for a missing value, which a test can tell apart from an empty count.
  const std::optional<std::wstring> text = ReadText(view, kSharedKey, L"LockCount");
  if (!text) {
    return kAbsent;
  }
  std::string count;
  for (const wchar_t unit : *text) {
    // Any non-ASCII unit becomes '?' rather than being truncated to a byte.
    count += unit < 0x80 ? static_cast<char>(unit) : '?';
  }
  return count;
}

bool KeyExists(REGSAM view, const std::string& key) {
  HKEY opened = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ | view, &opened) != ERROR_SUCCESS) {
    return false;
  }
  RegCloseKey(opened);
  return true;
}

// Does nothing if the parent cannot be opened; the delete's own result is ignored, so a missing
// subtree is no error.
void DeleteTree(REGSAM view, const std::string& parent, const std::string& name) {
  HKEY opened = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, parent.c_str(), 0, KEY_ALL_ACCESS | view, &opened) == ERROR_SUCCESS) {
    RegDeleteTreeA(opened, name.c_str());
    RegCloseKey(opened);
  }
}

bool WriteValue(REGSAM view, const std::string& key, const char* value, DWORD type, const std::string& bytes) {
  HKEY created = nullptr;
  // RegCreateKeyExA also creates any missing keys along the path, so writing needs no setup.
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS | view, nullptr, &created,
                      nullptr) != ERROR_SUCCESS) {
    return false;
  }
  const LONG result = RegSetValueExA(created, value, 0, type, reinterpret_cast<const BYTE*>(bytes.data()),
                                     static_cast<DWORD>(bytes.size()));
  RegCloseKey(created);
  return result == ERROR_SUCCESS;
}

bool WriteString(REGSAM view, const std::string& key, const char* value, const std::string& text) {
  // Adds one byte so the stored REG_SZ data includes its null terminator.
  return WriteValue(view, key, value, REG_SZ, std::string(text.c_str(), text.size() + 1));
}

std::wstring Lowered(std::wstring text) {
  // Lowers in place with the system's case rules, so paths compare without regard to case.
  CharLowerBuffW(text.data(), static_cast<DWORD>(text.size()));
  return text;
}

// Returns the queued reboot renames as text with each null turned into a newline, or an empty
// string when none are queued.
std::wstring PendingRenames() {
  HKEY opened = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "System\\CurrentControlSet\\Control\\Session Manager", 0, KEY_QUERY_VALUE,
                    &opened) != ERROR_SUCCESS) {
    return L"";
  }
  DWORD size = 0;
  std::wstring names;
  // The first query, with no buffer, only reports the needed size in bytes.
  if (RegQueryValueExW(opened, L"PendingFileRenameOperations", nullptr, nullptr, nullptr, &size) == ERROR_SUCCESS) {
    names.resize(size / sizeof(wchar_t));
    if (RegQueryValueExW(opened, L"PendingFileRenameOperations", nullptr, nullptr,
                         reinterpret_cast<BYTE*>(names.data()), &size) != ERROR_SUCCESS) {
      names.clear();
    }
    // Trims to what the second query actually wrote, in case the value shrank between the two
    // calls.
    names.resize(std::min<std::size_t>(size / sizeof(wchar_t), names.size()));
  }
  RegCloseKey(opened);
  std::replace(names.begin(), names.end(), L'\0', L'\n');
  return names;
}

fs::path SystemFolder() {
  wchar_t system[MAX_PATH] = {};
  // EXPECT records a failure but returns anyway, with an empty path.
  EXPECT_NE(GetSystemDirectoryW(system, MAX_PATH), 0U);
  return system;
}

fs::path HelperFolder() {
  wchar_t common[MAX_PATH] = {};
  EXPECT_EQ(SHGetFolderPathW(nullptr, CSIDL_PROGRAM_FILES_COMMONX86, nullptr, SHGFP_TYPE_CURRENT, common), S_OK);
  return fs::path(common) / "Norvo";
}

ProgramRun RunLine(const std::wstring& commandLine) {
  ProgramRun run;
  const auto start = std::chrono::steady_clock::now();
  run.started = TestRunWideCommandLine(commandLine, &run.exitCode);
  // Wall time in milliseconds around the whole run.
  run.milliseconds =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  return run;
}

std::wstring SilentNsisInstall(const std::string& product) {
  return Quoted(ProgramPath("norvo-" + product + "-setup")) + L" /S";
}

ProgramRun InstallNsisProduct(const std::string& product, const fs::path& folder) {
  // The folder follows /D= unquoted and last, as NSIS reads everything after /D= as the path.
  return RunLine(SilentNsisInstall(product) + L" /D=" + folder.wstring());
}

ProgramRun RunUninstallEntry(const std::string& key) {
  const std::optional<std::wstring> entry = ReadText(kView32, key, L"UninstallString");
  if (!entry) {
    ADD_FAILURE() << key << " has no uninstall entry";
    // A missing entry fails the test and returns a default ProgramRun without running anything.
    return {};
  }
  const ProgramRun run = RunLine(*entry);
  EXPECT_EQ(run.started, 0) << key;
  EXPECT_EQ(run.exitCode, 1) << key;
  return run;
}

std::string FileBytes(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  // A file that cannot be opened yields an empty string.
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

std::string HolderValue(const std::string& entry, const char* value) {
  const std::optional<std::wstring> text =
      ReadText(kView32, std::string(kSharedKey) + "\\Holders\\" + entry, fs::path(value).wstring().c_str());
  // Gives kAbsent for a missing value, while an empty stored value comes back as "".
  return text ? fs::path(*text).string() : kAbsent;
}

void LetADayPass(const std::string& entry) {
  const std::string mark = HolderValue(entry, "GoneSince");
  ASSERT_NE(mark, kAbsent) << entry << " has no record";
  ASSERT_NE(mark, "") << entry << " was not found gone";
  // Both checks must pass first: a record must exist and must hold a non-empty GoneSince mark
  // before it is replaced with "1".
  ASSERT_TRUE(WriteString(kView32, std::string(kSharedKey) + "\\Holders\\" + entry, "GoneSince", "1"));
}

HoldcheckRun RunHoldcheck(const std::wstring& tail) {
  HoldcheckRun run;
  const fs::path outputFile = fs::temp_directory_path() / "holdcheck-output.txt";
  // The output handle is made inheritable so the child can write to it as its stdout and stderr.
  SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
  const HANDLE output = CreateFileW(outputFile.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherited, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
  if (output == INVALID_HANDLE_VALUE) {
    // If the output file cannot be created, the run comes back with its defaults and no output.
    return run;
  }
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = output;
  startup.hStdError = output;
  std::wstring line = Quoted(ProgramPath("holdcheck")) + (tail.empty() ? L"" : L" " + tail);
  PROCESS_INFORMATION started{};
  // bInheritHandles is TRUE so the handles in startup reach the child; stdout and stderr share one
  // file, so their text interleaves.
  if (CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &started)) {
    WaitForSingleObject(started.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(started.hProcess, &code);
    run.started = 0;
    run.exitCode = static_cast<int>(code);
    CloseHandle(started.hThread);
    CloseHandle(started.hProcess);
  }
  // The handle is closed before reading so every write by the child is in the file; a failed start
  // still reads it and gets an empty output.
  CloseHandle(output);
  run.output = FileBytes(outputFile);
  std::error_code ignored;
  fs::remove(outputFile, ignored);
  return run;
}

void ReconcileWithHoldcheck(int exitCode, const std::string& shown) {
  const HoldcheckRun run = RunHoldcheck(L"/reconcile");
  ASSERT_EQ(run.started, 0);
  EXPECT_EQ(run.exitCode, exitCode) << run.output;
  // Passes when shown appears anywhere in the combined output.
  EXPECT_NE(run.output.find(shown), std::string::npos) << shown << "\n" << run.output;
}

std::optional<PROCESS_INFORMATION> StartLine(const std::wstring& commandLine) {
  // Copied because CreateProcessW needs a writable command line.
  std::wstring line = commandLine;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION started{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &started)) {
    return std::nullopt;
  }
  // The caller owns the returned process and thread handles and must close them.
  return started;
}

// Returns each process's ID paired with its parent's ID, matching the executable's file name alone
// without regard to case.
std::vector<std::pair<DWORD, DWORD>> ProcessesNamed(const wchar_t* name) {
  std::vector<std::pair<DWORD, DWORD>> found;
  const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) {
    return found;
  }
  PROCESSENTRY32W process{};
  process.dwSize = sizeof process;
  for (BOOL more = Process32FirstW(snapshot, &process); more; more = Process32NextW(snapshot, &process)) {
    if (Lowered(fs::path(process.szExeFile).filename().wstring()) == Lowered(name)) {
      found.emplace_back(process.th32ProcessID, process.th32ParentProcessID);
    }
  }
  CloseHandle(snapshot);
  return found;
}

// versionMs is the high file-version DWORD, major in its upper 16 bits: 99U << 16 is 6488064,
// version 99.0, while 9U is version 0.9; a negative age puts the file time a day ahead.
const FoundHelper kFoundHelpers[2] = {
    {"version 99, dated ten years back", 99U << 16, std::chrono::hours(24 * 3650), true},
    {"version 0.9, dated tomorrow", 9U, std::chrono::hours(-24), false},
};

std::string PlantHelper(const FoundHelper& found) {
  std::string bytes = FileBytes(ProgramPath("runrelease"));
  // VS_FIXEDFILEINFO starts with its signature, then its structure version, then the file version.
  const std::size_t at = bytes.find(std::string("\xBD\x04\xEF\xFE", 4));
  // at + 16 covers both DWORDs patched below, the last at at + 12.
  if (at == std::string::npos || at + 16 > bytes.size()) {
    return "";
  }
  const DWORD versionLs = 0;
  // Offset 8 is the high file-version DWORD and offset 12 the low one, which is zeroed.
  std::memcpy(bytes.data() + at + 8, &found.versionMs, sizeof found.versionMs);
  std::memcpy(bytes.data() + at + 12, &versionLs, sizeof versionLs);
  fs::create_directories(HelperFolder());
  const fs::path helper = HelperFolder() / "runrelease.exe";
  {
    std::ofstream file(helper, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!file) {
      return "";
    }
  }
  std::error_code error;
  fs::last_write_time(helper, fs::file_time_type::clock::now() - found.age, error);
  // Returns the patched bytes for later comparison, or an empty string on any failure.
  return error ? "" : bytes;
}

void ExpectHelperKeptOnlyIfNewer(const FoundHelper& found, const std::string& planted) {
  const std::string left = FileBytes(HelperFolder() / "runrelease.exe");
  // A newer planted copy must survive the install; an older one must be replaced by the shipped
  // runrelease bytes.
  EXPECT_TRUE(left == (found.newer ? planted : FileBytes(ProgramPath("runrelease"))))
      << found.what << ": the install left " << (left == planted ? "the planted copy" : "another file");
}

// Polls every 100 ms for up to 60 seconds; once the deadline has passed it returns false without
// checking done again.
bool WaitUntil(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

void ProductTest::SetUp() {
  Forget();
  DeleteTree(kView32, "Software", "Norvo");
  DeleteTree(kView64, "Software", "Norvo");
  // Seeds the 64-bit view with kOtherViewCount, so a count read through kView32 can be told apart
  // from it.
  ASSERT_TRUE(WriteString(kView64, kSharedKey, "LockCount", kOtherViewCount));
  folder_ = MakeScenarioFolder("rrproduct");
  std::error_code ignored;
  // Emptying the helper folder means each test starts with no runrelease.exe there.
  fs::remove_all(HelperFolder(), ignored);
}

void ProductTest::TearDown() {
  Forget();
  DeleteTree(kView32, "Software", "Norvo");
  DeleteTree(kView64, "Software", "Norvo");
  std::error_code ignored;
  fs::remove_all(folder_, ignored);
  fs::remove_all(HelperFolder(), ignored);
}

bool ProductTest::Restart() const {
  const fs::path queued = folder_ / "queued.txt";
  std::ofstream(queued) << "removed at the restart";
  // With no destination, MOVEFILE_DELAY_UNTIL_REBOOT queues the file for deletion at the next
  // restart.
  if (!MoveFileExW(queued.wstring().c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT)) {
    return false;
  }
  // wineboot -r does the prefix's restart work without ending its programs or its server, so
  // the test goes on, and the tests after it keep their prefix.
  return RunLine(L"wineboot.exe -r").started == 0 && !fs::exists(queued);
}
