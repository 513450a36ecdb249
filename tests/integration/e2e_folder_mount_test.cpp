// End-to-end stories of a synced folder whose disk is not mounted: what stands at the folder's
// path then (the empty folder a mount point shows, or another file system) is not the tree's
// folder. Nothing in it is taken as deleted, nothing is fetched into it, the tree's status says
// so, and once the real folder is back the tree resumes by itself. A user who deletes every file
// of the real folder still has the deletions synced.
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/foundation/base/errors.h"
#include "tests/integration/e2e_env.h"
#include "tests/support/small_disk.h"

namespace qv::test {
namespace {

std::string Num(int64_t v) { return std::to_string(v); }

int Count(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

class E2eFolderMount : public E2eTest {
 protected:
  // A and B of one account, paired; A holds a sync over its whole root with "/" kept, B a tree in
  // it that keeps every file. A's own tree id and the id under which A knows B's tree.
  void PairedAndKept(int* a_tree, int* b_tree_on_a) {
    FirstRun(0, kAccountAB);
    FirstRun(1, kAccountAB);
    ASSERT_EQ(WaitOnline(A(), "B", true, kPairMs), 0) << "B never online on A";
    JsonValue sync = A()->Call("CreateSync docs");
    ASSERT_EQ(sync["rc"].Int(), 0);
    const int a_sync = static_cast<int>(sync["info"]["sync_id"].Int());
    *a_tree = AddKeptTree(A(), a_sync);
    ASSERT_NE(*a_tree, 0);
    const int b_sync = WaitSyncByUuid(B(), SyncUuid(A(), a_sync), kPairMs);
    ASSERT_NE(b_sync, 0) << "A's sync never reached B";
    const int b_tree = AddTree(B(), b_sync);
    ASSERT_EQ(B()->Rc("AddFavorite " + Num(b_tree) + " /"), 0);
    ASSERT_TRUE(WaitUntil(
        [&] {
          const JsonValue info = SyncInfo(A(), a_sync);
          for (const JsonValue& t : info["trees"].elements()) {
            if (!t["is_local"].Bool()) *b_tree_on_a = static_cast<int>(t["tree_id"].Int());
          }
          return *b_tree_on_a != 0;
        },
        kPairMs, kNodePollMs))
        << "B's tree never reached A";
  }

  int64_t TreeRc(int tree) { return A()->Rc("QueryTreeStatus " + Num(tree)); }
  int64_t PairRc(int local, int remote) {
    return A()->Rc("QueryTreePairStatus " + Num(local) + " " + Num(remote));
  }
  bool WaitTreeRc(int tree, int64_t rc) {
    return WaitUntil([&] { return TreeRc(tree) == rc; }, kSyncMs, kNodePollMs);
  }

  // Watches B's folder for a while: true when some file of `kept` left it.
  bool BLosesAny(const std::map<std::string, std::string>& kept) {
    return WaitUntil(
        [&] {
          const std::map<std::string, std::string> now = Snapshot(B().root);
          for (const auto& [path, sha] : kept) {
            if (now.count(path) == 0) return true;
          }
          return false;
        },
        kQuietMs, kNodePollMs);
  }

  std::string LogOfA() { return ReadFile(A().data + ".log"); }

  void StopA() {
    const int status = A()->Stop(60000);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }
};

// A's folder is renamed away and an empty folder put at its path, first while A is stopped, then
// while it runs. Each time A's tree and pair status answer 71, B keeps every file, what B changes
// meanwhile does not land in the empty folder, and the log says it once. The real folder put back,
// the tree resumes by itself and B's changes arrive. At last the user deletes every file of the
// real folder, and B follows.
TEST_F(E2eFolderMount, AnEmptyFolderInPlaceOfTheTreesDeletesNothing) {
  MakeSample(A().root, 40, 2000, 21);
  int a_tree = 0, b_tree = 0;
  ASSERT_NO_FATAL_FAILURE(PairedAndKept(&a_tree, &b_tree));
  ASSERT_TRUE(WaitTreesEqual(A().root, B().root));
  const std::map<std::string, std::string> all = Snapshot(B().root);
  std::string edited;
  for (const auto& [path, sha] : all) {
    if (edited.empty() && sha != "/") edited = path;
  }

  const std::string real = A().root + ".real";
  auto replace = [&] {
    ASSERT_EQ(rename(A().root.c_str(), real.c_str()), 0);
    ASSERT_EQ(mkdir(A().root.c_str(), 0755), 0);
  };
  auto put_back = [&] {
    ASSERT_EQ(rmdir(A().root.c_str()), 0);
    ASSERT_EQ(rename(real.c_str(), A().root.c_str()), 0);
  };

  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round == 1 ? "replaced while A is stopped" : "replaced while A runs");
    if (round == 1) {
      StopA();
      replace();
      Relaunch(A());
    } else {
      replace();
    }
    ASSERT_TRUE(WaitTreeRc(a_tree, ERR_FOLDER_NOT_MOUNTED)) << Transcripts();
    EXPECT_EQ(PairRc(a_tree, b_tree), ERR_FOLDER_NOT_MOUNTED);
    WriteFile(B().root + "/from-b-" + Num(round) + ".txt", "B's file " + Num(round));
    WriteFile(B().root + edited, "B's edit " + Num(round));
    EXPECT_FALSE(BLosesAny(all)) << "B deleted A's files";
    EXPECT_TRUE(Snapshot(A().root).empty()) << "something was fetched into the empty folder";
    EXPECT_EQ(Count(LogOfA(), "is missing or not mounted"), round) << "said once per absence";

    put_back();
    ASSERT_TRUE(WaitTreeRc(a_tree, ERR_OK));
    ASSERT_TRUE(WaitTreesEqual(A().root, B().root));
    EXPECT_EQ(ReadFile(A().root + edited), "B's edit " + Num(round));
    EXPECT_EQ(ReadFile(A().root + "/from-b-" + Num(round) + ".txt"), "B's file " + Num(round));
    EXPECT_EQ(Count(LogOfA(), "is back: the tree resumes"), round);
    EXPECT_EQ(PairRc(a_tree, b_tree), ERR_OK);
  }

