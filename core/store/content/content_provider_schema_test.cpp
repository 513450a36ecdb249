/*
 * Checks the SQLite schema that ContentProvider and TreeProvider create, migrate, clear or refuse
 * to create, by looking at the resulting files through a separate raw connection. Tests either let
 * a provider build a new database, or first write an older layout by hand, close it, and then let
 * ContentProvider open it. The results are read back as plain strings, so rows, columns and schema
 * objects can be compared with literal lists. The main database path is shared through the
 * SchemaTest fixture, and the folder has to exist before a raw connection can put a file in it.
 */
#include <dirent.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/store/content/content_provider.h"
#include "core/store/content/tree_provider.h"
#include "tests/support/temp_dir.h"

namespace qv {
namespace {

// A raw connection to inspect or prepare a database file the way another program would.
class RawDb {
 public:
  explicit RawDb(const std::string& path) { sqlite3_open(path.c_str(), &db_); }
  ~RawDb() { sqlite3_close(db_); }

  // ASSERT_EQ leaves only this function when a statement fails. The test is marked failed, but the
  // caller carries on with its next statement.
  void Exec(const std::string& sql) {
    char* error = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error))
        << sql << ": " << (error ? error : "");
  }

  // Every row of a query, columns joined by "|", NULL as "NULL".
  std::vector<std::string> Rows(const std::string& sql) {
    std::vector<std::string> rows;
    sqlite3_stmt* stmt = nullptr;
    // ADD_FAILURE is used because ASSERT macros need a void function. The failure is recorded even
    // if the caller expects no rows, so a misspelled query cannot pass as an empty result.
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
      return rows;
    }
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        if (i > 0) row += "|";
        // SQLite converts numbers to text here and gives a null pointer for SQL NULL. A stored
        // text 'NULL' therefore reads the same as a real NULL in the result.
        const unsigned char* text = sqlite3_column_text(stmt, i);
        row += text ? reinterpret_cast<const char*>(text) : "NULL";
      }
      rows.push_back(row);
    }
    // sqlite3_close refuses to close a connection that still has unfinalized statements, so this
    // has to run before the destructor.
    sqlite3_finalize(stmt);
    return rows;
  }

  // Sorting makes the comparison independent of column order, which can differ between a table
  // created in one go and one extended by ALTER TABLE. Only names are compared, not types,
  // defaults or constraints. An unknown table gives an empty list.
  std::vector<std::string> Columns(const std::string& table) {
    std::vector<std::string> names;
    for (const std::string& row : Rows("SELECT name FROM pragma_table_info('" + table + "')")) {
      names.push_back(row);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // "type name on table" of every table and index but SQLite's own.
  std::vector<std::string> Objects() {
    // The filter drops sqlite_sequence and the automatic indexes behind UNIQUE constraints.
    // Ordering by type puts indexes ahead of tables, and the expected lists follow that order.
    return Rows(
        "SELECT type || ' ' || name || ' on ' || tbl_name FROM sqlite_master "
        "WHERE name NOT LIKE 'sqlite_%' ORDER BY type, name");
  }

 private:
  sqlite3* db_ = nullptr;
};

// Tables compared after a migration and checked after Clear. A new table in the main database has
// to be added here as well as to the literal list in the new-database test.
const char* const kMainTables[] = {"Config", "DHTPeer",  "Device",   "DeviceIP", "ShareSync",
                                   "Sync",   "SyncList", "SyncMode", "Tree",     "Version"};

// GoogleTest builds a new fixture object for each test, so each one gets its own temporary
// directory and starts without a database.
class SchemaTest : public ::testing::Test {
 protected:
  // This only names the path. Tests that prepare a file themselves call mkdir first, because
  // SQLite creates a missing file but not a missing folder.
  std::string Folder() const { return dir_.Sub("Database"); }
  std::string MainPath() const { return Folder() + "/Quorvel.db"; }

  // The provider is local to the call, so calling this twice opens the same file through two
  // separate providers, as a restarted program would.
  err_t OpenMain() {
    ContentProvider provider;
    return provider.OnCreate(Folder());
  }

  test::TempDir dir_;
};

TEST_F(SchemaTest, NewMainDatabaseHoldsEveryTableAndOnlyTheListedIndexes) {
  // The folder is not made beforehand here, so this also shows that OnCreate creates it.
  ASSERT_EQ(ERR_OK, OpenMain());
  RawDb db(MainPath());
  // StatusIndex and DeviceIdIndex are requested again for Sync and Tree; those names are taken,
  // so the requests are skipped.
  EXPECT_EQ((std::vector<std::string>{
                "index DeviceIdIndex on DeviceIP",
                "index EarliestNoRespTimeIndex on DeviceIP",
                "index IsMineIndex on Device",
                "index RestoreSharePermIndex on Sync",
                "index StatusIndex on Device",
                "index SyncIdIndex on Tree",
                "index TreeIdIndex on SyncList",
                "index TypeIndex on Sync",
                "table Config on Config",
                "table DHTPeer on DHTPeer",
                "table Device on Device",
                "table DeviceIP on DeviceIP",
                "table ShareSync on ShareSync",
                "table Sync on Sync",
                "table SyncList on SyncList",
                "table SyncMode on SyncMode",
                "table Tree on Tree",
                "table Version on Version",
            }),
            db.Objects());
  // Names are in sorted order because Columns sorts its result. Version is left out, as its
  // content is queried directly below.
  const std::map<std::string, std::vector<std::string>> columns = {
      {"Device",
       {"backup_dst_root", "backup_root", "data_port", "id", "is_mine", "name", "route_port",
        "status", "type", "uuid", "version"}},
      {"DeviceIP", {"device_id", "earliest_no_response_time", "id", "ip", "is_ipv6"}},
      {"Sync",
       {"device_id", "id", "last_sync", "name", "permission", "restore_share_perm", "status",
        "type", "uuid"}},
      {"Tree",
       {"backup_type", "device_id", "id", "is_enabled", "last_find", "root", "status", "sync_id",
        "uuid"}},
      {"Config", {"name", "value"}},
      {"DHTPeer", {"info_hash", "peer_host", "peer_is_ipv6", "peer_is_lan", "peer_port"}},
      {"SyncList", {"path", "tree_id"}},
      {"SyncMode", {"id", "local_tree_id", "remote_tree_id", "sync_mode", "sync_time"}},
      {"ShareSync", {"device_id", "id", "sync_id", "sync_perm"}},
  };
  for (const auto& [table, expected] : columns) {
    SCOPED_TRACE(table);
    EXPECT_EQ(expected, db.Columns(table));
  }
  EXPECT_EQ((std::vector<std::string>{"8"}), db.Rows("SELECT version FROM Version"));

  // Opening again changes nothing.
  ASSERT_EQ(ERR_OK, OpenMain());
  EXPECT_EQ((std::vector<std::string>{"8"}), db.Rows("SELECT version FROM Version"));
}

TEST_F(SchemaTest, NewTreeDatabaseHoldsTheFileTable) {
  const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  ASSERT_EQ(0, mkdir(Folder().c_str(), 0700));
  {
    // The inner scope ends the provider's life before the raw connection opens the file, which is
    // named after the uuid.
    TreeProvider provider(uuid);
    ASSERT_EQ(ERR_OK, provider.OnCreate(Folder()));
    EXPECT_EQ("TreeProvider/" + uuid, provider.GetAuthority());
  }
  RawDb db(Folder() + "/" + uuid + ".db");
  EXPECT_EQ((std::vector<std::string>{"index UsnIndex on File", "table File on File",
                                      "table Version on Version"}),
            db.Objects());
  EXPECT_EQ((std::vector<std::string>{"android_attr", "gid", "id", "length", "local_vclock",
                                      "mtime", "path", "remote_vclock", "sha1", "status", "type",
                                      "uid", "unix_attr", "usn", "win_attr"}),
            db.Columns("File"));
  EXPECT_EQ((std::vector<std::string>{"8"}), db.Rows("SELECT version FROM Version"));
}

TEST_F(SchemaTest, EmptyVersionTableGetsTheMissingTablesAndVersion8) {
  ASSERT_EQ(0, mkdir(Folder().c_str(), 0700));
  {
    // A Version table without a row gives no number to migrate from. The opening must then add
    // what is missing, keep the existing Config row and store version 8.
    RawDb db(MainPath());
    db.Exec("CREATE TABLE Version(version int);");
    db.Exec("CREATE TABLE Config(name TEXT PRIMARY KEY, value TEXT);");
    db.Exec("INSERT INTO Config VALUES ('username', 'bob');");
  }
  ASSERT_EQ(ERR_OK, OpenMain());
  RawDb db(MainPath());
  EXPECT_EQ((std::vector<std::string>{"8"}), db.Rows("SELECT version FROM Version"));
  EXPECT_EQ((std::vector<std::string>{"username|bob"}), db.Rows("SELECT * FROM Config"));
  EXPECT_EQ(db.Columns("ShareSync").size(), 4u);
}

// The stored layout of each older schema version, with a few rows: enough for every migration
// step to have something to carry over.
void BuildOldDatabase(RawDb* db, int version) {
  // The string grows by version, so one function covers versions 1 to 7. Versions 2 and 3 get the
  // same layout, and so do 6 and 7; within each pair only the stored number differs, and that
  // number alone selects the migration steps.
  std::string device =
      "CREATE TABLE Device(id INTEGER PRIMARY KEY AUTOINCREMENT, uuid VARCHAR(40) UNIQUE NOT "
      "NULL, name TEXT NOT NULL, route_port INTEGER NOT NULL, data_port INTEGER NOT NULL, "
      "status INTEGER NOT NULL, type INTEGER NOT NULL, is_mine INTEGER NOT NULL";
  // Version 4 alone has is_backup; from version 5 on, backup_dst_root takes its place beside
  // backup_root.
  if (version == 4) device += ", is_backup INTEGER NOT NULL DEFAULT 1, backup_root TEXT";
  if (version >= 5) device += ", backup_root TEXT, backup_dst_root TEXT";
  db->Exec(device + ");");

  // Version 1 has neither id nor earliest_no_response_time, so the migration has to supply both.
  // The test later expects -1 for the time.
  if (version == 1) {
    db->Exec(
        "CREATE TABLE DeviceIP(device_id INTEGER NOT NULL, ip TEXT NOT NULL, is_ipv6 INTEGER "
        "NOT NULL, UNIQUE(ip));");
  } else {
    db->Exec(
        "CREATE TABLE DeviceIP(id INTEGER PRIMARY KEY AUTOINCREMENT, device_id INTEGER NOT "
        "NULL, ip TEXT NOT NULL, is_ipv6 INTEGER NOT NULL, earliest_no_response_time INTEGER "
        "NOT NULL DEFAULT -1, UNIQUE(ip));");
  }

  std::string sync =
      "CREATE TABLE Sync(id INTEGER PRIMARY KEY AUTOINCREMENT, uuid VARCHAR(40) UNIQUE NOT "
      "NULL, name TEXT NOT NULL, last_sync INTEGER NOT NULL, type INTEGER NOT NULL, status "
      "INTEGER NOT NULL";
  // The column is nullable in version 4 and NOT NULL with default 0 from version 5 on.
  if (version == 4) sync += ", device_id INTEGER";
  if (version >= 5) sync += ", device_id INTEGER NOT NULL DEFAULT 0";
  db->Exec(sync + ");");

  std::string tree =
      "CREATE TABLE Tree(id INTEGER PRIMARY KEY AUTOINCREMENT, uuid VARCHAR(40) UNIQUE NOT "
      "NULL, root TEXT, device_id INTEGER, sync_id INTEGER NOT NULL, status INTEGER NOT NULL, "
      "last_find INTEGER NOT NULL";
  if (version >= 5) {
    tree += ", backup_type INTEGER NOT NULL DEFAULT 0, is_enabled INTEGER NOT NULL DEFAULT 1";
  }
  // Only version 5 keeps the mode in the tree itself. From version 6 on it is stored per pair of
  // trees in SyncMode.
  if (version == 5) tree += ", sync_mode INTEGER NOT NULL DEFAULT 0";
  db->Exec(tree + ");");

  db->Exec("CREATE TABLE Config(name TEXT PRIMARY KEY, value TEXT);");
  if (version <= 5) db->Exec("CREATE TABLE BackupTarget(id INTEGER PRIMARY KEY, tree_id INTEGER);");
  if (version >= 6) {
    db->Exec(
        "CREATE TABLE SyncMode(id INTEGER PRIMARY KEY AUTOINCREMENT, local_tree_id INTEGER, "
        "remote_tree_id INTEGER, sync_mode INTEGER, sync_time INTEGER, "
        "UNIQUE(local_tree_id, remote_tree_id));");
    // A row that already exists must come through unchanged. Its pair, 4 and 1, differs from the
    // pairs derived from version 5, so the two sources cannot be confused.
    db->Exec("INSERT INTO SyncMode (local_tree_id, remote_tree_id, sync_mode) VALUES (4, 1, 1);");
  }
  db->Exec("CREATE TABLE Version(version int);");
  db->Exec("INSERT INTO Version VALUES (" + std::to_string(version) + ");");

  // Naming the columns lets the same inserts work for each layout, with the version-specific
  // columns taking their defaults.
  const char* columns = "id, uuid, name, route_port, data_port, status, type, is_mine";
  db->Exec(std::string("INSERT INTO Device (") + columns +
           ") VALUES (0, 'dev-0', 'me', 9527, 9525, 1, 2, 1);");
  db->Exec(std::string("INSERT INTO Device (") + columns +
           ") VALUES (5, 'dev-5', 'peer', 9527, 9525, 2, 2, 1);");
  db->Exec("INSERT INTO DeviceIP (device_id, ip, is_ipv6) VALUES (5, '10.0.0.5', 0);");
  // The creator is appended to each row only where the column exists. In version 4 the first row
  // becomes 1, 'sync-1', 'normal', -1, 1, 1, 5; in version 3 it ends before the 5.
  const std::string creator = version >= 4 ? ", 5" : "";
  const std::string sync_columns =
      std::string("id, uuid, name, last_sync, type, status") + (version >= 4 ? ", device_id" : "");
  for (const char* row : {"1, 'sync-1', 'normal', -1, 1, 1", "2, 'sync-2', 'backup', -1, 2, 1",
                          "3, 'sync-3', 'shared', -1, 3, 1"}) {
    db->Exec("INSERT INTO Sync (" + sync_columns + ") VALUES (" + row + creator + ");");
  }
  // Trees 1 to 3 share sync 2; tree 1 is this device's backup source, in automatic mode.
  db->Exec(
      "INSERT INTO Tree (id, uuid, root, device_id, sync_id, status, last_find) VALUES "
      "(1, 'tree-1', '/r1', 0, 2, 1, -1), (2, 'tree-2', NULL, 5, 2, 1, -1), "
      "(3, 'tree-3', NULL, 5, 2, 1, -1), (4, 'tree-4', '/r4', 0, 1, 1, -1);");
  // backup_type does not exist before version 5, so older databases have no mark that tells the
  // source tree from the others.
  if (version >= 5) db->Exec("UPDATE Tree SET backup_type = 1 WHERE id = 1;");
  db->Exec("INSERT INTO Config VALUES ('username', 'bob');");
}

// The parameter is the schema version that the old database is built with.
class MigrationTest : public SchemaTest, public ::testing::WithParamInterface<int> {};

TEST_P(MigrationTest, OldDatabaseMigratesToVersion8WithItsData) {
  const int version = GetParam();
  ASSERT_EQ(0, mkdir(Folder().c_str(), 0700));
  {
    // The raw connection is closed at the end of this scope, before the provider opens and
    // migrates the file.
    RawDb old_db(MainPath());
    BuildOldDatabase(&old_db, version);
  }
  ASSERT_EQ(ERR_OK, OpenMain());

  // A newly created database serves as the reference for column names, so a column added to the
  // new schema but forgotten in a migration step makes the comparison fail.
  test::TempDir fresh_dir;
  {
    ContentProvider fresh;
    ASSERT_EQ(ERR_OK, fresh.OnCreate(fresh_dir.path()));
  }
  RawDb fresh(fresh_dir.path() + "/Quorvel.db");
  RawDb db(MainPath());

  EXPECT_EQ((std::vector<std::string>{"8"}), db.Rows("SELECT version FROM Version"));
  for (const char* table : kMainTables) {
    SCOPED_TRACE(table);
    EXPECT_EQ(fresh.Columns(table), db.Columns(table));
  }
  // Looks for leftover tables or indexes with Backup in their name, in whatever letter case, since
  // LIKE ignores it for ASCII. Columns such as backup_root are not covered by this query.
  EXPECT_TRUE(db.Rows("SELECT name FROM sqlite_master WHERE name LIKE '%Backup%'").empty());

  // Device 5 is stored with is_mine 1 in each version. Migrating from 6 or earlier resets it to 0,
  // while version 7 keeps it; device 0 stays 1 in both cases. The row with id -1 was not in the
  // old data and is the one that the unknown creator refers to.
  const std::string peer_is_mine = version <= 6 ? "0" : "1";
  EXPECT_EQ((std::vector<std::string>{"-1|NULL|NULL|0|0|1|3|1|0", "0|dev-0|me|9527|9525|1|2|1|0",
                                      "5|dev-5|peer|9527|9525|2|2|" + peer_is_mine + "|0"}),
            db.Rows("SELECT id, uuid, name, route_port, data_port, status, type, is_mine, "
                    "version FROM Device ORDER BY id"));
  EXPECT_EQ((std::vector<std::string>{"5|10.0.0.5|0|-1"}),
            db.Rows("SELECT device_id, ip, is_ipv6, earliest_no_response_time FROM DeviceIP"));

  // Normal and shared syncs get the unknown creator; a backup sync keeps its own, which versions
  // before 5 did not record (the version-4 rebuild sets 0).
  const std::string backup_creator = version >= 5 ? "5" : "0";
  EXPECT_EQ((std::vector<std::string>{"1|sync-1|-1|3|-1", "2|sync-2|" + backup_creator + "|3|-1",
                                      "3|sync-3|-1|3|-1"}),
            db.Rows("SELECT id, uuid, device_id, permission, restore_share_perm FROM Sync "
                    "ORDER BY id"));

  // Tree 1 is marked as a source only from version 5 on, so earlier versions end up with the
  // default 0.
  const std::string source_type = version >= 5 ? "1" : "0";
  EXPECT_EQ((std::vector<std::string>{"1|tree-1|/r1|0|2|1|-1|" + source_type + "|1",
                                      "2|tree-2|NULL|5|2|1|-1|0|1", "3|tree-3|NULL|5|2|1|-1|0|1",
                                      "4|tree-4|/r4|0|1|1|-1|0|1"}),
            db.Rows("SELECT id, uuid, root, device_id, sync_id, status, last_find, backup_type, "
                    "is_enabled FROM Tree ORDER BY id"));

  // In version 5, source tree 1 is paired with each other tree of sync 2, giving (1, 2) and (1,
  // 3), and both take its mode 0. Versions 1 to 4 have no marked source and give no pairs. From
  // version 6 on, just the prepared row remains.
  std::vector<std::string> modes;
  if (version == 5) modes = {"1|2|0", "1|3|0"};
  if (version >= 6) modes = {"4|1|1"};
  EXPECT_EQ(modes, db.Rows("SELECT local_tree_id, remote_tree_id, sync_mode FROM SyncMode "
                           "ORDER BY local_tree_id, remote_tree_id"));

  EXPECT_EQ((std::vector<std::string>{"username|bob"}), db.Rows("SELECT * FROM Config"));
  EXPECT_TRUE(db.Rows("SELECT * FROM ShareSync").empty());
  EXPECT_TRUE(db.Rows("SELECT name FROM sqlite_master WHERE name = 'BackupTarget'").empty());
}

// Range leaves out its end, so this runs for versions 1 to 7.
INSTANTIATE_TEST_SUITE_P(EveryOldVersion, MigrationTest, ::testing::Range(1, 8));

TEST_F(SchemaTest, Version5WithoutBackupTargetStillMigrates) {
  ASSERT_EQ(0, mkdir(Folder().c_str(), 0700));
  {
    RawDb db(MainPath());
    BuildOldDatabase(&db, 5);
    // The table belongs to the version 5 layout, but the migration must not depend on finding it.
    db.Exec("DROP TABLE BackupTarget;");
  }
  ASSERT_EQ(ERR_OK, OpenMain());
  RawDb db(MainPath());
  EXPECT_EQ((std::vector<std::string>{"8"}), db.Rows("SELECT version FROM Version"));
}

TEST_F(SchemaTest, FailedMigrationFailsTheOpeningAndLeavesTheDatabaseAsItWas) {
  ASSERT_EQ(0, mkdir(Folder().c_str(), 0700));
  std::vector<std::string> before;
  {
    RawDb db(MainPath());
    BuildOldDatabase(&db, 3);
    // A column the version-4 rebuild of Sync does not expect: step 3 succeeds, step 4 fails.
    db.Exec("ALTER TABLE Sync ADD COLUMN stray INTEGER;");
    // The stored CREATE statements show changes to tables and indexes alike, including a rebuilt
    // or renamed table.
    before = db.Rows("SELECT sql FROM sqlite_master ORDER BY name");
  }
  // The version must still be 3 although step 3 succeeded, so the steps have to be undone
  // together. The second attempt shows that a failed opening leaves nothing behind that changes
  // the next one.
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    EXPECT_EQ(ERR_SQLITE, OpenMain());
    RawDb db(MainPath());
    EXPECT_EQ((std::vector<std::string>{"3"}), db.Rows("SELECT version FROM Version"));
    EXPECT_EQ(before, db.Rows("SELECT sql FROM sqlite_master ORDER BY name"));
  }
}

