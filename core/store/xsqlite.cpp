/*
 * Runs SQL over one SQLite connection and counts, per path, the connections this process holds, so
 * that a file is deleted only with its last one. Inserts, updates and deletes are built as text,
 * with one named parameter per key, then prepared, bound by position, stepped and finalized within
 * one call, under the connection's recursive mutex. Queries instead hand their prepared statement
 * to a cursor, which steps it later through the same retry loop for locked databases. A
 * transaction object keeps the mutex from its start to its finish and becomes a savepoint when a
 * transaction is already open.
 */
#include "core/store/xsqlite.h"

#include <errno.h>
#include <sqlite3.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>

#include "core/foundation/abort.h"
#include "core/foundation/log.h"
#include "core/foundation/mutex.h"
#include "core/foundation/string_format.h"
#include "core/store/content_values.h"
#include "core/store/query_builder.h"
#include "core/store/selection.h"
#include "core/store/xsqlite_cursor.h"

namespace qv {
namespace {

// How long a step waits for another connection's lock before it gives up as SQLITE_BUSY.
constexpr int kBusyWaitLimitMs = 10000;
// Sleeps double from 1 ms up to this cap: 1, 2, 4, 8, 16, 32, then 50 each time. The cap bounds
// how long a freed lock can go unnoticed.
constexpr int kBusyMaxBackoffMs = 50;

constexpr const char* kPrepareError = "sqlite3_prepare_v2() error : %s; SQL : %s";
constexpr const char* kStepError = "sqlite3_step() Error : %s; SQL : %s";

// Database files open in this process, by path, with the number of connections to each. A file is
// deleted only when its last connection closes, under the same mutex that opening takes, so a
// revived tree's new connection can never lose its file to the old provider's late destruction.
Mutex& OpenFilesMutex() {
  static Mutex mutex;
  return mutex;
}

// Touched only with OpenFilesMutex held, by RegisterOpen and CleanUp.
std::map<std::string, int>& OpenFiles() {
  static std::map<std::string, int> files;
  return files;
}

// The key is the path text as given, so two connections share a count only when they spell the
// path alike. A missing entry starts at 0, and one that falls to 0 is erased.
void RegisterOpen(const std::string& path, int delta) {
  MutexAuto lock(&OpenFilesMutex());
  int& count = OpenFiles()[path];
  count += delta;
  if (count <= 0) OpenFiles().erase(path);
}

// Runs one statement to its end; returns the step code and fills *message on failure.
int ExecRaw(sqlite3* db, const char* sql, std::string* message) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
  if (rc != SQLITE_OK || stmt == nullptr) {
    *message = sqlite3_errmsg(db);
    if (stmt != nullptr) sqlite3_finalize(stmt);
    // Empty text prepares with SQLITE_OK but yields no statement. There is nothing to step then,
    // so it is reported as SQLITE_MISUSE.
    return rc == SQLITE_OK ? SQLITE_MISUSE : rc;
  }
  rc = XSQLite::Step(stmt);
  // The message belongs to the connection and a later call may replace it, so it is copied before
  // the finalize.
  if (rc != SQLITE_DONE) *message = sqlite3_errmsg(db);
  sqlite3_finalize(stmt);
  return rc;
}

// InsertEx fills the three slots by position: table, column list, parameter list. A new form must
// keep that order.
const char* ConflictForm(OpOnConflict on_conflict) {
  switch (on_conflict) {
    case OP_ON_CONFLICT_IGNORE:
      return "INSERT OR IGNORE INTO %s (%s) VALUES (%s);";
    case OP_ON_CONFLICT_REPLACE:
      return "INSERT OR REPLACE INTO %s (%s) VALUES (%s);";
    case OP_ON_CONFLICT_NONE:
    default:
      return "INSERT INTO %s (%s) VALUES (%s);";
  }
}

// Keys a and b give "a=@a, b=@b". SQLite numbers a named parameter where it first appears, so a is
// 1 and b is 2, which is the order SQLiteBind counts in. Keys enter the SQL unquoted and so must
// be valid as both column and parameter names.
std::string SetList(const ContentValues& values) {
  std::string out;
  for (int i = 0; i < values.GetCount(); ++i) {
    if (i > 0) out += ", ";
    out += values.GetKey(i);
    out += "=@";
    out += values.GetKey(i);
  }
  return out;
}

// SQLITE_STATIC lets SQLite read the caller's memory without copying, so text and blob must stay
// unchanged until the statement is finalized. RunWrite meets this by finalizing before it returns.
int BindOne(sqlite3_stmt* stmt, int index, int type, int32_t i32, int64_t i64, const char* text,
            const void* blob, int32_t size) {
  switch (type) {
    case CONTENT_VALUE_INT32:
      return sqlite3_bind_int(stmt, index, i32);
    case CONTENT_VALUE_INT64:
      return sqlite3_bind_int64(stmt, index, i64);
    case CONTENT_VALUE_TEXT:
      if (text == nullptr) return sqlite3_bind_null(stmt, index);
      return sqlite3_bind_text(stmt, index, text, -1, SQLITE_STATIC);
    case CONTENT_VALUE_BLOB:
      // A null pointer would bind SQL NULL; an empty blob stays an empty blob.
      if (blob == nullptr || size <= 0) return sqlite3_bind_zeroblob(stmt, index, 0);
      return sqlite3_bind_blob(stmt, index, blob, size, SQLITE_STATIC);
    // An unknown type ends SQLiteBind's loops, and RunWrite then gives up before stepping a
    // half-bound statement.
    default:
      return SQLITE_MISUSE;
  }
}

}  // namespace

