#include "core/store/sqlite/xsqlite.h"

#include <errno.h>
#include <sqlite3.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <utility>

#include "core/foundation/base/abort.h"
#include "core/foundation/base/log.h"
#include "core/foundation/base/mutex.h"
#include "core/store/sqlite/content_values.h"
#include "core/store/sqlite/damage_mark.h"
#include "core/store/sqlite/query_builder.h"
#include "core/store/sqlite/selection.h"
#include "core/store/sqlite/store_fault.h"
#include "core/store/sqlite/xsqlite_cursor.h"

namespace qv {
namespace {

// How long a step waits for another connection's lock (or for a descriptor) before it gives up.
constexpr int kBusyWaitLimitMs = 10000;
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

std::map<std::string, int>& OpenFiles() {
  static std::map<std::string, int> files;
  return files;
}

void RegisterOpen(const std::string& path, int delta) {
  MutexAuto lock(&OpenFilesMutex());
  int& count = OpenFiles()[path];
  count += delta;
  if (count <= 0) OpenFiles().erase(path);
}

// Runs one statement to its end; returns the step code and fills *message on failure.
int ExecRaw(sqlite3* db, StatementCache* statements, const std::string& sql, std::string* message) {
  int rc = SQLITE_OK;
  Statement stmt = statements->Acquire(db, sql, &rc);
  if (!stmt) {
    *message = sqlite3_errmsg(db);
    return rc == SQLITE_OK ? SQLITE_MISUSE : rc;
  }
  rc = XSQLite::Step(stmt.get());
  if (rc != SQLITE_DONE) *message = sqlite3_errmsg(db);
  return rc;
}

// "UPDATE <table> SET k=@k, ... [WHERE <where>];"
std::string UpdateText(const char* table, const ContentValues& values, const char* where) {
  std::string sql = "UPDATE ";
  sql.reserve(64 + static_cast<size_t>(values.GetCount()) * 32 +
              (where != nullptr ? strlen(where) : 0));
  sql += table;
  sql += " SET ";
  for (int i = 0; i < values.GetCount(); ++i) {
    if (i > 0) sql += ", ";
    sql += values.GetKey(i);
    sql += "=@";
    sql += values.GetKey(i);
  }
  if (where != nullptr && where[0] != '\0') {
    sql += " WHERE ";
    sql += where;
  }
  sql += ';';
  return sql;
}

// "DELETE FROM <table>[ WHERE <where>];"
std::string DeleteText(const char* table, const char* where) {
  std::string sql = "DELETE FROM ";
  sql += table;
  if (where != nullptr && where[0] != '\0') {
    sql += " WHERE ";
    sql += where;
  }
  sql += ';';
  return sql;
}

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
    default:
      return SQLITE_MISUSE;
  }
}

// Binds the arguments of selection from parameter first on, with copies of texts and blobs.
void BindCopies(sqlite3_stmt* stmt, const Selection& selection, int first) {
  for (int i = 0; i < selection.GetCount(); ++i) {
    int index = first + i;
    switch (selection.GetType(i)) {
      case CONTENT_VALUE_TEXT:
        if (selection.GetString(i) == nullptr) {
          sqlite3_bind_null(stmt, index);
        } else {
          sqlite3_bind_text(stmt, index, selection.GetString(i), -1, SQLITE_TRANSIENT);
        }
        break;
      case CONTENT_VALUE_BLOB:
        if (selection.GetBlobBase(i) == nullptr || selection.GetBlobSize(i) <= 0) {
          sqlite3_bind_zeroblob(stmt, index, 0);
        } else {
          sqlite3_bind_blob(stmt, index, selection.GetBlobBase(i), selection.GetBlobSize(i),
                            SQLITE_TRANSIENT);
        }
        break;
      default:
        BindOne(stmt, index, selection.GetType(i), selection.GetInt32(i), selection.GetInt64(i),
                nullptr, nullptr, 0);
        break;
    }
  }
}

}  // namespace

XSQLite::XSQLite() = default;

XSQLite::~XSQLite() { CleanUp(false); }

StatementCache::Stats XSQLite::statement_stats() const {
  return statements_ != nullptr ? statements_->stats() : StatementCache::Stats();
}

void XSQLite::ReleaseMemory() {
  if (db_ != nullptr) sqlite3_db_release_memory(db_);
}

