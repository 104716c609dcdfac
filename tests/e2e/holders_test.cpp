// Recorded holders, run through the real programs on a store of their own: takehold records a
// holder once, runrelease gives back only its record's hold and never twice, and every run gives
// back the holds of holders that are gone, late rather than early.
#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "e2e/scenario.h"
#include "holders/holders.h"
#include "platform/platform.h"
#include "platform/posix/store.h"
#include "sharedkey/sharedkey.h"
#include "support/testsupport.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kMissing = "<missing>";
constexpr std::int64_t kDay = std::int64_t{24} * 60 * 60;
constexpr const char* kUninstall = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";

std::string Seconds(std::int64_t offset) {
  return std::to_string(static_cast<std::int64_t>(std::time(nullptr)) + offset);
}

class Holders : public testing::Test {
 protected:
  void SetUp() override {
    folder = MakeScenarioFolder("rrhold");
    TestIsolateRegistry(folder.string());
    child = (folder / ExecutableName("child")).string();
    fs::copy_file(ProgramPath("e2e_child"), child);
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }

  std::string File(const std::string& name) const { return (folder / name).string(); }

  std::string MakeFile(const std::string& name) const {
    std::ofstream(File(name)) << name;
    return File(name);
  }

  static HeldFile Held(const std::string& path) {
    HeldFile held{};
    EXPECT_EQ(IdentifyHeldFile(path.c_str(), &held), kOsSuccess) << path;
    return held;
  }

  static void Seed(const std::string& regLines) { ASSERT_EQ(StoreImport("REGEDIT4\n\n" + regLines), kOsSuccess); }

  static std::string Count(const std::string& count) {
    return "[HKEY_LOCAL_MACHINE\\Software\\Norvo\\Common]\n\"LockCount\"=\"" + count + "\"\n\n";
  }

  // A record as takehold writes it, for the file at path, with a gone mark.
  static std::string Record(const std::string& entry, const std::string& path, const std::string& goneSince = "") {
    const HeldFile held = Held(path);
    return RecordOf(entry, held.path, held.file, goneSince);
  }

  static std::string RecordOf(const std::string& entry, const std::string& path, const std::string& file,
                              const std::string& goneSince) {
    return "[HKEY_LOCAL_MACHINE\\Software\\Norvo\\Common\\Holders\\" + entry + "]\n\"Path\"=\"" + RegEscaped(path) +
           "\"\n\"File\"=\"" + file + "\"\n\"GoneSince\"=\"" + goneSince + "\"\n\n";
  }

  static std::string Entry(const std::string& entry, const std::string& valueLine) {
    return "[HKEY_LOCAL_MACHINE\\" + std::string(kUninstall) + entry + "]\n" + valueLine + "\n\n";
  }

  // An uninstall entry that runs runrelease for the file at path, with the switch letter given.
  std::string RunreleaseEntry(const std::string& entry, const std::string& path, const std::string& valueName,
                              char letter = 'h') const {
    const std::string command =
        "\"" + ProgramPath("runrelease") + "\" \"" + child + "\" rm " + path + " -" + letter + "\"" + path + "\"";
    return Entry(entry, "\"" + valueName + "\"=\"" + RegEscaped(command) + "\"");
  }

  static std::string Value(const std::string& path, const char* name) {
    OsKey key = nullptr;
    if (OsRegOpenKey(OsLocalMachine(), path.c_str(), &key) != kOsSuccess) {
      return kMissing;
    }
    char data[kOsCanonicalPathSize] = {};
    std::uint32_t type = 0;
    std::uint32_t size = sizeof data - 1;
    const int queried = OsRegQueryValue(key, name, &type, reinterpret_cast<unsigned char*>(data), &size);
    OsRegCloseKey(key);
    return queried == kOsSuccess ? std::string(data) : kMissing;
  }

