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
  // A file of the sample, from a snapshot's entry: not a folder, and not the metadata file a push
  // still being sent keeps at the root for a moment (gone by the time a story would delete it).
  static bool SampleFile(const std::string& path, const std::string& sha) {
    return sha != "/" && path.rfind("/.", 0) != 0;
  }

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
    if (SampleFile(path, sha) && deleted.size() < 5) deleted.push_back(path);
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
      if (edited.empty() && SampleFile(path, sha) && path.rfind("/from-b-", 0) != 0) edited = path;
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
  if (!kept) {
    ASSERT_NE(AddKeptTree(A(), a_sync), 0);
  }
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

// How B is found again after A started, without its tree database, while B could not give it the
// copy of its rows.
enum class BackAs { kSameAddress, kNewAddress, kSlowLink };

class E2eTreeWaits : public E2eStoreCheck, public ::testing::WithParamInterface<BackAs> {
 protected:
  // The id of the tree uuid in d's sync, -1 when not listed.
  int TreeId(Device& d, int sync_id, const std::string& uuid) {
    const JsonValue info = SyncInfo(d, sync_id);
    for (const JsonValue& t : info["trees"].elements()) {
      if (t["tree_uuid"].Str() == uuid) return static_cast<int>(t["tree_id"].Int());
    }
    return -1;
  }
  int RemoteTreeId(Device& d, int sync_id) {
    const JsonValue info = SyncInfo(d, sync_id);
    for (const JsonValue& t : info["trees"].elements()) {
      if (!t["is_local"].Bool()) return static_cast<int>(t["tree_id"].Int());
    }
    return -1;
  }
  // Files with paths of some 850 bytes, so a row of a copy is large: 1,200 of them make a copy of
  // about 1 MB.
  static void MakeLongNamedFiles(const std::string& root, int n) {
    std::string folder;
    for (char c : {'a', 'b', 'c', 'd'}) folder += "/" + std::string(200, c);
    for (int i = 0; i < n; ++i) {
      WriteFile(root + folder + "/" + std::string(40, 'e') + std::to_string(i) + ".txt",
                "long " + std::to_string(i));
    }
  }
};