XSQLite::XSQLite() = default;

XSQLite::~XSQLite() { CleanUp(false); }

// Null while no database is open; SQLite's enter and leave do nothing on a null mutex.
sqlite3_mutex* XSQLite::mutex() const { return db_ == nullptr ? nullptr : sqlite3_db_mutex(db_); }

err_t XSQLite::Initialize(const std::string& path) {
  // Must come before path_ changes, because CleanUp takes the old connection off the count of the
  // old path.
  CleanUp(false);
  path_ = path;
  // Registered before the file is opened: a connection to the same file that closes meanwhile
  // with deletion then sees this one and keeps the file. SQLite's own mutexes are never taken
  // under OpenFilesMutex.
  RegisterOpen(path_, +1);
  sqlite3* db = nullptr;
  // FULLMUTEX: the connection mutex that providers and cursors hold must exist.
  int rc =
      sqlite3_open_v2(path.c_str(), &db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    QV_LOG_E("sqlite3_open(%s) failed : %s", path.c_str(),
             db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    // A failed open usually still hands out a handle, which carries the error text and has to be
    // closed. Closing null does nothing.
    sqlite3_close_v2(db);
    // db_ is still null here, so CleanUp would return early and never undo the registration made
    // above.
    RegisterOpen(path_, -1);
    return ERR_SQLITE;
  }
  db_ = db;
  return ERR_OK;
}

// Does nothing without an open connection, so calling it again, or destroying the object
// afterwards, cannot lower the count twice.
void XSQLite::CleanUp(bool delete_file) {
  if (db_ == nullptr) return;
  // close_v2 never refuses: statements still alive keep the handle until they are finalized,
  // where a plain close would have to be repeated until they are.
  sqlite3_close_v2(db_);
  db_ = nullptr;
  MutexAuto lock(&OpenFilesMutex());
  bool still_open = false;
  auto it = OpenFiles().find(path_);
  if (it != OpenFiles().end()) {
    // With two connections the first close takes the count from 2 to 1 and the file stays, even if
    // deletion was asked for. The second takes it to 0, drops the entry and may unlink.
    if (--it->second > 0) {
      still_open = true;
    } else {
      OpenFiles().erase(it);
    }
  }
  if (!delete_file) return;
  if (still_open) {
    QV_LOG_W("Keep database %s: reopened by a new provider", path_.c_str());
    return;
  }
  // Under the lock, so no new connection registers between the check and the unlink.
  if (unlink(path_.c_str()) != 0 && errno != ENOENT) {
    QV_LOG_E("Delete database %s fail : %s", path_.c_str(), strerror(errno));
  }
}

// Retries SQLITE_BUSY alone; other codes, SQLITE_ROW and SQLITE_DONE included, go straight back.
// The clock is first read after a refusal, so an uncontended step costs nothing extra.
int XSQLite::Step(sqlite3_stmt* stmt) {
  int rc = sqlite3_step(stmt);
  if (rc != SQLITE_BUSY) return rc;
  auto start = std::chrono::steady_clock::now();
  int backoff_ms = 1;
  while (rc == SQLITE_BUSY) {
    auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
    // Checked before each sleep, so the whole wait can pass the limit by one sleep of up to 50 ms
    // and the step that follows it. An abort ends the wait early, and the caller then sees
    // SQLITE_BUSY.
    if (IsAborted() || waited >= kBusyWaitLimitMs) return rc;
    usleep(static_cast<useconds_t>(backoff_ms) * 1000);
    backoff_ms = std::min(backoff_ms * 2, kBusyMaxBackoffMs);
    rc = sqlite3_step(stmt);
  }
  return rc;
}

// Runs the first statement in sql; text after it is ignored, as no tail pointer is passed to the
// prepare. A statement that returns a row counts as failed, since only SQLITE_DONE is accepted.
err_t XSQLite::ExecSQL(const char* sql) {
  if (db_ == nullptr) return ERR_SQLITE;
  XSQLiteMutexAuto lock(mutex());
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr);
  if (rc != SQLITE_OK || stmt == nullptr) {
    QV_LOG_E(kPrepareError, sqlite3_errmsg(db_), sql);
    if (stmt != nullptr) sqlite3_finalize(stmt);
    return ERR_SQLITE;
  }
  rc = Step(stmt);
  if (rc != SQLITE_DONE) QV_LOG_E(kStepError, sqlite3_errmsg(db_), sql);
  sqlite3_finalize(stmt);
  return rc == SQLITE_DONE ? ERR_OK : ERR_SQLITE;
}