  static std::string LockCount() { return Value(kSharedKeyPath, kLockCountName); }
  static std::string RecordValue(const std::string& entry, const char* name) {
    return Value(std::string(kHoldersKeyPath) + "\\" + entry, name);
  }

  static int Run(const std::string& program, const std::string& tail) {
    int exitCode = -1;
    std::string output;
    EXPECT_EQ(TestRunProgram(ProgramPath(program), tail, &exitCode, &output), 0) << program << " " << tail;
    EXPECT_EQ(output, "");
    return exitCode;
  }

  static int Take(const std::string& tail) { return Run("takehold", tail); }
  static std::string HolderTail(const std::string& entry, const std::string& path) {
    return "\"" + entry + "\" -h\"" + path + "\"";
  }

  // A run of runrelease that watches nothing: it releases nothing, and reconciles.
  void Reconcile() const { EXPECT_EQ(Run("runrelease", child), 1); }

  std::string ReleaseTail(const std::string& path, char letter, const std::string& actions = "") const {
    return child + " " + (actions.empty() ? "rm " + path : actions) + " -" + letter + "\"" + path + "\"";
  }

  // A file that the child runs: program, then the exact tail.
  std::string Script(const std::string& name, const std::string& program, const std::string& tail) const {
    std::ofstream(File(name)) << ProgramPath(program) << "\n" << tail;
    return File(name);
  }

  fs::path folder;
  std::string child;
};

TEST_F(Holders, ANamedTakeRecordsItsHolderOnceAndEveryTakeRefreshesTheRecord) {
  const std::string watched = MakeFile("app.dat");
  Seed(Count("4"));
  ASSERT_EQ(Take(HolderTail("Alpha", watched)), 0);
  EXPECT_EQ(LockCount(), "5");
  EXPECT_EQ(RecordValue("Alpha", kHolderPathName), Held(watched).path);
  EXPECT_EQ(RecordValue("Alpha", kHolderFileName), Held(watched).file);
  EXPECT_EQ(RecordValue("Alpha", kHolderGoneSinceName), "");

  // A repair replaces the file; a stale gone mark goes with the next take.
  const std::string before = Held(watched).file;
  MakeFile("other.dat");
  fs::rename(File("other.dat"), watched);
  ASSERT_NE(Held(watched).file, before);
  Seed(RecordOf("Alpha", Held(watched).path, before, "12345"));
  ASSERT_EQ(Take(HolderTail("Alpha", watched)), 0);
  EXPECT_EQ(LockCount(), "5");
  EXPECT_EQ(RecordValue("Alpha", kHolderFileName), Held(watched).file);
  EXPECT_EQ(RecordValue("Alpha", kHolderGoneSinceName), "");

  // Another spelling of the entry's name is the same key.
  ASSERT_EQ(Take(HolderTail("ALPHA", watched)), 0);
  EXPECT_EQ(LockCount(), "5");
}

TEST_F(Holders, ATakeThatCannotRecordItsHolderRefusesAndChangesNothing) {
  const std::string watched = MakeFile("app.dat");
  const std::string otherSpelling = folder.string() + "/./app.dat";
  struct Case {
    const char* name;
    std::string tail;
    int exitCode;
  };
  const std::vector<Case> cases = {
      {"file not there", HolderTail("Beta", File("none.dat")), kTakeRefusedNoFile},
      {"folder not there", HolderTail("Beta", File("none/app.dat")), kTakeRefusedNoFile},
      {"file of another entry", HolderTail("Beta", otherSpelling), kTakeRefusedOtherHolder},
      {"unquoted entry", "Beta -h\"" + watched + "\"", 0x20000041},
      {"empty entry", HolderTail("", watched), 0x20000041},
      {"backslash in the entry", HolderTail("Be\\ta", watched), 0x20000041},
      {"no switch", "\"Beta\"", 0x20000041},
      {"unclosed entry", "\"Beta -h\"" + watched + "\"", 0x20000041},
  };
  Seed(Count("1") + Record("Alpha", watched));
  const std::string registry = TestExportRegistry();
  for (const Case& test : cases) {
    EXPECT_EQ(Take(test.tail), TestExitStatus(test.exitCode)) << test.name;
    EXPECT_EQ(TestExportRegistry(), registry) << test.name;
  }
}

