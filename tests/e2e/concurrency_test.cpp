// Runs of the real program that release holds on one shared key at the same moment: the release
// lock makes them take turns, so the count ends exact.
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

TEST(Concurrency, SimultaneousReleasesLoseNoDecrement) {
  constexpr int kRuns = 8;
  const fs::path folder = MakeScenarioFolder("rrrace");
  TestIsolateRegistry(folder.string());
  ASSERT_EQ(TestResetRegistry(RegistryTextOfItems("[Software\\Norvo\\Common] \"LockCount\"=\"10\"")), 0);
  const std::string child = (folder / ExecutableName("child")).string();
  fs::copy_file(ProgramPath("e2e_child"), child);

  std::vector<std::thread> runs;
  std::vector<int> exitCodes(kRuns, -1);
  for (int run = 0; run < kRuns; ++run) {
    const std::string watched = (folder / ("app" + std::to_string(run) + ".dat")).string();
    std::ofstream(watched) << "watched";
    // Every child removes its file after the same pause, so the releases meet.
    std::string tail = child;
    tail += " sleep 1500 rm " + watched;
    tail += " -f\"" + watched + "\"";
    runs.emplace_back([&exitCodes, run, tail] {
      std::string output;
      TestRunProgram(ProgramPath("runrelease"), tail, &exitCodes[static_cast<std::size_t>(run)], &output);
    });
  }
  for (std::thread& run : runs) {
    run.join();
  }
  for (const int exitCode : exitCodes) {
    EXPECT_EQ(exitCode, 1);
  }
  EXPECT_EQ(TestExportRegistry(), CanonicalOwnedTrees("[Software\\Norvo\\Common] \"LockCount\"=\"2\""));
  TestResetRegistry("");
  std::error_code ignored;
  fs::remove_all(folder, ignored);
}

#if !defined(_WIN32)
#if defined(__SANITIZE_ADDRESS__)
constexpr int kLargeStoreKeys = 20000;  // the sanitizers make every read several times slower and larger
#else
constexpr int kLargeStoreKeys = 200000;
#endif

// The Linux store read by many runs at once: each run reads the large file before it takes the
// release lock and, holding it, only what the runs before it appended, so none waits past the
// lock's bound and the count ends exact.
TEST(Concurrency, SimultaneousReleasesOnALargeStoreLoseNoDecrement) {
  constexpr int kRuns = 32;
  const fs::path folder = MakeScenarioFolder("rrlarge");
  TestIsolateRegistry(folder.string());
  std::string text = "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Software\\Norvo\\Common]\n\"LockCount\"=\"40\"\n\n";
  // A thousand keys under each of the groups, as wide trees are.
  for (int key = 0; key < kLargeStoreKeys; ++key) {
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
#endif

}  // namespace