// All or nothing: the first failing statement stops the loop and rolls back those before it.
// ExecSQL enters the connection mutex again while the transaction holds it, which works because
// that mutex is recursive.
err_t XSQLite::ExecSQLs(const char* const* sqls, int count) {
  if (db_ == nullptr) return ERR_SQLITE;
  XSQLiteTransation transaction(this);
  // Even when the start failed, Finish is what leaves the mutex and reports the error.
  if (transaction.result() != ERR_OK) return transaction.Finish();
  for (int i = 0; i < count; ++i) {
    if (ExecSQL(sqls[i]) != ERR_OK) {
      transaction.MarkFailed();
      break;
    }
  }
  return transaction.Finish();
}

// The result is never a null pointer: a closed database or a failed preparation gives a cursor
// without rows. The where text goes into the SQL as it is, with nothing bound; sQuery takes
// arguments.
std::unique_ptr<ICursor2> XSQLite::Query(const char* table, const char* const* columns, int count,
                                         const char* where) {
  if (db_ == nullptr) return std::make_unique<XSQLiteCursor>(nullptr);
  std::string sql = CQueryBuilder(columns, count).Build(table, where, nullptr);
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    QV_LOG_E(kPrepareError, sqlite3_errmsg(db_), sql.c_str());
    sqlite3_finalize(stmt);
    stmt = nullptr;
  }
  return std::make_unique<XSQLiteCursor>(stmt);
}

