// Runs of the real program that release holds at the same moment on a large Linux store, in the
// store's own form or as another tool wrote it: each run reads the large file before it takes the
// release lock and, holding it, only what the runs before it appended, so none waits past the
// lock's bound and the count ends exact.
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

// The store's keys, each under one of the groups, a thousand to a group as wide trees are. The
// store's own form puts every key after its parents' headers, in order; another tool may leave the
// parents out and write the keys in any order, here every group's first key, then every second.
std::string LargeStoreKeys(bool ownForm) {
  std::string text;
  for (int index = 0; index < kStoreKeys; ++index) {
    const int key = ownForm ? index : (index % (kStoreKeys / 1000)) * 1000 + index / (kStoreKeys / 1000);
    text += "[HKEY_LOCAL_MACHINE\\Software\\RunReleaseTest\\Group" + std::to_string(key / 1000) + "\\Key" +
            std::to_string(key % 1000) + "]\n\"v\"=\"x\"\n" + (ownForm ? "\n" : "");
  }
  return text;
}

void SimultaneousReleasesLoseNoDecrement(bool ownForm) {
  constexpr int kRuns = 32;
  const fs::path folder = MakeScenarioFolder("rrlarge");
  TestIsolateRegistry(folder.string());
  const std::string count = "[HKEY_LOCAL_MACHINE\\Software\\Norvo\\Common]\n\"LockCount\"=\"40\"\n";
  if (ownForm) {
    ASSERT_EQ(TestResetRegistry("REGEDIT4\n\n" + count + "\n" + LargeStoreKeys(true)), 0);
  } else {
    const std::string keys = LargeStoreKeys(false);
    const std::size_t middle = keys.find('[', keys.size() / 2);
    std::ofstream(folder / "registry.reg", std::ios::binary) << "REGEDIT4\n"
                                                             << keys.substr(0, middle) << count << keys.substr(middle);
  }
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

TEST(Concurrency, SimultaneousReleasesOnALargeStoreLoseNoDecrement) { SimultaneousReleasesLoseNoDecrement(true); }

// Here the first change cannot be appended after text in the store's own form: it must not make
// every other run read the whole store again while it holds the lock.
TEST(Concurrency, SimultaneousReleasesOnALargeStoreAnotherToolWroteLoseNoDecrement) {
  SimultaneousReleasesLoseNoDecrement(false);
}

}  // namespace
