#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zmq.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "core/foundation/base/abort.h"
#include "core/foundation/messaging/inner_request.h"
#include "core/foundation/zmq/inproc_endpoints.h"
#include "core/foundation/zmq/zmq_context.h"
#include "core/foundation/zmq/zmq_socket.h"
#include "core/store/content/content_resolver.h"
#include "core/store/content/table_file.h"
#include "core/store/models/tree.h"
#include "core/store/models/tree_manager.h"
#include "core/sync/disk_identity.h"
#include "core/sync/sync_worker.h"
#include "core/sync/tree_change_observer.h"
#include "core/sync/tree_folder.h"
#include "core/sync/tree_mounts.h"
#include "core/syncbase/tree_mutex.h"
#include "core/transfer/disk_room.h"
#include "tests/support/file_access_scope.h"
#include "tests/support/private_mounts.h"
#include "tests/support/read_only_bind.h"
#include "tests/support/small_disk.h"
#include "tests/support/sync/inner_fronter.h"
#include "tests/support/sync/sync_run_test_env.h"

namespace qv {
namespace {

using test::BatchHook;
using test::SyncRunTest;
namespace fs = std::filesystem;

constexpr int kA = SyncRunTest::kA;
constexpr int kB = SyncRunTest::kB;

// What A's tree and its pair with B say of each other, as a user reads them: the files they wait
// for must agree.
struct CountsOnA {
  TreeStatus tree;
  TreePairStatus pair;
};
CountsOnA CountOnA() {
  CountsOnA counts;
  // The tree's own answer is its state (71 while a disk of it is away), read apart where it counts.
  (void)GetTreeManager()->QueryTreeStatus(kA, &counts.tree);
  EXPECT_EQ(GetTreeManager()->QueryTreePairStatus(kA, kB, &counts.pair), ERR_OK);
  EXPECT_EQ(counts.tree.num_file_to_download, counts.pair.static_num_file_to_download);
  return counts;
}
// The files A waits for from B.
int WaitingOnA() { return CountOnA().tree.num_file_to_download; }

class SyncBetweenTwoTreesTest : public SyncRunTest {
 public:
  // Scans both, syncs both ways, scans again.
  void SyncBoth() {
    ASSERT_EQ(Scan(kA), ERR_OK);
    ASSERT_EQ(Scan(kB), ERR_OK);
    SyncTask ab(kA, kB, true);
    ab.Run();
    EXPECT_EQ(ab.result(), ERR_OK);
    EXPECT_EQ(ab.remote_ip(), "127.0.0.1");
    SyncTask ba(kB, kA, true);
    ba.Run();
    EXPECT_EQ(ba.result(), ERR_OK);
    ASSERT_EQ(Scan(kA), ERR_OK);
    ASSERT_EQ(Scan(kB), ERR_OK);
  }
};

TEST_F(SyncBetweenTwoTreesTest, ChangesOnEitherSideEndInEqualFolders) {
  const std::string a = Root(kA);
  const std::string b = Root(kB);
  struct Step {
    const char* name;
    std::function<void()> change;
    std::map<std::string, std::string> expected;  // both trees, besides conflict copies
  };
  const Step steps[] = {
      {"create on both",
       [&] {
         Write(a + "/a.txt", "a");
         Write(a + "/dir/x", "x");
         Write(b + "/b.txt", "b");
       },
       {{"/a.txt", "a"}, {"/b.txt", "b"}, {"/dir", "<dir>"}, {"/dir/x", "x"}}},
      {"modify on B",
       [&] { Write(b + "/a.txt", "a, second"); },
       {{"/a.txt", "a, second"}, {"/b.txt", "b"}, {"/dir", "<dir>"}, {"/dir/x", "x"}}},
      {"delete on A",
       [&] { fs::remove(a + "/b.txt"); },
       {{"/a.txt", "a, second"}, {"/dir", "<dir>"}, {"/dir/x", "x"}}},
      {"rename on A",
       [&] { fs::rename(a + "/dir/x", a + "/dir/y"); },
       {{"/a.txt", "a, second"}, {"/dir", "<dir>"}, {"/dir/y", "x"}}},
      {"a folder with contents on B",
       [&] {
         Write(b + "/new/one", "1");
         Write(b + "/new/sub/two", "22");
       },
       {{"/a.txt", "a, second"},
        {"/dir", "<dir>"},
        {"/dir/y", "x"},
        {"/new", "<dir>"},
        {"/new/one", "1"},
        {"/new/sub", "<dir>"},
        {"/new/sub/two", "22"}}},
      {"the folder removed on A",
       [&] { fs::remove_all(a + "/new"); },
       {{"/a.txt", "a, second"}, {"/dir", "<dir>"}, {"/dir/y", "x"}}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    ASSERT_NO_FATAL_FAILURE(SyncBoth());
    EXPECT_EQ(Tree(a), step.expected);
    EXPECT_EQ(Tree(b), step.expected);
  }

  // Both sides edit one file: one content keeps the path, the other becomes its conflict copy,
  // the same on both sides.
  Write(a + "/c.txt", "c");
  ASSERT_NO_FATAL_FAILURE(SyncBoth());
  Write(a + "/c.txt", "edited on a");
  Write(b + "/c.txt", "edited on b!");
  ASSERT_NO_FATAL_FAILURE(SyncBoth());
  ASSERT_NO_FATAL_FAILURE(SyncBoth());
  auto tree_a = Tree(a);
  EXPECT_EQ(tree_a, Tree(b));
  ASSERT_EQ(tree_a.count("/c.txt.conflict.1"), 1u);
  std::set<std::string> contents = {tree_a["/c.txt"], tree_a["/c.txt.conflict.1"]};
  EXPECT_EQ(contents, (std::set<std::string>{"edited on a", "edited on b!"}));

  // Nothing changed: a further round writes no row and sends nothing.
  const int64_t usn_a = MaxUsn(kA);
  const int64_t usn_b = MaxUsn(kB);
  const size_t pushes = put_handler_.pushes().size();
  ASSERT_NO_FATAL_FAILURE(SyncBoth());
  EXPECT_EQ(MaxUsn(kA), usn_a);
  EXPECT_EQ(MaxUsn(kB), usn_b);
  EXPECT_EQ(put_handler_.pushes().size(), pushes);
  EXPECT_NE(LastSync(), TableSync::LAST_SYNC_NONE);
}

// A fetched file takes its source's mode and time, whether it could be made with the mode at
// once or needs it set afterwards (bits the umask takes away).
TEST_F(SyncBetweenTwoTreesTest, FetchedFilesTakeTheSourcesModeAndTime) {
  const mode_t old_umask = umask(022);
  const std::string a = Root(kA);
  const std::string b = Root(kB);
  struct Case {
    std::string rel;
    mode_t mode;
  } cases[] = {
      {"/rw-r-----", 0640}, {"/rwxr-xr-x", 0755},   {"/r--r--r--", 0444},
      {"/rw-rw-rw-", 0666}, {"/d/rwxrwx---", 0770}, {"/d/r--------", 0400},
  };
  const time_t mtime = 1600000000;
  for (const Case& c : cases) {
    Write(a + c.rel, c.rel);
    ASSERT_EQ(chmod((a + c.rel).c_str(), c.mode), 0);
    const struct timespec times[2] = {{0, UTIME_OMIT}, {mtime, 250000000}};
    ASSERT_EQ(utimensat(AT_FDCWD, (a + c.rel).c_str(), times, 0), 0);
  }
  // B runs the sync, so B fetches A's files.
  ASSERT_EQ(Scan(kA), ERR_OK);
  ASSERT_EQ(Scan(kB), ERR_OK);
  SyncTask ba(kB, kA, true);
  ba.Run();
  ASSERT_EQ(ba.result(), ERR_OK);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel);
    struct stat st;
    ASSERT_EQ(stat((b + c.rel).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, c.mode);
    EXPECT_EQ(st.st_mtim.tv_sec, mtime);
    EXPECT_EQ(st.st_mtim.tv_nsec, 250000000);
  }
  umask(old_umask);
}

// The batch limits, read where the batches arrive.
TEST_F(SyncRunTest, PushedMetadataTravelsInFilesOf10001Stats) {
  ASSERT_NO_FATAL_FAILURE(InsertRows(kA, 20500, "/r", 2));
  SyncTask task(kA, kB, true);
  task.Run();
  EXPECT_EQ(task.result(), ERR_OK);
  std::vector<int> stats;
  for (const auto& push : put_handler_.pushes()) {
    stats.push_back(push.stats);
    EXPECT_EQ(push.files, 0);
    EXPECT_EQ(push.result, ERR_OK);
  }
  EXPECT_EQ(stats, (std::vector<int>{10001, 10001, 498}));
  EXPECT_EQ(RowCount(kB), 20500);
  EXPECT_FALSE(fs::exists(Root(kA) + "/.quorvel.meta"));
}

TEST_F(SyncRunTest, PushedFilesTravelIn501FileBatches) {
  for (int i = 0; i < 600; ++i) Write(Root(kA) + "/f" + std::to_string(i), std::to_string(i));
  ASSERT_EQ(Scan(kA), ERR_OK);
  SyncTask task(kA, kB, true);
  task.Run();
  EXPECT_EQ(task.result(), ERR_OK);
  std::vector<std::pair<int, int>> batches;
  for (const auto& push : put_handler_.pushes()) batches.emplace_back(push.files, push.stats);
  EXPECT_EQ(batches, (std::vector<std::pair<int, int>>{{501, 501}, {99, 99}}));
  EXPECT_EQ(Read(Root(kB) + "/f599"), "599");
  EXPECT_FALSE(fs::exists(Root(kA) + "/.quorvel.meta"));
}

TEST_F(SyncRunTest, PulledFilesTravelInGetsOfJustOver4MiB) {
  const std::string big(3 << 20, 'z');
  for (const char* name : {"/big1", "/big2", "/big3"}) Write(Root(kB) + name, big + name);
  ASSERT_EQ(Scan(kB), ERR_OK);
  SyncTask task(kA, kB, true);
  task.Run();
  EXPECT_EQ(task.result(), ERR_OK);
  EXPECT_EQ(log_.Count("Get handler start transfer files"), 2);
  for (const char* name : {"/big1", "/big2", "/big3"}) {
    EXPECT_TRUE(Read(Root(kA) + name) == big + name) << name;
  }
  EXPECT_FALSE(fs::exists(Root(kA) + "/.qvtm"));
}

TEST_F(SyncRunTest, PulledMetadataIsAppliedInBatchesOf502) {
  ASSERT_NO_FATAL_FAILURE(InsertRows(kB, 1200, "/p", 2));
  BatchHook hook([](int) {});
  ASSERT_TRUE(GetContentResolver()->RegisterContentObserver(FileUri(kA), false, &hook));
  SyncTask task(kA, kB, true);
  task.Run();
  ASSERT_TRUE(GetContentResolver()->UnregisterContentObserver(FileUri(kA), &hook));
  EXPECT_EQ(task.result(), ERR_OK);
  EXPECT_EQ(hook.count(), 3);
  EXPECT_EQ(RowCount(kA), 1200);
}

TEST_F(SyncRunTest, FileChangedOnTheServingSideAfterItsRowIsNotApplied) {
  Write(Root(kB) + "/x", "as scanned");
  ASSERT_EQ(Scan(kB), ERR_OK);
  Write(Root(kB) + "/x", "changed since");
  SyncTask task(kA, kB, true);
  task.Run();
  EXPECT_EQ(task.result(), ERR_OK);
  EXPECT_FALSE(fs::exists(Root(kA) + "/x"));
  EXPECT_EQ(log_.Count("!= remote_file_stat.sha1("), 1);
  EXPECT_EQ(RowCount(kA), 0);
}

TEST_F(SyncRunTest, FilesOfAFailedGetThatArrivedWholeApplyWithTheNext) {
  const std::string big(3 << 20, 'q');
  for (const char* name : {"/big1", "/big2", "/big3"}) Write(Root(kB) + name, big + name);
  ASSERT_EQ(Scan(kB), ERR_OK);
  // The fetching side refuses to write the second file of the first GET: that GET fails after
  // the first file arrived whole.
  auto first = std::make_shared<std::string>();
  auto refused = std::make_shared<std::string>();
  agent_.SetAllowPut([first, refused](int32_t tree_id, int32_t, const std::string& path) {
    if (tree_id != kA) return true;
    if (first->empty()) *first = path;
    if (path == *first || (!refused->empty() && path != *refused)) return true;
    *refused = path;
    return false;
  });
  const int64_t last_sync = LastSync();
  SyncTask task(kA, kB, true);
  task.Run();
  EXPECT_EQ(task.result(), ERR_GENERAL);
  EXPECT_EQ(log_.Count("Execute task fail : "), 1);
  ASSERT_FALSE(refused->empty());
  for (const char* name : {"/big1", "/big2", "/big3"}) {
    SCOPED_TRACE(name);
    if (*refused == name) {
      EXPECT_FALSE(fs::exists(Root(kA) + name));
    } else {
      EXPECT_TRUE(Read(Root(kA) + name) == big + name);
    }
  }
  EXPECT_FALSE(fs::exists(Root(kA) + "/.qvtm"));
  EXPECT_EQ(LastSync(), last_sync);

  agent_.SetAllowPut([](int32_t, int32_t, const std::string&) { return true; });
  SyncTask again(kA, kB, true);
  again.Run();
  EXPECT_EQ(again.result(), ERR_OK);
  for (const char* name : {"/big1", "/big2", "/big3"}) {
    EXPECT_TRUE(Read(Root(kA) + name) == big + name) << name;
  }
}

// The next GET is under way while the batch before it is checked and applied, and every file
// still arrives once, checked, in the order of its batch.
TEST_F(SyncRunTest, TheNextGetRunsWhileABatchIsApplied) {
  for (int i = 0; i < 1100; ++i) Write(Root(kB) + "/n" + std::to_string(i), std::to_string(i));
  ASSERT_EQ(Scan(kB), ERR_OK);
  struct Seen {
    std::mutex mutex;
    std::condition_variable changed;
    std::set<std::string> paths;
  };
  auto seen = std::make_shared<Seen>();
  agent_.SetAllowPut([seen](int32_t tree_id, int32_t, const std::string& path) {
    if (tree_id == kA) {
      std::lock_guard<std::mutex> lock(seen->mutex);
      seen->paths.insert(path);
      seen->changed.notify_all();
    }
    return true;
  });
  // While the first batch of 501 files is applied, files beyond it are being written.
  std::vector<size_t> written_at_apply;
  BatchHook hook([&](int n) {
    std::unique_lock<std::mutex> lock(seen->mutex);
    const size_t beyond = static_cast<size_t>(n) * 501;
    seen->changed.wait_for(lock, std::chrono::seconds(30),
                           [&] { return seen->paths.size() > beyond || beyond >= 1100; });
    written_at_apply.push_back(seen->paths.size());
  });
  ASSERT_TRUE(GetContentResolver()->RegisterContentObserver(FileUri(kA), false, &hook));
  SyncTask task(kA, kB, true);
  task.Run();
  ASSERT_TRUE(GetContentResolver()->UnregisterContentObserver(FileUri(kA), &hook));
  EXPECT_EQ(task.result(), ERR_OK);
  ASSERT_EQ(written_at_apply.size(), 3u);
  EXPECT_GT(written_at_apply[0], 501u);
  EXPECT_GT(written_at_apply[1], 1002u);
  EXPECT_EQ(RowCount(kA), 1100);
  for (int i = 0; i < 1100; i += 99) {
    EXPECT_EQ(Read(Root(kA) + "/n" + std::to_string(i)), std::to_string(i));
  }
  EXPECT_FALSE(fs::exists(Root(kA) + "/.qvtm"));
}

TEST_F(SyncRunTest, DownloadFolderThatIsNotARealFolderFailsThePhase) {
  Write(Root(kB) + "/x", "x");
  ASSERT_EQ(Scan(kB), ERR_OK);
  ASSERT_EQ(mkdir((dir_.Sub("elsewhere")).c_str(), 0755), 0);
  for (bool link : {true, false}) {
    SCOPED_TRACE(link);
    if (link) {
      ASSERT_EQ(symlink(dir_.Sub("elsewhere").c_str(), (Root(kA) + "/.qvtm").c_str()), 0);
    } else {
      Write(Root(kA) + "/.qvtm", "a file");
    }
    SyncTask task(kA, kB, true);
    task.Run();
    EXPECT_EQ(task.result(), ERR_GENERAL);
    EXPECT_FALSE(fs::exists(Root(kA) + "/x"));
    EXPECT_TRUE(fs::is_empty(dir_.Sub("elsewhere")));
    fs::remove(Root(kA) + "/.qvtm");
  }
  EXPECT_EQ(log_.Count("Create tmp dir("), 2);
}

// An abort or the removal of the pair during a phase: later batches stay unapplied, the pair is
// free again and the sync does not count as done.
struct StopCase {
  const char* name;
  std::function<void(SyncRunTest*)> prepare;
  int hooked_tree;  // whose File table's first batch triggers the stop
  std::function<void(SyncRunTest*)> check;
  // Pushes are applied by the receiving tree of the same sync, which records its own sync time.
  bool receiver_records_sync_time = false;
};

const StopCase kStopCases[] = {
    {"pulled_metadata", [](SyncRunTest* t) { t->InsertRows(kB, 1200, "/p", 2); }, kA,
     [](SyncRunTest* t) { EXPECT_EQ(t->RowCount(kA), 502); }},
    {"pulled_data",
     [](SyncRunTest* t) {
       for (int i = 0; i < 600; ++i)
         SyncRunTest::Write(t->Root(kB) + "/g" + std::to_string(i), "g");
       ASSERT_EQ(t->Scan(kB), ERR_OK);
     },
     kA,
     [](SyncRunTest* t) {
       EXPECT_EQ(t->RowCount(kA), 501);
       EXPECT_FALSE(fs::exists(t->Root(kA) + "/.qvtm"));
     }},
    {"pushed_data",
     [](SyncRunTest* t) {
       for (int i = 0; i < 600; ++i)
         SyncRunTest::Write(t->Root(kA) + "/h" + std::to_string(i), "h");
       ASSERT_EQ(t->Scan(kA), ERR_OK);
     },
     kB, [](SyncRunTest* t) { EXPECT_LT(t->RowCount(kB), 600); }, true},
};

class SyncRunStopTest : public SyncRunTest,
                        public testing::WithParamInterface<std::tuple<int, bool>> {};

TEST_P(SyncRunStopTest, StopsThePhaseAndTheRun) {
  const StopCase& c = kStopCases[std::get<0>(GetParam())];
  const bool pair_removed = std::get<1>(GetParam());
  ASSERT_NO_FATAL_FAILURE(c.prepare(this));
  BatchHook hook([pair_removed](int n) {
    if (n != 1) return;
    if (pair_removed) {
      AbortDelSyncTree(kA, kB);
    } else {
      Abort();
    }
  });
  ASSERT_TRUE(GetContentResolver()->RegisterContentObserver(FileUri(c.hooked_tree), false, &hook));
  SyncTask task(kA, kB, true);
  task.Run();
  ASSERT_TRUE(GetContentResolver()->UnregisterContentObserver(FileUri(c.hooked_tree), &hook));
  ResetAbortFlag();
  EXPECT_NE(task.result(), ERR_OK);
  c.check(this);
  if (!c.receiver_records_sync_time) {
    EXPECT_EQ(LastSync(), TableSync::LAST_SYNC_NONE);
  }
  EXPECT_TRUE(TreeMutex::TryLock(kA, kB));
  TreeMutex::Unlock(kA, kB);
}

INSTANTIATE_TEST_SUITE_P(Phases, SyncRunStopTest,
                         testing::Combine(testing::Range(0, 3), testing::Bool()),
                         [](const testing::TestParamInfo<std::tuple<int, bool>>& info) {
                           return std::string(kStopCases[std::get<0>(info.param)].name) +
                                  (std::get<1>(info.param) ? "_pair_removed" : "_abort");
                         });

using test::RefreshFronter;
using test::SyncFronter;

// A sync that meets its pair held by a received push does nothing then, and is asked for again
// as soon as the push releases the pair; a push that meets a held pair owes nothing.
TEST_F(SyncRunTest, ABusyPairIsLeftAloneAndSyncedOnceFree) {
  SyncFronter fronter;
  ASSERT_TRUE(fronter.ok());
  Write(Root(kB) + "/x", "x");
  ASSERT_EQ(Scan(kB), ERR_OK);
  ASSERT_TRUE(TreeMutex::TryLock(kA, kB));
  SyncTask task(kA, kB, true);
  task.Run();
  EXPECT_EQ(task.result(), ERR_GENERAL);
  EXPECT_TRUE(log_.Has(LOG_INFO, "TryLock(" + TreeUuid(kA) + ", " + TreeUuid(kB) + ") fail"));
  EXPECT_FALSE(fs::exists(Root(kA) + "/x"));
  EXPECT_EQ(LastSync(), TableSync::LAST_SYNC_NONE);
  (void)fronter.Take();
  TreeMutex::Unlock(kA, kB);
  EXPECT_EQ(fronter.Take(), (std::vector<std::pair<int, int>>{{kA, kB}}));

  // Owed once: the next holder's release asks for nothing.
  ASSERT_TRUE(TreeMutex::TryLock(kA, kB));
  EXPECT_FALSE(TreeMutex::TryLock(kA, kB));
  TreeMutex::Unlock(kA, kB);
  EXPECT_TRUE(fronter.Take().empty());

  // The sync asked for then runs.
  SyncTask again(kA, kB, true);
  again.Run();
  EXPECT_EQ(again.result(), ERR_OK);
  EXPECT_EQ(Read(Root(kA) + "/x"), "x");
}

// A run that leaves a decision unapplied says why and marks the pair for another sync; a run
// that settles everything marks nothing.
TEST_F(SyncRunTest, DecisionsLeftUnappliedSayWhyAndMarkThePair) {
  struct Case {
    const char* name;
    std::function<void(SyncRunTest*)> make;
    const char* why;  // a part of the line that names the reason; null: nothing new left
    int left;         // decisions left unapplied (an earlier case's path stays apart)
  };
  const Case cases[] = {
      {"settled",
       [](SyncRunTest* t) {
         Write(t->Root(kB) + "/p0", "from b");
         ASSERT_EQ(t->Scan(kB), ERR_OK);
       },
       nullptr, 0},
      {"local file written after its scan",
       [](SyncRunTest* t) {
         Write(t->Root(kB) + "/p1", "from b");
         ASSERT_EQ(t->Scan(kB), ERR_OK);
         Write(t->Root(kA) + "/p1", "written here, not scanned");
       },
       "file(/p1) is not consistent", 1},
      {"served file changed after its scan",
       [](SyncRunTest* t) {
         Write(t->Root(kB) + "/p2", "as scanned");
         ASSERT_EQ(t->Scan(kB), ERR_OK);
         Write(t->Root(kB) + "/p2", "changed since");
       },
       "!= remote_file_stat.sha1(", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)TakePairsMarkedForSync();
    ASSERT_NO_FATAL_FAILURE(c.make(this));
    SyncTask task(kA, kB, true);
    task.Run();
    EXPECT_EQ(task.dropped(), c.left);
    if (c.why != nullptr) {
      EXPECT_EQ(log_.Count(c.why), 1);
    }
    if (c.left > 0) {
      EXPECT_EQ(TakePairsMarkedForSync(), (std::vector<std::pair<int, int>>{{kA, kB}}));
    } else {
      EXPECT_TRUE(TakePairsMarkedForSync().empty());
    }
  }
  EXPECT_EQ(Read(Root(kA) + "/p0"), "from b");
  EXPECT_EQ(Read(Root(kA) + "/p1"), "written here, not scanned");
  EXPECT_FALSE(fs::exists(Root(kA) + "/p2"));
}

// Files the run could not write into the folder (a folder this device may not write) are left
// unapplied and wait: the tree and the pair count them as files to download, the wait that begins
// asks for a scan of the tree (which judges the folder), and every refresh of the tree asks for
// the pair's sync again. The folder writable again, the next sync lands them and nothing waits.
TEST_F(SyncRunTest, FilesThatCouldNotBeWrittenWaitAndAreAskedForAgain) {
  SyncFronter syncs;
  RefreshFronter refreshes;
  ASSERT_TRUE(syncs.ok());
  ASSERT_TRUE(refreshes.ok());
  Write(Root(kB) + "/locked/f", "first");
  ASSERT_EQ(Scan(kB), ERR_OK);
  SyncTask first(kA, kB, true);
  first.Run();
  ASSERT_EQ(first.result(), ERR_OK);
  ASSERT_EQ(Read(Root(kA) + "/locked/f"), "first");
  Write(Root(kB) + "/locked/f", "second");
  Write(Root(kB) + "/locked/new", "new");
  ASSERT_EQ(Scan(kB), ERR_OK);
  ASSERT_EQ(chmod((Root(kA) + "/locked").c_str(), 0555), 0);
  (void)syncs.Take();
  (void)refreshes.Take();
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    {
      test::PermissionChecksScope checks;
      ASSERT_TRUE(checks.ok());
      SyncTask task(kA, kB, true);
      task.Run();
      EXPECT_EQ(task.dropped(), 2);
    }
    EXPECT_EQ(WaitingOnA(), 2);
    // Once per wait, not per run.
    EXPECT_EQ(refreshes.Take(), run == 1 ? std::vector<int>{kA} : std::vector<int>{});
    AskWaitingPairsToSync(kA);  // what each refresh of the tree does at its end
    EXPECT_EQ(syncs.Take(), (std::vector<std::pair<int, int>>{{kA, kB}}));
  }
  EXPECT_EQ(Read(Root(kA) + "/locked/f"), "first");

