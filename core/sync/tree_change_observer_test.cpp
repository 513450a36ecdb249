#include "core/sync/tree_change_observer.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>
#include <zmq.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/foundation/base/abort.h"
#include "core/foundation/messaging/inner_request.h"
#include "core/foundation/zmq/inproc_endpoints.h"
#include "core/foundation/zmq/zmq_context.h"
#include "core/foundation/zmq/zmq_socket.h"
#include "core/store/content/content_provider.h"
#include "tests/support/store/sync_store_fixture.h"

namespace qv {
namespace {

using Pairs = std::multiset<std::pair<int, int>>;
using Trees = std::multiset<int>;

// Real trees in real databases; this test stands in for the router's sync and refresh fronters.
class TreeWatcherTest : public test::SyncStoreFixture {
 protected:
  void SetUp() override {
    SyncStoreFixture::SetUp();
    AbortClear();
    GlobalContextInit();
    syncs_ = std::make_unique<ZmqSocket>(GetGlobalContext(), ZMQ_PULL, 0);
    ASSERT_EQ(syncs_->Bind(sync_fronter_uri), ERR_OK);
    refreshes_ = std::make_unique<ZmqSocket>(GetGlobalContext(), ZMQ_PULL, 0);
    ASSERT_EQ(refreshes_->Bind(refresh_fronter_uri), ERR_OK);
    // Requests that earlier tests of this process issued while nothing was bound wait in the
    // context for the first binder; binding hands them over at once. They are not this test's.
    Drain(syncs_.get());
    Drain(refreshes_.get());
  }

  static void Drain(ZmqSocket* socket) {
    for (;;) {
      zmq_msg_t part;
      zmq_msg_init(&part);
      const int got = zmq_msg_recv(&part, socket->handle(), ZMQ_DONTWAIT);
      zmq_msg_close(&part);
      if (got < 0) return;
    }
  }

  void TearDown() override {
    AbortClear();
    syncs_.reset();
    refreshes_.reset();
    GlobalContextFinal();
    SyncStoreFixture::TearDown();
  }

  // Everything the watcher has sent so far: it sends before the change that caused it returns.
  Pairs TakeSyncs() {
    Pairs got;
    for (;;) {
      SyncRequest request;
      if (request.RecvFrom(*syncs_, EL_NONE, 200, nullptr) != ERR_OK) return got;
      EXPECT_FALSE(request.msg().is_manual());
      got.emplace(request.msg().local_tree_id(), request.msg().remote_tree_id());
    }
  }
  Trees TakeRefreshes() {
    Trees got;
    for (;;) {
      RefreshRequest request;
      if (request.RecvFrom(*refreshes_, EL_NONE, 200, nullptr) != ERR_OK) return got;
      got.insert(request.msg().tree_id());
    }
  }

  bool DatabaseExists(int tree_id) const {
    return access(DatabaseFile(tree_id).c_str(), F_OK) == 0;
  }

  // Fills the tree's File table with enough rows to take many pages.
  void AddFileRows(int tree_id, int count) {
    std::vector<std::unique_ptr<ContentValues>> rows;
    std::vector<const ContentValues*> pointers;
    for (int i = 0; i < count; ++i) {
      auto v = std::make_unique<ContentValues>();
      v->Put(TableFile::COLUMN_PATH, "folder/file-" + std::to_string(i));
      v->Put(TableFile::COLUMN_TYPE, static_cast<int32_t>(1));
      v->Put(TableFile::COLUMN_STATUS, TableFile::STATUS_NORMAL);
      v->Put(TableFile::COLUMN_USN, static_cast<int64_t>(i + 1));
      v->Put(TableFile::COLUMN_MTIME, static_cast<int64_t>(1000));
      v->Put(TableFile::COLUMN_LENGTH, static_cast<int64_t>(4096));
      v->Put(TableFile::COLUMN_SHA1, std::string(40, 'a'));
      v->Put(TableFile::COLUMN_UNIX_ATTR, static_cast<int32_t>(0644));
      v->Put(TableFile::COLUMN_ANDROID_ATTR, static_cast<int32_t>(0));
      v->Put(TableFile::COLUMN_WIN_ATTR, static_cast<int32_t>(0));
      v->Put(TableFile::COLUMN_LOCAL_VCLOCK, static_cast<int32_t>(1));
      pointers.push_back(v.get());
      rows.push_back(std::move(v));
    }
    ASSERT_EQ(GetContentResolver()->BulkInsert(TableFile::GenUri(TreeUuid(tree_id)),
                                               pointers.data(), count, OP_ON_CONFLICT_NONE),
              count);
  }

