/*
 * Resets the store for a new account and saves single settings of this device. DatabaseInit
 * releases the trees, empties the main database and writes two fixed device rows, taking the ports
 * from Config and putting a new name and uuid into it. The save functions go through the content
 * resolver to either the local device row or the table Config, where a row is replaced by name.
 * Those that touch the device row work only once DatabaseInit has created it. The ports are saved
 * to the database alone, while the other settings also reach Config after a successful write.
 */
#include "core/store/models/database_init.h"

#include <memory>
#include <string>
#include <vector>

#include "core/foundation/account/config.h"
#include "core/foundation/base/log.h"
#include "core/foundation/base/uuid.h"
#include "core/foundation/os/os_hostname.h"
#include "core/foundation/os/sha1.h"
#include "core/store/content/content_provider.h"
#include "core/store/content/content_resolver.h"
#include "core/store/content/table_config.h"
#include "core/store/content/table_device.h"
#include "core/store/content/table_file.h"
#include "core/store/content/table_tree.h"
#include "core/store/models/device.h"
#include "core/store/models/sync_list.h"
#include "core/store/models/tree_watch_hooks.h"
#include "core/store/sqlite/content_values.h"
#include "core/store/sqlite/cursor.h"
#include "core/store/sqlite/selection.h"

namespace qv {
namespace {

// Holds copies of one tree row's values, so they outlast the cursor they came from.
struct StoredTree {
  std::string uuid;
  std::string root;
  int32_t device_id;
  int32_t id;
};

// Releases the watch of every local tree and drops every tree's database. A watch that cannot be
// released stops the walk with its code; a database that cannot be dropped is only logged.
err_t ReleaseTrees() {
  static const char* const kColumns[] = {TableTree::COLUMN_UUID, TableTree::COLUMN_ROOT,
                                         TableTree::COLUMN_DEVICE_ID, TableTree::COLUMN_ID};
  IContentResolver* resolver = GetContentResolver();
  std::vector<StoredTree> trees;
  {
    // Only rows with STATUS_NORMAL are walked; trees in any other status keep their watch and
    // database here.
    Selection selection("%s = %d", TableTree::COLUMN_STATUS, TableTree::STATUS_NORMAL);
    std::unique_ptr<ICursor2> cursor =
        resolver->sQuery(TableTree::URI, kColumns, 4, &selection, nullptr);
    // The whole list is read before anything is released, so the cursor is closed by the time the
    // hooks and DelProvider run.
    while (cursor->MoveToNext()) {
      trees.push_back(
          {cursor->GetString(0), cursor->GetString(1), cursor->GetInt32(2), cursor->GetInt32(3)});
    }
  }
  for (const StoredTree& tree : trees) {
    if (tree.device_id == TableDevice::LOCAL_DEVICE_ID) {
      // The watch goes before the database, so a tree whose watch cannot be released still has its
      // database when the walk stops. Trees earlier in the list have lost theirs by then.
      err_t rc = GetTreeWatchHooks()->DelWatchDir(tree.root);
      // A monitor that was never started has nothing to release.
      if (rc != ERR_OK && rc != ERR_KERNEL_NOT_STARTUP) {
        QV_LOG_E("DelWatchDir(%s) fail : %s", tree.root.c_str(), quorvel_strerror(rc));
        return rc;
      }
    }
    if (!resolver->DelProvider(TableFile::GenAuthority(tree.uuid), true)) {
      QV_LOG_W("DelProvider(%s) fail.", tree.uuid.c_str());
    }
  }
  return ERR_OK;
}

// Inserts or replaces one Config row; true when the statement ran and wrote the row.
bool PutConfig(const char* name, const std::string& value) {
  ContentValues values;
  values.Put(TableConfig::COLUMN_NAME, name);
  values.Put(TableConfig::COLUMN_VALUE, value);
  InsertResult result =
      GetContentResolver()->InsertEx(TableConfig::URI, values, OP_ON_CONFLICT_REPLACE);
  return result.ok && result.changes >= 1;
}

// Exactly one changed row of the local device row.
bool UpdateLocalDevice(const ContentValues& values) {
  // Before DatabaseInit there is no local row, so the update changes 0 rows and this gives false.
  // That is how the save functions notice a store that is not set up.
  return GetContentResolver()->Update(TableDevice::URI, values, "%s = %d", TableDevice::COLUMN_ID,
                                      TableDevice::LOCAL_DEVICE_ID) == 1;
}

}  // namespace

err_t DatabaseInit() {
  IContentResolver* resolver = GetContentResolver();
  GetTreeWatchHooks()->AbortClear();
  SyncList::Clear();
  // Must run before the main database is cleared, because the tree rows there hold the uuids and
  // roots that the release needs.
  if (err_t rc = ReleaseTrees(); rc != ERR_OK) return rc;
  (void)resolver->Clear(ContentProvider::URI);
  GetTreeWatchHooks()->AbortInit();

  std::string hostname;
  (void)OsGetHostname(&hostname);
  // Unlike the save functions, this changes Config before the rows are written: the name in the
  // row below is read back from Config.
  Config::set_device_name(hostname);
  std::string uuid;
  OsGenUuid(&uuid);
  Config::set_device_uuid(uuid);

  ContentValues local;
  local.Put(TableDevice::COLUMN_ID, TableDevice::LOCAL_DEVICE_ID);
  local.Put(TableDevice::COLUMN_NAME, Config::device_name());
  local.Put(TableDevice::COLUMN_UUID, uuid);
  // The ports are whatever Config holds now, so a caller that wants others sets them before the
  // reset. With 2000 and 2001 set there, the row gets 2000 and 2001.
  local.Put(TableDevice::COLUMN_ROUTE_PORT, static_cast<int32_t>(Config::route_port()));
  local.Put(TableDevice::COLUMN_DATA_PORT, static_cast<int32_t>(Config::data_port()));
  local.Put(TableDevice::COLUMN_TYPE, Device::OwnStoredType());
  local.Put(TableDevice::COLUMN_IS_MINE, true);
  local.Put(TableDevice::COLUMN_STATUS, TableDevice::STATUS_ONLINE);
  InsertResult result = resolver->InsertEx(TableDevice::URI, local, OP_ON_CONFLICT_REPLACE);
  // The id is given explicitly as 0, so any other row id means that the local device row was not
  // the one written.
  if (!result.ok || result.changes < 1 || result.row_id != TableDevice::LOCAL_DEVICE_ID) {
    QV_LOG_E("Insert Local Device into Database fail.");
    return ERR_CONFIG;
  }

  ContentValues placeholder;
  placeholder.Put(TableDevice::COLUMN_ID, TableDevice::NULL_DEVICE_ID);
  // This is the four-letter text "NULL", not an SQL NULL, and the uuid below is the same text.
  placeholder.Put(TableDevice::COLUMN_NAME, "NULL");
  placeholder.Put(TableDevice::COLUMN_UUID, "NULL");
  placeholder.Put(TableDevice::COLUMN_ROUTE_PORT, static_cast<int32_t>(0));
  placeholder.Put(TableDevice::COLUMN_DATA_PORT, static_cast<int32_t>(0));
  placeholder.Put(TableDevice::COLUMN_TYPE, Device::kTypeWindows);
  placeholder.Put(TableDevice::COLUMN_IS_MINE, true);
  placeholder.Put(TableDevice::COLUMN_STATUS, TableDevice::STATUS_ONLINE);
  // Its row id is -1 on success too, so only the statement's own outcome tells.
  result = resolver->InsertEx(TableDevice::URI, placeholder, OP_ON_CONFLICT_REPLACE);
  if (!result.ok || result.changes < 1) {
    QV_LOG_E("Insert Null Device into Database fail.");
    return ERR_CONFIG;
  }
  return ERR_OK;
}

err_t SaveDiscoverPort(int port) {
  ContentValues values;
  values.Put(TableConfig::COLUMN_NAME, TableConfig::NAME_DISCOVER_PORT);
  // Stored as a number but read back as text: 3002 returns as "3002", which ReadFromContent passes
  // through atoi. Config keeps its present port until then.
  values.Put(TableConfig::COLUMN_VALUE, static_cast<int32_t>(port));
  if (!GetContentResolver()->InsertEx(TableConfig::URI, values, OP_ON_CONFLICT_REPLACE).ok) {
    QV_LOG_E("Save Discover port to Content fail");
    return ERR_CONTENT;
  }
  return ERR_OK;
}

// Config::route_port does not change here; the new port shows there only after the next
// ReadFromContent.
err_t SaveRoutePort(int port) {
  ContentValues values;
  values.Put(TableDevice::COLUMN_ROUTE_PORT, static_cast<int32_t>(port));
  if (!UpdateLocalDevice(values)) {
    QV_LOG_E("Save Route port to Content fail");
    return ERR_CONTENT;
  }
  return ERR_OK;
}

err_t SaveDataPort(int port) {
  ContentValues values;
  values.Put(TableDevice::COLUMN_DATA_PORT, static_cast<int32_t>(port));
  if (!UpdateLocalDevice(values)) {
    QV_LOG_E("Save Data port to Content fail");
    return ERR_CONTENT;
  }
  return ERR_OK;
}

err_t SaveAccount(const char* username, const char* passwd) {
  std::string hash;
  (void)Sha1Hex(passwd, &hash);
  ContentValues name_row;
  name_row.Put(TableConfig::COLUMN_NAME, TableConfig::NAME_USERNAME);
  name_row.Put(TableConfig::COLUMN_VALUE, username);
  ContentValues passwd_row;
  passwd_row.Put(TableConfig::COLUMN_NAME, TableConfig::NAME_PASSWD);
  passwd_row.Put(TableConfig::COLUMN_VALUE, hash);
  // The array only points at the two local rows, so both must live until BulkInsert returns.
  const ContentValues* rows[] = {&name_row, &passwd_row};
  // Any count other than 2 is a failure, and Config then keeps the account it had.
  if (GetContentResolver()->BulkInsert(TableConfig::URI, rows, 2, OP_ON_CONFLICT_REPLACE) != 2) {
    QV_LOG_E(
        "Insert username and passwd into Provider fail. Maybe you have not initialized database.");
    return ERR_CONTENT;
  }
  Config::set_account_name(username);
  // Config gets the password itself, while the row above got only its hash. After a restart the
  // password is therefore not restored from the database.
  Config::set_account_passwd(passwd);
  return ERR_OK;
}

err_t SaveBackupRoot(const char* root) {
  if (!PutConfig(TableConfig::NAME_BACKUP_ROOT, root)) {
    QV_LOG_E("Insert Backup Root into Provider fail. Maybe you have not initialized database.");
    return ERR_CONTENT;
  }
  ContentValues cleared;
  // The null filter below matches every device row, the local one and the placeholder included.
  // The column is COLUMN_BACKUP_ROOT; Device reads COLUMN_BACKUP_DST_ROOT instead.
  cleared.Put(TableDevice::COLUMN_BACKUP_ROOT, "");
  (void)GetContentResolver()->Update(TableDevice::URI, cleared, nullptr);
  Config::set_backup_root(root);
  return ERR_OK;
}

err_t SaveTreeRootPrefix(const char* prefix) {
  if (!PutConfig(TableConfig::NAME_TREE_ROOT_PREFIX, prefix)) {
    QV_LOG_E(
        "Insert tree_root_prefix into Provider fail. Maybe you have not initialized database.");
    return ERR_CONTENT;
  }
  Config::set_tree_root_prefix(prefix);
  return ERR_OK;
}

err_t SaveDeviceName(const char* name) {
  ContentValues values;
  values.Put(TableDevice::COLUMN_NAME, name);
  // Without a local device row this returns ERR_CONFIG and Config keeps its old name.
  if (!UpdateLocalDevice(values)) {
    QV_LOG_E("Call SetDeviceName() before Initialize.");
    return ERR_CONFIG;
  }
  Config::set_device_name(name);
  return ERR_OK;
}

}  // namespace qv
