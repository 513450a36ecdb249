// One SQLite connection to one database file, its scoped mutex holders and transactions.
#ifndef QV_CORE_STORE_SQLITE_XSQLITE_H_
#define QV_CORE_STORE_SQLITE_XSQLITE_H_

#include <stdint.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/foundation/base/errors.h"
#include "core/store/sqlite/content_operation.h"
#include "core/store/sqlite/cursor.h"
#include "core/store/sqlite/store_fault.h"
#include "core/store/sqlite/xsqlite_statement.h"

struct sqlite3;
struct sqlite3_mutex;
struct sqlite3_stmt;

namespace qv {

class ContentValues;
class Selection;

// What an insert did, read under the same hold of the connection mutex as the statement, so a
// concurrent writer cannot slip in between. ok: the statement ran to its end. changes: rows it
// inserted (0 for an ignored insert). row_id: the new row's id when changes > 0, else -1.
// last_row_id: the connection's last inserted row id after the statement (the previous one for
// an ignored insert).
struct InsertResult {
  bool ok = false;
  int64_t row_id = -1;
  int32_t changes = 0;
  int64_t last_row_id = -1;
};

// A connection in SQLite's serialized mode. Its mutex is SQLite's own recursive connection mutex:
// XSQLite takes it itself for ExecSQL and transactions; around single statements and queries the
// owner takes it (XSQLiteMutexAuto around each write, XSQLiteMutexDealloctor for a cursor's life).
//
// Statements are prepared once per SQL text and kept in the connection's StatementCache (at most
// StatementCache::kDefaultCapacity of them), so statements of the same shape, whose values are
// all bound, are prepared only once. Schema statements run through ExecSQL are not kept. Closing
// the connection finalises every kept statement; a cursor still open then finalises its own.
//
// A failure that belongs to the file rather than to the statement (disk full, read-only, file
// gone, damage; see StoreFaults) is logged once when it starts and then counted, and a write
// that is kept afterwards ends it.
//
// A step that meets a lock held by another connection (another process, or a provider removed
// while one of its cursors keeps it open) is retried with a short backoff for a bounded time,
// polling the abort flag, and then fails as SQLITE_BUSY.
//
// Thread contract: any thread, serialised by the connection mutex; Initialize and CleanUp by the
// owner while no other thread uses the connection.
class XSQLite {
 public:
  XSQLite();
  // Closes a connection still open (without deleting the file).
  ~XSQLite();
  XSQLite(const XSQLite&) = delete;
  XSQLite& operator=(const XSQLite&) = delete;

  [[nodiscard]] err_t Initialize(const std::string& path);
  // Closes the connection; with delete_file, then deletes the file, unless another connection of
  // this process still has the same file open (a tree revived while its old provider lingered).
  // Does nothing when closed.
  void CleanUp(bool delete_file);
  // Deletes the database file at path (and what was known of its faults), unless a connection of
  // this process has it open (its owner decides). For a database whose provider is closed.
  static void DeleteUnlessOpen(const std::string& path);

  bool IsOpen() const { return db_ != nullptr; }
  const std::string& GetPath() const { return path_; }
  // What is wrong with the file as a whole now, as found by statements of any connection to it
  // (NONE while closed or sound).
  StoreFault fault() const;
  sqlite3* handle() const { return db_; }
  // Null while closed.
  sqlite3_mutex* mutex() const;

  // Runs one statement that must not yield rows, under the connection mutex.
  [[nodiscard]] err_t ExecSQL(const char* sql);
  // Runs the statements in order in one transaction; the first that fails rolls all back.
  [[nodiscard]] err_t ExecSQLs(const char* const* sqls, int count);

  // The caller holds the connection mutex for the cursor's life. Never null: a failed preparation
  // gives a cursor that is after last from the start.
  std::unique_ptr<ICursor2> Query(const char* table, const char* const* columns, int count,
                                  const char* where);
  std::unique_ptr<ICursor2> sQuery(const char* table, const char* const* columns, int count,
                                   const Selection* selection, const char* order_by);
  // Runs "SELECT <columns> FROM <table> WHERE <key_column> = ?" once for each key, with one
  // statement inside one read transaction (a savepoint inside an open one), and calls
  // visit(index of the key, cursor) for every row found; the cursor is valid only during the
  // call. Takes the connection mutex itself and holds it throughout, visit included. False when
  // the statement cannot be prepared or the transaction cannot begin or end.
  bool QueryEach(const char* table, const char* const* columns, int count, const char* key_column,
                 const std::vector<std::string>& keys,
                 const std::function<void(size_t, ICursor2*)>& visit);

  // The last inserted row id, or -1 on failure. An ignored insert gives the previous last
  // inserted row id and an explicit id of -1 gives -1: use InsertEx to tell these apart.
  int32_t Insert(const char* table, const ContentValues& values, OpOnConflict on_conflict);
  InsertResult InsertEx(const char* table, const ContentValues& values, OpOnConflict on_conflict);
  // Rows changed, or -1.
  int32_t Update(const char* table, const ContentValues& values, const char* where);
  int32_t sUpdate(const char* table, const ContentValues& values, const Selection& selection);
  // Rows deleted, or -1.
  int32_t Delete(const char* table, const char* where);
  int32_t sDelete(const char* table, const Selection& selection);