void XSQLite::ReportFailure(int rc, const char* fmt, const char* sql) {
  const StoreFault fault = ClassifyStoreFault(db_, rc, path_);
  if (fault == STORE_FAULT_NONE) {
    RawLog(LOG_ERROR, QV_LOG_FILE, __LINE__, fmt, sqlite3_errmsg(db_), sql);
    return;
  }
  faulted_.store(true, std::memory_order_relaxed);
  StoreFaults::OnFailure(fault_key_, fault, sqlite3_errmsg(db_), sql);
}

void XSQLite::NoteWritten() {
  if (faulted_.exchange(false, std::memory_order_relaxed)) StoreFaults::OnWritten(fault_key_);
}

Statement XSQLite::Prepare(const std::string& sql, int* rc) {
  return statements_->Acquire(db_, sql, rc);
}

StoreFault XSQLite::fault() const {
  return fault_key_.empty() ? STORE_FAULT_NONE : StoreFaults::Of(fault_key_);
}

sqlite3_mutex* XSQLite::mutex() const { return db_ == nullptr ? nullptr : sqlite3_db_mutex(db_); }

err_t XSQLite::Initialize(const std::string& path) {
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
    sqlite3_close_v2(db);
    RegisterOpen(path_, -1);
    return ERR_SQLITE;
  }
  db_ = db;
  const char* name = sqlite3_db_filename(db_, "main");
  fault_key_ = name != nullptr && name[0] != '\0' ? name : path_;
  statements_ = std::make_shared<StatementCache>();
  return ERR_OK;
}

void XSQLite::CleanUp(bool delete_file) {
  if (db_ == nullptr) return;
  // Kept statements go now; one still held by a cursor goes when that cursor does. close_v2
  // never refuses: such statements keep the handle until they are finalized, where a plain close
  // would have to be repeated until they are.
  statements_->Close();
  statements_.reset();
  sqlite3_close_v2(db_);
  db_ = nullptr;
  // A file found damaged is remembered as this connection leaves it, so the next start refuses it
  // even where its check would pass.
  if (!delete_file && !fault_key_.empty() && StoreFaults::Of(fault_key_) == STORE_FAULT_DAMAGED) {
    WriteDamageMark(fault_key_, "");
  }
  MutexAuto lock(&OpenFilesMutex());
  bool still_open = false;
  auto it = OpenFiles().find(path_);
  if (it != OpenFiles().end()) {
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
    return;
  }
  StoreFaults::Forget(fault_key_);
  RemoveDamageMark(fault_key_);
}

void XSQLite::DeleteUnlessOpen(const std::string& path) {
  MutexAuto lock(&OpenFilesMutex());
  if (OpenFiles().count(path) != 0) return;
  if (unlink(path.c_str()) != 0) {
    if (errno != ENOENT) QV_LOG_E("Delete database %s fail : %s", path.c_str(), strerror(errno));
    return;
  }
  StoreFaults::Forget(path);
  RemoveDamageMark(path);
}

int XSQLite::Step(sqlite3_stmt* stmt) {
  // A file SQLite opens on the way (a journal) that finds every descriptor taken is a moment's
  // shortage, as a lock is: waited out the same way rather than failing the write. Not when the
  // failure rolled back a transaction under way: its earlier steps are gone, and the caller must
  // learn so.
  sqlite3* db = sqlite3_db_handle(stmt);
  const bool in_transaction = sqlite3_get_autocommit(db) == 0;
  auto must_wait = [db, in_transaction](int rc) {
    if (rc == SQLITE_BUSY) return true;
    if ((rc & 0xff) != SQLITE_CANTOPEN && (rc & 0xff) != SQLITE_IOERR) return false;
    if (in_transaction && sqlite3_get_autocommit(db) != 0) return false;
    const int os_error = sqlite3_system_errno(db);
    return os_error == EMFILE || os_error == ENFILE;
  };
  int rc = sqlite3_step(stmt);
  if (!must_wait(rc)) return rc;
  auto start = std::chrono::steady_clock::now();
  int backoff_ms = 1;
  while (must_wait(rc)) {
    auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
    if (IsAborted() || waited >= kBusyWaitLimitMs) return rc;
    usleep(static_cast<useconds_t>(backoff_ms) * 1000);
    backoff_ms = std::min(backoff_ms * 2, kBusyMaxBackoffMs);
    rc = sqlite3_step(stmt);
  }
  return rc;
}