std::unique_ptr<ICursor2> XSQLite::sQuery(const char* table, const char* const* columns, int count,
                                          const Selection* selection, const char* order_by) {
  if (db_ == nullptr) return std::make_unique<XSQLiteCursor>(nullptr);
  const char* where = selection != nullptr ? selection->GetWhere() : nullptr;
  std::string sql = CQueryBuilder(columns, count).Build(table, where, order_by);
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    QV_LOG_E(kPrepareError, sqlite3_errmsg(db_), sql.c_str());
    sqlite3_finalize(stmt);
    return std::make_unique<XSQLiteCursor>(nullptr);
  }
  // The cursor reads after this call returns, so the arguments must outlive the cursor: bind
  // copies of texts and blobs here.
  if (where != nullptr && selection != nullptr) {
    for (int i = 0; i < selection->GetCount(); ++i) {
      // SQLite counts parameters from 1, the selection counts its arguments from 0.
      int index = i + 1;
      switch (selection->GetType(i)) {
        case CONTENT_VALUE_TEXT:
          if (selection->GetString(i) == nullptr) {
            sqlite3_bind_null(stmt, index);
          } else {
            sqlite3_bind_text(stmt, index, selection->GetString(i), -1, SQLITE_TRANSIENT);
          }
          break;
        case CONTENT_VALUE_BLOB:
          if (selection->GetBlobBase(i) == nullptr || selection->GetBlobSize(i) <= 0) {
            sqlite3_bind_zeroblob(stmt, index, 0);
          } else {
            sqlite3_bind_blob(stmt, index, selection->GetBlobBase(i), selection->GetBlobSize(i),
                              SQLITE_TRANSIENT);
          }
          break;
        default:
          BindOne(stmt, index, selection->GetType(i), selection->GetInt32(i),
                  selection->GetInt64(i), nullptr, nullptr, 0);
          break;
      }
    }
  }
  return std::make_unique<XSQLiteCursor>(stmt);
}

// One index runs through both lists, values first, because SET stands before WHERE in the SQL.
// With two distinct keys the values take 1 and 2, and a plain ? in the WHERE text is number 3,
// where the first selection argument goes.
int XSQLite::SQLiteBind(sqlite3_stmt* stmt, const ContentValues* values,
                        const Selection* selection) {
  int index = 1;
  int rc = SQLITE_OK;
  if (values != nullptr) {
    for (int i = 0; i < values->GetCount() && rc == SQLITE_OK; ++i, ++index) {
      rc = BindOne(stmt, index, values->GetType(i), values->GetInt32(i), values->GetInt64(i),
                   values->GetString(i), values->GetBlobBase(i), values->GetBlobSize(i));
    }
  }
  if (selection != nullptr) {
    for (int i = 0; i < selection->GetCount() && rc == SQLITE_OK; ++i, ++index) {
      rc = BindOne(stmt, index, selection->GetType(i), selection->GetInt32(i),
                   selection->GetInt64(i), selection->GetString(i), selection->GetBlobBase(i),
                   selection->GetBlobSize(i));
    }
  }
  return rc;
}

// Success is SQLITE_DONE, not SQLITE_OK. The caller must have checked db_ and must hold the
// connection mutex, so that the error text and the change count it reads afterwards belong to this
// statement. prepare_fmt needs two string slots, for the message and then the SQL.
int XSQLite::RunWrite(const std::string& sql, const ContentValues* values,
                      const Selection* selection, const char* prepare_fmt,
                      bool constraint_is_warning) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr);
  if (rc != SQLITE_OK || stmt == nullptr) {
    RawLog(LOG_ERROR, __FILE__, __LINE__, prepare_fmt, sqlite3_errmsg(db_), sql.c_str());
    if (stmt != nullptr) sqlite3_finalize(stmt);
    return rc == SQLITE_OK ? SQLITE_MISUSE : rc;
  }
  rc = SQLiteBind(stmt, values, selection);
  if (rc != SQLITE_OK) {
    // More values than parameters: a key given twice.
    QV_LOG_E(kStepError, sqlite3_errmsg(db_), sql.c_str());
    // Keys a, b, a make only two parameters, so the third bind, at index 3, is refused and nothing
    // has been written.
    sqlite3_finalize(stmt);
    return rc;
  }
  rc = Step(stmt);
  if (rc != SQLITE_DONE) {
    // The low byte is the primary code, so extended codes match too: a unique violation is 2067,
    // or 8 * 256 + 19, and 19 is SQLITE_CONSTRAINT.
    if (constraint_is_warning && (rc & 0xff) == SQLITE_CONSTRAINT) {
      QV_LOG_W("abort insert due to constraint: SQL: %s", sql.c_str());
    } else {
      QV_LOG_E(kStepError, sqlite3_errmsg(db_), sql.c_str());
    }
  }
  sqlite3_finalize(stmt);
  return rc;
}

