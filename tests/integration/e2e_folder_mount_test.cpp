// End-to-end stories of a synced folder whose disk is not mounted: what stands at the folder's
// path then (the empty folder a mount point shows, or another file system) is not the tree's
// folder. Nothing in it is taken as deleted, nothing is fetched into it, the tree's status says
// so, and once the real folder is back the tree resumes by itself. A user who deletes every file
// of the real folder still has the deletions synced. A folder there that this device cannot
// write whole (its modes, a read-only mount of it or of a folder in it) answers 27, and what the
// other device sent meanwhile lands once the cause is gone, with no restart and no new change.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/foundation/base/errors.h"
#include "tests/integration/e2e_env.h"
#include "tests/support/read_only_bind.h"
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
  // A folder of A's sample (the last one listed) and a file directly or deeper inside it.
  void AFolderOfAWithAFile(std::string* folder, std::string* file) {
    const auto files = Snapshot(A().root);
    for (const auto& [path, sha] : files) {
      if (sha == "/") *folder = path;
    }
    ASSERT_FALSE(folder->empty());
    for (const auto& [path, sha] : files) {
      if (sha != "/" && path.compare(0, folder->size() + 1, *folder + "/") == 0) *file = path;
    }
    ASSERT_FALSE(file->empty());
  }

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

  // Waits until the trees hold the same and neither device transfers anything, twice in a row:
  // equal content alone may come while a push of it is still being applied on B, and a change the
  // story then makes on B would meet that push.
  void WaitSettled() {
    ASSERT_TRUE(WaitTreesEqual(A().root, B().root)) << Transcripts();
    auto idle = [](Device& d) {
      const JsonValue all = d->Call("QueryTreeStatus -1");
      const JsonValue& s = all["status"];
      return !s["is_transfering"].Bool() && s["num_file_to_download"].Int() == 0 &&
             s["num_file_to_upload"].Int() == 0;
    };
    int quiet = 0;
    ASSERT_TRUE(WaitUntil(
        [&] {
          quiet = idle(A()) && idle(B()) ? quiet + 1 : 0;
          return quiet >= 2;
        },
        kSyncMs, kNodePollMs))
        << "a transfer never ended" << Transcripts();
  }

  int64_t TreeRc(int tree) { return A()->Rc("QueryTreeStatus " + Num(tree)); }
  int64_t PairRc(int local, int remote) {
    return A()->Rc("QueryTreePairStatus " + Num(local) + " " + Num(remote));
  }
  bool WaitTreeRc(int tree, int64_t rc) {
    return WaitUntil([&] { return TreeRc(tree) == rc; }, kSyncMs, kNodePollMs);
  }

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
  ASSERT_NO_FATAL_FAILURE(WaitSettled());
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
  ASSERT_NO_FATAL_FAILURE(WaitSettled());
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
  ASSERT_NO_FATAL_FAILURE(WaitSettled());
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