err_t XSQLite::ExecSQL(const char* sql) {
  if (db_ == nullptr) return ERR_SQLITE;
  XSQLiteMutexAuto lock(mutex());
  // Not cached: these are schema statements, each run once.
  int rc = SQLITE_OK;
  Statement stmt = Statement::Prepare(db_, sql, &rc);
  if (!stmt) {
    ReportFailure(rc, kPrepareError, sql);
    return ERR_SQLITE;
  }
  rc = Step(stmt.get());
  if (rc != SQLITE_DONE) {
    ReportFailure(rc, kStepError, sql);
    return ERR_SQLITE;
  }
  return ERR_OK;
}

err_t XSQLite::ExecSQLs(const char* const* sqls, int count) {
  if (db_ == nullptr) return ERR_SQLITE;
  XSQLiteTransation transaction(this);
  if (transaction.result() != ERR_OK) return transaction.Finish();
  for (int i = 0; i < count; ++i) {
    if (ExecSQL(sqls[i]) != ERR_OK) {
      transaction.MarkFailed();
      break;
    }
  }
  return transaction.Finish();
}

std::unique_ptr<ICursor2> XSQLite::Query(const char* table, const char* const* columns, int count,
                                         const char* where) {
  if (db_ == nullptr) return std::make_unique<XSQLiteCursor>(Statement());
  std::string sql = CQueryBuilder(columns, count).Build(table, where, nullptr);
  int rc = SQLITE_OK;
  Statement stmt = Prepare(sql, &rc);
  if (!stmt) ReportFailure(rc, kPrepareError, sql.c_str());
  return std::make_unique<XSQLiteCursor>(std::move(stmt));
}

std::unique_ptr<ICursor2> XSQLite::sQuery(const char* table, const char* const* columns, int count,
                                          const Selection* selection, const char* order_by) {
  if (db_ == nullptr) return std::make_unique<XSQLiteCursor>(Statement());
  const char* where = selection != nullptr ? selection->GetWhere() : nullptr;
  std::string sql = CQueryBuilder(columns, count).Build(table, where, order_by);
  int rc = SQLITE_OK;
  Statement stmt = Prepare(sql, &rc);
  if (!stmt) {
    ReportFailure(rc, kPrepareError, sql.c_str());
    return std::make_unique<XSQLiteCursor>(Statement());
  }
  // The cursor reads after this call returns, so the arguments must outlive the cursor: bind
  // copies of texts and blobs here.
  if (where != nullptr && selection != nullptr) BindCopies(stmt.get(), *selection, 1);
  return std::make_unique<XSQLiteCursor>(std::move(stmt));
}

bool XSQLite::QueryEach(const char* table, const char* const* columns, int count,
                        const char* key_column, const std::vector<std::string>& keys,
                        const std::function<void(size_t, ICursor2*)>& visit) {
  if (db_ == nullptr) return false;
  if (keys.empty()) return true;
  std::string where = key_column;
  where += " = ?";
  std::string sql = CQueryBuilder(columns, count).Build(table, where.c_str(), nullptr);
  // One read transaction for all keys: each lookup alone would take and drop the file's shared
  // lock, which costs more than the lookup itself.
  XSQLiteTransation transaction(this);
  if (transaction.result() != ERR_OK) return false;
  int rc = SQLITE_OK;
  Statement stmt = Prepare(sql, &rc);
  if (!stmt) {
    ReportFailure(rc, kPrepareError, sql.c_str());
    return false;
  }
  XSQLiteCursor cursor(std::move(stmt));
  for (size_t i = 0; i < keys.size(); ++i) {
    cursor.Restart();
    // The key outlives the rows read with it: no copy. Bound up to its first zero byte, as a
    // Selection's text is.
    sqlite3_bind_text(cursor.statement(), 1, keys[i].c_str(), -1, SQLITE_STATIC);
    while (cursor.MoveToNext()) visit(i, &cursor);
  }
  cursor.Restart();
  // Nothing was written: ending the read transaction is all that is left.
  return transaction.Finish() == ERR_OK;
}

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