// B is off when A starts after the way out (its tree database moved away): A's tree stays in its
// sync with its favourites and does no work; its tree, pair and overall status answer "Tree waits
// for a copy of its database" with zero figures, the log says so once, and A's folder stays as it
// is. B comes back (at its address, at a new one), or is online behind a 1 Mbit/s link over which
// a page of the copy takes seconds: with no restart of A, A's tree is rebuilt from B's copy and the
// two converge with B's edit at its path, no conflict copy, and no deletion back.
TEST_P(E2eTreeWaits, TheTreeWaitsForACopyAndIsRebuiltWhenBIsSeen) {
  const BackAs back = GetParam();
  if (back == BackAs::kSlowLink) {
    MakeLongNamedFiles(A().root, 1200);
  } else {
    MakeSample(A().root, 12, 1000, 7);
  }
  int a_sync = 0;
  std::string a_tree;
  ASSERT_NO_FATAL_FAILURE(PairedAndKept(&a_sync, &a_tree));
  ASSERT_FALSE(a_tree.empty());
  ASSERT_TRUE(WaitTreesEqual(A().root, B().root, 2 * kSyncMs));
  std::vector<std::string> deleted;
  std::string edited;
  for (const auto& [path, sha] : Snapshot(A().root)) {
    if (!SampleFile(path, sha)) continue;
    if (deleted.size() < 3) {
      deleted.push_back(path);
    } else if (edited.empty()) {
      edited = path;
    }
  }
  ASSERT_FALSE(edited.empty());
  for (const std::string& path : deleted) ASSERT_EQ(0, unlink((A().root + path).c_str()));
  ASSERT_TRUE(WaitTreesEqual(A().root, B().root));
  // B's tree as A knows it, listed while B is online.
  int remote = -1;
  EXPECT_TRUE(
      WaitUntil([&] { return (remote = RemoteTreeId(A(), a_sync)) > 0; }, kPairMs, kNodePollMs));
  StopDevice(A());
  WriteFile(B().root + edited, "B's edit");
  EXPECT_TRUE(WaitUntil(
      [&] {
        return ReadFile(B().data + ".log").find("Update File(" + edited + ")") != std::string::npos;
      },
      kSyncMs, kNodePollMs));
  if (back == BackAs::kSlowLink) {
    ASSERT_EQ(lan_->Exec(1,
                         "tc qdisc replace dev eth0 root tbf rate 1mbit burst 32kbit "
                         "latency 400ms"),
              0);
  } else {
    StopDevice(B());
  }

  std::filesystem::rename(A().data + "/Database/" + a_tree + ".db", dir_->Sub("moved-tree.db"));
  const std::map<std::string, std::string> a_before = Snapshot(A().root);
  Relaunch(A());
  EXPECT_TRUE(ListsTree(A(), a_sync, a_tree)) << "the tree left its sync";
  const std::string waits = "Tree " + a_tree +
                            " has no database and no copy of its rows yet: it waits in its sync "
                            "for a copy, its folder " +
                            A().root + " stays as it is";
  const std::string rebuilt = "Tree " + a_tree + " rebuilt from the copies of 1 device";
  size_t a_log_from = 0;
  if (back != BackAs::kSlowLink) {
    EXPECT_NE(ReadFile(A().data + ".log").find(waits), std::string::npos);
    const int tree_id = TreeId(A(), a_sync, a_tree);
    ASSERT_GT(tree_id, 0);
    const JsonValue status = A()->Call("QueryTreeStatus " + Num(tree_id));
    EXPECT_EQ(status["rc"].Int(), ERR_TREE_AWAITING_COPY);
    EXPECT_EQ(status["status"]["num_file_to_index"].Int(), 0);
    EXPECT_EQ(status["status"]["num_file_to_download"].Int(), 0);
    EXPECT_EQ(A()->Call("QueryTreeStatus -1")["rc"].Int(), ERR_TREE_AWAITING_COPY);
    ASSERT_GT(remote, 0);
    const JsonValue pair = A()->Call("QueryTreePairStatus " + Num(tree_id) + " " + Num(remote));
    EXPECT_EQ(pair["rc"].Int(), ERR_TREE_AWAITING_COPY);
    EXPECT_EQ(pair["status"]["static_num_file_consistent"].Int(), 0);
    EXPECT_EQ(a_before, Snapshot(A().root));
    a_log_from = ReadFile(A().data + ".log").size();
    if (back == BackAs::kNewAddress) {
      // B's old address is gone; it answers at a new one.
      ASSERT_EQ(lan_->Exec(1, "sysctl -qw net.ipv4.conf.eth0.promote_secondaries=1"), 0);
      ASSERT_EQ(lan_->Exec(1, "ip addr add 10.78.0.12/24 dev eth0"), 0);
      ASSERT_EQ(lan_->Exec(1, "ip addr del " + Lan::Address(1) + "/24 dev eth0"), 0);
    }
    Relaunch(B());
  }
  // No restart of A: B seen is enough.
  EXPECT_TRUE(
      WaitUntil([&] { return ReadFile(A().data + ".log").find(rebuilt) != std::string::npos; },
                kSyncMs, kNodePollMs))
      << "A's tree was never rebuilt";
  if (back == BackAs::kNewAddress) {
    // Asked at the address B answers at as soon as it is recorded there: no ask at the old one
    // waits out its time, and nothing says the tree got no copy.
    const std::string since = ReadFile(A().data + ".log").substr(a_log_from);
    EXPECT_EQ(since.find("did not answer for its copy"), std::string::npos);
    EXPECT_EQ(since.find("No device of this account gave a copy"), std::string::npos);
  }
  // Said once, at the start that found it (behind the slow link the start may have had the copy).
  const std::string log = ReadFile(A().data + ".log");
  size_t said = 0;
  for (size_t at = log.find(waits); at != std::string::npos; at = log.find(waits, at + 1)) ++said;
  EXPECT_EQ(back == BackAs::kSlowLink ? said : 1u, said);
  EXPECT_LE(said, 1u);
  ASSERT_TRUE(WaitTreesEqual(A().root, B().root));
  const std::map<std::string, std::string> a_after = Snapshot(A().root);
  EXPECT_EQ(std::vector<std::string>(), ConflictCopies(a_after));
  EXPECT_EQ(std::vector<std::string>(), ConflictCopies(Snapshot(B().root)));
  EXPECT_EQ(ReadFile(A().root + edited), "B's edit");
  for (const std::string& path : deleted) EXPECT_EQ(a_after.count(path), 0u) << path << " back";
  EXPECT_TRUE(WaitUntil([&] { return A()->Call("QueryTreeStatus -1")["rc"].Int() == 0; }, kSyncMs,
                        kNodePollMs));
}

