#include "core/store/peers/query_cache.h"

#include <gtest/gtest.h>
#include <zmq.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "core/foundation/base/abort.h"
#include "core/foundation/base/event_notifier.h"
#include "core/foundation/base/log.h"
#include "core/foundation/zmq/zmq_context.h"
#include "core/foundation/zmq/zmq_msg.h"
#include "core/foundation/zmq/zmq_poll.h"
#include "core/foundation/zmq/zmq_socket.h"
#include "core/store/content/content_resolver.h"
#include "core/store/content/table_sync.h"
#include "core/store/content/table_sync_list.h"
#include "core/store/content/table_tree.h"
#include "core/store/sqlite/content_values.h"
#include "tests/support/failing_poll.h"
#include "tests/support/log_capture.h"
#include "tests/support/model_test_env.h"
#include "tests/support/wait_until.h"

namespace qv {
namespace {

using test::ModelTest;
using test::Uuid;
using Clock = std::chrono::steady_clock;

// How long a test watches for something that must not happen.
constexpr int kNothingMs = 300;

class CountingListener : public IEventListener {
 public:
  void NotifySyncStart(int) override {}
  void NotifySyncFinish(int) override {}
  void NotifySyncModify() override { ++sync_modify; }
  void NotifyBackupModify() override { ++backup_modify; }
  void NotifyDownloadFileNumber(int) override {}

  std::atomic<int> sync_modify{0};
  std::atomic<int> backup_modify{0};
};

class QueryCacheTest : public ModelTest {
 protected:
  void SetUp() override {
    ModelTest::SetUp();
    GetEventNotifier()->SetEventListner(&listener_);
  }

  // Publishes the exit broadcast until the cache thread has stopped, so a subscription not yet
  // through when the first one went out cannot hang the test.
  void TearDown() override {
    ASSERT_NO_FATAL_FAILURE(
        test::ShutdownUnderExitBroadcast([] { QueryCache::Shutdown(); }, *exit_, "query cache"));
    QueryCache::query_cache.set_clock(nullptr);
    QueryCache::query_cache.set_poll_function(PollItems);
    GetEventNotifier()->SetEventListner(nullptr);
    ModelTest::TearDown();
  }

  std::atomic<int64_t> clock_ms_{1000000};

  // A sync created here with one local tree, so that it is listed.
  int AddListedSync(int n) {
    int id = InsertSync(Uuid(n), TableSync::TYPE_NORMAL, TableSync::STATUS_NORMAL, 0,
                        TableSync::PERM_RDWR);
    InsertTreeRow(Uuid(1000 + n), id, 0, dir_.Sub("t" + std::to_string(n)));
    return id;
  }

  static void Rename(int sync_id, const std::string& name) {
    ContentValues v;
    v.Put(TableSync::COLUMN_NAME, name);
    ASSERT_EQ(1, GetContentResolver()->Update(TableSync::URI, v, "%s = %d", TableSync::COLUMN_ID,
                                              sync_id));
  }

  static std::string CachedName(int sync_id) {
    SyncInfo info;
    return QuerySyncInfo(sync_id, &info) == ERR_OK ? info.sync_name : "<absent>";
  }

