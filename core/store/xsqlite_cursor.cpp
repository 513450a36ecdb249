/*
 * Reads rows straight from the prepared statement, one step per move, with the retries of
 * XSQLite::Step. Text and blob pointers belong to SQLite and last only until the next move or the
 * cursor's end.
 */
#include "core/store/xsqlite_cursor.h"

#include <sqlite3.h>

#include "core/store/xsqlite.h"

namespace qv {

XSQLiteCursor::XSQLiteCursor(sqlite3_stmt* stmt) : stmt_(stmt), after_last_(stmt == nullptr) {}

XSQLiteCursor::~XSQLiteCursor() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

bool XSQLiteCursor::MoveToNext() {
  if (after_last_) return false;
  if (XSQLite::Step(stmt_) == SQLITE_ROW) return true;
  // Remembered because stepping a finished statement again would restart it from the first row.
  after_last_ = true;
  return false;
}

bool XSQLiteCursor::GetBool(int column) { return sqlite3_column_int(stmt_, column) != 0; }

int32_t XSQLiteCursor::GetInt32(int column) { return sqlite3_column_int(stmt_, column); }

int64_t XSQLiteCursor::GetInt64(int column) { return sqlite3_column_int64(stmt_, column); }

const char* XSQLiteCursor::GetString(int column) {
  const unsigned char* text = sqlite3_column_text(stmt_, column);
  return text == nullptr ? "" : reinterpret_cast<const char*>(text);
}

const void* XSQLiteCursor::GetBlobBase(int column) { return sqlite3_column_blob(stmt_, column); }

int32_t XSQLiteCursor::GetBlobSize(int column) { return sqlite3_column_bytes(stmt_, column); }

}  // namespace qv
