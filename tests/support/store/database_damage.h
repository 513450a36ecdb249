// Damage done to a stored database the way a failing disk or a careless program does it, and a
// raw look at the file as another program would take it.
#ifndef QV_TESTS_SUPPORT_STORE_DATABASE_DAMAGE_H_
#define QV_TESTS_SUPPORT_STORE_DATABASE_DAMAGE_H_

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <random>
#include <string>

namespace qv::test {

// One answer of a read-only raw connection; "" when none.
inline std::string RawValue(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  std::string value;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_text(stmt, 0) != nullptr) {
      value = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return value;
}

inline void RawExec(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open(path.c_str(), &db));
  char* error = nullptr;
  EXPECT_EQ(SQLITE_OK, sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error))
      << (error != nullptr ? error : "");
  sqlite3_free(error);
  sqlite3_close(db);
}

// count file rows /folder/file-<i>.bin added to the File table of the tree database at path.
inline void AddFileRows(const std::string& path, int count) {
  RawExec(path, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                    std::to_string(count) +
                    ") INSERT INTO File (type, status, mtime, length, usn, sha1, unix_attr, "
                    "android_attr, win_attr, local_vclock, path) SELECT 1, 1, 1700000000, 1024, "
                    "100000 + i, 'da39a3ee5e6b4b0d3255bfef95601890afd80709', 420, 0, 0, 1, "
                    "'/folder/file-' || i || '.bin' FROM n;");
}

// Page `page` (counted from 1) of the database file at path replaced by random bytes.
inline void OverwritePage(const std::string& path, int page) {
  const int size = std::stoi(RawValue(path, "PRAGMA page_size"));
  std::mt19937 random(static_cast<unsigned>(page));
  std::string garbage(static_cast<size_t>(size), '\0');
  for (char& c : garbage) c = static_cast<char>(random());
  int fd = open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(pwrite(fd, garbage.data(), garbage.size(), static_cast<off_t>(page - 1) * size),
            static_cast<ssize_t>(garbage.size()));
  close(fd);
}

// The page in the middle of the database at path.
inline int MiddlePage(const std::string& path) {
  return std::stoi(RawValue(path, "PRAGMA page_count")) / 2;
}

// The root page of an index on the main database's Sync table.
inline int SyncIndexPage(const std::string& path) {
  return std::stoi(
      RawValue(path,
               "SELECT rootpage FROM sqlite_master WHERE type = 'index' AND tbl_name = 'Sync' "
               "LIMIT 1"));
}

// What a crash on a disk that lost the journal's last writes leaves: the File table keeps its rows
// while its path index (sqlite_autoindex_File_1) is an empty b-tree. Every page is still in use
// and well formed, so SQLite's quick check passes; only a comparison of index and table fails.
inline void EmptyFilePathIndex(const std::string& path) {
  RawExec(path, "CREATE TABLE Spare(path TEXT UNIQUE);");
  const std::string index = "SELECT rootpage FROM sqlite_master WHERE name = ";
  const std::string file_root = RawValue(path, index + "'sqlite_autoindex_File_1'");
  const std::string spare_root = RawValue(path, index + "'sqlite_autoindex_Spare_1'");
  ASSERT_FALSE(file_root.empty());
  ASSERT_FALSE(spare_root.empty());
  // The two indexes swap their b-trees; dropping the spare table then frees the full one.
  RawExec(path,
          "PRAGMA writable_schema = ON; UPDATE sqlite_master SET rootpage = " + spare_root +
              " WHERE name = 'sqlite_autoindex_File_1'; UPDATE sqlite_master SET rootpage = " +
              file_root + " WHERE name = 'sqlite_autoindex_Spare_1';");
  RawExec(path, "DROP TABLE Spare;");
  ASSERT_EQ("ok", RawValue(path, "PRAGMA quick_check"));
  ASSERT_NE("ok", RawValue(path, "PRAGMA integrity_check"));
}

// A tree database whose File table's two indexes swapped their b-trees: each still holds one entry
// per row, so the quick check and a count of each index pass, but the path index holds usns and
// the usn index paths. Found only by comparing every entry with its row, or by a write that meets
// a missing entry.
inline void SwapFileIndexes(const std::string& path) {
  const std::string index = "SELECT rootpage FROM sqlite_master WHERE name = ";
  const std::string path_root = RawValue(path, index + "'sqlite_autoindex_File_1'");
  const std::string usn_root = RawValue(path, index + "'UsnIndex'");
  ASSERT_FALSE(path_root.empty());
  ASSERT_FALSE(usn_root.empty());
  RawExec(path,
          "PRAGMA writable_schema = ON; UPDATE sqlite_master SET rootpage = " + usn_root +
              " WHERE name = 'sqlite_autoindex_File_1'; UPDATE sqlite_master SET rootpage = " +
              path_root + " WHERE name = 'UsnIndex';");
  ASSERT_EQ("ok", RawValue(path, "PRAGMA quick_check"));
  ASSERT_NE("ok", RawValue(path, "PRAGMA integrity_check"));
}

}  // namespace qv::test

#endif  // QV_TESTS_SUPPORT_STORE_DATABASE_DAMAGE_H_
