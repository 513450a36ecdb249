// Opening, creating, migrating and clearing the main database.
#include <dirent.h>
#include <errno.h>
#include <limits.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>
#include <vector>

#include "core/foundation/base/log.h"
#include "core/foundation/base/uuid.h"
#include "core/foundation/os/os_file.h"
#include "core/store/content/content_provider.h"
#include "core/store/content/table_config.h"
#include "core/store/content/table_device.h"
#include "core/store/content/table_device_ip.h"
#include "core/store/content/table_dht_peer.h"
#include "core/store/content/table_share_sync.h"
#include "core/store/content/table_sync.h"
#include "core/store/content/table_sync_list.h"
#include "core/store/content/table_sync_mode.h"
#include "core/store/content/table_tree.h"
#include "core/store/sqlite/content_values.h"
#include "core/store/sqlite/damage_mark.h"
#include "core/store/sqlite/store_fault.h"

namespace qv {
namespace {

constexpr const char* kMainDatabaseName = "Quorvel.db";
constexpr const char* kVersionTable = "Version";
constexpr const char* kVersionColumn = "version";

// Each old schema is rebuilt by copying whole rows into a backup table of the next layout, so
// every list assumes the stored tables have exactly the columns of the version it starts from.
const char* const kUpgradeFrom1[] = {
    "CREATE TABLE DeviceIPBackup(device_id INTEGER NOT NULL, ip TEXT NOT NULL, "
    "is_ipv6 INTEGER NOT NULL, FOREIGN KEY(device_id) REFERENCES Device(id) ON DELETE CASCADE, "
    "UNIQUE(ip));",
    "INSERT INTO DeviceIPBackup SELECT * FROM DeviceIP;",
    "DROP TABLE IF EXISTS DeviceIP;",
    "CREATE TABLE DeviceIP(id INTEGER PRIMARY KEY AUTOINCREMENT, device_id INTEGER NOT NULL, "
    "ip TEXT NOT NULL, is_ipv6 INTEGER NOT NULL, "
    "earliest_no_response_time INTEGER NOT NULL DEFAULT -1, "
    "FOREIGN KEY(device_id) REFERENCES Device(id) ON DELETE CASCADE, UNIQUE(ip));",
    "INSERT INTO DeviceIP (device_id, ip, is_ipv6) SELECT * FROM DeviceIPBackup;",
    "DROP TABLE IF EXISTS DeviceIPBackup;",
};

#define QV_TREE_V2_COLUMNS                                                                       \
  "(id INTEGER PRIMARY KEY AUTOINCREMENT, uuid VARCHAR(40) UNIQUE NOT NULL, root TEXT, "         \
  "device_id INTEGER, sync_id INTEGER NOT NULL, status INTEGER NOT NULL, "                       \
  "last_find INTEGER NOT NULL, FOREIGN KEY(device_id) REFERENCES Device(id) ON DELETE CASCADE, " \
  "FOREIGN KEY(sync_id) REFERENCES Sync(id) ON DELETE CASCADE);"

const char* const kUpgradeFrom2[] = {
    "CREATE TABLE TreeBackup" QV_TREE_V2_COLUMNS,
    "INSERT INTO TreeBackup SELECT * FROM Tree;",
    "DROP TABLE IF EXISTS Tree;",
    "CREATE TABLE Tree" QV_TREE_V2_COLUMNS,
    "INSERT INTO Tree SELECT * FROM TreeBackup;",
    "DROP TABLE IF EXISTS TreeBackup;",
};

const char* const kUpgradeFrom3[] = {
    "ALTER TABLE Device ADD COLUMN is_backup INTEGER NOT NULL DEFAULT 1;",
    "ALTER TABLE Device ADD COLUMN backup_root TEXT;",
    "ALTER TABLE Sync ADD COLUMN device_id INTEGER REFERENCES Device(id) ON DELETE CASCADE;",
    "CREATE INDEX IF NOT EXISTS TypeIndex ON Sync(type);",
    "CREATE INDEX IF NOT EXISTS StatusIndex ON Sync(status);",
    "CREATE INDEX IF NOT EXISTS DeviceIdIndex ON Sync(device_id);",
};

#define QV_DEVICE_V4_COLUMNS                                                      \
  "(id INTEGER PRIMARY KEY AUTOINCREMENT, uuid VARCHAR(40) UNIQUE NOT NULL, "     \
  "name TEXT NOT NULL, route_port INTEGER NOT NULL, data_port INTEGER NOT NULL, " \
  "status INTEGER NOT NULL, type INTEGER NOT NULL, is_mine INTEGER NOT NULL, backup_root TEXT);"

#define QV_SYNC_V4_COLUMNS                                                    \
  "(id INTEGER PRIMARY KEY AUTOINCREMENT, uuid VARCHAR(40) UNIQUE NOT NULL, " \
  "name TEXT NOT NULL, last_sync INTEGER NOT NULL, type INTEGER NOT NULL, "   \
  "status INTEGER NOT NULL, device_id INTEGER NOT NULL DEFAULT 0, "           \
  "FOREIGN KEY(device_id) REFERENCES Device(id) ON DELETE CASCADE);"

const char* const kUpgradeFrom4[] = {
    "CREATE TABLE DeviceBackup" QV_DEVICE_V4_COLUMNS,
    "INSERT INTO DeviceBackup SELECT id, uuid, name, route_port, data_port, status, type, "
    "is_mine, backup_root FROM Device;",
    "DROP TABLE IF EXISTS Device;",
    "CREATE TABLE Device" QV_DEVICE_V4_COLUMNS,
    "INSERT INTO Device SELECT * FROM DeviceBackup;",
    "DROP TABLE IF EXISTS DeviceBackup;",
    "ALTER TABLE Device ADD COLUMN backup_dst_root TEXT;",
    "UPDATE Sync SET device_id = 0;",
    "CREATE TABLE SyncBackup" QV_SYNC_V4_COLUMNS,
    "INSERT INTO SyncBackup SELECT * FROM Sync;",
    "DROP TABLE IF EXISTS Sync;",
    "CREATE TABLE Sync" QV_SYNC_V4_COLUMNS,
    "INSERT INTO Sync SELECT * FROM SyncBackup;",
    "DROP TABLE IF EXISTS SyncBackup;",
    "ALTER TABLE Tree ADD COLUMN backup_type INTEGER NOT NULL DEFAULT 0;",
    "ALTER TABLE Tree ADD COLUMN is_enabled INTEGER NOT NULL DEFAULT 1;",
    "ALTER TABLE Tree ADD COLUMN sync_mode INTEGER NOT NULL DEFAULT 0;",
};

#define QV_TREE_V5_COLUMNS                                                               \
  "(id INTEGER PRIMARY KEY AUTOINCREMENT, uuid VARCHAR(40) UNIQUE NOT NULL, root TEXT, " \
  "device_id INTEGER, sync_id INTEGER NOT NULL, status INTEGER NOT NULL, "               \
  "last_find INTEGER NOT NULL, backup_type INTEGER NOT NULL DEFAULT 0, "                 \
  "is_enabled INTEGER NOT NULL DEFAULT 1, "                                              \
  "FOREIGN KEY(device_id) REFERENCES Device(id) ON DELETE CASCADE, "                     \
  "FOREIGN KEY(sync_id) REFERENCES Sync(id) ON DELETE CASCADE);"

const char* const kUpgradeFrom5[] = {
    "CREATE TABLE TreeBackup" QV_TREE_V5_COLUMNS,
    "INSERT INTO TreeBackup SELECT id, uuid, root, device_id, sync_id, status, last_find, "
    "backup_type, is_enabled FROM Tree;",
    "DROP TABLE IF EXISTS Tree;",
    "CREATE TABLE Tree" QV_TREE_V5_COLUMNS,
    "INSERT INTO Tree SELECT * FROM TreeBackup;",
    "DROP TABLE IF EXISTS TreeBackup;",
    // Older databases may never have had it.
    "DROP TABLE IF EXISTS BackupTarget;",
};

const char* const kUpgradeFrom6 = "UPDATE Device SET is_mine = 0 WHERE id != 0;";

const char* const kUpgradeFrom7[] = {
    ("INSERT INTO Device (id, uuid, name, route_port, data_port, status, type, is_mine) "
     "VALUES (-1, 'NULL', 'NULL', 0, 0, 1, 3, 1);"),
    "ALTER TABLE Sync ADD COLUMN permission INTEGER NOT NULL DEFAULT 3;",
    "ALTER TABLE Sync ADD COLUMN restore_share_perm INTEGER NOT NULL DEFAULT -1;",
    "ALTER TABLE Device ADD COLUMN version INTEGER NOT NULL DEFAULT 0;",
    "CREATE INDEX IF NOT EXISTS RestoreSharePermIndex ON Sync(restore_share_perm);",
};

const char* const kUnknownCreator = "UPDATE Sync SET device_id = -1 WHERE type = 1 OR type = 3;";

template <size_t N>
bool RunList(XSQLite* db, const char* const (&sqls)[N]) {
  return db->ExecSQLs(sqls, static_cast<int>(N)) == ERR_OK;
}

// A folder this process cannot create files in (a read-only mount, no write permission) would
// let every database open and then fail each write: the device would run and sync nothing. A full
// disk is not refused here: that passes, and the work resumes once space returns.
err_t CheckWritable(const std::string& folder) {
  std::string probe = folder;
  OsPathAppend(&probe, ".write-check-XXXXXX");
  int fd = mkstemp(probe.data());
  if (fd >= 0) {
    close(fd);
    unlink(probe.c_str());
    return ERR_OK;
  }
  const int err = errno;
  if (err != EROFS && err != EACCES && err != EPERM) return ERR_OK;
  QV_LOG_E("Data folder %s is not writable : %s", folder.c_str(), strerror(err));
  return ERR_DATA_NOT_WRITABLE;
}

// Whether folder holds a tree database ("<tree uuid>.db"): a sign that this store was in use.
bool HoldsTreeDatabase(const std::string& folder) {
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return false;
  bool found = false;
  while (!found) {
    struct dirent* entry = readdir(dir);
    if (entry == nullptr) break;
    std::string name = entry->d_name;
    found = name.size() > 3 && name.compare(name.size() - 3, 3, ".db") == 0 &&
            IsValidUuid(name.substr(0, name.size() - 3));
  }
  closedir(dir);
  return found;
}

// SQLite looks beside a database for its journal, and for a write-ahead log, which it opens
// whenever one is there; it makes each as a regular file. Whatever else stands at those paths
// cannot be one, and would hold the opening (SQLite reads a FIFO there for ever) or refuse the
// database (a link): it goes, as a name alone, so a link's file keeps its bytes. A folder may hold
// what is not the store's: it stays, and SQLite refuses the database without waiting. A regular
// file stays whatever it holds: it may be the journal that rolls back a transaction a crash cut.
void RemoveWhatIsNoJournal(const std::string& path) {
  for (const char* suffix : {"-journal", "-wal"}) {
    const std::string entry = path + suffix;
    struct stat st;
    if (lstat(entry.c_str(), &st) != 0 || S_ISREG(st.st_mode)) continue;
    const bool removable = !S_ISDIR(st.st_mode);
    QV_LOG_W("%s is no regular file, so no journal of database %s: the entry is %s", entry.c_str(),
             path.c_str(), removable ? "removed" : "left as it is");
    if (removable && unlink(entry.c_str()) != 0 && errno != ENOENT) {
      QV_LOG_E("Remove %s fail : %s", entry.c_str(), strerror(errno));
    }
  }
}

// Whether a journal that SQLite would roll back lies beside the database: the last writer stopped
// in the middle of a transaction.
bool HasHotJournal(const std::string& path) {
  struct stat st;
  return stat((path + "-journal").c_str(), &st) == 0 && st.st_size > 0;
}

// The first finding of an integrity check, without the line that only names the schema
// ("*** in database main ***").
std::string FirstFinding(const std::string& answer) {
  size_t start = 0;
  while (answer.compare(start, 4, "*** ") == 0) {
    const size_t end = answer.find('\n', start);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return answer.substr(start, answer.find('\n', start) - start);
}

// One number a statement answers; false when it fails (*rc its code) or answers nothing.
bool QueryCount(sqlite3* db, const std::string& sql, int64_t* count, int* rc) {
  sqlite3_stmt* stmt = nullptr;
  *rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr);
  bool ok = false;
  if (*rc == SQLITE_OK) {
    *rc = XSQLite::Step(stmt);
    ok = *rc == SQLITE_ROW;
    if (ok) {
      *count = sqlite3_column_int64(stmt, 0);
      *rc = SQLITE_OK;
    }
  }
  sqlite3_finalize(stmt);
  return ok;
}

std::string Quoted(const std::string& name) {
  std::string quoted = "\"";
  for (char c : name) {
    quoted += c;
    if (c == '"') quoted += '"';
  }
  return quoted + "\"";
}

// The quick check reads every page but compares no index with its table; an index that lost rows
// (or holds rows its table lost) is still found at little cost by counting each index's entries
// against its table's rows: the count of the index's first column read through that index alone,
// and through the table alone (a plain count of the table's rows where the column is NOT NULL,
// which SQLite takes from the b-tree without reading the rows). SQLITE_OK with *finding empty when
// every count agrees.
int CompareIndexCounts(sqlite3* db, std::string* finding) {
  struct Index {
    std::string name, table, column;
    bool not_null;
  };
  std::vector<Index> indexes;
  sqlite3_stmt* stmt = nullptr;
  // Indexes on expressions or on part of a table hold other counts by design.
  int rc = sqlite3_prepare_v2(
      db,
      "SELECT m.name, m.tbl_name, c.name, t.\"notnull\" FROM sqlite_master AS m, "
      "pragma_index_info(m.name) AS c, pragma_table_info(m.tbl_name) AS t WHERE m.type = 'index' "
      "AND c.seqno = 0 AND c.name IS NOT NULL AND t.name = c.name AND "
      "(m.sql IS NULL OR m.sql NOT LIKE '% WHERE %');",
      -1, &stmt, nullptr);
  if (rc != SQLITE_OK) return rc;
  while ((rc = XSQLite::Step(stmt)) == SQLITE_ROW) {
    auto text = [stmt](int i) {
      const unsigned char* value = sqlite3_column_text(stmt, i);
      return std::string(value != nullptr ? reinterpret_cast<const char*>(value) : "");
    };
    indexes.push_back({text(0), text(1), text(2), sqlite3_column_int(stmt, 3) != 0});
  }
  sqlite3_finalize(stmt);
  if (rc != SQLITE_DONE) return rc;
  for (const Index& index : indexes) {
    const std::string counted = "count(" + Quoted(index.column) + ") FROM " + Quoted(index.table);
    const std::string rows = index.not_null ? "count(*) FROM " + Quoted(index.table) : counted;
    int64_t in_table = 0, in_index = 0;
    if (!QueryCount(db, "SELECT " + rows + " NOT INDEXED;", &in_table, &rc) ||
        !QueryCount(db, "SELECT " + counted + " INDEXED BY " + Quoted(index.name) + ";", &in_index,
                    &rc)) {
      return rc == SQLITE_OK ? SQLITE_ERROR : rc;
    }
    if (in_table != in_index) {
      *finding = "index " + index.name + " holds " + std::to_string(in_index) + " of the " +
                 std::to_string(in_table) + " rows of " + index.table;
      return SQLITE_OK;
    }
  }
  return SQLITE_OK;
}

// "Page N is never used": a page neither in a b-tree nor in the free list, which a crash that lost
// the last writes of a deletion leaves. It says what was lost from the free list only, so the
// tables are checked one by one, which leaves the pages' use aside, for a finding that explains
// more: an index that lost rows of its table, say (the full check), or, when the quick check found
// the pages, an index that holds fewer entries than its table has rows.
bool OnlyPagesUnused(const std::string& finding) {
  return finding.rfind("Page ", 0) == 0 && finding.find(" is never used") != std::string::npos;
}

std::string ExplainingFinding(sqlite3* db, bool full, const std::string& finding) {
  if (full) {
    std::vector<std::string> tables;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT name FROM sqlite_master WHERE type = 'table';", -1, &stmt,
                           nullptr) == SQLITE_OK) {
      while (XSQLite::Step(stmt) == SQLITE_ROW) {
        const unsigned char* name = sqlite3_column_text(stmt, 0);
        if (name != nullptr) tables.emplace_back(reinterpret_cast<const char*>(name));
      }
    }
    sqlite3_finalize(stmt);
    for (const std::string& table : tables) {
      stmt = nullptr;
      const std::string sql = "PRAGMA integrity_check(" + Quoted(table) + ");";
      std::string answer;
      if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
          XSQLite::Step(stmt) == SQLITE_ROW) {
        const unsigned char* text = sqlite3_column_text(stmt, 0);
        answer = text != nullptr ? reinterpret_cast<const char*>(text) : "";
      }
      sqlite3_finalize(stmt);
      const std::string found = FirstFinding(answer);
      if (!answer.empty() && answer != "ok" && !OnlyPagesUnused(found)) return found;
    }
    return finding;
  }
  std::string counted;
  if (CompareIndexCounts(db, &counted) == SQLITE_OK && !counted.empty()) return counted;
  return finding;
}