// A photo library (a folder per year and month, a file in each month) on A, kept by B. While A
// runs, its folder is moved away and another put at its path: only the library's folders made
// again, as a restore tool lays them out first; a restore from the moved folder running file by
// file, times kept; one stopped at 60 %; a copy made anew (`cp -r`, new times) moved in whole.
// Each time B edits, deletes and adds files meanwhile (the restore writes the edited and deleted
// ones first). Folders alone are not A's folder: A answers 71 until the real one is back. A
// folder that holds the library's files joins by content: nothing is deleted on B, what it lacks
// is fetched, B's edits and deletions stand, no conflict copy is made; from then on it is A's
// folder, and a file the user deletes in it is deleted on B.
TEST_F(E2eFolderMount, AFolderInPlaceOfTheRecordedOneDeletesNothingElsewhere) {
  auto folders_of = [](const std::map<std::string, std::string>& snapshot) {
    std::vector<std::string> out;
    for (const auto& [path, sha] : snapshot) {
      if (sha == "/") out.push_back(path);
    }
    return out;
  };
  auto files_of = [](const std::map<std::string, std::string>& snapshot) {
    std::vector<std::string> out;
    for (const auto& [path, sha] : snapshot) {
      if (sha != "/") out.push_back(path);
    }
    return out;
  };
  for (int year = 1; year <= 3; ++year) {
    for (int month = 1; month <= 5; ++month) {
      const std::string path = "/" + Num(2020 + year) + "/" + Num(month) + "/photo.jpg";
      WriteFile(A().root + path, "photo of " + path);
    }
  }
  int a_tree = 0, b_tree = 0;
  ASSERT_NO_FATAL_FAILURE(PairedAndKept(&a_tree, &b_tree));
  ASSERT_NO_FATAL_FAILURE(WaitSettled());

  // Copies the first `count` files of from (in path order), times kept, after every folder;
  // pause_ms between files.
  auto restore = [&](const std::string& from, const std::string& to, size_t count, int pause_ms) {
    const std::map<std::string, std::string> source = Snapshot(from);
    ASSERT_EQ(mkdir(to.c_str(), 0755), 0);
    for (const std::string& dir : folders_of(source)) {
      std::filesystem::create_directories(to + dir);
    }
    const std::vector<std::string> files = files_of(source);
    for (size_t i = 0; i < count && i < files.size(); ++i) {
      // Over what A fetched meanwhile, as a restore tool writes.
      std::filesystem::copy_file(from + files[i], to + files[i],
                                 std::filesystem::copy_options::overwrite_existing);
      std::filesystem::last_write_time(to + files[i],
                                       std::filesystem::last_write_time(from + files[i]));
      if (pause_ms > 0) usleep(pause_ms * 1000);
    }
  };
  enum How { kFoldersOnly, kRestoreRunning, kRestoreStopped, kCopyAnew };
  const struct {
    const char* name;
    How how;
  } cases[] = {
      {"only the folders made again", kFoldersOnly},
      {"a restore running file by file", kRestoreRunning},
      {"a restore stopped at 60 %", kRestoreStopped},
      {"a cp -r copy moved in whole", kCopyAnew},
  };
  const std::string real = A().root + ".real";
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++round;
    const std::vector<std::string> files = files_of(Snapshot(A().root));
    ASSERT_GE(files.size(), 10u);
    ASSERT_EQ(rename(A().root.c_str(), real.c_str()), 0);
    std::map<std::string, std::string> expected = Snapshot(B().root);
    for (size_t i : {0, 2}) {
      WriteFile(B().root + files[i], "B's edit " + Num(round) + " of " + files[i]);
    }
    for (size_t i : {1, 3}) {
      ASSERT_EQ(unlink((B().root + files[i]).c_str()), 0);
      expected.erase(files[i]);
    }
    for (int i = 0; i < 2; ++i) {
      const std::string added = "/" + Num(2021 + i) + "/from-b-" + Num(round) + ".txt";
      WriteFile(B().root + added, "B's new file");
    }

    switch (c.how) {
      case kFoldersOnly:
        ASSERT_NO_FATAL_FAILURE(restore(real, A().root, 0, 0));
        ASSERT_TRUE(WaitTreeRc(a_tree, ERR_FOLDER_NOT_MOUNTED)) << Transcripts();
        EXPECT_EQ(Count(LogOfA(), "taken as the tree's folder"), 0);
        // The real folder back in place.
        std::filesystem::remove_all(A().root);
        ASSERT_EQ(rename(real.c_str(), A().root.c_str()), 0);
        break;
      case kRestoreRunning:
        ASSERT_NO_FATAL_FAILURE(restore(real, A().root, files.size(), 200));
        break;
      case kRestoreStopped:
        ASSERT_NO_FATAL_FAILURE(restore(real, A().root, files.size() * 6 / 10, 0));
        break;
      case kCopyAnew: {
        const std::string copy = A().root + ".copy";
        ASSERT_EQ(system(("cp -r '" + real + "' '" + copy + "'").c_str()), 0);
        ASSERT_EQ(rename(copy.c_str(), A().root.c_str()), 0);
        break;
      }
    }
    ASSERT_TRUE(WaitTreeRc(a_tree, ERR_OK)) << Transcripts();
    ASSERT_TRUE(WaitTreesEqual(A().root, B().root)) << Transcripts();
    const std::map<std::string, std::string> end = Snapshot(B().root);
    for (size_t i : {0, 2}) {
      EXPECT_EQ(ReadFile(B().root + files[i]), "B's edit " + Num(round) + " of " + files[i]);
    }
    for (const auto& [path, sha] : expected) {
      EXPECT_EQ(end.count(path), 1u) << path << " lost";
    }
    for (size_t i : {1, 3}) EXPECT_EQ(end.count(files[i]), 0u) << files[i] << " came back";
    for (const auto& [path, sha] : end) {
      EXPECT_EQ(path.find(".conflict"), std::string::npos) << path;
    }
    std::filesystem::remove_all(real);
  }
  EXPECT_EQ(Count(LogOfA(), "taken as the tree's folder"), 3);

  // The folder at the path is A's now: a file the user deletes in it is deleted on B.
  const std::vector<std::string> files = files_of(Snapshot(A().root));
  ASSERT_EQ(unlink((A().root + files.back()).c_str()), 0);
  ASSERT_TRUE(
      WaitUntil([&] { return Snapshot(B().root).count(files.back()) == 0; }, kSyncMs, kNodePollMs))
      << Transcripts();
}