  // Binds parameters 1, 2, 3... : every value, then every argument. Either may be null.
  static int SQLiteBind(sqlite3_stmt* stmt, const ContentValues* values,
                        const Selection* selection);
  // sqlite3_step with the bounded busy retry, which also waits out a shortage of descriptors.
  static int Step(sqlite3_stmt* stmt);

  // The statement cache's counters (all zero while closed).
  StatementCache::Stats statement_stats() const;

  // Frees the pages the connection keeps cached and no statement holds. They are read again from
  // the file when next needed; meant for a database that nothing will read for a while.
  void ReleaseMemory();

 private:
  friend class XSQLiteTransation;

  struct WriteOutcome {
    int32_t changes = 0;
    int64_t last_row_id = -1;
  };

  // Logs a failed statement with fmt (SQLite's message, then sql), or hands it to StoreFaults
  // when the file itself is at fault. The caller holds the connection mutex.
  void ReportFailure(int rc, const char* fmt, const char* sql);
  // A write was kept: ends a fault of the file. The caller holds the connection mutex.
  void NoteWritten();

  // A statement for sql from the cache; empty (with *rc) when it cannot be prepared.
  Statement Prepare(const std::string& sql, int* rc);
  // Prepares (or borrows), binds and steps one write; returns SQLite's step code (or the
  // preparation's) and logs the failure with the given preparation message. On success fills
  // *outcome. The caller holds the connection mutex.
  int RunWrite(const std::string& sql, const ContentValues* values, const Selection* selection,
               const char* prepare_fmt, bool constraint_is_warning, WriteOutcome* outcome);

  sqlite3* db_ = nullptr;
  std::string path_;
  // The file's full name as SQLite reports it, under which its faults are kept (the cursors of
  // the connection report by that name). Kept after CleanUp until the next Initialize.
  std::string fault_key_;
  // Made by Initialize, closed by CleanUp; statements lent out keep the old one alive.
  std::shared_ptr<StatementCache> statements_;
  // Whether a fault of the file was reported through this connection and has not ended.
  std::atomic<bool> faulted_{false};
  // Transactions (and savepoints) begun by XSQLiteTransation and not yet finished; read and
  // written under the connection mutex.
  int open_transactions_ = 0;
};

// Holds a connection mutex for its life.
class XSQLiteMutexAuto {
 public:
  explicit XSQLiteMutexAuto(sqlite3_mutex* mutex);
  ~XSQLiteMutexAuto();
  XSQLiteMutexAuto(const XSQLiteMutexAuto&) = delete;
  XSQLiteMutexAuto& operator=(const XSQLiteMutexAuto&) = delete;

 private:
  sqlite3_mutex* mutex_;
};

// Holds a connection mutex (already entered by the caller) until the cursor it is attached to is
// destroyed.
class XSQLiteMutexDealloctor : public ICursor2Deallocator {
 public:
  explicit XSQLiteMutexDealloctor(sqlite3_mutex* mutex) : mutex_(mutex) {}
  ~XSQLiteMutexDealloctor() override;

 private:
  sqlite3_mutex* mutex_;
};

// A scoped transaction: enters the connection mutex and begins; Finish commits, or rolls back when
// marked failed; ending without Finish rolls back. Inside a transaction already open on the same
// connection (a batch whose guard writes through the same provider, the migration around its
// lists) it nests as a savepoint, so an inner failure rolls back only the inner work and an inner
// end commits nothing early.
//
// Thread contract: made, finished and destroyed by one thread.
class XSQLiteTransation {
 public:
  explicit XSQLiteTransation(XSQLite* db);
  ~XSQLiteTransation();
  XSQLiteTransation(const XSQLiteTransation&) = delete;
  XSQLiteTransation& operator=(const XSQLiteTransation&) = delete;

  void MarkFailed() { result_ = ERR_SQLITE; }
  // Commits (or rolls back when marked failed) now and leaves the mutex; the result is ERR_OK only
  // when the work was committed.
  [[nodiscard]] err_t Finish();
  err_t result() const { return result_; }

 private:
  // Runs one transaction statement; a failure is logged with shown as its SQL.
  int Run(const char* sql, const char* shown);

  XSQLite* owner_;
  sqlite3* db_;
  sqlite3_mutex* mutex_ = nullptr;
  bool nested_ = false;
  bool began_ = false;
  bool finished_ = false;
  err_t result_ = ERR_OK;
  // Rows changed on the connection before the transaction began: a commit after rows changed
  // shows the file can be written.
  int64_t changes_at_begin_ = 0;
};

}  // namespace qv

#endif  // QV_CORE_STORE_SQLITE_XSQLITE_H_
