// Table Config of the main database: the core's settings as name/value pairs.
#ifndef QV_CORE_STORE_CONTENT_TABLE_CONFIG_H_
#define QV_CORE_STORE_CONTENT_TABLE_CONFIG_H_

#include "core/store/sqlite/uri.h"

namespace qv {

class TableConfig {
 public:
  static constexpr const char* NAME = "Config";
  static constexpr const char* PATH = "/Config";
  // Built during static initialisation: not for use by other static initialisers.
  static const Uri URI;

  static constexpr const char* COLUMN_NAME = "name";
  static constexpr const char* COLUMN_VALUE = "value";

  static constexpr const char* NAME_USERNAME = "username";
  // Hex SHA-1 of the password; written, never read back.
  static constexpr const char* NAME_PASSWD = "passwd";
  static constexpr const char* NAME_DISCOVER_PORT = "discover_port";
  static constexpr const char* NAME_SYNC_INTERVAL = "sync_interval";
  static constexpr const char* NAME_BACKUP_ROOT = "backup_root";
  static constexpr const char* NAME_TREE_ROOT_PREFIX = "tree_root_prefix";

  static constexpr const char* CREATE_TABLE =
      "CREATE TABLE IF NOT EXISTS Config(name TEXT PRIMARY KEY, value TEXT);";
  static constexpr const char* DROP_TABLE = "DROP TABLE IF EXISTS Config;";
};

}  // namespace qv

#endif  // QV_CORE_STORE_CONTENT_TABLE_CONFIG_H_
