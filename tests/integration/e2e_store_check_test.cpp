// End-to-end story of a device whose own store is damaged or cannot be written when it starts: the
// start is refused with the reason and the file, nothing on either device changes meanwhile, and
// once the user has done what the README says the two devices converge with nothing the user
// deleted coming back and no conflict copy.
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/foundation/base/errors.h"
#include "tests/integration/e2e_env.h"
#include "tests/support/read_only_bind.h"
#include "tests/support/store/database_damage.h"

namespace qv::test {
namespace {

std::string Num(int64_t v) { return std::to_string(v); }

// The paths of a snapshot that look like conflict copies.
std::vector<std::string> ConflictCopies(const std::map<std::string, std::string>& snapshot) {
  std::vector<std::string> copies;
  for (const auto& [path, sha] : snapshot) {
    if (path.find(".conflict.") != std::string::npos) copies.push_back(path);
  }
  return copies;
}

class E2eStoreCheck : public E2eTest {
 protected:
  // A and B of one account, paired; A holds a sync "docs" over its whole root with "/" kept, B a
  // tree in it that keeps every file. A's sync id and tree uuid.
  void PairedAndKept(int* a_sync, std::string* a_tree) {
    FirstRun(0, kAccountAB);
    FirstRun(1, kAccountAB);
    ASSERT_EQ(WaitOnline(A(), "B", true, kPairMs), 0) << "B never online on A";
    JsonValue sync = A()->Call("CreateSync docs");
    ASSERT_EQ(sync["rc"].Int(), 0);
    *a_sync = static_cast<int>(sync["info"]["sync_id"].Int());
    ASSERT_NE(AddKeptTree(A(), *a_sync), 0);
    *a_tree = LocalTreeUuid(A(), *a_sync);
    const int b_sync = WaitSyncByUuid(B(), SyncUuid(A(), *a_sync), kPairMs);
    ASSERT_NE(b_sync, 0) << "A's sync never reached B";
    const int b_tree = AddTree(B(), b_sync);
    ASSERT_EQ(B()->Rc("AddFavorite " + Num(b_tree) + " /"), 0);
  }

  // A new process on A's data folder whose Startup answers expected; the answer of a start
  // refused for damage names the file.
  void LaunchRefused(err_t expected, const std::string& damaged = "") {
    A().node = std::make_unique<NodeProcess>(QV_NODE, lan_->Node(0), A().data, A().data + ".log",
                                             std::vector<std::string>{});
    const JsonValue answer = A()->Call("Startup");
    EXPECT_EQ(answer["rc"].Int(), expected) << Transcripts();
    if (damaged.empty()) return;
    std::vector<std::string> named;
    for (const JsonValue& file : answer["damaged"].elements()) named.push_back(file.Str());
    EXPECT_EQ(named, std::vector<std::string>{damaged}) << Transcripts();
  }

  void StopA() { StopDevice(A()); }