// Without values the column list is empty, which SQLite rejects as a syntax error, so the insert
// fails at preparation.
InsertResult XSQLite::InsertEx(const char* table, const ContentValues& values,
                               OpOnConflict on_conflict) {
  InsertResult result;
  if (db_ == nullptr) return result;
  std::string columns;
  std::string params;
  for (int i = 0; i < values.GetCount(); ++i) {
    if (i > 0) {
      columns += ", ";
      params += ", ";
    }
    columns += values.GetKey(i);
    params += "@";
    params += values.GetKey(i);
  }
  std::string sql;
  StringFormat(&sql, ConflictForm(on_conflict), table, columns.c_str(), params.c_str());
  // Held until the change count and row id are read: both are state of the connection, and another
  // thread's write in between would replace them.
  XSQLiteMutexAuto lock(mutex());
  int rc = RunWrite(sql, &values, nullptr, kPrepareError, on_conflict == OP_ON_CONFLICT_NONE);
  if (rc != SQLITE_DONE) return result;
  result.ok = true;
  result.changes = sqlite3_changes(db_);
  // A row skipped by OR IGNORE still ends in SQLITE_DONE, with 0 changes. The connection's last
  // row id would then be that of an earlier insert, hence -1 with ok still true.
  result.row_id = result.changes > 0 ? sqlite3_last_insert_rowid(db_) : -1;
  return result;
}

int32_t XSQLite::Insert(const char* table, const ContentValues& values, OpOnConflict on_conflict) {
  if (db_ == nullptr) return -1;
  // Entered here as well as in InsertEx, so that no other thread can insert between that call and
  // the row id read below.
  XSQLiteMutexAuto lock(mutex());
  InsertResult result = InsertEx(table, values, on_conflict);
  if (!result.ok) return -1;
  return static_cast<int32_t>(sqlite3_last_insert_rowid(db_));
}

// A null or empty where updates every row of the table. The result is the number of rows changed,
// 0 if none matched, and -1 on failure.
int32_t XSQLite::Update(const char* table, const ContentValues& values, const char* where) {
  if (db_ == nullptr) return -1;
  std::string sql;
  if (where != nullptr && where[0] != '\0') {
    StringFormat(&sql, "UPDATE %s SET %s WHERE %s;", table, SetList(values).c_str(), where);
  } else {
    StringFormat(&sql, "UPDATE %s SET %s;", table, SetList(values).c_str());
  }
  XSQLiteMutexAuto lock(mutex());
  if (RunWrite(sql, &values, nullptr, kPrepareError, false) != SQLITE_DONE) return -1;
  return sqlite3_changes(db_);
}

// Arguments are bound whether or not there is a WHERE, so a selection with arguments but a null
// where fails in binding, before any row changes.
int32_t XSQLite::sUpdate(const char* table, const ContentValues& values,
                         const Selection& selection) {
  if (db_ == nullptr) return -1;
  const char* where = selection.GetWhere();
  std::string sql;
  if (where != nullptr) {
    StringFormat(&sql, "UPDATE %s SET %s WHERE %s;", table, SetList(values).c_str(), where);
  } else {
    StringFormat(&sql, "UPDATE %s SET %s;", table, SetList(values).c_str());
  }
  XSQLiteMutexAuto lock(mutex());
  if (RunWrite(sql, &values, &selection, kPrepareError, false) != SQLITE_DONE) return -1;
  return sqlite3_changes(db_);
}

// A null or empty where deletes every row. The count is 0 when nothing matched and -1 on failure.
int32_t XSQLite::Delete(const char* table, const char* where) {
  if (db_ == nullptr) return -1;
  std::string sql;
  if (where != nullptr && where[0] != '\0') {
    StringFormat(&sql, "DELETE FROM %s WHERE %s;", table, where);
  } else {
    StringFormat(&sql, "DELETE FROM %s;", table);
  }
  XSQLiteMutexAuto lock(mutex());
  if (RunWrite(sql, nullptr, nullptr, "sqlite3_prepare_v2() eror : %s; SQL : %s", false) !=
      SQLITE_DONE) {
    return -1;
  }
  return sqlite3_changes(db_);
}