// A runs as an ordinary user, whom file modes bind. Its root made read-only (mode 0555), every
// folder of it so, one folder in it so, or files edited and made on A that A may not read (mode
// 0): each time A's tree, -1 and the pair answer 27 from the first scan that meets it, no file of
// the pair counts as consistent, what B changes meanwhile waits (nothing lands in a folder A may
// not write), what A may not read never reaches B, and the log says it once. The modes put back,
// everything answers 0 again, the log says that once, and both folders meet.
TEST_F(E2eFolderMount, AFolderThisDeviceMayNotWriteOrFilesItMayNotReadAnswer27) {
  UnprivilegedSelf node(QV_NODE);
  ASSERT_NO_FATAL_FAILURE(RunAsNobody(A(), node));
  MakeSample(A().root, 30, 2000, 24);
  ASSERT_NO_FATAL_FAILURE(GiveToNobody(A().root));
  int a_tree = 0, b_tree = 0;
  ASSERT_NO_FATAL_FAILURE(PairedAndKept(&a_tree, &b_tree));
  ASSERT_NO_FATAL_FAILURE(WaitSettled());
  std::vector<std::string> folders;
  std::vector<std::string> files;
  for (const auto& [path, sha] : Snapshot(A().root)) (sha == "/" ? folders : files).push_back(path);
  ASSERT_GE(folders.size(), 2u);
  const std::string sub = folders.back();

  auto chmod_folders = [&](mode_t mode) {
    for (const std::string& folder : folders) {
      ASSERT_EQ(chmod((A().root + folder).c_str(), mode), 0);
    }
    ASSERT_EQ(chmod(A().root.c_str(), mode), 0);
  };
  // Written by A's user with no right to read it at any moment, so that no scan reads it first.
  auto write_unreadable = [&](const std::string& path, const std::string& content) {
    if (access(path.c_str(), F_OK) != 0) {
      const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0);
      ASSERT_GE(fd, 0) << path;
      close(fd);
      ASSERT_NO_FATAL_FAILURE(GiveToNobody(path));
    }
    ASSERT_EQ(chmod(path.c_str(), 0), 0);
    WriteFile(path, content);
  };
  struct Case {
    const char* name;
    const char* why;
    std::function<void()> change;
    std::function<void()> undo;
    std::string b_writes;  // what B adds meanwhile, where A may not write; "" for none
    std::vector<std::string> a_unreadable;
  };
  const Case cases[] = {
      {"the root read-only",
       "(no right to write it)",
       [&] { ASSERT_EQ(chmod(A().root.c_str(), 0555), 0); },
       [&] { ASSERT_EQ(chmod(A().root.c_str(), 0755), 0); },
       "/from-b-1.txt",
       {}},
      {"every folder read-only",
       "(no right to write it)",
       [&] { chmod_folders(0555); },
       [&] { chmod_folders(0755); },
       sub + "/from-b-2.txt",
       {}},
      {"a folder in it read-only",
       "(a folder in it cannot be written)",
       [&] { ASSERT_EQ(chmod((A().root + sub).c_str(), 0555), 0); },
       [&] { ASSERT_EQ(chmod((A().root + sub).c_str(), 0755), 0); },
       sub + "/from-b-3.txt",
       {}},
      {"files edited and made on A, unreadable",
       "(a file in it cannot be read)",
       [&] {
         write_unreadable(A().root + files[0], "A's edit");
         write_unreadable(A().root + sub + "/made-on-a.txt", "A's new file");
       },
       [&] {
         ASSERT_EQ(chmod((A().root + files[0]).c_str(), 0644), 0);
         ASSERT_EQ(chmod((A().root + sub + "/made-on-a.txt").c_str(), 0644), 0);
       },
       "",
       {files[0], sub + "/made-on-a.txt"}},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++round;
    const std::map<std::string, std::string> b_before = Snapshot(B().root);
    const int why_before = Count(LogOfA(), c.why);
    ASSERT_NO_FATAL_FAILURE(c.change());
    if (!c.b_writes.empty()) WriteFile(B().root + c.b_writes, "B's file " + Num(round));
    ASSERT_TRUE(WaitTreeRc(a_tree, ERR_PERMISSION_DENY)) << Transcripts();
    EXPECT_EQ(A()->Rc("QueryTreeStatus -1"), ERR_PERMISSION_DENY);
    const JsonValue pair = A()->Call("QueryTreePairStatus " + Num(a_tree) + " " + Num(b_tree));
    EXPECT_EQ(pair["rc"].Int(), ERR_PERMISSION_DENY);
    EXPECT_EQ(pair["status"]["static_num_file_consistent"].Int(), 0);
    // What waits does not land, and what A may not read never leaves it.
    EXPECT_FALSE(WaitUntil(
        [&] {
          if (!c.b_writes.empty() && Snapshot(A().root).count(c.b_writes) != 0) return true;
          const std::map<std::string, std::string> b_now = Snapshot(B().root);
          for (const std::string& path : c.a_unreadable) {
            const auto was = b_before.find(path);
            const auto is = b_now.find(path);
            if ((was == b_before.end()) != (is == b_now.end())) return true;
            if (was != b_before.end() && was->second != is->second) return true;
          }
          return false;
        },
        kQuietMs, kNodePollMs))
        << "something crossed";
    EXPECT_EQ(TreeRc(a_tree), ERR_PERMISSION_DENY) << "for as long as it lasts";
    EXPECT_EQ(Count(LogOfA(), "cannot be read or written whole"), round) << "said once";
    EXPECT_EQ(Count(LogOfA(), c.why) - why_before, 1);

    ASSERT_NO_FATAL_FAILURE(c.undo());
    ASSERT_TRUE(WaitTreeRc(a_tree, ERR_OK)) << Transcripts();
    ASSERT_TRUE(WaitTreesEqual(A().root, B().root)) << Transcripts();
    if (!c.b_writes.empty()) EXPECT_EQ(ReadFile(A().root + c.b_writes), "B's file " + Num(round));
    for (const std::string& path : c.a_unreadable) {
      EXPECT_EQ(ReadFile(B().root + path), ReadFile(A().root + path)) << path;
    }
    EXPECT_EQ(A()->Rc("QueryTreeStatus -1"), ERR_OK);
    EXPECT_EQ(PairRc(a_tree, b_tree), ERR_OK);
    EXPECT_EQ(Count(LogOfA(), "can be read and written again"), round) << "said once";
  }
}

