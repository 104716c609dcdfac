#include <windows.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "platform/wtf8.h"
#include "support/testsupport.h"
#include "support/win32.h"

namespace {

constexpr const char* kSoftwareName = "Software";
// A program that hangs fails its test instead of stalling the whole run.
constexpr DWORD kProgramWaitMs = 120000;

std::vector<HANDLE> heldFiles;
std::vector<HANDLE> startedPrograms;

std::string_view OwnedName(const char* tree) {
  const std::string_view path(tree);
  return path.substr(path.find('\\') + 1);
}

bool IsOwnedName(std::string_view name) {
  return std::any_of(std::begin(kTestOwnedTrees), std::end(kTestOwnedTrees),
                     [name](const char* tree) { return RegCompareNames(name, OwnedName(tree)) == 0; });
}

// A seed may reach the machine's registry only inside the owned trees.
bool StaysInOwnedTrees(const RegKey& root) {
  if (!root.values.empty()) {
    return false;
  }
  for (const RegKey& software : root.subkeys) {
    if (RegCompareNames(software.name, kSoftwareName) != 0 || !software.values.empty()) {
      return false;
    }
    for (const RegKey& tree : software.subkeys) {
      if (!IsOwnedName(tree.name)) {
        return false;
      }
    }
  }
  return true;
}

// Key names are UTF-8 in the tests' registry text, as the program passes them: made and read
// through the registry's wide calls, whatever the ANSI code page.
std::wstring WideName(const std::string& name) {
  std::wstring wide(name.size() + 1, L'\0');
  const int units = Wtf8ToUtf16(name.c_str(), wide.data(), wide.size());
  wide.resize(units < 0 ? 0 : static_cast<std::size_t>(units));
  return wide;
}

// The next subkey's name at index, as UTF-8, or the listing's error.
LONG EnumKeyName(HKEY key, DWORD index, std::string* name) {
  WCHAR wide[kRegMaxKeyNameLength + 1];
  DWORD units = kRegMaxKeyNameLength + 1;
  const LONG result = RegEnumKeyExW(key, index, wide, &units, nullptr, nullptr, nullptr, nullptr);
  if (result == ERROR_SUCCESS) {
    char bytes[3 * (kRegMaxKeyNameLength + 1)];
    const int length = Utf16ToWtf8(wide, units, bytes, sizeof bytes);
    name->assign(bytes, static_cast<std::size_t>(length < 0 ? 0 : length));
  }
  return result;
}

// The registry view each call names: 0 for the process's own, or the other one's KEY_WOW64 flag.
LONG WriteKey(HKEY parent, const RegKey& key, REGSAM view) {
  HKEY created = nullptr;
  LONG result = RegCreateKeyExW(parent, WideName(key.name).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS | view, nullptr,
                                &created, nullptr);
  if (result != ERROR_SUCCESS) {
    return result;
  }
  for (const RegValue& value : key.values) {
    result = RegSetValueExA(created, value.name.c_str(), 0, value.type, value.data.data(),
                            static_cast<DWORD>(value.data.size()));
    if (result != ERROR_SUCCESS) {
      break;
    }
  }
  for (const RegKey& subkey : key.subkeys) {
    if (result == ERROR_SUCCESS) {
      result = WriteKey(created, subkey, view);
    }
  }
  RegCloseKey(created);
  return result;
}

LONG ReadValues(HKEY key, RegKey* into) {
  DWORD nameCapacity = 0;
  DWORD dataCapacity = 0;
  LONG result = RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &nameCapacity,
                                 &dataCapacity, nullptr, nullptr);
  if (result != ERROR_SUCCESS) {
    return result;
  }
  std::vector<char> name(nameCapacity + 1);
  std::vector<unsigned char> data(dataCapacity + 1);
  for (DWORD index = 0;; ++index) {
    DWORD nameLength = static_cast<DWORD>(name.size());
    DWORD dataSize = static_cast<DWORD>(data.size());
    DWORD type = 0;
    result = RegEnumValueA(key, index, name.data(), &nameLength, nullptr, &type, data.data(), &dataSize);
    if (result == ERROR_NO_MORE_ITEMS) {
      return ERROR_SUCCESS;
    }
    if (result != ERROR_SUCCESS) {
      return result;
    }
    RegPutValue(into, std::string_view(name.data(), nameLength), type,
                std::vector<unsigned char>(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(dataSize)));
  }
}

