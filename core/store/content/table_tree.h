// Table Tree of the main database: one row per tree (one device's copy of a sync).
#ifndef QV_CORE_STORE_CONTENT_TABLE_TREE_H_
#define QV_CORE_STORE_CONTENT_TABLE_TREE_H_

#include <stdint.h>

#include "core/store/sqlite/uri.h"

namespace qv {

class TableTree {
 public:
  static constexpr const char* NAME = "Tree";
  static constexpr const char* PATH = "/Tree";
  // Built during static initialisation: not for use by other static initialisers.
  static const Uri URI;

  static constexpr const char* COLUMN_ID = "id";
  static constexpr const char* COLUMN_UUID = "uuid";
  static constexpr const char* COLUMN_ROOT = "root";
  static constexpr const char* COLUMN_DEVICE_ID = "device_id";
  static constexpr const char* COLUMN_SYNC_ID = "sync_id";
  static constexpr const char* COLUMN_STATUS = "status";
  static constexpr const char* COLUMN_LAST_FIND = "last_find";
  static constexpr const char* COLUMN_BACKUP_TYPE = "backup_type";
  static constexpr const char* COLUMN_IS_ENABLED = "is_enabled";

  static constexpr int32_t STATUS_NORMAL = 1;
  static constexpr int32_t STATUS_REMOVE = 2;
  // A tree known only from a peer's version vector.
  static constexpr int32_t STATUS_VCLOCK = 3;

  static constexpr int32_t BACKUP_NONE = 0;
  static constexpr int32_t BACKUP_SRC = 1;
  static constexpr int32_t BACKUP_DST = 2;

  static constexpr int64_t LAST_FIND_NONE = -1;

  static constexpr const char* CREATE_TABLE =
      "CREATE TABLE IF NOT EXISTS Tree(id INTEGER PRIMARY KEY AUTOINCREMENT, "
      "uuid VARCHAR(40) UNIQUE NOT NULL, root TEXT, device_id INTEGER, "
      "sync_id INTEGER NOT NULL, status INTEGER NOT NULL, last_find INTEGER NOT NULL, "
      "backup_type INTEGER NOT NULL DEFAULT 0, is_enabled INTEGER NOT NULL DEFAULT 1, "
      "FOREIGN KEY(device_id) REFERENCES Device(id) ON DELETE CASCADE, "
      "FOREIGN KEY(sync_id) REFERENCES Sync(id) ON DELETE CASCADE);";
  // Skipped in a new database: DeviceIP already holds the name DeviceIdIndex.
  static constexpr const char* CREATE_DEVICE_ID_INDEX =
      "CREATE INDEX IF NOT EXISTS DeviceIdIndex ON Tree(device_id);";
  static constexpr const char* CREATE_SYNC_ID_INDEX =
      "CREATE INDEX IF NOT EXISTS SyncIdIndex ON Tree(sync_id);";
  // Skipped in a new database: Device already holds the name StatusIndex.
  static constexpr const char* CREATE_STATUS_INDEX =
      "CREATE INDEX IF NOT EXISTS StatusIndex ON Tree(status);";
  static constexpr const char* DROP_TABLE = "DROP TABLE IF EXISTS Tree;";
};

}  // namespace qv

#endif  // QV_CORE_STORE_CONTENT_TABLE_TREE_H_
