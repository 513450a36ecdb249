/*
 * Checks how a pair of file rows, one local and one remote, becomes a sync decision, which queue
 * receives it, and what the peer must ask for before a push is queued. A test writes sync, tree
 * and share rows, builds a task from them and feeds row pairs to Add. Finish then pairs pulled
 * renames, filters the pushes and pairs pushed renames, in that order. The filter tests add a fake
 * peer on loopback that answers the offer. Decisions point at rows owned by the test or its
 * fixture, so those rows must stay alive and in place until the last check.
 */
#include "core/sync/sync_file_task.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/foundation/zmq/zmq_socket.h"
#include "core/store/models/device.h"
#include "core/store/models/sync.h"
#include "core/store/models/tree.h"
#include "core/sync/filter_push_messages.h"
#include "core/sync/issue_find_request.h"
#include "core/sync/sync_file_conflict.h"
#include "core/sync/sync_file_rename.h"
#include "tests/support/fake_peer.h"
#include "tests/support/local_port.h"
#include "tests/support/sync/decision_test_fixture.h"

namespace qv {
namespace {

using test::kPeerDevice;
using test::PeerAnswer;
using test::PeerRequest;
using Slots = std::vector<int32_t>;

constexpr int N = TableFile::STATUS_NORMAL;
constexpr int R = TableFile::STATUS_REMOVE;
// Marks a setup without a share; MakeTask then inserts no share row at all, which differs from a
// share with PERM_DISCONNECT.
constexpr int kNoShare = -1;

// The values index the name table in QueueName, so a new queue needs its entry at the same
// position there, and a row in Where.
enum QueueId { kNone, kPullMeta, kPullRemoval, kPullData, kPushData, kPushMeta };

// Gives failures a readable queue name instead of a number.
const char* QueueName(QueueId id) {
  static const char* const kNames[] = {"none",      "pull-meta", "pull-removal",
                                       "pull-data", "push-data", "push-meta"};
  return kNames[id];
}

// A task over a sync of its own, made from rows written for it.
struct TaskSetup {
  // The defaults describe an unrestricted pair: read-write, no backup role on either side, no
  // share. A case changes just the field it is about.
  int sync_perm = TableSync::PERM_RDWR;
  int local_backup = TableTree::BACKUP_NONE;
  int remote_backup = TableTree::BACKUP_NONE;
  int share_perm = kNoShare;
};

class SyncFileTaskTest : public test::DecisionTest {
 protected:
  // Rows for sync n: trees 2n-1 (local) and 2n (remote, on kPeerDevice).
  std::unique_ptr<SyncFileTask> MakeTask(int n, const TaskSetup& setup) {
    // The ids derive from n, so a test that builds several tasks has to pass a new n each time.
    // With n = 3 the local tree is 5 and the remote tree is 6.
    InsertSync(n, setup.sync_perm);
    InsertTree(2 * n - 1, n, 0, setup.local_backup, dir_.path());
    InsertTree(2 * n, n, kPeerDevice, setup.remote_backup, "/elsewhere");
    if (setup.share_perm != kNoShare) InsertShare(kPeerDevice, n, setup.share_perm);
    // The fixture owns the models and the task gets raw pointers to them. The next MakeTask call
    // replaces all three, so a task from an earlier call must not be used after it.
    local_ = Tree::GetByIdWhereStatusNormal(2 * n - 1);
    remote_ = Tree::GetByIdWhereStatusNormal(2 * n);
    sync_ = Sync::GetByIdWhereStatusNormal(n);
    // EXPECT and not ASSERT, because a fatal assertion can't return from a function that has a
    // return value.
    EXPECT_NE(local_, nullptr);
    EXPECT_NE(remote_, nullptr);
    EXPECT_NE(sync_, nullptr);
    return std::make_unique<SyncFileTask>(local_.get(), remote_.get(), sync_.get());
  }
  // Runs the steps that follow the last Add. Pushes pass the filter before they are paired as
  // renames, so both halves of a pushed rename have been through it by then. Without a remote
  // device set, as in the tests that use no peer, pushes still reach their queues.
  static void Finish(SyncFileTask* task) {
    task->HandlePullRename();
    task->FilterPushTasks();
    task->HandlePushRename();
  }
  // The one queue that holds decisions (kNone when none does) and the mask of its first one.
  static QueueId Where(SyncFileTask* task, int* mask) {
    // Pairs each id with its queue so that one loop can look through all five. The rename list is
    // not among them, so a paired rename would not be found here.
    struct {
      QueueId id;
      SyncFileTask::Queue* queue;
    } queues[] = {{kPullMeta, &task->pull_meta()},
                  {kPullRemoval, &task->pull_removal()},
                  {kPullData, &task->pull_data()},
                  {kPushData, &task->push_data()},
                  {kPushMeta, &task->push_meta()}};
    QueueId found = kNone;
    for (auto& q : queues) {
      if (q.queue->empty()) continue;
      // A second queue with content fails here, since one row pair may lead to one decision at
      // most. When nothing is queued, *mask keeps the caller's value.
      EXPECT_EQ(found, kNone) << "decisions in two queues";
      EXPECT_EQ(q.queue->size(), 1u);
      found = q.id;
      *mask = q.queue->front()->mask();
    }
    return found;
  }
  // With source set, the path comes from remote_file_stat(), which is the side the content comes
  // from: the peer's row for a pull, but this device's own row for a push. That lets one helper
  // serve both directions. A missing row shows as "?", so the list keeps the length of the queue.
  static std::vector<std::string> Paths(const SyncFileTask::Queue& queue, bool source = true) {
    std::vector<std::string> paths;
    for (const auto& file : queue) {
      const FileStat* row = source ? file->remote_file_stat() : file->local_file_stat();
      paths.push_back(row != nullptr ? row->path : "?");
    }
    return paths;
  }

