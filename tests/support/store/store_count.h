// Reading a device's SQLite store from outside while the device may be writing it: the first
// column of a counting query, opened read-only and waiting out the writer's locks.
#ifndef QV_TESTS_SUPPORT_STORE_STORE_COUNT_H_
#define QV_TESTS_SUPPORT_STORE_STORE_COUNT_H_

#include <sqlite3.h>

#include <string>

namespace qv::test {

// The first column of the first row the SQL count query gives of the database at db_path; -1
// when it cannot be read.
inline int CountInStore(const std::string& db_path, const std::string& query) {
  sqlite3* db = nullptr;
  int count = -1;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 10000);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, query.c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
      count = sqlite3_column_int(stmt, 0);
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return count;
}

}  // namespace qv::test

#endif  // QV_TESTS_SUPPORT_STORE_STORE_COUNT_H_
