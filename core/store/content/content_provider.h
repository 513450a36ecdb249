// Content providers: each owns the one connection to one database file and tells the observers
// of a table after every change to it.
#ifndef QV_CORE_STORE_CONTENT_CONTENT_PROVIDER_H_
#define QV_CORE_STORE_CONTENT_CONTENT_PROVIDER_H_

#include <stdint.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/foundation/base/errors.h"
#include "core/foundation/base/mutex.h"
#include "core/store/sqlite/content_operation.h"
#include "core/store/sqlite/cursor.h"
#include "core/store/sqlite/uri.h"
#include "core/store/sqlite/xsqlite.h"

namespace qv {

class ContentObserver;
class ContentValues;
class OperationList;
class Selection;

// The interface the resolver holds. The operations between Query and NotifyChange fail (or do
// nothing) unless a provider implements them.
class IContentProvider {
 public:
  virtual ~IContentProvider() = default;

  [[nodiscard]] virtual err_t OnCreate(const std::string& folder) = 0;
  virtual const std::string& GetAuthority() const = 0;
  [[nodiscard]] virtual err_t Clear(const Uri& uri) = 0;

  virtual std::unique_ptr<ICursor2> Query(const Uri& uri, const char* const* columns, int count,
                                          const char* where);
  virtual std::unique_ptr<ICursor2> sQuery(const Uri& uri, const char* const* columns, int count,
                                           const Selection* selection, const char* order_by);
  // One row lookup per key on key_column (a column constant), visit called for each row found;
  // false when nothing could be looked up. The default runs one sQuery per key.
  virtual bool sQueryEach(const Uri& uri, const char* const* columns, int count,
                          const char* key_column, const std::vector<std::string>& keys,
                          const std::function<void(size_t, ICursor2*)>& visit);
  virtual int32_t Insert(const Uri& uri, const ContentValues& values, OpOnConflict on_conflict);
  virtual InsertResult InsertEx(const Uri& uri, const ContentValues& values,
                                OpOnConflict on_conflict);
  virtual int32_t Update(const Uri& uri, const ContentValues& values, const char* where);
  virtual int32_t sUpdate(const Uri& uri, const ContentValues& values, const Selection& selection);
  virtual int32_t Delete(const Uri& uri, const char* where);
  virtual int32_t sDelete(const Uri& uri, const Selection& selection);
  virtual int32_t BulkInsert(const Uri& uri, const ContentValues* const* values, int count,
                             OpOnConflict on_conflict);
  virtual int32_t ApplyBatch(const std::string& authority, const OperationList& list);
  virtual bool RegisterContentObserver(const Uri& uri, bool notify_for_descendants,
                                       ContentObserver* observer);
  virtual bool UnregisterContentObserver(const Uri& uri, ContentObserver* observer);
  virtual bool NotifyChange(const Uri& uri, ContentObserver* origin);

  // Lets go of memory kept only to make later reads faster. The default keeps nothing.
  virtual void ReleaseMemory();
  // What is wrong with the database file as a whole, and its path; the default has no file.
  virtual StoreFault GetStoreFault(std::string* path) const;

  // Whether an observer is registered: such a provider is never closed while served.
  virtual bool HasObservers();

  virtual void SetDeleteOnCleanup() = 0;
  [[nodiscard]] virtual err_t OnCleanUp() = 0;
  [[nodiscard]] virtual err_t OnDelete() = 0;
};

// The main database's provider ("Quorvel.db") and the base of the tree providers.
//
// Thread contract: any thread. Statements are serialised by the connection mutex, held per single
// write, per transaction and by every open cursor until it is destroyed; notifications run on the
// writing thread after it has left that mutex. The observer maps are guarded by observer_lock_,
// which is held for the whole of a notification and is not re-entrant.
class ContentProvider : public IContentProvider {
 public:
  static constexpr const char* AUTHORITY = "ContentProvider";
  static constexpr int32_t DATABASE_VERSION = 8;
  // Names the main database as a whole (used to clear it). Built during static initialisation.
  static const Uri URI;

  ContentProvider();
  // Closes the connection; deletes the file when marked to (and no other provider has reopened it).
  ~ContentProvider() override;

