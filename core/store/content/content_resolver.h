// The process-wide content resolver: every table of the core is reached through it by URI.
#ifndef QV_CORE_STORE_CONTENT_CONTENT_RESOLVER_H_
#define QV_CORE_STORE_CONTENT_CONTENT_RESOLVER_H_

#include <stdarg.h>
#include <stdint.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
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
class IContentProvider;
class OperationList;
class Selection;

// Templates of the printf-style operations may format column names and integers only; every text
// or blob value goes into a Selection as a "?" argument and through the s-forms. A null template
// means no WHERE clause (every row).
//
// With no provider for a URI's authority: queries give a NullCursor, writes and batches -1 (an
// InsertResult that is not ok), observer calls false.
class IContentResolver {
 public:
  virtual ~IContentResolver() = default;

  // Drops every provider.
  virtual err_t Cleanup() = 0;
  // Empties the database of uri's authority; meanwhile its authority has no provider.
  virtual err_t Clear(const Uri& uri) = 0;

  // The caller owns the cursor, which holds the database's connection mutex until destroyed.
  std::unique_ptr<ICursor2> Query(const Uri& uri, const char* const* columns, int count,
                                  const char* fmt, ...) __attribute__((format(printf, 5, 6)));
  virtual std::unique_ptr<ICursor2> vQuery(const Uri& uri, const char* const* columns, int count,
                                           const char* fmt, va_list args)
      __attribute__((format(printf, 5, 0))) = 0;
  virtual std::unique_ptr<ICursor2> sQuery(const Uri& uri, const char* const* columns, int count,
                                           const Selection* selection, const char* order_by) = 0;
  // Looks up many rows by one column at once: for each key, the rows whose key_column (a column
  // constant, never outside text) equals it, bound as a text. visit(index of the key, cursor) is
  // called for every row found, with the database's connection mutex held: read the row, do not
  // touch the store. A provider runs all lookups in one read transaction with one statement,
  // far cheaper than one sQuery per key. False when no provider serves uri's authority or the
  // lookups could not run; keys already visited stay visited. The default runs one sQuery per
  // key.
  virtual bool sQueryEach(const Uri& uri, const char* const* columns, int count,
                          const char* key_column, const std::vector<std::string>& keys,
                          const std::function<void(size_t, ICursor2*)>& visit);

