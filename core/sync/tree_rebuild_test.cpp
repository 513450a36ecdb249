#include "core/sync/tree_rebuild.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/foundation/base/mutex.h"
#include "core/store/content/content_framework.h"
#include "core/store/content/table_device_ip.h"
#include "core/store/content/table_sync_list.h"
#include "core/store/models/tree_manager.h"
#include "core/store/models/usn_content.h"
#include "core/store/sqlite/cursor.h"
#include "core/sync/issue_find_request.h"
#include "core/sync/refresh_task.h"
#include "core/syncbase/usn.h"
#include "tests/support/fake_peer.h"
#include "tests/support/sync/decision_test_fixture.h"

namespace qv {
namespace {

using test::kPeerDevice;
using test::PeerAnswer;
using test::PeerRequest;

constexpr int kSync = 1;
constexpr int kLocal = 1;     // this device's tree, whose database is gone
constexpr int kPeerTree = 3;  // the peer's own tree in the sync
constexpr int kUnknown = 77;  // a tree the peer knows and this device does not

// What the peer does when asked for its copy of this device's tree.
enum class Peer {
  kSilent,
  kNoSuchTree,
  kWholeCopy,
  kCutAfterFirstPage,
  kEmptyCopy,
  kSilentAtStart
};

struct Case {
  const char* name;
  bool of_this_account;
  Peer peer;
  int rows;  // of the rebuilt tree; -1: the tree waits for a copy
};

// The peer's copy of kLocal in its own slot layout: kLocal, kUnknown, kPeerTree.
std::vector<FileStat> PeersCopy() {
  std::vector<FileStat> rows = {
      test::DecisionTest::File("/a", 1, "a", {4, 9, 2}),
      test::DecisionTest::File("/gone", 2, "", {3, 0, 1}),
      test::DecisionTest::Dir("/d", 1, {1, 0, 0}),
  };
  int64_t usn = 39;
  for (FileStat& row : rows) row.usn = usn++;
  return rows;
}

class TreeRebuildTest : public test::DecisionTest, public ::testing::WithParamInterface<Case> {
 public:
  void SetUp() override {
    DecisionTest::SetUp();
    const Case& c = GetParam();
    if (c.peer == Peer::kSilent || c.peer == Peer::kCutAfterFirstPage ||
        c.peer == Peer::kSilentAtStart) {
      // Only how long a silent peer holds the start: nothing here is timed.
      SetPeerAnswerWaitMsForTesting(2000);
    }
    root_ = dir_.Sub("local");
    ASSERT_EQ(mkdir(root_.c_str(), 0755), 0);
    peer_.On(MC_FIND_REQUEST, [this, c](const PeerRequest& request) {
      MsgFindRequest find;
      request.ParseBody(&find);
      {
        MutexAuto lock(&mutex_);
        asked_.push_back(find);
      }
      if (c.peer == Peer::kSilent) return PeerAnswer::Silence();
      if (c.peer == Peer::kSilentAtStart && !back_.load()) return PeerAnswer::Silence();
      if (c.peer == Peer::kNoSuchTree) return PeerAnswer::Error(ERR_TREE_NOENT);
      if (c.peer == Peer::kCutAfterFirstPage && find.since() > 0) return PeerAnswer::Silence();
      MsgFindResponse page;
      MsgRemoteMeta* meta = page.mutable_remote_meta();
      for (int tree : {kLocal, kUnknown, kPeerTree}) meta->add_uuids(TreeUuid(tree));
      // Two rows a page, fewer than asked for, as a peer whose rows fall outside may send.
      for (const FileStat& row : PeersCopy()) {
        if (c.peer == Peer::kEmptyCopy || row.usn <= find.since()) continue;
        if (meta->stats_size() < 2) row.ToMsgStat(meta->add_stats());
      }
      return PeerAnswer::Reply(MC_FIND_RESPONSE, page);
    });
    ASSERT_TRUE(peer_.Start());
    InsertDevice(kPeerDevice, peer_.port());
    ContentValues mine;
    mine.Put(TableDevice::COLUMN_IS_MINE, c.of_this_account);
    ASSERT_EQ(1, GetContentResolver()->Update(TableDevice::URI, mine, "%s = %d",
                                              TableDevice::COLUMN_ID, kPeerDevice));
    ContentValues ip;
    ip.Put(TableDeviceIP::COLUMN_DEVICE_ID, static_cast<int32_t>(kPeerDevice));
    ip.Put(TableDeviceIP::COLUMN_IP, "127.0.0.1");
    ip.Put(TableDeviceIP::COLUMN_IS_IPV6, static_cast<int32_t>(0));
    ip.Put(TableDeviceIP::COLUMN_EARLIEST_NO_RESP_TIME, static_cast<int64_t>(-1));
    ASSERT_GT(GetContentResolver()->Insert(TableDeviceIP::URI, ip, OP_ON_CONFLICT_NONE), 0);
    InsertSync(kSync, TableSync::PERM_RDWR);
    InsertTree(kLocal, kSync, 0, TableTree::BACKUP_NONE, root_, false);
    InsertTree(kPeerTree, kSync, kPeerDevice, TableTree::BACKUP_NONE, "", true);
    AddFavorite();
    // The start after the user moved the database away.
    ShutdownContentFramework();
    ASSERT_EQ(ERR_OK, StartupContentFramework(db_dir_));
  }
  void TearDown() override {
    peer_.Stop();
    SetPeerAnswerWaitMsForTesting(0);
    DecisionTest::TearDown();
  }