TEST_F(Holders, ARunGivesBackOnlyTheHoldOfTheRecordItSawAndNeverAnonymouslyForAHolderSwitch) {
  struct Case {
    const char* name;
    char letter;
    bool recorded;
    bool staleIdentity;
    const char* count;
    bool stalePath = false;
  };
  const std::vector<Case> cases = {
      {"holder switch, record", 'h', true, false, "2"},
      {"holder switch, record of a replaced file, found by its path", 'h', true, true, "2"},
      {"holder switch, record of a moved file, found by its identity", 'h', true, false, "2", true},
      {"holder switch, no record", 'h', false, false, "3"},
      {"plain switch, record", 'f', true, false, "2"},
      {"plain switch, no record", 'f', false, false, "2"},
  };
  for (const Case& test : cases) {
    const std::string watched = MakeFile("app.dat");
    Seed("[-HKEY_LOCAL_MACHINE\\Software\\Norvo]\n\n" + Count("3"));
    if (test.recorded) {
      Seed(RecordOf("Alpha", Held(watched).path,
                    test.staleIdentity ? "0000000000000000-0000000000000001" : Held(watched).file, ""));
    }
    EXPECT_EQ(Run("runrelease", ReleaseTail(watched, test.letter)), 1) << test.name;
    EXPECT_FALSE(fs::exists(watched)) << test.name;
    EXPECT_EQ(LockCount(), test.count) << test.name;
    EXPECT_EQ(RecordValue("Alpha", kHolderPathName), kMissing) << test.name;
  }
}

// While the uninstaller runs, another product's run finds the holder gone (its mark is old, left
// from a time its file was missing) and gives its hold back: the release gives back nothing more.
TEST_F(Holders, AHoldGivenBackWhileTheUninstallerRanIsNotGivenBackAgain) {
  const std::string watched = MakeFile("app.dat");
  Seed(Count("2") + Record("Alpha", watched, Seconds(-3 * kDay)));
  const std::string otherTake = Script("take.run", "takehold", "");
  EXPECT_EQ(Run("runrelease", ReleaseTail(watched, 'h', "rm " + watched + " run " + otherTake)), 1);
  EXPECT_EQ(LockCount(), "2");  // 2, the other take's 3, its reconcile's 2, and no release
  EXPECT_EQ(RecordValue("Alpha", kHolderPathName), kMissing);
}

// The product is installed again while its uninstaller runs: the take refreshes the record for
// the new file, and the release must not take that record's hold.
TEST_F(Holders, AReinstallDuringAReleaseKeepsItsHold) {
  const std::string watched = MakeFile("app.dat");
  Seed(Count("1") + Record("Alpha", watched));
  const std::string reinstall = Script("take.run", "takehold", HolderTail("Alpha", watched));
  EXPECT_EQ(Run("runrelease",
                ReleaseTail(watched, 'h', "rm " + watched + " mk " + watched + " run " + reinstall + " rm " + watched)),
            1);
  EXPECT_EQ(LockCount(), "1");
  EXPECT_NE(RecordValue("Alpha", kHolderFileName), kMissing);
}

