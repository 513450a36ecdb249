// The cursor over one prepared SELECT.
#ifndef QV_CORE_STORE_SQLITE_XSQLITE_CURSOR_H_
#define QV_CORE_STORE_SQLITE_XSQLITE_CURSOR_H_

#include "core/store/sqlite/cursor.h"
#include "core/store/sqlite/xsqlite_statement.h"

struct sqlite3_stmt;

namespace qv {

// Owns the statement and lets it go (back to its cache, or finalized) before any deallocator
// runs, so the statement is done before the connection mutex is left and before the connection
// can be closed.
class XSQLiteCursor : public ICursor2 {
 public:
  // An empty statement (failed preparation) is after last from the start.
  explicit XSQLiteCursor(Statement stmt);
  ~XSQLiteCursor() override;

  // A step error ends the rows silently, as the end of the results would.
  bool MoveToNext() override;
  bool IsAfterLast() override { return after_last_; }
  bool GetBool(int column) override;
  int32_t GetInt32(int column) override;
  int64_t GetInt64(int column) override;
  const char* GetString(int column) override;
  const void* GetBlobBase(int column) override;
  int32_t GetBlobSize(int column) override;

  // Resets the statement and clears its bindings, so that it can be bound and read again.
  void Restart();
  sqlite3_stmt* statement() const { return stmt_.get(); }

 private:
  Statement stmt_;
  bool after_last_;
};

}  // namespace qv

#endif  // QV_CORE_STORE_SQLITE_XSQLITE_CURSOR_H_
