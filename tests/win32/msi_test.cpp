// The Windows Installer example, examples/msi/product.wxs made into norvo-gamma.msi, installed
// by msiexec beside an NSIS product and removed the way Windows runs an uninstall entry, through
// a product's life: its hold taken on the first install only, given back by its entry, kept by a
// repair, and refused holds rolled back.
#include <windows.h>

#include <msi.h>
#include <msiquery.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/scenario.h"
#include "support/win32.h"
#include "win32/products.h"

namespace fs = std::filesystem;

namespace {

constexpr const wchar_t* kProductCode = L"{6E1A3F52-8C0B-4D7E-9A41-2F5B7C9D0E13}";
// The next version, norvo-gamma-1.1.msi, built from the same source: a major upgrade.
constexpr const wchar_t* kUpgradeCode = L"{9D2B4C71-5E3A-4F86-B0C7-1A2E3F4D5B69}";
const std::string kGammaKey = std::string(kUninstallRoot) + "\\NorvoGamma";
const std::string kBetaKey = std::string(kUninstallRoot) + "\\Norvo Beta";
const std::string kInstallerOwnKey = std::string(kUninstallRoot) + "\\{6E1A3F52-8C0B-4D7E-9A41-2F5B7C9D0E13}";

std::wstring Msiexec(const std::wstring& arguments) {
  return Quoted(SystemFolder() / "msiexec.exe") + L" " + arguments;
}

bool Installed(const wchar_t* productCode) { return MsiQueryProductStateW(productCode) == INSTALLSTATE_DEFAULT; }
bool GammaInstalled() { return Installed(kProductCode); }

// Removes the product by its product code, as a deployment tool might, bypassing its entry.
ProgramRun RemoveByProductCode(const wchar_t* productCode = kProductCode) {
  return RunLine(Msiexec(L"/x " + std::wstring(productCode) + L" /qn"));
}

// The sequence number of an action in a package's InstallExecuteSequence, or -1.
int Sequence(const std::string& package, const wchar_t* action) {
  MSIHANDLE database = 0;
  if (MsiOpenDatabaseA(BuiltFilePath(package).c_str(), MSIDBOPEN_READONLY, &database) != ERROR_SUCCESS) {
    return -1;
  }
  const std::wstring query =
      std::wstring(L"SELECT `Sequence` FROM `InstallExecuteSequence` WHERE `Action` = '") + action + L"'";
  int sequence = -1;
  MSIHANDLE view = 0;
  if (MsiDatabaseOpenViewW(database, query.c_str(), &view) == ERROR_SUCCESS) {
    MSIHANDLE record = 0;
    if (MsiViewExecute(view, 0) == ERROR_SUCCESS && MsiViewFetch(view, &record) == ERROR_SUCCESS) {
      sequence = MsiRecordGetInteger(record, 1);
      MsiCloseHandle(record);
    }
    MsiCloseHandle(view);
  }
  MsiCloseHandle(database);
  return sequence;
}

class MsiProduct : public ProductTest {
 protected:
  void Forget() override {
    for (const wchar_t* productCode : {kProductCode, kUpgradeCode}) {
      if (Installed(productCode)) {
        RemoveByProductCode(productCode);
      }
    }
    for (const REGSAM view : {kView32, kView64}) {
      DeleteTree(view, kUninstallRoot, "NorvoGamma");
      DeleteTree(view, kUninstallRoot, "Norvo Beta");
    }
  }

  // A folder with a blank, a dash, a character outside the ANSI code page, and & and %, which
  // cmd.exe would read: none of it reaches the uninstall entry.
  fs::path InstallFolder() const { return folder_ / L"Norvo-Gamma \u03A9 & 50%PATH%"; }

  static ProgramRun Install(const std::wstring& properties, const char* package = "norvo-gamma.msi") {
    return RunLine(Msiexec(L"/i " + Quoted(BuiltFilePath(package)) + L" /qn " + properties));
  }

  static ProgramRun InstallInto(const fs::path& folder) { return Install(L"INSTALLDIR=" + Quoted(folder)); }

  static std::string Count() { return ReadCount(kView32); }

  static void ExpectOtherViewUntouched() {
    EXPECT_EQ(ReadCount(kView64), kOtherViewCount);
    EXPECT_FALSE(KeyExists(kView64, kGammaKey));
    EXPECT_FALSE(KeyExists(kView64, kInstallerOwnKey));
  }