TEST_F(Holders, AGoneHolderIsMarkedFirstAndGivenBackADayAfter) {
  struct Case {
    const char* name;
    std::string mark;
    bool givenBack;
    bool markedNow;
  };
  const std::vector<Case> cases = {
      {"no mark yet", "", false, true},
      {"marked an hour ago", Seconds(-3600), false, false},
      {"marked two days ago", Seconds(-2 * kDay), true, false},
      {"mark ahead of the clock", Seconds(10 * kDay), false, true},
      {"mark that holds no number", "soon", false, true},
  };
  for (const Case& test : cases) {
    const std::string gone = MakeFile("gone.dat");
    const std::string kept = MakeFile("kept.dat");
    Seed("[-HKEY_LOCAL_MACHINE\\Software\\Norvo]\n\n" + Count("3") + Record("Alpha", gone, test.mark) +
         Record("Beta", kept, Seconds(-2 * kDay)));
    fs::remove(gone);
    const std::int64_t start = std::time(nullptr);
    Reconcile();
    EXPECT_EQ(LockCount(), test.givenBack ? "2" : "3") << test.name;
    const std::string mark = RecordValue("Alpha", kHolderGoneSinceName);
    if (test.givenBack) {
      EXPECT_EQ(mark, kMissing) << test.name;
    } else if (test.markedNow) {
      EXPECT_GE(std::stoll(mark), start) << test.name;
      EXPECT_LE(std::stoll(mark), static_cast<std::int64_t>(std::time(nullptr))) << test.name;
    } else {
      EXPECT_EQ(mark, test.mark) << test.name;
    }
    // A holder whose file is there loses its mark.
    EXPECT_EQ(RecordValue("Beta", kHolderGoneSinceName), "") << test.name;
  }
}

// A holder that an uninstall entry still names is never given back, whatever spells the path
// and whichever command names it; one entry that runs runrelease on a path no one can tell keeps
// every hold.
TEST_F(Holders, AHolderNamedByAnEntryOrNextToAnUnresolvedEntryIsKept) {
  const std::string gone = File("app.dat");
  TestSetEnvironment("RUNRELEASE_TEST_FOLDER", folder.c_str());
  const std::string expandable =
      "\"" + ProgramPath("runrelease") + "\" \"" + child + "\" -h\"%RUNRELEASE_TEST_FOLDER%/app.dat\"";
  std::string expandableHex = "hex(2):";
  for (const char byte : expandable + std::string(1, '\0')) {
    static const char* const kDigits = "0123456789abcdef";
    expandableHex += std::string(1, kDigits[(byte >> 4) & 0xF]) + kDigits[byte & 0xF] + ",";
  }
  expandableHex.pop_back();
  struct Case {
    const char* name;
    std::string entry;
    std::string mark;
  };
  const std::vector<Case> cases = {
      {"UninstallString", RunreleaseEntry("Alpha", gone, "UninstallString"), ""},
      {"QuietUninstallString only", RunreleaseEntry("Alpha", gone, "QuietUninstallString"), ""},
      {"another spelling", RunreleaseEntry("Alpha", folder.string() + "//sub/../app.dat", "UninstallString"), ""},
      {"expandable text", Entry("Alpha", "\"UninstallString\"=" + expandableHex), ""},
      {"plain switch of an old entry", RunreleaseEntry("Alpha", gone, "UninstallString", 'f'), ""},
      {"an unresolved entry beside", Entry("Other", "\"UninstallString\"=\"runrelease.exe uninstall.exe\""),
       Seconds(-2 * kDay)},
  };
  for (const Case& test : cases) {
    MakeFile("app.dat");
    fs::create_directories(folder / "sub");
    Seed("[-HKEY_LOCAL_MACHINE\\Software]\n\n" + Count("2") + Record("Alpha", gone, Seconds(-2 * kDay)) + test.entry);
    fs::remove(gone);
    Reconcile();
    Reconcile();
    EXPECT_EQ(LockCount(), "2") << test.name;
    EXPECT_EQ(RecordValue("Alpha", kHolderGoneSinceName), test.mark) << test.name;
  }
  TestSetEnvironment("RUNRELEASE_TEST_FOLDER", nullptr);
}

