#include "core/transfer/task_monitor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/store/models/tree_manager.h"
#include "tests/support/wait_until.h"

namespace qv {
namespace {

// The manager is process-wide and keeps its entries, so each test uses tree ids of its own.
TreeStatus Tree(int32_t id) {
  TreeStatus s;
  EXPECT_EQ(GetTreeManager()->QueryTreeStatus(id, &s), ERR_OK);
  return s;
}

TreePairStatus Pair(int32_t local, int32_t remote) {
  TreePairStatus s;
  EXPECT_EQ(GetTreeManager()->QueryTreePairStatus(local, remote, &s), ERR_OK);
  return s;
}

TEST(TreeManagerTest, UnknownTreeAndPairReadAsZero) {
  TreeStatus t = Tree(9001);
  EXPECT_EQ(t.tree_id, 9001);
  EXPECT_EQ(t.num_file_to_download, 0);
  EXPECT_FALSE(t.is_transfering);
  TreePairStatus p = Pair(9001, 9002);
  EXPECT_EQ(p.local_tree_id, 9001);
  EXPECT_EQ(p.remote_tree_id, 9002);
  EXPECT_EQ(p.num_byte_to_upload, 0);
  EXPECT_TRUE(p.download_file.empty());
  EXPECT_FALSE(p.is_transfering);
}

// Files that wait are counted once in the tree's figures: while a sync fetches them again they
// are in the transfer's count already, not added to it a second time.
TEST(TreeManagerTest, WaitingFilesBeingFetchedCountOnce) {
  ASSERT_EQ(GetTreeManager()->SetFilesWaiting(111, 211, 4, 400), 0);
  EXPECT_EQ(Tree(111).num_file_to_download, 4);
  EXPECT_EQ(Tree(111).num_byte_to_download, 400);
  {
    TaskMonitor fetch(111, 211, STATUS_TYPE_DOWNLOAD, 4, 400);
    EXPECT_EQ(Tree(111).num_file_to_download, 4);
    EXPECT_EQ(Tree(111).num_byte_to_download, 400);
    EXPECT_EQ(Pair(111, 211).static_num_file_to_download, 4);
    fetch.OnFileTransfered(3);
    fetch.OnByteTransfered(300);
    EXPECT_EQ(Tree(111).num_file_to_download, 4);  // the fetched ones still wait until applied
  }
  {
    // A transfer of other files of the tree adds to what waits.
    TaskMonitor other(111, 212, STATUS_TYPE_DOWNLOAD, 2, 20);
    EXPECT_EQ(Tree(111).num_file_to_download, 6);
  }
  (void)GetTreeManager()->SetFilesWaiting(111, 211, 0, 0);
  EXPECT_EQ(Tree(111).num_file_to_download, 0);
}

TEST(TaskMonitorTest, FinishedOrAbandonedTransferLeavesNothingBehind) {
  {
    TaskMonitor m(101, 201, STATUS_TYPE_DOWNLOAD, 3, 300);
    EXPECT_EQ(Tree(101).num_file_to_download, 3);
    EXPECT_EQ(Pair(101, 201).num_byte_to_download, 300);
    EXPECT_TRUE(Tree(101).is_transfering);
    m.OnFileTransfer("/a");
    m.OnByteTransfered(100);
    m.OnFileTransfered(1);
    m.OnByteSkiped(100);
    m.OnFileSkiped(1);
    EXPECT_EQ(Tree(101).num_file_to_download, 1);
    EXPECT_EQ(Tree(101).num_byte_to_download, 100);
    EXPECT_EQ(Pair(101, 201).download_file, "/a");
    EXPECT_TRUE(Pair(101, 201).upload_file.empty());
  }
  TreeStatus t = Tree(101);
  TreePairStatus p = Pair(101, 201);
  EXPECT_EQ(t.num_file_to_download, 0);
  EXPECT_EQ(t.num_byte_to_download, 0);
  EXPECT_FALSE(t.is_transfering);
  EXPECT_EQ(p.num_file_to_download, 0);
  EXPECT_EQ(p.num_byte_to_download, 0);
  EXPECT_TRUE(p.download_file.empty());
  EXPECT_FALSE(p.is_transfering);
}

TEST(TaskMonitorTest, IndexPassTouchesOnlyTheTreeAndIndexCount) {
  {
    IndexMonitor m(102, 10);
    m.OnFileIndexed(4);
    EXPECT_EQ(Tree(102).num_file_to_index, 6);
  }
  EXPECT_EQ(Tree(102).num_file_to_index, 0);
  EXPECT_EQ(Tree(102).num_file_to_upload, 0);
  // No pair entry was made: a pair query with -1 reads as unknown.
  EXPECT_FALSE(Pair(102, -1).is_transfering);
}

TEST(TreeManagerTest, SumOverAllTreesForMinusOne) {
  TreeStatus before = Tree(-1);
  TaskMonitor up(103, 203, STATUS_TYPE_UPLOAD, 2, 50);
  TaskMonitor down(104, 204, STATUS_TYPE_DOWNLOAD, 5, 70);
  TreeStatus all = Tree(-1);
  EXPECT_EQ(all.tree_id, -1);
  EXPECT_EQ(all.num_file_to_upload - before.num_file_to_upload, 2);
  EXPECT_EQ(all.num_byte_to_download - before.num_byte_to_download, 70);
  EXPECT_TRUE(all.is_transfering);
}

TEST(TreeManagerTest, SpeedIsTheLastSecondsBytesAndZeroAfterTheLastTransfer) {
  ITreeManager* manager = GetTreeManager();
  TaskMonitor m(105, 205, STATUS_TYPE_UPLOAD, 1, 2000000);
  // The timer's own work, driven directly so the test does not race the real timer.
  m.OnByteTransfered(1000000);
  manager->OnTimer();
  EXPECT_EQ(Tree(105).speed_upload, 1000000);
  EXPECT_EQ(Pair(105, 205).speed_upload, 1000000);
  manager->OnTimer();
  EXPECT_EQ(Tree(105).speed_upload, 0);
  m.OnByteTransfered(5);
  manager->OnTimer();
  EXPECT_EQ(Pair(105, 205).speed_upload, 5);
  ASSERT_EQ(manager->StartupTimer(), ERR_OK);
  ASSERT_EQ(manager->ShutdownTimer(), ERR_OK);
  EXPECT_EQ(Tree(105).speed_upload, 0);
  EXPECT_EQ(Pair(105, 205).speed_upload, 0);
}

TEST(TreeManagerTest, NestedTimerHoldsAndUnbalancedShutdownIsHarmless) {
  ITreeManager* manager = GetTreeManager();
  // A shutdown without a start must not leave the count negative: the next start has to run the
  // timer again.
  ASSERT_EQ(manager->ShutdownTimer(), ERR_OK);
  ASSERT_EQ(manager->StartupTimer(), ERR_OK);
  ASSERT_EQ(manager->StartupTimer(), ERR_OK);
  TaskMonitor m(106, 206, STATUS_TYPE_DOWNLOAD, 1, 100);
  m.OnByteTransfered(64);
  ASSERT_EQ(manager->ShutdownTimer(), ERR_OK);  // still held once
  // The real timer (1 s period) publishes the speed; wait for it with a generous bound.
  EXPECT_TRUE(test::WaitUntil([&] { return Tree(106).speed_download == 64; }, 20000, 50));
  ASSERT_EQ(manager->ShutdownTimer(), ERR_OK);
  EXPECT_EQ(Tree(106).speed_download, 0);
}

}  // namespace
}  // namespace qv