  // Opens or creates the database in folder (created with its parents, mode 0700, when missing)
  // and brings its schema to the current version in one transaction. A database that cannot be
  // created or migrated fails to open (ERR_SQLITE) and is left as it was. Refused before anything
  // is read or written: a folder or database this process cannot write (ERR_DATA_NOT_WRITABLE), a
  // stored database that fails its check or was found damaged before and is still the same file
  // (ERR_DATABASE_DAMAGED; the check is the full one after set_full_check, when a journal was
  // left over, and for a file found damaged before and replaced since), and a main database without
  // any table while tree databases lie beside it (ERR_MAIN_DATABASE_EMPTIED); each is logged with
  // the path.
  [[nodiscard]] err_t OnCreate(const std::string& folder) override;
  const std::string& GetAuthority() const override;
  // Empties the main database (every table dropped and created again, shares included).
  [[nodiscard]] err_t Clear(const Uri& uri) override;

  std::unique_ptr<ICursor2> Query(const Uri& uri, const char* const* columns, int count,
                                  const char* where) override;
  std::unique_ptr<ICursor2> sQuery(const Uri& uri, const char* const* columns, int count,
                                   const Selection* selection, const char* order_by) override;
  // All lookups in one read transaction with one statement (XSQLite::QueryEach).
  bool sQueryEach(const Uri& uri, const char* const* columns, int count, const char* key_column,
                  const std::vector<std::string>& keys,
                  const std::function<void(size_t, ICursor2*)>& visit) override;
  int32_t Insert(const Uri& uri, const ContentValues& values, OpOnConflict on_conflict) override;
  InsertResult InsertEx(const Uri& uri, const ContentValues& values,
                        OpOnConflict on_conflict) override;
  int32_t Update(const Uri& uri, const ContentValues& values, const char* where) override;
  int32_t sUpdate(const Uri& uri, const ContentValues& values, const Selection& selection) override;
  int32_t Delete(const Uri& uri, const char* where) override;
  int32_t sDelete(const Uri& uri, const Selection& selection) override;
  int32_t BulkInsert(const Uri& uri, const ContentValues* const* values, int count,
                     OpOnConflict on_conflict) override;
  int32_t ApplyBatch(const std::string& authority, const OperationList& list) override;
  bool RegisterContentObserver(const Uri& uri, bool notify_for_descendants,
                               ContentObserver* observer) override;
  bool UnregisterContentObserver(const Uri& uri, ContentObserver* observer) override;
  bool NotifyChange(const Uri& uri, ContentObserver* origin) override;

  // Drops the connection's cached pages.
  void ReleaseMemory() override;
  StoreFault GetStoreFault(std::string* path) const override;

  bool HasObservers() override;
  void SetDeleteOnCleanup() override { delete_on_cleanup_ = true; }
  [[nodiscard]] err_t OnCleanUp() override;
  [[nodiscard]] err_t OnDelete() override;

  // The table a URI addresses, or null (logged) when its first path segment names none.
  virtual const char* GetTable(const Uri& uri);
  virtual bool OnCreateDatabase();
  virtual bool OnUpgradeDatabase(int version);

  // Whether OnCreate checks a stored database in full, every index against its table, rather than
  // page by page: set where the last stop was not clean.
  void set_full_check(bool full) { full_check_ = full; }
  // No check at all (the start-up benchmark's baseline); a file marked damaged is still refused.
  void set_no_check(bool none) { no_check_ = none; }

  // The connection, for the schema work of derived providers and for tests.
  XSQLite* database() { return &db_; }

 protected:
  // Opens folder/file_name, checks a stored one and brings the schema to the current version.
  // is_main: the main database, refused when emptied (see OnCreate).
  [[nodiscard]] err_t OpenDatabase(const std::string& file_name, err_t version_table_error,
                                   const char* version_table_message, bool is_main);
  // Whether the open database holds any table.
  bool HasTables();

  XSQLite db_;
  std::string folder_;

 private:
  using ObserverMap = std::map<std::string, std::vector<ContentObserver*>>;

  Mutex observer_lock_;
  ObserverMap descendants_ GUARDED_BY(observer_lock_);
  ObserverMap exact_ GUARDED_BY(observer_lock_);
  bool delete_on_cleanup_ = false;
  bool full_check_ = false;
  bool no_check_ = false;
};

}  // namespace qv

#endif  // QV_CORE_STORE_CONTENT_CONTENT_PROVIDER_H_
