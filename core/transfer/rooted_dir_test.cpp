/*
 * Exercises RootedDir against a real folder tree on disk. Each test starts from the fixture's
 * fresh pair of sibling folders, one served as the root and one outside it, joined by links that
 * lead out or stay in. The tests act through RootedDir, then look at the result with plain stat on
 * full paths, so a file that landed in the wrong folder shows up even if the call reported
 * failure.
 */
#include "core/transfer/rooted_dir.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "tests/support/temp_dir.h"

namespace qv {
namespace {

class RootedDirTest : public ::testing::Test {
 protected:
  // The links cover three cases: "out" is absolute and leads to a folder elsewhere, "secret-link"
  // is relative and climbs out through "..", and "in-link" is relative and stays below the root.
  void SetUp() override {
    root_ = dir_.Sub("root");
    outside_ = dir_.Sub("outside");
    ASSERT_EQ(mkdir(root_.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(outside_.c_str(), 0755), 0);
    WriteFile(outside_ + "/secret", "secret");
    ASSERT_EQ(symlink(outside_.c_str(), (root_ + "/out").c_str()), 0);
    ASSERT_EQ(symlink("../outside/secret", (root_ + "/secret-link").c_str()), 0);
    ASSERT_EQ(mkdir((root_ + "/in").c_str(), 0755), 0);
    WriteFile(root_ + "/in/file", "inside");
    ASSERT_EQ(symlink("in", (root_ + "/in-link").c_str()), 0);
  }
  static void WriteFile(const std::string& path, const std::string& data) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    close(fd);
  }
  test::TempDir dir_;
  std::string root_;
  std::string outside_;
};

TEST_F(RootedDirTest, WritesStayInsideTheRoot) {
  RootedDir rooted(root_);
  ASSERT_TRUE(rooted.ok());
  struct Case {
    const char* rel;
    bool ok;
  } cases[] = {
      {"/new/deeper/file", true},   // missing folders are created
      {"/in-link/via-link", true},  // a link that stays inside is followed for the parent
      {"/out/planted", false},      // a link that leads out is refused
      {"/secret-link", false},      // a final link is never followed for writing
      {"/../outside/planted", false},
  };
  // One RootedDir serves all the cases, so a folder remembered from an accepted path must not help
  // a later path that has to be refused.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel);
    int fd = rooted.CreateFile(c.rel);
    EXPECT_EQ(fd >= 0, c.ok);
    if (fd >= 0) {
      EXPECT_EQ(write(fd, "x", 1), 1);
      close(fd);
    }
  }
  struct stat st;
  EXPECT_EQ(stat((root_ + "/new/deeper/file").c_str(), &st), 0);
  EXPECT_EQ(stat((root_ + "/in/via-link").c_str(), &st), 0);
  EXPECT_NE(stat((outside_ + "/planted").c_str(), &st), 0);
  ASSERT_EQ(stat((outside_ + "/secret").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 6);  // not truncated through the link

  EXPECT_EQ(rooted.MakeDirectory("/out/d", 0755), -1);
  EXPECT_NE(stat((outside_ + "/d").c_str(), &st), 0);
}

TEST_F(RootedDirTest, ReadsFollowOnlyLinksThatStayInside) {
  RootedDir rooted(root_);
  struct stat st;
  int fd = rooted.OpenForRead("/in-link/file", &st);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(st.st_size, 6);
  close(fd);
  EXPECT_EQ(rooted.OpenForRead("/secret-link", &st), -1);
  EXPECT_EQ(rooted.OpenForRead("/out/secret", &st), -1);
  // A folder is not a regular file, so the open fails with EINVAL, while Stat on the same path
  // succeeds below.
  EXPECT_EQ(rooted.OpenForRead("/in", &st), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(rooted.Stat("/in", &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(rooted.Stat("/out", &st), -1);
}

TEST_F(RootedDirTest, MakeDirectoryMasksAndResetsMode) {
  RootedDir rooted(root_);
  // 04755 asks for setuid and 02711 for setgid; the mask 0777 leaves 0755 and 0711. "/in" was made
  // with 0755, so reading back 0711 proves that an existing folder's mode is reset.
  EXPECT_EQ(rooted.MakeDirectory("/a/b", 04755), 0);
  EXPECT_EQ(rooted.MakeDirectory("/in", 02711), 1);
  struct stat st;
  ASSERT_EQ(stat((root_ + "/in").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0711u);
  ASSERT_EQ(stat((root_ + "/a/b").c_str(), &st), 0);
  // Only the special bits are compared, because the umask may take permission bits from a newly
  // made folder.
  EXPECT_EQ(st.st_mode & 07000, 0u);
  EXPECT_EQ(rooted.MakeDirectory("/in/file", 0755), -1);
  EXPECT_EQ(errno, ENOTDIR);
}

TEST_F(RootedDirTest, AFolderRemovedBetweenEntriesIsMadeAgain) {
  RootedDir rooted(root_);
  int fd = rooted.CreateFile("/a/b/first");
  ASSERT_GE(fd, 0);
  close(fd);
  // Someone else empties the folder away while the transfer goes on.
  ASSERT_EQ(unlink((root_ + "/a/b/first").c_str()), 0);
  // The RootedDir still remembers "/a/b" as the folder of its last entry. Creating the second file
  // there fails with ENOENT, and the step has to be repeated from the root, which makes the folder
  // again.
  ASSERT_EQ(rmdir((root_ + "/a/b").c_str()), 0);
  fd = rooted.CreateFile("/a/b/second");
  ASSERT_GE(fd, 0);
  close(fd);
  struct stat st;
  EXPECT_EQ(stat((root_ + "/a/b/second").c_str(), &st), 0);
  // A folder swapped for a link to elsewhere is not followed either.
  ASSERT_EQ(unlink((root_ + "/a/b/second").c_str()), 0);
  ASSERT_EQ(rmdir((root_ + "/a/b").c_str()), 0);
  ASSERT_EQ(symlink(outside_.c_str(), (root_ + "/a/b").c_str()), 0);
  EXPECT_EQ(rooted.CreateFile("/a/b/third"), -1);
  EXPECT_NE(stat((outside_ + "/third").c_str(), &st), 0);
}

}  // namespace
}  // namespace qv