TEST_F(SchemaTest, ClearEmptiesEveryTableAndRestartsIds) {
  ContentProvider provider;
  ASSERT_EQ(ERR_OK, provider.OnCreate(Folder()));
  XSQLite* db = provider.database();
  ASSERT_EQ(ERR_OK, db->ExecSQL("INSERT INTO Device (uuid, name, route_port, data_port, status, "
                                "type, is_mine) VALUES ('d', 'n', 1, 1, 1, 1, 1);"));
  ASSERT_EQ(ERR_OK, db->ExecSQL("INSERT INTO Sync (uuid, name, last_sync, type, status) VALUES "
                                "('s', 'n', -1, 1, 1);"));
  // Relies on the sync and the device inserted above having received id 1, as the first rows of
  // their tables.
  ASSERT_EQ(ERR_OK, db->ExecSQL("INSERT INTO ShareSync (sync_id, device_id, sync_perm) VALUES "
                                "(1, 1, 3);"));
  ASSERT_EQ(ERR_OK, db->ExecSQL("INSERT INTO Config VALUES ('username', 'bob');"));

  ASSERT_EQ(ERR_OK, provider.Clear(ContentProvider::URI));

  RawDb raw(MainPath());
  for (const char* table : kMainTables) {
    SCOPED_TRACE(table);
    std::vector<std::string> rows = raw.Rows(std::string("SELECT * FROM ") + table);
    // Clear must leave the schema version in place, while the other listed tables end up empty.
    if (std::string(table) == "Version") {
      EXPECT_EQ((std::vector<std::string>{"8"}), rows);
    } else {
      EXPECT_TRUE(rows.empty());
    }
  }
  // Old shares would otherwise point at whatever new sync and device get ids 1.
  ASSERT_EQ(ERR_OK, db->ExecSQL("INSERT INTO Sync (uuid, name, last_sync, type, status) VALUES "
                                "('other', 'n', -1, 1, 1);"));
  // With AUTOINCREMENT, deleting rows does not reset the counter, so the new sync would get id 2
  // unless Clear restarts it.
  EXPECT_EQ((std::vector<std::string>{"1"}), raw.Rows("SELECT id FROM Sync"));
}

