/*
 * Serves reads, writes and batches on one database connection and tells observers which URIs
 * changed. A read or write first maps its URI to a known table and checks that the connection is
 * open. A read returns a cursor that keeps the connection mutex; a write holds the mutex or a
 * transaction in an inner scope and notifies after that scope has ended. Observers sit in two maps
 * keyed by URI path, one for exact and one for prefix matches, under a lock of their own.
 */
#include "core/store/content/content_provider.h"

#include <sqlite3.h>

#include <unordered_set>

#include "core/foundation/base/log.h"
#include "core/store/content/content_observer.h"
#include "core/store/sqlite/content_values.h"
#include "core/store/sqlite/operation_list.h"
#include "core/store/sqlite/selection.h"

namespace qv {

// IContentProvider: the defaults of a provider that serves none of these operations.

std::unique_ptr<ICursor2> IContentProvider::Query(const Uri&, const char* const*, int,
                                                  const char*) {
  return nullptr;
}
std::unique_ptr<ICursor2> IContentProvider::sQuery(const Uri&, const char* const*, int,
                                                   const Selection*, const char*) {
  return nullptr;
}
int32_t IContentProvider::Insert(const Uri&, const ContentValues&, OpOnConflict) { return 0; }
InsertResult IContentProvider::InsertEx(const Uri&, const ContentValues&, OpOnConflict) {
  return InsertResult();
}
int32_t IContentProvider::Update(const Uri&, const ContentValues&, const char*) { return 0; }
int32_t IContentProvider::sUpdate(const Uri&, const ContentValues&, const Selection&) { return 0; }
int32_t IContentProvider::Delete(const Uri&, const char*) { return 0; }
int32_t IContentProvider::sDelete(const Uri&, const Selection&) { return 0; }
int32_t IContentProvider::BulkInsert(const Uri&, const ContentValues* const*, int, OpOnConflict) {
  return 0;
}
int32_t IContentProvider::ApplyBatch(const std::string&, const OperationList&) { return 0; }
bool IContentProvider::sQueryEach(const Uri& uri, const char* const* columns, int count,
                                  const char* key_column, const std::vector<std::string>& keys,
                                  const std::function<void(size_t, ICursor2*)>& visit) {
  // visit gets the index of the key, once per row: two rows for the first key and one for the
  // second give 0, 0, 1. A null cursor ends the loop with false, though rows of earlier keys have
  // been visited by then.
  for (size_t i = 0; i < keys.size(); ++i) {
    Selection selection("%s = ?", key_column);
    selection.Put(keys[i]);
    std::unique_ptr<ICursor2> cursor = sQuery(uri, columns, count, &selection, nullptr);
    if (cursor == nullptr) return false;
    while (cursor->MoveToNext()) visit(i, cursor.get());
  }
  return true;
}
bool IContentProvider::RegisterContentObserver(const Uri&, bool, ContentObserver*) { return false; }
bool IContentProvider::UnregisterContentObserver(const Uri&, ContentObserver*) { return false; }
bool IContentProvider::NotifyChange(const Uri&, ContentObserver*) { return false; }

void IContentProvider::ReleaseMemory() {}

bool IContentProvider::HasObservers() { return false; }
StoreFault IContentProvider::GetStoreFault(std::string* path) const {
  if (path != nullptr) path->clear();
  return STORE_FAULT_NONE;
}

// ContentProvider

const Uri ContentProvider::URI("Content", ContentProvider::AUTHORITY, "");

ContentProvider::ContentProvider() = default;

// Also runs after OnCleanUp or OnDelete, so CleanUp has to bear a second call.
ContentProvider::~ContentProvider() { db_.CleanUp(delete_on_cleanup_); }

const std::string& ContentProvider::GetAuthority() const {
  static const std::string kAuthority = AUTHORITY;
  return kAuthority;
}

// Looks up the first path segment by exact, case-sensitive match: "/Tree/5" gives begin 1, end 5
// and "Tree", while an empty path gives an empty segment and so null. The result points at a
// literal in kTables, so it outlives the URI.
const char* ContentProvider::GetTable(const Uri& uri) {
  static const char* const kTables[] = {"Config",   "Device",   "Sync",     "Tree",     "DHTPeer",
                                        "SyncList", "DeviceIP", "SyncMode", "ShareSync"};
  const std::string& path = uri.GetPath();
  size_t begin = path.empty() || path[0] != '/' ? 0 : 1;
  size_t end = path.find('/', begin);
  std::string segment =
      path.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
  for (const char* table : kTables) {
    if (segment == table) return table;
  }
  QV_LOG_E("%s", segment.c_str());
  return nullptr;
}

std::unique_ptr<ICursor2> ContentProvider::Query(const Uri& uri, const char* const* columns,
                                                 int count, const char* where) {
  const char* table = GetTable(uri);
  if (table == nullptr || !db_.IsOpen()) return std::make_unique<NullCursor>();
  sqlite3_mutex* mutex = db_.mutex();
  // Entered before the statement is made and left when the cursor is destroyed, so other threads'
  // statements wait for the whole read. SQLite requires a mutex to be left by the thread that
  // entered it, so the cursor must be destroyed on the thread that asked for it.
  sqlite3_mutex_enter(mutex);
  std::unique_ptr<ICursor2> cursor = db_.Query(table, columns, count, where);
  cursor->AddDealloctor(new XSQLiteMutexDealloctor(mutex));
  return cursor;
}

std::unique_ptr<ICursor2> ContentProvider::sQuery(const Uri& uri, const char* const* columns,
                                                  int count, const Selection* selection,
                                                  const char* order_by) {
  const char* table = GetTable(uri);
  if (table == nullptr || !db_.IsOpen()) return std::make_unique<NullCursor>();
  sqlite3_mutex* mutex = db_.mutex();
  sqlite3_mutex_enter(mutex);
  std::unique_ptr<ICursor2> cursor = db_.sQuery(table, columns, count, selection, order_by);
  cursor->AddDealloctor(new XSQLiteMutexDealloctor(mutex));
  return cursor;
}

bool ContentProvider::sQueryEach(const Uri& uri, const char* const* columns, int count,
                                 const char* key_column, const std::vector<std::string>& keys,
                                 const std::function<void(size_t, ICursor2*)>& visit) {
  const char* table = GetTable(uri);
  if (table == nullptr || !db_.IsOpen()) return false;
  return db_.QueryEach(table, columns, count, key_column, keys, visit);
}

int32_t ContentProvider::Insert(const Uri& uri, const ContentValues& values,
                                OpOnConflict on_conflict) {
  const char* table = GetTable(uri);
  if (table == nullptr || !db_.IsOpen()) return -1;
  int32_t result;
  {
    // Left before NotifyChange takes observer_lock_. Holding both could block two threads for
    // good: one notifying, whose observer queries the database, and one writing, which waits for
    // observer_lock_ with the mutex held.
    XSQLiteMutexAuto lock(db_.mutex());
    result = db_.Insert(table, values, on_conflict);
  }
  if (result > 0) NotifyChange(uri, nullptr);
  return result;
}

InsertResult ContentProvider::InsertEx(const Uri& uri, const ContentValues& values,
                                       OpOnConflict on_conflict) {
  const char* table = GetTable(uri);
  if (table == nullptr || !db_.IsOpen()) return InsertResult();
  InsertResult result;
  {
    XSQLiteMutexAuto lock(db_.mutex());
    result = db_.InsertEx(table, values, on_conflict);
  }
  // Judged by status and changes, not by a row id, so an insert that succeeds without changing a
  // row stays silent.
  if (result.ok && result.changes > 0) NotifyChange(uri, nullptr);
  return result;
}

int32_t ContentProvider::Update(const Uri& uri, const ContentValues& values, const char* where) {
  const char* table = GetTable(uri);
  if (table == nullptr || !db_.IsOpen()) return -1;
  int32_t result;
  {
    XSQLiteMutexAuto lock(db_.mutex());
    result = db_.Update(table, values, where);
  }
  if (result > 0) NotifyChange(uri, nullptr);
  return result;
}

int32_t ContentProvider::sUpdate(const Uri& uri, const ContentValues& values,
                                 const Selection& selection) {
  const char* table = GetTable(uri);
  if (table == nullptr || !db_.IsOpen()) return -1;
  int32_t result;
  {
    XSQLiteMutexAuto lock(db_.mutex());
    result = db_.sUpdate(table, values, selection);
  }
  if (result > 0) NotifyChange(uri, nullptr);
  return result;
}

int32_t ContentProvider::Delete(const Uri& uri, const char* where) {
  const char* table = GetTable(uri);
  if (table == nullptr || !db_.IsOpen()) return -1;
  int32_t result;
  {
    XSQLiteMutexAuto lock(db_.mutex());
    result = db_.Delete(table, where);
  }
  if (result > 0) NotifyChange(uri, nullptr);
  return result;
}

int32_t ContentProvider::sDelete(const Uri& uri, const Selection& selection) {
  const char* table = GetTable(uri);
  if (table == nullptr || !db_.IsOpen()) return -1;
  int32_t result;
  {
    XSQLiteMutexAuto lock(db_.mutex());
    result = db_.sDelete(table, selection);
  }
  if (result > 0) NotifyChange(uri, nullptr);
  return result;
}

int32_t ContentProvider::BulkInsert(const Uri& uri, const ContentValues* const* values, int count,
                                    OpOnConflict on_conflict) {
  if (count < 1) return 0;
  const char* table = GetTable(uri);
  // Unlike the single writes, this reports an unknown table or a closed connection as 0, the same
  // as a batch in which no row went in.
  if (table == nullptr || !db_.IsOpen()) return 0;
  int32_t inserted = 0;
  {
    XSQLiteTransation transaction(&db_);
    for (int i = 0; i < count; ++i) {
      // Null entries and failed rows are passed over: five values with one null and one refused
      // give 3 and a single notification.
      if (values[i] != nullptr && db_.InsertEx(table, *values[i], on_conflict).ok) ++inserted;
    }
    // A batch commits what went through; a failed row is only left out.
    (void)transaction.Finish();
  }
  if (inserted > 0) NotifyChange(uri, nullptr);
  return inserted;
}

// Runs the steps in list order in one transaction: a delete of 3 rows, an update that fails with
// -1 and an insert that succeeds return 3 + 0 + 1 = 4. A result of -1 means the connection was
// closed or the commit failed, and then nobody is notified.
int32_t ContentProvider::ApplyBatch(const std::string& /*authority*/, const OperationList& list) {
  std::unordered_set<Uri, UriHash> touched;
  // Steps of a batch mostly share one table: the set is consulted only when the table changes.
  const Uri* last_touched = nullptr;
  auto touch = [&touched, &last_touched](const Uri& uri) {
    if (last_touched != nullptr && *last_touched == uri) return;
    // The pointer stays valid as the set grows, since unordered_set keeps its elements in place
    // when it rehashes.
    last_touched = &*touched.insert(uri).first;
  };
  int32_t total = 0;
  if (!db_.IsOpen()) return -1;
  {
    XSQLiteTransation transaction(&db_);
    for (int i = 0; i < list.GetCount(); ++i) {
      ContentOperation* op = list.GetAt(i);
      // Reset before the guard, so a step that is skipped or names no table reports 0 and not the
      // count of an earlier run.
      op->SetAppliedRows(0);
      OperationCondition* condition = op->GetCondition();
      // A refused guard skips the post-process as well, whereas a step whose statement fails or
      // whose table is unknown still reaches it.
      if (condition != nullptr && !condition->Evaluate(op)) continue;
      // Values and selection are read only now: the guard may have added to them.
      const char* table = GetTable(op->GetUri());
      if (table != nullptr) {
        switch (op->GetType()) {
          case ContentOperation::TYPE_DELETE: {
            int32_t rows = db_.sDelete(table, *op->GetSelection());
            // A negative result is a failure of this step alone: it is stored as 0 and kept out of
            // total.
            op->SetAppliedRows(rows > 0 ? rows : 0);
            if (rows > 0) {
              touch(op->GetUri());
              total += rows;
            }
            break;
          }
          case ContentOperation::TYPE_UPDATE: {
            int32_t rows = db_.sUpdate(table, *op->GetContentValues(), *op->GetSelection());
            op->SetAppliedRows(rows > 0 ? rows : 0);
            if (rows > 0) {
              touch(op->GetUri());
              total += rows;
            }
            break;
          }
          case ContentOperation::TYPE_INSERT: {
            auto* insert = static_cast<InsertOperation*>(op);
            // The statement's own status, not the row id: an explicit id of -1 is a success.
            InsertResult result =
                db_.InsertEx(table, *insert->GetContentValues(), insert->GetOnConflict());
            op->SetAppliedRows(result.changes);
            if (result.ok) {
              touch(op->GetUri());
              total += 1;
            }
            break;
          }
          default:
            break;
        }
      }
      // Runs before the commit, so it must not take the step's rows as stored for good.
      if (op->GetPostProcess() != nullptr) op->GetPostProcess()->Evaluate();
    }
    // A batch commits the steps that went through; a failed or skipped step is only left out.
    // A commit the disk refuses keeps none of them, so the caller must not count them.
    if (transaction.Finish() != ERR_OK) {
      for (int i = 0; i < list.GetCount(); ++i) list.GetAt(i)->SetAppliedRows(0);
      return -1;
    }
  }
  // Reached only after a successful commit, so observers are not told of rows that could still be
  // lost. Three updates of one URI and an insert into another give two notifications, in no fixed
  // order.
  for (const Uri& uri : touched) NotifyChange(uri, nullptr);
  return total;
}

bool ContentProvider::RegisterContentObserver(const Uri& uri, bool notify_for_descendants,
                                              ContentObserver* observer) {
  MutexAuto lock(&observer_lock_);
  ObserverMap& map = notify_for_descendants ? descendants_ : exact_;
  // The pointer is borrowed and not checked for duplicates: an observer registered twice for one
  // path is told twice of each change.
  map[uri.GetPath()].push_back(observer);
  return true;
}

bool ContentProvider::UnregisterContentObserver(const Uri& uri, ContentObserver* observer) {
  MutexAuto lock(&observer_lock_);
  // Both maps are searched, as the caller does not say how the observer was registered, and
  // std::erase drops every duplicate. Since notifications hold the same lock, no dispatch for this
  // path is still running on another thread once this returns; a runnable already queued on an
  // executor may yet run and needs the observer alive.
  for (ObserverMap* map : {&descendants_, &exact_}) {
    auto it = map->find(uri.GetPath());
    if (it == map->end()) continue;
    std::erase(it->second, observer);
  }
  return true;
}

void ContentProvider::ReleaseMemory() { db_.ReleaseMemory(); }

bool ContentProvider::HasObservers() {
  MutexAuto lock(&observer_lock_);
  for (const ObserverMap* map : {&descendants_, &exact_}) {
    for (const auto& [uri, observers] : *map) {
      // Unregistering leaves an empty list under its path, so the lists must be looked at, not
      // just whether the maps have entries.
      if (!observers.empty()) return true;
    }
  }
  return false;
}

StoreFault ContentProvider::GetStoreFault(std::string* path) const {
  if (path != nullptr) *path = db_.GetPath();
  return db_.fault();
}

// Exact observers are told first, then the prefix ones, and an observer in both maps is told by
// each. The origin is told too, only with the self-change flag set.
bool ContentProvider::NotifyChange(const Uri& uri, ContentObserver* origin) {
  MutexAuto lock(&observer_lock_);
  const std::string& path = uri.GetPath();
  auto exact = exact_.find(path);
  if (exact != exact_.end()) {
    std::vector<ContentObserver*> observers = exact->second;
    for (ContentObserver* observer : observers) observer->DispatchChange(observer == origin);
  }
  for (const auto& [key, list] : descendants_) {
    // A key matches when the path starts with it: "/Tree" hears of "/Tree/5", "/Tree/5" does not
    // hear of "/Tree", and an empty key hears of every path.
    if (path.compare(0, key.size(), key) != 0) continue;
    std::vector<ContentObserver*> observers = list;
    for (ContentObserver* observer : observers) observer->DispatchChange(observer == origin);
  }
  return true;
}

err_t ContentProvider::OnCleanUp() {
  // Keeps the file whatever SetDeleteOnCleanup said; that mark is read in the destructor.
  db_.CleanUp(false);
  return ERR_OK;
}

err_t ContentProvider::OnDelete() {
  db_.CleanUp(true);
  return ERR_OK;
}

}  // namespace qv
