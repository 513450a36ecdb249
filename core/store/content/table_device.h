// Table Device of the main database: this device (id 0), the placeholder creator (id -1) and
// every peer device.
#ifndef QV_CORE_STORE_CONTENT_TABLE_DEVICE_H_
#define QV_CORE_STORE_CONTENT_TABLE_DEVICE_H_

#include <stdint.h>

#include "core/store/sqlite/uri.h"

namespace qv {

// Parent of the main database's device references: DeviceIP, Sync, Tree and ShareSync declare
// device_id with ON DELETE CASCADE, so where SQLite enforces foreign keys, deleting a device row
// also removes its rows there.
class TableDevice {
 public:
  static constexpr const char* NAME = "Device";
  static constexpr const char* PATH = "/Device";
  // Built during static initialisation: not for use by other static initialisers.
  static const Uri URI;

  static constexpr const char* COLUMN_ID = "id";
  static constexpr const char* COLUMN_UUID = "uuid";
  static constexpr const char* COLUMN_NAME = "name";
  static constexpr const char* COLUMN_ROUTE_PORT = "route_port";
  static constexpr const char* COLUMN_DATA_PORT = "data_port";
  static constexpr const char* COLUMN_STATUS = "status";
  static constexpr const char* COLUMN_TYPE = "type";
  static constexpr const char* COLUMN_IS_MINE = "is_mine";
  static constexpr const char* COLUMN_BACKUP_ROOT = "backup_root";
  static constexpr const char* COLUMN_BACKUP_DST_ROOT = "backup_dst_root";
  static constexpr const char* COLUMN_VERSION = "version";

  static constexpr int32_t STATUS_ONLINE = 1;
  static constexpr int32_t STATUS_OFFLINE = 2;
  // Ids 0 and -1 have to be inserted explicitly. SQLite's own numbering starts at 1, so a row
  // added without an id can't take either of them. Sync.device_id defaults to 0, this device.
  static constexpr int32_t LOCAL_DEVICE_ID = 0;
  static constexpr int32_t NULL_DEVICE_ID = -1;

  // An existing Device table is left as it is, so a column added here reaches older databases only
  // through a migration. A second row with the same uuid is rejected.
  static constexpr const char* CREATE_TABLE =
      "CREATE TABLE IF NOT EXISTS Device(id INTEGER PRIMARY KEY AUTOINCREMENT, "
      "uuid VARCHAR(40) UNIQUE NOT NULL, name TEXT NOT NULL, route_port INTEGER NOT NULL, "
      "data_port INTEGER NOT NULL, status INTEGER NOT NULL, type INTEGER NOT NULL, "
      "is_mine INTEGER NOT NULL, version INTEGER NOT NULL DEFAULT 0, backup_root TEXT, "
      "backup_dst_root TEXT);";
  static constexpr const char* CREATE_IS_MINE_INDEX =
      "CREATE INDEX IF NOT EXISTS IsMineIndex ON Device(is_mine);";
  // SQLite index names are shared by the whole database, so this one keeps a later StatusIndex on
  // another table from being created.
  static constexpr const char* CREATE_STATUS_INDEX =
      "CREATE INDEX IF NOT EXISTS StatusIndex ON Device(status);";
  static constexpr const char* DROP_TABLE = "DROP TABLE IF EXISTS Device;";
};

}  // namespace qv

#endif  // QV_CORE_STORE_CONTENT_TABLE_DEVICE_H_