LONG ReadKey(HKEY parent, const std::string& name, RegKey* into, REGSAM view) {
  into->name = name;
  HKEY key = nullptr;
  LONG result = RegOpenKeyExW(parent, WideName(name).c_str(), 0, KEY_READ | view, &key);
  if (result != ERROR_SUCCESS) {
    return result;
  }
  result = ReadValues(key, into);
  std::string subkeyName;
  for (DWORD index = 0; result == ERROR_SUCCESS; ++index) {
    result = EnumKeyName(key, index, &subkeyName);
    if (result == ERROR_SUCCESS) {
      RegKey subkey;
      result = ReadKey(key, subkeyName, &subkey, view);
      into->subkeys.push_back(std::move(subkey));
    }
  }
  RegCloseKey(key);
  // The registry's own enumeration order folds case differently from the tree's.
  std::sort(into->subkeys.begin(), into->subkeys.end(),
            [](const RegKey& left, const RegKey& right) { return RegCompareNames(left.name, right.name) < 0; });
  return result == ERROR_NO_MORE_ITEMS ? ERROR_SUCCESS : result;
}

// The stored case of an owned tree's name, so that the export shows the keys as they were made.
LONG FindOwnedTree(HKEY software, std::string_view owned, std::string* stored) {
  std::string name;
  for (DWORD index = 0;; ++index) {
    const LONG result = EnumKeyName(software, index, &name);
    if (result != ERROR_SUCCESS) {
      return result;
    }
    if (RegCompareNames(name, owned) == 0) {
      *stored = name;
      return ERROR_SUCCESS;
    }
  }
}

// Makes the owned trees of one view what root holds: Software, and under it only owned trees.
int ResetOwnedTrees(const RegKey& root, REGSAM view) {
  HKEY software = nullptr;
  LONG result = RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSoftwareName, 0, KEY_ALL_ACCESS | view, &software);
  for (const char* tree : kTestOwnedTrees) {
    if (result != ERROR_SUCCESS) {
      break;
    }
    const LONG removed = RegDeleteTreeA(software, std::string(OwnedName(tree)).c_str());
    result = removed == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : removed;
  }
  if (software != nullptr) {
    RegCloseKey(software);
  }
  for (const RegKey& seeded : root.subkeys) {
    if (result == ERROR_SUCCESS) {
      result = WriteKey(HKEY_LOCAL_MACHINE, seeded, view);
    }
  }
  return static_cast<int>(result);
}

std::string ExportOwnedTrees(REGSAM view) {
  RegKey root;
  RegKey software;
  software.name = kSoftwareName;
  HKEY softwareKey = nullptr;
  LONG result = RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSoftwareName, 0, KEY_READ | view, &softwareKey);
  for (const char* tree : kTestOwnedTrees) {
    std::string stored;
    if (result != ERROR_SUCCESS) {
      break;
    }
    const LONG found = FindOwnedTree(softwareKey, OwnedName(tree), &stored);
    if (found == ERROR_SUCCESS) {
      RegKey owned;
      result = ReadKey(softwareKey, stored, &owned, view);
      software.subkeys.push_back(std::move(owned));
    } else if (found != ERROR_NO_MORE_ITEMS) {
      result = found;
    }
  }
  if (softwareKey != nullptr) {
    RegCloseKey(softwareKey);
  }
  if (result != ERROR_SUCCESS) {
    return "unreadable registry: error " + std::to_string(result);
  }
  std::sort(software.subkeys.begin(), software.subkeys.end(),
            [](const RegKey& left, const RegKey& right) { return RegCompareNames(left.name, right.name) < 0; });
  root.subkeys.push_back(std::move(software));
  return FormatRegistryText(OwnedTrees(root));
}

// The view the program under test does not see: a 64-bit program's other view is the 32-bit one;
// a 32-bit program has the 64-bit one only on 64-bit Windows, and none elsewhere (0).
REGSAM OtherView() {
  if (sizeof(void*) == 8) {
    return KEY_WOW64_32KEY;
  }
  BOOL onWow64 = FALSE;
  return IsWow64Process(GetCurrentProcess(), &onWow64) && onWow64 ? KEY_WOW64_64KEY : 0;
}

// Starts a program through create, CreateProcessA or CreateProcessW, waits for it, and returns 0
// with its exit code, or an error code. Wine's process start now and then fails with
// ERROR_INTERNAL_ERROR (once in 3,000 starts of the program seen here); that is the harness's
// start, not the run, so it is tried once more.
template <typename StartupInfo, typename Create, typename Char>
int StartAndWait(Create create, const Char* application, std::basic_string<Char> commandLine, int* exitCode) {
  StartupInfo startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION started{};
  const auto start = [&] {
    return create(application, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &started);
  };
  BOOL created = start();
  if (!created && GetLastError() == ERROR_INTERNAL_ERROR) {
    created = start();
  }
  if (!created) {
    return static_cast<int>(GetLastError());
  }
  CloseHandle(started.hThread);
  int result = 0;
  DWORD code = 0;
  if (WaitForSingleObject(started.hProcess, kProgramWaitMs) != WAIT_OBJECT_0) {
    TerminateProcess(started.hProcess, 1);
    result = kOsWaitTimeout;
  } else if (!GetExitCodeProcess(started.hProcess, &code)) {
    result = static_cast<int>(GetLastError());
  }
  CloseHandle(started.hProcess);
  if (result == 0) {
    *exitCode = static_cast<int>(code);
  }
  return result;
}

}  // namespace