  void AddFavorite() {
    ContentValues v;
    v.Put(TableSyncList::COLUMN_TREE_ID, static_cast<int32_t>(kLocal));
    v.Put(TableSyncList::COLUMN_PATH, "/");
    ASSERT_GT(GetContentResolver()->Insert(TableSyncList::URI, v, OP_ON_CONFLICT_NONE), 0);
  }
  int32_t LocalStatus() {
    return GetContentResolver()->QueryInt32(TableTree::URI, TableTree::COLUMN_STATUS, -1, "%s = %d",
                                            TableTree::COLUMN_ID, kLocal);
  }

  int Rows() {
    return GetContentResolver()->QueryInt32(TableFile::GenUri(TreeUuid(kLocal)), "count(*)", -1,
                                            nullptr);
  }
  err_t TreeAnswer() {
    TreeStatus status;
    const err_t rc = GetTreeManager()->QueryTreeStatus(kLocal, &status);
    EXPECT_EQ(0,
              status.num_file_to_index + status.num_file_to_download + status.num_file_to_upload);
    return rc;
  }
  err_t SumAnswer() {
    TreeStatus status;
    return GetTreeManager()->QueryTreeStatus(-1, &status);
  }
  err_t PairAnswer() {
    TreePairStatus status;
    const err_t rc = GetTreeManager()->QueryTreePairStatus(kLocal, kPeerTree, &status);
    EXPECT_EQ(0, status.static_num_file_consistent);
    return rc;
  }

