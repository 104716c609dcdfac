// Runs of the real programs on a Linux store file that other tools write or that is no store at
// all: a run counts what an editor changed in place while it waited, and a refused store is left
// alone, with nothing made beside it.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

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

  // Makes the watched file and answers runrelease's tail for a child that removes it, so that the
  // run releases a hold.
  std::string ReleaseTail() const {
    const std::string watched = (folder / "app.dat").string();
    std::ofstream(watched) << "watched";
    return child + " rm " + watched + " -f\"" + watched + "\"";
  }

  void RunRelease() const {
    int exitCode = -1;
    std::string output;
    ASSERT_EQ(TestRunProgram(ProgramPath("runrelease"), ReleaseTail(), &exitCode, &output), 0);
    EXPECT_EQ(exitCode, 1) << output;
  }

  // The name of the watch lock file of the watched file's volume.
  std::string WatchLockSuffix() const {
    struct stat state {};
    EXPECT_EQ(stat(folder.c_str(), &state), 0);
    return ".watch-" + std::to_string(state.st_dev);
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

// Starts program and answers its exit status, or -1 when it has not ended within the bound and was
// killed: a run that nothing blocks ends in well under a second.
int RunWithin(const std::string& program, const std::string& tail) {
  const int started = TestStartProgram(program, tail);
  if (started < 0) {
    return -2;
  }
  const auto pid = static_cast<pid_t>(started);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      TestKillProgram(started);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -3;
}

constexpr uid_t kNobody = 65534;

// The canonical text of a store that holds the shared key with that count and an unrelated key.
std::string StoreWithCount(const char* count) {
  return std::string(
             "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Software]\n\n[HKEY_LOCAL_MACHINE\\Software\\Norvo]\n\n"
             "[HKEY_LOCAL_MACHINE\\Software\\Norvo\\Common]\n\"LockCount\"=\"") +
         count +
         "\"\n\n[HKEY_LOCAL_MACHINE\\Software\\RunReleaseTest]\n\n"
         "[HKEY_LOCAL_MACHINE\\Software\\RunReleaseTest\\Unrelated]\n\"Keep\"=\"yes\"\n\n";
}

// The user nobody, in a child process, opens each lock file it can and holds a shared lock of
// both kinds on it: a flock, and an open-file-description lock on every byte. It answers how many
// it locked, then keeps them until it is killed.
pid_t LockAsNobody(const std::vector<std::string>& paths, int* locked) {
  int channel[2];
  if (pipe(channel) != 0) {
    return -1;
  }
  const pid_t holder = fork();
  if (holder == 0) {
    int count = -1;
    if (setgroups(0, nullptr) == 0 && setgid(kNobody) == 0 && setuid(kNobody) == 0) {
      count = 0;
      for (const std::string& path : paths) {
        int fd = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        fd = fd >= 0 ? fd : open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        struct flock range {};
        range.l_type = F_RDLCK;
        range.l_whence = SEEK_SET;
        if (fd >= 0 && (flock(fd, LOCK_SH | LOCK_NB) == 0 || fcntl(fd, F_OFD_SETLK, &range) == 0)) {
          ++count;
        }
      }
    }
    if (write(channel[1], &count, sizeof count) == sizeof count) {
      sleep(60);
    }
    _exit(0);
  }
  close(channel[1]);
  if (holder < 0 || read(channel[0], locked, sizeof *locked) != sizeof *locked) {
    *locked = -2;
  }
  close(channel[0]);
  return holder;
}

// Another user, who may not write root's store, can neither open nor lock any of its lock files,
// so root's runs never wait for such a user.
TEST_F(StoreFile, AnotherUserCannotOpenHoldOrBlockTheLocks) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "another user's locks need root, who can run as nobody";
  }
  ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
  ASSERT_EQ(chmod(store.parent_path().c_str(), 0755), 0);
  ASSERT_EQ(TestResetRegistry(StoreWithCount("2")), 0);
  // A release and a take make every lock file.
  EXPECT_EQ(RunWithin(ProgramPath("runrelease"), ReleaseTail()), 1);
  EXPECT_EQ(RunWithin(ProgramPath("takehold"), ""), 0);
  const std::vector<std::string> locks = {store.string() + ".release", store.string() + ".lock",
                                          store.string() + WatchLockSuffix()};
  for (const std::string& lock : locks) {
    ASSERT_TRUE(fs::is_regular_file(lock)) << lock;
  }
  int locked = -1;
  const pid_t holder = LockAsNobody(locks, &locked);
  ASSERT_GT(holder, 0);
  EXPECT_EQ(locked, 0) << "lock files nobody locked";
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(RunWithin(ProgramPath("runrelease"), ReleaseTail()), 1);
  EXPECT_EQ(TestExportRegistry(), StoreWithCount("1"));
  EXPECT_EQ(RunWithin(ProgramPath("takehold"), ""), 0);
  EXPECT_EQ(TestExportRegistry(), StoreWithCount("2"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
}

// A link, a FIFO or another user's file at a lock file's name is refused, never followed, waited
// on or replaced, and nothing is made anywhere. A run without the lock keeps its hold and ends at
// once; a take without the release or the store lock is refused and leaves the registry as it
// was, while the watch lock is not a take's.
TEST_F(StoreFile, WhatIsPlantedAtALockFilesNameIsRefused) {
  const fs::path elsewhere = folder / "elsewhere";
  const fs::path existing = elsewhere / "existing";
  const struct {
    const char* name;
    bool needsRoot;
    std::function<bool(const fs::path&)> plant;
  } plants[] = {
      {"a link to a file not made yet in another folder", false,
       [&](const fs::path& at) { return symlink((elsewhere / "made").c_str(), at.c_str()) == 0; }},
      {"a link to a file in another folder", false,
       [&](const fs::path& at) { return symlink(existing.c_str(), at.c_str()) == 0; }},
      {"a second link to a file in another folder", false,
       [&](const fs::path& at) { return link(existing.c_str(), at.c_str()) == 0; }},
      {"a FIFO", false, [](const fs::path& at) { return mkfifo(at.c_str(), 0666) == 0; }},
      {"another user's file", true,
       [](const fs::path& at) {
         std::ofstream(at) << "";
         return chmod(at.c_str(), 0666) == 0 && chown(at.c_str(), kNobody, kNobody) == 0;
       }},
  };
  const std::string watchSuffix = WatchLockSuffix();
  for (const std::string& suffix : {std::string(".release"), std::string(".lock"), watchSuffix}) {
    for (const auto& sample : plants) {
      SCOPED_TRACE(suffix + ": " + sample.name);
      if (sample.needsRoot && geteuid() != 0) {
        continue;
      }
      fs::remove_all(store.parent_path());
      fs::remove_all(elsewhere);
      fs::create_directory(store.parent_path());
      fs::create_directory(elsewhere);
      std::ofstream(existing) << "kept";
      ASSERT_EQ(chmod(existing.c_str(), 0644), 0);
      ASSERT_EQ(TestResetRegistry(StoreWithCount("2")), 0);
      // Every lock file is made, and then the one under test is taken away for the plant.
      EXPECT_EQ(RunWithin(ProgramPath("runrelease"), ReleaseTail()), 1);
      const fs::path planted = store.string() + suffix;
      ASSERT_TRUE(fs::remove(planted));
      ASSERT_TRUE(sample.plant(planted));
      struct stat plantedBefore {};
      ASSERT_EQ(lstat(planted.c_str(), &plantedBefore), 0);
      const std::set<std::string> before = Entries(store.parent_path());
      const std::set<std::string> elsewhereBefore = Entries(elsewhere);
      const std::string text = ReadFile(store);
      const auto start = std::chrono::steady_clock::now();
      EXPECT_EQ(RunWithin(ProgramPath("runrelease"), ReleaseTail()), 1);
      EXPECT_EQ(ReadFile(store), text) << "the hold is kept";
      const bool takesIt = suffix == watchSuffix;
      EXPECT_EQ(RunWithin(ProgramPath("takehold"), ""), takesIt ? 0 : TestExitStatus(kOsAccessDenied));
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
      if (takesIt) {
        EXPECT_EQ(TestExportRegistry(), StoreWithCount("2"));
      } else {
        EXPECT_EQ(ReadFile(store), text);
      }
      struct stat plantedAfter {};
      ASSERT_EQ(lstat(planted.c_str(), &plantedAfter), 0);
      EXPECT_EQ(plantedAfter.st_ino, plantedBefore.st_ino);
      EXPECT_EQ(plantedAfter.st_mode, plantedBefore.st_mode);
      EXPECT_EQ(plantedAfter.st_uid, plantedBefore.st_uid);
      EXPECT_EQ(Entries(store.parent_path()), before);
      EXPECT_EQ(Entries(elsewhere), elsewhereBefore);
      EXPECT_EQ(ReadFile(existing), "kept");
      EXPECT_EQ(fs::status(existing).permissions() & fs::perms::all,
                fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    }
  }
}

// A fresh account's store, or one named in a folder not made yet: takehold makes the folder and
// takes its hold.
TEST_F(StoreFile, TakeholdMakesTheStoresFolder) {
  const fs::path fresh = folder / "fresh" / "state" / "registry.reg";
  TestSetEnvironment("RUNRELEASE_REGISTRY", fresh.c_str());
  EXPECT_EQ(RunWithin(ProgramPath("takehold"), ""), 0);
  EXPECT_NE(TestExportRegistry().find("[HKEY_LOCAL_MACHINE\\Software\\Norvo\\Common]\n\"LockCount\"=\"1\"\n"),
            std::string::npos);
}

}  // namespace
