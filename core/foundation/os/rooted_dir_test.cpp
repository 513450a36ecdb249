#include "core/foundation/os/rooted_dir.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "core/foundation/os/tmp_name_tag.h"
#include "tests/support/temp_dir.h"

namespace qv {
namespace {

// The keys of this device's temporaries and of another device's.
constexpr char kOwnKey[] = "this device's key, as kept in its data folder";
constexpr char kOtherKey[] = "another device's key";

// The name of a temporary that key marks, random being its first three characters.
std::string TmpNameOf(const char* key, const char* random = "Ab3") {
  return std::string(".qvtm") + TmpNameTail(key, random);
}

class RootedDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetTmpNameKey(kOwnKey);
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
  void TearDown() override { SetTmpNameKey(std::string()); }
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

// A new file made with a mode has exactly those bits only when none of them is in the umask and
// its folder has no default ACL; only then may its maker leave the mode as it is.
TEST_F(RootedDirTest, CreateFileTellsWhetherTheModeStandsAsGiven) {
  const mode_t old_umask = umask(027);
  // A default ACL that leaves the group and others nothing.
  ASSERT_EQ(mkdir((root_ + "/acl").c_str(), 0755), 0);
  struct AclEntry {
    uint16_t tag;
    uint16_t perm;
    uint32_t id;
  };
  struct {
    uint32_t version = 2;
    AclEntry entries[3] = {{0x01, 7, ~0u}, {0x04, 0, ~0u}, {0x20, 0, ~0u}};
  } acl;
  const bool has_acl =
      setxattr((root_ + "/acl").c_str(), "system.posix_acl_default", &acl, sizeof(acl), 0) == 0;
  WriteFile(root_ + "/in/old", "there before");
  ASSERT_EQ(chmod((root_ + "/in/old").c_str(), 0600), 0);
  RootedDir rooted(root_);
  struct Case {
    const char* rel;
    mode_t mode;
    bool exact;
    mode_t bits;  // as they stand afterwards
  } cases[] = {
      {"/plain", 0640, true, 0640},
      {"/in/deeper", 0600, true, 0600},
      {"/in/masked", 0644, false, 0640},  // o+r is in the umask
      {"/in/old", 0640, false, 0600},     // not new: truncated, its mode kept
      {"/new/folder/file", 0750, true, 0750},
      {"/acl/file", 0640, !has_acl, has_acl ? 0600u : 0640u},
      {"/acl/again", 0640, !has_acl, has_acl ? 0600u : 0640u},  // the folder's answer is kept
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel);
    bool exact = !c.exact;
    int fd = rooted.CreateFile(c.rel, nullptr, c.mode, &exact);
    ASSERT_GE(fd, 0);
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    close(fd);
    EXPECT_EQ(exact, c.exact);
    EXPECT_EQ(st.st_mode & 0777, c.bits);
  }
  umask(old_umask);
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
  EXPECT_EQ(rooted.OpenForRead("/in", &st), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(rooted.Stat("/in", &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(rooted.Stat("/out", &st), -1);
}

TEST_F(RootedDirTest, MakeDirectoryMasksAndResetsMode) {
  RootedDir rooted(root_);
  EXPECT_EQ(rooted.MakeDirectory("/a/b", 04755), 0);
  EXPECT_EQ(rooted.MakeDirectory("/in", 02711), 1);
  struct stat st;
  ASSERT_EQ(stat((root_ + "/in").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0711u);
  ASSERT_EQ(stat((root_ + "/a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07000, 0u);
  EXPECT_EQ(rooted.MakeDirectory("/in/file", 0755), -1);
  EXPECT_EQ(errno, ENOTDIR);
}

TEST_F(RootedDirTest, RenameReplacesOnlyWhenAsked) {
  RootedDir rooted(root_);
  WriteFile(root_ + "/a", "a");
  WriteFile(root_ + "/b", "b");
  EXPECT_EQ(rooted.Rename("/a", "/b", false), -1);
  EXPECT_EQ(errno, EEXIST);
  // A dangling link is an entry too.
  ASSERT_EQ(symlink("nowhere", (root_ + "/dangling").c_str()), 0);
  EXPECT_EQ(rooted.Rename("/a", "/dangling", false), -1);
  EXPECT_EQ(errno, EEXIST);
  struct stat st;
  ASSERT_EQ(stat((root_ + "/a").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 1);

  EXPECT_EQ(rooted.Rename("/a", "/new/dir/a", false), 0);  // the target's parents are created
  EXPECT_EQ(stat((root_ + "/new/dir/a").c_str(), &st), 0);
  EXPECT_EQ(rooted.Rename("/new/dir/a", "/b", true), 0);
  EXPECT_NE(stat((root_ + "/new/dir/a").c_str(), &st), 0);

  // Neither side may lead out of the root; a final link moves as a link.
  EXPECT_EQ(rooted.Rename("/b", "/out/planted", false), -1);
  EXPECT_EQ(rooted.Rename("/out/secret", "/stolen", false), -1);
  EXPECT_NE(stat((outside_ + "/planted").c_str(), &st), 0);
  EXPECT_EQ(rooted.Rename("/secret-link", "/moved-link", false), 0);
  ASSERT_EQ(lstat((root_ + "/moved-link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(stat((outside_ + "/secret").c_str(), &st), 0);
}

TEST_F(RootedDirTest, RemovalsActOnTheEntryItself) {
  RootedDir rooted(root_);
  struct stat st;
  // A final link goes as a link; what it points to stays.
  EXPECT_EQ(rooted.Unlink("/secret-link"), 0);
  EXPECT_EQ(stat((outside_ + "/secret").c_str(), &st), 0);
  EXPECT_EQ(rooted.Unlink("/out/secret"), -1);
  EXPECT_EQ(stat((outside_ + "/secret").c_str(), &st), 0);
  EXPECT_EQ(rooted.Unlink("/in"), -1);
  EXPECT_EQ(errno, EISDIR);
  EXPECT_EQ(rooted.Unlink("/missing"), -1);
  EXPECT_EQ(errno, ENOENT);

  EXPECT_EQ(rooted.RemoveDirectory("/in"), -1);
  EXPECT_EQ(errno, ENOTEMPTY);
  EXPECT_EQ(rooted.RemoveDirectory("/in-link"), -1);
  EXPECT_EQ(errno, ENOTDIR);
  ASSERT_EQ(mkdir((outside_ + "/empty").c_str(), 0755), 0);
  EXPECT_EQ(rooted.RemoveDirectory("/out/empty"), -1);
  EXPECT_EQ(stat((outside_ + "/empty").c_str(), &st), 0);
  EXPECT_EQ(rooted.Unlink("/in/file"), 0);
  EXPECT_EQ(rooted.RemoveDirectory("/in"), 0);
}

TEST_F(RootedDirTest, CreateDirectoryKeepsAnExistingFolder) {
  RootedDir rooted(root_);
  ASSERT_EQ(chmod((root_ + "/in").c_str(), 0700), 0);
  EXPECT_EQ(rooted.CreateDirectory("/in"), 1);
  EXPECT_EQ(rooted.CreateDirectory("/in-link"), 1);  // resolves to a folder inside
  struct stat st;
  ASSERT_EQ(stat((root_ + "/in").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(rooted.CreateDirectory("/in/file"), -1);
  EXPECT_EQ(errno, ENOTDIR);
  EXPECT_EQ(rooted.CreateDirectory("/out"), -1);  // a link that leads out is not a folder here
  EXPECT_EQ(rooted.CreateDirectory("/x/y"), 0);
  EXPECT_EQ(stat((root_ + "/x/y").c_str(), &st), 0);
}

TEST_F(RootedDirTest, ChmodAndMtimeRefuseAFinalLink) {
  RootedDir rooted(root_);
  struct stat before;
  ASSERT_EQ(stat((outside_ + "/secret").c_str(), &before), 0);
  EXPECT_EQ(rooted.Chmod("/secret-link", 0600), -1);
  EXPECT_EQ(errno, ELOOP);
  EXPECT_EQ(rooted.SetMtime("/secret-link", 1000), -1);
  EXPECT_EQ(errno, ELOOP);
  EXPECT_EQ(rooted.Chmod("/out/secret", 0600), -1);
  EXPECT_EQ(rooted.SetMtime("/out/secret", 1000), -1);
  struct stat after;
  ASSERT_EQ(stat((outside_ + "/secret").c_str(), &after), 0);
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);

  EXPECT_EQ(rooted.Chmod("/in/file", 04751), 0);
  EXPECT_EQ(rooted.SetMtime("/in/file", 1234567890123), 0);
  struct stat st;
  ASSERT_EQ(rooted.Lstat("/in/file", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0751u);  // masked to the permission bits
  EXPECT_EQ(st.st_mtim.tv_sec, 1234567890);
  EXPECT_EQ(st.st_mtim.tv_nsec, 123000000);
  ASSERT_EQ(rooted.Lstat("/secret-link", &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(rooted.Lstat("/out/secret", &st), -1);
}

TEST_F(RootedDirTest, AFolderRemovedBetweenEntriesIsMadeAgain) {
  RootedDir rooted(root_);
  int fd = rooted.CreateFile("/a/b/first");
  ASSERT_GE(fd, 0);
  close(fd);
  // Someone else empties the folder away while the transfer goes on.
  ASSERT_EQ(unlink((root_ + "/a/b/first").c_str()), 0);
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

TEST_F(RootedDirTest, MovingAFolderMakesTheNextEntryFindItsPathAgain) {
  RootedDir rooted(root_);
  int fd = rooted.CreateFile("/a/b/first");
  ASSERT_GE(fd, 0);
  close(fd);
  ASSERT_EQ(rooted.Rename("/a", "/moved", false), 0);
  fd = rooted.CreateFile("/a/b/second");
  ASSERT_GE(fd, 0);
  close(fd);
  struct stat st;
  EXPECT_EQ(stat((root_ + "/a/b/second").c_str(), &st), 0);
  EXPECT_NE(stat((root_ + "/moved/b/second").c_str(), &st), 0);
}

// Stat answers from the remembered folder as it would from the root: links that stay inside are
// followed, wherever they stand, and nothing outside is ever examined.
TEST_F(RootedDirTest, StatThroughTheRememberedFolderFollowsOnlyLinksThatStayInside) {
  RootedDir rooted(root_);
  ASSERT_EQ(symlink("file", (root_ + "/in/file-link").c_str()), 0);
  ASSERT_EQ(symlink("../../outside/secret", (root_ + "/in/out-link").c_str()), 0);
  struct Case {
    const char* rel;
    int rc;
    int type;  // S_IFMT bits when found
  } cases[] = {
      {"/in/file", 0, S_IFREG},  {"/in/file-link", 0, S_IFREG}, {"/in-link/file", 0, S_IFREG},
      {"/in/out-link", -1, 0},   {"/in/missing", -1, 0},        {"/out/secret", -1, 0},
      {"/in/file/below", -1, 0}, {"/in", 0, S_IFDIR},           {"/in/../in/file", -1, 0},
      {"/secret-link", -1, 0},
  };
  // Twice: the second round finds every parent remembered.
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.rel) + " round " + std::to_string(round));
      struct stat st;
      EXPECT_EQ(rooted.Stat(c.rel, &st), c.rc);
      if (c.rc == 0) {
        EXPECT_EQ(st.st_mode & S_IFMT, static_cast<mode_t>(c.type));
      }
    }
  }
}

// A file moves between two open folders through their remembered folders; without replace an
// existing target stays, and a missing parent of the target is made. A folder opened beneath
// another refuses a link in its place.
TEST_F(RootedDirTest, MoveFromAnotherOpenFolder) {
  RootedDir rooted(root_);
  ASSERT_EQ(mkdir((root_ + "/.tmp").c_str(), 0755), 0);
  RootedDir tmp(&rooted, "/.tmp");
  ASSERT_TRUE(tmp.ok());
  EXPECT_EQ(tmp.root(), root_ + "/.tmp");
  int fd = tmp.CreateFile("/d/new");
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "new", 3), 3);
  close(fd);
  fd = tmp.CreateFile("/in/file");
  ASSERT_GE(fd, 0);
  close(fd);

  EXPECT_EQ(rooted.MoveFrom(&tmp, "/in/file", "/in/file", false), -1);
  EXPECT_EQ(errno, EEXIST);
  struct stat st;
  ASSERT_EQ(stat((root_ + "/in/file").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 6);
  EXPECT_EQ(rooted.MoveFrom(&tmp, "/in/file", "/in/file", true), 0);
  ASSERT_EQ(stat((root_ + "/in/file").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(rooted.MoveFrom(&tmp, "/d/new", "/made/below/new", false), 0);
  ASSERT_EQ(stat((root_ + "/made/below/new").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 3);
  EXPECT_EQ(rooted.MoveFrom(&tmp, "/d/gone", "/x", false), -1);
  EXPECT_EQ(rooted.MoveFrom(&tmp, "/d/../in/file", "/x", false), -1);
  EXPECT_EQ(errno, EXDEV);
  // The target's folder through a link out of the root: refused, nothing lands outside.
  fd = tmp.CreateFile("/third");
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_EQ(rooted.MoveFrom(&tmp, "/third", "/out/third", false), -1);
  EXPECT_NE(stat((outside_ + "/third").c_str(), &st), 0);

  RootedDir linked(&rooted, "/out");
  EXPECT_FALSE(linked.ok());
}

// A folder of the tree that is a mount of its own (a bind mount of itself, which the kernel treats
// as another mount all the same, and a second disk): a regular file moves into it and out of it,
// by Rename and by MoveFrom, as it moves elsewhere. What the kernel refuses to rename there is
// copied to a temporary name in the target's folder and renamed from there, so no half-written file
// ever stands at the target and no temporary is left behind, whatever the outcome. Refusals of a
// path that leads out of the root stay refusals.
class RootedDirAcrossMountsTest : public RootedDirTest {
 protected:
  void SetUp() override {
    RootedDirTest::SetUp();
    mnt_ = root_ + "/mnt";
    ASSERT_EQ(mkdir(mnt_.c_str(), 0755), 0);
  }
  void TearDown() override {
    Unmount();
    RootedDirTest::TearDown();
  }
  // Mounts mnt_ onto itself (bind) or a tmpfs there; false when this process may not.
  bool Mount(bool bind, const char* tmpfs_options = "size=1m") {
    const int rc = bind ? mount(mnt_.c_str(), mnt_.c_str(), nullptr, MS_BIND, nullptr)
                        : mount("tmpfs", mnt_.c_str(), "tmpfs", 0, tmpfs_options);
    if (rc != 0) return false;
    mounted_ = true;
    // Nothing of it reaches other mount namespaces.
    return mount(nullptr, mnt_.c_str(), nullptr, MS_PRIVATE, nullptr) == 0;
  }
  void Unmount() {
    if (mounted_) EXPECT_EQ(umount2(mnt_.c_str(), MNT_DETACH), 0);
    mounted_ = false;
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  // Names beginning with ".qvtm" in the folder at path.
  static std::vector<std::string> Temporaries(const std::string& path) {
    std::vector<std::string> out;
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr) return out;
    while (dirent* e = readdir(dir)) {
      if (strncmp(e->d_name, ".qvtm", 5) == 0) out.push_back(e->d_name);
    }
    closedir(dir);
    return out;
  }
  std::string mnt_;
  bool mounted_ = false;
};

TEST_F(RootedDirAcrossMountsTest, AFileMovesAcrossTheMountAsAMove) {
  struct Case {
    const char* name;
    const char* from;
    const char* to;
    bool replace;
    int rc;
    int err;              // when rc is -1
    const char* at_from;  // what stays at from afterwards (nullptr: nothing)
    const char* at_to;    // what is at to afterwards (nullptr: nothing; "/" a folder)
  } cases[] = {
      {"into the mount", "/in/file", "/mnt/file", false, 0, 0, nullptr, "inside"},
      {"out of the mount", "/mnt/old", "/moved", false, 0, 0, nullptr, "old"},
      {"missing parents made", "/in/file", "/mnt/a/b/file", false, 0, 0, nullptr, "inside"},
      {"onto an existing file", "/in/file", "/mnt/old", false, -1, EEXIST, "inside", "old"},
      {"replacing one", "/in/file", "/mnt/old", true, 0, 0, nullptr, "inside"},
      {"onto a folder", "/in/file", "/mnt/dir", true, -1, EISDIR, "inside", "/"},
      {"nothing to move", "/in/none", "/mnt/none", false, -1, ENOENT, nullptr, nullptr},
      {"a folder", "/in", "/mnt/in", false, -1, EXDEV, "/", nullptr},
      {"a link", "/in-link", "/mnt/in-link", false, -1, EXDEV, "/", nullptr},
      {"through a link out", "/out/secret", "/mnt/secret", false, -1, EXDEV, nullptr, nullptr},
  };
  for (bool bind : {true, false}) {
    if (!Mount(bind)) GTEST_SKIP() << "cannot mount here: " << strerror(errno);
    for (bool through_move_from : {false, true}) {
      for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (through_move_from ? " by MoveFrom" : " by Rename") +
                     (bind ? " on a bind mount" : " on a tmpfs"));
        std::filesystem::remove_all(mnt_ + "/a");
        std::filesystem::remove(mnt_ + "/file");
        std::filesystem::remove(root_ + "/moved");
        WriteFile(root_ + "/in/file", "inside");
        WriteFile(mnt_ + "/old", "old");
        ASSERT_EQ(chmod((root_ + "/in/file").c_str(), 0640), 0);
        struct timespec times[2] = {{0, UTIME_OMIT}, {1234567890, 123456789}};
        ASSERT_EQ(utimensat(AT_FDCWD, (root_ + "/in/file").c_str(), times, 0), 0);
        std::filesystem::create_directories(mnt_ + "/dir/full");
        RootedDir rooted(root_);
        RootedDir source(root_);
        const int rc = through_move_from ? rooted.MoveFrom(&source, c.from, c.to, c.replace)
                                         : rooted.Rename(c.from, c.to, c.replace);
        const int err = errno;
        EXPECT_EQ(rc, c.rc);
        if (c.rc != 0) EXPECT_EQ(err, c.err) << strerror(err);
        for (const auto& [rel, want] : {std::pair{c.from, c.at_from}, std::pair{c.to, c.at_to}}) {
          const std::string path = root_ + rel;
          struct stat st;
          if (rel == std::string("/out/secret")) continue;  // outside, checked below
          if (want == nullptr) {
            EXPECT_NE(lstat(path.c_str(), &st), 0) << rel;
          } else if (std::string(want) == "/") {
            EXPECT_EQ(stat(path.c_str(), &st), 0) << rel;
          } else {
            EXPECT_EQ(Read(path), want) << rel;
          }
        }
        if (c.rc == 0 && std::string(c.at_to) == "inside") {
          struct stat st;
          ASSERT_EQ(stat((root_ + c.to).c_str(), &st), 0);
          EXPECT_EQ(st.st_mode & 0777, 0640u);
          EXPECT_EQ(st.st_mtim.tv_sec, 1234567890);
          EXPECT_EQ(st.st_mtim.tv_nsec, 123456789);
        }
        EXPECT_EQ(Read(outside_ + "/secret"), "secret");
        for (const std::string& folder :
             {root_, root_ + "/in", mnt_, mnt_ + "/a/b", mnt_ + "/dir"}) {
          EXPECT_TRUE(Temporaries(folder).empty()) << folder;
        }
      }
    }
    Unmount();
  }
}

// A move across mounts whose process died (kill -9) mid-copy leaves its temporary in the target's
// folder: RemoveLeftMoveCopy takes it away, in a subfolder of another mount as at the root's own
// disk, but never one that a move under way still writes (it holds a lock on it), nor anything
// that is not such a temporary: another name, a folder (a received push's), a link, a FIFO.
TEST_F(RootedDirAcrossMountsTest, OnlyATemporaryNoMoveWritesIsRemoved) {
  if (!Mount(false, "size=256m")) GTEST_SKIP() << "cannot mount here: " << strerror(errno);
  const std::string deep = mnt_ + "/sub/deep";
  std::filesystem::create_directories(deep);
  {
    std::ofstream big(root_ + "/in/big", std::ios::binary);
    const std::string block(1 << 20, 'x');
    for (int i = 0; i < 96; ++i) big << block;
  }
  // A move back and forth across the mount, stopped while it copies into the mount: its
  // temporary stands there, written by a process that still runs.
  const pid_t mover = fork();
  ASSERT_GE(mover, 0);
  if (mover == 0) {
    for (;;) {
      RootedDir rooted(root_);
      (void)rooted.Rename("/in/big", "/mnt/sub/deep/big", true);
      (void)rooted.Rename("/mnt/sub/deep/big", "/in/big", true);
    }
  }
  std::string held;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (held.empty() && std::chrono::steady_clock::now() < deadline) {
    const std::vector<std::string> seen = Temporaries(deep);
    struct stat st;
    // Content is written only once the temporary is locked.
    if (seen.empty() || stat((deep + "/" + seen[0]).c_str(), &st) != 0 || st.st_size == 0) {
      continue;
    }
    ASSERT_EQ(kill(mover, SIGSTOP), 0);
    int status = 0;
    ASSERT_EQ(waitpid(mover, &status, WUNTRACED), mover);
    // Stopped before the copy was renamed into place: it is still there, half written.
    if (stat((deep + "/" + seen[0]).c_str(), &st) == 0) {
      held = deep + "/" + seen[0];
    } else {
      ASSERT_EQ(kill(mover, SIGCONT), 0);
    }
  }
  ASSERT_FALSE(held.empty()) << "no copy into the mount was seen under way";
  EXPECT_EQ(RemoveLeftMoveCopy(held), 0);
  EXPECT_EQ(access(held.c_str(), F_OK), 0) << "the temporary of a move under way went";
  ASSERT_EQ(kill(mover, SIGKILL), 0);
  ASSERT_EQ(waitpid(mover, nullptr, 0), mover);
  EXPECT_EQ(RemoveLeftMoveCopy(held), 1);
  EXPECT_NE(access(held.c_str(), F_OK), 0) << "the temporary a killed move left stays";

  // Entries made as they are found, without a holder unless said.
  const std::string own = TmpNameOf(kOwnKey);
  const struct {
    const char* what;
    const char* name;
    std::function<int(const std::string&)> make;  // 0 once made at the path
    bool locked;                                  // a lock held on it, as a move holds it
    int rc;                                       // of RemoveLeftMoveCopy
  } cases[] = {
      {"a temporary nobody holds", own.c_str(),
       [](const std::string& path) { return std::ofstream(path) << "half" ? 0 : -1; }, false, 1},
      {"a temporary a move holds", own.c_str(),
       [](const std::string& path) { return std::ofstream(path) << "half" ? 0 : -1; }, true, 0},
      {"the download folder's name as a file", ".qvtm",
       [](const std::string& path) { return std::ofstream(path) << "kept" ? 0 : -1; }, false, 0},
      {"five characters after the prefix", ".qvtmAb3dE",
       [](const std::string& path) { return std::ofstream(path) << "kept" ? 0 : -1; }, false, 0},
      {"seven characters after the prefix", ".qvtmAb3dE9x",
       [](const std::string& path) { return std::ofstream(path) << "kept" ? 0 : -1; }, false, 0},
      {"a character no random name has", ".qvtmAb-dE9",
       [](const std::string& path) { return std::ofstream(path) << "kept" ? 0 : -1; }, false, 0},
      {"a folder", own.c_str(), [](const std::string& path) { return mkdir(path.c_str(), 0755); },
       false, 0},
      {"a link to a file", own.c_str(),
       [this](const std::string& path) {
         return symlink((root_ + "/in/file").c_str(), path.c_str());
       },
       false, 0},
      {"a FIFO", own.c_str(), [](const std::string& path) { return mkfifo(path.c_str(), 0600); },
       false, 0},
  };
  for (const std::string& folder : {deep, mnt_, root_ + "/in"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + " in " + folder);
      const std::string path = folder + "/" + c.name;
      std::filesystem::remove_all(path);
      ASSERT_EQ(c.make(path), 0) << strerror(errno);
      UniqueFd lock;
      if (c.locked) {
        lock.reset(open(path.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(lock);
        ASSERT_EQ(flock(lock.get(), LOCK_EX), 0);
      }
      struct stat before;
      ASSERT_EQ(lstat(path.c_str(), &before), 0);
      EXPECT_EQ(RemoveLeftMoveCopy(path), c.rc);
      struct stat after;
      EXPECT_EQ(lstat(path.c_str(), &after) != 0, c.rc == 1);
      std::filesystem::remove_all(path);
    }
  }
  EXPECT_EQ(Read(root_ + "/in/file"), "inside");
}

// Only a temporary this device made is removed: its name carries the mark of this device's key.
// A user's file of the same form, another device's temporary, one a move still writes, and any
// when this process holds no key to tell its own by, all stay, in the root as in a folder below.
TEST_F(RootedDirTest, OnlyThisDevicesOwnLeftTemporaryIsRemoved) {
  const struct {
    const char* what;
    std::string name;
    const char* key;  // this process's key when RemoveLeftMoveCopy runs ("" for none)
    bool locked;      // a lock held on it, as a move holds it
    int rc;           // of RemoveLeftMoveCopy
  } cases[] = {
      {"this device's temporary a crash left", TmpNameOf(kOwnKey), kOwnKey, false, 1},
      {"another of this device's temporaries", TmpNameOf(kOwnKey, "z9Q"), kOwnKey, false, 1},
      {"a user's file", ".qvtmabc123", kOwnKey, false, 0},
      {"another user's file", ".qvtmXy9Z01", kOwnKey, false, 0},
      {"a user's name of digits", ".qvtm000000", kOwnKey, false, 0},
      {"a user's name of capitals", ".qvtmABCDEF", kOwnKey, false, 0},
      {"this device's three random characters with others after", ".qvtmAb3Ab3", kOwnKey, false, 0},
      {"another device's temporary", TmpNameOf(kOtherKey), kOwnKey, false, 0},
      {"this device's temporary a move still writes", TmpNameOf(kOwnKey), kOwnKey, true, 0},
      {"this device's temporary, no key in the process", TmpNameOf(kOwnKey), "", false, 0},
  };
  for (const std::string& folder : {root_, root_ + "/in"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + " (" + c.name + ") in " + folder);
      const std::string path = folder + "/" + c.name;
      WriteFile(path, "content");
      UniqueFd lock;
      if (c.locked) {
        lock.reset(open(path.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(lock);
        ASSERT_EQ(flock(lock.get(), LOCK_EX), 0);
      }
      SetTmpNameKey(c.key);
      EXPECT_EQ(RemoveLeftMoveCopy(path), c.rc);
      SetTmpNameKey(kOwnKey);
      struct stat st;
      EXPECT_EQ(lstat(path.c_str(), &st) != 0, c.rc == 1);
      unlink(path.c_str());
    }
  }
}

// A long-lived object drops its remembered folder when told that folders may have moved: the
// next look finds the path as it is now.
TEST_F(RootedDirTest, ForgetFoldersFindsAFolderMovedBehindItsBack) {
  RootedDir rooted(root_);
  struct stat st;
  ASSERT_EQ(rooted.Stat("/in/file", &st), 0);
  ASSERT_EQ(rename((root_ + "/in").c_str(), (root_ + "/elsewhere").c_str()), 0);
  ASSERT_EQ(mkdir((root_ + "/in").c_str(), 0755), 0);
  WriteFile(root_ + "/in/other", "other");
  rooted.ForgetFolders();
  EXPECT_EQ(rooted.Stat("/in/file", &st), -1);
  EXPECT_EQ(errno, ENOENT);
  ASSERT_EQ(rooted.Stat("/in/other", &st), 0);
  EXPECT_EQ(st.st_size, 5);
}

// Entries of many folders, in an order that keeps changing folder and more folders than are
// remembered at once: each lands in its own folder, is found there, and moves out of it.
TEST_F(RootedDirTest, EntriesOfManyFoldersInAnyOrderLandInTheirOwn) {
  RootedDir rooted(root_);
  ASSERT_EQ(mkdir((root_ + "/.tmp").c_str(), 0755), 0);
  RootedDir tmp(&rooted, "/.tmp");
  ASSERT_TRUE(tmp.ok());
  std::vector<std::string> rels;
  for (int i = 0; i < 3000; ++i) {
    // 300 folders, visited in a scattered order, some of them nested.
    const int folder = (i * 7919) % 300;
    rels.push_back("/f" + std::to_string(folder % 150) + (folder >= 150 ? "/sub" : "") + "/e" +
                   std::to_string(i));
  }
  for (const std::string& rel : rels) {
    int fd = tmp.CreateFile(rel);
    ASSERT_GE(fd, 0) << rel;
    ASSERT_EQ(write(fd, rel.data(), rel.size()), static_cast<ssize_t>(rel.size()));
    close(fd);
  }
  for (size_t i = 0; i < rels.size(); ++i) {
    const std::string& rel = rels[(i * 31) % rels.size()];
    struct stat st;
    ASSERT_EQ(tmp.Stat(rel, &st), 0) << rel;
    EXPECT_EQ(st.st_size, static_cast<off_t>(rel.size()));
    EXPECT_EQ(rooted.Stat(rel, &st), -1);
    ASSERT_EQ(rooted.MoveFrom(&tmp, rel, rel, false), 0) << rel;
  }
  for (const std::string& rel : rels) {
    std::ifstream in(root_ + rel);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, rel);
  }
}

}  // namespace
}  // namespace qv