  std::string root_;
  std::atomic<bool> back_{false};
  test::FakePeer peer_;
  Mutex mutex_;
  std::vector<MsgFindRequest> asked_ GUARDED_BY(mutex_);
};

// A tree without its database is rebuilt from a whole copy sent by a device of this account (even
// an empty one), in this device's slot layout and with the usns the peer saw, or else stays in its
// sync with its favourites and waits, doing no work and saying so; either way no half-built file
// is left behind.
TEST_P(TreeRebuildTest, RebuiltFromAWholeCopyOfThisAccountOrWaits) {
  const Case& c = GetParam();
  ASSERT_EQ(ERR_OK, RebuildTreesWithoutDatabase(db_dir_));
  EXPECT_FALSE(std::filesystem::exists(DatabaseFile(kLocal) + ".rebuild"));
  {
    MutexAuto lock(&mutex_);
    EXPECT_EQ(c.of_this_account, !asked_.empty()) << "only this account's devices are asked";
    for (const MsgFindRequest& find : asked_) {
      EXPECT_EQ(TreeUuid(kLocal), find.local_tree_uuid());
      EXPECT_EQ(TreeUuid(kLocal), find.remote_tree_uuid());
      EXPECT_EQ(test::Uuid(1000 + kSync), find.sync_uuid());
    }
  }
  EXPECT_EQ(TableTree::STATUS_NORMAL, LocalStatus()) << "only the user takes it out";
  EXPECT_EQ(1, GetContentResolver()->QueryInt32(TableSyncList::URI, "count(*)", -1, "%s = %d",
                                                TableSyncList::COLUMN_TREE_ID, kLocal))
      << "its favourites stay";
  if (c.rows < 0) {
    EXPECT_TRUE(TreeAwaitsCopy(kLocal));
    EXPECT_FALSE(std::filesystem::exists(DatabaseFile(kLocal)));
    EXPECT_EQ(1, log_.Count("Tree " + TreeUuid(kLocal) +
                            " has no database and no copy of its rows yet: it waits in its sync "
                            "for a copy, its folder " +
                            root_ + " stays as it is"));
    // No figure of a tree that does no work reads as true, nor a sum that leaves it out.
    EXPECT_EQ(ERR_TREE_AWAITING_COPY, TreeAnswer());
    EXPECT_EQ(ERR_TREE_AWAITING_COPY, SumAnswer());
    EXPECT_EQ(ERR_TREE_AWAITING_COPY, PairAnswer());
    // Nothing scans it meanwhile, nor makes it a table.
    EXPECT_EQ(ERR_TREE_AWAITING_COPY, RefreshTask(TreeUuid(kLocal), root_, kLocal, 0).Run());
    EXPECT_FALSE(std::filesystem::exists(DatabaseFile(kLocal)));
    return;
  }
  EXPECT_FALSE(TreeAwaitsCopy(kLocal));
  EXPECT_EQ(ERR_OK, TreeAnswer());
  EXPECT_EQ(ERR_OK, SumAnswer());
  EXPECT_EQ(c.rows, Rows());
  {
    // A small first page, bound by the find time-out; then whole pages.
    MutexAuto lock(&mutex_);
    ASSERT_GE(asked_.size(), 1u);
    EXPECT_EQ(kCopyFirstPageRows, asked_[0].limit());
    for (size_t i = 1; i < asked_.size(); ++i) EXPECT_EQ(kFindPageLimit, asked_[i].limit());
  }
  if (c.rows == 0) {
    EXPECT_EQ(1, log_.Count("Tree " + TreeUuid(kLocal) + " rebuilt from the copies of 1 device"));
    return;
  }
  EXPECT_EQ(TableTree::STATUS_NORMAL, LocalStatus());
  EXPECT_EQ(1, log_.Count("Tree " + TreeUuid(kLocal) + " rebuilt from the copies of 1 device"));
  int64_t max_usn = 0;
  ASSERT_EQ(ERR_OK, GetTreeMaxUsnFromContent(TreeUuid(kLocal), &max_usn));
  EXPECT_EQ(41, max_usn);
  // Slot 0 is this tree, then the sync's trees in row order: the peer's, then the one the copy
  // named and this device did not know.
  const char* columns[] = {TableFile::COLUMN_PATH, TableFile::COLUMN_STATUS,
                           TableFile::COLUMN_LOCAL_VCLOCK, TableFile::COLUMN_REMOTE_VCLOCK};
  std::unique_ptr<ICursor2> rows = GetContentResolver()->sQuery(TableFile::GenUri(TreeUuid(kLocal)),
                                                                columns, 4, nullptr, nullptr);
  ASSERT_NE(nullptr, rows);
  std::vector<std::string> seen;
  while (rows->MoveToNext()) {
    const std::string path = rows->GetString(0);
    seen.push_back(path);
    VectorClock clock(rows->GetInt32(2), rows->GetBlobBase(3), rows->GetBlobSize(3));
    std::vector<int32_t> slots;
    for (int i = 0; i < clock.size(); ++i) slots.push_back(clock.at(i));
    if (path == "/a") {
      EXPECT_EQ((std::vector<int32_t>{4, 2, 9}), slots);
    }
    if (path == "/gone") {
      EXPECT_EQ(TableFile::STATUS_REMOVE, rows->GetInt32(1));
    }
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ((std::vector<std::string>{"/a", "/d", "/gone"}), seen);
}

INSTANTIATE_TEST_SUITE_P(
    Peers, TreeRebuildTest,
    ::testing::Values(Case{"WholeCopy", true, Peer::kWholeCopy, 3},
                      Case{"Silent", true, Peer::kSilent, -1},
                      Case{"NoSuchTree", true, Peer::kNoSuchTree, -1},
                      Case{"CutAfterFirstPage", true, Peer::kCutAfterFirstPage, -1},
                      Case{"EmptyCopy", true, Peer::kEmptyCopy, 0},
                      Case{"AnotherAccount", false, Peer::kWholeCopy, -1}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// A tree that got no copy at the start is asked for again once a device of this account is seen
// online, without a restart: rebuilt, opened, its rows' usns behind the counter, and it works.
using TreeCopyAskerTest = TreeRebuildTest;

TEST_P(TreeCopyAskerTest, AskedAgainWhenItsDeviceIsSeen) {
  ASSERT_EQ(ERR_OK, RebuildTreesWithoutDatabase(db_dir_));
  ASSERT_TRUE(TreeAwaitsCopy(kLocal));
  // The device went off: the start marks every device offline until it is seen.
  ContentValues offline;
  offline.Put(TableDevice::COLUMN_STATUS, TableDevice::STATUS_OFFLINE);
  ASSERT_EQ(1, GetContentResolver()->Update(TableDevice::URI, offline, "%s = %d",
                                            TableDevice::COLUMN_ID, kPeerDevice));
  usn.set_value(5);
  TreeCopyAsker asker(db_dir_);
  ASSERT_EQ(0, asker.Start());
  back_.store(true);
  ContentValues online;
  online.Put(TableDevice::COLUMN_STATUS, TableDevice::STATUS_ONLINE);
  ASSERT_EQ(1, GetContentResolver()->Update(TableDevice::URI, online, "%s = %d",
                                            TableDevice::COLUMN_ID, kPeerDevice));
  // Bounded only so that a hang fails.
  for (int i = 0; i < 600 && TreeAwaitsCopy(kLocal); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  asker.Stop();
  ASSERT_FALSE(TreeAwaitsCopy(kLocal));
  EXPECT_EQ(3, Rows());
  EXPECT_GT(usn.value(), 41) << "what this device writes next comes after the copy's rows";
  EXPECT_EQ(1, log_.Count("Tree " + TreeUuid(kLocal) + " rebuilt from the copies of 1 device"));
  EXPECT_EQ(ERR_OK, TreeAnswer());
  EXPECT_EQ(ERR_OK, SumAnswer());
}

INSTANTIATE_TEST_SUITE_P(DeviceBack, TreeCopyAskerTest,
                         ::testing::Values(Case{"SilentAtStart", true, Peer::kSilentAtStart, 3}),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return std::string(info.param.name);
                         });

// The device is asked for the copy at the address recorded for it, where it no longer answers,
// and is then recorded at the address it answers at: the ask at the old address is cut short and
// made again at the new one, without waiting out the page time-out, and the log says nothing of a
// device that did not answer or of a tree that got no copy.
using TreeCopyAskerMovedTest = TreeRebuildTest;

TEST_P(TreeCopyAskerMovedTest, AskedAgainAtTheAddressItIsRecordedAtNow) {
  ASSERT_TRUE(TreeAwaitsCopy(kLocal));
  // The old address: something there takes the ask and never answers.
  std::atomic<int> asked_at_old{0};
  test::FakePeer old_address;
  old_address.On(MC_FIND_REQUEST, [&asked_at_old](const PeerRequest&) {
    ++asked_at_old;
    return PeerAnswer::Silence();
  });
  // A device has one route port at all its addresses, so the old address listens at the peer's
  // port. Other processes on the machine (tests running beside this one) may hold that port at
  // 127.0.0.2 or at every address: the peer then moves to another port, and the device with it.
  for (int tries = 0; !old_address.Start("127.0.0.2", peer_.port()); ++tries) {
    ASSERT_LT(tries, 20) << "no port free at both 127.0.0.1 and 127.0.0.2";
    peer_.Stop();
    ASSERT_TRUE(peer_.Start());
    ContentValues port;
    port.Put(TableDevice::COLUMN_ROUTE_PORT, static_cast<int32_t>(peer_.port()));
    ASSERT_EQ(1, GetContentResolver()->Update(TableDevice::URI, port, "%s = %d",
                                              TableDevice::COLUMN_ID, kPeerDevice));
  }
  ContentValues at;
  at.Put(TableDeviceIP::COLUMN_IP, "127.0.0.2");
  ASSERT_EQ(1, GetContentResolver()->Update(TableDeviceIP::URI, at, "%s = %d",
                                            TableDeviceIP::COLUMN_DEVICE_ID, kPeerDevice));
  TreeCopyAsker asker(db_dir_);
  ASSERT_EQ(0, asker.Start());
  // Bounded only so that a hang fails.
  for (int i = 0; i < 600 && asked_at_old.load() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_GT(asked_at_old.load(), 0);
  // The device is now recorded where it answers.
  ContentValues now_at;
  now_at.Put(TableDeviceIP::COLUMN_IP, "127.0.0.1");
  ASSERT_EQ(1, GetContentResolver()->Update(TableDeviceIP::URI, now_at, "%s = %d",
                                            TableDeviceIP::COLUMN_DEVICE_ID, kPeerDevice));
  for (int i = 0; i < 600 && TreeAwaitsCopy(kLocal); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  asker.Stop();
  old_address.Stop();
  ASSERT_FALSE(TreeAwaitsCopy(kLocal));
  EXPECT_EQ(3, Rows());
  EXPECT_EQ(1, log_.Count("Tree " + TreeUuid(kLocal) + " rebuilt from the copies of 1 device"));
  EXPECT_EQ(0, log_.Count("did not answer for its copy"));
  EXPECT_EQ(0, log_.Count("No device of this account gave a copy"));
}

INSTANTIATE_TEST_SUITE_P(
    DeviceMoved, TreeCopyAskerMovedTest,
    ::testing::Values(Case{"WholeCopyAtTheNewAddress", true, Peer::kWholeCopy, 3}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qv
