// Table Sync of the main database: one row per sync (a folder shared by several trees).
#ifndef QV_CORE_STORE_CONTENT_TABLE_SYNC_H_
#define QV_CORE_STORE_CONTENT_TABLE_SYNC_H_

#include <stdint.h>

#include "core/store/sqlite/uri.h"

namespace qv {

class TableSync {
 public:
  static constexpr const char* NAME = "Sync";
  static constexpr const char* PATH = "/Sync";
  // Built during static initialisation: not for use by other static initialisers.
  static const Uri URI;

  static constexpr const char* COLUMN_ID = "id";
  static constexpr const char* COLUMN_UUID = "uuid";
  static constexpr const char* COLUMN_NAME = "name";
  static constexpr const char* COLUMN_LAST_SYNC = "last_sync";
  static constexpr const char* COLUMN_TYPE = "type";
  static constexpr const char* COLUMN_STATUS = "status";
  static constexpr const char* COLUMN_DEVICE_ID = "device_id";
  static constexpr const char* COLUMN_PERM = "permission";
  static constexpr const char* COLUMN_RESTORE_SHARE_PERM = "restore_share_perm";

  static constexpr int64_t LAST_SYNC_NONE = -1;

  static constexpr int32_t TYPE_NORMAL = 1;
  static constexpr int32_t TYPE_BACKUP = 2;
  static constexpr int32_t TYPE_SHARED = 3;

  static constexpr int32_t STATUS_NORMAL = 1;
  static constexpr int32_t STATUS_REMOVE = 2;

  static constexpr int32_t PERM_RDONLY = 1;
  static constexpr int32_t PERM_WRONLY = 2;
  static constexpr int32_t PERM_RDWR = 3;
  static constexpr int32_t PERM_CREATOR_DELETE = 4;
  static constexpr int32_t PERM_TOKEN_DIFF = 5;
  static constexpr int32_t PERM_DISCONNECT = 6;

  static constexpr int32_t RESTORE_SHARE_PERM_NULL = -1;

  static constexpr const char* CREATE_TABLE =
      "CREATE TABLE IF NOT EXISTS Sync(id INTEGER PRIMARY KEY AUTOINCREMENT, "
      "uuid VARCHAR(40) UNIQUE NOT NULL, name TEXT NOT NULL, last_sync INTEGER NOT NULL, "
      "type INTEGER NOT NULL, status INTEGER NOT NULL, device_id INTEGER NOT NULL DEFAULT 0, "
      "permission INTEGER NOT NULL DEFAULT 3, restore_share_perm INTEGER NOT NULL DEFAULT -1, "
      "FOREIGN KEY(device_id) REFERENCES Device(id) ON DELETE CASCADE);";
  // Requested for a new database but skipped there: Device already holds the name StatusIndex.
  static constexpr const char* CREATE_STATUS_INDEX =
      "CREATE INDEX IF NOT EXISTS StatusIndex ON Sync(status);";
  static constexpr const char* CREATE_TYPE_INDEX =
      "CREATE INDEX IF NOT EXISTS TypeIndex ON Sync(type);";
  // Skipped in a new database: DeviceIP already holds the name DeviceIdIndex.
  static constexpr const char* CREATE_DEVICE_ID_INDEX =
      "CREATE INDEX IF NOT EXISTS DeviceIdIndex ON Sync(device_id);";
  static constexpr const char* CREATE_RESTORE_SHARE_PERM_INDEX =
      "CREATE INDEX IF NOT EXISTS RestoreSharePermIndex ON Sync(restore_share_perm);";
  static constexpr const char* DROP_TABLE = "DROP TABLE IF EXISTS Sync;";
};

}  // namespace qv

#endif  // QV_CORE_STORE_CONTENT_TABLE_SYNC_H_
