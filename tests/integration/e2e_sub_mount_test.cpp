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
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <random>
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

// B sends a large file into A's `sub` and the disk is unmounted (a plain umount, tried until the
// disk is not busy) while it travels: nothing lands in the empty mount point, B keeps its file,
// A reads 71 and neither device reads as in step. Mounted again, the file lands on the disk and
// both hold it; A never takes it for deleted.
TEST_F(E2eSubMount, AFileThatArrivesAsItsDiskGoesLandsOnItOnceItIsBack) {
  ASSERT_NO_FATAL_FAILURE(MakeDisk());
  WriteFile(A().root + "/f1.txt", "A's f1");
  ASSERT_EQ(mkdir((A().root + "/sub").c_str(), 0755), 0);
  FirstRun(0, kAccountAB);
  FirstRun(1, kAccountAB);
  ASSERT_NO_FATAL_FAILURE(MountDisk());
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
  ASSERT_NO_FATAL_FAILURE(MakeDisk());
  WriteFile(A().root + "/f1.txt", "A's f1");
  ASSERT_EQ(mkdir((A().root + "/sub").c_str(), 0755), 0);
  A().extra_args = {"--refresh-period-ms", "60000"};
  FirstRun(0, kAccountAB);
  FirstRun(1, kAccountAB);
  ASSERT_NO_FATAL_FAILURE(MountDisk());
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