int XSQLite::RunWrite(const std::string& sql, const ContentValues* values,
                      const Selection* selection, const char* prepare_fmt,
                      bool constraint_is_warning, WriteOutcome* outcome) {
  // A failure that SQLite answers by ending the whole transaction (a full disk, an I/O error)
  // leaves the connection outside any: a later write of the same batch would be kept on its own,
  // while the batch's end tells its caller that nothing was kept.
  if (open_transactions_ > 0 && sqlite3_get_autocommit(db_) != 0) return SQLITE_ABORT;
  int rc = SQLITE_OK;
  Statement stmt = Prepare(sql, &rc);
  if (!stmt) {
    ReportFailure(rc, prepare_fmt, sql.c_str());
    return rc == SQLITE_OK ? SQLITE_MISUSE : rc;
  }
  rc = SQLiteBind(stmt.get(), values, selection);
  if (rc != SQLITE_OK) {
    // More values than parameters: a key given twice.
    QV_LOG_E(kStepError, sqlite3_errmsg(db_), sql.c_str());
    return rc;
  }
  rc = Step(stmt.get());
  if (rc != SQLITE_DONE) {
    if (constraint_is_warning && (rc & 0xff) == SQLITE_CONSTRAINT) {
      QV_LOG_W("abort insert due to constraint: SQL: %s", sql.c_str());
    } else {
      ReportFailure(rc, kStepError, sql.c_str());
    }
    return rc;
  }
  // Outside a transaction a row written is on disk now; inside one, its commit tells. A
  // statement that changed no row wrote nothing, so it proves nothing about the file.
  if (sqlite3_get_autocommit(db_) != 0 && sqlite3_changes(db_) > 0) NoteWritten();
  // Read before the statement goes back, under the same hold of the connection mutex.
  outcome->changes = sqlite3_changes(db_);
  outcome->last_row_id = sqlite3_last_insert_rowid(db_);
  return rc;
}

InsertResult XSQLite::InsertEx(const char* table, const ContentValues& values,
                               OpOnConflict on_conflict) {
  InsertResult result;
  if (db_ == nullptr) return result;
  // The text depends only on the table, the form and the keys, so one prepared statement serves
  // every row of the same shape.
  std::string sql;
  sql.reserve(64 + static_cast<size_t>(values.GetCount()) * 32);
  switch (on_conflict) {
    case OP_ON_CONFLICT_IGNORE:
      sql = "INSERT OR IGNORE INTO ";
      break;
    case OP_ON_CONFLICT_REPLACE:
      sql = "INSERT OR REPLACE INTO ";
      break;
    case OP_ON_CONFLICT_NONE:
    default:
      sql = "INSERT INTO ";
      break;
  }
  sql += table;
  sql += " (";
  for (int i = 0; i < values.GetCount(); ++i) {
    if (i > 0) sql += ", ";
    sql += values.GetKey(i);
  }
  sql += ") VALUES (";
  for (int i = 0; i < values.GetCount(); ++i) {
    if (i > 0) sql += ", ";
    sql += '@';
    sql += values.GetKey(i);
  }
  sql += ");";
  XSQLiteMutexAuto lock(mutex());
  WriteOutcome outcome;
  int rc =
      RunWrite(sql, &values, nullptr, kPrepareError, on_conflict == OP_ON_CONFLICT_NONE, &outcome);
  if (rc != SQLITE_DONE) return result;
  result.ok = true;
  result.changes = outcome.changes;
  result.row_id = outcome.changes > 0 ? outcome.last_row_id : -1;
  result.last_row_id = outcome.last_row_id;
  return result;
}

int32_t XSQLite::Insert(const char* table, const ContentValues& values, OpOnConflict on_conflict) {
  InsertResult result = InsertEx(table, values, on_conflict);
  if (!result.ok) return -1;
  return static_cast<int32_t>(result.last_row_id);
}

int32_t XSQLite::Update(const char* table, const ContentValues& values, const char* where) {
  if (db_ == nullptr) return -1;
  std::string sql = UpdateText(table, values, where);
  XSQLiteMutexAuto lock(mutex());
  WriteOutcome outcome;
  if (RunWrite(sql, &values, nullptr, kPrepareError, false, &outcome) != SQLITE_DONE) return -1;
  return outcome.changes;
}

int32_t XSQLite::sUpdate(const char* table, const ContentValues& values,
                         const Selection& selection) {
  if (db_ == nullptr) return -1;
  std::string sql = UpdateText(table, values, selection.GetWhere());
  XSQLiteMutexAuto lock(mutex());
  WriteOutcome outcome;
  if (RunWrite(sql, &values, &selection, kPrepareError, false, &outcome) != SQLITE_DONE) {
    return -1;
  }
  return outcome.changes;
}

int32_t XSQLite::Delete(const char* table, const char* where) {
  if (db_ == nullptr) return -1;
  std::string sql = DeleteText(table, where);
  XSQLiteMutexAuto lock(mutex());
  WriteOutcome outcome;
  if (RunWrite(sql, nullptr, nullptr, "sqlite3_prepare_v2() eror : %s; SQL : %s", false,
               &outcome) != SQLITE_DONE) {
    return -1;
  }
  return outcome.changes;
}

