// Runs of the real programs that release and take holds on one shared key at the same moment: the
// release lock makes them take turns, so the count ends exact.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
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

// Each release's child removes its file after the same pause, and each take starts after it, so
// the takes meet the releases at the release lock. The count never falls below 1 on the way, so
// whatever order they take, it ends where it began.
TEST(Concurrency, SimultaneousTakesAndReleasesEndExact) {
  constexpr int kEach = 16;
  constexpr int kPauseMs = 1500;
  const fs::path folder = MakeScenarioFolder("rrtakes");
  TestIsolateRegistry(folder.string());
  ASSERT_EQ(TestResetRegistry(RegistryTextOfItems("[Software\\Norvo\\Common] \"LockCount\"=\"20\"")), 0);
  const std::string child = (folder / ExecutableName("child")).string();
  fs::copy_file(ProgramPath("e2e_child"), child);

  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  struct Run {
    int exitCode = -1;
    double endSeconds = 0;
  };
  std::vector<Run> releases(kEach);
  std::vector<Run> takes(kEach);
  const auto run = [start](const std::string& program, const std::string& tail, Run* result) {
    std::string output;
    TestRunProgram(ProgramPath(program), tail, &result->exitCode, &output);
    result->endSeconds = std::chrono::duration<double>(Clock::now() - start).count();
  };
  std::vector<std::thread> threads;
  for (int index = 0; index < kEach; ++index) {
    const std::string watched = (folder / ("app" + std::to_string(index) + ".dat")).string();
    std::ofstream(watched) << "watched";
    std::string tail = child;
    tail.append(" sleep ").append(std::to_string(kPauseMs)).append(" rm ").append(watched);
    tail.append(" -f\"").append(watched).append("\"");
    threads.emplace_back(run, "runrelease", tail, &releases[static_cast<std::size_t>(index)]);
    threads.emplace_back([&run, &takes, index, pause = std::chrono::milliseconds(kPauseMs)] {
      std::this_thread::sleep_for(pause);
      run("takehold", "", &takes[static_cast<std::size_t>(index)]);
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  const auto span = [](const std::vector<Run>& runs, const char* what) {
    double first = runs.front().endSeconds;
    double last = first;
    for (const Run& each : runs) {
      first = std::min(first, each.endSeconds);
      last = std::max(last, each.endSeconds);
    }
    std::printf("%zu %s ended from %.2f s to %.2f s after the start\n", runs.size(), what, first, last);
  };
  span(releases, "releases");
  span(takes, "takes");
  for (const Run& release : releases) {
    EXPECT_EQ(release.exitCode, 1);
  }
  for (const Run& take : takes) {
    EXPECT_EQ(take.exitCode, 0);
  }
  EXPECT_EQ(TestExportRegistry(), CanonicalOwnedTrees("[Software\\Norvo\\Common] \"LockCount\"=\"20\""));
  TestResetRegistry("");
  std::error_code ignored;
  fs::remove_all(folder, ignored);
}

}  // namespace
