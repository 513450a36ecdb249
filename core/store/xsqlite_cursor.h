// The cursor over one prepared SELECT.
#ifndef QV_CORE_STORE_XSQLITE_CURSOR_H_
#define QV_CORE_STORE_XSQLITE_CURSOR_H_

#include "core/store/cursor.h"

struct sqlite3_stmt;

namespace qv {

// Owns the statement and finalizes it before any deallocator runs, so the statement is gone
// before the connection mutex is left and before the connection can be closed.
class XSQLiteCursor : public ICursor2 {
 public:
  // Takes ownership of stmt; a null stmt (failed preparation) is after last from the start.
  explicit XSQLiteCursor(sqlite3_stmt* stmt);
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

 private:
  sqlite3_stmt* stmt_;
  bool after_last_;
};

}  // namespace qv

#endif  // QV_CORE_STORE_XSQLITE_CURSOR_H_