int32_t XSQLite::sDelete(const char* table, const Selection& selection) {
  if (db_ == nullptr) return -1;
  const char* where = selection.GetWhere();
  std::string sql;
  if (where != nullptr) {
    StringFormat(&sql, "DELETE FROM %s WHERE %s;", table, where);
  } else {
    StringFormat(&sql, "DELETE FROM %s;", table);
  }
  XSQLiteMutexAuto lock(mutex());
  // No values are passed, so the selection's arguments start at parameter 1.
  if (RunWrite(sql, nullptr, &selection, kPrepareError, false) != SQLITE_DONE) return -1;
  return sqlite3_changes(db_);
}

XSQLiteMutexAuto::XSQLiteMutexAuto(sqlite3_mutex* mutex) : mutex_(mutex) {
  sqlite3_mutex_enter(mutex_);
}

XSQLiteMutexAuto::~XSQLiteMutexAuto() { sqlite3_mutex_leave(mutex_); }

// Only leaves, so the mutex must already have been entered, by the thread that runs this
// destructor.
XSQLiteMutexDealloctor::~XSQLiteMutexDealloctor() { sqlite3_mutex_leave(mutex_); }

// Without an open database the mutex is not entered, and Finish returns before leaving it.
// Otherwise the mutex stays held until Finish, even if the BEGIN fails.
XSQLiteTransation::XSQLiteTransation(XSQLite* db) : db_(db->handle()), mutex_(db->mutex()) {
  if (db_ == nullptr) {
    result_ = ERR_SQLITE;
    return;
  }
  sqlite3_mutex_enter(mutex_);
  // Autocommit is off inside a transaction, and SQLite refuses a second BEGIN there, so a
  // savepoint is used. It is asked after entering the mutex, when a transaction object on another
  // thread has already finished.
  nested_ = sqlite3_get_autocommit(db_) == 0;
  std::string message;
  if (ExecRaw(db_, nested_ ? "SAVEPOINT xsqlite_nested;" : "BEGIN TRANSACTION;", &message) !=
      SQLITE_DONE) {
    QV_LOG_E("DB Error : %s; SQL : BEGIN TRANSACTION", message.c_str());
    result_ = ERR_SQLITE;
    began_ = false;
  } else {
    began_ = true;
  }
}

// Going out of scope commits as long as result_ is ERR_OK; an early return that should undo the
// work has to mark the failure first.
XSQLiteTransation::~XSQLiteTransation() { (void)Finish(); }

// Later calls return the stored result, so the mutex is left just once. A failed commit turns into
// a rollback, while a failed rollback is only logged because result_ is an error by then.
// Releasing a savepoint makes nothing durable; that waits for the outer COMMIT.
err_t XSQLiteTransation::Finish() {
  if (finished_ || db_ == nullptr) return result_;
  finished_ = true;
  if (began_) {
    std::string message;
    if (result_ == ERR_OK) {
      const char* commit = nested_ ? "RELEASE xsqlite_nested;" : "COMMIT;";
      if (ExecRaw(db_, commit, &message) != SQLITE_DONE) {
        QV_LOG_E("DB Error : %s; SQL : %s", message.c_str(), commit);
        result_ = ERR_SQLITE;
      }
    }
    if (result_ != ERR_OK) {
      const char* const* rollback;
      static const char* const kRollback[] = {"ROLLBACK;", nullptr};
      // ROLLBACK TO undoes the changes but leaves the savepoint on the stack, so RELEASE must
      // follow to remove it. Reusing one name at several depths works because SQLite picks the
      // innermost match.
      static const char* const kRollbackNested[] = {"ROLLBACK TO xsqlite_nested;",
                                                    "RELEASE xsqlite_nested;", nullptr};
      rollback = nested_ ? kRollbackNested : kRollback;
      for (int i = 0; rollback[i] != nullptr; ++i) {
        if (ExecRaw(db_, rollback[i], &message) != SQLITE_DONE) {
          QV_LOG_E("DB Error : %s; SQL : %s", message.c_str(), rollback[i]);
        }
      }
    }
  }
  sqlite3_mutex_leave(mutex_);
  return result_;
}

}  // namespace qv