  ASSERT_EQ(chmod((Root(kA) + "/locked").c_str(), 0755), 0);
  SyncTask again(kA, kB, true);
  again.Run();
  EXPECT_EQ(again.result(), ERR_OK);
  EXPECT_EQ(Read(Root(kA) + "/locked/f"), "second");
  EXPECT_EQ(Read(Root(kA) + "/locked/new"), "new");
  EXPECT_EQ(WaitingOnA(), 0);
  AskWaitingPairsToSync(kA);
  EXPECT_TRUE(syncs.Take().empty());
}

// A file that cannot land for a cause another fetch cannot change is not fetched while the cause
// stands: it waits, counts as a file to download, the cause is logged once, and refreshes do not
// ask for the pair again until the cause may have gone. Then the next sync lands it.
TEST_F(SyncRunTest, WhatCannotLandIsNotFetchedAgainWhileItsCauseStands) {
  QV_IN_PRIVATE_MOUNT_NAMESPACE();
  struct Case {
    const char* name;
    const char* file;  // B's new file, in a folder both trees hold
    int64_t size;
    // Makes A's side refuse the file; undone when the object goes. Null when it cannot be made.
    std::function<std::shared_ptr<void>(SyncRunTest*)> refuse;
    const char* said;  // what the log says once of the cause
    err_t pair_code;   // the pair's error_code while it waits
    bool drop_checks;  // the run meets the modes, as a device run by a user does
    // The look at the end of a refresh that finds the cause gone says the disk has room again
    // (the disk itself stays, with room made on it).
    bool room_said_at_look = false;
  };
  // Disks whose cause is lifted by making room on them stay mounted until the case is done.
  std::vector<std::shared_ptr<void>> kept_disks;
  const Case cases[] = {
      {"a read-only mount of the folder", "/ro/f", 9,
       [](SyncRunTest* t) -> std::shared_ptr<void> {
         auto bind = std::make_shared<test::ReadOnlyBind>(t->Root(kA) + "/ro");
         return bind->ok() ? bind : nullptr;
       },
       "a read-only file system", ERR_OK, false},
      {"a folder this device may not write", "/locked/f", 9,
       [](SyncRunTest* t) -> std::shared_ptr<void> {
         const std::string folder = t->Root(kA) + "/locked";
         EXPECT_EQ(chmod(folder.c_str(), 0555), 0);
         return std::shared_ptr<void>(nullptr, [folder](void*) { chmod(folder.c_str(), 0755); });
       },
       "cannot write (", ERR_OK, true},
      {"a FIFO at the path", "/fifo/f", 9,
       [](SyncRunTest* t) -> std::shared_ptr<void> {
         const std::string path = t->Root(kA) + "/fifo/f";
         EXPECT_EQ(mkfifo(path.c_str(), 0644), 0);
         return std::shared_ptr<void>(nullptr, [path](void*) { unlink(path.c_str()); });
       },
       "is not a regular file", ERR_OK, false},
      {"a disk of its own too small for it", "/small/f", 3 << 20,
       [](SyncRunTest* t) -> std::shared_ptr<void> {
         auto disk = std::make_shared<test::SmallDisk>(t->Root(kA) + "/small", 1);
         return disk->ok() ? disk : nullptr;
       },
       "Disk has no space to write data.", ERR_TAR, false},
      {"a disk of its own with room for the bytes and no inode left", "/inodes/f", 9,
       [&kept_disks](SyncRunTest* t) -> std::shared_ptr<void> {
         const std::string folder = t->Root(kA) + "/inodes";
         auto disk = std::make_shared<test::SmallDisk>(folder, 4, 16);
         if (!disk->ok()) return nullptr;
         int spent = 0;
         for (;; ++spent) {
           const int fd = open((folder + "/i" + std::to_string(spent)).c_str(),
                               O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
           if (fd < 0) break;
           close(fd);
         }
         EXPECT_GT(spent, 0);
         return std::shared_ptr<void>(nullptr, [folder, disk, &kept_disks](void*) {
           EXPECT_EQ(unlink((folder + "/i0").c_str()), 0);
           kept_disks.push_back(disk);
         });
       },
       "Disk has no space to write data.", ERR_TAR, false, true},
  };
  SyncFronter syncs;
  RefreshFronter refreshes;
  ASSERT_TRUE(syncs.ok());
  ASSERT_TRUE(refreshes.ok());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = std::string(c.file).substr(0, std::string(c.file).rfind('/'));
    Write(Root(kB) + folder + "/kept", "kept");
    ASSERT_EQ(Scan(kB), ERR_OK);
    SyncTask first(kA, kB, true);
    first.Run();
    ASSERT_EQ(first.result(), ERR_OK);
    ASSERT_EQ(Read(Root(kA) + folder + "/kept"), "kept");
    ASSERT_EQ(Scan(kA), ERR_OK);

    // A disk of an earlier case is gone, and its device number may come back with this one.
    DiskFullLog::Clear();
    std::shared_ptr<void> refusal = c.refuse(this);
    if (refusal == nullptr && c.size > 9) GTEST_SKIP() << "no tmpfs (not root)";
    Write(Root(kB) + c.file, std::string(static_cast<size_t>(c.size), 'x'));
    ASSERT_EQ(Scan(kB), ERR_OK);
    (void)syncs.Take();
    (void)refreshes.Take();
    const int fetched_before = log_.Count("Get file: " + std::string(c.file));
    const int said_before = log_.Count(c.said);
    for (int run = 1; run <= 3; ++run) {
      SCOPED_TRACE("run " + std::to_string(run));
      std::unique_ptr<test::PermissionChecksScope> checks;
      if (c.drop_checks) checks = std::make_unique<test::PermissionChecksScope>();
      SyncTask task(kA, kB, true);
      task.Run();
      EXPECT_EQ(task.dropped(), 1);
      const CountsOnA counts = CountOnA();
      EXPECT_EQ(counts.tree.num_file_to_download, 1);
      EXPECT_EQ(counts.pair.error_code, c.pair_code);
      AskWaitingPairsToSync(kA);  // what each refresh of the tree does at its end
      EXPECT_TRUE(syncs.Take().empty());
    }
    EXPECT_EQ(log_.Count("Get file: " + std::string(c.file)), fetched_before);
    EXPECT_EQ(log_.Count(c.said), said_before + 1);
    EXPECT_FALSE(fs::exists(fs::symlink_status(Root(kA) + c.file)) &&
                 fs::is_regular_file(fs::symlink_status(Root(kA) + c.file)));

    const int room_said = log_.Count("Disk has room again (");
    refusal.reset();
    AskWaitingPairsToSync(kA);
    EXPECT_EQ(syncs.Take(), (std::vector<std::pair<int, int>>{{kA, kB}}));
    if (c.room_said_at_look) EXPECT_EQ(log_.Count("Disk has room again ("), room_said + 1);
    SyncTask again(kA, kB, true);
    again.Run();
    EXPECT_EQ(again.result(), ERR_OK);
    EXPECT_EQ(Read(Root(kA) + c.file), std::string(static_cast<size_t>(c.size), 'x'));
    TreePairStatus pair;
    EXPECT_EQ(GetTreeManager()->QueryTreePairStatus(kA, kB, &pair), ERR_OK);
    EXPECT_EQ(pair.error_code, ERR_OK);
  }
}

// B moves a file into a folder A cannot write for a while, and another out of it. The moves wait
// whole on A: the files stay at their old paths under their rows as they were (a scan finds no
// change of A's own to send back), nothing is fetched for the new paths, and the pair does not
// read as in step. Once the folder can be written the moves land as moves.
TEST_F(SyncRunTest, AMoveTheFolderRefusesForAWhileWaitsAsAMove) {
  Write(Root(kB) + "/f1.txt", "one");
  Write(Root(kB) + "/sub/s2.txt", "two");
  ASSERT_EQ(Scan(kB), ERR_OK);
  SyncTask first(kA, kB, true);
  first.Run();
  ASSERT_EQ(first.result(), ERR_OK);
  ASSERT_EQ(Scan(kA), ERR_OK);
  fs::rename(Root(kB) + "/f1.txt", Root(kB) + "/sub/f1_in.txt");
  fs::rename(Root(kB) + "/sub/s2.txt", Root(kB) + "/s2_out.txt");
  ASSERT_EQ(Scan(kB), ERR_OK);
  auto usn_of = [this](const std::string& path) {
    return GetContentResolver()->QueryInt64(
        FileUri(kA), TableFile::COLUMN_USN, -1, "%s = '%s' AND %s = %d", TableFile::COLUMN_PATH,
        path.c_str(), TableFile::COLUMN_STATUS, TableFile::STATUS_NORMAL);
  };
  const int64_t f1_usn = usn_of("/f1.txt");
  const int64_t s2_usn = usn_of("/sub/s2.txt");
  ASSERT_GT(f1_usn, 0);
  ASSERT_GT(s2_usn, 0);
  const int fetched = log_.Count("Get file:");
  {
    test::ReadOnlyBind bind(Root(kA) + "/sub");
    if (!bind.ok()) GTEST_SKIP() << "no read-only bind mount (not root)";
    for (int run = 1; run <= 2; ++run) {
      SCOPED_TRACE("run " + std::to_string(run));
      SyncTask task(kA, kB, true);
      task.Run();
      EXPECT_GT(task.dropped(), 0);
      (void)Scan(kA);
      EXPECT_EQ(usn_of("/f1.txt"), f1_usn);
      EXPECT_EQ(usn_of("/sub/s2.txt"), s2_usn);
      EXPECT_EQ(usn_of("/sub/f1_in.txt"), -1);
      EXPECT_EQ(usn_of("/s2_out.txt"), -1);
      TreePairStatus pair;
      (void)GetTreeManager()->QueryTreePairStatus(kA, kB, &pair);
      EXPECT_GT(pair.static_num_file_to_download, 0);
    }
    EXPECT_EQ(Read(Root(kA) + "/f1.txt"), "one");
    EXPECT_EQ(Read(Root(kA) + "/sub/s2.txt"), "two");
  }
  SyncTask again(kA, kB, true);
  again.Run();
  EXPECT_EQ(again.result(), ERR_OK);
  EXPECT_EQ(again.dropped(), 0);
  EXPECT_FALSE(fs::exists(Root(kA) + "/f1.txt"));
  EXPECT_FALSE(fs::exists(Root(kA) + "/sub/s2.txt"));
  EXPECT_EQ(Read(Root(kA) + "/sub/f1_in.txt"), "one");
  EXPECT_EQ(Read(Root(kA) + "/s2_out.txt"), "two");
  EXPECT_EQ(log_.Count("Get file:"), fetched);  // moved, never fetched
}

// B makes folders, and files in them, inside a folder A cannot write for a while. The folders
// wait with their files, judged like them: nothing is tried at each run, a refresh asks for no
// sync while the cause stands, and the pair does not read as in step. Once the folder can be
// written, the next refresh asks for the sync that lands them all.
TEST_F(SyncRunTest, AFolderThatCannotBeMadeWaitsWithItsFiles) {
  QV_IN_PRIVATE_MOUNT_NAMESPACE();
  struct Case {
    const char* name;
    const char* folder;  // A's folder that refuses, held by both trees at the start
    // Makes the folder refuse writes until *undo goes; false when it cannot be made here.
    std::function<bool(const std::string&, std::shared_ptr<void>* undo)> refuse;
    bool drop_checks;  // the run meets the modes, as a device run by a user does
  };
  const Case cases[] = {
      {"a read-only mount", "/ro",
       [](const std::string& folder, std::shared_ptr<void>* undo) {
         auto bind = std::make_shared<test::ReadOnlyBind>(folder);
         *undo = bind;
         return bind->ok();
       },
       false},
      {"a folder this device may not write", "/locked",
       [](const std::string& folder, std::shared_ptr<void>* undo) {
         *undo = std::shared_ptr<void>(nullptr, [folder](void*) { chmod(folder.c_str(), 0755); });
         return chmod(folder.c_str(), 0555) == 0;
       },
       true},
  };
  SyncFronter syncs;
  ASSERT_TRUE(syncs.ok());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = c.folder;
    Write(Root(kB) + folder + "/kept", "kept");
    ASSERT_EQ(Scan(kB), ERR_OK);
    SyncTask first(kA, kB, true);
    first.Run();
    ASSERT_EQ(first.result(), ERR_OK);
    ASSERT_EQ(Scan(kA), ERR_OK);

    std::shared_ptr<void> refusal;
    ASSERT_TRUE(c.refuse(Root(kA) + folder, &refusal)) << "cannot make the folder refuse writes";
    std::vector<std::string> added = {folder + "/empty"};
    ASSERT_TRUE(fs::create_directories(Root(kB) + folder + "/empty"));
    for (int i = 0; i < 10; ++i) {
      added.push_back(folder + "/w/f" + std::to_string(i));
      Write(Root(kB) + added.back(), "in w " + std::to_string(i));
    }
    ASSERT_EQ(Scan(kB), ERR_OK);
    (void)syncs.Take();
    const int tried = log_.Count("Create Dir(");
    for (int run = 1; run <= 3; ++run) {
      SCOPED_TRACE("run " + std::to_string(run));
      std::unique_ptr<test::PermissionChecksScope> checks;
      if (c.drop_checks) checks = std::make_unique<test::PermissionChecksScope>();
      SyncTask task(kA, kB, true);
      task.Run();
      EXPECT_EQ(task.dropped(), 12);
      TreePairStatus pair;
      EXPECT_EQ(GetTreeManager()->QueryTreePairStatus(kA, kB, &pair), ERR_OK);
      EXPECT_GT(pair.static_num_file_to_download, 0);
      AskWaitingPairsToSync(kA);  // what each refresh of the tree does at its end
      EXPECT_TRUE(syncs.Take().empty());
    }
    EXPECT_EQ(log_.Count("Create Dir("), tried);

    refusal.reset();
    AskWaitingPairsToSync(kA);
    EXPECT_EQ(syncs.Take(), (std::vector<std::pair<int, int>>{{kA, kB}}));
    SyncTask again(kA, kB, true);
    again.Run();
    EXPECT_EQ(again.result(), ERR_OK);
    EXPECT_EQ(again.dropped(), 0);
    EXPECT_TRUE(fs::is_directory(Root(kA) + folder + "/empty"));
    for (size_t i = 1; i < added.size(); ++i) {
      EXPECT_EQ(Read(Root(kA) + added[i]), Read(Root(kB) + added[i])) << added[i];
    }
  }
}

