#include "core/store/peers/remote_meta_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/foundation/base/mutex.h"
#include "core/store/content/content_observer.h"
#include "core/store/content/content_resolver.h"
#include "core/store/content/table_file.h"
#include "core/store/content/table_sync.h"
#include "core/store/content/table_tree.h"
#include "core/store/models/tree.h"
#include "core/store/models/tree_conditions.h"
#include "core/store/sqlite/cursor.h"
#include "core/store/sqlite/selection.h"
#include "core/syncbase/file_stat.h"
#include "tests/support/model_test_env.h"

namespace qv {
namespace {

using test::ModelTest;
using test::Uuid;

MsgStat* AddStat(MsgRemoteMeta* meta, const std::string& path, int64_t usn,
                 const std::vector<int32_t>& vclock) {
  MsgStat* stat = meta->add_stats();
  stat->set_path(path);
  stat->set_type(FT_REG);
  stat->set_status(FS_NORMAL);
  stat->set_mtime(1000 + usn);
  stat->set_length(usn);
  stat->set_usn(usn);
  stat->set_sha1(std::string(40, 'a'));
  stat->set_win_attr(0);
  stat->set_unix_attr(0644);
  stat->set_android_attr(0);
  for (int32_t slot : vclock) stat->add_vclock(slot);
  return stat;
}

// Counts the rows of a tree's File table each time a batch on it is committed.
class RowCountObserver : public ContentObserver {
 public:
  explicit RowCountObserver(Uri uri) : uri_(std::move(uri)) {}
  void* OnQueryChange() override {
    int32_t rows =
        GetContentResolver()->QueryInt32(uri_, "COUNT(*)", -1, "%s > 0", TableFile::COLUMN_ID);
    MutexAuto lock(&mutex_);
    counts_.push_back(rows);
    return nullptr;
  }
  void OnHandleChange(void*) override {}
  std::vector<int32_t> counts() {
    MutexAuto lock(&mutex_);
    return counts_;
  }

 private:
  Uri uri_;
  Mutex mutex_;
  std::vector<int32_t> counts_;
};

class RemoteMetaStoreTest : public ModelTest {
 protected:
  void SetUp() override {
    ModelTest::SetUp();
    sync_id_ = InsertSync(Uuid(1), TableSync::TYPE_NORMAL, TableSync::STATUS_NORMAL, 0,
                          TableSync::PERM_RDWR);
    // Local layout of the remote tree R: R, then L and Y in row order.
    InsertTreeRow(Uuid(10), sync_id_, 0, "/local");  // L
    InsertTreeRow(remote_, sync_id_, 5, "/remote");  // R
    InsertTreeRow(Uuid(12), sync_id_, 6, "/other");  // Y
    ASSERT_TRUE(AddProviderCondition(remote_).Evaluate(nullptr));
  }

  std::map<std::string, FileStat> Rows() {
    std::map<std::string, FileStat> rows;
    std::unique_ptr<ICursor2> cursor = GetContentResolver()->sQuery(
        TableFile::GenUri(remote_), FileStat::file_projs_with_remote_vclock,
        FileStat::file_projs_with_remote_vclock_len, nullptr, nullptr);
    while (cursor->MoveToNext()) {
      FileStat stat(cursor.get(), true);
      rows[stat.path] = stat;
    }
    return rows;
  }

