#include "core/sync/sync_updater.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/store/content/table_dht_peer.h"
#include "core/store/models/api_records.h"
#include "core/store/models/device.h"
#include "core/store/models/tree_manager.h"
#include "core/sync/sync_file_task.h"
#include "core/sync/tree_change_observer.h"
#include "tests/support/fake_peer.h"
#include "tests/support/store/database_damage.h"
#include "tests/support/sync/decision_test_fixture.h"

namespace qv {
namespace {

using Slots = std::vector<int32_t>;
constexpr int N = TableFile::STATUS_NORMAL;

class SyncUpdaterTest : public test::DecisionTest {
 protected:
  void TearDown() override {
    for (auto [local, remote] : live_) AbortDelSyncTree(local, remote);
    DecisionTest::TearDown();
  }
  void Live(int local, int remote) {
    AbortAddSyncTree(local, remote);
    live_.emplace_back(local, remote);
  }
  // A row of a tree's File table; vclock in the table's stored layout.
  static void StoreRow(int tree_id, FileStat row) {
    ContentValues values;
    sync_file_values::PutContentColumns(&values, row);
    sync_file_values::PutVclock(&values, row.vclock);
    values.Put(TableFile::COLUMN_USN, static_cast<int64_t>(1));
    values.Put(TableFile::COLUMN_PATH, row.path);
    ASSERT_TRUE(GetContentResolver()
                    ->InsertEx(TableFile::GenUri(TreeUuid(tree_id)), values, OP_ON_CONFLICT_NONE)
                    .ok);
  }
  static std::vector<std::string> Paths(const SyncFileTask::Queue& queue) {
    std::vector<std::string> paths;
    for (const auto& file : queue) paths.push_back(file->remote_file_stat()->path);
    return paths;
  }
  // A plain pair: sync 1 with local tree 1 and remote tree 2, both with databases.
  void MakePair(int perm = TableSync::PERM_RDWR) {
    InsertSync(1, perm);
    InsertTree(1, 1, 0, TableTree::BACKUP_NONE, dir_.path(), true);
    InsertTree(2, 1, test::kPeerDevice, TableTree::BACKUP_NONE, "/elsewhere", true);
    ASSERT_EQ(SyncList::AddSyncList(1, SYNC_LIST_NULL), ERR_OK);
    Live(1, 2);
  }