// A's copy of a file B changes is immutable (the flag of an ext4 disk), so the move of the fetched
// content onto it fails, and no judge names why. The file is fetched once and waits: the runs and
// refreshes that follow fetch it no more while nothing changed, the pair does not read as in step,
// and the wait is said once. Each thing that may end it brings one more try: B's next change of
// the file, the end of the wait (a minute, then twice as long after each try that failed the
// same way); and the flag taken away lets it land at the next refresh.
TEST_F(SyncRunTest, AFailureNoJudgeNamesWaitsForSomethingThatMayEndIt) {
  QV_IN_PRIVATE_MOUNT_NAMESPACE();
  test::LoopDisk disk(dir_.Sub("a.img"), Root(kA), 16);
  if (!disk.ok()) GTEST_SKIP() << disk.error();
  fs::remove(Root(kA) + "/lost+found");
  const std::string file = "/imm/f.bin";
  Write(Root(kB) + file, "first");
  ASSERT_EQ(Scan(kB), ERR_OK);
  SyncTask first(kA, kB, true);
  first.Run();
  ASSERT_EQ(first.result(), ERR_OK);
  ASSERT_EQ(Read(Root(kA) + file), "first");
  ASSERT_EQ(Scan(kA), ERR_OK);
  ASSERT_TRUE(test::SetImmutable(Root(kA) + file, true)) << "no immutable flag here";
  std::shared_ptr<void> flag(nullptr,
                             [this, file](void*) { test::SetImmutable(Root(kA) + file, false); });
  Write(Root(kB) + file, "second");
  ASSERT_EQ(Scan(kB), ERR_OK);

  SyncFronter syncs;
  ASSERT_TRUE(syncs.ok());
  const std::string fetch = "Get file: " + file;
  // Runs and refreshes while nothing changes: nothing is fetched, nothing asked for.
  auto quiet = [&](const char* when) {
    SCOPED_TRACE(when);
    const int fetched = log_.Count(fetch);
    for (int run = 1; run <= 2; ++run) {
      SyncTask task(kA, kB, true);
      task.Run();
      EXPECT_EQ(task.dropped(), 1);
      TreePairStatus pair;
      EXPECT_EQ(GetTreeManager()->QueryTreePairStatus(kA, kB, &pair), ERR_OK);
      EXPECT_EQ(pair.static_num_file_to_download, 1);
      AskWaitingPairsToSync(kA);
      EXPECT_TRUE(syncs.Take().empty());
    }
    EXPECT_EQ(log_.Count(fetch), fetched);
  };
  (void)syncs.Take();
  const int fetched_before = log_.Count(fetch);
  SyncTask task(kA, kB, true);
  task.Run();
  EXPECT_EQ(task.dropped(), 1);
  EXPECT_EQ(log_.Count(fetch), fetched_before + 1);
  EXPECT_EQ(log_.Count("Operation not permitted"), 1);
  quiet("after the first try");

  struct Step {
    const char* name;
    std::function<void()> change;
    bool asked_by_refresh;  // the refresh's look finds it; else another sync carries it
    const char* lands;      // null: tried once more and waits again
  };
  const Step steps[] = {
      {"B changes the file again",
       [&] {
         Write(Root(kB) + file, "third");
         ASSERT_EQ(Scan(kB), ERR_OK);
       },
       false, nullptr},
      {"a minute passes", [] { AdvanceLandingClockForTesting(60); }, true, nullptr},
      {"the next wait, twice as long, passes",
       [&] {
         AdvanceLandingClockForTesting(60);
         AskWaitingPairsToSync(kA);
         EXPECT_TRUE(syncs.Take().empty());
         AdvanceLandingClockForTesting(60);
       },
       true, nullptr},
      {"the flag taken away", [&] { flag.reset(); }, true, "third"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const int fetched = log_.Count(fetch);
    step.change();
    AskWaitingPairsToSync(kA);
    EXPECT_EQ(syncs.Take().size(), step.asked_by_refresh ? 1u : 0u);
    SyncTask again(kA, kB, true);
    again.Run();
    EXPECT_EQ(log_.Count(fetch), fetched + 1);
    if (step.lands == nullptr) {
      EXPECT_EQ(again.dropped(), 1);
      quiet("after one more try");
    } else {
      EXPECT_EQ(again.dropped(), 0);
      EXPECT_EQ(again.result(), ERR_OK);
      EXPECT_EQ(Read(Root(kA) + file), step.lands);
    }
  }
  EXPECT_EQ(log_.Count("files wait, "), 1);
}

// Both devices edit a file, and A's copy is immutable: the conflict's steps (A's content moved
// aside to its conflict name, B's put at the path) both fail. The decision waits whole, like any
// step no judge names: no refresh asks for it again while nothing changed, and once the flag is
// gone both contents land, one under the conflict name.
TEST_F(SyncRunTest, AConflictOverAnImmutableFileWaitsWhole) {
  QV_IN_PRIVATE_MOUNT_NAMESPACE();
  test::LoopDisk disk(dir_.Sub("a.img"), Root(kA), 16);
  if (!disk.ok()) GTEST_SKIP() << disk.error();
  fs::remove(Root(kA) + "/lost+found");
  Write(Root(kB) + "/c.txt", "base");
  ASSERT_EQ(Scan(kB), ERR_OK);
  SyncTask first(kA, kB, true);
  first.Run();
  ASSERT_EQ(Read(Root(kA) + "/c.txt"), "base");
  ASSERT_EQ(Scan(kA), ERR_OK);
  Write(Root(kA) + "/c.txt", "edited on a");
  Write(Root(kB) + "/c.txt", "edited on b!");
  ASSERT_EQ(Scan(kA), ERR_OK);
  ASSERT_EQ(Scan(kB), ERR_OK);
  ASSERT_TRUE(test::SetImmutable(Root(kA) + "/c.txt", true)) << "no immutable flag here";
  std::shared_ptr<void> flag(nullptr,
                             [this](void*) { test::SetImmutable(Root(kA) + "/c.txt", false); });

  SyncFronter syncs;
  ASSERT_TRUE(syncs.ok());
  const int fetched = log_.Count("Get file: /c.txt");
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    SyncTask task(kA, kB, true);
    task.Run();
    EXPECT_GT(task.dropped(), 0);
    (void)syncs.Take();
    AskWaitingPairsToSync(kA);
    EXPECT_TRUE(syncs.Take().empty());
  }
  EXPECT_EQ(log_.Count("Get file: /c.txt"), fetched + 1);
  EXPECT_EQ(Read(Root(kA) + "/c.txt"), "edited on a");

  flag.reset();
  AskWaitingPairsToSync(kA);
  EXPECT_EQ(syncs.Take(), (std::vector<std::pair<int, int>>{{kA, kB}}));
  SyncTask again(kA, kB, true);
  again.Run();
  EXPECT_EQ(again.result(), ERR_OK);
  std::set<std::string> contents = {Read(Root(kA) + "/c.txt"),
                                    Read(Root(kA) + "/c.txt.conflict.1")};
  EXPECT_EQ(contents, (std::set<std::string>{"edited on a", "edited on b!"}));
}