void TestIsolateRegistry(const std::string& /*folder*/) {
  // Each test run has a Wine prefix, and so a machine registry, of its own.
}

int TestResetRegistry(const std::string& regText) {
  RegKey seed;
  RegKey decoy;
  if (!ApplyRegistryText(regText, &seed) || !StaysInOwnedTrees(seed) || !ApplyRegistryText(kOtherViewDecoy, &decoy)) {
    return kOsInvalidParameter;
  }
  const int reset = ResetOwnedTrees(seed, 0);
  const REGSAM other = OtherView();
  return reset != 0 || other == 0 ? reset : ResetOwnedTrees(decoy, other);
}

std::string TestExportRegistry() { return ExportOwnedTrees(0); }

std::string TestExportOtherView() {
  const REGSAM other = OtherView();
  return other == 0 ? "" : ExportOwnedTrees(other);
}

int TestCreateKey(const std::string& path) {
  HKEY key = nullptr;
  const LONG result =
      RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
  if (result == ERROR_SUCCESS) {
    RegCloseKey(key);
  }
  return static_cast<int>(result);
}

int TestHoldFile(const std::string& path) {
  const HANDLE file =
      CreateFileA(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return -1;
  }
  heldFiles.push_back(file);
  return static_cast<int>(heldFiles.size() - 1);
}

void TestFreeFile(int id) {
  if (id < 0 || static_cast<std::size_t>(id) >= heldFiles.size() ||
      heldFiles[static_cast<std::size_t>(id)] == nullptr) {
    return;
  }
  CloseHandle(heldFiles[static_cast<std::size_t>(id)]);
  heldFiles[static_cast<std::size_t>(id)] = nullptr;
}

int TestRunCommandLine(const char* application, std::string commandLine, int* exitCode) {
  return StartAndWait<STARTUPINFOA>(CreateProcessA, application, std::move(commandLine), exitCode);
}

int TestRunWideCommandLine(std::wstring commandLine, int* exitCode) {
  return StartAndWait<STARTUPINFOW>(CreateProcessW, static_cast<const wchar_t*>(nullptr), std::move(commandLine),
                                    exitCode);
}

int TestStartProgram(const std::string& program, const std::string& commandTail) {
  std::string line = "\"" + program + "\" " + commandTail;
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION started{};
  if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &started)) {
    return -1;
  }
  CloseHandle(started.hThread);
  startedPrograms.push_back(started.hProcess);
  return static_cast<int>(startedPrograms.size() - 1);
}

void TestKillProgram(int id) {
  const HANDLE process = startedPrograms.at(static_cast<std::size_t>(id));
  TerminateProcess(process, 1);
  WaitForSingleObject(process, kProgramWaitMs);
  CloseHandle(process);
}

// Letter case is the system's to fold, and a long name has a short one where the volume keeps
// them.
std::vector<std::string> TestOtherSpellings(const std::string& path) {
  std::string upper = path;
  CharUpperBuffA(upper.data(), static_cast<DWORD>(upper.size()));
  std::vector<std::string> spellings{upper};
  char shortPath[MAX_PATH];
  const DWORD length = GetShortPathNameA(path.c_str(), shortPath, MAX_PATH);
  if (length > 0 && length < MAX_PATH && RegCompareNames(shortPath, path) != 0) {
    spellings.emplace_back(shortPath, length);
  }
  return spellings;
}

// The program under test is a GUI program with no standard handles of its own, so it has no
// output to capture: output is always empty here.
int TestRunProgram(const std::string& program, const std::string& commandTail, int* exitCode, std::string* output) {
  std::string line = "\"" + program + "\"";
  if (!commandTail.empty()) {
    line += " " + commandTail;
  }
  const int result = TestRunCommandLine(nullptr, line, exitCode);
  if (result == 0) {
    output->clear();
  }
  return result;
}

int TestAnsiCodePage() { return static_cast<int>(GetACP()); }

void TestSetEnvironment(const char* name, const char* value) {
  // The C runtime keeps its own copy for getenv; the system's copy is what children inherit.
  const std::string assignment = std::string(name) + "=" + (value != nullptr ? value : "");
  _putenv(assignment.c_str());
  SetEnvironmentVariableA(name, value);
}

int TestExitStatus(int code) { return code; }
