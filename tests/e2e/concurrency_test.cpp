// Runs of the real programs at the same moment. Releases and takes take turns through the release
// lock, so the count ends exact; runs that watch one file take turns through that file's lock, so
// one removal releases one hold however many runs watched it, and however its path was spelt.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/childruns.h"
#include "e2e/scenario.h"
#include "platform/platform.h"
#include "support/testsupport.h"
#include "takehold/takehold.h"

namespace fs = std::filesystem;

namespace {

class ConcurrentRuns : public ChildRuns {
 protected:
  ConcurrentRuns() : ChildRuns("rrrace") {}

  // Starts every tail at once and waits for all of them; each run must exit with 1.
  static void RunAtOnce(const std::vector<std::string>& tails) {
    std::vector<std::thread> runs;
    std::vector<int> exitCodes(tails.size(), -1);
    for (std::size_t run = 0; run < tails.size(); ++run) {
      runs.emplace_back([&exitCodes, &tails, run] {
        std::string output;
        TestRunProgram(ProgramPath("runrelease"), tails[run], &exitCodes[run], &output);
      });
    }
    for (std::thread& run : runs) {
      run.join();
    }
    for (std::size_t run = 0; run < tails.size(); ++run) {
      EXPECT_EQ(exitCodes[run], 1) << tails[run];
    }
  }
};

TEST_F(ConcurrentRuns, SimultaneousReleasesLoseNoDecrement) {
  SeedCount(10);
  std::vector<std::string> tails;
  for (int run = 0; run < 8; ++run) {
    const std::string watched = WatchedFile("app" + std::to_string(run) + ".dat");
    // Every child removes its file after the same pause, so the releases meet.
    tails.push_back(Tail("sleep 1500 rm " + watched, watched));
  }
  RunAtOnce(tails);
  ExpectCount(2);
}

// Each release's child removes its file after the same pause, and each take starts after it, so
// the takes meet the releases at the release lock. The count never falls below 1 on the way, so
// whatever order they take, it ends where it began.
TEST_F(ConcurrentRuns, SimultaneousTakesAndReleasesEndExact) {
  constexpr int kEach = 16;
  constexpr int kPauseMs = 1500;
  SeedCount(20);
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
    const std::string watched = WatchedFile("app" + std::to_string(index) + ".dat");
    threads.emplace_back(run, "runrelease", Tail("sleep " + std::to_string(kPauseMs) + " rm " + watched, watched),
                         &releases[static_cast<std::size_t>(index)]);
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
  ExpectCount(20);
}

// A release and a take behind a holder of the release lock, which lets go within the bound or is
// stuck past it. Either both go on after it, and the count ends where it began in whichever order
// they go, or neither writes: the release keeps its hold and the take refuses. A release that went
// on unlocked would lower the count under the take, or remove the shared key it just raised.
TEST_F(ConcurrentRuns, AHolderOfTheReleaseLockLosesNoTake) {
  using Clock = std::chrono::steady_clock;
  const struct {
    const char* name;
    std::chrono::milliseconds hold;
    int takeExitCode;
  } cases[] = {
      {"a holder that lets go within the bound", std::chrono::milliseconds(3000), 0},
      {"a holder stuck past the bound", std::chrono::milliseconds(kOsReleaseLockWaitMilliseconds + 4000),
       TestExitStatus(kTakeRefusedLock)},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    SeedCount(1);
    const std::string watched = WatchedFile("app.dat");
    OsLock holder = nullptr;
    ASSERT_EQ(OsAcquireReleaseLock(&holder), kOsSuccess);
    const Clock::time_point start = Clock::now();
    int releaseExitCode = -1;
    int takeExitCode = -1;
    std::chrono::milliseconds releaseTook{};
    std::chrono::milliseconds takeTook{};
    std::thread release([&] {
      std::string output;
      TestRunProgram(ProgramPath("runrelease"), Tail("rm " + watched, watched), &releaseExitCode, &output);
      releaseTook = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    });
    std::thread take([&] {
      std::string output;
      TestRunProgram(ProgramPath("takehold"), "", &takeExitCode, &output);
      takeTook = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    });
    std::this_thread::sleep_until(start + testCase.hold);
    OsFreeReleaseLock(holder);
    release.join();
    take.join();
    EXPECT_EQ(releaseExitCode, 1);
    EXPECT_EQ(takeExitCode, testCase.takeExitCode);
    const auto waited = std::min(testCase.hold, std::chrono::milliseconds(kOsReleaseLockWaitMilliseconds));
    EXPECT_GE(releaseTook.count(), waited.count());
    EXPECT_GE(takeTook.count(), waited.count());
    EXPECT_FALSE(fs::exists(watched));
    ExpectCount(1);
  }
}

struct SharedFileCase {
  const char* name;
  int runsOnTheSharedFile;
  bool otherSpellings;  // the shared file's runs spell its path each their own way
  int otherFiles;       // beside it, files watched by one run each
};

TEST_F(ConcurrentRuns, OneRemovalOfAWatchedFileReleasesOneHold) {
  const SharedFileCase cases[] = {
      {"the same entry started twice", 2, false, 0},
      {"the same entry started eight times", 8, false, 0},
      {"one file watched twice beside six files watched once", 2, false, 6},
      {"one file under each spelling of its path", 0, true, 0},
  };
  for (const SharedFileCase& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    constexpr int kHolds = 20;
    SeedCount(kHolds);
    const std::string shared = WatchedFile("application data.dat");
    std::vector<std::string> spellings(static_cast<std::size_t>(testCase.runsOnTheSharedFile), shared);
    if (testCase.otherSpellings) {
      spellings = TestOtherSpellings(shared);
      spellings.push_back(shared);
      ASSERT_GE(spellings.size(), 2U);
    }
    std::vector<std::string> tails;
    tails.reserve(spellings.size() + static_cast<std::size_t>(testCase.otherFiles));
    for (const std::string& spelling : spellings) {
      tails.push_back(Tail("sleep 1500 rm \"" + spelling + "\"", spelling));
    }
    for (int other = 0; other < testCase.otherFiles; ++other) {
      const std::string watched = WatchedFile("other" + std::to_string(other) + ".dat");
      tails.push_back(Tail("sleep 1500 rm " + watched, watched));
    }
    RunAtOnce(tails);
    ExpectCount(kHolds - 1 - testCase.otherFiles);
    EXPECT_FALSE(fs::exists(shared));
  }
}

// Whichever run goes first, the file is removed once and one hold is released: when the child
// that leaves the file runs first, the other run probes after it and still releases.
TEST_F(ConcurrentRuns, AHoldIsReleasedWhenOnlyTheSecondChildRemovesTheFile) {
  SeedCount(5);
  const std::string watched = WatchedFile("app.dat");
  RunAtOnce({Tail("sleep 1000", watched), Tail("sleep 1000 rm " + watched, watched)});
  ExpectCount(4);
  EXPECT_FALSE(fs::exists(watched));
}

// A killed run holds nothing: the next run of the same file goes on at once, though the killed
// run's child still runs.
TEST_F(ConcurrentRuns, AKilledRunLeavesItsWatchedFileFree) {
  SeedCount(5);
  const std::string watched = WatchedFile("app.dat");
  const int killed =
      TestStartProgram(ProgramPath("runrelease"), Tail(std::string("addkey ") + kStartedKey + " sleep 12000", watched));
  ASSERT_GE(killed, 0);
  ASSERT_TRUE(ChildStarted());
  TestKillProgram(killed);
  const auto started = std::chrono::steady_clock::now();
  RunAtOnce({Tail("rm " + watched, watched)});
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(8));
  EXPECT_EQ(TestExportRegistry(),
            CanonicalOwnedTrees(std::string("[Software\\Norvo\\Common] \"LockCount\"=\"4\" [") + kStartedKey + "]"));
}

// Runs that watch other files never wait for each other, nor does a run that watches none.
TEST_F(ConcurrentRuns, RunsOfOtherFilesDoNotWait) {
  SeedCount(5);
  const std::string slow = WatchedFile("slow.dat");
  const std::string quick = WatchedFile("quick.dat");
  std::thread slowRun(
      [&] { RunAtOnce({Tail(std::string("addkey ") + kStartedKey + " sleep 12000 rm " + slow, slow)}); });
  ASSERT_TRUE(ChildStarted());
  const auto started = std::chrono::steady_clock::now();
  RunAtOnce({Tail("rm " + quick, quick), child + " sleep 1"});
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(8));
  EXPECT_TRUE(fs::exists(slow)) << "the slow run was still running";
  slowRun.join();
  EXPECT_EQ(TestExportRegistry(),
            CanonicalOwnedTrees(std::string("[Software\\Norvo\\Common] \"LockCount\"=\"3\" [") + kStartedKey + "]"));
}

}  // namespace