// B removes a file, or changes only its mode, while A's copy is immutable: A's step fails with no
// content to fetch, and waits like any step no judge names rather than being tried at every
// refresh. The flag gone, the next refresh asks for the sync that makes it.
TEST_F(SyncRunTest, AChangeWithoutContentThatFailsWaitsLikeAFetch) {
  QV_IN_PRIVATE_MOUNT_NAMESPACE();
  test::LoopDisk disk(dir_.Sub("a.img"), Root(kA), 16);
  if (!disk.ok()) GTEST_SKIP() << disk.error();
  fs::remove(Root(kA) + "/lost+found");
  struct Case {
    const char* name;
    const char* file;
    std::function<void(const std::string&)> change;  // B's path
    std::function<bool(const std::string&)> made;    // A's path
  };
  const Case cases[] = {
      {"B removes it", "/removed.txt", [](const std::string& b) { fs::remove(b); },
       [](const std::string& a) { return !fs::exists(a); }},
      {"B changes its mode", "/mode.txt",
       [](const std::string& b) { ASSERT_EQ(chmod(b.c_str(), 0600), 0); },
       [](const std::string& a) {
         struct stat st;
         return stat(a.c_str(), &st) == 0 && (st.st_mode & 0777) == 0600;
       }},
  };
  SyncFronter syncs;
  ASSERT_TRUE(syncs.ok());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Write(Root(kB) + c.file, c.name);
    ASSERT_EQ(chmod((Root(kB) + c.file).c_str(), 0644), 0);
    ASSERT_EQ(Scan(kB), ERR_OK);
    SyncTask first(kA, kB, true);
    first.Run();
    ASSERT_EQ(Read(Root(kA) + c.file), c.name);
    ASSERT_EQ(Scan(kA), ERR_OK);
    ASSERT_TRUE(test::SetImmutable(Root(kA) + c.file, true)) << "no immutable flag here";
    std::shared_ptr<void> flag(nullptr,
                               [this, &c](void*) { test::SetImmutable(Root(kA) + c.file, false); });
    c.change(Root(kB) + c.file);
    ASSERT_EQ(Scan(kB), ERR_OK);
    for (int run = 1; run <= 2; ++run) {
      SCOPED_TRACE("run " + std::to_string(run));
      SyncTask task(kA, kB, true);
      task.Run();
      EXPECT_EQ(task.dropped(), 1);
      (void)syncs.Take();
      AskWaitingPairsToSync(kA);
      EXPECT_TRUE(syncs.Take().empty());
    }
    EXPECT_FALSE(c.made(Root(kA) + c.file));

    flag.reset();
    AskWaitingPairsToSync(kA);
    EXPECT_EQ(syncs.Take(), (std::vector<std::pair<int, int>>{{kA, kB}}));
    SyncTask again(kA, kB, true);
    again.Run();
    EXPECT_EQ(again.result(), ERR_OK);
    EXPECT_TRUE(c.made(Root(kA) + c.file));
  }
}