  // The user empties the real folder: that is a deletion of every file, and B follows.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(A().root, ec)) {
    std::filesystem::remove_all(entry.path(), ec);
  }
  ASSERT_FALSE(ec);
  ASSERT_TRUE(WaitTreesEqual(A().root, B().root));
  EXPECT_TRUE(Snapshot(B().root).empty());
  EXPECT_EQ(TreeRc(a_tree), ERR_OK);
}

// A's folder renamed away, an empty folder made at its path, and a file saved into that folder
// (as a user or an application does): it holds nothing of the tree's, so it is still not A's
// folder. A answers 71 throughout, B keeps every file and gets nothing of that folder. B edits,
// deletes and adds files meanwhile; the user then puts the real folder back (the other one moved
// aside), and both folders end as the users left them, with no conflict copy.
TEST_F(E2eFolderMount, AFolderAtThePathHoldingAFileOfItsOwnIsNotTheTrees) {
  MakeSample(A().root, 40, 2000, 23);
  int a_tree = 0, b_tree = 0;
  ASSERT_NO_FATAL_FAILURE(PairedAndKept(&a_tree, &b_tree));
  ASSERT_TRUE(WaitTreesEqual(A().root, B().root));
  const std::map<std::string, std::string> all = Snapshot(B().root);
  std::vector<std::string> files;
  for (const auto& [path, sha] : all) {
    if (sha != "/") files.push_back(path);
  }
  ASSERT_GE(files.size(), 6u);

  const std::string real = A().root + ".real";
  ASSERT_EQ(rename(A().root.c_str(), real.c_str()), 0);
  ASSERT_EQ(mkdir(A().root.c_str(), 0755), 0);
  ASSERT_TRUE(WaitTreeRc(a_tree, ERR_FOLDER_NOT_MOUNTED)) << Transcripts();
  WriteFile(A().root + "/saved.txt", "saved by an application");

  // B's changes while A's folder is away: each asks A to take them, and so to look at its folder.
  std::map<std::string, std::string> kept = all;
  for (int i = 0; i < 3; ++i) {
    WriteFile(B().root + files[i], "B's edit " + Num(i));
    ASSERT_EQ(unlink((B().root + files[3 + i]).c_str()), 0);
    kept.erase(files[3 + i]);
    WriteFile(B().root + "/new-on-b-" + Num(i) + ".txt", "B's new file " + Num(i));
  }
  EXPECT_FALSE(BLosesAny(kept)) << "B deleted A's files";
  EXPECT_EQ(TreeRc(a_tree), ERR_FOLDER_NOT_MOUNTED);
  EXPECT_EQ(PairRc(a_tree, b_tree), ERR_FOLDER_NOT_MOUNTED);
  EXPECT_EQ(Snapshot(A().root).size(), 1u) << "something was fetched into the other folder";
  EXPECT_EQ(Snapshot(B().root).count("/saved.txt"), 0u);
  EXPECT_EQ(Count(LogOfA(), "is missing or not mounted"), 1);
  EXPECT_EQ(Count(LogOfA(), "taken as the tree's folder"), 0);

  ASSERT_EQ(rename(A().root.c_str(), (A().root + ".other").c_str()), 0);
  ASSERT_EQ(rename(real.c_str(), A().root.c_str()), 0);
  ASSERT_TRUE(WaitTreeRc(a_tree, ERR_OK)) << Transcripts();
  ASSERT_TRUE(WaitTreesEqual(A().root, B().root)) << Transcripts();
  const std::map<std::string, std::string> end = Snapshot(A().root);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(ReadFile(A().root + files[i]), "B's edit " + Num(i));
    EXPECT_EQ(ReadFile(B().root + files[i]), "B's edit " + Num(i));
    EXPECT_EQ(end.count(files[3 + i]), 0u) << files[3 + i] << " deleted on B came back";
    EXPECT_EQ(ReadFile(A().root + "/new-on-b-" + Num(i) + ".txt"), "B's new file " + Num(i));
  }
  for (const auto& [path, sha] : end) {
    EXPECT_EQ(path.find(".conflict"), std::string::npos) << path;
  }
  EXPECT_EQ(end.size(), all.size());  // three deleted, three new
  EXPECT_EQ(Count(LogOfA(), "is back: the tree resumes"), 1);
}