// Runs SQLite's check of the file. The quick one reads every page (b-trees, free list, record
// formats) and is followed by a count of each index against its table, which finds an index that
// lost rows but not one whose entries point at the wrong rows; the full one compares every entry
// of every index with its table, at about twice the cost of the quick one: it is run where the
// last writer may have left an index behind its table (a stop that was not clean, a journal left
// over) and on a file found damaged before that was put back since.
// ERR_DATABASE_DAMAGED when the file fails it, with the file marked (damage_mark.h); ERR_SQLITE
// when the check could not run for another reason (a lock held elsewhere, an I/O error).
err_t CheckDatabase(sqlite3* db, const std::string& path, bool full) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db, full ? "PRAGMA integrity_check(1);" : "PRAGMA quick_check(1);",
                              -1, &stmt, nullptr);
  std::string answer;
  if (rc == SQLITE_OK) {
    rc = XSQLite::Step(stmt);
    if (rc == SQLITE_ROW) {
      const unsigned char* text = sqlite3_column_text(stmt, 0);
      answer = text != nullptr ? reinterpret_cast<const char*>(text) : "";
      rc = SQLITE_OK;
    }
  }
  std::string message = rc != SQLITE_OK ? sqlite3_errmsg(db) : FirstFinding(answer);
  sqlite3_finalize(stmt);
  if (rc == SQLITE_OK && OnlyPagesUnused(message)) message = ExplainingFinding(db, full, message);
  if (rc == SQLITE_OK && answer == "ok" && !full) {
    message.clear();
    rc = CompareIndexCounts(db, &message);
    if (rc != SQLITE_OK) message = sqlite3_errmsg(db);
    if (rc == SQLITE_OK && message.empty()) return ERR_OK;
  } else if (rc == SQLITE_OK && answer == "ok") {
    return ERR_OK;
  }
  const int primary = rc & 0xff;
  if (rc != SQLITE_OK && primary != SQLITE_CORRUPT && primary != SQLITE_NOTADB) {
    QV_LOG_E("Check of database %s could not run : %s", path.c_str(), message.c_str());
    return ERR_SQLITE;
  }
  QV_LOG_E("Database %s is damaged : %s", path.c_str(), message.c_str());
  WriteDamageMark(path, message);
  return ERR_DATABASE_DAMAGED;
}

}  // namespace