// A fetch that fails as a whole in the last batch of the run (the fetching side refuses the file's
// stream) leaves the file waiting: counted, so the pair does not read as in step, and asked for
// again at the next refresh, a failure of the fetch not being one of the landing.
TEST_F(SyncRunTest, AFileOfALastBatchThatFailedWaits) {
  Write(Root(kB) + "/x", "x");
  ASSERT_EQ(Scan(kB), ERR_OK);
  agent_.SetAllowPut([](int32_t tree_id, int32_t, const std::string&) { return tree_id != kA; });
  SyncFronter syncs;
  ASSERT_TRUE(syncs.ok());
  SyncTask task(kA, kB, true);
  task.Run();
  EXPECT_EQ(task.result(), ERR_GENERAL);
  EXPECT_EQ(task.dropped(), 1);
  EXPECT_EQ(WaitingOnA(), 1);
  (void)syncs.Take();
  AskWaitingPairsToSync(kA);
  EXPECT_EQ(syncs.Take(), (std::vector<std::pair<int, int>>{{kA, kB}}));

  agent_.SetAllowPut([](int32_t, int32_t, const std::string&) { return true; });
  SyncTask again(kA, kB, true);
  again.Run();
  EXPECT_EQ(again.result(), ERR_OK);
  EXPECT_EQ(Read(Root(kA) + "/x"), "x");
  EXPECT_EQ(WaitingOnA(), 0);
}

// A sync that writes into a tree whose folder was said not to be writable whole asks for a scan
// at once: what the fault waited for may have been what just landed, and the status ends with
// its cause rather than at the next refresh.
TEST_F(SyncRunTest, ASyncThatWritesIntoATreeSaidUnwritableAsksForAScan) {
  RefreshFronter refreshes;
  ASSERT_TRUE(refreshes.ok());
  (void)GetTreeManager()->SetTreeAccessFault(kA, ERR_PERMISSION_DENY);
  (void)refreshes.Take();
  Write(Root(kB) + "/landed", "landed");
  ASSERT_EQ(Scan(kB), ERR_OK);
  SyncTask task(kA, kB, true);
  task.Run();
  EXPECT_EQ(Read(Root(kA) + "/landed"), "landed");
  EXPECT_EQ(refreshes.Take(), std::vector<int>{kA});
  (void)GetTreeManager()->SetTreeAccessFault(kA, ERR_OK);
  // Nothing to write, or no fault: no scan is asked for.
  SyncTask idle(kA, kB, true);
  idle.Run();
  EXPECT_TRUE(refreshes.Take().empty());
}

// The sync that the run's own row writes ask for right after it ends finds both trees as the run
// left them: it compares nothing, and a manual sync still compares.
TEST_F(SyncRunTest, TheFollowUpOfASettledRunComparesNothing) {
  for (int i = 0; i < 20; ++i) Write(Root(kB) + "/f" + std::to_string(i), std::to_string(i));
  ASSERT_EQ(Scan(kB), ERR_OK);
  SyncTask first(kA, kB, false);
  first.Run();
  ASSERT_EQ(first.result(), ERR_OK);
  EXPECT_FALSE(first.skipped_compare());
  ASSERT_EQ(Read(Root(kA) + "/f7"), "7");
  const int compared = log_.Count("Vclock equal.");
  EXPECT_EQ(compared, 20);  // the statistics pass after the run

  SyncTask follow_up(kA, kB, false);
  follow_up.Run();
  EXPECT_EQ(follow_up.result(), ERR_OK);
  EXPECT_TRUE(follow_up.skipped_compare());
  EXPECT_EQ(log_.Count("Vclock equal."), compared);
  EXPECT_NE(LastSync(), TableSync::LAST_SYNC_NONE);

  SyncTask manual(kA, kB, true);
  manual.Run();
  EXPECT_EQ(manual.result(), ERR_OK);
  EXPECT_FALSE(manual.skipped_compare());
  EXPECT_EQ(log_.Count("Vclock equal."), compared + 40);
}

// Whatever changed after a run that left the pair settled, the next sync compares again and
// carries the change over.
TEST_F(SyncRunTest, AChangeAfterASettledRunIsStillSynced) {
  struct Case {
    const char* name;
    std::function<void(SyncRunTest*)> change;
    std::function<void(SyncRunTest*)> check;  // after the sync that follows the change
  };
  const Case cases[] = {
      {"a file changed on the remote tree",
       [](SyncRunTest* t) {
         Write(t->Root(kB) + "/r", "remote, second");
         ASSERT_EQ(t->Scan(kB), ERR_OK);
       },
       [](SyncRunTest* t) { EXPECT_EQ(Read(t->Root(kA) + "/r"), "remote, second"); }},
      {"a file written on the local tree",
       [](SyncRunTest* t) {
         Write(t->Root(kA) + "/l", "local");
         ASSERT_EQ(t->Scan(kA), ERR_OK);
       },
       [](SyncRunTest* t) { EXPECT_EQ(Read(t->Root(kB) + "/l"), "local"); }},
      {"the selective-sync list replaced",
       [](SyncRunTest*) { ASSERT_EQ(SyncList::AddSyncList(kA, SYNC_LIST_NULL), ERR_OK); },
       [](SyncRunTest*) {}},
      {"the sync's permission changed",
       [](SyncRunTest*) {
         ContentValues v;
         v.Put(TableSync::COLUMN_PERM, static_cast<int32_t>(TableSync::PERM_RDONLY));
         ASSERT_EQ(GetContentResolver()->Update(TableSync::URI, v, "%s = %d", TableSync::COLUMN_ID,
                                                kSync),
                   1);
       },
       [](SyncRunTest*) {
         ContentValues v;
         v.Put(TableSync::COLUMN_PERM, static_cast<int32_t>(TableSync::PERM_RDWR));
         ASSERT_EQ(GetContentResolver()->Update(TableSync::URI, v, "%s = %d", TableSync::COLUMN_ID,
                                                kSync),
                   1);
       }},
      // Last: the pair stays unsettled afterwards.
      {"a local row deleted",
       [](SyncRunTest* t) {
         ASSERT_EQ(
             GetContentResolver()->Delete(t->FileUri(kA), "%s = '/gone'", TableFile::COLUMN_PATH),
             1);
       },
       // The file is still there without a row: the path is decided again and held back.
       [](SyncRunTest* t) { EXPECT_EQ(t->log_.Count("file(/gone) is not consistent"), 1); }},
  };
  Write(Root(kB) + "/r", "remote");
  Write(Root(kB) + "/gone", "g");
  ASSERT_EQ(Scan(kB), ERR_OK);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Settle the pair: a run, then its follow-up that compares nothing.
    SyncTask settle(kA, kB, false);
    settle.Run();
    SyncTask follow_up(kA, kB, false);
    follow_up.Run();
    ASSERT_TRUE(follow_up.skipped_compare());

    ASSERT_NO_FATAL_FAILURE(c.change(this));
    const int compared = log_.Count("Vclock equal.");
    SyncTask next(kA, kB, false);
    next.Run();
    EXPECT_FALSE(next.skipped_compare());
    EXPECT_GT(log_.Count("Vclock equal."), compared);
    c.check(this);
  }
}

// A change the peer makes while a run fetches is not lost: the run's own final comparison or the
// sync after it carries it over.
TEST_F(SyncRunTest, AChangeDuringTheRunIsCarriedOverByTheNextSync) {
  for (int i = 0; i < 1100; ++i) Write(Root(kB) + "/n" + std::to_string(i), std::to_string(i));
  ASSERT_EQ(Scan(kB), ERR_OK);
  // While the first fetched batch is applied, the serving tree gains a file and changes one.
  BatchHook hook([&](int n) {
    if (n != 1) return;
    Write(Root(kB) + "/during", "written during the run");
    Write(Root(kB) + "/n1050", "changed during the run");
    ASSERT_EQ(Scan(kB), ERR_OK);
  });
  ASSERT_TRUE(GetContentResolver()->RegisterContentObserver(FileUri(kA), false, &hook));
  SyncTask first(kA, kB, false);
  first.Run();
  ASSERT_TRUE(GetContentResolver()->UnregisterContentObserver(FileUri(kA), &hook));
  ASSERT_GE(hook.count(), 1);
  SyncTask next(kA, kB, false);
  next.Run();
  EXPECT_FALSE(next.skipped_compare());
  EXPECT_EQ(next.result(), ERR_OK);
  EXPECT_EQ(Read(Root(kA) + "/during"), "written during the run");
  EXPECT_EQ(Read(Root(kA) + "/n1050"), "changed during the run");
  EXPECT_EQ(Read(Root(kA) + "/n3"), "3");
  // Now nothing is left to do: the sync after it compares nothing.
  SyncTask settled(kA, kB, false);
  settled.Run();
  EXPECT_TRUE(settled.skipped_compare());
}