// The count follows the release rules, and never goes below the records that remain; anonymous
// holds, and counts that other installers wrote, are never given back.
TEST_F(Holders, AGivenBackHoldLowersOnlyACountThatHoldsItsNumber) {
  struct Case {
    const char* name;
    std::string count;
    bool otherHolder;
    std::string after;  // kMissing when the shared key went
    bool recordKept;
  };
  const std::vector<Case> cases = {
      {"the last hold", "1", false, kMissing, false},
      {"anonymous holds stay", "4", false, "3", false},
      {"never below the records left", "1", true, "1", false},
      {"count that holds no number", "many", false, "many", true},
      {"count missing", kMissing, false, kMissing, true},
  };
  for (const Case& test : cases) {
    const std::string gone = MakeFile("gone.dat");
    const std::string kept = MakeFile("kept.dat");
    Seed("[-HKEY_LOCAL_MACHINE\\Software\\Norvo]\n\n" +
         (test.count == kMissing ? "[HKEY_LOCAL_MACHINE\\Software\\Norvo\\Common]\n\n" : Count(test.count)) +
         Record("Alpha", gone, Seconds(-2 * kDay)) + (test.otherHolder ? Record("Beta", kept) : ""));
    fs::remove(gone);
    Reconcile();
    Reconcile();
    EXPECT_EQ(LockCount(), test.after) << test.name;
    EXPECT_EQ(RecordValue("Alpha", kHolderPathName) != kMissing, test.recordKept) << test.name;
    if (test.after == kMissing && !test.recordKept) {
      EXPECT_EQ(Value("Software\\Norvo", kLockCountName), kMissing);
      EXPECT_EQ(TestExportRegistry(), "REGEDIT4\n\n") << test.name;
    }
  }
}

// A file whose volume does not answer may still be there: its holder keeps its hold.
TEST_F(Holders, AHolderWhoseVolumeDoesNotAnswerIsKept) {
  const std::string gone = MakeFile("app.dat");
  Seed(Count("2") + Record("Alpha", gone, Seconds(-2 * kDay)));
  fs::remove(gone);
  TestSetEnvironment("RUNRELEASE_FAULTS", "CheckVolume:1:21");
  int exitCode = -1;
  std::string output;
  ASSERT_EQ(TestRunProgram(ProgramPath("runrelease-faults"), child, &exitCode, &output), 0);
  TestSetEnvironment("RUNRELEASE_FAULTS", nullptr);
  EXPECT_EQ(LockCount(), "2");
  EXPECT_NE(RecordValue("Alpha", kHolderPathName), kMissing);
}

// Two products installed with named holders, their entries written as the examples write them:
// one is removed by running its uninstaller directly, and the other's file is deleted by hand.
// Only the product that is gone gives its hold back, a day after it was found gone; the last
// entry then removes the shared key.
TEST_F(Holders, EveryProductRemovedByAnyRouteGivesItsHoldBackAndNoOtherDoes) {
  const std::string alpha = MakeFile("alpha.dat");
  const std::string beta = MakeFile("beta.dat");
  Seed(Count("1"));  // an anonymous hold of another installer
  ASSERT_EQ(Take(HolderTail("Alpha", alpha)), 0);
  Seed(RunreleaseEntry("Alpha", alpha, "UninstallString"));
  ASSERT_EQ(Take(HolderTail("Beta", beta)), 0);
  Seed(RunreleaseEntry("Beta", beta, "UninstallString"));
  ASSERT_EQ(LockCount(), "3");

  // Alpha's uninstaller, run without its entry, removes its file and its entry.
  fs::remove(alpha);
  Seed("[-HKEY_LOCAL_MACHINE\\" + std::string(kUninstall) + "Alpha]\n\n");
  Reconcile();
  EXPECT_EQ(LockCount(), "3");
  EXPECT_NE(RecordValue("Alpha", kHolderGoneSinceName), "");

  // Beta's file is deleted by hand; its entry stays. A day passes.
  fs::remove(beta);
  Seed(RecordOf("Alpha", RecordValue("Alpha", kHolderPathName), RecordValue("Alpha", kHolderFileName),
                Seconds(-2 * kDay)));
  Reconcile();
  EXPECT_EQ(LockCount(), "2");
  EXPECT_EQ(RecordValue("Alpha", kHolderPathName), kMissing);
  EXPECT_EQ(RecordValue("Beta", kHolderGoneSinceName), "");

  // Beta is repaired, then removed through its entry: the anonymous hold is all that is left.
  MakeFile("beta.dat");
  EXPECT_EQ(Run("runrelease", ReleaseTail(beta, 'h')), 1);
  EXPECT_EQ(LockCount(), "1");
  EXPECT_EQ(RecordValue("Beta", kHolderPathName), kMissing);
}

}  // namespace