  // Bytes of page cache held by the connection to the tree's database; -1 without a provider.
  int CachedBytes(int tree_id) {
    std::shared_ptr<IContentProvider> provider =
        static_cast<ContentResolver*>(GetContentResolver())
            ->FindProvider(TableFile::GenAuthority(TreeUuid(tree_id)));
    if (!provider) return -1;
    int used = 0, highest = 0;
    EXPECT_EQ(sqlite3_db_status(static_cast<ContentProvider*>(provider.get())->database()->handle(),
                                SQLITE_DBSTATUS_CACHE_USED, &used, &highest, 0),
              SQLITE_OK);
    return used;
  }

  std::unique_ptr<ZmqSocket> syncs_;
  std::unique_ptr<ZmqSocket> refreshes_;
};

TEST_F(TreeWatcherTest, NewPairsAreSyncedAndNewLocalTreesRefreshedOnce) {
  AddTree({1, 1, 0});
  AddTree({2, 1, 5});
  AddTree({3, 2, 0});
  AddTree({4, 2, 5});
  EXPECT_TRUE(AbortHasSyncTreeDelete(1, 2));  // nothing is live before the watcher starts
  EXPECT_TRUE(AbortHasFsTreeDelete(1));

  Abort();
  AbortInit();
  EXPECT_FALSE(IsAborted());
  EXPECT_EQ(TakeSyncs(), (Pairs{{1, 2}, {3, 4}}));
  EXPECT_EQ(TakeRefreshes(), (Trees{1, 3}));
  EXPECT_FALSE(AbortHasSyncTreeDelete(1, 2));
  EXPECT_TRUE(AbortHasSyncTreeDelete(2, 1));
  EXPECT_FALSE(AbortHasFsTreeDelete(3));
  EXPECT_TRUE(AbortHasFsTreeDelete(4));

  // A new remote tree of sync 1: one sync for the new pair only.
  AddTree({6, 1, 7});
  EXPECT_EQ(TakeSyncs(), (Pairs{{1, 6}}));
  EXPECT_TRUE(TakeRefreshes().empty());

  // A pair registered by hand lives until the next change of the table that lacks it.
  AbortAddSyncTree(9, 10);
  EXPECT_FALSE(AbortHasSyncTreeDelete(9, 10));
  SetTreeStatus(2, TableTree::STATUS_NORMAL, 1);
  EXPECT_TRUE(AbortHasSyncTreeDelete(9, 10));
  AbortAddSyncTree(1, 2);
  AbortDelSyncTree(1, 2);
  EXPECT_TRUE(AbortHasSyncTreeDelete(1, 2));

  // The next start-up finds nothing new but what was taken away by hand.
  AbortInit();
  EXPECT_EQ(TakeSyncs(), (Pairs{{1, 2}}));
  EXPECT_TRUE(TakeRefreshes().empty());
}

TEST_F(TreeWatcherTest, ARemovedLocalTreeLosesItsDatabaseADisabledOneKeepsIt) {
  AddTree({1, 1, 0});
  AddTree({2, 1, 0});
  AddTree({3, 1, 5});
  AbortInit();
  EXPECT_EQ(TakeSyncs(), (Pairs{{1, 2}, {1, 3}, {2, 1}, {2, 3}}));
  EXPECT_EQ(TakeRefreshes(), (Trees{1, 2}));

  SetTreeStatus(2, TableTree::STATUS_NORMAL, /*is_enabled=*/0);
  EXPECT_TRUE(AbortHasFsTreeDelete(2));
  EXPECT_TRUE(AbortHasSyncTreeDelete(1, 2));
  EXPECT_TRUE(DatabaseExists(2));

  SetTreeStatus(3, TableTree::STATUS_REMOVE, 1);  // a remote tree
  EXPECT_TRUE(DatabaseExists(3));

  SetTreeStatus(1, TableTree::STATUS_REMOVE, 1);
  EXPECT_TRUE(AbortHasFsTreeDelete(1));
  EXPECT_FALSE(DatabaseExists(1));
  EXPECT_TRUE(DatabaseExists(2));

  // Enabled again: a new local tree to refresh; nothing was synced on the way.
  SetTreeStatus(2, TableTree::STATUS_NORMAL, 1);
  EXPECT_EQ(TakeRefreshes(), Trees{2});
  EXPECT_TRUE(TakeSyncs().empty());
}

// Taking up a sync of thousands of folders makes as many new pairs at once. ZeroMQ holds at most
// 1,023 sockets, and a closed one still counts until this side of the pipe lets go of it, which
// it cannot do while the watcher runs: every pair is asked for all the same.
TEST_F(TreeWatcherTest, ASyncOfMoreTreesThanTheContextHasSocketsAsksForEveryPair) {
  constexpr int kRemote = 1500;
  AddTree({1, 1, 0});
  Pairs want;
  for (int id = 2; id < 2 + kRemote; ++id) {
    AddTree({id, 1, 5}, /*with_provider=*/false);
    want.emplace(1, id);
  }
  AbortInit();
  const Pairs got = TakeSyncs();
  EXPECT_EQ(got.size(), want.size());
  EXPECT_EQ(got, want);
  EXPECT_EQ(TakeRefreshes(), Trees{1});
  EXPECT_TRUE(TakePairsMarkedForSync().empty());
}

// A pair whose request could not be handed over (here: the context has no socket left) is not
// lost: it waits for the sync timer among the marked pairs.
TEST_F(TreeWatcherTest, PairsThatCouldNotBeAskedForWaitForTheTimer) {
  AddTree({1, 1, 0});
  AddTree({2, 1, 5});
  AddTree({3, 1, 5});
  // Every socket the context (or the descriptor limit) still allows.
  std::vector<void*> held;
  while (held.size() < 100000) {
    void* socket = zmq_socket(GetGlobalContext()->handle(), ZMQ_PUSH);
    if (socket == nullptr) break;
    held.push_back(socket);
  }
  AbortInit();
  for (void* socket : held) {
    int linger = 0;
    zmq_setsockopt(socket, ZMQ_LINGER, &linger, sizeof(linger));
    zmq_close(socket);
  }
  EXPECT_TRUE(TakeSyncs().empty());
  const std::vector<std::pair<int, int>> marked = TakePairsMarkedForSync();
  EXPECT_EQ(Pairs(marked.begin(), marked.end()), (Pairs{{1, 2}, {1, 3}}));
}

// A tree that stops taking part keeps its database, but its connection lets go of the pages it
// cached: a device keeps every disabled tree (and the trees of other devices it was paired with)
// open, and each would otherwise hold its cache for as long as the process runs.
TEST_F(TreeWatcherTest, TreesThatStopTakingPartLetGoOfTheirCachedPages) {
  AddTree({1, 1, 0});
  AddTree({2, 1, 5});  // paired with 1 only
  AddTree({3, 2, 0});
  AddTree({4, 2, 5});
  AbortInit();
  EXPECT_EQ(TakeSyncs(), (Pairs{{1, 2}, {3, 4}}));
  EXPECT_EQ(TakeRefreshes(), (Trees{1, 3}));
  std::map<int, int> filled;
  for (int id : {1, 2, 3, 4}) {
    AddFileRows(id, 2000);
    filled[id] = CachedBytes(id);
    // The inserts leave their pages cached: far more than the schema's few.
    EXPECT_GT(filled[id], 100 * 1024) << "tree " << id;
  }

  SetTreeStatus(1, TableTree::STATUS_NORMAL, /*is_enabled=*/0);
  ASSERT_TRUE(AbortHasFsTreeDelete(1));
  ASSERT_TRUE(AbortHasSyncTreeDelete(1, 2));
  for (int id : {1, 2}) {
    EXPECT_TRUE(DatabaseExists(id));
    EXPECT_LT(CachedBytes(id), filled[id] / 10) << "tree " << id;
  }
  // Trees still in use keep their cache.
  for (int id : {3, 4}) EXPECT_EQ(CachedBytes(id), filled[id]) << "tree " << id;

  // Enabled again, the tree reads its rows as before.
  SetTreeStatus(1, TableTree::STATUS_NORMAL, 1);
  EXPECT_EQ(TakeRefreshes(), Trees{1});
  EXPECT_EQ(TakeSyncs(), (Pairs{{1, 2}}));
  const char* const kPath[] = {TableFile::COLUMN_PATH};
  std::unique_ptr<ICursor2> rows =
      GetContentResolver()->Query(TableFile::GenUri(TreeUuid(1)), kPath, 1, nullptr);
  int count = 0;
  while (rows->MoveToNext()) ++count;
  EXPECT_EQ(count, 2000);
}

}  // namespace
}  // namespace qv
