// Table File of each tree database: one row per file or folder of the tree.
#ifndef QV_CORE_STORE_CONTENT_TABLE_FILE_H_
#define QV_CORE_STORE_CONTENT_TABLE_FILE_H_

#include <stdint.h>

#include <string>

#include "core/store/sqlite/uri.h"

namespace qv {

// Has no URI constant, unlike the main database's tables: each tree keeps its File table in a
// database of its own, so the URI is built from the tree's uuid.
class TableFile {
 public:
  static constexpr const char* NAME = "File";
  static constexpr const char* PATH = "/File";

  static constexpr const char* COLUMN_ID = "id";
  static constexpr const char* COLUMN_TYPE = "type";
  static constexpr const char* COLUMN_STATUS = "status";
  static constexpr const char* COLUMN_MTIME = "mtime";
  static constexpr const char* COLUMN_LENGTH = "length";
  static constexpr const char* COLUMN_USN = "usn";
  static constexpr const char* COLUMN_SHA1 = "sha1";
  static constexpr const char* COLUMN_WIN_ATTR = "win_attr";
  static constexpr const char* COLUMN_UNIX_ATTR = "unix_attr";
  static constexpr const char* COLUMN_ANDROID_ATTR = "android_attr";
  static constexpr const char* COLUMN_LOCAL_VCLOCK = "local_vclock";
  static constexpr const char* COLUMN_REMOTE_VCLOCK = "remote_vclock";
  static constexpr const char* COLUMN_PATH = "path";

  static constexpr int32_t STATUS_NORMAL = 1;
  // The path is unique whatever the status, so a row marked removed still holds its path: a file
  // that reappears there has to reuse or replace that row.
  static constexpr int32_t STATUS_REMOVE = 2;

  // sha1 and the three attribute columns are NOT NULL, so an insert has to give them a value even
  // when there is nothing to record; remote_vclock, uid and gid may stay NULL.
  static constexpr const char* CREATE_TABLE =
      "CREATE TABLE IF NOT EXISTS File(id INTEGER PRIMARY KEY AUTOINCREMENT, "
      "type INTEGER NOT NULL, status INTEGER NOT NULL, mtime BIGINT NOT NULL, "
      "length BIGINT NOT NULL, usn BIGINT NOT NULL, sha1 TEXT NOT NULL, "
      "unix_attr INTEGER NOT NULL, android_attr INTEGER NOT NULL, win_attr INTEGER NOT NULL, "
      "local_vclock INTEGER NOT NULL, remote_vclock BLOB, path TEXT UNIQUE NOT NULL, "
      "uid BIGINT, gid BIGINT);";
  // SQLite matches table names without regard to case, so FILE is the File table, which has to
  // exist first.
  static constexpr const char* CREATE_USN_INDEX =
      "CREATE INDEX IF NOT EXISTS UsnIndex ON FILE(usn);";

  // "TreeProvider/<uuid>": the authority of a tree's database.
  static std::string GenAuthority(const std::string& tree_uuid);
  // Content://TreeProvider/<uuid>/File
  static Uri GenUri(const std::string& tree_uuid);
};

}  // namespace qv

#endif  // QV_CORE_STORE_CONTENT_TABLE_FILE_H_