TEST_F(SchemaTest, FoldersAreCreatedForThisUserOnly) {
  // Neither level exists yet, so OnCreate has to make both, and each is checked for its own mode.
  const std::string folder = dir_.Sub("data/Database");
  ContentProvider provider;
  ASSERT_EQ(ERR_OK, provider.OnCreate(folder));
  for (const std::string& path : {dir_.Sub("data"), folder}) {
    SCOPED_TRACE(path);
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    // The mask removes the file type bits that st_mode also carries.
    EXPECT_EQ(0700u, st.st_mode & 0777);
  }
}

TEST_F(SchemaTest, TreeProviderRefusesAUuidThatIsNotOne) {
  ASSERT_EQ(0, mkdir(Folder().c_str(), 0700));
  // The second value is the uuid accepted in the tree database test, in capitals, so only the
  // lower-case form passes. With "../Quorvel" the path would lead out of the folder, which is why
  // the parent is searched too.
  for (const char* uuid : {"../Quorvel", "0F8FAD5B-D9CB-469F-A165-70867728950E", "", "x/y"}) {
    SCOPED_TRACE(uuid);
    TreeProvider provider(uuid);
    // The constructor accepts the text, and the refusal comes from OnCreate.
    EXPECT_EQ(ERR_INVALID_UUID, provider.OnCreate(Folder()));
  }
  // Nothing was created, here or beside the folder.
  for (const std::string& folder : {Folder(), dir_.path()}) {
    DIR* dir = opendir(folder.c_str());
    ASSERT_NE(nullptr, dir);
    std::vector<std::string> entries;
    while (dirent* entry = readdir(dir)) {
      std::string name = entry->d_name;
      // Database is the folder made by this test and shows up when the parent directory is listed.
      if (name != "." && name != ".." && name != "Database") entries.push_back(name);
    }
    closedir(dir);
    // The streamed message is evaluated only when the check fails, so front() is never called on
    // an empty list.
    EXPECT_TRUE(entries.empty()) << folder << ": " << entries.front();
  }
}

}  // namespace
}  // namespace qv
