// What the model tests share: a store in a temporary folder with the file-system monitor running,
// captured log lines, and direct writers of rows in the shapes the model reads.
#ifndef QV_CORE_STORE_MODEL_TEST_ENV_H_
#define QV_CORE_STORE_MODEL_TEST_ENV_H_

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/foundation/account/config.h"
#include "core/foundation/base/log.h"
#include "core/foundation/os/os_file.h"
#include "core/foundation/zmq/zmq_context.h"
#include "core/foundation/zmq/zmq_msg.h"
#include "core/foundation/zmq/zmq_socket.h"
#include "core/store/content/content_framework.h"
#include "core/store/content/content_resolver.h"
#include "core/store/content/table_device.h"
#include "core/store/content/table_sync.h"
#include "core/store/content/table_tree.h"
#include "core/store/models/sync_list.h"
#include "core/store/sqlite/content_values.h"
#include "core/sync/monitor.h"
#include "core/sync/tree_watch.h"
#include "tests/support/exit_broadcast.h"
#include "tests/support/log_capture.h"
#include "tests/support/numbered_uuid.h"
#include "tests/support/temp_dir.h"

namespace qv::test {

class ModelTest : public ::testing::Test {
 public:
  void SetUp() override {
    GlobalContextInit();
    Config::ResetToDefaults();
    Config::SetHomeDir(dir_.path().c_str());
    ASSERT_EQ(ERR_OK, StartupContentFramework(Config::database_dir()));
    // The monitor's threads leave on the exit broadcast, which the core would publish.
    exit_ = std::make_unique<ZmqSocket>(GetGlobalContext(), ZMQ_PUB, 0);
    ASSERT_EQ(ERR_OK, exit_->Bind(exit_uri));
    ASSERT_EQ(ERR_OK, Monitor::monitor.Startup());
    // The tree models reach the monitor and the tree watcher through the hooks start-up registers.
    RegisterTreeWatch();
    LogInitialize(&log_);
  }

  void TearDown() override {
    LogInitialize(nullptr);
    StopMonitor();
    exit_.reset();
    SyncList::Clear();
    ShutdownContentFramework();
    Config::ResetToDefaults();
  }

  // Publishes the exit broadcast until the monitor has stopped: a subscription that was not yet
  // through when the first one went out must not hang the test.
  void StopMonitor() {
    ShutdownUnderExitBroadcast([] { Monitor::monitor.Shutdown(); }, *exit_, "monitor");
  }

  // A folder under the test's temporary folder, created with its parents.
  std::string Mkdir(const std::string& name) {
    std::string path = dir_.Sub(name);
    EXPECT_EQ(0, OsCreateDirectory(path, false));
    return path;
  }

  static void InsertDevice(int id, const std::string& uuid, const std::string& name, bool online,
                           bool is_mine, int type = 2) {
    ContentValues v;
    v.Put(TableDevice::COLUMN_ID, static_cast<int32_t>(id));
    v.Put(TableDevice::COLUMN_UUID, uuid);
    v.Put(TableDevice::COLUMN_NAME, name);
    v.Put(TableDevice::COLUMN_ROUTE_PORT, static_cast<int32_t>(9527));
    v.Put(TableDevice::COLUMN_DATA_PORT, static_cast<int32_t>(9525));
    v.Put(TableDevice::COLUMN_STATUS,
          online ? TableDevice::STATUS_ONLINE : TableDevice::STATUS_OFFLINE);
    v.Put(TableDevice::COLUMN_TYPE, static_cast<int32_t>(type));
    v.Put(TableDevice::COLUMN_IS_MINE, is_mine);
    ASSERT_TRUE(GetContentResolver()->InsertEx(TableDevice::URI, v, OP_ON_CONFLICT_REPLACE).ok);
  }

  // Returns the new row id.
  static int InsertSync(const std::string& uuid, int type, int status, int device_id, int perm) {
    ContentValues v;
    v.Put(TableSync::COLUMN_UUID, uuid);
    v.Put(TableSync::COLUMN_NAME, "s-" + uuid.substr(0, 4));
    v.Put(TableSync::COLUMN_LAST_SYNC, TableSync::LAST_SYNC_NONE);
    v.Put(TableSync::COLUMN_TYPE, static_cast<int32_t>(type));
    v.Put(TableSync::COLUMN_STATUS, static_cast<int32_t>(status));
    v.Put(TableSync::COLUMN_DEVICE_ID, static_cast<int32_t>(device_id));
    v.Put(TableSync::COLUMN_PERM, static_cast<int32_t>(perm));
    InsertResult r = GetContentResolver()->InsertEx(TableSync::URI, v, OP_ON_CONFLICT_NONE);
    EXPECT_TRUE(r.ok);
    return static_cast<int>(r.row_id);
  }

  // A row only: no database, list, watch or observer. Returns the new row id.
  static int InsertTreeRow(const std::string& uuid, int sync_id, int device_id,
                           const std::string& root, int status = TableTree::STATUS_NORMAL,
                           int backup_type = TableTree::BACKUP_NONE) {
    ContentValues v;
    v.Put(TableTree::COLUMN_UUID, uuid);
    v.Put(TableTree::COLUMN_ROOT, root);
    v.Put(TableTree::COLUMN_DEVICE_ID, static_cast<int32_t>(device_id));
    v.Put(TableTree::COLUMN_SYNC_ID, static_cast<int32_t>(sync_id));
    v.Put(TableTree::COLUMN_STATUS, static_cast<int32_t>(status));
    v.Put(TableTree::COLUMN_LAST_FIND, TableTree::LAST_FIND_NONE);
    v.Put(TableTree::COLUMN_BACKUP_TYPE, static_cast<int32_t>(backup_type));
    InsertResult r = GetContentResolver()->InsertEx(TableTree::URI, v, OP_ON_CONFLICT_NONE);
    EXPECT_TRUE(r.ok);
    return static_cast<int>(r.row_id);
  }

  static int32_t TreeStatus(int id) {
    return GetContentResolver()->QueryInt32(TableTree::URI, TableTree::COLUMN_STATUS, -1, "%s = %d",
                                            TableTree::COLUMN_ID, id);
  }

  TempDir dir_;
  LogCapture log_;
  std::unique_ptr<ZmqSocket> exit_;
};

}  // namespace qv::test

#endif  // QV_CORE_STORE_MODEL_TEST_ENV_H_
