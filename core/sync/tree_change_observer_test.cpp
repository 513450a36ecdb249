#include "core/sync/tree_change_observer.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <zmq.h>

#include <memory>
#include <set>
#include <utility>

#include "core/foundation/base/abort.h"
#include "core/foundation/messaging/inner_request.h"
#include "core/foundation/zmq/inproc_endpoints.h"
#include "core/foundation/zmq/zmq_context.h"
#include "core/foundation/zmq/zmq_socket.h"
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

}  // namespace
}  // namespace qv