  // Windows Installer's own entry, which would remove the product without runrelease, is hidden
  // from the list of programs.
  static void ExpectInstalled(const fs::path& folder) {
    EXPECT_TRUE(GammaInstalled());
    EXPECT_TRUE(fs::exists(folder / "notes.txt"));
    EXPECT_FALSE(fs::exists(folder / "takehold.exe"))
        << "the program run as LocalSystem is in a folder users may write";
    for (const char* file : {"gamma.dat", "runrelease.exe", "takehold.exe"}) {
      EXPECT_TRUE(fs::exists(HelperFolder() / file)) << file;
    }
    EXPECT_EQ(ReadText(kView32, kGammaKey, L"InstallLocation"), (folder / "").wstring());
    const std::optional<std::pair<DWORD, std::string>> hidden = ReadValue(kView32, kInstallerOwnKey, "SystemComponent");
    ASSERT_TRUE(hidden);
    EXPECT_EQ(hidden->second, std::string("\1\0\0\0", 4));
  }

  // The product is gone with its cached package and its entry, and nothing is left for the next
  // restart to remove.
  static void ExpectGone(const fs::path& folder) {
    EXPECT_FALSE(GammaInstalled());
    EXPECT_FALSE(fs::exists(folder));
    for (const char* file : {"gamma.dat", "takehold.exe"}) {
      EXPECT_FALSE(fs::exists(HelperFolder() / file)) << file;
    }
    EXPECT_FALSE(KeyExists(kView32, kGammaKey));
    EXPECT_EQ(Lowered(PendingRenames()).find(Lowered(folder.wstring())), std::wstring::npos);
  }

