// Runs of the real programs on a Linux store file that other tools write or that is no store at
// all: a run counts what an editor changed in place while it waited, and a refused store is left
// alone, with nothing made beside it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include "e2e/scenario.h"
#include "platform/platform.h"
#include "support/testsupport.h"

namespace fs = std::filesystem;

namespace {

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class StoreFile : public testing::Test {
 protected:
  void SetUp() override {
    folder = MakeScenarioFolder("rrfile");
    child = (folder / ExecutableName("child")).string();
    fs::copy_file(ProgramPath("e2e_child"), child);
    fs::create_directory(folder / "store");
    store = folder / "store" / "registry.reg";
    TestSetEnvironment("RUNRELEASE_REGISTRY", store.c_str());
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }

  // Runs runrelease with a child that removes its watched file, so that the run releases a hold.
  void RunRelease() const {
    const std::string watched = (folder / "app.dat").string();
    std::ofstream(watched) << "watched";
    int exitCode = -1;
    std::string output;
    ASSERT_EQ(TestRunProgram(ProgramPath("runrelease"), child + " rm " + watched + " -f\"" + watched + "\"", &exitCode,
                             &output),
              0);
    EXPECT_EQ(exitCode, 1) << output;
  }

  fs::path folder;
  fs::path store;
  std::string child;
};

// While a run waits for the release lock, having read the store, an editor changes the count in
// place: the same file, the same size, and the last 4 KiB as they were. The run lowers the count
// it finds then, not the one it read before.
TEST_F(StoreFile, ARunCountsAnEditInPlaceMadeWhileItWaited) {
  std::string text = "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Software\\Norvo\\Common]\n\"LockCount\"=\"5\"\n\n";
  for (int key = 0; key < 400; ++key) {
    text += "[HKEY_LOCAL_MACHINE\\Software\\RunReleaseTest\\Key" + std::to_string(key) + "]\n\"v\"=\"x\"\n\n";
  }
  std::ofstream(store, std::ios::binary) << text;
  const int releaseLock = open((store.string() + ".release").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(releaseLock, 0);
  ASSERT_EQ(flock(releaseLock, LOCK_EX), 0);
  std::thread run([this] { RunRelease(); });
  // Well within the run's five seconds for the lock, and long after the store was last written,
  // so that the edit's time differs from it on any clock the file system keeps.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  {
    std::fstream editor(store, std::ios::binary | std::ios::in | std::ios::out);
    editor.seekp(static_cast<std::streamoff>(text.find("\"5\"") + 1));
    editor << '9';
  }
  close(releaseLock);
  run.join();
  const std::string exported = TestExportRegistry();
  EXPECT_NE(exported.find("[HKEY_LOCAL_MACHINE\\Software\\Norvo\\Common]\n\"LockCount\"=\"8\"\n"), std::string::npos)
      << exported.substr(0, 200);
  EXPECT_NE(exported.find("\\Key399]\n\"v\"=\"x\"\n"), std::string::npos);
}

std::set<std::string> Entries(const fs::path& folder) {
  std::set<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// A store that is no regular file, or whose text is refused, gets no lock file, watch lock file or
// temporary file beside it from a release or a take, and is left as it was; the take, which will
// not go on without the release lock, refuses as for a lock not had. The link leads to a folder of
// its own, where the locks of the file it leads to would go.
TEST_F(StoreFile, NothingIsMadeBesideARefusedStore) {
  const fs::path target = folder / "target";
  const struct {
    const char* name;
    std::function<bool()> make;
  } cases[] = {
      {"a FIFO", [this] { return mkfifo(store.c_str(), 0644) == 0; }},
      {"a folder", [this] { return fs::create_directory(store); }},
      // Only root may make a device; elsewhere the case is left out.
      {"a device that reads as zeros", [this] { return mknod(store.c_str(), S_IFCHR | 0666, makedev(1, 5)) == 0; }},
      {"a link to a FIFO elsewhere",
       [this, &target] {
         fs::create_symlink(target / "fifo", store);
         return mkfifo((target / "fifo").c_str(), 0644) == 0;
       }},
      {"a file that is no REGEDIT4",
       [this] { return static_cast<bool>(std::ofstream(store) << "REGEDIT5\n[HKEY_LOCAL_MACHINE\\A]\n"); }},
  };
  for (const auto& sample : cases) {
    SCOPED_TRACE(sample.name);
    fs::remove_all(store.parent_path());
    fs::remove_all(target);
    fs::create_directory(store.parent_path());
    fs::create_directory(target);
    if (!sample.make()) {
      continue;
    }
    const std::set<std::string> before = Entries(store.parent_path());
    const std::set<std::string> targetBefore = Entries(target);
    const std::string text = fs::is_regular_file(store) ? ReadFile(store) : "";
    RunRelease();
    int exitCode = -1;
    std::string output;
    ASSERT_EQ(TestRunProgram(ProgramPath("takehold"), "", &exitCode, &output), 0);
    EXPECT_EQ(exitCode, TestExitStatus(kOsBadDatabase)) << output;
    EXPECT_EQ(Entries(store.parent_path()), before);
    EXPECT_EQ(Entries(target), targetBefore);
    EXPECT_EQ(fs::is_regular_file(store) ? ReadFile(store) : "", text);
  }
}

}  // namespace
