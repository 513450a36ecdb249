// What the decision tests share: a real main database and tree databases in a temporary folder,
// writers of Sync, Tree, ShareSync and Device rows in the shapes the models read, file rows in
// memory, and captured log lines.
#ifndef QV_TESTS_SUPPORT_SYNC_DECISION_TEST_FIXTURE_H_
#define QV_TESTS_SUPPORT_SYNC_DECISION_TEST_FIXTURE_H_

#include <gtest/gtest.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "core/foundation/base/log.h"
#include "core/foundation/os/sha1.h"
#include "core/foundation/zmq/zmq_context.h"
#include "core/store/content/content_resolver.h"
#include "core/store/content/table_device.h"
#include "core/store/content/table_file.h"
#include "core/store/content/table_share_sync.h"
#include "core/store/content/table_sync.h"
#include "core/store/content/table_tree.h"
#include "core/store/models/sync.h"
#include "core/store/models/sync_list.h"
#include "core/store/models/tree.h"
#include "core/store/sqlite/content_values.h"
#include "core/syncbase/file_stat.h"
#include "core/syncbase/vector_clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/numbered_uuid.h"
#include "tests/support/store/sync_store_fixture.h"

namespace qv::test {

// A device of another account (or of this one) that holds remote trees.
inline constexpr int kPeerDevice = 5;

// Layers the process-wide state that decision code reads on top of the base fixture's store: the
// global messaging context, the captured log and the sync list. Tests fill the database through
// the Insert helpers and build the rows to compare with File and Dir, which touch neither disk nor
// database. A subclass that overrides SetUp or TearDown has to call these versions, since they
// also open and close the store.
class DecisionTest : public SyncStoreFixture {
 public:
  void SetUp() override {
    GlobalContextInit();
    SyncStoreFixture::SetUp();
    // Capture starts only once the store is up, so lines logged while it opens are not in log_.
    LogInitialize(&log_);
  }
  void TearDown() override {
    // Detached first: log_ is a member of the fixture and dies with it, while the logger
    // registration is global and would be left pointing at it.
    LogInitialize(nullptr);
    // The list is static and outlives the fixture, so entries left here would be seen by the next
    // test, which reuses the same small ids.
    SyncList::Clear();
    SyncStoreFixture::TearDown();
  }

