#include "core/foundation/os/folder_lock.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "tests/support/temp_dir.h"

extern char** environ;

namespace qv {
namespace {

mode_t ModeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A folder that is not there yet is made for its user alone, with the lock file in it.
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
  EXPECT_EQ(0600u, ModeOf(folder + "/" + FolderLock::kFileName));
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
      ASSERT_EQ(0, posix_spawn(&program, sleep_path, nullptr, nullptr, argv, environ));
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

}  // namespace
}  // namespace qv
