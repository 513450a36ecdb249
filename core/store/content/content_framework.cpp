#include "core/store/content/content_framework.h"

#include <sqlite3.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "core/foundation/base/log.h"
#include "core/foundation/base/uuid.h"
#include "core/foundation/os/os_file.h"
#include "core/store/content/content_provider.h"
#include "core/store/content/content_resolver.h"
#include "core/store/content/table_device.h"
#include "core/store/content/table_sync_list.h"
#include "core/store/content/table_tree.h"
#include "core/store/content/tree_provider.h"
#include "core/store/sqlite/content_values.h"

namespace qv {
namespace {

void SetTemporaryFolder(const std::string& folder) {
  // A process-wide setting of the library; set while no other thread uses SQLite.
  char* previous = sqlite3_temp_directory;
  if (previous != nullptr && folder == previous) return;
  sqlite3_temp_directory = sqlite3_mprintf("%s", folder.c_str());
  sqlite3_free(previous);
}

// A local tree's database holds what its folder once held: the files deleted since, and the
// versions the other devices know. Without it the tree would be scanned afresh and files deleted
// here would come back from the peers. A missing database is the user's act (the way out of a
// damaged one): the tree leaves its sync as if removed, its folder untouched, and is added again
// as a new tree. A remote tree's database is only a copy of the peer's rows and is fetched again.
err_t TakeOutTree(const std::string& path, int32_t id, const std::string& uuid,
                  const std::string& root) {
  IContentResolver* resolver = GetContentResolver();
  ContentValues values(1);
  values.Put(TableTree::COLUMN_STATUS, TableTree::STATUS_REMOVE);
  if (resolver->Update(TableTree::URI, values, "%s = %d", TableTree::COLUMN_ID, id) != 1) {
    QV_LOG_E("Take tree %s out of its sync fail", uuid.c_str());
    return ERR_CONTENT;
  }
  (void)resolver->Delete(TableSyncList::URI, "%s = %d", TableSyncList::COLUMN_TREE_ID, id);
  QV_LOG_W(
      "Database %s of tree %s is missing: the tree leaves its sync, its folder %s stays as "
      "it is; add the folder again to sync it",
      path.c_str(), uuid.c_str(), root.c_str());
  return ERR_OK;
}

}  // namespace

err_t StartupContentFramework(const std::string& folder) {
  IContentResolver* resolver = GetContentResolver();
  auto main_provider = std::make_unique<ContentProvider>();
  if (err_t rc = main_provider->OnCreate(folder); rc != ERR_OK) return rc;
  SetTemporaryFolder(folder);
  if (!resolver->AddProvider(std::move(main_provider))) return ERR_CONTENT;

  // Collect the trees and let the cursor go before opening anything else.
  struct StoredTree {
    int32_t id;
    std::string uuid;
    std::string root;
    bool local;
  };
  std::vector<StoredTree> trees;
  {
    const char* columns[] = {TableTree::COLUMN_ID, TableTree::COLUMN_UUID, TableTree::COLUMN_ROOT,
                             TableTree::COLUMN_DEVICE_ID};
    std::unique_ptr<ICursor2> cursor = resolver->Query(
        TableTree::URI, columns, 4, "%s = %d", TableTree::COLUMN_STATUS, TableTree::STATUS_NORMAL);
    while (cursor->MoveToNext()) {
      const char* root = cursor->GetString(2);
      trees.push_back({cursor->GetInt32(0), cursor->GetString(1), root != nullptr ? root : "",
                       cursor->GetInt32(3) == TableDevice::LOCAL_DEVICE_ID});
    }
  }
  for (const StoredTree& tree : trees) {
    std::string path = folder;
    OsPathAppend(&path, tree.uuid + ".db");
    // A uuid that is no uuid is refused by the provider before its name touches the disk.
    const bool missing = tree.local && IsValidUuid(tree.uuid) && access(path.c_str(), F_OK) != 0;
    err_t rc = ERR_OK;
    if (missing) {
      rc = TakeOutTree(path, tree.id, tree.uuid, tree.root);
    } else {
      auto provider = std::make_unique<TreeProvider>(tree.uuid);
      rc = provider->OnCreate(folder);
      if (rc == ERR_OK && !resolver->AddProvider(std::move(provider))) rc = ERR_CONTENT;
    }
    if (rc != ERR_OK) {
      // Whose tree it is decides the user's way out: this device's tree leaves its sync, another
      // device's copy is fetched again.
      QV_LOG_E("Open database of %s tree %s (%s) fail : %s",
               tree.local ? "this device's" : "another device's", tree.uuid.c_str(),
               tree.root.c_str(), quorvel_strerror(rc));
      (void)resolver->Cleanup();
      return rc;
    }
  }
  return ERR_OK;
}

void ShutdownContentFramework() { (void)GetContentResolver()->Cleanup(); }

}  // namespace qv