  CountingListener listener_;
};

// Startup builds the lists at once (without telling anybody); the thread's first pass rebuilds
// and tells the user interface once.
TEST_F(QueryCacheTest, StartupBuildsTheListsAndTheFirstPassTells) {
  int sync = AddListedSync(1);
  ASSERT_EQ(ERR_OK, QueryCache::Startup());
  EXPECT_EQ("s-0000", CachedName(sync));
  ASSERT_TRUE(test::WaitUntil([&] { return listener_.sync_modify == 1; }));
  EXPECT_EQ(1, listener_.backup_modify);

  SyncInfo untouched;
  untouched.sync_name = "kept";
  EXPECT_EQ(ERR_SYNC_NOENT, QuerySyncInfo(sync + 100, &untouched));
  EXPECT_EQ("kept", untouched.sync_name);
}

// The throttle on a clock of the test's own: the first pass rebuilds; a burst of changes while the
// clock stands still rebuilds nothing; once the interval has passed, one rebuild takes in the whole
// burst, and nothing more follows.
TEST_F(QueryCacheTest, BurstOfChangesIsMergedIntoOneRebuildAfterTheInterval) {
  // The test's clock lives in the fixture: the cache thread may read it until TearDown stops it.
  std::atomic<int64_t>& now = clock_ms_;
  QueryCache::query_cache.set_clock([&now]() { return now.load(); });
  int sync = AddListedSync(1);
  ASSERT_EQ(ERR_OK, QueryCache::Startup());
  ASSERT_TRUE(test::WaitUntil([&] { return listener_.sync_modify == 1; }));
  const std::string first_name = CachedName(sync);

  for (int i = 1; i <= 10; ++i) Rename(sync, "name-" + std::to_string(i));
  // A window watched for what must not happen: not a wait, so it races with nothing.
  std::this_thread::sleep_for(std::chrono::milliseconds(kNothingMs));
  EXPECT_EQ(1, listener_.sync_modify);
  EXPECT_EQ(first_name, CachedName(sync));

  now += QueryCache::kMinRebuildIntervalMs + 1;
  ASSERT_TRUE(test::WaitUntil([&] { return CachedName(sync) == "name-10"; }));
  // A window watched for what must not happen: not a wait, so it races with nothing.
  std::this_thread::sleep_for(std::chrono::milliseconds(kNothingMs));
  EXPECT_EQ(2, listener_.sync_modify);
  EXPECT_EQ(2, listener_.backup_modify);
}

int OpenDescriptors() {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++count;
  }
  return count;
}

// While the cache thread is busy (a long rebuild), changes keep coming, as fast as a peer sends
// offers: they cost no socket and no descriptor each, since one request on its way covers them
// all; once the thread is free again, the list takes in the last change.
TEST_F(QueryCacheTest, ChangesWhileTheCacheThreadIsBusyHoldNoDescriptorEach) {
  constexpr int kChanges = 300;
  // Shared with the hook: the cache thread polls through it until the fixture's shutdown, after
  // this body has returned.
  auto busy = std::make_shared<std::atomic<bool>>(true);
  QueryCache::query_cache.set_poll_function(
      [busy](zmq_pollitem_t* items, int count, int timeout_ms, bool check_abort, bool log_failure) {
        while (busy->load() && !IsAborted())
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return PollItems(items, count, timeout_ms, check_abort, log_failure);
      });
  int sync = AddListedSync(1);
  ASSERT_EQ(ERR_OK, QueryCache::Startup());
  const int before = OpenDescriptors();
  for (int i = 1; i <= kChanges; ++i) Rename(sync, "name-" + std::to_string(i));
  const int during = OpenDescriptors();
  busy->store(false);
  EXPECT_LT(during - before, 10) << "descriptors held while the cache thread was busy";
  ASSERT_TRUE(
      test::WaitUntil([&] { return CachedName(sync) == "name-" + std::to_string(kChanges); }));
}

// A sync without a tree to show is listed only when its creator deleted or disconnected it.
TEST_F(QueryCacheTest, SyncWithoutTreesIsListedOnlyWhenGone) {
  struct Case {
    const char* name;
    int perm;
    bool listed;
  };
  const Case cases[] = {
      {"read-write", TableSync::PERM_RDWR, false},
      {"creator deleted", TableSync::PERM_CREATOR_DELETE, true},
      {"disconnected", TableSync::PERM_DISCONNECT, true},
  };
  InsertDevice(5, Uuid(5), "creator", true, false);
  std::vector<int> ids;
  for (const Case& c : cases)
    ids.push_back(InsertSync(Uuid(10 + ids.size()), TableSync::TYPE_SHARED,
                             TableSync::STATUS_NORMAL, 5, c.perm));
  QueryCacheUpdateIntern();
  for (size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    SyncInfo info;
    EXPECT_EQ(cases[i].listed ? ERR_OK : ERR_SYNC_NOENT, QuerySyncInfo(ids[i], &info));
  }
}

// The favourite lists are not part of the cached records: changing one rebuilds nothing.
TEST_F(QueryCacheTest, FavouriteChangeDoesNotRebuild) {
  int sync = AddListedSync(1);
  ASSERT_EQ(ERR_OK, QueryCache::Startup());
  ASSERT_TRUE(test::WaitUntil([&] { return listener_.sync_modify == 1; }));
  ContentValues v;
  v.Put(TableSyncList::COLUMN_TREE_ID, static_cast<int32_t>(1));
  v.Put(TableSyncList::COLUMN_PATH, "/fav");
  ASSERT_TRUE(GetContentResolver()->InsertEx(TableSyncList::URI, v, OP_ON_CONFLICT_NONE).ok);
  // A window watched for what must not happen: not a wait, so it races with nothing.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  EXPECT_EQ(1, listener_.sync_modify);

  Rename(sync, "renamed");
  EXPECT_TRUE(test::WaitUntil([&] { return listener_.sync_modify == 2; }));
}

// A poll that keeps failing neither spins nor floods the log, and the exit broadcast still ends
// the loop.
TEST_F(QueryCacheTest, FailingPollBacksOffLogsOnceAndLeavesOnExit) {
  test::LogCapture log;
  LogInitialize(&log);
  test::FailingPoll poll;
  QueryCache::query_cache.set_poll_function(poll.function());
  ASSERT_EQ(ERR_OK, QueryCache::Startup());
  EXPECT_TRUE(poll.WaitAttempts(5));
  EXPECT_LE(poll.attempts(), poll.MostAttemptsWithBackoff());
  EXPECT_EQ(log.Count("QueryCache zmq_poll fail"), 1);
  EXPECT_TRUE(test::ShutdownWhileFailing(
      &poll, [] { QueryCache::Shutdown(); },
      [this]() {
        ZmqMsg empty;
        (void)empty.SendTo(*exit_, 0);
      }));
  LogInitialize(nullptr);
}

}  // namespace
}  // namespace qv
