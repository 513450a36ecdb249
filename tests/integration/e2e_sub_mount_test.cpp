// End-to-end stories of a folder inside A's synced folder that is a disk of its own: a
// loop-mounted ext4 holding files, mounted in A's mount namespace. Its disk unmounted while A
// runs, and A started again while it is away, A takes nothing of it as deleted: B keeps every file,
// what B changes there waits rather than land in the empty mount point on A's own disk, the rest
// of the tree goes on syncing, and A's tree status answers 71. The disk mounted again, what B
// changed lands on it and both hold the same. An empty disk mounted over a folder that holds files
// deletes nothing on B either: it joins by content; taken off again, the folder under it syncs.
// Another disk on the very loop device, a bind of a folder of A's own disk taken away, and a disk
// unmounted while A's scan walks it wait as a disk gone does.
#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>

#include "core/foundation/base/errors.h"
#include "tests/integration/e2e_env.h"
#include "tests/support/loop_disks.h"
#include "tests/support/read_only_bind.h"

namespace qv::test {
namespace {

std::string Num(int64_t v) { return std::to_string(v); }

int Count(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// What files A's tree and its pair with B's tree count as waiting to come down, and what B's pair
// with A's tree counts to send: neither device reads as in step while either is above 0.
struct NotInStep {
  int64_t a_tree_to_download = 0;
  int64_t a_pair_to_download = 0;
  int64_t b_pair_to_upload = 0;
};

// A's and B's tree ids on each side, once both know both trees.
struct PairIds {
  int a_tree = 0;
  int b_tree_on_a = 0;
  int b_tree = 0;
  int a_tree_on_b = 0;
};

class E2eSubMount : public E2eTest {
 protected:
  void TearDown() override {
    if (mounted_ && A().node && A()->running()) {
      EXPECT_TRUE(MountInNamespaceOf(A()->pid(), "", A().root + "/sub", nullptr));
    }
    E2eTest::TearDown();
  }

  // A new ext4 image of mib MiB at image.
  static void MakeImage(const std::string& image, int mib = 16) {
    ASSERT_TRUE(LoopDisks::Make(image, "ext4", mib)) << "cannot make an ext4 image (e2fsprogs)";
  }

  // A disk image of ext4 attached to a loop device: loop_ names it.
  void MakeDisk(int mib = 16) {
    ASSERT_NO_FATAL_FAILURE(MakeImage(A().root + ".disk", mib));
    loop_ = loops_.Attach(A().root + ".disk");
    ASSERT_FALSE(loop_.empty()) << "no loop device";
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
  // A plain unmount (not a lazy one) of A's /sub, retried as a user does while the disk is busy.
  void UnmountPlainly() {
    const std::string command =
        "nsenter -t " + Num(A()->pid()) + " -m umount " + A().root + "/sub 2>/dev/null";
    ASSERT_TRUE(WaitUntil([&] { return system(command.c_str()) == 0; }, kSyncMs, 10));
    mounted_ = false;
  }
  // folder (a path as A sees it) bound onto A's /sub, in A's mount namespace.
  void BindOnSub(const std::string& folder) {
    ASSERT_EQ(system(("nsenter -t " + Num(A()->pid()) + " -m mount --bind " + folder + " " +
                      A().root + "/sub")
                         .c_str()),
              0);
    mounted_ = true;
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
  // A file A makes outside the folder reaches B: a scan of A that began after the step before it
  // has been recorded and sent.
  bool AScannedSince(const std::string& name) {
    WriteFile(AView() + "/" + name, name);
    return WaitUntil([&] { return Snapshot(B().root).count("/" + name) == 1; }, kSyncMs,
                     kNodePollMs);
  }

  // Whether part of the file at rel (tree-relative) stands in one of A's temporary folders, on A's
  // root disk, as a file on its way does.
  bool PartOnA(const std::string& rel) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(AView(), ec)) {
      if (entry.path().filename().string().rfind(".qvtm", 0) != 0) continue;
      if (std::filesystem::file_size(entry.path().string() + rel, ec) > 0 && !ec) return true;
    }
    return false;
  }

  // ShareAllOfAWithB, the two folders equal, and the ids of both trees on both devices.
  void PairAndKnowTrees(PairIds* ids) {
    int a_sync = 0;
    ASSERT_NO_FATAL_FAILURE(ShareAllOfAWithB(&a_sync, &ids->a_tree));
    ASSERT_TRUE(WaitTreesEqual(AView(), B().root)) << Transcripts();
    const int b_sync = WaitSyncByUuid(B(), SyncUuid(A(), a_sync), kPairMs);
    auto trees = [this](Device& d, int sync_id, int* local, int* other) {
      return WaitUntil(
          [&] {
            const JsonValue info = SyncInfo(d, sync_id);
            for (const JsonValue& t : info["trees"].elements()) {
              (t["is_local"].Bool() ? *local : *other) = static_cast<int>(t["tree_id"].Int());
            }
            return *local != 0 && *other != 0;
          },
          kPairMs, kNodePollMs);
    };
    int a_tree = 0;
    ASSERT_TRUE(trees(A(), a_sync, &a_tree, &ids->b_tree_on_a)) << "B's tree never reached A";
    ASSERT_TRUE(trees(B(), b_sync, &ids->b_tree, &ids->a_tree_on_b)) << "A's tree never reached B";
  }

  // A's tree holds f1.txt and the folder sub, both devices run once, and then sub gets its own
  // disk, empty.
  void StartWithSubOnItsDisk() {
    ASSERT_NO_FATAL_FAILURE(MakeDisk());
    WriteFile(A().root + "/f1.txt", "A's f1");
    ASSERT_EQ(mkdir((A().root + "/sub").c_str(), 0755), 0);
    FirstRun(0, kAccountAB);
    FirstRun(1, kAccountAB);
    ASSERT_NO_FATAL_FAILURE(MountDisk());
  }

  NotInStep ReadNotInStep(const PairIds& ids) {
    NotInStep now;
    now.a_tree_to_download =
        A()->Call("QueryTreeStatus " + Num(ids.a_tree))["status"]["num_file_to_download"].Int();
    now.a_pair_to_download =
        A()->Call("QueryTreePairStatus " + Num(ids.a_tree) + " " +
                  Num(ids.b_tree_on_a))["status"]["static_num_file_to_download"]
            .Int();
    now.b_pair_to_upload = B()->Call("QueryTreePairStatus " + Num(ids.b_tree) + " " +
                                     Num(ids.a_tree_on_b))["status"]["static_num_file_to_upload"]
                               .Int();
    return now;
  }

  std::string loop_;
  // The loop devices of the images: they go with the fixture, once TearDown has stopped the nodes
  // whose mount namespaces held them.
  LoopDisks loops_;
  bool mounted_ = false;
};

// The disk unmounted while A runs, then A started again while it is away, then mounted again.
TEST_F(E2eSubMount, AFolderWhoseDiskIsGoneWaitsForIt) {
  WriteFile(A().root + "/d/d1.txt", "A's d1");
  ASSERT_NO_FATAL_FAILURE(StartWithSubOnItsDisk());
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

// Another ext4 image attached to the loop device A's disk was on, and mounted in its place: the
// same device number, another disk. A takes nothing it shows or lacks as the folder's: B keeps
// every file, its s1.txt too, and A's tree answers 71. The real disk back on another loop device
// (another number) resumes with nothing lost.
TEST_F(E2eSubMount, AnotherDiskOnTheSameLoopDeviceWaits) {
  ASSERT_NO_FATAL_FAILURE(MakeDisk());
  const std::string other = A().root + ".other";
  ASSERT_NO_FATAL_FAILURE(MakeImage(other));
  WriteFile(A().root + "/f1.txt", "A's f1");
  ASSERT_EQ(mkdir((A().root + "/sub").c_str(), 0755), 0);
  FirstRun(0, kAccountAB);
  FirstRun(1, kAccountAB);
  ASSERT_NO_FATAL_FAILURE(MountDisk());
  for (int i = 0; i < 10; ++i) {
    WriteFile(AView() + "/sub/s" + Num(i) + ".txt", "the disk's s" + Num(i));
  }
  WriteFile(AView() + "/sub/deeper/s10.txt", "the disk's s10");
  const int a_tree = PairedAndKept();
  ASSERT_NE(a_tree, 0);
  const std::map<std::string, std::string> all = Snapshot(B().root);
  ASSERT_EQ(all.count("/sub/deeper/s10.txt"), 1u);

  ASSERT_NO_FATAL_FAILURE(UnmountDisk());
  const std::string device = loop_;
  EXPECT_TRUE(loops_.Detach(device));
  ASSERT_EQ(loops_.Attach(other, device), device) << "the loop device was taken meanwhile";
  ASSERT_NO_FATAL_FAILURE(MountDisk(device));
  WriteFile(AView() + "/sub/s1.txt", "the other disk's own s1");
  ASSERT_TRUE(WaitTreeRc(a_tree, ERR_FOLDER_NOT_MOUNTED)) << Transcripts();
  ASSERT_TRUE(AScannedSince("after-other.txt")) << Transcripts();
  EXPECT_FALSE(BLosesAny(all)) << "B deleted the disk's files";
  EXPECT_EQ(Snapshot(B().root).at("/sub/s1.txt"), all.at("/sub/s1.txt")) << "B's s1 overwritten";
  EXPECT_EQ(TreeRc(a_tree), ERR_FOLDER_NOT_MOUNTED);

  // The real disk back, on another loop device: the other image keeps the first one.
  ASSERT_NO_FATAL_FAILURE(UnmountDisk());
  const std::string elsewhere = loops_.Attach(A().root + ".disk");
  ASSERT_FALSE(elsewhere.empty());
  ASSERT_NE(elsewhere, device);
  ASSERT_NO_FATAL_FAILURE(MountDisk(elsewhere));
  ASSERT_TRUE(WaitTreeRc(a_tree, ERR_OK)) << Transcripts();
  ASSERT_TRUE(WaitTreesEqual(AView(), B().root)) << Transcripts();
  EXPECT_EQ(ReadFile(AView() + "/sub/s1.txt"), "the disk's s1");
  EXPECT_FALSE(BLosesAny(all));
  EXPECT_EQ(Count(LogOfA(), "Remove File(/sub"), 0);
}

// A's /sub is a folder of A's own disk bound there from outside the tree. Unbound, the folder
// under it (holding a file of its own) is not the bound folder: B keeps every file and gets none
// of the folder under it; bound again, A resumes. A folder bound over another folder of the tree
// that holds files joins by content: B keeps the files of the folder under it.
TEST_F(E2eSubMount, ABindMountOfTheSameDiskIsGuardedAsADisk) {
  const std::string bound = A().root + ".bound";
  WriteFile(bound + "/b1.txt", "the bound folder's b1");
  WriteFile(bound + "/deeper/b2.txt", "the bound folder's b2");
  const std::string over = A().root + ".over";
  WriteFile(over + "/o1.txt", "bound over a folder with files");
  WriteFile(A().root + "/f1.txt", "A's f1");
  WriteFile(A().root + "/sub/under.txt", "under the bind");
  WriteFile(A().root + "/kept/k1.txt", "A's k1");
  WriteFile(A().root + "/kept/k2.txt", "A's k2");
  FirstRun(0, kAccountAB);
  FirstRun(1, kAccountAB);
  ASSERT_NO_FATAL_FAILURE(BindOnSub(bound));
  const int a_tree = PairedAndKept();
  ASSERT_NE(a_tree, 0);
  const std::map<std::string, std::string> all = Snapshot(B().root);
  ASSERT_EQ(all.count("/sub/deeper/b2.txt"), 1u);
  ASSERT_EQ(all.count("/sub/under.txt"), 0u);

  ASSERT_NO_FATAL_FAILURE(UnmountDisk());
  ASSERT_TRUE(WaitTreeRc(a_tree, ERR_FOLDER_NOT_MOUNTED)) << Transcripts();
  ASSERT_TRUE(AScannedSince("after-unbind.txt")) << Transcripts();
  EXPECT_FALSE(BLosesAny(all)) << "B deleted the bound folder's files";
  EXPECT_EQ(Snapshot(B().root).count("/sub/under.txt"), 0u) << "the folder under it was sent";

  ASSERT_NO_FATAL_FAILURE(BindOnSub(bound));
  ASSERT_TRUE(WaitTreeRc(a_tree, ERR_OK)) << Transcripts();
  ASSERT_TRUE(WaitTreesEqual(AView(), B().root)) << Transcripts();
  EXPECT_FALSE(BLosesAny(all));

  // Bound over /kept, which holds files.
  ASSERT_EQ(system(("nsenter -t " + Num(A()->pid()) + " -m mount --bind " + over + " " + A().root +
                    "/kept")
                       .c_str()),
            0);
  ASSERT_TRUE(WaitUntil([&] { return Snapshot(B().root).count("/kept/o1.txt") == 1; }, kSyncMs,
                        kNodePollMs))
      << Transcripts();
  EXPECT_FALSE(BLosesAny(all)) << "B deleted the files of the folder under the bind";
  ASSERT_TRUE(WaitTreesEqual(AView(), B().root)) << Transcripts();
  EXPECT_EQ(ReadFile(AView() + "/kept/k1.txt"), "A's k1");
  EXPECT_EQ(TreeRc(a_tree), ERR_OK);
  EXPECT_TRUE(MountInNamespaceOf(A()->pid(), "", A().root + "/kept", nullptr));
}

// A's disk of thousands of files unmounted while A's scan walks it (the moment A's log shows the
// walk in its folder d3), lazily and plainly (retried until the disk is free), round after round:
// B keeps every file; A waits for the disk and resumes once it is back.
TEST_F(E2eSubMount, ADiskUnmountedWhileTheScanWalksItKeepsEveryFile) {
  ASSERT_NO_FATAL_FAILURE(MakeDisk(48));
  WriteFile(A().root + "/f1.txt", "A's f1");
  ASSERT_EQ(mkdir((A().root + "/sub").c_str(), 0755), 0);
  FirstRun(0, kAccountAB);
  FirstRun(1, kAccountAB);
  ASSERT_NO_FATAL_FAILURE(MountDisk());
  for (int d = 0; d < 40; ++d) {
    for (int f = 0; f < 75; ++f) {
      WriteFile(AView() + "/sub/d" + Num(d) + "/x" + Num(f) + ".txt", Num(d) + "/" + Num(f));
    }
  }
  const int a_tree = PairedAndKept();
  ASSERT_NE(a_tree, 0);
  const std::map<std::string, std::string> all = Snapshot(B().root);
  ASSERT_EQ(all.count("/sub/d39/x74.txt"), 1u);

  const std::string log_path = A().data + ".log";
  const std::string inside = "Visit file (" + A().root + "/sub/d3";
  const bool lazy_rounds[] = {true, false, true, false};
  int round = 0;
  for (const bool lazy : lazy_rounds) {
    SCOPED_TRACE(lazy ? "umount -l" : "umount, retried");
    // The walk of a later scan inside the disk: only what A logs from here on counts.
    std::ifstream log(log_path, std::ios::binary);
    log.seekg(0, std::ios::end);
    std::string tail;
    ASSERT_TRUE(WaitUntil(
        [&] {
          char chunk[1 << 16];
          log.clear();
          while (log.read(chunk, sizeof(chunk)) || log.gcount() > 0) {
            tail.append(chunk, static_cast<size_t>(log.gcount()));
          }
          if (tail.find(inside) != std::string::npos) return true;
          if (tail.size() > inside.size()) tail.erase(0, tail.size() - inside.size());
          return false;
        },
        kSyncMs, 2))
        << "A's scan never walked the disk";
    if (lazy) {
      ASSERT_NO_FATAL_FAILURE(UnmountDisk());
    } else {
      ASSERT_NO_FATAL_FAILURE(UnmountPlainly());
    }
    ASSERT_TRUE(WaitTreeRc(a_tree, ERR_FOLDER_NOT_MOUNTED)) << Transcripts();
    ASSERT_TRUE(AScannedSince("round" + Num(++round) + ".txt")) << Transcripts();
    EXPECT_FALSE(BLosesAny(all)) << "B deleted the disk's files";
    ASSERT_NO_FATAL_FAILURE(MountDisk());
    ASSERT_TRUE(WaitTreeRc(a_tree, ERR_OK)) << Transcripts();
  }
  ASSERT_TRUE(WaitTreesEqual(AView(), B().root)) << Transcripts();
  EXPECT_FALSE(BLosesAny(all));
}

// An empty disk mounted over A's /sub (which holds files) by mistake joins; taken off again, the
// folder under it is the tree's own again: edits sync both ways, and A does not wait for a disk
// that was never the folder's.
TEST_F(E2eSubMount, AnEmptyDiskMountedByMistakeAndTakenOffSyncs) {
  WriteFile(A().root + "/f1.txt", "A's f1");
  WriteFile(A().root + "/sub/s1.txt", "A's s1");
  WriteFile(A().root + "/sub/s2.txt", "A's s2");
  WriteFile(A().root + "/sub/deeper/s3.txt", "A's s3");
  FirstRun(0, kAccountAB);
  FirstRun(1, kAccountAB);
  const int a_tree = PairedAndKept();
  ASSERT_NE(a_tree, 0);
  const std::map<std::string, std::string> all = Snapshot(B().root);

  ASSERT_NO_FATAL_FAILURE(MountDisk("tmpfs", "tmpfs"));
  ASSERT_TRUE(WaitUntil([&] { return Snapshot(AView() + "/sub").count("/deeper/s3.txt") == 1; },
                        kSyncMs, kNodePollMs))
      << "A did not fetch the folder's files onto the disk" << Transcripts();
  ASSERT_TRUE(WaitTreesEqual(AView(), B().root)) << Transcripts();
  ASSERT_NO_FATAL_FAILURE(UnmountDisk());

  WriteFile(B().root + "/sub/s1.txt", "B's edit");
  WriteFile(B().root + "/sub/from-b.txt", "B's file in the folder");
  WriteFile(AView() + "/sub/s2.txt", "A's edit");
  EXPECT_TRUE(WaitUntil(
      [&] {
        return ReadFile(AView() + "/sub/s1.txt") == "B's edit" &&
               ReadFile(AView() + "/sub/from-b.txt") == "B's file in the folder" &&
               ReadFile(B().root + "/sub/s2.txt") == "A's edit";
      },
      kSyncMs, kNodePollMs))
      << Transcripts();
  EXPECT_FALSE(BLosesAny(all));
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
  ASSERT_NO_FATAL_FAILURE(StartWithSubOnItsDisk());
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

// B sends a large file into A's `sub` and the disk is unmounted (a plain umount, tried until the
// disk is not busy) while it travels: nothing lands in the empty mount point, B keeps its file,
// A reads 71 and neither device reads as in step. Mounted again, the file lands on the disk and
// both hold it; A never takes it for deleted.
TEST_F(E2eSubMount, AFileThatArrivesAsItsDiskGoesLandsOnItOnceItIsBack) {
  ASSERT_NO_FATAL_FAILURE(StartWithSubOnItsDisk());
  WriteFile(AView() + "/sub/s1.txt", "the disk's s1");
  PairIds ids;
  ASSERT_NO_FATAL_FAILURE(PairAndKnowTrees(&ids));
  const std::map<std::string, std::string> all = Snapshot(B().root);

  // B's link slowed, so that the file is some twenty seconds on its way.
  ASSERT_EQ(
      lan_->Exec(1, "tc qdisc replace dev eth0 root tbf rate 4mbit burst 32kbit latency 400ms"), 0);
  std::string big(10 << 20, '\0');
  std::mt19937 bytes(93);
  for (char& c : big) c = static_cast<char>(bytes());
  WriteFile(B().root + "/sub/big.bin", big);
  const std::string big_sha = Sha1OfFile(B().root + "/sub/big.bin");
  // Part of it stands in one of A's temporary folders, on A's root disk: it is under way.
  ASSERT_TRUE(WaitUntil([&] { return PartOnA("/sub/big.bin"); }, kSyncMs, 20))
      << "the file never travelled" << Transcripts();
  const std::string unmount =
      "nsenter -t " + Num(A()->pid()) + " -m umount " + A().root + "/sub 2>/dev/null";
  ASSERT_TRUE(WaitUntil([&] { return Shell(unmount) == 0; }, kSyncMs, 100)) << "always busy";
  mounted_ = false;
  ASSERT_TRUE(PartOnA("/sub/big.bin")) << "the file arrived before the disk went";
  ASSERT_EQ(lan_->Exec(1, "tc qdisc del dev eth0 root"), 0);

  ASSERT_TRUE(WaitTreeRc(ids.a_tree, ERR_FOLDER_NOT_MOUNTED)) << Transcripts();
  NotInStep waiting;
  EXPECT_TRUE(WaitUntil(
      [&] {
        waiting = ReadNotInStep(ids);
        return waiting.a_tree_to_download > 0 && waiting.a_pair_to_download > 0 &&
               waiting.b_pair_to_upload > 0 && !PartOnA("/sub/big.bin");
      },
      kSyncMs, kNodePollMs))
      << "A to download " << waiting.a_tree_to_download << ", pair " << waiting.a_pair_to_download
      << "; B to upload " << waiting.b_pair_to_upload << Transcripts();
  EXPECT_FALSE(BLosesAny(all)) << "B deleted a file";
  EXPECT_EQ(Sha1OfFile(B().root + "/sub/big.bin"), big_sha);
  EXPECT_TRUE(Snapshot(AView() + "/sub").empty()) << "something landed in the empty mount point";

  ASSERT_NO_FATAL_FAILURE(MountDisk());
  ASSERT_TRUE(WaitTreesEqual(AView(), B().root)) << Transcripts();
  EXPECT_EQ(Sha1OfFile(AView() + "/sub/big.bin"), big_sha);
  EXPECT_EQ(ReadFile(AView() + "/sub/s1.txt"), "the disk's s1");
  EXPECT_TRUE(WaitTreeRc(ids.a_tree, ERR_OK));
  EXPECT_EQ(Count(LogOfA(), "Remove File(/sub/big.bin)"), 0);
}

// A's refresh period long (60 s): the disk goes and comes back between two of A's scans while B
// writes two files into `sub`. A's push filter turns them away, and that is not taken as done:
// neither device reads as in step meanwhile, and once the disk is back the files come to A within
// about one refresh period of A, without another change on B.
TEST_F(E2eSubMount, WhatIsTurnedAwayWhileTheDiskIsAwayBetweenTwoScansLands) {
  A().extra_args = {"--refresh-period-ms", "60000"};
  ASSERT_NO_FATAL_FAILURE(StartWithSubOnItsDisk());
  WriteFile(AView() + "/sub/s1.txt", "the disk's s1");
  PairIds ids;
  ASSERT_NO_FATAL_FAILURE(PairAndKnowTrees(&ids));
  const std::map<std::string, std::string> all = Snapshot(B().root);

  // Right after one of A's scans, so that the next is a whole period away.
  const std::string ended = "End RefreshTask(" + A().root + ")";
  const int scans = Count(LogOfA(), ended);
  ASSERT_TRUE(WaitUntil([&] { return Count(LogOfA(), ended) > scans; }, kSyncMs, 100))
      << "A never scanned" << Transcripts();
  ASSERT_NO_FATAL_FAILURE(UnmountDisk());
  WriteFile(B().root + "/sub/b1.txt", "B's first");
  WriteFile(B().root + "/sub/b2.txt", "B's second");
  NotInStep waiting;
  ASSERT_TRUE(WaitUntil(
      [&] {
        waiting = ReadNotInStep(ids);
        return waiting.a_tree_to_download >= 2 && waiting.a_pair_to_download >= 2 &&
               waiting.b_pair_to_upload >= 2;
      },
      kSyncMs, kNodePollMs))
      << "A to download " << waiting.a_tree_to_download << ", pair " << waiting.a_pair_to_download
      << "; B to upload " << waiting.b_pair_to_upload << Transcripts();
  EXPECT_EQ(TreeRc(ids.a_tree), ERR_FOLDER_NOT_MOUNTED);
  EXPECT_TRUE(Snapshot(AView() + "/sub").empty()) << "something landed in the empty mount point";
  // On a slow machine A's next scan may have come while the disk was away: then that scan saw it
  // away too, and the story shows less, though what it checks still holds.
  RecordProperty("scanned_while_away", Count(LogOfA(), ended) > scans + 1 ? "yes" : "no");

  ASSERT_NO_FATAL_FAILURE(MountDisk());
  ASSERT_TRUE(WaitTreesEqual(AView(), B().root)) << Transcripts();
  EXPECT_EQ(ReadFile(AView() + "/sub/b1.txt"), "B's first");
  EXPECT_EQ(ReadFile(AView() + "/sub/b2.txt"), "B's second");
  EXPECT_TRUE(WaitTreeRc(ids.a_tree, ERR_OK));
  EXPECT_TRUE(WaitUntil(
      [&] {
        waiting = ReadNotInStep(ids);
        return waiting.a_tree_to_download == 0 && waiting.a_pair_to_download == 0;
      },
      kSyncMs, kNodePollMs))
      << "A to download " << waiting.a_tree_to_download << ", pair " << waiting.a_pair_to_download
      << Transcripts();
  EXPECT_FALSE(BLosesAny(all)) << "B deleted a file";
}

}  // namespace
}  // namespace qv::test