  void StopDevice(Device& d) {
    const int status = d->Stop(60000);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }
};

// A's store is found damaged (a page of random bytes in the main database, then in its tree's
// database) or unwritable (its data folder bound read-only) each time A starts. Each start is
// refused and names the file; while A is refused, B goes on changing files and nothing reaches
// A's folder, nothing of A's reaches B, and the files deleted before do not come back. The main
// database put back from a copy, or the folder writable again, A starts and converges. For the
// damaged tree database the way out is to move the file away: A rebuilds the tree from B's copy
// of it, and what B changed meanwhile reaches A with no conflict copy.
TEST_F(E2eStoreCheck, DamagedOrUnwritableStoreIsRefusedAndNothingDeletedComesBack) {
  MakeSample(A().root, 30, 3000, 11);
  int a_sync = 0;
  std::string a_tree;
  ASSERT_NO_FATAL_FAILURE(PairedAndKept(&a_sync, &a_tree));
  ASSERT_FALSE(a_tree.empty());
  ASSERT_TRUE(WaitTreesEqual(A().root, B().root));

  // Files the user deletes on A before anything goes wrong; B follows.
  std::vector<std::string> deleted;
  for (const auto& [path, sha] : Snapshot(A().root)) {
    if (sha != "/" && deleted.size() < 5) deleted.push_back(path);
  }
  for (const std::string& path : deleted) ASSERT_EQ(0, unlink((A().root + path).c_str()));
  ASSERT_TRUE(WaitTreesEqual(A().root, B().root));
  StopA();

  const std::string database = A().data + "/Database";
  const std::string main_db = database + "/Quorvel.db";
  const std::string tree_db = database + "/" + a_tree + ".db";
  const std::string main_copy = dir_->Sub("Quorvel.db.copy");
  std::filesystem::copy_file(main_db, main_copy);

  std::unique_ptr<ReadOnlyBind> read_only;
  const struct {
    const char* what;
    std::function<std::string()> damage;  // what the log must name
    err_t expected;
    std::function<void()> way_out;  // what the user does; A is stopped
  } cases[] = {
      {"a page of random bytes in an index of the main database",
       [&] {
         OverwritePage(main_db, SyncIndexPage(main_db));
         return main_db;
       },
       ERR_DATABASE_DAMAGED,
       [&] {
         std::filesystem::copy_file(main_copy, main_db,
                                    std::filesystem::copy_options::overwrite_existing);
       }},
      {"the data folder bound read-only",
       [&] {
         read_only = std::make_unique<ReadOnlyBind>(A().data);
         EXPECT_TRUE(read_only->ok()) << "needs root to mount";
         return database + " is not writable";
       },
       ERR_DATA_NOT_WRITABLE, [&] { read_only.reset(); }},
      {"a page of random bytes in the middle of A's tree database",
       [&] {
         OverwritePage(tree_db, MiddlePage(tree_db));
         return tree_db;
       },
       ERR_DATABASE_DAMAGED,
       [&] { std::filesystem::rename(tree_db, dir_->Sub("damaged-tree.db")); }},
  };
  int round = 0;
  std::string edited;  // the file B changes while A is refused
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ++round;
    const std::string named = c.damage();
    const std::map<std::string, std::string> a_before = Snapshot(A().root);
    LaunchRefused(c.expected, c.expected == ERR_DATABASE_DAMAGED ? named : "");
    EXPECT_NE(ReadFile(A().data + ".log").find(named), std::string::npos)
        << "A's log does not name " << named;
    // B goes on: a new file and an edit of one A has too.
    WriteFile(B().root + "/from-b-" + Num(round) + ".txt", "B's file " + Num(round));
    for (const auto& [path, sha] : Snapshot(B().root)) {
      if (edited.empty() && sha != "/" && path.rfind("/from-b-", 0) != 0) edited = path;
    }
    ASSERT_FALSE(edited.empty());
    WriteFile(B().root + edited, "B's edit " + Num(round));
    // A's folder is A's own: nothing came in, nothing went.
    EXPECT_EQ(a_before, Snapshot(A().root));
    const std::map<std::string, std::string> b_now = Snapshot(B().root);
    for (const std::string& path : deleted) {
      EXPECT_EQ(b_now.count(path), 0u) << path << " came back on B";
    }
    StopA();
    c.way_out();
  }