  std::vector<std::pair<int, int>> live_;
};

// Trees T1, T2, T3 in row order, local T3, remote T1: the remote rows are read in the local
// layout, and paths are decided in path order from both sides.
TEST_F(SyncUpdaterTest, SlotLayoutAndPathMerge) {
  InsertSync(1, TableSync::PERM_RDWR);
  InsertTree(1, 1, test::kPeerDevice, TableTree::BACKUP_NONE, "/t1", true);
  InsertTree(2, 1, 6, TableTree::BACKUP_NONE, "/t2");
  InsertTree(3, 1, 0, TableTree::BACKUP_NONE, dir_.path(), true);
  ASSERT_EQ(SyncList::AddSyncList(3, SYNC_LIST_NULL), ERR_OK);
  Live(3, 1);
  // Local rows in the local layout [T3, T1, T2]; remote rows in T1's own layout [T1, T2, T3].
  StoreRow(3, File("/a", N, "a", {1, 0, 0}));
  StoreRow(1, Dir("/b", N, {1, 0, 0}));
  StoreRow(3, File("/c", N, "c", {1, 2, 0}));
  StoreRow(1, File("/c", N, "c", {3, 0, 1}));  // local layout [1, 3, 0]: the local row is older
  StoreRow(3, File("/d", N, "dddd", {1, 2, 0}));
  StoreRow(1, File("/d", N, "dddd", {2, 0, 1}));  // local layout [1, 2, 0]: equal

  SyncUpdater updater(3, 1);
  ASSERT_TRUE(updater.Initialize());
  updater.Update();
  EXPECT_EQ(updater.uuids(), (std::vector<std::string>{TreeUuid(3), TreeUuid(1), TreeUuid(2)}));
  EXPECT_EQ(updater.index_map(), (std::vector<int32_t>{1, 2, 0}));
  SyncFileTask* task = updater.sync_file_task();
  ASSERT_NE(task, nullptr);
  EXPECT_EQ(Paths(task->push_data()), std::vector<std::string>{"/a"});
  // Decided in path order; read without the remap /c would be a conflict (37), not an update.
  EXPECT_EQ(Paths(task->pull_meta()), (std::vector<std::string>{"/b", "/c"}));
  EXPECT_EQ(task->pull_meta()[1]->mask(), 21);
  EXPECT_EQ(task->num_file_consistent(), 1);
  EXPECT_EQ(task->num_byte_consistent(), 4);
  EXPECT_EQ(task->uuids(), &updater.uuids());
  // Only the rows decisions point to are kept: /a, /b and both rows of /c.
  EXPECT_EQ(updater.num_kept_records(), 4u);
}

TEST_F(SyncUpdaterTest, PathsOutsideTheSelectiveListGiveNothing) {
  InsertSync(1, TableSync::PERM_RDWR);
  InsertTree(1, 1, 0, TableTree::BACKUP_NONE, dir_.path(), true);
  InsertTree(2, 1, test::kPeerDevice, TableTree::BACKUP_NONE, "/elsewhere", true);
  ASSERT_EQ(SyncList::AddSyncList(1, SYNC_LIST_WHITE), ERR_OK);
  ASSERT_EQ(SyncList::Insert(1, "/fav"), ERR_OK);
  Live(1, 2);
  StoreRow(1, File("/x", N, "x", {1, 0}));
  StoreRow(2, File("/y", N, "y", {1, 0}));
  StoreRow(1, File("/z", N, "z", {1, 0}));
  StoreRow(2, File("/z", N, "zz", {1, 1}));
  StoreRow(2, File("/fav/in", N, "in", {1, 0}));

  SyncUpdater updater(1, 2);
  ASSERT_TRUE(updater.Initialize());
  updater.Update();
  SyncFileTask* task = updater.sync_file_task();
  EXPECT_EQ(Paths(task->pull_data()), std::vector<std::string>{"/fav/in"});
  EXPECT_TRUE(task->push_data().empty());
  EXPECT_TRUE(task->pull_meta().empty());
  TreePairStatus status;
  ASSERT_EQ(GetTreeManager()->QueryTreePairStatus(1, 2, &status), ERR_OK);
  EXPECT_EQ(status.static_num_file_to_download, 1);
  EXPECT_EQ(status.static_num_file_to_upload, 0);
  EXPECT_EQ(status.static_num_file_consistent, 0);
}

TEST_F(SyncUpdaterTest, PairStatisticsMatchTheDecisions) {
  MakePair();
  StoreRow(2, File("/down12", N, std::string(12, 'd'), {1, 0}));
  StoreRow(2, File("/down30", N, std::string(30, 'd'), {1, 0}));
  StoreRow(1, File("/up5", N, std::string(5, 'u'), {1, 0}));
  for (int len = 1; len <= 3; ++len) {
    std::string path = "/eq" + std::to_string(len);
    StoreRow(1, File(path, N, std::string(len, 'e'), {1, 1}));
    StoreRow(2, File(path, N, std::string(len, 'e'), {1, 1}));
  }
  StoreRow(1, Dir("/dir", N, {1, 1}));
  StoreRow(2, Dir("/dir", N, {1, 1}));
  StoreRow(2, Dir("/newdir", N, {1, 0}));

  SyncUpdater updater(1, 2);
  ASSERT_TRUE(updater.Initialize());
  updater.Update();
  TreePairStatus status;
  ASSERT_EQ(GetTreeManager()->QueryTreePairStatus(1, 2, &status), ERR_OK);
  EXPECT_EQ(status.static_num_file_to_download, 2);  // a new folder moves no content
  EXPECT_EQ(status.static_num_byte_to_download, 42);
  EXPECT_EQ(status.static_num_file_to_upload, 1);
  EXPECT_EQ(status.static_num_byte_to_upload, 5);
  EXPECT_EQ(status.static_num_file_consistent, 3);
  EXPECT_EQ(status.static_num_byte_consistent, 6);

  // A second pass starts afresh from the tables.
  updater.Update();
  ASSERT_EQ(GetTreeManager()->QueryTreePairStatus(1, 2, &status), ERR_OK);
  EXPECT_EQ(status.static_num_file_to_download, 2);
  EXPECT_EQ(status.static_num_file_consistent, 3);
  EXPECT_EQ(Paths(updater.sync_file_task()->pull_meta()), std::vector<std::string>{"/newdir"});
}

// Random bytes over a page in the middle of the local tree's database: the comparison's cursor
// meets the page and its rows end there, as if every later file were gone locally. Nothing of
// that pass is acted on, the pair's status answers the damage, and no later pass starts.
TEST_F(SyncUpdaterTest, ADamagedTreeDatabaseIsNeverSyncedFrom) {
  MakePair();
  struct Forget {
    ~Forget() {
      for (int tree : {1, 2}) GetTreeManager()->SetTreeStoreFault(tree, STORE_FAULT_NONE, "");
    }
  } forget;
  constexpr int kRows = 300;
  for (int i = 0; i < kRows; ++i) {
    const std::string path = "/f" + std::to_string(1000 + i) + std::string(200, 'p');
    StoreRow(1, File(path, N, "same", {1, 1}));
    StoreRow(2, File(path, N, "same", {1, 1}));
  }
  SyncUpdater sound(1, 2);
  ASSERT_TRUE(sound.Initialize());
  sound.Update();
  ASSERT_FALSE(sound.sync_file_task()->HasDecisions());

  const std::string file = DatabaseFile(1);
  const int64_t pages = static_cast<int64_t>(std::filesystem::file_size(file)) / 4096;
  ASSERT_GT(pages, 20);
  std::mt19937 random(13);
  std::string garbage(4096, '\0');
  for (char& c : garbage) c = static_cast<char>(random());
  {
    std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
    out.seekp((pages / 2) * 4096);
    out.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  }
  // The connection reads the page from the file again rather than from its cache.
  GetContentResolver()->ReleaseMemory(TableFile::GenAuthority(TreeUuid(1)));

  SyncUpdater updater(1, 2);
  if (updater.Initialize()) {
    updater.Update();
    EXPECT_FALSE(updater.sync_file_task()->HasDecisions());
    EXPECT_FALSE(updater.last_pass_complete());
  }
  TreePairStatus pair;
  EXPECT_EQ(GetTreeManager()->QueryTreePairStatus(1, 2, &pair), ERR_DATABASE_DAMAGED);
  // The sound pass's figures are no longer true: none is given.
  EXPECT_EQ(pair.local_tree_id, 1);
  EXPECT_EQ(pair.remote_tree_id, 2);
  EXPECT_EQ(pair.static_num_file_consistent, 0);
  EXPECT_EQ(pair.static_num_byte_consistent, 0);
  TreeStatus tree;
  EXPECT_EQ(GetTreeManager()->QueryTreeStatus(1, &tree), ERR_DATABASE_DAMAGED);
  // The sum over every tree holds the damaged one.
  EXPECT_EQ(GetTreeManager()->QueryTreeStatus(-1, &tree), ERR_DATABASE_DAMAGED);
  EXPECT_EQ(tree.tree_id, -1);
  SyncUpdater next(1, 2);
  EXPECT_FALSE(next.Initialize());
  EXPECT_EQ(log_.Count("Database " + file + " is damaged"), 1);
  EXPECT_EQ(log_.Count("Tree(1) is not synced: its database " + file + " is damaged"), 1);
  // The queries name the file once, however often they are asked.
  EXPECT_EQ(GetTreeManager()->QueryTreeStatus(1, &tree), ERR_DATABASE_DAMAGED);
  EXPECT_EQ(
      log_.Count("Tree(1) answers \"Database damaged\": its database " + file + " is damaged"), 1);
}

// Random bytes over a page of the main database that no sync reads (the table of discovered
// peers): once a read meets it, no tree is synced from a store whose records may be wrong, and the
// status of every pair answers the damage with the main database's name.
TEST_F(SyncUpdaterTest, ADamagedMainDatabaseMetWhileRunningStopsEverySync) {
  MakePair();
  struct Forget {
    ~Forget() {
      for (int tree : {1, 2}) GetTreeManager()->SetTreeStoreFault(tree, STORE_FAULT_NONE, "");
    }
  } forget;
  StoreRow(1, File("/a", N, "a", {1, 0}));
  SyncUpdater sound(1, 2);
  ASSERT_TRUE(sound.Initialize());
  sound.Update();
  ASSERT_TRUE(sound.sync_file_task()->HasDecisions());

  std::string main_db;
  ASSERT_EQ(STORE_FAULT_NONE,
            GetContentResolver()->GetStoreFault(ContentProvider::AUTHORITY, &main_db));
  test::OverwritePage(main_db, std::stoi(test::RawValue(
                                   main_db, "SELECT rootpage FROM sqlite_master WHERE name = '" +
                                                std::string(TableDHTPeer::NAME) + "'")));
  GetContentResolver()->ReleaseMemory(ContentProvider::AUTHORITY);
  {
    // A column outside the primary key's index, so the table itself is read.
    const char* columns[] = {TableDHTPeer::COLUMN_PEER_IS_IPV6};
    std::unique_ptr<ICursor2> cursor =
        GetContentResolver()->Query(TableDHTPeer::URI, columns, 1, nullptr);
    while (cursor->MoveToNext()) {
    }
  }
  ASSERT_EQ(STORE_FAULT_DAMAGED,
            GetContentResolver()->GetStoreFault(ContentProvider::AUTHORITY, nullptr));

  SyncUpdater updater(1, 2);
  if (updater.Initialize()) {
    updater.Update();
    EXPECT_FALSE(updater.sync_file_task() != nullptr && updater.sync_file_task()->HasDecisions())
        << "a pair was synced from a damaged store";
  }
  TreePairStatus pair;
  EXPECT_EQ(GetTreeManager()->QueryTreePairStatus(1, 2, &pair), ERR_DATABASE_DAMAGED);
  EXPECT_EQ(log_.Count("Database " + main_db + " is damaged"), 1);
  EXPECT_EQ(log_.Count("Tree(1) is not synced: its database " + main_db + " is damaged"), 1);
}

// A pair that is no longer live stops the merge before its first path.
TEST_F(SyncUpdaterTest, DeletedPairStopsTheMerge) {
  MakePair();
  AbortDelSyncTree(1, 2);
  StoreRow(2, File("/a", N, "a", {1, 0}));
  SyncUpdater updater(1, 2);
  ASSERT_TRUE(updater.Initialize());
  updater.Update();
  EXPECT_TRUE(updater.sync_file_task()->pull_data().empty());
  EXPECT_EQ(updater.num_kept_records(), 0u);
}

TEST_F(SyncUpdaterTest, InitializeChecks) {
  InsertSync(1, TableSync::PERM_RDWR);
  InsertSync(2, TableSync::PERM_RDWR);
  InsertSync(3, TableSync::PERM_TOKEN_DIFF);
  InsertTree(1, 1, 0, TableTree::BACKUP_NONE, dir_.path());
  InsertTree(2, 1, test::kPeerDevice, TableTree::BACKUP_NONE, "/elsewhere");
  InsertTree(3, 2, test::kPeerDevice, TableTree::BACKUP_NONE, "/other");
  InsertTree(4, 3, 0, TableTree::BACKUP_NONE, dir_.Sub("x"));
  InsertTree(5, 3, test::kPeerDevice, TableTree::BACKUP_NONE, "/y");
  InsertTree(6, 1, 0, TableTree::BACKUP_NONE, dir_.Sub("z"), false, TableTree::STATUS_REMOVE);
  struct Case {
    int local;
    int remote;
    bool ok;
    std::string line;
  };
  const Case cases[] = {
      {1, 2, true, ""},
      {1, 1, false, "local_tree_id(1) = remote_tree_id"},
      {2, 1, false, "Local Tree(2) does not exist"},
      {6, 2, false, "Local Tree(6) does not exist"},
      {1, 9, false, "Tree(9) does not exist"},
      {1, 3, false, "sync_id(1) of Tree(1) != sync_id(2) of Tree(3)"},
      {4, 5, false, "Sync(3) does not exist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.local * 10 + c.remote);
    SyncUpdater updater(c.local, c.remote);
    EXPECT_EQ(updater.Initialize(), c.ok);
    if (!c.ok) {
      EXPECT_TRUE(log_.Has(LOG_ERROR, c.line));
    }
  }
}

// A sync run's pass offers its push candidates to the peer and queues what it wants.
TEST_F(SyncUpdaterTest, PassWithAPeerFiltersPushes) {
  test::FakePeer peer;
  peer.On(MC_FILTER_PUSH_SYNC_META_REQUEST, [](const test::PeerRequest& request) {
    MsgFilterPushSyncMetaRequest offer;
    request.ParseBody(&offer);
    MsgFilterPushSyncMetaResponse answer;
    for (const MsgStat& stat : offer.stats()) {
      if (stat.path() != "/unwanted") *answer.add_stats() = stat;
    }
    return test::PeerAnswer::Reply(MC_FILTER_PUSH_SYNC_META_RESPONSE, answer);
  });
  ASSERT_TRUE(peer.Start());
  InsertDevice(test::kPeerDevice, peer.port());
  std::unique_ptr<Device> device = Device::GetById(test::kPeerDevice);
  MakePair();
  StoreRow(1, File("/unwanted", N, "u", {1, 0}));
  StoreRow(1, File("/wanted", N, "w", {1, 0}));

  SyncUpdater updater(1, 2);
  ASSERT_TRUE(updater.Initialize());
  updater.Update(device.get(), "127.0.0.1");
  EXPECT_EQ(Paths(updater.sync_file_task()->push_data()), std::vector<std::string>{"/wanted"});
  EXPECT_EQ(peer.Count(MC_FILTER_PUSH_SYNC_META_REQUEST), 1);
  // The pass after the run has no peer: every candidate counts.
  updater.Update();
  EXPECT_EQ(updater.sync_file_task()->push_data().size(), 2u);
  EXPECT_EQ(peer.Count(MC_FILTER_PUSH_SYNC_META_REQUEST), 1);
}

}  // namespace
}  // namespace qv