// Another file system at A's path (a tmpfs, as another disk, or a mount point's own file system
// when the disk is not mounted), holding a file of its own, when A starts: A's tree answers 71,
// B keeps every file and never gets the other disk's file, and nothing of B's lands on that disk.
// The disk gone and A started again, the two converge.
TEST_F(E2eFolderMount, AnotherFileSystemAtThePathIsNotTheTreesFolder) {
  MakeSample(A().root, 30, 2000, 22);
  int a_tree = 0, b_tree = 0;
  ASSERT_NO_FATAL_FAILURE(PairedAndKept(&a_tree, &b_tree));
  ASSERT_TRUE(WaitTreesEqual(A().root, B().root));
  const std::map<std::string, std::string> all = Snapshot(B().root);
  StopA();
  {
    SmallDisk disk(A().root, 8);
    ASSERT_TRUE(disk.ok()) << "cannot mount a tmpfs here";
    WriteFile(A().root + "/on-the-other-disk.txt", "not A's");
    const std::map<std::string, std::string> other_disk = Snapshot(A().root);
    Relaunch(A());
    ASSERT_TRUE(WaitTreeRc(a_tree, ERR_FOLDER_NOT_MOUNTED)) << Transcripts();
    EXPECT_EQ(PairRc(a_tree, b_tree), ERR_FOLDER_NOT_MOUNTED);
    WriteFile(B().root + "/from-b.txt", "B's file");
    EXPECT_FALSE(BLosesAny(all)) << "B deleted A's files";
    EXPECT_EQ(Snapshot(B().root).count("/on-the-other-disk.txt"), 0u);
    EXPECT_EQ(other_disk, Snapshot(A().root)) << "the other disk was written";
    EXPECT_EQ(Count(LogOfA(), "another file system at its path"), 1);
    StopA();
  }
  Relaunch(A());
  ASSERT_TRUE(WaitTreesEqual(A().root, B().root));
  EXPECT_EQ(ReadFile(A().root + "/from-b.txt"), "B's file");
  const std::map<std::string, std::string> a_after = Snapshot(A().root);
  for (const auto& [path, sha] : all) EXPECT_EQ(a_after.count(path), 1u) << path;
  EXPECT_EQ(TreeRc(a_tree), ERR_OK);
}

}  // namespace
}  // namespace qv::test
