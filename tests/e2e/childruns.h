#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>

#include "e2e/scenario.h"
#include "support/testsupport.h"

// Runs of the real programs whose child is the test child, copied into a fresh folder, over a
// registry holding only the count the test seeds.
class ChildRuns : public testing::Test {
 protected:
  static constexpr const char* kStartedKey = "Software\\RunReleaseTest\\Started";

  explicit ChildRuns(const char* folderPrefix) : prefix_(folderPrefix) {}

  void SetUp() override {
    folder = MakeScenarioFolder(prefix_);
    TestIsolateRegistry(folder.string());
    child = (folder / ExecutableName("child")).string();
    std::filesystem::copy_file(ProgramPath("e2e_child"), child);
  }
  void TearDown() override {
    TestResetRegistry("");
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }

  static void SeedCount(int count) {
    ASSERT_EQ(TestResetRegistry(
                  RegistryTextOfItems("[Software\\Norvo\\Common] \"LockCount\"=\"" + std::to_string(count) + "\"")),
              0);
  }
  static void ExpectCount(int count) {
    EXPECT_EQ(TestExportRegistry(),
              CanonicalOwnedTrees("[Software\\Norvo\\Common] \"LockCount\"=\"" + std::to_string(count) + "\""));
  }

  std::string WatchedFile(const std::string& name) const {
    std::string path = (folder / name).string();
    std::ofstream(path) << "watched";
    return path;
  }

  // The tail of a run whose child does actions, then carries the watched-file switch.
  std::string Tail(const std::string& actions, const std::string& watched) const {
    return child + " " + actions + " -f\"" + watched + "\"";
  }

  // Waits until a child has made kStartedKey, so that its run holds its watched file's lock.
  static bool ChildStarted() {
    for (int waited = 0; waited < 600; ++waited) {
      if (TestExportRegistry().find("Started") != std::string::npos) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  std::filesystem::path folder;
  std::string child;

 private:
  const char* prefix_;
};
