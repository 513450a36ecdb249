#include "core/store/sqlite/xsqlite_cursor.h"

#include <sqlite3.h>

#include <string>
#include <utility>

#include "core/store/sqlite/store_fault.h"
#include "core/store/sqlite/xsqlite.h"

namespace qv {

XSQLiteCursor::XSQLiteCursor(Statement stmt) : stmt_(std::move(stmt)), after_last_(!stmt_) {}

XSQLiteCursor::~XSQLiteCursor() {
  // Before the base class releases the deallocators (the connection mutex among them).
  stmt_.Close();
}

bool XSQLiteCursor::MoveToNext() {
  if (after_last_) return false;
  const int rc = XSQLite::Step(stmt_.get());
  if (rc == SQLITE_ROW) return true;
  after_last_ = true;
  // A damaged page ends the rows as the end of the results would, so a reader cannot tell; the
  // file is marked, and work on it checks the mark.
  if (rc != SQLITE_DONE) {
    sqlite3* db = sqlite3_db_handle(stmt_.get());
    const char* name = sqlite3_db_filename(db, "main");
    const std::string path = name != nullptr ? name : "";
    if (ClassifyStoreFault(db, rc, path) == STORE_FAULT_DAMAGED) {
      StoreFaults::OnFailure(path, STORE_FAULT_DAMAGED, sqlite3_errmsg(db),
                             sqlite3_sql(stmt_.get()));
    }
  }
  return false;
}

void XSQLiteCursor::Restart() {
  if (!stmt_) return;
  sqlite3_reset(stmt_.get());
  sqlite3_clear_bindings(stmt_.get());
  after_last_ = false;
}

bool XSQLiteCursor::GetBool(int column) { return sqlite3_column_int(stmt_.get(), column) != 0; }

int32_t XSQLiteCursor::GetInt32(int column) { return sqlite3_column_int(stmt_.get(), column); }

int64_t XSQLiteCursor::GetInt64(int column) { return sqlite3_column_int64(stmt_.get(), column); }

const char* XSQLiteCursor::GetString(int column) {
  const unsigned char* text = sqlite3_column_text(stmt_.get(), column);
  return text == nullptr ? "" : reinterpret_cast<const char*>(text);
}

const void* XSQLiteCursor::GetBlobBase(int column) {
  return sqlite3_column_blob(stmt_.get(), column);
}

int32_t XSQLiteCursor::GetBlobSize(int column) { return sqlite3_column_bytes(stmt_.get(), column); }

}  // namespace qv
