// Table SyncList of the main database: the favourite paths of each tree.
#ifndef QV_CORE_STORE_CONTENT_TABLE_SYNC_LIST_H_
#define QV_CORE_STORE_CONTENT_TABLE_SYNC_LIST_H_

#include "core/store/sqlite/uri.h"

namespace qv {

class TableSyncList {
 public:
  static constexpr const char* NAME = "SyncList";
  static constexpr const char* PATH = "/SyncList";
  // Built during static initialisation: not for use by other static initialisers.
  static const Uri URI;

  static constexpr const char* COLUMN_TREE_ID = "tree_id";
  static constexpr const char* COLUMN_PATH = "path";

  static constexpr const char* CREATE_TABLE =
      "CREATE TABLE IF NOT EXISTS SyncList(tree_id INTEGER NOT NULL, path TEXT NOT NULL, "
      "FOREIGN KEY(tree_id) REFERENCES Tree(id) ON DELETE CASCADE, PRIMARY KEY(tree_id, path));";
  static constexpr const char* CREATE_TREE_ID_INDEX =
      "CREATE INDEX IF NOT EXISTS TreeIdIndex ON SyncList(tree_id);";
  static constexpr const char* DROP_TABLE = "DROP TABLE IF EXISTS SyncList;";
};

}  // namespace qv

#endif  // QV_CORE_STORE_CONTENT_TABLE_SYNC_LIST_H_
