#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/foundation/account/config.h"
#include "core/foundation/base/abort.h"
#include "core/foundation/messaging/inner_request.h"
#include "core/foundation/os/sha1.h"
#include "core/foundation/zmq/inproc_endpoints.h"
#include "core/foundation/zmq/zmq_context.h"
#include "core/store/content/content_framework.h"
#include "core/store/content/content_resolver.h"
#include "core/store/content/table_device_ip.h"
#include "core/store/content/table_tree.h"
#include "core/store/sqlite/content_values.h"
#include "tests/support/broker_double.h"
#include "tests/support/broker_fixture.h"
#include "tests/support/numbered_uuid.h"
#include "tests/support/temp_dir.h"

namespace qv {
namespace {

using test::BrokerDouble;
using test::ReceivedMessage;

// The Issue functions that read the Tree and DeviceIP tables of a real main database.
class InnerRequestStoreTest : public test::BrokerFixture {
 protected:
  void SetUp() override {
    BrokerFixture::SetUp();
    ASSERT_EQ(StartupContentFramework(dir_.Sub("Database")), ERR_OK);
    // Sync 1: local A (enabled), B (disabled), C (removed); remote R1 (enabled) and R2
    // (disabled) of device 5, R3 (removed) of device 6. Sync 2: local D, remote R4 of device 5.
    a_ = Tree(1, 0, TableTree::STATUS_NORMAL, true);
    b_ = Tree(1, 0, TableTree::STATUS_NORMAL, false);
    c_ = Tree(1, 0, TableTree::STATUS_REMOVE, true);
    r1_ = Tree(1, 5, TableTree::STATUS_NORMAL, true);
    r2_ = Tree(1, 5, TableTree::STATUS_NORMAL, false);
    r3_ = Tree(1, 6, TableTree::STATUS_REMOVE, true);
    d_ = Tree(2, 0, TableTree::STATUS_NORMAL, true);
    r4_ = Tree(2, 5, TableTree::STATUS_NORMAL, true);
  }
  void TearDown() override {
    ShutdownContentFramework();
    BrokerFixture::TearDown();
  }

  int Tree(int sync_id, int device_id, int32_t status, bool enabled) {
    ContentValues v;
    v.Put(TableTree::COLUMN_UUID, test::Uuid(++trees_));
    v.Put(TableTree::COLUMN_ROOT, "/root");
    v.Put(TableTree::COLUMN_DEVICE_ID, static_cast<int32_t>(device_id));
    v.Put(TableTree::COLUMN_SYNC_ID, static_cast<int32_t>(sync_id));
    v.Put(TableTree::COLUMN_STATUS, status);
    v.Put(TableTree::COLUMN_LAST_FIND, TableTree::LAST_FIND_NONE);
    v.Put(TableTree::COLUMN_IS_ENABLED, enabled);
    InsertResult r = GetContentResolver()->InsertEx(TableTree::URI, v, OP_ON_CONFLICT_NONE);
    EXPECT_TRUE(r.ok);
    return static_cast<int>(r.row_id);
  }

  static void Address(int device_id, const char* ip, bool is_ipv6) {
    ContentValues v;
    v.Put(TableDeviceIP::COLUMN_DEVICE_ID, static_cast<int32_t>(device_id));
    v.Put(TableDeviceIP::COLUMN_IP, ip);
    v.Put(TableDeviceIP::COLUMN_IS_IPV6, is_ipv6);
    v.Put(TableDeviceIP::COLUMN_EARLIEST_NO_RESP_TIME, static_cast<int64_t>(-1));
    ASSERT_TRUE(GetContentResolver()->InsertEx(TableDeviceIP::URI, v, OP_ON_CONFLICT_NONE).ok);
  }

  std::multiset<std::pair<int, int>> Syncs() {
    std::multiset<std::pair<int, int>> pairs;
    for (const ReceivedMessage& m : Drain(sync_fronter_uri)) {
      MsgSyncRequest body;
      EXPECT_TRUE(m.ParseBody(&body));
      EXPECT_FALSE(body.is_manual());
      pairs.emplace(body.local_tree_id(), body.remote_tree_id());
    }
    return pairs;
  }

  std::multiset<int> Refreshes() {
    std::multiset<int> ids;
    for (const ReceivedMessage& m : Drain(refresh_fronter_uri)) {
      MsgRefreshRequest body;
      EXPECT_TRUE(m.ParseBody(&body));
      ids.insert(body.tree_id());
    }
    return ids;
  }