  // Owners of the models lent to the current task.
  std::unique_ptr<Tree> local_;
  std::unique_ptr<Tree> remote_;
  std::unique_ptr<Sync> sync_;
};

// Vectors in the local layout: [local slot, remote slot].
const Slots kBase = {1, 1};
// Used on the remote row against kBase on the local one: slot 0 ties at 1 and slot 1 is 2 against
// 1, so the remote row is strictly ahead.
const Slots kLocalOlder = {1, 2};
// Used on the local row against kBase on the remote one: slot 0 is 2 against 1, so the local row
// is ahead.
const Slots kLocalNewer = {2, 1};
// Slot 0 is ahead (2 against 1) and slot 1 is behind (0 against 2), so neither vector covers the
// other.
const Slots kConcurrent = {2, 0};  // against kConcurrentRemote
const Slots kConcurrentRemote = {1, 2};
// A row a new tree's first scan recorded (the folder added again, or a new identity): its own
// slot alone, which the other side has never seen. A third slot, the tree the folder had before,
// gives the other rows their history.
const Slots kNewHere = {1, 0, 0};
const Slots kNewThere = {0, 1, 0};
// Compared slot by slot, {3, 0, 5} and {0, 1, 0} are concurrent, and so are {1, 0, 0} and {0, 3,
// 5}. The cases expect such pairs to be told apart from ordinary conflicts: equal content gives
// mask 21 here, where kConcurrent gives 37.
const Slots kHistoryHere = {3, 0, 5};
const Slots kHistoryThere = {0, 3, 5};

// One row of the decision table. An empty local or remote means that side has no row for the path,
// and Add gets a null pointer for it. With queue kNone the mask is not compared.
struct DecisionCase {
  const char* name;
  TaskSetup setup;
  std::optional<FileStat> local;
  std::optional<FileStat> remote;
  QueueId queue;
  int mask;
  // What the pair adds to the task's counts of files and bytes already in step. An equal folder
  // adds nothing.
  int consistent_files;
  int64_t consistent_bytes;
};

// A file row at the fixed path "/p", so both sides of a case describe the same path.
FileStat F(const std::string& content, int status, Slots v) {
  return test::DecisionTest::File("/p", status, content, std::move(v));
}
FileStat D(int status, Slots v) { return test::DecisionTest::Dir("/p", status, std::move(v)); }

// Each case runs one row pair through a task of its own and checks the queue, the mask, the
// consistent counts and the result.
TEST_F(SyncFileTaskTest, DecisionTable) {
  const TaskSetup rw;
  TaskSetup rdonly;
  rdonly.sync_perm = TableSync::PERM_RDONLY;
  TaskSetup wronly;
  wronly.sync_perm = TableSync::PERM_WRONLY;
  TaskSetup local_backup_dst;
  local_backup_dst.local_backup = TableTree::BACKUP_DST;
  TaskSetup local_backup_src;
  local_backup_src.local_backup = TableTree::BACKUP_SRC;
  TaskSetup remote_backup_dst;
  remote_backup_dst.remote_backup = TableTree::BACKUP_DST;
  // A share's permission is read from the peer's side, so it works the opposite way to sync_perm:
  // a read-only share still lets this device push but not pull, while a read-only sync pulls but
  // does not push.
  auto share = [](int perm) {
    TaskSetup s;
    s.share_perm = perm;
    return s;
  };

  // Vectors decide the direction first, then content decides between metadata and data. For {1, 1}
  // against {1, 2} the remote is ahead: equal content goes to pull-meta with 21, other content to
  // pull-data with 85. Backup and permission rules can drop the decision; a path a backup role
  // leaves alone may still count as consistent. In the backup source case the count is 2 bytes,
  // the size of the remote's "xy", not of the removed local "x".
  const DecisionCase cases[] = {
      {"equal vectors, a file counts", rw, F("abcd", N, kBase), F("abcd", N, kBase), kNone, 0, 1,
       4},
      {"equal vectors, a folder not", rw, D(N, kBase), D(N, kBase), kNone, 0, 0, 0},
      {"remote-only removed row", rw, std::nullopt, F("x", R, kBase), kPullRemoval, 0, 0, 0},
      {"remote-only file", rw, std::nullopt, F("x", N, kBase), kPullData, 65, 0, 0},
      {"remote-only folder", rw, std::nullopt, D(N, kBase), kPullMeta, 3, 0, 0},
      {"local-only file pushes", rw, F("x", N, kBase), std::nullopt, kPushData, 65, 0, 0},
      {"local-only folder pushes", rw, D(N, kBase), std::nullopt, kPushMeta, 3, 0, 0},
      {"local older, same sha1", rw, F("x", N, kBase), F("x", N, kLocalOlder), kPullMeta, 21, 0, 0},
      {"local older, other sha1", rw, F("x", N, kBase), F("y", N, kLocalOlder), kPullData, 85, 0,
       0},
      {"local older, remote removed", rw, F("x", N, kBase), F("x", R, kLocalOlder), kPullRemoval,
       20, 0, 0},
      {"concurrent, other sha1", rw, F("x", N, kConcurrent), F("y", N, kConcurrentRemote),
       kPullData, 101, 0, 0},
      {"concurrent, same sha1", rw, F("x", N, kConcurrent), F("x", N, kConcurrentRemote), kPullMeta,
       37, 0, 0},
      {"local newer over a removed remote folder", rw, F("x", N, kLocalNewer), D(R, kBase),
       kPushData, 89, 0, 0},
      {"read-only sync never pushes", rdonly, F("x", N, kBase), std::nullopt, kNone, 0, 0, 0},
      {"read-only sync pulls", rdonly, std::nullopt, F("x", N, kBase), kPullData, 65, 0, 0},
      {"write-only sync never pulls", wronly, std::nullopt, F("x", N, kBase), kNone, 0, 0, 0},
      {"write-only sync pushes", wronly, F("x", N, kBase), std::nullopt, kPushData, 65, 0, 0},
      {"backup destination keeps a removed source's file", local_backup_dst, F("abc", N, kBase),
       F("abc", R, kLocalOlder), kNone, 0, 1, 3},
      {"backup destination takes new files", local_backup_dst, std::nullopt, F("x", N, kBase),
       kPullData, 65, 0, 0},
      {"backup source gets no new paths", local_backup_src, std::nullopt, F("x", N, kBase), kNone,
       0, 0, 0},
      {"backup source does not restore what it removed", local_backup_src, F("x", R, kBase),
       F("xy", N, kLocalOlder), kNone, 0, 1, 2},
      {"push into a backup destination keeps a removed file", remote_backup_dst,
       F("x", R, kLocalNewer), F("x", N, kBase), kNone, 0, 1, 1},
      {"share read-only: no pull", share(TableSync::PERM_RDONLY), std::nullopt, F("x", N, kBase),
       kNone, 0, 0, 0},
      {"share read-only: push", share(TableSync::PERM_RDONLY), F("x", N, kBase), std::nullopt,
       kPushData, 65, 0, 0},
      {"share write-only: pull", share(TableSync::PERM_WRONLY), std::nullopt, F("x", N, kBase),
       kPullData, 65, 0, 0},
      {"share write-only: no push", share(TableSync::PERM_WRONLY), F("x", N, kBase), std::nullopt,
       kNone, 0, 0, 0},
      {"share read-write: push", share(TableSync::PERM_RDWR), F("x", N, kBase), std::nullopt,
       kPushData, 65, 0, 0},
      {"share disconnected: no pull", share(TableSync::PERM_DISCONNECT), std::nullopt,
       F("x", N, kBase), kNone, 0, 0, 0},
      {"share disconnected: no push", share(TableSync::PERM_DISCONNECT), F("x", N, kBase),
       std::nullopt, kNone, 0, 0, 0},
      {"found again here, equal to the remote's: takes its version", rw, F("x", N, kNewHere),
       F("x", N, kHistoryThere), kPullMeta, 21, 0, 0},
      {"found again here, equal to a file removed there: the removal applies", rw,
       F("x", N, kNewHere), F("x", R, kHistoryThere), kPullRemoval, 20, 0, 0},
      {"found again here, other than the remote's: a conflict", rw, F("x", N, kNewHere),
       F("y", N, kHistoryThere), kPullData, 101, 0, 0},
      {"found again there, equal to this file: the peer takes this version", rw,
       F("ab", N, kHistoryHere), F("ab", N, kNewThere), kNone, 0, 1, 2},
      {"found again there, equal to a file removed here: the peer removes it", rw,
       F("x", R, kHistoryHere), F("x", N, kNewThere), kNone, 0, 0, 0},
  };
  int n = 0;
  for (const DecisionCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<SyncFileTask> task = MakeTask(++n, c.setup);
    // Names the tree behind each slot: 0 is local, 1 is remote, 2 is the tree the folder had
    // before. It has to be set before Add, which compares the vectors, and it is passed by
    // address, so it stays in scope through Finish.
    const std::vector<std::string> layout = {local_->uuid(), remote_->uuid(), test::Uuid(999)};
    task->set_uuids(&layout);
    // The table is const, so the task works on copies. They live to the end of the loop body
    // because decisions point at the rows passed in.
    std::optional<FileStat> local = c.local;
    std::optional<FileStat> remote = c.remote;
    bool queued = task->Add(local ? &*local : nullptr, remote ? &*remote : nullptr);
    Finish(task.get());
    // Where leaves this at -1 when no queue holds a decision, while the table lists 0 for those
    // cases; hence the check on c.queue before the masks are compared.
    int mask = -1;
    QueueId where = Where(task.get(), &mask);
    EXPECT_STREQ(QueueName(where), QueueName(c.queue));
    // Add returns true exactly when a decision was made, for pushes as well as pulls.
    EXPECT_EQ(queued, c.queue != kNone);
    if (c.queue != kNone) {
      EXPECT_EQ(mask, c.mask);
    }
    EXPECT_EQ(task->num_file_consistent(), c.consistent_files);
    EXPECT_EQ(task->num_byte_consistent(), c.consistent_bytes);
    EXPECT_EQ(task->result(), ERR_OK);
  }
  // The log gathers lines from all the cases, so these checks come once after the loop. The
  // conflict line stems from cases with concurrent vectors and different content.
  EXPECT_TRUE(log_.Has(LOG_INFO, "Vclock equal."));
  EXPECT_TRUE(log_.Has(LOG_INFO,
                       "Add SyncTask(path = (/p), sync_mask = SYNC_FILE_FN_FN_CONFLICT_DATA, "
                       "sync_mode = SYNC_FILE_TASK_MODE_PULL"));
}

// Content a new tree found that differs from the other side's loses the path to the side with a
// history, whichever tree's uuid is the greater, and both devices of the pair agree.
TEST_F(SyncFileTaskTest, FoundContentLosesThePathToTheSideWithAHistory) {
  const struct {
    const char* what;
    Slots local;
    Slots remote;
    // True when the local content has to give up the path, which is when the local row carries
    // nothing but its new tree's own slot.
    bool local_content_moves;
  } cases[] = {
      {"found here", kNewHere, kHistoryThere, true},
      {"found there", kHistoryHere, kNewThere, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<SyncFileTask> task = MakeTask(++n, TaskSetup());
    const std::vector<std::string> layout = {local_->uuid(), remote_->uuid(), test::Uuid(999)};
    task->set_uuids(&layout);
    FileStat local = F("old", N, c.local);
    FileStat remote = F("new", N, c.remote);
    ASSERT_TRUE(task->Add(&local, &remote));
    Finish(task.get());
    // Both directions end up in pull_data, even when the local file keeps the path: the peer's
    // content is still fetched.
    ASSERT_EQ(1u, task->pull_data().size());
    SyncFile* file = task->pull_data().front().get();
    // The subclass tells which side's content moves aside. {1, 0, 0} against {0, 3, 5} moves the
    // local one; {3, 0, 5} against {0, 1, 0} moves the remote one.
    EXPECT_EQ(c.local_content_moves,
              dynamic_cast<SyncFileFnFnConflictDataMvLocal*>(file) != nullptr);
    EXPECT_EQ(!c.local_content_moves,
              dynamic_cast<SyncFileFnFnConflictDataMvRemote*>(file) != nullptr);
  }
}

// A pulled decision points to both rows, gets the local root and the File Uri.
TEST_F(SyncFileTaskTest, PulledDecisionCarriesRowsRootAndUri) {
  std::unique_ptr<SyncFileTask> task = MakeTask(1, TaskSetup());
  FileStat local = File("/p", N, "x", kBase);
  FileStat remote = File("/p", N, "y", kLocalOlder);
  ASSERT_TRUE(task->Add(&local, &remote));
  ASSERT_EQ(task->pull_data().size(), 1u);
  const SyncFile& file = *task->pull_data()[0];
  // Compares addresses, not contents: the decision refers to the caller's rows and does not copy
  // them.
  EXPECT_EQ(file.local_file_stat(), &local);
  EXPECT_EQ(file.remote_file_stat(), &remote);
  EXPECT_EQ(file.local_tree_root(), dir_.path());
  ASSERT_NE(file.uri(), nullptr);
  // Tree 1 is the local tree of sync 1 (2 * 1 - 1), so the URI is built from the local tree's
  // uuid, not the peer's.
  EXPECT_EQ(*file.uri(), TableFile::GenUri(TreeUuid(1)));
  // One byte, the size of the remote content "y".
  EXPECT_EQ(task->num_byte_to_download(), 1);
}

// A pulled deletion and a pulled insertion with equal content become one local move. The cases
// vary the order of arrival, the number of deletions, and the content.
TEST_F(SyncFileTaskTest, PullRenames) {
  struct Row {
    std::string path;
    bool deletion;              // else an insertion
    bool over_removed = false;  // an insertion over a removed local row (mask 81)
    std::string content = "same";
  };
  struct RenameCase {
    const char* name;
    std::vector<Row> rows;
    std::vector<std::pair<std::string, std::string>> renames;  // (from, to)
    std::vector<std::string> removals;
    std::vector<std::string> data;
  };
  // In "two deletions pair the later", "/a1" and "/a2" both match "/b". The rename takes "/a2",
  // the one added last, and "/a1" stays an ordinary removal. Paths play no part in the match, as
  // the empty files in different folders show.
  const RenameCase cases[] = {
      {"deletion first", {{"/a.txt", true}, {"/b.txt", false}}, {{"/a.txt", "/b.txt"}}, {}, {}},
      {"insertion first", {{"/b.txt", false}, {"/a.txt", true}}, {{"/a.txt", "/b.txt"}}, {}, {}},
      {"two deletions pair the later",
       {{"/a1", true}, {"/a2", true}, {"/b", false}},
       {{"/a2", "/b"}},
       {"/a1"},
       {}},
      {"81 as insertion", {{"/a", true}, {"/b", false, true}}, {{"/a", "/b"}}, {}, {}},
      {"empty files pair whatever their names",
       {{"/x/empty", true, false, ""}, {"/y/other", false, false, ""}},
       {{"/x/empty", "/y/other"}},
       {},
       {}},
      {"other content stays apart",
       {{"/a", true, false, "one"}, {"/b", false, false, "two"}},
       {},
       {"/a"},
       {"/b"}},
  };
  int n = 0;
  for (const RenameCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<SyncFileTask> task = MakeTask(++n, TaskSetup());
    // Rows are held by pointer so that growth of the vector does not move them; the task keeps
    // their addresses from the first Add on.
    std::vector<std::unique_ptr<FileStat>> rows;
    for (const Row& r : c.rows) {
      if (r.deletion) {
        // A deletion is a normal local row {1, 1} under a removed remote row {1, 2} with the same
        // content, which gives a pull removal.
        rows.push_back(std::make_unique<FileStat>(File(r.path, N, r.content, kBase)));
        rows.push_back(std::make_unique<FileStat>(File(r.path, R, r.content, kLocalOlder)));
        EXPECT_TRUE(task->Add(rows[rows.size() - 2].get(), rows.back().get()));
      } else if (r.over_removed) {
        // The removed local row gets empty content, so the match can rest only on the remote row's
        // content.
        rows.push_back(std::make_unique<FileStat>(File(r.path, R, "", kBase)));
        rows.push_back(std::make_unique<FileStat>(File(r.path, N, r.content, kLocalOlder)));
        EXPECT_TRUE(task->Add(rows[rows.size() - 2].get(), rows.back().get()));
      } else {
        rows.push_back(std::make_unique<FileStat>(File(r.path, N, r.content, kBase)));
        EXPECT_TRUE(task->Add(nullptr, rows.back().get()));
      }
    }
    Finish(task.get());
    std::vector<std::pair<std::string, std::string>> renames;
    for (auto& rename : task->pull_renames()) {
      ASSERT_NE(rename->from(), nullptr);
      ASSERT_NE(rename->to(), nullptr);
      // The from half is the removal decision itself, with its mask unchanged.
      EXPECT_EQ(rename->from()->mask(), 20);
      EXPECT_EQ(rename->local_tree_root(), dir_.path());
      renames.emplace_back(rename->from()->local_file_stat()->path,
                           rename->to()->remote_file_stat()->path);
    }
    EXPECT_EQ(renames, c.renames);
    // Paired halves must have left both queues, or the file would also be removed and downloaded
    // on top of the move.
    EXPECT_EQ(Paths(task->pull_removal()), c.removals);
    EXPECT_EQ(Paths(task->pull_data()), c.data);
    EXPECT_TRUE(task->pull_meta().empty());
  }
  EXPECT_TRUE(log_.Has(LOG_INFO,
                       "Add SyncTaskRename(path_from = (/a.txt), path_to = (/b.txt), sync_mode = "
                       "SYNC_FILE_TASK_MODE_PULL"));
}

// A pushed pair travels as two rows, from first: the peer moves its own file.
TEST_F(SyncFileTaskTest, PushRenameReachesPushMetaFromThenTo) {
  std::unique_ptr<SyncFileTask> task = MakeTask(1, TaskSetup());
  // The local removal {2, 1} is ahead of the peer's {1, 1}, so it is pushed as a deletion.
  FileStat local_old = File("/old", R, "same", kLocalNewer);
  FileStat remote_old = File("/old", N, "same", kBase);
  FileStat local_new = File("/new", N, "same", kBase);
  FileStat local_other = File("/other", N, "different", kBase);
  // The insertion goes in before the deletion, yet the from row must come out first in push_meta.
  ASSERT_TRUE(task->Add(&local_new, nullptr));
  ASSERT_TRUE(task->Add(&local_old, &remote_old));
  ASSERT_TRUE(task->Add(&local_other, nullptr));
  Finish(task.get());
  ASSERT_EQ(task->push_meta().size(), 2u);
  EXPECT_EQ(task->push_meta()[0]->mask(), 20);
  // In a pushed decision the remote_file_stat() slot holds this device's row, because that is the
  // source side.
  EXPECT_EQ(task->push_meta()[0]->remote_file_stat(), &local_old);
  EXPECT_EQ(task->push_meta()[1]->mask(), 65);
  // The insertion keeps mask 65 but travels through push_meta: the peer already has the content
  // under the old path, so none is sent.
  EXPECT_EQ(task->push_meta()[1]->remote_file_stat(), &local_new);
  EXPECT_EQ(Paths(task->push_data()), std::vector<std::string>{"/other"});
  // Just "different" is uploaded, 9 bytes; the 4 bytes of "same" are not counted.
  EXPECT_EQ(task->num_byte_to_upload(), 9);
  EXPECT_TRUE(log_.Has(LOG_INFO,
                       "Add SyncTaskRename(path_from = (/old), path_to = (/new), sync_mode = "
                       "SYNC_FILE_TASK_MODE_PUSH"));
  EXPECT_TRUE(log_.Has(LOG_INFO,
                       "Add SyncTask(path = (/other), sync_mask = SYNC_FILE_FN_INSERT_DATA, "
                       "sync_mode = SYNC_FILE_TASK_MODE_PUSH"));
}

// Empty slots, which a disk check leaves behind, count nothing and are never offered.
TEST_F(SyncFileTaskTest, EmptySlotsAreSkipped) {
  std::unique_ptr<SyncFileTask> task = MakeTask(1, TaskSetup());
  FileStat remote = File("/a", N, "abc", kBase);
  ASSERT_TRUE(task->Add(nullptr, &remote));
  task->HandlePullRename();
  // Puts an empty slot behind the real download, and one alone in the push queue. The sums must
  // pass over them: 3 bytes for "abc" and 0 for the upload.
  task->pull_data().push_back(nullptr);
  task->push_data().push_back(nullptr);
  EXPECT_EQ(task->num_byte_to_download(), 3);
  EXPECT_EQ(task->num_byte_to_upload(), 0);
  std::unique_ptr<SyncFile> empty;
  // An empty pointer is turned down with false by both the task and the rename manager.
  EXPECT_FALSE(task->AddPushTask(&empty));
  RenameManager manager;
  EXPECT_FALSE(manager.AddSyncFile(&empty));
}

// The peer's route port is a fake peer on loopback answering code 114.
class FilterPushTest : public SyncFileTaskTest {
 protected:
  void SetUp() override {
    SyncFileTaskTest::SetUp();
    // The peer starts before the device row is written, since the row records the peer's port.
    ASSERT_TRUE(peer_.Start());
    InsertDevice(kPeerDevice, peer_.port());
    device_ = Device::GetById(kPeerDevice);
    ASSERT_NE(device_, nullptr);
  }
  void TearDown() override {
    peer_.Stop();
    // The wait is process-wide, so the long one set by ManyCandidatesTravelInSeveralRequests must
    // not carry over into later tests.
    SetPeerAnswerWaitMsForTesting(0);
    SyncFileTaskTest::TearDown();
  }
  // A task with local-only files at paths, offered to the peer.
  std::unique_ptr<SyncFileTask> Offer(const std::vector<std::string>& paths, int sync = 1,
                                      const std::string& ip = "127.0.0.1") {
    std::unique_ptr<SyncFileTask> task = MakeTask(sync, TaskSetup());
    // With the device and its address set, FilterPushTasks asks the peer, so both must be in place
    // before Finish.
    task->set_remote_device(device_.get());
    task->set_remote_device_ip(ip);
    rows_.clear();
    // The task keeps pointers to the elements of rows_. Without the reserve, a push_back could
    // reallocate and leave the earlier ones dangling.
    rows_.reserve(paths.size());
    for (size_t i = 0; i < paths.size(); ++i) {
      // Contents are "c0", "c1" and so on, so every offered file has a sha1 of its own.
      rows_.push_back(File(paths[i], N, std::string("c").append(std::to_string(i)), kBase));
      EXPECT_TRUE(task->Add(&rows_.back(), nullptr));
    }
    Finish(task.get());
    return task;
  }
  // Answers every filter request with the offered stats at these paths, in this order.
  void AnswerWith(std::vector<std::string> paths) { AnswerWith(&peer_, std::move(paths)); }
  void AnswerWith(test::FakePeer* peer, std::vector<std::string> paths) {
    // The handler captures the paths by value because it runs after AnswerWith has returned.
    peer->On(MC_FILTER_PUSH_SYNC_META_REQUEST, [paths](const PeerRequest& request) {
      MsgFilterPushSyncMetaRequest offer;
      request.ParseBody(&offer);
      MsgFilterPushSyncMetaResponse answer;
      // Each answered stat is a copy of the first offered one with the path replaced. Selection
      // therefore has to go by path: the answer for "/c" carries the sha1 of "/a" and is still
      // accepted.
      for (const std::string& path : paths) {
        MsgStat* stat = answer.add_stats();
        *stat = offer.stats(0);
        stat->set_path(path);
      }
      return PeerAnswer::Reply(MC_FILTER_PUSH_SYNC_META_RESPONSE, answer);
    });
  }

  // Tasks made by Offer borrow device_ and the elements of rows_. The next Offer clears rows_, so
  // an earlier task's decisions can't be read after it.
  test::FakePeer peer_;
  std::unique_ptr<Device> device_;
  std::vector<FileStat> rows_;
};

TEST_F(FilterPushTest, WantedCandidatesAreQueued) {
  AnswerWith({"/a", "/c"});
  std::unique_ptr<SyncFileTask> task = Offer({"/a", "/b", "/c"});
  EXPECT_EQ(Paths(task->push_data()), (std::vector<std::string>{"/a", "/c"}));
  // The candidates are used up by the filter; the refused "/b" is dropped and not kept for later.
  EXPECT_TRUE(task->push_candidates().empty());
  EXPECT_EQ(task->result(), ERR_OK);
  EXPECT_EQ(task->route_uri(), "tcp://127.0.0.1:" + std::to_string(peer_.port()));
  // The offer names the peer's tree and carries every candidate's row, unencrypted.
  std::vector<PeerRequest> requests = peer_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].head.level(), EL_NONE);
  MsgFilterPushSyncMetaRequest offer;
  ASSERT_TRUE(requests[0].ParseBody(&offer));
  // The uuid is that of tree 2, the remote tree of sync 1: the field is filled in from the
  // receiver's point of view, for whom that tree is local.
  EXPECT_EQ(offer.local_tree_uuid(), TreeUuid(2));
  ASSERT_EQ(offer.stats_size(), 3);
  EXPECT_EQ(offer.stats(1).path(), "/b");
  // "/b" is the second candidate, so its content is "c1".
  EXPECT_EQ(offer.stats(1).sha1(), Sha1Of("c1"));
}

// A peer's recorded address may be IPv6: the offer reaches its route port there, and the data
// port's endpoint takes the form the transfer sockets read.
TEST_F(FilterPushTest, OfferReachesAPeerAtAnIpv6Address) {
  if (!test::HasIpv6Loopback()) GTEST_SKIP() << "no IPv6 loopback here";
  // The device's route port at ::1, bound while the IPv4 peer still holds it there: a port let
  // go even for a moment may be taken by a test running beside.
  const int port = peer_.port();
  test::FakePeer peer_v6;
  // Same port number as the IPv4 peer but another address, because the device row holds a single
  // port for both.
  ASSERT_TRUE(peer_v6.Start("::1", port));
  AnswerWith(&peer_v6, {"/b"});
  std::unique_ptr<SyncFileTask> task = Offer({"/a", "/b"}, 1, "::1");
  // An IPv6 address needs brackets in the endpoint, or its colons would run into the port.
  EXPECT_EQ(task->route_uri(), "tcp://[::1]:" + std::to_string(port));
  EXPECT_EQ(task->data_uri(), "tcp://[::1]:" + std::to_string(device_->data_port()));
  EXPECT_EQ(task->result(), ERR_OK);
  EXPECT_EQ(Paths(task->push_data()), (std::vector<std::string>{"/b"}));
  EXPECT_EQ(peer_v6.Count(MC_FILTER_PUSH_SYNC_META_REQUEST), 1);
  // The IPv4 peer listens on the same port, so a count of 0 shows that the address passed to Offer
  // was used.
  EXPECT_EQ(peer_.Count(MC_FILTER_PUSH_SYNC_META_REQUEST), 0);
}

// Answers from a peer select only offered candidates, in offer order.
TEST_F(FilterPushTest, OddAnswersSelectOnlyOfferedCandidates) {
  struct Case {
    std::vector<std::string> answer;
    std::vector<std::string> queued;
  };
  // The results fit a single forward walk over the candidates. For {"/c", "/a"} the walk passes
  // "/a" and "/b" to reach "/c", and nothing is left for "/a". For {"/a", "/x", "/c"} the search
  // for "/x" uses up the rest, so "/c" is not found. A repeated "/a" does the same to the "/b"
  // after it.
  const Case cases[] = {
      {{"/x"}, {}},
      {{"/c", "/a"}, {"/c"}},
      {{"/a", "/a", "/b"}, {"/a"}},
      {{"/a", "/x", "/c"}, {"/a"}},
      {{"/a", "/b", "/c", "/c"}, {"/a", "/b", "/c"}},
  };
  // n serves both as the trace label and as the sync id, so each round gets fresh rows.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(++n);
    AnswerWith(c.answer);
    std::unique_ptr<SyncFileTask> task = Offer({"/a", "/b", "/c"}, n);
    EXPECT_EQ(Paths(task->push_data()), c.queued);
    EXPECT_EQ(task->result(), ERR_OK);
  }
}