INSTANTIATE_TEST_SUITE_P(Back, E2eTreeWaits,
                         ::testing::Values(BackAs::kSameAddress, BackAs::kNewAddress,
                                           BackAs::kSlowLink),
                         [](const ::testing::TestParamInfo<BackAs>& info) {
                           switch (info.param) {
                             case BackAs::kSameAddress:
                               return std::string("SameAddress");
                             case BackAs::kNewAddress:
                               return std::string("NewAddress");
                             case BackAs::kSlowLink:
                               return std::string("SlowLink");
                           }
                           return std::string();
                         });

// Changes on both sides that a folder joining its sync again must not undo: each path has one role.
class ChangeLog {
 public:
  explicit ChangeLog(const std::map<std::string, std::string>& snapshot) {
    for (const auto& [path, sha] : snapshot) {
      if (sha != "/") files_.push_back(path);
    }
  }
  std::vector<std::string> Take(size_t n) {
    EXPECT_LE(next_ + n, files_.size());
    std::vector<std::string> some(files_.begin() + next_, files_.begin() + next_ + n);
    next_ += n;
    return some;
  }
  void Remove(const std::string& root, const std::vector<std::string>& paths) {
    for (const std::string& path : paths) {
      EXPECT_EQ(0, unlink((root + path).c_str())) << path;
      deleted.push_back(path);
    }
  }
  // The contents to write: written by the caller, which may write files.
  std::vector<std::pair<std::string, std::string>> Edit(const std::vector<std::string>& paths,
                                                        const std::string& tag) {
    std::vector<std::pair<std::string, std::string>> writes;
    for (const std::string& path : paths) {
      const std::string content = tag + " edit of " + path;
      writes.emplace_back(path, content);
      edited[path] = content;
    }
    return writes;
  }
  std::vector<std::string> deleted;           // must stay deleted everywhere
  std::map<std::string, std::string> edited;  // edited on one side: the content that must win

 private:
  std::vector<std::string> files_;
  size_t next_ = 0;
};

// How the folder joins its sync again.
enum class JoinAgain {
  kReAdded,      // the waiting tree removed by the user and its folder added again
  kNewIdentity,  // Database/ moved away, Initialize, the folder added again
  // As kNewIdentity, while B runs and holds deletions and edits its scan has not recorded yet
  kNewIdentityUnscanned,
};

class E2eJoinAgain : public E2eStoreCheck, public ::testing::WithParamInterface<JoinAgain> {
 protected:
  void Edit(ChangeLog* changes, const std::string& root, const std::vector<std::string>& paths,
            const std::string& tag) {
    for (const auto& [path, content] : changes->Edit(paths, tag)) WriteFile(root + path, content);
  }
  static size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }
  // d's log from byte from on.
  static std::string LogSince(Device& d, size_t from) {
    const std::string log = ReadFile(d.data + ".log");
    return from < log.size() ? log.substr(from) : std::string();
  }
};