  // Removed, the product leaves the maker's helper for the other products.
  static void ExpectRemoved(const fs::path& folder) {
    ExpectGone(folder);
    EXPECT_TRUE(fs::exists(HelperFolder() / "runrelease.exe"));
  }
};

TEST_F(MsiProduct, HoldIsTakenOnceAndItsEntryGivesItBack) {
  const fs::path gamma = InstallFolder();
  const ProgramRun installed = InstallInto(gamma);
  ASSERT_EQ(installed.started, 0);
  ASSERT_EQ(installed.exitCode, 0);
  EXPECT_EQ(Count(), "1");
  ExpectInstalled(gamma);

  const fs::path beta = folder_ / "Program Files (x86)" / "Norvo" / "Beta";
  EXPECT_EQ(InstallNsisProduct("Beta", beta).exitCode, 0);
  EXPECT_EQ(Count(), "2");
  // Installed again, as a user running the package twice does: no second hold.
  EXPECT_EQ(InstallInto(gamma).exitCode, 0);
  EXPECT_EQ(Count(), "2");
  ExpectOtherViewUntouched();

  const ProgramRun gammaRemoved = RunUninstallEntry(kGammaKey);
  EXPECT_EQ(Count(), "1");
  ExpectRemoved(gamma);
  EXPECT_TRUE(fs::exists(beta / "app.dat"));
  EXPECT_TRUE(KeyExists(kView32, kBetaKey));

  const ProgramRun betaRemoved = RunUninstallEntry(kBetaKey);
  EXPECT_FALSE(KeyExists(kView32, kSharedKey));
  EXPECT_FALSE(KeyExists(kView32, kMakerKey));
  ExpectOtherViewUntouched();
  std::cout << "uninstall entries took " << gammaRemoved.milliseconds << " ms (Gamma, msiexec) and "
            << betaRemoved.milliseconds << " ms (Beta, NSIS)\n";
}

// The entry started twice at once, as a double click in the list of programs may start it: the
// second run waits for the first, finds the watched file gone, and releases nothing more.
TEST_F(MsiProduct, EntryStartedTwiceAtOnceReleasesOneHold) {
  ASSERT_TRUE(WriteString(kView32, kSharedKey, "LockCount", "2"));
  const fs::path gamma = InstallFolder();
  ASSERT_EQ(InstallInto(gamma).exitCode, 0);
  ASSERT_EQ(Count(), "3");
  std::thread second([] { RunUninstallEntry(kGammaKey); });
  RunUninstallEntry(kGammaKey);
  second.join();
  EXPECT_EQ(Count(), "2");
  ExpectRemoved(gamma);
}

// A repair started from the command line without INSTALLDIR, and an install naming another
// folder, keep the product where it is and take no second hold.
TEST_F(MsiProduct, RepairKeepsTheFolderAndTakesNoSecondHold) {
  const fs::path gamma = InstallFolder();
  ASSERT_EQ(InstallInto(gamma).exitCode, 0);
  ASSERT_EQ(Count(), "1");
  fs::remove(gamma / "notes.txt");

  const ProgramRun repaired = Install(L"REINSTALL=ALL REINSTALLMODE=vomus");
  EXPECT_EQ(repaired.exitCode, 0);
  EXPECT_TRUE(fs::exists(gamma / "notes.txt")) << "the repair restored nothing";
  EXPECT_EQ(InstallInto(folder_ / "Elsewhere").exitCode, 0);
  EXPECT_FALSE(fs::exists(folder_ / "Elsewhere"));
  EXPECT_EQ(Count(), "1");
  ExpectInstalled(gamma);

  RunUninstallEntry(kGammaKey);
  EXPECT_EQ(Count(), kAbsent);
  ExpectRemoved(gamma);
  ExpectOtherViewUntouched();
}

// A hold takehold refuses fails the install, which Windows Installer rolls back whole: no hold,
// no entry, none of the product's files.
TEST_F(MsiProduct, RefusedHoldRollsTheInstallBack) {
  ASSERT_TRUE(WriteString(kView32, kSharedKey, "LockCount", "many"));
  const fs::path gamma = InstallFolder();
  const ProgramRun refused = InstallInto(gamma);
  ASSERT_EQ(refused.started, 0);
  EXPECT_NE(refused.exitCode, 0);
  EXPECT_EQ(Count(), "many");
  ExpectGone(gamma);
  std::cout << "the refused install ended with " << refused.exitCode << "\n";
}

// Removed and installed again before the machine restarts, the product comes through the restart
// whole.
TEST_F(MsiProduct, ReinstalledBeforeARestartKeepsItsFilesAndReleasesItsHold) {
  const fs::path gamma = InstallFolder();
  ASSERT_EQ(InstallInto(gamma).exitCode, 0);
  RunUninstallEntry(kGammaKey);
  ASSERT_EQ(Count(), kAbsent);
  ASSERT_EQ(InstallInto(gamma).exitCode, 0);
  ASSERT_TRUE(Restart());
  ExpectInstalled(gamma);
  EXPECT_EQ(Count(), "1");
  RunUninstallEntry(kGammaKey);
  EXPECT_EQ(Count(), kAbsent);
  ExpectRemoved(gamma);
}

// Every way the product leaves, and the count after each step, beside the NSIS example's Beta.
// A product removed around its entry keeps its hold until reconciles have found it gone twice, a
// day apart: the test stands in for the day by moving the record's GoneSince mark back to 1970
// through the registry, as LetADayPass says. Then the last entry removes the shared key.
TEST_F(MsiProduct, EveryRemovalRouteEndsWithTheCountOfTheProductsInstalled) {
  const fs::path gamma = InstallFolder();
  const fs::path beta = folder_ / "Program Files (x86)" / "Norvo" / "Beta";
  struct Step {
    const char* what;
    std::function<void()> act;
    const char* count;  // LockCount after the step
  };
  const auto installGamma = [&](const char* count) {
    return Step{"Gamma installed",
                [&] {
                  ASSERT_EQ(InstallInto(gamma).exitCode, 0);
                  EXPECT_EQ(HolderValue("NorvoGamma", "Path"), (HelperFolder() / "gamma.dat").string());
                  EXPECT_EQ(ReadText(kView32, kGammaKey, L"QuietUninstallString"),
                            ReadText(kView32, kGammaKey, L"UninstallString"));
                },
                count};
  };
  const auto reconciled = [](int exitCode, const char* shown, const char* count) {
    return Step{"holdcheck /reconcile", [exitCode, shown] { ReconcileWithHoldcheck(exitCode, shown); }, count};
  };
  const auto aDay = [](const char* count) { return Step{"a day passes", [] { LetADayPass("NorvoGamma"); }, count}; };
  const struct {
    const char* name;
    std::vector<Step> steps;
  } routes[] = {
      {"msiexec /x {product code}",
       {installGamma("2"),
        {"msiexec /x",
         [&] {
           EXPECT_EQ(RemoveByProductCode().exitCode, 0);
           ExpectRemoved(gamma);
         },
         "2"},
        reconciled(1, "should have: 1, for 1 recorded holders still installed, 1 gone", "2"),
        aDay("2"),
        {"Beta installed again: a take", [&] { EXPECT_EQ(InstallNsisProduct("Beta", beta).exitCode, 0); }, "1"}}},
      {"an install that fails after its take",
       {{"the install failed",
         [&] {
           const ProgramRun failed = Install(L"INSTALLDIR=" + Quoted(gamma), "norvo-gamma-fails-after-take.msi");
           ASSERT_EQ(failed.started, 0);
           EXPECT_NE(failed.exitCode, 0);
           ExpectGone(gamma);
           EXPECT_NE(HolderValue("NorvoGamma", "Path"), kAbsent) << "the failing package took no hold";
         },
         "2"},
        reconciled(1, "should have: 1, for 1 recorded holders still installed, 1 gone", "2"),
        aDay("2"),
        reconciled(0, "should have: 1, for 1 recorded holders still installed, 0 gone", "1")}},
      {"a major upgrade to 1.1",
       {installGamma("2"),
        {"1.1 installed",
         [&] {
           const ProgramRun upgraded = Install(L"", "norvo-gamma-1.1.msi");
           ASSERT_EQ(upgraded.started, 0);
           EXPECT_EQ(upgraded.exitCode, 0);
           EXPECT_FALSE(GammaInstalled());
           EXPECT_TRUE(Installed(kUpgradeCode));
           EXPECT_TRUE(fs::exists(gamma / "notes.txt"));
           EXPECT_TRUE(fs::exists(HelperFolder() / "gamma.dat"));
           // The newer version's take refreshed the record, and the older one's removal left it.
           EXPECT_EQ(HolderValue("NorvoGamma", "Takes"), "2");
           EXPECT_EQ(HolderValue("NorvoGamma", "GoneSince"), "");
         },
         "2"},
        reconciled(0, "should have: 2, for 2 recorded holders still installed, 0 gone", "2"),
        {"Gamma's entry",
         [&] {
           RunUninstallEntry(kGammaKey);
           EXPECT_FALSE(Installed(kUpgradeCode));
           ExpectRemoved(gamma);
         },
         "1"}}},
  };
  for (const auto& route : routes) {
    SCOPED_TRACE(route.name);
    std::cout << route.name << ":";
    ASSERT_EQ(InstallNsisProduct("Beta", beta).exitCode, 0);
    ASSERT_EQ(Count(), "1");
    for (const Step& step : route.steps) {
      step.act();
      EXPECT_EQ(Count(), step.count) << step.what;
      std::cout << " " << step.count << " (" << step.what << "),";
    }
    EXPECT_EQ(HolderValue("NorvoGamma", "Path"), kAbsent) << "Gamma's hold was never given back";
    RunUninstallEntry(kBetaKey);
    EXPECT_EQ(Count(), kAbsent);
    EXPECT_FALSE(KeyExists(kView32, kMakerKey));
    std::cout << " " << kAbsent << " (Beta's entry)\n";
    ExpectOtherViewUntouched();
  }
}

// wixl places the take where the package says only as long as nothing else moves it: an action
// scheduled After="TakeHold" took the take past InstallFinalize, out of the install script, in a
// package without MajorUpgrade, and not in one with it. Each package is read as msiexec reads it.
TEST_F(MsiProduct, WixlPlacesTheTakeInsideTheScriptUnlessAnActionFollowsIt) {
  const struct {
    const char* package;
    bool inScript;
  } cases[] = {
      {"norvo-gamma.msi", true},
      {"norvo-gamma-after-take.msi", true},
      {"norvo-gamma-after-take-without-upgrade.msi", false},
      {"norvo-gamma-fails-after-take.msi", true},
  };
  for (const auto& built : cases) {
    const int take = Sequence(built.package, L"TakeHold");
    const int published = Sequence(built.package, L"PublishProduct");
    const int finalized = Sequence(built.package, L"InstallFinalize");
    ASSERT_GT(take, 0) << built.package;
    ASSERT_GT(finalized, 0) << built.package;
    EXPECT_EQ(take > published && take < finalized, built.inScript)
        << built.package << ": TakeHold " << take << ", PublishProduct " << published << ", InstallFinalize "
        << finalized;
    std::cout << built.package << ": TakeHold " << take << ", InstallFinalize " << finalized << "\n";
  }
}

// The helpers carry their version in the package's File table, so Windows Installer keeps a newer
// runrelease.exe in place and replaces an older one, whatever the files' dates.
TEST_F(MsiProduct, HelperIsReplacedOnlyByANewerVersion) {
  for (const FoundHelper& found : kFoundHelpers) {
    SCOPED_TRACE(found.what);
    const std::string planted = PlantHelper(found);
    ASSERT_FALSE(planted.empty());
    const fs::path gamma = InstallFolder();
    ASSERT_EQ(InstallInto(gamma).exitCode, 0);
    ExpectHelperKeptOnlyIfNewer(found, planted);
    // A kept copy is the same program under another version: its entry releases the hold too.
    RunUninstallEntry(kGammaKey);
    EXPECT_EQ(Count(), kAbsent);
    ExpectRemoved(gamma);
  }
}

}  // namespace