err_t ContentProvider::OnCreate(const std::string& folder) {
  folder_ = folder;
  // The folder holds every secret the core keeps: only this user may enter it.
  if (OsCreateDirectory(folder_, true, 0700) != 0) {
    QV_LOG_E("Failed to init application directory: %s", folder_.c_str());
    return ERR_OS_IO;
  }
  if (err_t rc = CheckWritable(folder_); rc != ERR_OK) return rc;
  return OpenDatabase(kMainDatabaseName, ERR_SQLITE, nullptr, true);
}

err_t ContentProvider::OpenDatabase(const std::string& file_name, err_t version_table_error,
                                    const char* version_table_message, bool is_main) {
  std::string path = folder_;
  OsPathAppend(&path, file_name);
  if (path.size() >= PATH_MAX) {
    QV_LOG_E("Path buffer over follow: %s", path.c_str());
    return ERR_BAD_PATH;
  }
  bool existed = access(path.c_str(), F_OK) == 0;
  // A file found damaged before stays refused, untouched, until the user moves it out or puts
  // another copy in its place; such a copy is checked in full.
  bool full_check = full_check_;
  std::string finding;
  const DamageMark mark = ReadDamageMark(path, &finding);
  switch (mark) {
    case DAMAGE_MARK_HELD:
      QV_LOG_E("Database %s is damaged : %s (found before; move the file out of %s)", path.c_str(),
               finding.c_str(), folder_.c_str());
      return ERR_DATABASE_DAMAGED;
    case DAMAGE_MARK_STALE:
    case DAMAGE_MARK_UNREADABLE:
      full_check = true;
      break;
    case DAMAGE_MARK_NONE:
      break;
  }
  RemoveWhatIsNoJournal(path);
  if (existed && HasHotJournal(path)) full_check = true;
  if (err_t rc = db_.Initialize(path); rc != ERR_OK) {
    QV_LOG_E("database init fail: %s", path.c_str());
    return rc;
  }
  // SQLite opens a file it may not write read-only, and only each write then fails.
  if (sqlite3_db_readonly(db_.handle(), "main") == 1) {
    QV_LOG_E("Database %s is not writable", path.c_str());
    db_.CleanUp(false);
    return ERR_DATA_NOT_WRITABLE;
  }
  // Before anything reads or writes it: a damaged store must never be synced from or written to.
  if (existed && !no_check_) {
    if (err_t rc = CheckDatabase(db_.handle(), path, full_check); rc != ERR_OK) {
      db_.CleanUp(false);
      return rc;
    }
    if (mark != DAMAGE_MARK_NONE) {
      QV_LOG_W("Database %s passed the check in full", path.c_str());
    }
    // The check read every page into this connection's cache; a device with many trees would
    // keep them all until each connection's cache filled with pages it actually uses.
    db_.ReleaseMemory();
    // A fault this process met in an earlier file at this path (one moved out or copied over
    // since) is not this file's.
    const char* name = sqlite3_db_filename(db_.handle(), "main");
    StoreFaults::Forget(name != nullptr && name[0] != '\0' ? name : path);
  }
  // A main database emptied (cut to 0 bytes, say) beside the trees' databases is a lost store, not
  // a new data folder: answering as for a new one would lead the user to a new identity without a
  // word. Without any tree database it cannot be told from a first start that was interrupted.
  if (is_main && existed && !HasTables() && HoldsTreeDatabase(folder_)) {
    QV_LOG_E("Main database %s is empty while tree databases remain beside it: the store is lost",
             path.c_str());
    db_.CleanUp(false);
    return ERR_MAIN_DATABASE_EMPTIED;
  }
  if (db_.ExecSQL("CREATE TABLE IF NOT EXISTS Version(version int);") != ERR_OK) {
    if (version_table_message != nullptr) QV_LOG_E("%s", version_table_message);
    return version_table_error;
  }

  // The schema work and the version it leads to commit together or not at all, so a failure
  // leaves the stored database exactly as it was and the next opening starts from the same state.
  XSQLiteTransation transaction(&db_);
  if (transaction.result() != ERR_OK) return transaction.Finish();
  bool has_version = false;
  int version = 0;
  if (existed) {
    const char* columns[] = {kVersionColumn};
    std::unique_ptr<ICursor2> cursor = db_.Query(kVersionTable, columns, 1, nullptr);
    if (cursor->MoveToNext()) {
      has_version = true;
      version = cursor->GetInt32(0);
    }
  }
  ContentValues values(1);
  values.Put(kVersionColumn, static_cast<int32_t>(DATABASE_VERSION));
  bool ok;
  if (has_version) {
    if (version >= DATABASE_VERSION) return transaction.Finish();
    QV_LOG_I("Upgrade database %s from version %d", path.c_str(), version);
    ok = OnUpgradeDatabase(version) && db_.Update(kVersionTable, values, nullptr) >= 1;
  } else {
    ok = OnCreateDatabase() && db_.Insert(kVersionTable, values, OP_ON_CONFLICT_REPLACE) >= 1;
  }
  if (!ok) {
    transaction.MarkFailed();
    (void)transaction.Finish();
    QV_LOG_E("Create or upgrade database %s fail", path.c_str());
    return ERR_SQLITE;
  }
  return transaction.Finish();
}