// Both sides delete and edit files and the other follows. Then A stops; B deletes and edits more
// (one file that A, for the re-add, edited too while B was off) and stops. A's folder joins the
// sync again as a new tree: its tree removed while it waited and the folder added again, or under
// a new identity of A. B comes back. No deletion made anywhere comes back, B's edits keep their
// path, A's edits made while B was off too, a file equal on both sides gets no conflict copy, and
// only the file edited on both sides is kept twice. Under a new identity A has no record of what
// it last saw: its older content of a file B edited since is kept beside B's edit. Unless B's scan
// had not recorded those changes when A joined (B scans only at its start then): A's content is
// then the one B's rows still describe, and B's changes, once scanned, follow A's version of them
// with no conflict copy.
TEST_P(E2eJoinAgain, TheFolderJoiningAgainUndoesNothingKnownElsewhere) {
  const JoinAgain how = GetParam();
  MakeSample(A().root, 30, 2000, 9);
  int a_sync = 0;
  std::string a_tree;
  ASSERT_NO_FATAL_FAILURE(PairedAndKept(&a_sync, &a_tree));
  ASSERT_TRUE(WaitTreesEqual(A().root, B().root));
  ChangeLog changes(Snapshot(A().root));
  changes.Remove(A().root, changes.Take(2));
  changes.Remove(B().root, changes.Take(2));
  Edit(&changes, A().root, changes.Take(2), "A's first");
  Edit(&changes, B().root, changes.Take(2), "B's first");
  ASSERT_TRUE(WaitTreesEqual(A().root, B().root));

  std::vector<std::string> both;
  std::map<std::string, std::string> stale;  // B's edits A never saw: A's content of them
  if (how == JoinAgain::kReAdded) {
    StopDevice(B());
    Edit(&changes, A().root, changes.Take(3), "A's unseen");
    both = changes.Take(1);
    WriteFile(A().root + both[0], "A's side of the concurrent edit");
    EXPECT_TRUE(WaitUntil(
        [&] {
          return ReadFile(A().data + ".log").find("Update File(" + both[0] + ")") !=
                 std::string::npos;
        },
        kSyncMs, kNodePollMs));
    StopDevice(A());
    std::filesystem::rename(A().data + "/Database/" + a_tree + ".db", dir_->Sub("moved-tree.db"));
    Relaunch(B());
  } else {
    StopDevice(A());
  }
  const bool unscanned = how == JoinAgain::kNewIdentityUnscanned;
  if (unscanned) {
    // From now on B scans its folder only when it starts.
    B().extra_args = {"--refresh-period-ms", "1200000"};
    const size_t from = ReadFile(B().data + ".log").size();
    Restart(B());
    // Its start asks for a scan once or twice: every scan begun has ended, and still so at the
    // next look.
    int settled = 0;
    EXPECT_TRUE(WaitUntil(
        [&] {
          const std::string log = LogSince(B(), from);
          const size_t ended = Count(log, "End RefreshTask(" + B().root + ")");
          settled = ended > 0 && ended == Count(log, "Start RefreshTask(" + B().root + ")")
                        ? settled + 1
                        : 0;
          return settled >= 2;
        },
        kSyncMs, kNodePollMs));
  }
  const std::vector<std::string> b_removed = changes.Take(3);
  const std::vector<std::string> b_edited = changes.Take(3);
  if (!unscanned) {
    for (const std::string& path : b_edited) stale[path] = ReadFile(B().root + path);
  }
  const size_t b_log_from = ReadFile(B().data + ".log").size();
  changes.Remove(B().root, b_removed);
  Edit(&changes, B().root, b_edited, "B's unseen");
  if (!both.empty()) WriteFile(B().root + both[0], "B's side of the concurrent edit");
  if (!unscanned) {
    EXPECT_TRUE(WaitUntil(
        [&] {
          const std::string log = ReadFile(B().data + ".log");
          return log.find("Remove File(" + b_removed.back() + ")") != std::string::npos &&
                 log.find("Update File(" + b_edited.back() + ")") != std::string::npos;
        },
        kSyncMs, kNodePollMs));
    StopDevice(B());
  }

  if (how == JoinAgain::kReAdded) {
    // B is off: the tree waits. The user takes it out and adds the folder again.
    Relaunch(A());
    int tree_id = -1;
    const JsonValue info = SyncInfo(A(), a_sync);
    for (const JsonValue& t : info["trees"].elements()) {
      if (t["tree_uuid"].Str() == a_tree) tree_id = static_cast<int>(t["tree_id"].Int());
    }
    ASSERT_GT(tree_id, 0);
    ASSERT_EQ(A()->Rc("DestroyTree " + Num(tree_id)), 0);
    ASSERT_NE(AddKeptTree(A(), a_sync), 0);
    Relaunch(B());
  } else {
    // The way out for a damaged Quorvel.db without a copy: a new identity of A.
    std::filesystem::rename(A().data + "/Database", dir_->Sub("moved-Database"));
    if (!unscanned) Relaunch(B());
    A().node = std::make_unique<NodeProcess>(QV_NODE, lan_->Node(0), A().data, A().data + ".log",
                                             std::vector<std::string>{});
    EXPECT_EQ(A()->Rc("Startup"), 3);
    ASSERT_EQ(A()->Rc("Initialize " + std::string(kAccountAB) + " " + kPassword), 0);
    ASSERT_EQ(A()->Rc("Startup"), 0);
    ASSERT_EQ(A()->Rc("SetDeviceName A"), 0);
    ASSERT_EQ(WaitOnline(A(), "B", true, kPairMs), 0) << "B never online on A";
    const int again = WaitSyncByUuid(A(), SyncUuid(B(), 1), kPairMs);
    ASSERT_NE(again, 0) << "the sync never reached A again";
    ASSERT_NE(AddKeptTree(A(), again), 0);
  }
  if (unscanned) {
    // B meets A's new tree while its own changes are still unrecorded: for each changed file, B
    // is offered A's version of the content B's row describes (unless A's first scan already
    // knew B's version). Then B starts again, and its scan records the changes.
    std::vector<std::string> changed = b_removed;
    changed.insert(changed.end(), b_edited.begin(), b_edited.end());
    EXPECT_TRUE(WaitUntil(
        [&] {
          const std::string b_log = LogSince(B(), b_log_from);
          const std::string a_log = ReadFile(A().data + ".log");
          for (const std::string& path : changed) {
            const std::string task = "SyncTask(path = (" + path + ")) ";
            // Or nothing to offer: A's first scan knew B's version, or B's start scan recorded
            // the change after all.
            if (b_log.find(task + "not applied: the local file changed since the last scan") ==
                    std::string::npos &&
                b_log.find(task + "takes only the version") == std::string::npos &&
                a_log.find("Insert File(" + path + "): a version known") == std::string::npos &&
                b_log.find("Remove File(" + path + ")") == std::string::npos &&
                b_log.find("Update File(" + path + ")") == std::string::npos) {
              return false;
            }
          }
          return true;
        },
        kSyncMs, kNodePollMs))
        << Transcripts();
    Restart(B());
  }
  ASSERT_TRUE(WaitTreesEqual(A().root, B().root));

  for (Device* d : {&A(), &B()}) {
    SCOPED_TRACE("on " + d->name);
    const std::map<std::string, std::string> now = Snapshot(d->root);
    for (const std::string& path : changes.deleted) {
      EXPECT_EQ(now.count(path), 0u) << path << " came back";
    }
    for (const auto& [path, content] : changes.edited) {
      EXPECT_EQ(ReadFile(d->root + path), content) << path;
    }
    std::vector<std::string> copies;
    if (how == JoinAgain::kReAdded) {
      copies.push_back(both[0] + ".conflict.1");
      std::vector<std::string> versions = {ReadFile(d->root + both[0]),
                                           ReadFile(d->root + both[0] + ".conflict.1")};
      std::sort(versions.begin(), versions.end());
      EXPECT_EQ(versions, (std::vector<std::string>{"A's side of the concurrent edit",
                                                    "B's side of the concurrent edit"}));
    } else {
      for (const auto& [path, content] : stale) {
        copies.push_back(path + ".conflict.1");
        EXPECT_EQ(ReadFile(d->root + path + ".conflict.1"), content) << path;
      }
      std::sort(copies.begin(), copies.end());
    }
    EXPECT_EQ(copies, ConflictCopies(now));
  }
}

INSTANTIATE_TEST_SUITE_P(How, E2eJoinAgain,
                         ::testing::Values(JoinAgain::kReAdded, JoinAgain::kNewIdentity,
                                           JoinAgain::kNewIdentityUnscanned),
                         [](const ::testing::TestParamInfo<JoinAgain>& info) {
                           switch (info.param) {
                             case JoinAgain::kReAdded:
                               return std::string("ReAdded");
                             case JoinAgain::kNewIdentity:
                               return std::string("NewIdentity");
                             case JoinAgain::kNewIdentityUnscanned:
                               return std::string("NewIdentityUnscanned");
                           }
                           return std::string();
                         });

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
    if (SampleFile(path, sha) && deleted.size() < 5) deleted.push_back(path);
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
