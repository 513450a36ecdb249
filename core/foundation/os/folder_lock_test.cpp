#include "core/foundation/os/folder_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "tests/support/temp_dir.h"

extern char** environ;

namespace qv {
namespace {

mode_t ModeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A folder that is not there yet is made for its user alone, and nothing is made in it.
TEST(FolderLockTest, MissingFolderIsMadeAndTaken) {
  test::TempDir dir;
  const std::string folder = dir.Sub("a/b");
  FolderLock lock;
  int err = -1;
  ASSERT_EQ(FolderLock::kTaken, lock.Take(folder, &err));
  EXPECT_EQ(0, err);
  EXPECT_TRUE(lock.held());
  EXPECT_EQ(folder, lock.folder());
  EXPECT_EQ(0700u, ModeOf(folder));
  EXPECT_TRUE(std::filesystem::is_empty(folder));
}

// Each holder shuts out every other until it lets go: another holder of this process, and a
// program this process started while it held the folder, which must not keep it beyond that.
TEST(FolderLockTest, OneHolderAtATimeAndNoneInheritedByAProgram) {
  struct Case {
    const char* name;
    bool start_program;  // a program started while held, still running after the release
  };
  const Case cases[] = {{"another holder of this process", false},
                        {"a program started while held", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const std::string folder = dir.Sub("data");
    FolderLock first;
    FolderLock second;
    int err = 0;
    ASSERT_EQ(FolderLock::kTaken, first.Take(folder, &err));
    EXPECT_EQ(FolderLock::kInUse, second.Take(folder, &err));
    EXPECT_EQ(EWOULDBLOCK, err);
    EXPECT_FALSE(second.held());
    pid_t program = -1;
    if (c.start_program) {
      char sleep_path[] = "/bin/sleep";
      char seconds[] = "600";
      char* argv[] = {sleep_path, seconds, nullptr};
      // Until the program's exec the child is a copy of this process, descriptors and all: the
      // release is made once it runs the program, which a pipe closed on exec tells.
      int exec_seen[2];
      ASSERT_EQ(0, pipe2(exec_seen, O_CLOEXEC));
      ASSERT_EQ(0, posix_spawn(&program, sleep_path, nullptr, nullptr, argv, environ));
      close(exec_seen[1]);
      char byte;
      ssize_t got;
      do {
        got = read(exec_seen[0], &byte, 1);
      } while (got < 0 && errno == EINTR);
      close(exec_seen[0]);
      ASSERT_EQ(0, got) << "the program did not start";
    }
    first.Release();
    EXPECT_FALSE(first.held());
    EXPECT_EQ(FolderLock::kTaken, second.Take(folder, &err)) << "errno " << err;
    if (program > 0) {
      kill(program, SIGKILL);
      waitpid(program, nullptr, 0);
    }
  }
}

// A holder that takes another folder lets the first go.
TEST(FolderLockTest, TakingAnotherFolderLetsTheFirstGo) {
  test::TempDir dir;
  FolderLock lock;
  FolderLock other;
  int err = 0;
  ASSERT_EQ(FolderLock::kTaken, lock.Take(dir.Sub("one"), &err));
  ASSERT_EQ(FolderLock::kTaken, lock.Take(dir.Sub("two"), &err));
  EXPECT_EQ(dir.Sub("two"), lock.folder());
  EXPECT_EQ(FolderLock::kTaken, other.Take(dir.Sub("one"), &err));
  EXPECT_EQ(FolderLock::kInUse, other.Take(dir.Sub("two"), &err));
}

// A file where the folder should be is left as it is: nothing is held, and the caller hears why.
TEST(FolderLockTest, FileInThePlaceOfTheFolderCannotBeLocked) {
  test::TempDir dir;
  const std::string folder = dir.Sub("data");
  {
    std::ofstream file(folder);
    file << "kept";
  }
  FolderLock lock;
  int err = 0;
  EXPECT_EQ(FolderLock::kCannotLock, lock.Take(folder, &err));
  EXPECT_NE(0, err);
  EXPECT_FALSE(lock.held());
  std::ifstream file(folder);
  std::string text;
  file >> text;
  EXPECT_EQ("kept", text);
}

// Runs fn in a child process and gives its exit code; -1 when it has not ended within a minute
// (it hangs), after which it is killed.
int InChild(const std::function<int()>& fn) {
  const pid_t child = fork();
  if (child == 0) _exit(fn());
  if (child < 0) return -2;
  for (int waited_ms = 0; waited_ms < 60000; waited_ms += 20) {
    int status = 0;
    if (waitpid(child, &status, WNOHANG) == child) {
      return WIFEXITED(status) ? WEXITSTATUS(status) : -3;
    }
    usleep(20 * 1000);
  }
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  return -1;
}

// Whatever becomes of the file an earlier build locked, while the folder is held, or before it is
// taken: no second holder gets in, and no taking waits on what stands there.
TEST(FolderLockTest, WhateverStandsAtTheOldLockFileTheFolderStaysHeld) {
  struct Case {
    const char* name;
    std::function<int(const std::string&)> make;  // 0 once made at the path
  };
  const Case cases[] = {
      {"nothing", [](const std::string&) { return 0; }},
      {"a symbolic link",
       [](const std::string& p) { return symlink((p + ".elsewhere").c_str(), p.c_str()); }},
      {"a folder", [](const std::string& p) { return mkdir(p.c_str(), 0700); }},
      {"a FIFO", [](const std::string& p) { return mkfifo(p.c_str(), 0600); }},
      {"a file of mode 000",
       [](const std::string& p) {
         const int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0);
         return fd < 0 ? -1 : close(fd);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const std::string folder = dir.Sub("data");
    const std::string old_file = folder + "/" + FolderLock::kLegacyFileName;
    FolderLock first;
    int err = 0;
    ASSERT_EQ(FolderLock::kTaken, first.Take(folder, &err));
    unlink(old_file.c_str());
    ASSERT_EQ(0, c.make(old_file));
    // In another process, as a second start is; a hang is killed and fails.
    EXPECT_EQ(FolderLock::kInUse, InChild([&] {
                FolderLock second;
                int second_err = 0;
                return static_cast<int>(second.Take(folder, &second_err));
              }));
    first.Release();
    EXPECT_EQ(FolderLock::kTaken, InChild([&] {
                FolderLock later;
                int later_err = 0;
                return static_cast<int>(later.Take(folder, &later_err));
              }))
        << "let go, the folder is taken again as it stands";
  }
}

// A process of an earlier build, which locks only the old file, shuts a start out; a folder given
// through a symbolic link is held as the folder it names.
TEST(FolderLockTest, OldLockFileHeldAndLinkedFolderShutOthersOut) {
  test::TempDir dir;
  const std::string folder = dir.Sub("data");
  ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
  {
    const std::string old_file = folder + "/" + FolderLock::kLegacyFileName;
    const int held = open(old_file.c_str(), O_RDONLY | O_CREAT, 0600);
    ASSERT_GE(held, 0);
    ASSERT_EQ(0, flock(held, LOCK_EX | LOCK_NB));
    FolderLock lock;
    int err = 0;
    EXPECT_EQ(FolderLock::kInUse, lock.Take(folder, &err));
    EXPECT_FALSE(lock.held());
    close(held);
    EXPECT_EQ(FolderLock::kTaken, lock.Take(folder, &err));
  }
  const std::string link = dir.Sub("link");
  ASSERT_EQ(0, symlink(folder.c_str(), link.c_str()));
  FolderLock through_link;
  FolderLock direct;
  int err = 0;
  ASSERT_EQ(FolderLock::kTaken, through_link.Take(link, &err));
  EXPECT_EQ(FolderLock::kInUse, direct.Take(folder, &err));
}

}  // namespace
}  // namespace qv