// A decision that waits for the scan of a local file changed since is met again at every sync
// pass until that scan runs: why it waits is said once per file, whether the decision was pulled
// or came in a push, and said again once the file's row has changed and it still waits.
TEST_F(SyncRunTest, ADecisionWaitingForTheScanIsSaidOncePerFile) {
  const struct {
    const char* path;
    bool pulled;  // else pushed by B
  } cases[] = {{"/pulled", true}, {"/pushed", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string path = c.path;
    const std::string line =
        "SyncTask(path = (" + path + ")) not applied: the local file changed since the last scan";
    Write(Root(kB) + path, "from b");
    ASSERT_EQ(Scan(kB), ERR_OK);
    SyncTask(kA, kB, true).Run();
    ASSERT_EQ(Read(Root(kA) + path), "from b");
    ASSERT_EQ(Scan(kA), ERR_OK);
    // B deletes the file; A edits it and its scan does not run.
    fs::remove(Root(kB) + path);
    ASSERT_EQ(Scan(kB), ERR_OK);
    Write(Root(kA) + path, "edited on a, not scanned");
    for (int pass = 0; pass < 3; ++pass) {
      SyncTask task(c.pulled ? kA : kB, c.pulled ? kB : kA, true);
      task.Run();
    }
    EXPECT_EQ(log_.Count(line), 1);
    EXPECT_EQ(Read(Root(kA) + path), "edited on a, not scanned");
    if (!c.pulled) continue;
    // The scan records the edit, which now stands against B's deletion; edited again since, the
    // file still waits, and that is said once more.
    ASSERT_EQ(Scan(kA), ERR_OK);
    Write(Root(kA) + path, "edited again");
    for (int pass = 0; pass < 2; ++pass) SyncTask(kA, kB, true).Run();
    EXPECT_EQ(log_.Count(line), 2);
    EXPECT_EQ(Read(Root(kA) + path), "edited again");
  }
}

// A's folder joins its sync by content, as a new tree (a new identity of its device) whose first
// scan knew nothing of B's rows yet, while B holds a deletion and an edit that B's scan has not
// recorded. The new tree takes B's versions for the files it found equal to B's; B takes them back
// for its changed files too, by its own pull or by the new tree's push, and B's scan then records
// its changes on top of them: the deletion stays, the edit keeps its path, no conflict copy.
class JoinAgainTest : public SyncRunTest {
 protected:
  static constexpr int kC = 3;  // A's folder as the new tree

  static void SetTreeStatus(int tree_id, int32_t status) {
    ContentValues v;
    v.Put(TableTree::COLUMN_STATUS, status);
    ASSERT_EQ(
        GetContentResolver()->Update(TableTree::URI, v, "%s = %d", TableTree::COLUMN_ID, tree_id),
        1);
  }
  static void SyncPair(int local, int remote) {
    SyncTask task(local, remote, true);
    task.Run();
  }
  // A's folder holds "/keep", "/deleted" and "/edited", in step with B's.
  void ThreeFilesInStep() {
    Write(Root(kA) + "/keep", "kept");
    Write(Root(kA) + "/deleted", "to be deleted on B");
    Write(Root(kA) + "/edited", "to be edited on B");
    ASSERT_EQ(Scan(kA), ERR_OK);
    SyncPair(kB, kA);
    ASSERT_EQ(Scan(kB), ERR_OK);
    ASSERT_EQ(Tree(Root(kA)), Tree(Root(kB)));
  }
  // B and the new tree sync both ways, each scanned after, until settled.
  void SyncUntilSettled() {
    for (int round = 0; round < 2; ++round) {
      SyncPair(kB, kC);
      SyncPair(kC, kB);
      ASSERT_EQ(Scan(kC), ERR_OK);
      ASSERT_EQ(Scan(kB), ERR_OK);
    }
  }
  // A's tree goes with its device's store; its folder joins the sync again as the new tree kC.
  void JoinAsNewTree() {
    ASSERT_NO_FATAL_FAILURE(SetTreeStatus(kA, TableTree::STATUS_REMOVE));
    roots_[kC] = Root(kA);
    ASSERT_NO_FATAL_FAILURE(InsertTree(kC, kSync, 0, TableTree::BACKUP_NONE, Root(kA), true));
    ASSERT_EQ(SyncList::AddSyncList(kC, SYNC_LIST_NULL), ERR_OK);
    agent_.AddTree(TreeUuid(kC), kC, kSync, Root(kA));
  }
};

class JoinByContentTest : public JoinAgainTest, public ::testing::WithParamInterface<bool> {};

TEST_P(JoinByContentTest, NoChangeTheOtherTreeHasNotScannedIsUndone) {
  const bool b_pulls = GetParam();
  const std::string a = Root(kA);
  const std::string b = Root(kB);
  ASSERT_NO_FATAL_FAILURE(ThreeFilesInStep());

  ASSERT_NO_FATAL_FAILURE(JoinAsNewTree());

  // B changes two files; its scan does not run yet.
  fs::remove(b + "/deleted");
  Write(b + "/edited", "B's edit");

  // The new tree's first scan, before its store knew B's tree.
  ASSERT_NO_FATAL_FAILURE(SetTreeStatus(kB, TableTree::STATUS_VCLOCK));
  ASSERT_EQ(Scan(kC), ERR_OK);
  ASSERT_NO_FATAL_FAILURE(SetTreeStatus(kB, TableTree::STATUS_NORMAL));
  ASSERT_EQ(log_.Count("a version known"), 0) << "the first scan knew B's rows";

  // The new tree takes B's versions; they reach B while B's changes are still unrecorded.
  SyncPair(kC, kB);
  if (b_pulls) {
    SyncPair(kB, kC);
  } else {
    SyncPair(kC, kB);
  }
  EXPECT_EQ(Read(b + "/edited"), "B's edit");
  EXPECT_FALSE(fs::exists(b + "/deleted"));

  // B's scan records its changes; the pair then syncs both ways until settled.
  ASSERT_EQ(Scan(kB), ERR_OK);
  ASSERT_NO_FATAL_FAILURE(SyncUntilSettled());
  const std::map<std::string, std::string> expected = {{"/keep", "kept"}, {"/edited", "B's edit"}};
  EXPECT_EQ(Tree(a), expected);
  EXPECT_EQ(Tree(b), expected);
}

INSTANTIATE_TEST_SUITE_P(VersionReachesB, JoinByContentTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "ByItsPull" : "ByAPush");
                         });

// The new tree's first scan ends while B's sync with it runs: B's first comparison found no row of
// the new tree and offered it B's files, B's two changed files among them, which then wait for
// B's scan; the comparison that ends the run finds the new tree's versions of them. That wait is
// for B's own scan, which is not asked for at once: had it run before B took those versions, B's
// changes would stand against them, the deletion fetched back and the edit moved aside.
TEST_F(JoinAgainTest, ANewTreeScannedWhileBSyncsWithItUndoesNothingBHasNotScanned) {
  const std::string a = Root(kA);
  const std::string b = Root(kB);
  ASSERT_NO_FATAL_FAILURE(ThreeFilesInStep());

  // The new tree's scan runs first while the folder holds only what A added since; the sync's
  // files come back into it (its scan not yet done) while B fetches that file.
  const std::string aside = dir_.Sub("aside");
  fs::rename(a, aside);
  fs::create_directories(a);
  Write(a + "/new on A", "added on A");
  ASSERT_NO_FATAL_FAILURE(JoinAsNewTree());
  ASSERT_EQ(Scan(kC), ERR_OK);
  fs::remove(b + "/deleted");
  Write(b + "/edited", "B's edit");
  BatchHook hook([&](int n) {
    if (n != 1) return;
    for (const char* name : {"/keep", "/deleted", "/edited"}) fs::rename(aside + name, a + name);
    ASSERT_EQ(Scan(kC), ERR_OK);
  });
  ASSERT_TRUE(GetContentResolver()->RegisterContentObserver(FileUri(kB), false, &hook));
  SyncTask first(kB, kC, true);
  first.Run();
  ASSERT_TRUE(GetContentResolver()->UnregisterContentObserver(FileUri(kB), &hook));
  ASSERT_GE(hook.count(), 1);
  ASSERT_EQ(log_.Count("file(" + b + "/edited) is not consistent"), 1);
  // A scan the wait asks for runs before the sync the run asks for.
  if (log_.Count("files waiting: the folder is scanned") > 0) ASSERT_EQ(Scan(kB), ERR_OK);
  // The syncs the runs ask for, each way, come before B's own scan does.
  for (int round = 0; round < 2; ++round) {
    SyncPair(kB, kC);
    SyncPair(kC, kB);
  }
  ASSERT_EQ(Scan(kB), ERR_OK);
  ASSERT_NO_FATAL_FAILURE(SyncUntilSettled());
  const std::map<std::string, std::string> expected = {
      {"/keep", "kept"}, {"/edited", "B's edit"}, {"/new on A", "added on A"}};
  EXPECT_EQ(Tree(a), expected);
  EXPECT_EQ(Tree(b), expected);
}

// Another folder put at A's path in place of A's folder, while B edits, deletes and adds files
// that A's scan has not seen: a restore of a backup stopped part-way (times kept), a copy made anew
// (new times), or only the tree's folders made again. A folder that holds the tree's files joins
// by content: what it lacks is fetched, never deleted on B; a file of the content A recorded keeps
// A's version, so B's edits and deletions stand; no conflict copy is made. Folders alone make no
// folder the tree's: A does no work until its folder is back. Either way the folder then at the
// path is A's, and a file the user deletes in it is deleted on B.
class FolderInPlaceTest : public SyncRunTest {
 protected:
  // Copies the files of from (in path order, the first `files` of them) and every folder into to.
  static void CopyTree(const std::string& from, const std::string& to, size_t files,
                       bool keep_times) {
    std::vector<fs::path> paths;
    for (const auto& entry : fs::recursive_directory_iterator(from)) paths.push_back(entry.path());
    std::sort(paths.begin(), paths.end());
    ASSERT_TRUE(fs::create_directory(to));
    size_t copied = 0;
    for (const fs::path& path : paths) {
      const fs::path target = fs::path(to) / fs::relative(path, from);
      if (fs::is_directory(path)) {
        fs::create_directories(target);
        continue;
      }
      if (copied++ >= files) continue;
      fs::copy_file(path, target);
      const auto time = fs::last_write_time(path);
      fs::last_write_time(target, keep_times ? time : time + std::chrono::seconds(5));
    }
  }
  void SyncRounds() {
    for (int round = 0; round < 3; ++round) {
      SyncTask(kA, kB, true).Run();
      SyncTask(kB, kA, true).Run();
      ASSERT_EQ(Scan(kB), ERR_OK);
      (void)Scan(kA);
    }
  }
};

