// Table SyncMode of the main database: the mode of each pair of trees.
#ifndef QV_CORE_STORE_CONTENT_TABLE_SYNC_MODE_H_
#define QV_CORE_STORE_CONTENT_TABLE_SYNC_MODE_H_

#include "core/store/sqlite/uri.h"

namespace qv {

class TableSyncMode {
 public:
  static constexpr const char* NAME = "SyncMode";
  static constexpr const char* PATH = "/SyncMode";
  // Built during static initialisation: not for use by other static initialisers.
  static const Uri URI;

  static constexpr const char* COLUMN_ID = "id";
  static constexpr const char* COLUMN_LOCAL_TREE_ID = "local_tree_id";
  static constexpr const char* COLUMN_REMOTE_TREE_ID = "remote_tree_id";
  static constexpr const char* COLUMN_SYNC_MODE = "sync_mode";
  static constexpr const char* COLUMN_SYNC_TIME = "sync_time";

  static constexpr const char* CREATE_TABLE =
      "CREATE TABLE IF NOT EXISTS SyncMode(id INTEGER PRIMARY KEY AUTOINCREMENT, "
      "local_tree_id INTEGER, remote_tree_id INTEGER, sync_mode INTEGER, sync_time INTEGER, "
      "FOREIGN KEY(local_tree_id) REFERENCES Tree(id) ON DELETE CASCADE, "
      "FOREIGN KEY(remote_tree_id) REFERENCES Tree(id) ON DELETE CASCADE, "
      "UNIQUE(local_tree_id, remote_tree_id));";
  static constexpr const char* DROP_TABLE = "DROP TABLE IF EXISTS SyncMode;";
};

}  // namespace qv

#endif  // QV_CORE_STORE_CONTENT_TABLE_SYNC_MODE_H_