  // The tree without its database is rebuilt from B's copy of it and stays in its sync, its folder
  // as it was. B's edit, made on B only, takes the path on A with no conflict copy.
  Relaunch(A());
  EXPECT_TRUE(ListsTree(A(), a_sync, a_tree));
  ASSERT_TRUE(WaitTreesEqual(A().root, B().root));
  const std::map<std::string, std::string> a_after = Snapshot(A().root);
  EXPECT_EQ(std::vector<std::string>(), ConflictCopies(a_after));
  EXPECT_EQ(std::vector<std::string>(), ConflictCopies(Snapshot(B().root)));
  EXPECT_EQ(ReadFile(A().root + edited), "B's edit " + Num(round)) << "B's last edit is lost";
  for (const std::string& path : deleted) {
    EXPECT_EQ(a_after.count(path), 0u) << path << " came back on A";
  }
  for (int r = 1; r <= round; ++r) {
    EXPECT_EQ(ReadFile(A().root + "/from-b-" + Num(r) + ".txt"), "B's file " + Num(r));
  }
}

// The way out keeps what the other device knows of A's tree. Before anything goes wrong, each side
// deletes and edits files and the other follows. Then, while B is off, A deletes, edits and adds
// files; A stops and its tree database is damaged; while A is refused, B deletes, edits (one file
// that A edited too) and adds files. The user moves the damaged file out and starts A again: A
// rebuilds its tree from B's copy of it and rescans its folder. No deletion comes back on either
// side, an edit made on one side only stays at its path with no conflict copy, and only the file
// edited on both sides gets one, holding the other version.
TEST_F(E2eStoreCheck, TheWayOutKeepsWhatTheOtherDeviceKnowsOfTheTree) {
  MakeSample(A().root, 30, 2000, 5);
  int a_sync = 0;
  std::string a_tree;
  ASSERT_NO_FATAL_FAILURE(PairedAndKept(&a_sync, &a_tree));
  ASSERT_FALSE(a_tree.empty());
  ASSERT_TRUE(WaitTreesEqual(A().root, B().root));

  std::vector<std::string> files;
  for (const auto& [path, sha] : Snapshot(A().root)) {
    if (sha != "/") files.push_back(path);
  }
  ASSERT_GE(files.size(), 30u);
  // Each path has one role, so no two changes meet on one file but the concurrent edit.
  size_t next = 0;
  auto take = [&](size_t n) {
    std::vector<std::string> some(files.begin() + next, files.begin() + next + n);
    next += n;
    return some;
  };
  std::vector<std::string> deleted;           // by someone, somewhen: must stay deleted everywhere
  std::map<std::string, std::string> edited;  // one side only: path -> the content that must win
  auto remove_on = [&](Device& d, const std::vector<std::string>& paths) {
    for (const std::string& path : paths) {
      ASSERT_EQ(0, unlink((d.root + path).c_str())) << path;
      deleted.push_back(path);
    }
  };
  auto edit_on = [&](Device& d, const std::vector<std::string>& paths, const std::string& tag) {
    for (const std::string& path : paths) {
      const std::string content = tag + " edit of " + path;
      WriteFile(d.root + path, content);
      edited[path] = content;
    }
  };

  // Before anything goes wrong: both sides change, the other follows.
  remove_on(A(), take(2));
  remove_on(B(), take(2));
  edit_on(A(), take(2), "A's first");
  edit_on(B(), take(2), "B's first");
  ASSERT_TRUE(WaitTreesEqual(A().root, B().root));

  // B is off: A's changes stay on A.
  const std::vector<std::string> both = take(1);
  StopDevice(B());
  remove_on(A(), take(3));
  edit_on(A(), take(3), "A's unseen");
  WriteFile(A().root + both[0], "A's side of the concurrent edit");
  WriteFile(A().root + "/new-on-a.txt", "A's new file");
  // A's scan records them (a refresh runs every 3 s) before A stops.
  const auto a_changed = Snapshot(A().root);
  EXPECT_TRUE(WaitUntil(
      [&] {
        return ReadFile(A().data + ".log").find("Insert File(/new-on-a.txt)") != std::string::npos;
      },
      kSyncMs, kNodePollMs));
  StopDevice(A());

  // A's tree database is damaged: A is refused. B, back, goes on meanwhile.
  const std::string tree_db = A().data + "/Database/" + a_tree + ".db";
  OverwritePage(tree_db, MiddlePage(tree_db));
  LaunchRefused(ERR_DATABASE_DAMAGED);
  StopDevice(A());
  Relaunch(B());
  remove_on(B(), take(3));
  edit_on(B(), take(3), "B's unseen");
  WriteFile(B().root + both[0], "B's side of the concurrent edit");
  WriteFile(B().root + "/new-on-b.txt", "B's new file");
  EXPECT_TRUE(WaitUntil(
      [&] {
        return ReadFile(B().data + ".log").find("Insert File(/new-on-b.txt)") != std::string::npos;
      },
      kSyncMs, kNodePollMs));

  // The way out: the damaged file moved away, A started again.
  std::filesystem::rename(tree_db, dir_->Sub("damaged-tree.db"));
  Relaunch(A());
  EXPECT_EQ(a_changed, Snapshot(A().root)) << "A's folder changed at start";
  EXPECT_NE(
      ReadFile(A().data + ".log").find("Tree " + a_tree + " rebuilt from the copies of 1 device"),
      std::string::npos);
  const bool kept = ListsTree(A(), a_sync, a_tree);
  EXPECT_TRUE(kept) << "A's tree left its sync although B holds a copy of it";
  // As the user would without the tree: add the folder again.
  if (!kept) ASSERT_NE(AddKeptTree(A(), a_sync), 0);
  ASSERT_TRUE(WaitTreesEqual(A().root, B().root));

  for (Device* d : {&A(), &B()}) {
    SCOPED_TRACE("on " + d->name);
    const std::map<std::string, std::string> now = Snapshot(d->root);
    for (const std::string& path : deleted) {
      EXPECT_EQ(now.count(path), 0u) << path << " came back";
    }
    for (const auto& [path, content] : edited) {
      EXPECT_EQ(ReadFile(d->root + path), content) << path;
    }
    EXPECT_EQ(ReadFile(d->root + "/new-on-a.txt"), "A's new file");
    EXPECT_EQ(ReadFile(d->root + "/new-on-b.txt"), "B's new file");
    // Only the file edited on both sides is kept twice.
    const std::vector<std::string> only_both = {both[0] + ".conflict.1"};
    EXPECT_EQ(only_both, ConflictCopies(now));
    std::vector<std::string> versions = {ReadFile(d->root + both[0]),
                                         ReadFile(d->root + both[0] + ".conflict.1")};
    std::sort(versions.begin(), versions.end());
    EXPECT_EQ(versions, (std::vector<std::string>{"A's side of the concurrent edit",
                                                  "B's side of the concurrent edit"}));
  }
}

// With no device to ask (B is off when A starts after the way out), A's tree leaves its sync, the
// log says so and A's folder stays as it is. Added again as a new tree once B is back, it merges:
// the file B changed cannot be told from a change on A, so both versions are kept.
TEST_F(E2eStoreCheck, WithNoCopyToBeHadTheTreeLeavesItsSyncAndBothVersionsAreKept) {
  MakeSample(A().root, 12, 1000, 7);
  int a_sync = 0;
  std::string a_tree;
  ASSERT_NO_FATAL_FAILURE(PairedAndKept(&a_sync, &a_tree));
  ASSERT_FALSE(a_tree.empty());
  ASSERT_TRUE(WaitTreesEqual(A().root, B().root));
  std::string edited;
  for (const auto& [path, sha] : Snapshot(A().root)) {
    if (edited.empty() && sha != "/") edited = path;
  }
  StopDevice(A());
  WriteFile(B().root + edited, "B's edit");
  EXPECT_TRUE(WaitUntil(
      [&] {
        return ReadFile(B().data + ".log").find("Update File(" + edited + ")") != std::string::npos;
      },
      kSyncMs, kNodePollMs));
  StopDevice(B());

  std::filesystem::rename(A().data + "/Database/" + a_tree + ".db", dir_->Sub("moved-tree.db"));
  const std::map<std::string, std::string> a_before = Snapshot(A().root);
  Relaunch(A());
  EXPECT_FALSE(ListsTree(A(), a_sync, a_tree));
  EXPECT_NE(ReadFile(A().data + ".log")
                .find("Tree " + a_tree + " has no database and no copy of its rows"),
            std::string::npos);
  EXPECT_EQ(a_before, Snapshot(A().root));

  Relaunch(B());
  ASSERT_NE(AddKeptTree(A(), a_sync), 0);
  ASSERT_TRUE(WaitTreesEqual(A().root, B().root));
  const std::vector<std::string> only_edited = {edited + ".conflict.1"};
  EXPECT_EQ(only_edited, ConflictCopies(Snapshot(A().root)));
  std::vector<std::string> versions = {ReadFile(A().root + edited),
                                       ReadFile(A().root + edited + ".conflict.1")};
  std::sort(versions.begin(), versions.end());
  EXPECT_EQ(versions[0], "B's edit");
  EXPECT_NE(versions[1].find("#7/"), std::string::npos) << "A's version is lost";
}

// A is killed (a crash, a power cut) and its tree database is left with a path index that lost
// the rows of its table, as a disk that lost the journal's last writes leaves it: every page sound,
// so the page-by-page check passes. Every start of A is refused, the first because the stop was
// not clean and the later ones because the file was found damaged before; the answer and the log
// name the file and the index. Meanwhile B's changes do not reach A and the files deleted on A do
// not come back on B. Moved out, the file no longer holds A back: its tree is rebuilt from B's
// copy.
TEST_F(E2eStoreCheck, AnIndexLeftBehindByACrashIsRefusedAtEveryStartUntilMovedOut) {
  MakeSample(A().root, 30, 3000, 12);
  int a_sync = 0;
  std::string a_tree;
  ASSERT_NO_FATAL_FAILURE(PairedAndKept(&a_sync, &a_tree));
  ASSERT_FALSE(a_tree.empty());
  ASSERT_TRUE(WaitTreesEqual(A().root, B().root));
  std::vector<std::string> deleted;
  for (const auto& [path, sha] : Snapshot(A().root)) {
    if (sha != "/" && deleted.size() < 5) deleted.push_back(path);
  }
  for (const std::string& path : deleted) ASSERT_EQ(0, unlink((A().root + path).c_str()));
  ASSERT_TRUE(WaitTreesEqual(A().root, B().root));

  A()->Kill();
  const std::string tree_db = A().data + "/Database/" + a_tree + ".db";
  EmptyFilePathIndex(tree_db);
  const std::map<std::string, std::string> a_before = Snapshot(A().root);
  for (int start = 1; start <= 2; ++start) {
    SCOPED_TRACE(start);
    LaunchRefused(ERR_DATABASE_DAMAGED, tree_db);
    WriteFile(B().root + "/from-b-" + Num(start) + ".txt", "B's file " + Num(start));
    StopA();
  }
  const std::string log = ReadFile(A().data + ".log");
  EXPECT_NE(log.find(tree_db + " is damaged : row 1 missing from index sqlite_autoindex_File_1"),
            std::string::npos);
  EXPECT_NE(log.find(tree_db + " is damaged : row 1 missing from index sqlite_autoindex_File_1 "
                               "(found before"),
            std::string::npos);
  EXPECT_EQ(log.find("*** in database main ***"), std::string::npos);
  EXPECT_EQ(a_before, Snapshot(A().root));
  const std::map<std::string, std::string> b_now = Snapshot(B().root);
  for (const std::string& path : deleted) EXPECT_EQ(b_now.count(path), 0u) << path << " on B";

  // B is online: A's tree is rebuilt from B's copy of it and stays in its sync. B's files arrive
  // and nothing deleted on A comes back.
  std::filesystem::rename(tree_db, dir_->Sub("damaged-tree.db"));
  Relaunch(A());
  EXPECT_TRUE(ListsTree(A(), a_sync, a_tree));
  ASSERT_TRUE(WaitTreesEqual(A().root, B().root));
  const std::map<std::string, std::string> a_after = Snapshot(A().root);
  for (const std::string& path : deleted) EXPECT_EQ(a_after.count(path), 0u) << path << " on A";
  for (int start = 1; start <= 2; ++start) {
    EXPECT_EQ(ReadFile(A().root + "/from-b-" + Num(start) + ".txt"), "B's file " + Num(start));
  }
  EXPECT_EQ(std::vector<std::string>(), ConflictCopies(a_after));
}

// A's tree database cut to 0 bytes while A is stopped is no new, empty tree that would take A's
// folder as it is now for all A ever had: A starts, says so, and takes it as missing; its tree is
// rebuilt from B's copy, and neither folder changes.
TEST_F(E2eStoreCheck, AnEmptiedTreeDatabaseIsTakenAsMissing) {
  MakeSample(A().root, 20, 3000, 13);
  int a_sync = 0;
  std::string a_tree;
  ASSERT_NO_FATAL_FAILURE(PairedAndKept(&a_sync, &a_tree));
  ASSERT_TRUE(WaitTreesEqual(A().root, B().root));
  StopA();
  const std::string tree_db = A().data + "/Database/" + a_tree + ".db";
  ASSERT_EQ(0, truncate(tree_db.c_str(), 0));
  const std::map<std::string, std::string> a_before = Snapshot(A().root);
  const std::map<std::string, std::string> b_before = Snapshot(B().root);
  Relaunch(A());
  // Taken as missing, it is rebuilt from B's copy, and the two folders stay as they were.
  EXPECT_TRUE(ListsTree(A(), a_sync, a_tree));
  const std::string log = ReadFile(A().data + ".log");
  EXPECT_NE(log.find(tree_db + " of tree " + a_tree + " is empty (0 bytes): taken as missing"),
            std::string::npos);
  EXPECT_NE(log.find(tree_db + " of tree " + a_tree + " is missing"), std::string::npos);
  ASSERT_TRUE(WaitTreesEqual(A().root, B().root));
  EXPECT_EQ(a_before, Snapshot(A().root));
  EXPECT_EQ(b_before, Snapshot(B().root));
}

}  // namespace
}  // namespace qv::test