bool ContentProvider::HasTables() {
  XSQLiteMutexAuto lock(db_.mutex());
  const char* columns[] = {"name"};
  std::unique_ptr<ICursor2> cursor = db_.Query("sqlite_master", columns, 1, "type = 'table'");
  return cursor->MoveToNext();
}

bool ContentProvider::OnCreateDatabase() {
  const char* const kCreate[] = {
      TableDevice::CREATE_TABLE,
      TableDevice::CREATE_IS_MINE_INDEX,
      TableDevice::CREATE_STATUS_INDEX,
      TableDeviceIP::CREATE_TABLE,
      TableDeviceIP::CREATE_EARLIEST_NO_RESP_TIME_INDEX,
      TableDeviceIP::CREATE_DEVICE_ID_INDEX,
      TableSync::CREATE_TABLE,
      TableSync::CREATE_STATUS_INDEX,
      TableSync::CREATE_TYPE_INDEX,
      TableSync::CREATE_DEVICE_ID_INDEX,
      TableSync::CREATE_RESTORE_SHARE_PERM_INDEX,
      TableTree::CREATE_TABLE,
      TableTree::CREATE_DEVICE_ID_INDEX,
      TableTree::CREATE_SYNC_ID_INDEX,
      TableTree::CREATE_STATUS_INDEX,
      TableConfig::CREATE_TABLE,
      TableDHTPeer::CREATE_TABLE,
      TableSyncList::CREATE_TABLE,
      TableSyncList::CREATE_TREE_ID_INDEX,
      TableSyncMode::CREATE_TABLE,
      TableShareSync::CREATE_TABLE,
  };
  return RunList(&db_, kCreate);
}

