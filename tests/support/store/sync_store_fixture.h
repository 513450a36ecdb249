// Test fixture for the sync primitives that read the store: a real main database and real tree
// databases in a temporary folder, reached through the process-wide resolver.
#ifndef QV_TESTS_SUPPORT_STORE_SYNC_STORE_FIXTURE_H_
#define QV_TESTS_SUPPORT_STORE_SYNC_STORE_FIXTURE_H_

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/store/content/content_framework.h"
#include "core/store/content/content_resolver.h"
#include "core/store/content/table_file.h"
#include "core/store/content/table_tree.h"
#include "core/store/content/tree_provider.h"
#include "core/store/models/tree_manager.h"
#include "core/store/sqlite/content_values.h"
#include "tests/support/numbered_uuid.h"
#include "tests/support/temp_dir.h"

namespace qv::test {

struct TreeRow {
  int id;
  int sync_id;
  int device_id;  // 0: this device
  int status = TableTree::STATUS_NORMAL;
  int is_enabled = 1;
};

class SyncStoreFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    db_dir_ = dir_.Sub("Database");
    ASSERT_EQ(StartupContentFramework(db_dir_), ERR_OK);
  }
  void TearDown() override {
    ShutdownContentFramework();
    // What waited belongs to that store: the next test's trees reuse the ids.
    GetTreeManager()->ForgetFilesWaiting();
  }

  // A uuid made from the tree id, so a test can name a tree's database.
  static std::string TreeUuid(int id) { return Uuid(id); }

  // Inserts the Tree row; with_provider also opens the tree's database, as tree creation does.
  void AddTree(const TreeRow& row, bool with_provider = true) {
    ContentValues values;
    values.Put(TableTree::COLUMN_ID, static_cast<int32_t>(row.id));
    values.Put(TableTree::COLUMN_UUID, TreeUuid(row.id));
    values.Put(TableTree::COLUMN_ROOT, "/root/" + std::to_string(row.id));
    values.Put(TableTree::COLUMN_DEVICE_ID, static_cast<int32_t>(row.device_id));
    values.Put(TableTree::COLUMN_SYNC_ID, static_cast<int32_t>(row.sync_id));
    values.Put(TableTree::COLUMN_STATUS, static_cast<int32_t>(row.status));
    values.Put(TableTree::COLUMN_LAST_FIND, TableTree::LAST_FIND_NONE);
    values.Put(TableTree::COLUMN_IS_ENABLED, static_cast<int32_t>(row.is_enabled));
    if (with_provider) AddProvider(row.id);
    ASSERT_EQ(GetContentResolver()->Insert(TableTree::URI, values, OP_ON_CONFLICT_NONE), row.id);
  }

  void AddProvider(int tree_id) {
    auto provider = std::make_unique<TreeProvider>(TreeUuid(tree_id));
    ASSERT_EQ(provider->OnCreate(db_dir_), ERR_OK);
    ASSERT_TRUE(GetContentResolver()->AddProvider(std::move(provider)));
  }

  void SetTreeStatus(int id, int status, int is_enabled) {
    ContentValues values;
    values.Put(TableTree::COLUMN_STATUS, static_cast<int32_t>(status));
    values.Put(TableTree::COLUMN_IS_ENABLED, static_cast<int32_t>(is_enabled));
    ASSERT_EQ(
        GetContentResolver()->Update(TableTree::URI, values, "%s = %d", TableTree::COLUMN_ID, id),
        1);
  }

  std::string DatabaseFile(int tree_id) const { return db_dir_ + "/" + TreeUuid(tree_id) + ".db"; }

  TempDir dir_;
  std::string db_dir_;
};

}  // namespace qv::test

#endif  // QV_TESTS_SUPPORT_STORE_SYNC_STORE_FIXTURE_H_