  test::TempDir dir_;
  int trees_ = 0;
  int a_, b_, c_, r1_, r2_, r3_, d_, r4_;
};

TEST_F(InnerRequestStoreTest, SyncsFollowTheTreeTable) {
  using Pairs = std::multiset<std::pair<int, int>>;
  IssueSyncWithRemoteTree(1, r1_);
  EXPECT_EQ(Syncs(), (Pairs{{a_, r1_}}));

  IssueSyncWithLocalTree(1, a_);
  EXPECT_EQ(Syncs(), (Pairs{{a_, b_}, {a_, r1_}, {a_, r2_}}));

  IssueSyncWithLocalTree(1, b_);  // disabled
  IssueSyncWithLocalTree(1, c_);  // removed
  IssueSyncWithLocalTree(2, a_);  // not a tree of sync 2
  EXPECT_EQ(Syncs(), Pairs{});

  IssueSyncWithDevice(5);
  EXPECT_EQ(Syncs(), (Pairs{{a_, r1_}, {a_, r2_}, {d_, r4_}}));
  IssueSyncWithDevice(6);
  EXPECT_EQ(Syncs(), Pairs{});
}

// A device may report thousands of folders of a sync this device keeps a folder in. ZeroMQ holds
// at most 1,023 sockets, and a closed one still counts until this side of the pipe lets go of it:
// every pair of such a device is asked for all the same.
TEST_F(InnerRequestStoreTest, ADeviceWithMoreTreesThanTheContextHasSocketsIsSyncedInFull) {
  using Pairs = std::multiset<std::pair<int, int>>;
  constexpr int kRemote = 1500;
  const int local = Tree(3, 0, TableTree::STATUS_NORMAL, true);
  Pairs want;
  for (int i = 0; i < kRemote; ++i) want.emplace(local, Tree(3, 7, TableTree::STATUS_NORMAL, true));
  IssueSyncWithDevice(7);
  const Pairs got = Syncs();
  EXPECT_EQ(got.size(), want.size());
  EXPECT_EQ(got, want);
}

TEST_F(InnerRequestStoreTest, RefreshesFollowTheTreeTable) {
  IssueRefreshWithSyncId(1);
  EXPECT_EQ(Refreshes(), (std::multiset<int>{a_, b_, r1_, r2_}));
  IssueAllRefresh();
  EXPECT_EQ(Refreshes(), (std::multiset<int>{a_, b_, d_}));
}

TEST_F(InnerRequestStoreTest, ErasePeerNamesTheDeviceAddressesAndWaits) {
  Config::set_account_name("alice");
  Address(5, "192.0.2.10", false);
  Address(5, "2001:db8::1", true);
  Address(6, "192.0.2.20", false);
  std::string hash;
  (void)Sha1Hex("alice", &hash);

  struct Case {
    int device_id;
    std::vector<std::pair<std::string, bool>> peers;
  } cases[] = {
      {5, {{"192.0.2.10", false}, {"2001:db8::1", true}}},
      {7, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.device_id);
    std::atomic<bool> returned{false};
    std::thread caller([&] {
      IssueErasePeer(c.device_id, 9600);
      returned.store(true);
    });
    ReceivedMessage request;
    ASSERT_TRUE(broker_->Receive(discover_cmd_uri, kWaitMs, &request));
    MsgDiscoverPeerEraseRequest body;
    ASSERT_TRUE(request.ParseBody(&body));
    EXPECT_EQ(body.info_hash_hex(), hash);
    EXPECT_FALSE(body.erase_all());
    ASSERT_EQ(body.peers_size(), static_cast<int>(c.peers.size()));
    for (int i = 0; i < body.peers_size(); ++i) {
      EXPECT_EQ(body.peers(i).host(), c.peers[i].first);
      EXPECT_EQ(body.peers(i).is_ipv6(), c.peers[i].second);
      EXPECT_EQ(body.peers(i).port(), 9600);
    }
    // It waits for the answer (a window watched for what must not happen, not a wait).
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(returned.load());
    DiscoverPeerEraseResponse response;
    ASSERT_EQ(broker_->Reply(discover_cmd_uri, request, &response), ERR_OK);
    caller.join();
  }

  // A discover worker that never answers (stopped at shutdown) does not hold the caller.
  std::thread caller([] { IssueErasePeer(5, 9600); });
  ReceivedMessage request;
  ASSERT_TRUE(broker_->Receive(discover_cmd_uri, kWaitMs, &request));
  Abort();
  caller.join();
}

}  // namespace
}  // namespace qv