bool ContentProvider::OnUpgradeDatabase(int version) {
  if (version <= 1 && !RunList(&db_, kUpgradeFrom1)) return false;
  if (version <= 2 && !RunList(&db_, kUpgradeFrom2)) return false;
  if (version <= 3 && !RunList(&db_, kUpgradeFrom3)) return false;
  if (version <= 4 && !RunList(&db_, kUpgradeFrom4)) return false;
  if (version <= 5) {
    if (db_.ExecSQL(TableSyncMode::CREATE_TABLE) != ERR_OK) return false;
    // A backup source tree in automatic mode becomes one SyncMode row per other tree of its sync.
    // Rows are collected first and the cursors gone before anything is written.
    std::vector<std::pair<int32_t, int32_t>> sources;  // (tree id, sync id)
    {
      const char* columns[] = {TableTree::COLUMN_ID, TableTree::COLUMN_SYNC_ID};
      std::unique_ptr<ICursor2> cursor =
          db_.Query(TableTree::NAME, columns, 2, "sync_mode = 0 AND backup_type = 1");
      while (cursor->MoveToNext()) sources.emplace_back(cursor->GetInt32(0), cursor->GetInt32(1));
    }
    std::vector<std::pair<int32_t, int32_t>> pairs;  // (local tree id, remote tree id)
    for (const auto& [tree_id, sync_id] : sources) {
      std::string where =
          "sync_id = " + std::to_string(sync_id) + " AND id != " + std::to_string(tree_id);
      const char* columns[] = {TableTree::COLUMN_ID};
      std::unique_ptr<ICursor2> cursor = db_.Query(TableTree::NAME, columns, 1, where.c_str());
      while (cursor->MoveToNext()) pairs.emplace_back(tree_id, cursor->GetInt32(0));
    }
    for (const auto& [local, remote] : pairs) {
      ContentValues values(3);
      values.Put(TableSyncMode::COLUMN_LOCAL_TREE_ID, local);
      values.Put(TableSyncMode::COLUMN_REMOTE_TREE_ID, remote);
      values.Put(TableSyncMode::COLUMN_SYNC_MODE, static_cast<int32_t>(0));
      if (!db_.InsertEx(TableSyncMode::NAME, values, OP_ON_CONFLICT_REPLACE).ok) return false;
    }
    if (!RunList(&db_, kUpgradeFrom5)) return false;
  }
  if (version <= 6 && db_.ExecSQL(kUpgradeFrom6) != ERR_OK) return false;
  if (version <= 7) {
    if (!RunList(&db_, kUpgradeFrom7)) return false;
    if (db_.ExecSQL(kUnknownCreator) != ERR_OK) return false;
  }
  return OnCreateDatabase();
}

err_t ContentProvider::Clear(const Uri& /*uri*/) {
  // ShareSync goes too: row ids restart at 1 once their tables are dropped, so shares kept across
  // a reset would grant permissions to unrelated new syncs and devices.
  const char* const kDrops[] = {
      TableDevice::DROP_TABLE,   TableDeviceIP::DROP_TABLE, TableSync::DROP_TABLE,
      TableTree::DROP_TABLE,     TableConfig::DROP_TABLE,   TableDHTPeer::DROP_TABLE,
      TableSyncList::DROP_TABLE, TableSyncMode::DROP_TABLE, TableShareSync::DROP_TABLE,
  };
  XSQLiteTransation transaction(&db_);
  if (transaction.result() != ERR_OK) return transaction.Finish();
  if (!RunList(&db_, kDrops)) {
    transaction.MarkFailed();
    (void)transaction.Finish();
    return ERR_SQLITE;
  }
  if (!OnCreateDatabase()) {
    transaction.MarkFailed();
    (void)transaction.Finish();
    return ERR_CONTENT;
  }
  return transaction.Finish();
}

}  // namespace qv
