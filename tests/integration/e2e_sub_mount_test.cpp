// End-to-end stories of a folder inside A's synced folder that is a disk of its own: a
// loop-mounted ext4 holding files, mounted in A's mount namespace. Its disk unmounted while A
// runs, and A started again while it is away, A takes nothing of it as deleted: B keeps every file,
// what B changes there waits rather than land in the empty mount point on A's own disk, the rest
// of the tree goes on syncing, and A's tree status answers 71. The disk mounted again, what B
// changed lands on it and both hold the same. An empty disk mounted over a folder that holds files
// deletes nothing on B either: it joins by content.
#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include "core/foundation/base/errors.h"
#include "tests/integration/e2e_env.h"
#include "tests/support/read_only_bind.h"

namespace qv::test {
namespace {

std::string Num(int64_t v) { return std::to_string(v); }

int Count(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// The first line a command prints.
std::string FirstLineOf(const std::string& command) {
  FILE* out = popen(command.c_str(), "r");
  if (out == nullptr) return "";
  char line[256] = {};
  const bool read = fgets(line, sizeof(line), out) != nullptr;
  pclose(out);
  std::string text = read ? line : "";
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

class E2eSubMount : public E2eTest {
 protected:
  void TearDown() override {
    if (mounted_ && A().node && A()->running()) {
      EXPECT_TRUE(MountInNamespaceOf(A()->pid(), "", A().root + "/sub", nullptr));
    }
    E2eTest::TearDown();
    if (!loop_.empty()) (void)system(("losetup -d " + loop_ + " 2>/dev/null").c_str());
  }

  // A disk image of ext4 attached to a loop device: loop_ names it.
  void MakeDisk() {
    const std::string image = A().root + ".disk";
    ASSERT_EQ(system(("truncate -s 16M " + image + " && mkfs.ext4 -q -F " + image).c_str()), 0)
        << "cannot make an ext4 image (e2fsprogs)";
    loop_ = FirstLineOf("losetup --find --show " + image + " 2>/dev/null");
    ASSERT_EQ(loop_.rfind("/dev/loop", 0), 0u) << "no loop device: " << loop_;
  }

  // The disk mounted on A's /sub, in A's mount namespace.
  void MountDisk(const std::string& source = "", const char* fstype = "ext4") {
    ASSERT_TRUE(
        MountInNamespaceOf(A()->pid(), source.empty() ? loop_ : source, A().root + "/sub", fstype));
    mounted_ = true;
  }
  void UnmountDisk() {
    ASSERT_TRUE(MountInNamespaceOf(A()->pid(), "", A().root + "/sub", nullptr));
    mounted_ = false;
  }

  // A's folder as A sees it: through its own mount namespace.
  std::string AView() { return "/proc/" + std::to_string(A()->pid()) + "/root" + A().root; }

  // A and B of one account, paired; A's sync over its whole root with "/" kept, B's tree keeping
  // every file. A's tree id.
  int PairedAndKept() {
    int a_tree = 0;
    [&] {
      int a_sync = 0;
      ASSERT_NO_FATAL_FAILURE(ShareAllOfAWithB(&a_sync, &a_tree));
      ASSERT_TRUE(WaitTreesEqual(AView(), B().root)) << Transcripts();
    }();
    return a_tree;
  }

  int64_t TreeRc(int tree) { return A()->Rc("QueryTreeStatus " + Num(tree)); }
  bool WaitTreeRc(int tree, int64_t rc) {
    return WaitUntil([&] { return TreeRc(tree) == rc; }, kSyncMs, kNodePollMs);
  }

  std::string loop_;
  bool mounted_ = false;
};

// The disk unmounted while A runs, then A started again while it is away, then mounted again.
TEST_F(E2eSubMount, AFolderWhoseDiskIsGoneWaitsForIt) {
  ASSERT_NO_FATAL_FAILURE(MakeDisk());
  WriteFile(A().root + "/f1.txt", "A's f1");
  WriteFile(A().root + "/d/d1.txt", "A's d1");
  ASSERT_EQ(mkdir((A().root + "/sub").c_str(), 0755), 0);
  FirstRun(0, kAccountAB);
  FirstRun(1, kAccountAB);
  ASSERT_NO_FATAL_FAILURE(MountDisk());
  WriteFile(AView() + "/sub/s1.txt", "the disk's s1");
  WriteFile(AView() + "/sub/deeper/s2.txt", "the disk's s2");
  const int a_tree = PairedAndKept();
  ASSERT_NE(a_tree, 0);
  const std::map<std::string, std::string> all = Snapshot(B().root);
  ASSERT_EQ(all.count("/sub/deeper/s2.txt"), 1u);

  ASSERT_NO_FATAL_FAILURE(UnmountDisk());
  ASSERT_TRUE(WaitTreeRc(a_tree, ERR_FOLDER_NOT_MOUNTED)) << Transcripts();
  // B changes the folder and the rest of the tree: the rest lands, the folder's change waits.
  WriteFile(B().root + "/sub/s1.txt", "B's edit");
  WriteFile(B().root + "/sub/from-b.txt", "B's file in the folder");
  WriteFile(B().root + "/from-b.txt", "B's file");
  ASSERT_TRUE(
      WaitUntil([&] { return Snapshot(AView()).count("/from-b.txt") == 1; }, kSyncMs, kNodePollMs))
      << Transcripts();
  EXPECT_FALSE(BLosesAny(all)) << "B deleted the disk's files";
  EXPECT_TRUE(Snapshot(A().root + "/sub").empty()) << "something landed in the empty mount point";
  EXPECT_EQ(TreeRc(a_tree), ERR_FOLDER_NOT_MOUNTED);
  EXPECT_EQ(Count(LogOfA(), "waits for its disk (not the file system"), 1) << "said once";

  Restart(A());
  ASSERT_TRUE(WaitTreeRc(a_tree, ERR_FOLDER_NOT_MOUNTED)) << Transcripts();
  EXPECT_FALSE(BLosesAny(all)) << "B deleted the disk's files after A's start";
  EXPECT_TRUE(Snapshot(A().root + "/sub").empty()) << "something landed in the empty mount point";
  EXPECT_EQ(ReadFile(B().root + "/sub/s1.txt"), "B's edit");

  ASSERT_NO_FATAL_FAILURE(MountDisk());
  ASSERT_TRUE(WaitTreesEqual(AView(), B().root)) << Transcripts();
  EXPECT_EQ(ReadFile(AView() + "/sub/s1.txt"), "B's edit");
  EXPECT_EQ(ReadFile(AView() + "/sub/from-b.txt"), "B's file in the folder");
  EXPECT_EQ(ReadFile(AView() + "/sub/deeper/s2.txt"), "the disk's s2");
  EXPECT_TRUE(WaitTreeRc(a_tree, ERR_OK));
  EXPECT_GE(Count(LogOfA(), "has its disk back"), 1);
}

// An empty disk mounted over A's /sub, which holds files: B keeps them, and A fetches them onto
// the disk; a file made on the disk reaches B.
TEST_F(E2eSubMount, AnEmptyDiskOverAFolderDeletesNothing) {
  WriteFile(A().root + "/f1.txt", "A's f1");
  WriteFile(A().root + "/sub/s1.txt", "A's s1");
  WriteFile(A().root + "/sub/deeper/s2.txt", "A's s2");
  FirstRun(0, kAccountAB);
  FirstRun(1, kAccountAB);
  const int a_tree = PairedAndKept();
  ASSERT_NE(a_tree, 0);
  const std::map<std::string, std::string> all = Snapshot(B().root);
  ASSERT_EQ(all.count("/sub/deeper/s2.txt"), 1u);

  ASSERT_NO_FATAL_FAILURE(MountDisk("tmpfs", "tmpfs"));
  ASSERT_TRUE(Snapshot(AView() + "/sub").empty());
  WriteFile(AView() + "/sub/on-the-disk.txt", "made on the disk");
  EXPECT_FALSE(BLosesAny(all)) << "B deleted the folder's files";
  ASSERT_TRUE(WaitTreesEqual(AView(), B().root)) << Transcripts();
  EXPECT_EQ(ReadFile(B().root + "/sub/on-the-disk.txt"), "made on the disk");
  EXPECT_EQ(ReadFile(AView() + "/sub/deeper/s2.txt"), "A's s2");
  EXPECT_EQ(TreeRc(a_tree), ERR_OK);
}

// The inode of each regular file below root, by tree-relative path: a file deleted and fetched
// again is another inode, a file left alone keeps its own.
std::map<std::string, ino_t> InodesBelow(const std::string& root) {
  std::map<std::string, ino_t> inodes;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    struct stat st;
    if (lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      inodes[it->path().string().substr(root.size())] = st.st_ino;
    }
  }
  return inodes;
}

// The user copies the files of A's /sub onto a disk of their own, removes them from /sub (B
// deletes them), edits two of them on the disk and adds one, then mounts the disk on /sub: the
// disk joins by content and deletes nothing it holds. Every file of it reaches B, the two edits
// included, and stands on the disk as it was.
TEST_F(E2eSubMount, ADiskHoldingTheUsersFilesJoinsWithoutDeletingThem) {
  ASSERT_NO_FATAL_FAILURE(MakeDisk());
  WriteFile(A().root + "/f1.txt", "A's f1");
  std::map<std::string, std::string> disk;  // name -> content, as the disk will hold it
  for (int i = 0; i < 8; ++i) {
    const std::string name = "/s" + std::to_string(i) + ".txt";
    disk[name] = "A's " + name;
    WriteFile(A().root + "/sub" + name, disk[name]);
  }
  FirstRun(0, kAccountAB);
  FirstRun(1, kAccountAB);
  const int a_tree = PairedAndKept();
  ASSERT_NE(a_tree, 0);
  ASSERT_EQ(ReadFile(B().root + "/sub/s7.txt"), "A's /s7.txt");

  // The copy: the disk mounted elsewhere in A's namespace, outside the synced folder.
  const std::string copy = A().root + ".copy";
  ASSERT_EQ(mkdir(copy.c_str(), 0755), 0);
  ASSERT_TRUE(MountInNamespaceOf(A()->pid(), loop_, copy, "ext4"));
  const std::string copy_view = "/proc/" + std::to_string(A()->pid()) + "/root" + copy;
  for (const auto& [name, content] : disk) WriteFile(copy_view + name, content);
  for (const auto& [name, content] : disk) {
    ASSERT_EQ(unlink((AView() + "/sub" + name).c_str()), 0) << name;
  }
  ASSERT_TRUE(WaitUntil(
      [&] {
        for (const auto& [name, content] : disk) {
          if (access((B().root + "/sub" + name).c_str(), F_OK) == 0) return false;
        }
        return true;
      },
      kSyncMs, kNodePollMs))
      << Transcripts();
  disk["/s1.txt"] = "s1 edited on the disk";
  disk["/s5.txt"] = "s5 edited on the disk, longer than it was";
  disk["/only-on-the-disk.txt"] = "a file B never knew";
  for (const char* name : {"/s1.txt", "/s5.txt", "/only-on-the-disk.txt"}) {
    WriteFile(copy_view + name, disk[name]);
  }
  const std::map<std::string, ino_t> inodes = InodesBelow(copy_view);
  ASSERT_TRUE(MountInNamespaceOf(A()->pid(), "", copy, nullptr));

  ASSERT_NO_FATAL_FAILURE(MountDisk());
  ASSERT_TRUE(WaitTreesEqual(AView(), B().root)) << Transcripts();
  for (const auto& [name, content] : disk) {
    SCOPED_TRACE(name);
    EXPECT_EQ(ReadFile(AView() + "/sub" + name), content);
    EXPECT_EQ(ReadFile(B().root + "/sub" + name), content);
  }
  EXPECT_EQ(inodes, InodesBelow(AView() + "/sub")) << "a file of the disk was deleted on it";
  EXPECT_GE(Count(LogOfA(), "it joins by content"), 1);
  EXPECT_EQ(TreeRc(a_tree), ERR_OK);
}

// The way out for a disk gone for good: its empty mount point removed, which B follows. The
// folder made again later and the disk mounted there: it joins by content, and its files, which
// the other devices hold as deleted, come back to them rather than go from the disk.
TEST_F(E2eSubMount, ADiskMountedAfterItsMountPointWasRemovedBringsItsFilesBack) {
  ASSERT_NO_FATAL_FAILURE(MakeDisk());
  WriteFile(A().root + "/f1.txt", "A's f1");
  ASSERT_EQ(mkdir((A().root + "/sub").c_str(), 0755), 0);
  FirstRun(0, kAccountAB);
  FirstRun(1, kAccountAB);
  ASSERT_NO_FATAL_FAILURE(MountDisk());
  WriteFile(AView() + "/sub/s1.txt", "the disk's s1");
  WriteFile(AView() + "/sub/deeper/s2.txt", "the disk's s2");
  const int a_tree = PairedAndKept();
  ASSERT_NE(a_tree, 0);
  const std::map<std::string, std::string> all = Snapshot(B().root);
  ASSERT_EQ(all.count("/sub/deeper/s2.txt"), 1u);
  const std::map<std::string, ino_t> inodes = InodesBelow(AView() + "/sub");

  ASSERT_NO_FATAL_FAILURE(UnmountDisk());
  ASSERT_TRUE(WaitTreeRc(a_tree, ERR_FOLDER_NOT_MOUNTED)) << Transcripts();
  ASSERT_EQ(rmdir((AView() + "/sub").c_str()), 0);
  ASSERT_TRUE(WaitUntil([&] { return access((B().root + "/sub").c_str(), F_OK) != 0; }, kSyncMs,
                        kNodePollMs))
      << Transcripts();
  ASSERT_TRUE(WaitTreeRc(a_tree, ERR_OK)) << Transcripts();

  ASSERT_EQ(mkdir((AView() + "/sub").c_str(), 0755), 0);
  ASSERT_NO_FATAL_FAILURE(MountDisk());
  ASSERT_TRUE(WaitTreesEqual(AView(), B().root)) << Transcripts();
  EXPECT_EQ(Snapshot(B().root), all);
  EXPECT_EQ(ReadFile(B().root + "/sub/deeper/s2.txt"), "the disk's s2");
  EXPECT_EQ(inodes, InodesBelow(AView() + "/sub")) << "a file of the disk was deleted on it";
  EXPECT_EQ(TreeRc(a_tree), ERR_OK);
}

}  // namespace
}  // namespace qv::test
