// Runs of the real program that release holds at the same moment on a large Linux store: each run
// reads the large file before it takes the release lock and, holding it, only what the runs before
// it appended, so none waits past the lock's bound and the count ends exact.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/scenario.h"
#include "support/testsupport.h"

namespace fs = std::filesystem;

namespace {

// The keys of the store, set by the build: fewer in the sanitized build, which makes every read
// several times slower and larger.
constexpr int kStoreKeys = RUNRELEASE_LARGE_STORE_KEYS;

TEST(Concurrency, SimultaneousReleasesOnALargeStoreLoseNoDecrement) {
  constexpr int kRuns = 32;
  const fs::path folder = MakeScenarioFolder("rrlarge");
  TestIsolateRegistry(folder.string());
  std::string text = "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Software\\Norvo\\Common]\n\"LockCount\"=\"40\"\n\n";
  // A thousand keys under each of the groups, as wide trees are.
  for (int key = 0; key < kStoreKeys; ++key) {
    text += "[HKEY_LOCAL_MACHINE\\Software\\RunReleaseTest\\Group" + std::to_string(key / 1000) + "\\Key" +
            std::to_string(key % 1000) + "]\n\"v\"=\"x\"\n\n";
  }
  ASSERT_EQ(TestResetRegistry(text), 0);
  const std::string child = (folder / ExecutableName("child")).string();
  fs::copy_file(ProgramPath("e2e_child"), child);

  std::vector<std::thread> runs;
  for (int run = 0; run < kRuns; ++run) {
    const std::string watched = (folder / ("app" + std::to_string(run) + ".dat")).string();
    std::ofstream(watched) << "watched";
    std::string tail = child;
    tail.append(" sleep 1000 rm ").append(watched).append(" -f\"").append(watched).append("\"");
    runs.emplace_back([tail] {
      int exitCode = -1;
      std::string output;
      TestRunProgram(ProgramPath("runrelease"), tail, &exitCode, &output);
    });
  }
  for (std::thread& run : runs) {
    run.join();
  }
  const std::string exported = TestExportRegistry();
  EXPECT_NE(exported.find("[HKEY_LOCAL_MACHINE\\Software\\Norvo\\Common]\n\"LockCount\"=\"8\"\n"), std::string::npos)
      << exported.substr(0, 300);
  EXPECT_NE(exported.find("\\Key999]\n\"v\"=\"x\"\n"), std::string::npos);
  TestResetRegistry("");
  std::error_code ignored;
  fs::remove_all(folder, ignored);
}
}  // namespace