// A folder inside A's tree mounted read-only while A runs (a bind mount of itself, made in A's
// mount namespace). B adds a file in it and edits one: A's tree, -1 and the pair answer 27, the
// log names the read-only file system once, and no file of the pair reads as consistent. The
// mount taken away, A answers 0 again and what waited lands, with no restart of A and no other
// change on either device.
TEST_F(E2eFolderMount, AFolderInsideMountedReadOnlyAnswers27AndWhatWaitedLandsOnceItIsGone) {
  MakeSample(A().root, 30, 2000, 25);
  int a_tree = 0, b_tree = 0;
  ASSERT_NO_FATAL_FAILURE(PairedAndKept(&a_tree, &b_tree));
  ASSERT_NO_FATAL_FAILURE(WaitSettled());
  std::string sub, edited;
  ASSERT_NO_FATAL_FAILURE(AFolderOfAWithAFile(&sub, &edited));

  ASSERT_TRUE(BindInNamespaceOf(A()->pid(), A().root + sub, BindStep::kBindReadOnly))
      << "cannot mount here";
  WriteFile(B().root + sub + "/from-b.txt", "B's file");
  WriteFile(B().root + edited, "B's edit");
  ASSERT_TRUE(WaitTreeRc(a_tree, ERR_PERMISSION_DENY)) << Transcripts();
  EXPECT_EQ(A()->Rc("QueryTreeStatus -1"), ERR_PERMISSION_DENY);
  const JsonValue pair = A()->Call("QueryTreePairStatus " + Num(a_tree) + " " + Num(b_tree));
  EXPECT_EQ(pair["rc"].Int(), ERR_PERMISSION_DENY);
  EXPECT_EQ(pair["status"]["static_num_file_consistent"].Int(), 0);
  EXPECT_EQ(Count(LogOfA(), "cannot be read or written whole (a read-only file system)"), 1);
  EXPECT_EQ(Snapshot(A().root).count(sub + "/from-b.txt"), 0u);

  ASSERT_TRUE(BindInNamespaceOf(A()->pid(), A().root + sub, BindStep::kUnbind));
  ASSERT_TRUE(WaitTreeRc(a_tree, ERR_OK)) << Transcripts();
  ASSERT_TRUE(WaitTreesEqual(A().root, B().root)) << Transcripts();
  EXPECT_EQ(ReadFile(A().root + sub + "/from-b.txt"), "B's file");
  EXPECT_EQ(ReadFile(A().root + edited), "B's edit");
  EXPECT_EQ(PairRc(a_tree, b_tree), ERR_OK);
  EXPECT_EQ(Count(LogOfA(), "can be read and written again"), 1);
}