int32_t XSQLite::sDelete(const char* table, const Selection& selection) {
  if (db_ == nullptr) return -1;
  std::string sql = DeleteText(table, selection.GetWhere());
  XSQLiteMutexAuto lock(mutex());
  WriteOutcome outcome;
  if (RunWrite(sql, nullptr, &selection, kPrepareError, false, &outcome) != SQLITE_DONE) {
    return -1;
  }
  return outcome.changes;
}

XSQLiteMutexAuto::XSQLiteMutexAuto(sqlite3_mutex* mutex) : mutex_(mutex) {
  sqlite3_mutex_enter(mutex_);
}

XSQLiteMutexAuto::~XSQLiteMutexAuto() { sqlite3_mutex_leave(mutex_); }

XSQLiteMutexDealloctor::~XSQLiteMutexDealloctor() { sqlite3_mutex_leave(mutex_); }

XSQLiteTransation::XSQLiteTransation(XSQLite* db) : owner_(db), db_(db->handle()) {
  if (db_ == nullptr) {
    result_ = ERR_SQLITE;
    return;
  }
  mutex_ = db->mutex();
  sqlite3_mutex_enter(mutex_);
  nested_ = sqlite3_get_autocommit(db_) == 0;
  if (owner_->open_transactions_ > 0 && !nested_) {
    // Inside one SQLite already ended: a transaction begun now would keep its own work, part of
    // a batch that will be told it kept nothing.
    result_ = ERR_SQLITE;
    return;
  }
  changes_at_begin_ = sqlite3_total_changes64(db_);
  if (Run(nested_ ? "SAVEPOINT xsqlite_nested;" : "BEGIN TRANSACTION;", "BEGIN TRANSACTION") !=
      SQLITE_DONE) {
    result_ = ERR_SQLITE;
    began_ = false;
  } else {
    began_ = true;
    ++owner_->open_transactions_;
  }
}

XSQLiteTransation::~XSQLiteTransation() {
  // Work that was not committed with Finish is rolled back.
  if (!finished_) MarkFailed();
  (void)Finish();
}

int XSQLiteTransation::Run(const char* sql, const char* shown) {
  std::string message;
  int rc = ExecRaw(db_, owner_->statements_.get(), sql, &message);
  if (rc == SQLITE_DONE) return rc;
  const StoreFault fault = ClassifyStoreFault(db_, rc, owner_->path_);
  if (fault == STORE_FAULT_NONE) {
    QV_LOG_E("DB Error : %s; SQL : %s", message.c_str(), shown);
  } else {
    owner_->faulted_.store(true, std::memory_order_relaxed);
    StoreFaults::OnFailure(owner_->fault_key_, fault, message.c_str(), shown);
  }
  return rc;
}

err_t XSQLiteTransation::Finish() {
  if (finished_ || db_ == nullptr) return result_;
  finished_ = true;
  if (began_) {
    --owner_->open_transactions_;
    // A step that failed on the disk may have rolled the whole transaction back already: then
    // there is nothing to commit or roll back.
    bool ended = sqlite3_get_autocommit(db_) != 0;
    if (ended) result_ = ERR_SQLITE;
    if (result_ == ERR_OK) {
      const char* commit = nested_ ? "RELEASE xsqlite_nested;" : "COMMIT;";
      if (Run(commit, commit) != SQLITE_DONE) {
        result_ = ERR_SQLITE;
        // A commit that fails on the disk (full, read-only, gone) rolls the whole transaction
        // back itself: there is nothing left to roll back.
        ended = sqlite3_get_autocommit(db_) != 0;
      } else if (!nested_ && sqlite3_total_changes64(db_) != changes_at_begin_) {
        owner_->NoteWritten();
      }
    }
    if (result_ != ERR_OK && !ended) {
      static const char* const kRollback[] = {"ROLLBACK;", nullptr};
      static const char* const kRollbackNested[] = {"ROLLBACK TO xsqlite_nested;",
                                                    "RELEASE xsqlite_nested;", nullptr};
      const char* const* rollback = nested_ ? kRollbackNested : kRollback;
      for (int i = 0; rollback[i] != nullptr; ++i) (void)Run(rollback[i], rollback[i]);
    }
  }
  sqlite3_mutex_leave(mutex_);
  return result_;
}

}  // namespace qv