TEST_F(FilterPushTest, RefusalPushesNothingAndKeepsTheResult) {
  // An error reply is still an answer: nothing is pushed, but the task's result stays ERR_OK,
  // unlike the timeout that follows silence.
  peer_.On(MC_FILTER_PUSH_SYNC_META_REQUEST,
           [](const PeerRequest&) { return PeerAnswer::Error(ERR_PERMISSION_DENY); });
  std::unique_ptr<SyncFileTask> task = Offer({"/a", "/b"});
  EXPECT_TRUE(task->push_data().empty());
  EXPECT_TRUE(task->push_meta().empty());
  EXPECT_EQ(task->result(), ERR_OK);
}

TEST_F(FilterPushTest, SilencePushesNothingAndFailsWithTimeout) {
  // No handler is registered for the filter request, so the wait for an answer runs out.
  std::unique_ptr<SyncFileTask> task = Offer({"/a"});
  EXPECT_TRUE(task->push_data().empty());
  EXPECT_EQ(task->result(), ERR_TIMEOUT);
  std::string uri = "tcp://127.0.0.1:" + std::to_string(peer_.port());
  EXPECT_TRUE(log_.Has(LOG_ERROR, "Recv response from (" + uri + ") timeout"));
  EXPECT_TRUE(
      log_.Has(LOG_ERROR, "FilterPushMeta fail : " + std::string(quorvel_strerror(ERR_TIMEOUT))));
}

