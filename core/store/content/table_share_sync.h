// Table ShareSync of the main database: the permission of each device of another account on a
// shared sync.
#ifndef QV_CORE_STORE_CONTENT_TABLE_SHARE_SYNC_H_
#define QV_CORE_STORE_CONTENT_TABLE_SHARE_SYNC_H_

#include "core/store/sqlite/uri.h"

namespace qv {

class TableShareSync {
 public:
  static constexpr const char* NAME = "ShareSync";
  static constexpr const char* PATH = "/ShareSync";
  // Built during static initialisation: not for use by other static initialisers.
  static const Uri URI;

  static constexpr const char* COLUMN_ID = "id";
  static constexpr const char* COLUMN_SYNC_ID = "sync_id";
  static constexpr const char* COLUMN_DEVICE_ID = "device_id";
  static constexpr const char* COLUMN_SYNC_PERM = "sync_perm";

  static constexpr const char* CREATE_TABLE =
      "CREATE TABLE IF NOT EXISTS ShareSync(id INTEGER PRIMARY KEY AUTOINCREMENT, "
      "sync_id INTEGER, device_id INTEGER, sync_perm INTEGER, "
      "FOREIGN KEY(sync_id) REFERENCES Sync(id) ON DELETE CASCADE, "
      "FOREIGN KEY(device_id) REFERENCES Device(id) ON DELETE CASCADE, "
      "UNIQUE(sync_id, device_id));";
  // Used only by the reset of the main database: row ids of syncs and devices restart at 1 after
  // it, so shares kept across it would attach to unrelated new rows.
  static constexpr const char* DROP_TABLE = "DROP TABLE IF EXISTS ShareSync;";
};

}  // namespace qv

#endif  // QV_CORE_STORE_CONTENT_TABLE_SHARE_SYNC_H_
