#pragma once
// What the tests of the example products share: the registry read in each view explicitly,
// whatever the test program's own bitness, command lines run as Windows runs an uninstall entry,
// and the places a product leaves behind.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

constexpr REGSAM kView32 = KEY_WOW64_32KEY;
constexpr REGSAM kView64 = KEY_WOW64_64KEY;
constexpr const char* kSharedKey = "Software\\Norvo\\Common";
constexpr const char* kMakerKey = "Software\\Norvo";
constexpr const char* kUninstallRoot = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
constexpr const char* kAbsent = "(absent)";
// The 64-bit view holds its own count, which no step may change.
constexpr const char* kOtherViewCount = "7";

std::wstring Quoted(const std::filesystem::path& path);

// A REG_SZ value as Windows keeps it, in UTF-16, or nothing when it or its key is missing.
std::optional<std::wstring> ReadText(REGSAM view, const std::string& key, const wchar_t* value);

// A value's type and stored bytes, or nothing when it or its key is missing.
std::optional<std::pair<DWORD, std::string>> ReadValue(REGSAM view, const std::string& key, const char* value);

// The count as text, or kAbsent.
std::string ReadCount(REGSAM view);

bool KeyExists(REGSAM view, const std::string& key);
void DeleteTree(REGSAM view, const std::string& parent, const std::string& name);
bool WriteValue(REGSAM view, const std::string& key, const char* value, DWORD type, const std::string& bytes);
bool WriteString(REGSAM view, const std::string& key, const char* value, const std::string& text);

// Lower case as the file system folds names.
std::wstring Lowered(std::wstring text);

// The files and folders that Windows renames or removes at the next restart, one per line.
std::wstring PendingRenames();

// The system folder of the test program's bitness, as GetSystemDirectoryW names it.
std::filesystem::path SystemFolder();

// Where every Norvo product keeps the maker's helpers: the 32-bit Common Files folder.
std::filesystem::path HelperFolder();

struct ProgramRun {
  int started = -1;  // 0 when the program was started and waited for
  int exitCode = -1;
  long long milliseconds = 0;
};

// Starts a command line as it stands and waits for it.
ProgramRun RunLine(const std::wstring& commandLine);

// The silent install of an NSIS example product, norvo-<product>-setup, into its default folder;
// and the install into folder.
std::wstring SilentNsisInstall(const std::string& product);
ProgramRun InstallNsisProduct(const std::string& product, const std::filesystem::path& folder);

// Runs an uninstall entry as Windows does: the line as read from the 32-bit view, started and
// waited for; it must start, and runrelease exits with 1.
ProgramRun RunUninstallEntry(const std::string& key);

// A runrelease.exe found in the helpers folder: this build's program with another file version in
// its version resource, dated so that only the version can tell it newer or older.
struct FoundHelper {
  const char* what;
  DWORD versionMs;
  std::chrono::hours age;  // its date this long before now, or after now when below 0
  bool newer;              // than this build's, so an install must keep it
};
extern const FoundHelper kFoundHelpers[2];

// Puts found in the helpers folder, and returns its bytes, or "" when it could not.
std::string PlantHelper(const FoundHelper& found);

// An install left found in the helpers folder when it is newer, and this build's otherwise.
void ExpectHelperKeptOnlyIfNewer(const FoundHelper& found, const std::string& planted);

std::string FileBytes(const std::filesystem::path& path);

// A value of the record that takehold keeps for the holder whose uninstall entry is named entry,
// or kAbsent.
std::string HolderValue(const std::string& entry, const char* value);

// Stands in for the day that a holder found gone must stay so before its hold is given back: the
// record's mark, which must be set, is moved back to 1970.
void LetADayPass(const std::string& entry);

struct HoldcheckRun {
  int started = -1;  // 0 when holdcheck was started and waited for
  int exitCode = -1;
  std::string output;
};

// Runs this build's holdcheck.exe with tail, and keeps what it writes to its standard output.
HoldcheckRun RunHoldcheck(const std::wstring& tail);

// Runs holdcheck /reconcile, and expects its exit code and a line of its output.
void ReconcileWithHoldcheck(int exitCode, const std::string& shown);

// Starts a command line as it stands and returns at once, with its process, or nothing.
std::optional<PROCESS_INFORMATION> StartLine(const std::wstring& commandLine);

// The ids of the running processes whose program file is named name, and of their parents.
std::vector<std::pair<DWORD, DWORD>> ProcessesNamed(const wchar_t* name);

// Polls done every 100 ms for up to a minute.
bool WaitUntil(const std::function<bool()>& done);

// Each test starts from a registry without the products' keys, with the 64-bit view's own count,
// a fresh folder of its own and no maker's helpers, and leaves them so.
class ProductTest : public testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Removes what the test's products may have left installed or written.
  virtual void Forget() = 0;

  // Does the machine's restart work, and tells whether it ran the removals queued for it.
  bool Restart() const;

  std::filesystem::path folder_;
};