// An answer over the cap for messages from peers is dropped by the socket: nothing is pushed and
// the wait runs out.
TEST_F(FilterPushTest, OversizedAnswerIsRefused) {
  peer_.On(MC_FILTER_PUSH_SYNC_META_REQUEST, [](const PeerRequest& request) {
    MsgFilterPushSyncMetaRequest offer;
    request.ParseBody(&offer);
    MsgFilterPushSyncMetaResponse answer;
    *answer.add_stats() = offer.stats(0);
    // The sha1 field alone is as long as the cap, so the message around it is certain to exceed
    // it.
    answer.mutable_stats(0)->set_sha1(std::string(kPeerMaxMsgSize, 'x'));
    return PeerAnswer::Reply(MC_FILTER_PUSH_SYNC_META_RESPONSE, answer);
  });
  std::unique_ptr<SyncFileTask> task = Offer({"/a"});
  EXPECT_TRUE(task->push_data().empty());
  EXPECT_EQ(task->result(), ERR_TIMEOUT);
}

// A large first sync is offered in several requests, each within the cap; the answers join.
TEST_F(FilterPushTest, ManyCandidatesTravelInSeveralRequests) {
  // Offers of 10,001 stats are answered by a fake peer under the sanitizers on a busy machine.
  SetPeerAnswerWaitMsForTesting(60000);
  // Echoes each offer in full, so every candidate counts as wanted, whichever request it came in.
  peer_.On(MC_FILTER_PUSH_SYNC_META_REQUEST, [](const PeerRequest& request) {
    MsgFilterPushSyncMetaRequest offer;
    request.ParseBody(&offer);
    MsgFilterPushSyncMetaResponse answer;
    *answer.mutable_stats() = offer.stats();
    return PeerAnswer::Reply(MC_FILTER_PUSH_SYNC_META_RESPONSE, answer);
  });
  std::vector<std::string> paths;
  // Starting at 100000 keeps all names the same width, from "/f100000" to "/f124999", so their
  // text order is also their numeric order.
  for (int i = 0; i < 25000; ++i) paths.push_back("/f" + std::to_string(100000 + i));
  std::unique_ptr<SyncFileTask> task = Offer(paths);
  // All 25000 arrive only if the answers to the separate requests are joined and none replaces an
  // earlier one.
  EXPECT_EQ(task->push_data().size(), 25000u);
  EXPECT_EQ(task->result(), ERR_OK);
  std::vector<int> sizes;
  for (const PeerRequest& request : peer_.requests()) {
    MsgFilterPushSyncMetaRequest offer;
    ASSERT_TRUE(request.ParseBody(&offer));
    sizes.push_back(offer.stats_size());
  }
  // A full request carries 10001 stats, and the last takes what remains: 25000 - 2 * 10001 = 4998.
  EXPECT_EQ(sizes, (std::vector<int>{10001, 10001, 4998}));
}

}  // namespace
}  // namespace qv