namespace {

// holdcheck shows what it finds and says by its exit code whether the count is what it should be;
// it changes nothing unless asked to reconcile.
TEST_F(Holders, HoldcheckShowsTheStateAndTheCountItShouldHave) {
  const std::string kept = MakeFile("kept.dat");
  const std::string gone = MakeFile("gone.dat");
  struct Case {
    const char* name;
    std::string registry;
    std::string tail;
    int exitCode;
    std::vector<std::string> shown;
    std::string countAfter;
  };
  const std::string entry = RunreleaseEntry("Kept", kept, "UninstallString");
  const std::vector<Case> cases = {
      {"as it should be",
       Count("3") + Record("Kept", kept) + entry,
       "",
       0,
       {"the count 3 (REG_SZ)", "holder: Kept", "should have: 3, for 1 recorded"},
       "3"},
      {"a holder gone",
       Count("3") + Record("Kept", kept) + Record("Gone", gone) + entry,
       "",
       1,
       {"file: missing", "named by entries: 0", "should have: 2, for 1 recorded holders still installed, 1 gone"},
       "3"},
      {"a count that holds no number",
       Count("many") + Record("Kept", kept),
       "",
       2,
       {"holds no number", "should have: unknown"},
       "many"},
      {"an entry no one can resolve",
       Count("1") + Record("Kept", kept) + Entry("Other", "\"UninstallString\"=\"runrelease.exe uninstall.exe\""),
       "",
       2,
       {"trap: no dash", "should have: unknown"},
       "1"},
      {"an entry with traps",
       Count("1") + Record("Kept", kept) +
           Entry("Kept", "\"UninstallString\"=\"runrelease \\\"" + RegEscaped(folder.string()) +
                             "/uninstall.exe\\\" /S -h\\\"" + RegEscaped(kept) + "\\\" \""),
       "",
       0,
       {"trap: the command does not end in the switch's closing quote", "trap: no _?="},
       "1"},
      {"reconciled first",
       Count("3") + Record("Kept", kept) + Record("Gone", gone, Seconds(-2 * kDay)) + entry,
       "/reconcile",
       0,
       {"should have: 2, for 1 recorded holders still installed, 0 gone"},
       "2"},
      {"an unknown switch", Count("3") + Record("Gone", gone), "/fix", 3, {}, "3"},
  };
  for (const Case& test : cases) {
    MakeFile("gone.dat");
    Seed("[-HKEY_LOCAL_MACHINE\\Software]\n\n" + test.registry);
    fs::remove(gone);
    int exitCode = -1;
    std::string output;
    ASSERT_EQ(TestRunProgram(ProgramPath("holdcheck"), test.tail, &exitCode, &output), 0);
    EXPECT_EQ(exitCode, test.exitCode) << test.name << "\n" << output;
    for (const std::string& line : test.shown) {
      EXPECT_NE(output.find(line), std::string::npos) << test.name << ": " << line << "\n" << output;
    }
    EXPECT_EQ(output.empty(), test.shown.empty()) << test.name;
    EXPECT_EQ(LockCount(), test.countAfter) << test.name;
  }
}

}  // namespace