  // Row id or -1 (see XSQLite::Insert); InsertEx tells a new row, an ignored insert and a
  // failure apart.
  virtual int32_t Insert(const Uri& uri, const ContentValues& values, OpOnConflict on_conflict) = 0;
  virtual InsertResult InsertEx(const Uri& uri, const ContentValues& values,
                                OpOnConflict on_conflict) = 0;
  // Rows changed or -1.
  int32_t Update(const Uri& uri, const ContentValues& values, const char* fmt, ...)
      __attribute__((format(printf, 4, 5)));
  virtual int32_t vUpdate(const Uri& uri, const ContentValues& values, const char* fmt,
                          va_list args) __attribute__((format(printf, 4, 0))) = 0;
  virtual int32_t sUpdate(const Uri& uri, const ContentValues& values,
                          const Selection& selection) = 0;
  // Rows deleted or -1.
  int32_t Delete(const Uri& uri, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
  virtual int32_t vDelete(const Uri& uri, const char* fmt, va_list args)
      __attribute__((format(printf, 3, 0))) = 0;
  virtual int32_t sDelete(const Uri& uri, const Selection& selection) = 0;
  // Rows inserted in one transaction; one notification.
  virtual int32_t BulkInsert(const Uri& uri, const ContentValues* const* values, int count,
                             OpOnConflict on_conflict) = 0;
  // Applies the batch in one transaction on the provider of authority; rows affected or -1.
  virtual int32_t ApplyBatch(const std::string& authority, const OperationList& list) = 0;

  // The first column of the first row, or def when there is no row.
  int32_t QueryInt32(const Uri& uri, const char* column, int32_t def, const char* fmt, ...)
      __attribute__((format(printf, 5, 6)));
  int32_t sQueryInt32(const Uri& uri, const char* column, int32_t def, const Selection& selection);
  int64_t QueryInt64(const Uri& uri, const char* column, int64_t def, const char* fmt, ...)
      __attribute__((format(printf, 5, 6)));
  int64_t sQueryInt64(const Uri& uri, const char* column, int64_t def, const Selection& selection);
  // A copy of the first row's text ("" for SQL NULL), or nothing when there is no row.
  std::optional<std::string> QueryString(const Uri& uri, const char* column, const char* fmt, ...)
      __attribute__((format(printf, 4, 5)));
  std::optional<std::string> sQueryString(const Uri& uri, const char* column,
                                          const Selection& selection);
  // Fills *out from the first row; false when there is no row.
  bool QueryString(const Uri& uri, const char* column, std::string* out, const char* fmt, ...)
      __attribute__((format(printf, 5, 6)));
  bool sQueryString(const Uri& uri, const char* column, std::string* out,
                    const Selection& selection);

  virtual bool RegisterContentObserver(const Uri& uri, bool notify_for_descendants,
                                       ContentObserver* observer) = 0;
  virtual bool UnregisterContentObserver(const Uri& uri, ContentObserver* observer) = 0;
  virtual bool NotifyChange(const Uri& uri, ContentObserver* origin) = 0;

  // Takes the provider when its authority is not yet served (true); otherwise destroys it and
  // returns false. It never closes, and leaves one database fewer to the closable ones: those
  // open beyond their bound close at once (see SetOpenBound).
  virtual bool AddProvider(std::unique_ptr<IContentProvider> provider) = 0;
  // Removes the provider of authority. It closes (and with delete_database deletes its file)
  // when the last reference goes, which may be a cursor still open on another thread.
  virtual bool DelProvider(const std::string& authority, bool delete_database) = 0;
  // Serves authority with a provider that open makes only when a call first needs it (null: it
  // cannot be had, and the call fails as with no provider), and that may close again while idle:
  // the next call opens it anew. Until then authority costs no descriptor and no file. path is
  // its database file, which DelProvider(authority, true) deletes while it is closed. opened, when
  // not null, is the provider opened already. False when authority is already served (opened is
  // then destroyed).
  using ProviderOpener = std::function<std::unique_ptr<IContentProvider>()>;
  virtual bool AddClosableProvider(const std::string& authority, const std::string& path,
                                   ProviderOpener open,
                                   std::unique_ptr<IContentProvider> opened) = 0;
  // At most bound providers added by AddClosableProvider are held open at once: opening one more
  // closes the one used least recently among those that nothing uses at the moment (no call, no
  // cursor) and that have no observer. The bound is exceeded only while every open one is in use.
  virtual void SetClosableBound(size_t bound) = 0;
  // At most total databases held open by all providers together, as far as closing closable ones
  // can keep it: the closable ones are bounded by what the others (which never close) leave of
  // total, and by the closable bound, whichever is less; never by fewer than kFewestClosable, so
  // that they can still be read. Each open database holds a descriptor: total is what the process
  // may spend of them on databases.
  virtual void SetOpenBound(size_t total) = 0;
  // The authorities among those served by AddClosableProvider (now or later) that the bound
  // closes last: they count toward it as the others do, and one of them closes only when none of
  // the others may. Replaces the set given before.
  virtual void SetKeptClosable(std::set<std::string> authorities) = 0;
  // How many providers added by AddClosableProvider are open now, kept ones included.
  virtual size_t OpenClosableCount() = 0;
  // Asks the provider of authority, if there is one, to let go of the memory it keeps only to
  // make later reads faster (its database's cached pages).
  virtual void ReleaseMemory(const std::string& authority) = 0;
  // What is wrong with the database file of authority's provider as a whole (NONE when there is
  // no such provider), and the file's path. A tree's provider answers the main database's damage
  // (and its path) while the main database is damaged.
  virtual StoreFault GetStoreFault(const std::string& authority, std::string* path);
  // Whether authority is served by a database that may hold rows: an open provider, or one added
  // by AddClosableProvider whose file is there. A closable one whose file was never made holds no
  // row, and a call for its rows would make the file: a caller that only reads may pass it by.
  virtual bool HasDatabase(const std::string& authority) = 0;
};

// Thread contract: any thread. lock_ guards providers_ and is held only to look up, add or remove
// a provider; no provider operation runs under it. Each call works on its own reference, so a
// provider removed meanwhile lives until the call and its cursors end.
class ContentResolver : public IContentResolver {
 public:
  ContentResolver();
  ~ContentResolver() override;