TEST_F(FolderInPlaceTest, OnlyTheRecordedFolderDeletes) {
  const struct {
    const char* name;
    size_t files;  // of the 12, in path order
    bool keep_times;
    bool taken;
    bool deleted;  // the folder deleted rather than moved: its inode may come back at the path
  } cases[] = {
      {"a restore stopped at 60 %, times kept", 7, true, true, false},
      {"a copy made anew, new times", 12, false, true, false},
      {"only the tree's folders made again", 0, true, false, false},
      {"the folder deleted, and a restore stopped at 60 % in its place", 7, true, true, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string a = Root(kA);
    const std::string b = Root(kB);
    // A photo library: a folder per year and month, one file in each month. What a case before
    // left is deleted first, as a user would.
    for (const std::string& dir : {a, b}) {
      for (const auto& entry : fs::directory_iterator(dir)) fs::remove_all(entry.path());
    }
    std::vector<std::string> files;
    for (int year = 1; year <= 3; ++year) {
      for (int month = 1; month <= 4; ++month) {
        files.push_back("/y" + std::to_string(n) + std::to_string(year) + "/m" +
                        std::to_string(month) + "/photo");
        Write(a + files.back(), "photo " + files.back());
      }
    }
    ++n;
    ASSERT_EQ(Scan(kA), ERR_OK);
    ASSERT_NO_FATAL_FAILURE(SyncRounds());
    ASSERT_EQ(Tree(a), Tree(b));
    const std::string real = a + ".real";
    fs::remove_all(real);
    struct stat before;
    ASSERT_EQ(stat(a.c_str(), &before), 0);
    const ino_t real_ino = before.st_ino;
    if (c.deleted) {
      fs::copy(a, real, fs::copy_options::recursive);
      for (const std::string& path : files) {
        fs::last_write_time(real + path, fs::last_write_time(a + path));
      }
      fs::remove_all(a);
    } else {
      fs::rename(a, real);
    }

    // B edits and deletes one file the copy holds and one it lacks, and adds one.
    std::map<std::string, std::string> expected = Tree(b);
    for (const std::string& path : {files[1], files[11]}) {
      Write(b + path, "B's edit of " + path);
      expected[path] = "B's edit of " + path;
    }
    for (const std::string& path : {files[2], files[10]}) {
      fs::remove(b + path);
      expected.erase(path);
    }
    Write(b + files[0] + ".new", "B's new file");
    expected[files[0] + ".new"] = "B's new file";
    ASSERT_EQ(Scan(kB), ERR_OK);

    ASSERT_NO_FATAL_FAILURE(CopyTree(real, a, c.files, c.keep_times));
    if (c.deleted) {
      struct stat st;
      ASSERT_EQ(stat(a.c_str(), &st), 0);
      RecordProperty("inode_came_back", std::to_string(st.st_ino == real_ino));
    }
    const int taken_before = log_.Count("taken as the tree's folder");
    EXPECT_EQ(Scan(kA), c.taken ? ERR_OK : ERR_FOLDER_NOT_MOUNTED);
    ASSERT_NO_FATAL_FAILURE(SyncRounds());
    EXPECT_EQ(log_.Count("taken as the tree's folder") - taken_before, c.taken ? 1 : 0);
    if (!c.taken) {
      // B keeps everything; the real folder put back, the two meet.
      EXPECT_EQ(Tree(b), expected);
      fs::remove_all(a);
      fs::rename(real, a);
      ASSERT_NO_FATAL_FAILURE(SyncRounds());
    }
    EXPECT_EQ(Tree(b), expected);
    EXPECT_EQ(Tree(a), expected);

    // The folder at the path is A's now: what the user deletes in it is deleted on B.
    fs::remove(a + files[5]);
    ASSERT_EQ(Scan(kA), ERR_OK);
    ASSERT_NO_FATAL_FAILURE(SyncRounds());
    expected.erase(files[5]);
    EXPECT_EQ(Tree(b), expected);
    EXPECT_EQ(Tree(a), expected);
    fs::remove_all(real);
  }
}

// B deletes a folder that on A is a disk of its own, or a folder holding one. A removes what the
// disk holds, as asked, but the folder where the disk is mounted cannot go: it stays, said once,
// and becomes A's own folder again, so that B gets it back (empty) and the two read in step, with
// no failure tried again at every sync.
TEST_F(SyncRunTest, AFolderThatIsAMountPointDeletedElsewhereSettles) {
  struct Case {
    const char* name;
    const char* deleted;  // what B deletes
    const char* mount;    // the folder that is a disk of its own on A
  };
  const Case cases[] = {
      {"the mount point itself", "/m1", "/m1"},
      {"a folder holding a mount point", "/top", "/top/m2"},
  };
  // The disks stay for the whole test, as a user's disks do.
  std::vector<std::unique_ptr<test::SmallDisk>> disks;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string deleted = c.deleted;
    const std::string mount = c.mount;
    disks.push_back(std::make_unique<test::SmallDisk>(Root(kA) + mount, 1));
    if (!disks.back()->ok()) GTEST_SKIP() << "no tmpfs (not root)";
    Write(Root(kA) + mount + "/one", "one");
    Write(Root(kA) + mount + "/d/two", "two");
    if (deleted != mount) Write(Root(kA) + deleted + "/beside", "beside");
    ASSERT_EQ(Scan(kA), ERR_OK);
    for (int round = 0; round < 2; ++round) {
      SyncTask first(kA, kB, true);
      first.Run();
      ASSERT_EQ(first.result(), ERR_OK);
      ASSERT_EQ(Scan(kB), ERR_OK);
    }
    ASSERT_EQ(Read(Root(kB) + mount + "/d/two"), "two");

    fs::remove_all(Root(kB) + deleted);
    ASSERT_EQ(Scan(kB), ERR_OK);
    // On A only the folders down to the disk stay, empty.
    std::map<std::string, std::string> stays;
    if (mount != deleted) stays[mount.substr(deleted.size())] = "<dir>";
    const int said_before = log_.Count(") is a mount point");
    const int failed_before = log_.Count("Delete Dir(");
    for (int run = 1; run <= 3; ++run) {
      SCOPED_TRACE("run " + std::to_string(run));
      SyncTask task(kA, kB, true);
      task.Run();
      EXPECT_EQ(task.result(), ERR_OK);
      EXPECT_EQ(task.dropped(), 0);
      EXPECT_EQ(Tree(Root(kA) + deleted), stays);
      EXPECT_TRUE(fs::is_directory(Root(kA) + mount));
      ASSERT_EQ(Scan(kA), ERR_OK);
      ASSERT_EQ(Scan(kB), ERR_OK);
    }
    EXPECT_EQ(log_.Count(") is a mount point") - said_before, 1);
    EXPECT_EQ(log_.Count("Delete Dir(") - failed_before, 0);
    // B got the folder back, as A holds it, and neither differs from the other.
    EXPECT_EQ(Tree(Root(kB)), Tree(Root(kA)));
    EXPECT_TRUE(fs::is_directory(Root(kB) + mount));
    SyncTask again(kA, kB, true);
    again.Run();
    EXPECT_EQ(again.dropped(), 0);
    const CountsOnA counts = CountOnA();
    EXPECT_EQ(counts.tree.num_file_to_download, 0);
    EXPECT_EQ(counts.pair.static_num_file_to_upload, 0);
  }
}

// A folder of A on a disk whose file system refuses some names (vfat, or NTFS kept to the names
// Windows takes, refuses ':'): B's file of such a name is fetched once, the move into place
// refused, and then it waits for that, counted and said once, not fetched again while the folder
// stays on that file system. The disk unmounted, the folder is on another file system: the next
// refresh asks for the pair, and the file lands.
TEST_F(SyncRunTest, ANameTheFileSystemRefusesWaitsNamedOnce) {
  const std::string image = dir_.Sub("fat.img");
  const std::string fat = Root(kA) + "/fat";
  ASSERT_EQ(mkdir(fat.c_str(), 0755), 0);
  // What the folder under the disk holds: the tree's file, so that with the disk taken off the
  // folder is the tree's again rather than a mount point waiting for its disk.
  Write(fat + "/kept", "kept");
  // The kernel's vfat where it has one; otherwise ntfs-3g, in user space, with the same refusals.
  const std::string vfat = "mkfs.vfat -C " + image +
                           " 4096 >/dev/null 2>&1 && mount -t vfat -o loop " + image + " " + fat +
                           " >/dev/null 2>&1";
  const std::string ntfs =
      "rm -f " + image + " && truncate -s 16M " + image + " && mkntfs -F -q -f " + image +
      " >/dev/null 2>&1 && ntfs-3g -o windows_names " + image + " " + fat + " >/dev/null 2>&1";
  if (std::system(vfat.c_str()) != 0 && std::system(ntfs.c_str()) != 0) {
    GTEST_SKIP() << "no disk that refuses names can be made and mounted here (mkfs.vfat and the "
                    "kernel's vfat, or ntfs-3g and FUSE)";
  }
  const std::shared_ptr<void> unmount(nullptr, [fat](void*) { umount2(fat.c_str(), MNT_DETACH); });
  Write(Root(kB) + "/fat/kept", "kept");
  ASSERT_EQ(Scan(kB), ERR_OK);
  {
    SyncTask first(kA, kB, true);
    first.Run();
    ASSERT_EQ(first.result(), ERR_OK);
  }
  ASSERT_EQ(Read(fat + "/kept"), "kept");
  ASSERT_EQ(Scan(kA), ERR_OK);
  Write(Root(kB) + "/fat/a:b", "refused");
  ASSERT_EQ(Scan(kB), ERR_OK);
  SyncFronter syncs;
  ASSERT_TRUE(syncs.ok());
  for (int run = 1; run <= 3; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    SyncTask task(kA, kB, true);
    task.Run();
    EXPECT_EQ(task.dropped(), 1);
    TreeStatus tree;
    (void)GetTreeManager()->QueryTreeStatus(kA, &tree);
    EXPECT_EQ(tree.num_file_to_download, 1);
    (void)syncs.Take();
    AskWaitingPairsToSync(kA);  // what each refresh of the tree does at its end
    EXPECT_TRUE(syncs.Take().empty());
  }
  EXPECT_EQ(log_.Count("Get file: /fat/a:b"), 1);
  EXPECT_EQ(log_.Count("(" + fat + "/a:b) cannot exist here: its file system refuses the name"), 1);

  // The disk taken off: the folder under it holds the tree's file, and the scan takes it back as
  // the tree's; the name is no longer refused there.
  umount2(fat.c_str(), MNT_DETACH);
  ASSERT_EQ(Scan(kA), ERR_OK);
  (void)syncs.Take();
  AskWaitingPairsToSync(kA);
  EXPECT_EQ(syncs.Take(), (std::vector<std::pair<int, int>>{{kA, kB}}));
  SyncTask again(kA, kB, true);
  again.Run();
  EXPECT_EQ(again.dropped(), 0);
  EXPECT_EQ(Read(fat + "/a:b"), "refused");
}

// A's tree lies deep, B's shallow: B's paths may be longer on A than A's system takes (PATH_MAX,
// its terminating NUL included), either at the path itself or only where the file is fetched to
// first, the download folder inside the root. Written beneath open folders such a file or folder
// could be made, but nothing that reaches it by its path (the scan, the user's programs) would
// ever see it again. It waits unfetched, counts as waiting, is named once, and no refresh asks for
// the pair again while A's root stays where it is; the root moved to a shorter path, all of it
// lands. What just fits lands at once.
class DeepRootTest : public SyncRunTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(SyncRunTest::SetUp());
    std::string deep = dir_.Sub("deep");
    while (deep.size() < 845)
      deep += "/" + std::string(std::min<size_t>(845 - deep.size(), 99), 'r');
    fs::create_directories(deep);
    ASSERT_NO_FATAL_FAILURE(MoveRoot(kA, deep));
  }

  // What the core's SetTreeRoot does: the tree takes the folder, and its rows are those of a scan
  // of it.
  void MoveRoot(int id, const std::string& root) {
    std::unique_ptr<qv::Tree> tree = qv::Tree::GetByIdWhereStatusNormal(id);
    ASSERT_NE(tree, nullptr);
    ASSERT_EQ(tree->SetRoot(root), ERR_OK);
    (void)GetContentResolver()->Delete(FileUri(id), nullptr);
    roots_[id] = root;
    agent_.AddTree(TreeUuid(id), id, kSync, root);
    ASSERT_EQ(Scan(id), ERR_OK);
  }

  // A path beneath the folder top of exactly length bytes, ending in the name last.
  static std::string PathOf(const std::string& top, size_t length, const std::string& last) {
    std::string rel = "/" + top;
    while (rel.size() + 1 + last.size() < length) {
      const size_t left = length - rel.size() - 1 - last.size();
      // No folder name so short that the one after it would need to be empty.
      rel += "/" + std::string(left > 120 ? 100 : left - 1, 'd');
    }
    return rel + "/" + last;
  }
};

// What a fetch left in the download folder deeper than the longest path the system takes (a file
// of such a path was fetched once, before it was judged) goes with the folder at the end of the
// next run, instead of failing the folder's removal at every run after.
TEST_F(DeepRootTest, ALeftoverDeeperThanTheSystemTakesGoesWithTheDownloadFolder) {
  Write(Root(kB) + "/f", "f");
  ASSERT_EQ(Scan(kB), ERR_OK);
  {
    SyncTask first(kA, kB, true);
    first.Run();
    ASSERT_EQ(first.result(), ERR_OK);
  }
  int fd = open(Root(kA).c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  size_t depth = Root(kA).size();
  for (const std::string name = std::string(200, 'l'); depth < PATH_MAX + 400;
       depth += 1 + name.size()) {
    const std::string next = depth == Root(kA).size() ? std::string(".qvtm") : name;
    ASSERT_EQ(mkdirat(fd, next.c_str(), 0755), 0);
    const int below = openat(fd, next.c_str(), O_RDONLY | O_DIRECTORY);
    close(fd);
    fd = below;
    ASSERT_GE(fd, 0);
  }
  const int file = openat(fd, "partial", O_WRONLY | O_CREAT, 0644);
  EXPECT_GE(file, 0);
  close(file);
  close(fd);
  Write(Root(kB) + "/g", "g");
  ASSERT_EQ(Scan(kB), ERR_OK);
  SyncTask task(kA, kB, true);
  task.Run();
  EXPECT_EQ(task.result(), ERR_OK);
  EXPECT_EQ(Read(Root(kA) + "/g"), "g");
  EXPECT_EQ(log_.Count("Delete tmp dir("), 0);
  EXPECT_FALSE(fs::exists(Root(kA) + "/.qvtm"));
}

// The same paths pushed to A by B's own sync: what cannot exist on A is not put there, counts as
// waiting, and is named once, however often B pushes it.
TEST_F(DeepRootTest, APushedPathLongerThanThisDeviceTakesWaitsNamedOnce) {
  const std::string file = PathOf("pushed", PATH_MAX - Root(kA).size(), "f");
  const std::string folder = PathOf("made", PATH_MAX - Root(kA).size(), "e");
  Write(Root(kB) + file, "pushed");
  fs::create_directories(Root(kB) + folder);
  ASSERT_EQ(Scan(kB), ERR_OK);
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    SyncTask task(kB, kA, true);
    task.Run();
    for (const std::string& rel : {file, folder}) {
      EXPECT_EQ(GetContentResolver()->QueryInt32(FileUri(kA), "COUNT(*)", -1, "%s = '%s'",
                                                 TableFile::COLUMN_PATH, rel.c_str()),
                0);
    }
    TreeStatus tree;
    (void)GetTreeManager()->QueryTreeStatus(kA, &tree);
    EXPECT_GE(tree.num_file_to_download, 1);
  }
  for (const std::string& rel : {file, folder}) {
    EXPECT_EQ(log_.Count("(" + Root(kA) + rel + ") cannot exist here"), 1);
  }
  EXPECT_EQ(log_.Count("FileSha1("), 0);
}