// A runs as an ordinary user and refreshes its tree every ten minutes, as the desktop does at
// thirty. A folder in its tree, then its root, is made read-only while it runs, and B's new file
// and edit there meet it before any scan does: the failure itself sets A's tree, -1 and the pair
// to 27 at once, with the reason a scan gives, and while the files wait neither the tree nor the
// pair reads as in step (files met by a write count to download). The mode put back, the next
// refresh (a start counts as one) ends the 27 and what waited lands, with no new change.
TEST_F(E2eFolderMount, AFolderMadeReadOnlyThatAChangeMeetsAnswers27AtOnce) {
  UnprivilegedSelf node(QV_NODE);
  ASSERT_NO_FATAL_FAILURE(RunAsNobody(A(), node));
  A().extra_args = {"--refresh-period-ms", "600000"};
  MakeSample(A().root, 30, 2000, 26);
  WriteFile(A().root + "/in-the-root.txt", "A's file");
  ASSERT_NO_FATAL_FAILURE(GiveToNobody(A().root));
  int a_tree = 0, b_tree = 0;
  ASSERT_NO_FATAL_FAILURE(PairedAndKept(&a_tree, &b_tree));
  ASSERT_NO_FATAL_FAILURE(WaitSettled());
  std::string sub, in_sub;
  ASSERT_NO_FATAL_FAILURE(AFolderOfAWithAFile(&sub, &in_sub));
  const struct {
    const char* name;
    std::string folder;  // made read-only
    std::string edited;  // by B, in it
    const char* why;
    bool counted;  // the files met by a write count to download (a push into a root that cannot
                   // be written is refused whole: only its 27 says it)
  } cases[] = {
      {"a folder in it", sub, in_sub, "(a folder in it cannot be written)", true},
      {"the root", "", "/in-the-root.txt", "(no right to write it)", false},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++round;
    const std::string added = c.folder + "/from-b-" + Num(round) + ".txt";
    ASSERT_EQ(chmod((A().root + c.folder).c_str(), 0555), 0);
    WriteFile(B().root + added, "B's file");
    WriteFile(B().root + c.edited, "B's edit " + Num(round));
    ASSERT_TRUE(WaitTreeRc(a_tree, ERR_PERMISSION_DENY)) << Transcripts();
    EXPECT_EQ(A()->Rc("QueryTreeStatus -1"), ERR_PERMISSION_DENY);
    EXPECT_EQ(Count(LogOfA(), std::string("cannot be read or written whole ") + c.why), 1);
    if (c.counted) {
      ASSERT_TRUE(WaitUntil(
          [&] {
            const JsonValue pair =
                A()->Call("QueryTreePairStatus " + Num(a_tree) + " " + Num(b_tree));
            return pair["status"]["static_num_file_to_download"].Int() >= 2;
          },
          kSyncMs, kNodePollMs))
          << Transcripts();
      EXPECT_GE(A()->Call("QueryTreeStatus " + Num(a_tree))["status"]["num_file_to_download"].Int(),
                2);
    }
    const JsonValue pair = A()->Call("QueryTreePairStatus " + Num(a_tree) + " " + Num(b_tree));
    EXPECT_EQ(pair["rc"].Int(), ERR_PERMISSION_DENY);
    EXPECT_EQ(pair["status"]["static_num_file_consistent"].Int(), 0);
    EXPECT_EQ(Snapshot(A().root).count(added), 0u);

    ASSERT_EQ(chmod((A().root + c.folder).c_str(), 0755), 0);
    StopA();
    Relaunch(A());
    ASSERT_TRUE(WaitTreeRc(a_tree, ERR_OK)) << Transcripts();
    ASSERT_TRUE(WaitTreesEqual(A().root, B().root)) << Transcripts();
    EXPECT_EQ(ReadFile(A().root + added), "B's file");
    EXPECT_EQ(ReadFile(A().root + c.edited), "B's edit " + Num(round));
    EXPECT_EQ(PairRc(a_tree, b_tree), ERR_OK);
    EXPECT_TRUE(WaitUntil(
        [&] {
          const JsonValue status = A()->Call("QueryTreeStatus " + Num(a_tree));
          return status["rc"].Int() == ERR_OK &&
                 status["status"]["num_file_to_download"].Int() == 0;
        },
        kSyncMs, kNodePollMs));
  }
}

}  // namespace
}  // namespace qv::test