  err_t Cleanup() override;
  err_t Clear(const Uri& uri) override;
  std::unique_ptr<ICursor2> vQuery(const Uri& uri, const char* const* columns, int count,
                                   const char* fmt, va_list args) override;
  std::unique_ptr<ICursor2> sQuery(const Uri& uri, const char* const* columns, int count,
                                   const Selection* selection, const char* order_by) override;
  bool sQueryEach(const Uri& uri, const char* const* columns, int count, const char* key_column,
                  const std::vector<std::string>& keys,
                  const std::function<void(size_t, ICursor2*)>& visit) override;
  int32_t Insert(const Uri& uri, const ContentValues& values, OpOnConflict on_conflict) override;
  InsertResult InsertEx(const Uri& uri, const ContentValues& values,
                        OpOnConflict on_conflict) override;
  int32_t vUpdate(const Uri& uri, const ContentValues& values, const char* fmt,
                  va_list args) override;
  int32_t sUpdate(const Uri& uri, const ContentValues& values, const Selection& selection) override;
  int32_t vDelete(const Uri& uri, const char* fmt, va_list args) override;
  int32_t sDelete(const Uri& uri, const Selection& selection) override;
  int32_t BulkInsert(const Uri& uri, const ContentValues* const* values, int count,
                     OpOnConflict on_conflict) override;
  int32_t ApplyBatch(const std::string& authority, const OperationList& list) override;
  bool RegisterContentObserver(const Uri& uri, bool notify_for_descendants,
                               ContentObserver* observer) override;
  bool UnregisterContentObserver(const Uri& uri, ContentObserver* observer) override;
  bool NotifyChange(const Uri& uri, ContentObserver* origin) override;
  bool AddProvider(std::unique_ptr<IContentProvider> provider) override;
  bool DelProvider(const std::string& authority, bool delete_database) override;
  bool AddClosableProvider(const std::string& authority, const std::string& path,
                           ProviderOpener open, std::unique_ptr<IContentProvider> opened) override;
  void SetClosableBound(size_t bound) override;
  void SetOpenBound(size_t total) override;
  void SetKeptClosable(std::set<std::string> authorities) override;
  size_t OpenClosableCount() override;
  void ReleaseMemory(const std::string& authority) override;
  StoreFault GetStoreFault(const std::string& authority, std::string* path) override;
  bool HasDatabase(const std::string& authority) override;

  // A reference on the provider of authority, empty when there is none; a closable one that is
  // closed is opened.
  std::shared_ptr<IContentProvider> FindProvider(const std::string& authority);

  // As many closable providers are held open at once by default.
  static constexpr size_t kDefaultClosableBound = 96;
  // However few databases the open bound leaves them, as many closable ones may be open at once.
  static constexpr size_t kFewestClosable = 8;

 private:
  struct Served {
    std::shared_ptr<IContentProvider> provider;  // null while a closable one is closed
    ProviderOpener open;                         // empty: never closed
    std::string path;
    // Of a closable one: stamped by calls that hold lock_ only for reading.
    std::atomic<uint64_t> last_use{0};
  };

  // The provider of authority if it is open; *closable tells whether it could be opened.
  std::shared_ptr<IContentProvider> FindOpen(const std::string& authority, bool* closable);
  std::shared_ptr<IContentProvider> Open(const std::string& authority);
  // Moves into *closed the providers beyond the bound that may close.
  void TakeBeyondBound(std::vector<std::shared_ptr<IContentProvider>>* closed) REQUIRES(lock_);
  // How many closable providers may be open at once now.
  size_t ClosableBound() const REQUIRES(lock_);

  RwLock lock_;
  std::map<std::string, Served> providers_ GUARDED_BY(lock_);
  size_t closable_bound_ GUARDED_BY(lock_) = kDefaultClosableBound;
  size_t open_bound_ GUARDED_BY(lock_) = SIZE_MAX;
  // How many providers are served that never close (added by AddProvider).
  size_t fixed_count_ GUARDED_BY(lock_) = 0;
  // The authorities of the closable providers that are open, kept ones included.
  std::set<std::string> open_closable_ GUARDED_BY(lock_);
  // The closable authorities that no bound closes (see SetKeptClosable).
  std::set<std::string> kept_closable_ GUARDED_BY(lock_);
  std::atomic<uint64_t> use_clock_{0};
  // Held across opening a closable provider and across removing one, so that a provider is never
  // opened twice at once nor opened again for an authority being removed.
  Mutex open_mutex_;
};

// Keeps the provider that made a cursor alive until the cursor is destroyed.
class CursorProviderDeallocator : public ICursor2Deallocator {
 public:
  explicit CursorProviderDeallocator(std::shared_ptr<IContentProvider> provider)
      : provider_(std::move(provider)) {}

 private:
  std::shared_ptr<IContentProvider> provider_;
};

// The process-wide resolver.
IContentResolver* GetContentResolver();

}  // namespace qv

#endif  // QV_CORE_STORE_CONTENT_CONTENT_RESOLVER_H_