  int sync_id_ = 0;
  const std::string remote_ = Uuid(11);
};

// Slot 0 is the remote tree, then the sync's other trees in row order, then uuids new here, each
// of which gets a placeholder row of the sync.
TEST_F(RemoteMetaStoreTest, RemapsSlotsAndAddsPlaceholders) {
  MsgRemoteMeta meta;
  // The peer's layout: R, X (unknown here), L.
  meta.add_uuids(remote_);
  meta.add_uuids(Uuid(20));
  meta.add_uuids(Uuid(10));
  AddStat(&meta, "/a", 7, {3, 4, 5});
  ASSERT_EQ(ERR_OK, StoreRemoteMeta(sync_id_, remote_.c_str(), meta));

  std::unique_ptr<Tree> placeholder = Tree::GetByUuid(Uuid(20));
  ASSERT_NE(nullptr, placeholder);
  EXPECT_EQ(TableTree::STATUS_VCLOCK, placeholder->status());
  EXPECT_EQ(sync_id_, placeholder->sync_id());

  std::map<std::string, FileStat> rows = Rows();
  ASSERT_EQ(1u, rows.count("/a"));
  // Local layout R, L, Y, X.
  EXPECT_EQ((std::vector<int32_t>{3, 5, 0, 4}), rows["/a"].vclock.slots());
  EXPECT_EQ(3, rows["/a"].local_vclock);
  EXPECT_EQ(7, rows["/a"].usn);

  // Known now: no second placeholder, the same slots.
  MsgRemoteMeta again;
  again.add_uuids(remote_);
  again.add_uuids(Uuid(20));
  AddStat(&again, "/b", 8, {1, 2});
  ASSERT_EQ(ERR_OK, StoreRemoteMeta(sync_id_, remote_.c_str(), again));
  EXPECT_EQ((std::vector<int32_t>{1, 0, 0, 2}), Rows()["/b"].vclock.slots());
}

TEST_F(RemoteMetaStoreTest, ZeroStatsWriteOnlyThePlaceholders) {
  MsgRemoteMeta meta;
  meta.add_uuids(remote_);
  meta.add_uuids(Uuid(21));
  ASSERT_EQ(ERR_OK, StoreRemoteMeta(sync_id_, remote_.c_str(), meta));
  EXPECT_NE(nullptr, Tree::GetByUuid(Uuid(21)));
  EXPECT_TRUE(Rows().empty());
}

// 12,000 rows go in three transactions of 5001, 5001 and 1998 steps.
TEST_F(RemoteMetaStoreTest, LargePageIsAppliedInBatchesOf5001) {
  MsgRemoteMeta meta;
  meta.add_uuids(remote_);
  for (int i = 0; i < 12000; ++i) AddStat(&meta, "/f" + std::to_string(i), i + 1, {i + 1});
  RowCountObserver observer(TableFile::GenUri(remote_));
  ASSERT_TRUE(
      GetContentResolver()->RegisterContentObserver(TableFile::GenUri(remote_), false, &observer));
  EXPECT_EQ(ERR_OK, StoreRemoteMeta(sync_id_, remote_.c_str(), meta));
  GetContentResolver()->UnregisterContentObserver(TableFile::GenUri(remote_), &observer);
  EXPECT_EQ((std::vector<int32_t>{5001, 10002, 12000}), observer.counts());
}

// Rows are looked up ahead of their batch; a path met again after a batch was applied must see
// that batch's row and replace it, not be dropped as a duplicate insert.
TEST_F(RemoteMetaStoreTest, PathRepeatedAfterABatchSeesThatBatchsRow) {
  MsgRemoteMeta meta;
  meta.add_uuids(remote_);
  for (int i = 0; i < kRemoteMetaBatchSteps + 3; ++i) {
    AddStat(&meta, "/f" + std::to_string(i), i + 1, {i + 1});
  }
  AddStat(&meta, "/f0", 90000, {7});
  ASSERT_EQ(ERR_OK, StoreRemoteMeta(sync_id_, remote_.c_str(), meta));
  std::map<std::string, FileStat> rows = Rows();
  EXPECT_EQ(static_cast<size_t>(kRemoteMetaBatchSteps + 3), rows.size());
  EXPECT_EQ(90000, rows["/f0"].usn);
  EXPECT_EQ(kRemoteMetaBatchSteps + 3, rows["/f" + std::to_string(kRemoteMetaBatchSteps + 2)].usn);
}

// A stored row is replaced only by a newer one, whole, in the local layout.
TEST_F(RemoteMetaStoreTest, OnlyANewerUsnReplacesARow) {
  MsgRemoteMeta first;
  first.add_uuids(remote_);
  first.add_uuids(Uuid(10));
  AddStat(&first, "/a", 10, {1, 9});
  AddStat(&first, "/b", 10, {1, 9});
  ASSERT_EQ(ERR_OK, StoreRemoteMeta(sync_id_, remote_.c_str(), first));

  MsgRemoteMeta second;
  second.add_uuids(remote_);
  AddStat(&second, "/a", 5, {2});   // older: kept out
  AddStat(&second, "/b", 20, {3});  // newer: taken
  ASSERT_EQ(ERR_OK, StoreRemoteMeta(sync_id_, remote_.c_str(), second));

  std::map<std::string, FileStat> rows = Rows();
  EXPECT_EQ(10, rows["/a"].usn);
  EXPECT_EQ(1, rows["/a"].local_vclock);
  EXPECT_EQ(20, rows["/b"].usn);
  EXPECT_EQ(3, rows["/b"].local_vclock);
  EXPECT_EQ((std::vector<int32_t>{3, 0, 0}), rows["/b"].vclock.slots());
}

// Two stores into one remote tree at once: whatever the interleaving, every path ends with the
// newer of its two rows.
TEST_F(RemoteMetaStoreTest, ConcurrentStoresKeepTheNewerRow) {
  constexpr int kRows = 2000;
  MsgRemoteMeta older;
  MsgRemoteMeta newer;
  older.add_uuids(remote_);
  newer.add_uuids(remote_);
  for (int i = 0; i < kRows; ++i) {
    AddStat(&older, "/f" + std::to_string(i), i + 1, {1});
    AddStat(&newer, "/f" + std::to_string(i), 100000 + i, {2});
  }
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    std::atomic<int> ready{0};
    auto store = [&](const MsgRemoteMeta* meta) {
      ++ready;
      while (ready < 2) std::this_thread::yield();
      EXPECT_EQ(ERR_OK, StoreRemoteMeta(sync_id_, remote_.c_str(), *meta));
    };
    std::thread a(store, &older);
    std::thread b(store, &newer);
    a.join();
    b.join();
    std::map<std::string, FileStat> rows = Rows();
    ASSERT_EQ(static_cast<size_t>(kRows), rows.size());
    int stale = 0;
    for (const auto& [path, row] : rows) stale += row.usn < 100000 ? 1 : 0;
    EXPECT_EQ(0, stale);
    ASSERT_EQ(ERR_OK, GetContentResolver()->Clear(TableFile::GenUri(remote_)));
  }
}

TEST_F(RemoteMetaStoreTest, RefusedInput) {
  struct Case {
    const char* name;
    std::string tree;
    std::vector<std::string> uuids;
    err_t expected;
  };
  const Case cases[] = {
      {"malformed remote tree", "../Quorvel", {Uuid(11)}, ERR_INVALID_UUID},
      {"malformed slot uuid", Uuid(11), {Uuid(11), "NULL"}, ERR_INVALID_UUID},
      {"repeated slot uuid", Uuid(11), {Uuid(11), Uuid(30), Uuid(30)}, ERR_INVALID_MSG},
      // A uuid of another sync's tree cannot become a placeholder here: nothing is stored.
      {"placeholder taken", Uuid(11), {Uuid(11), Uuid(40)}, ERR_CONTENT},
  };
  int other_sync = InsertSync(Uuid(2), TableSync::TYPE_NORMAL, TableSync::STATUS_NORMAL, 0,
                              TableSync::PERM_RDWR);
  InsertTreeRow(Uuid(40), other_sync, 7, "/x");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MsgRemoteMeta meta;
    for (const std::string& uuid : c.uuids) meta.add_uuids(uuid);
    AddStat(&meta, "/a", 1, {1});
    EXPECT_EQ(c.expected, StoreRemoteMeta(sync_id_, c.tree.c_str(), meta));
    EXPECT_TRUE(Rows().empty());
    EXPECT_EQ(nullptr, Tree::GetByUuid(Uuid(30)));
  }
}

// Rows with a path or a vector that does not fit are skipped; the rest of the page is stored.
TEST_F(RemoteMetaStoreTest, UnfitRowsAreSkipped) {
  MsgRemoteMeta meta;
  meta.add_uuids(remote_);
  AddStat(&meta, "/ok", 1, {1});
  AddStat(&meta, "/a/../etc", 2, {1});
  AddStat(&meta, "/.qvtmABCDEF/x", 3, {1});
  AddStat(&meta, "/long-vector", 4, {1, 2});
  AddStat(&meta, "/last", 5, {1});
  ASSERT_EQ(ERR_OK, StoreRemoteMeta(sync_id_, remote_.c_str(), meta));
  std::map<std::string, FileStat> rows = Rows();
  EXPECT_EQ(2u, rows.size());
  EXPECT_EQ(1u, rows.count("/ok"));
  EXPECT_EQ(1u, rows.count("/last"));
}

}  // namespace
}  // namespace qv