  static void InsertSync(int id, int perm) {
    ContentValues v;
    v.Put(TableSync::COLUMN_ID, static_cast<int32_t>(id));
    // The offsets keep uuids of different kinds apart while ids stay below 1000: sync 1 gets
    // Uuid(1001), tree 1 gets Uuid(1) and device 5 gets Uuid(2005).
    v.Put(TableSync::COLUMN_UUID, Uuid(1000 + id));
    v.Put(TableSync::COLUMN_NAME, "sync" + std::to_string(id));
    v.Put(TableSync::COLUMN_LAST_SYNC, TableSync::LAST_SYNC_NONE);
    v.Put(TableSync::COLUMN_TYPE, TableSync::TYPE_NORMAL);
    v.Put(TableSync::COLUMN_STATUS, TableSync::STATUS_NORMAL);
    v.Put(TableSync::COLUMN_DEVICE_ID, static_cast<int32_t>(0));
    v.Put(TableSync::COLUMN_PERM, static_cast<int32_t>(perm));
    // A failed ASSERT leaves only this helper, not the calling test, which runs on without the row
    // but is marked failed.
    ASSERT_EQ(GetContentResolver()->Insert(TableSync::URI, v, OP_ON_CONFLICT_NONE), id);
  }
  // A Tree row; a local tree (device 0) gets root, any tree a database when with_provider.
  void InsertTree(int id, int sync_id, int device_id, int backup_type, const std::string& root,
                  bool with_provider = false, int status = TableTree::STATUS_NORMAL) {
    ContentValues v;
    v.Put(TableTree::COLUMN_ID, static_cast<int32_t>(id));
    v.Put(TableTree::COLUMN_UUID, TreeUuid(id));
    v.Put(TableTree::COLUMN_ROOT, root);
    v.Put(TableTree::COLUMN_DEVICE_ID, static_cast<int32_t>(device_id));
    v.Put(TableTree::COLUMN_SYNC_ID, static_cast<int32_t>(sync_id));
    v.Put(TableTree::COLUMN_STATUS, static_cast<int32_t>(status));
    v.Put(TableTree::COLUMN_LAST_FIND, TableTree::LAST_FIND_NONE);
    v.Put(TableTree::COLUMN_BACKUP_TYPE, static_cast<int32_t>(backup_type));
    v.Put(TableTree::COLUMN_IS_ENABLED, static_cast<int32_t>(1));
    // Registers the database before the Tree row goes in, so the row never appears ahead of a
    // database requested with it.
    if (with_provider) AddProvider(id);
    ASSERT_EQ(GetContentResolver()->Insert(TableTree::URI, v, OP_ON_CONFLICT_NONE), id);
  }
  static void InsertShare(int device_id, int sync_id, int perm) {
    ASSERT_EQ(SetShareSyncPerm(device_id, sync_id, perm), ERR_OK);
  }
  static void InsertDevice(int id, int route_port, int data_port = 9525) {
    ContentValues v;
    v.Put(TableDevice::COLUMN_ID, static_cast<int32_t>(id));
    v.Put(TableDevice::COLUMN_UUID, Uuid(2000 + id));
    v.Put(TableDevice::COLUMN_NAME, "peer" + std::to_string(id));
    v.Put(TableDevice::COLUMN_ROUTE_PORT, static_cast<int32_t>(route_port));
    v.Put(TableDevice::COLUMN_DATA_PORT, static_cast<int32_t>(data_port));
    v.Put(TableDevice::COLUMN_STATUS, TableDevice::STATUS_ONLINE);
    v.Put(TableDevice::COLUMN_TYPE, static_cast<int32_t>(2));
    v.Put(TableDevice::COLUMN_IS_MINE, true);
    // Unlike the sync and tree writers, this one replaces on conflict, so a test may call it again
    // with the same id to change a device's ports.
    ASSERT_TRUE(GetContentResolver()->InsertEx(TableDevice::URI, v, OP_ON_CONFLICT_REPLACE).ok);
  }

  static std::string Sha1Of(const std::string& content) {
    std::string hex;
    Sha1Hex(content, &hex);
    return hex;
  }
  // A row in memory: a file with content (sha1 and length from it) or a directory.
  static FileStat File(const std::string& path, int status, const std::string& content,
                       std::vector<int32_t> vclock, int64_t mtime = 1600000000000,
                       int mode = 0644) {
    FileStat row;
    row.type = 1;
    row.status = status;
    row.mtime = mtime;
    row.length = static_cast<int64_t>(content.size());
    row.sha1 = Sha1Of(content);
    // Only these two follow mode: with 0755 both become 0755, while android_attr stays 0644.
    row.attr = row.unix_attr = mode;
    row.android_attr = 0644;
    row.vclock = VectorClock(std::move(vclock));
    // Read from the row because the vclock parameter has just been moved from. The first component
    // doubles as the local clock: {3, 1} gives local_vclock 3.
    row.local_vclock = row.vclock.at(0);
    row.path = path;
    return row;
  }
  static FileStat Dir(const std::string& path, int status, std::vector<int32_t> vclock) {
    FileStat row;
    row.type = 2;
    row.status = status;
    // Same value as File's default mtime, so a file and a directory built without further care do
    // not differ in time.
    row.mtime = 1600000000000;
    row.attr = row.unix_attr = 0755;
    row.android_attr = 0775;
    row.win_attr = 0x10;
    row.vclock = VectorClock(std::move(vclock));
    row.local_vclock = row.vclock.at(0);
    row.path = path;
    return row;
  }

  // Registered by address in SetUp, so it must stay in place until TearDown detaches it.
  LogCapture log_;
};

}  // namespace qv::test

#endif  // QV_TESTS_SUPPORT_SYNC_DECISION_TEST_FIXTURE_H_