TEST_F(DeepRootTest, APathLongerThanThisDeviceTakesWaitsUntilTheRootAllowsIt) {
  // The longest path the system takes, and the copy in the download folder's length over it.
  constexpr size_t kLongest = PATH_MAX - 1;
  const size_t root = Root(kA).size();
  const size_t download = std::string("/.qvtm").size();
  struct Case {
    const char* name;
    std::string rel;
    bool folder;
    bool waits;
  };
  const Case cases[] = {
      {"its copy in the download folder just fits", PathOf("fits", kLongest - root - download, "f"),
       false, false},
      {"only its copy in the download folder is too long",
       PathOf("copy", kLongest - root - download + 1, "f"), false, true},
      {"the file's own path is too long", PathOf("file", kLongest - root + 1, "f"), false, true},
      {"a folder's path is too long", PathOf("folder", kLongest - root + 1, "e"), true, true},
  };
  int waiting = 0;
  for (const Case& c : cases) {
    if (c.folder) {
      fs::create_directories(Root(kB) + c.rel);
    } else {
      Write(Root(kB) + c.rel, std::string("content of ") + c.name);
    }
    waiting += c.waits ? 1 : 0;
  }
  ASSERT_EQ(Scan(kB), ERR_OK);
  SyncFronter syncs;
  ASSERT_TRUE(syncs.ok());
  for (int run = 1; run <= 3; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    SyncTask task(kA, kB, true);
    task.Run();
    EXPECT_EQ(task.dropped(), waiting);
    EXPECT_EQ(WaitingOnA(), waiting);
    (void)syncs.Take();
    AskWaitingPairsToSync(kA);  // what each refresh of the tree does at its end
    EXPECT_TRUE(syncs.Take().empty());
    EXPECT_EQ(log_.Count("Delete tmp dir("), 0);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(log_.Count("Get file: " + c.rel), c.waits || c.folder ? 0 : 1);
    EXPECT_EQ(log_.Count("(" + Root(kA) + c.rel + ") cannot exist here"), c.waits ? 1 : 0);
    if (!c.waits) EXPECT_EQ(Read(Root(kA) + c.rel), std::string("content of ") + c.name);
  }

  // A's root moved to a shorter path: everything lands, and nothing waits.
  const std::string shorter = dir_.Sub("short");
  ASSERT_EQ(mkdir(shorter.c_str(), 0755), 0);
  ASSERT_NO_FATAL_FAILURE(MoveRoot(kA, shorter));
  SyncTask task(kA, kB, true);
  task.Run();
  EXPECT_EQ(task.result(), ERR_OK);
  EXPECT_EQ(task.dropped(), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.folder) {
      EXPECT_TRUE(fs::is_directory(shorter + c.rel));
    } else {
      EXPECT_EQ(Read(shorter + c.rel), std::string("content of ") + c.name);
    }
  }
  TreeStatus tree;
  (void)GetTreeManager()->QueryTreeStatus(kA, &tree);
  EXPECT_EQ(tree.num_file_to_download, 0);
}

// A's /sub is a disk of its own, as A's scan recorded it: a folder of a tmpfs bound onto it.
// Unbound, its disk is away and /sub shows the empty mount point on A's root disk; bound again,
// the same disk is back.
class SyncIntoAMountTest : public SyncRunTest {
 public:
  void SetUp() override {
    SyncRunTest::SetUp();
    disk_ = std::make_unique<test::SmallDisk>(dir_.Sub("disk"), 16);
    if (!disk_->ok()) GTEST_SKIP() << "no tmpfs (not root)";
    ASSERT_EQ(mkdir(OnDisk("").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((Root(kA) + "/sub").c_str(), 0755), 0);
    ASSERT_NO_FATAL_FAILURE(Bind(true));
  }
  void TearDown() override {
    if (bound_) EXPECT_EQ(umount2((Root(kA) + "/sub").c_str(), MNT_DETACH), 0);
    // The folders said to wait belong to this store: the next test's tree reuses the id.
    ReportFoldersWaitingForDisk(kA, TreeUuid(kA), Root(kA), {});
    SyncRunTest::TearDown();
    disk_.reset();
  }

  // Where a path below A's /sub lies on the disk itself.
  std::string OnDisk(const std::string& rel) { return dir_.Sub("disk") + "/content" + rel; }
  // The disk mounted on A's /sub (true), or taken away.
  void Bind(bool on) {
    const std::string sub = Root(kA) + "/sub";
    ASSERT_EQ(on ? mount(OnDisk("").c_str(), sub.c_str(), nullptr, MS_BIND, nullptr)
                 : umount2(sub.c_str(), MNT_DETACH),
              0);
    bound_ = on;
  }
  // What A's tree shows at /sub (the mount point itself while the disk is away), by path.
  std::vector<std::string> ShownAtSub() {
    std::vector<std::string> paths;
    for (const auto& [path, content] : Tree(Root(kA) + "/sub")) paths.push_back(path);
    return paths;
  }
  static err_t TreeRc() {
    TreeStatus tree;
    return GetTreeManager()->QueryTreeStatus(kA, &tree);
  }

  std::unique_ptr<test::SmallDisk> disk_;
  std::atomic<bool> bound_{false};
};

// The disk goes while B's files for /sub are being fetched, after their pulls were decided and
// judged with the disk there: they do not land in the mount point, they wait for the disk with
// that cause (not fetched again while it stands) and are counted; the rest of the run lands. The
// disk back, the look at the cause says so at once, and the next sync lands them on the disk.
TEST_F(SyncIntoAMountTest, AFetchedFileWhoseDiskWentBeforeItLandsWaits) {
  Write(Root(kB) + "/sub/kept", "kept");
  ASSERT_EQ(Scan(kB), ERR_OK);
  ASSERT_EQ(Scan(kA), ERR_OK);
  SyncTask first(kA, kB, true);
  first.Run();
  ASSERT_EQ(first.result(), ERR_OK);
  ASSERT_EQ(Read(OnDisk("/kept")), "kept");
  ASSERT_EQ(Scan(kA), ERR_OK);
  const std::string big(5 << 20, 'b');  // a batch of its own
  Write(Root(kB) + "/sub/big", big);
  Write(Root(kB) + "/sub/small", "small");
  Write(Root(kB) + "/top", "top");
  ASSERT_EQ(Scan(kB), ERR_OK);
  // The disk goes as the first of them is fetched, and the fetch outlasts the second for which a
  // run keeps the folders it opened: the run looks /sub up by its path again.
  agent_.SetAllowPut([this](int32_t tree_id, int32_t, const std::string& path) {
    if (tree_id == kA && path.rfind("/sub/", 0) == 0 && bound_) {
      Bind(false);
      std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    }
    return true;
  });
  SyncFronter syncs;
  ASSERT_TRUE(syncs.ok());

  SyncTask task(kA, kB, true);
  task.Run();
  agent_.SetAllowPut([](int32_t, int32_t, const std::string&) { return true; });
  ASSERT_FALSE(bound_) << "the disk never went";
  EXPECT_EQ(ShownAtSub(), std::vector<std::string>{}) << "written into the mount point";
  EXPECT_EQ(Read(Root(kA) + "/top"), "top");
  EXPECT_EQ(task.dropped(), 2);
  EXPECT_EQ(WaitingOnA(), 2);
  EXPECT_EQ(TreeRc(), ERR_FOLDER_NOT_MOUNTED);
  EXPECT_FALSE(WaitMayHaveEnded(kA, kB));
  (void)syncs.Take();
  AskWaitingPairsToSync(kA);  // what each refresh of the tree does at its end
  EXPECT_TRUE(syncs.Take().empty());

  ASSERT_NO_FATAL_FAILURE(Bind(true));
  AskWaitingPairsToSync(kA);
  // Asked for as a pair that waits, and as one of a tree whose folder has its disk back.
  const std::vector<std::pair<int, int>> asked = syncs.Take();
  const std::set<std::pair<int, int>> pairs(asked.begin(), asked.end());
  EXPECT_EQ(pairs, (std::set<std::pair<int, int>>{{kA, kB}}));
  EXPECT_EQ(TreeRc(), ERR_OK) << "not said back at once";
  SyncTask again(kA, kB, true);
  again.Run();
  EXPECT_EQ(again.result(), ERR_OK);
  EXPECT_TRUE(Read(OnDisk("/big")) == big);
  EXPECT_EQ(Read(OnDisk("/small")), "small");
  EXPECT_EQ(Read(OnDisk("/kept")), "kept");
  EXPECT_EQ(WaitingOnA(), 0);
}

// The disk goes in the middle of a batch, the moment the first of its two files has landed on
// it: the other, judged with the disk in place before the batch was applied, is judged again as
// it lands and waits; it is not written into the mount point, nor onto another disk put in its
// place. So on a kernel whose mount ids pass to the next mount (before 6.8) or that gives none
// (before 5.8).
TEST_F(SyncIntoAMountTest, TheDiskGoingAsABatchLandsHoldsTheRestOfTheBatch) {
  struct Case {
    const char* name;
    MountIds ids;
    bool another;  // another disk mounted in its place at once
  } cases[] = {
      {"mount ids never given again", MountIds::kAsTheKernelGives, false},
      {"reusable mount ids", MountIds::kReusable, false},
      {"reusable mount ids, another disk in its place", MountIds::kReusable, true},
      {"no mount ids", MountIds::kNone, false},
  };
  struct IdsScope {
    ~IdsScope() { SetMountIdsForTesting(MountIds::kAsTheKernelGives); }
  } ids_scope;
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tag = "/r" + std::to_string(++round);
    const std::vector<std::string> files = {tag + "f1", tag + "f2"};
    for (const std::string& file : files) Write(Root(kB) + "/sub" + file, file);
    ASSERT_EQ(Scan(kB), ERR_OK);
    ASSERT_EQ(Scan(kA), ERR_OK);
    auto landed = [&] {
      std::vector<std::string> on_disk;
      for (const std::string& file : files) {
        if (fs::exists(OnDisk(file))) on_disk.push_back(file);
      }
      return on_disk;
    };
    SetMountIdsForTesting(c.ids);
    std::unique_ptr<test::SmallDisk> other;
    MountGuard::SetLandingLookHookForTesting([&](const std::string& rel) {
      if (rel.rfind("/sub" + tag, 0) != 0 || !bound_ || landed().empty()) return;
      Bind(false);
      if (c.another) other = std::make_unique<test::SmallDisk>(Root(kA) + "/sub", 1);
    });
    SyncTask task(kA, kB, true);
    task.Run();
    MountGuard::SetLandingLookHookForTesting(nullptr);
    ASSERT_FALSE(bound_) << "no look as the second file landed";
    ASSERT_TRUE(!c.another || (other != nullptr && other->ok()));
    EXPECT_EQ(ShownAtSub(), std::vector<std::string>{})
        << (c.another ? "written onto the other disk" : "written into the mount point");
    EXPECT_EQ(landed().size(), 1u);
    EXPECT_EQ(task.dropped(), 1);
    EXPECT_EQ(WaitingOnA(), 1);
    EXPECT_EQ(TreeRc(), ERR_FOLDER_NOT_MOUNTED);

    other.reset();
    ASSERT_NO_FATAL_FAILURE(Bind(true));
    SyncTask again(kA, kB, true);
    again.Run();
    EXPECT_EQ(again.result(), ERR_OK);
    for (const std::string& file : files) EXPECT_EQ(Read(OnDisk(file)), file);
    EXPECT_EQ(WaitingOnA(), 0);
    EXPECT_EQ(TreeRc(), ERR_OK);
    SetMountIdsForTesting(MountIds::kAsTheKernelGives);
  }
}

}  // namespace
}  // namespace qv
