/*
 * Maps each authority to a provider and passes queries, writes, batches and observer calls on to
 * it. Some providers stay open from the moment they are added; closable ones come with an opener,
 * are opened at first use and are closed again, least recently used first, when too many are open.
 * lock_ guards the map and its counters, while open_mutex_ puts openings and closings in sequence;
 * a method that needs both takes open_mutex_ first. Calls run on a shared reference with lock_
 * released, so observers and guards may call the resolver again. The printf-style and one-value
 * helpers in the base class are built on the virtual query, update and delete calls.
 */
#include "core/store/content/content_resolver.h"

#include <stdint.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "core/foundation/base/string_format.h"
#include "core/store/content/content_provider.h"
#include "core/store/sqlite/content_values.h"
#include "core/store/sqlite/operation_list.h"
#include "core/store/sqlite/selection.h"
#include "core/store/sqlite/store_fault.h"

namespace qv {
namespace {

// Formats a WHERE template; null stays null.
const char* FormatWhere(std::string* out, const char* fmt, va_list args)
    __attribute__((format(printf, 2, 0)));
// The result points into out, so the caller must keep that string until the provider has used the
// condition. For example "%s = 42" with "id" gives "id = 42".
const char* FormatWhere(std::string* out, const char* fmt, va_list args) {
  if (fmt == nullptr) return nullptr;
  StringFormatV(out, fmt, args);
  return out->c_str();
}

}  // namespace

// IContentResolver: the printf-style forms and the one-value queries.

std::unique_ptr<ICursor2> IContentResolver::Query(const Uri& uri, const char* const* columns,
                                                  int count, const char* fmt, ...) {
  // The resolver formats the condition before vQuery returns, so the argument list can be ended
  // here although the cursor lives on.
  va_list args;
  va_start(args, fmt);
  std::unique_ptr<ICursor2> cursor = vQuery(uri, columns, count, fmt, args);
  va_end(args);
  return cursor;
}

// Gives back what vUpdate returns: the provider's row count, or -1 when no provider serves the
// authority.
int32_t IContentResolver::Update(const Uri& uri, const ContentValues& values, const char* fmt,
                                 ...) {
  va_list args;
  va_start(args, fmt);
  int32_t result = vUpdate(uri, values, fmt, args);
  va_end(args);
  return result;
}

int32_t IContentResolver::Delete(const Uri& uri, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  int32_t result = vDelete(uri, fmt, args);
  va_end(args);
  return result;
}

// Reads the first row and ignores the others; def comes back when there is no row. ContentResolver
// hands out a NullCursor instead of a null pointer, so the cursor is used unchecked. The address
// of column serves as an array of one column.
int32_t IContentResolver::QueryInt32(const Uri& uri, const char* column, int32_t def,
                                     const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::unique_ptr<ICursor2> cursor = vQuery(uri, &column, 1, fmt, args);
  va_end(args);
  return cursor->MoveToNext() ? cursor->GetInt32(0) : def;
}

// Differs from QueryInt32 in how the condition arrives: a Selection carries its values as bound
// arguments, so text in them needs no quoting.
int32_t IContentResolver::sQueryInt32(const Uri& uri, const char* column, int32_t def,
                                      const Selection& selection) {
  std::unique_ptr<ICursor2> cursor = sQuery(uri, &column, 1, &selection, nullptr);
  return cursor->MoveToNext() ? cursor->GetInt32(0) : def;
}

int64_t IContentResolver::QueryInt64(const Uri& uri, const char* column, int64_t def,
                                     const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::unique_ptr<ICursor2> cursor = vQuery(uri, &column, 1, fmt, args);
  va_end(args);
  return cursor->MoveToNext() ? cursor->GetInt64(0) : def;
}

int64_t IContentResolver::sQueryInt64(const Uri& uri, const char* column, int64_t def,
                                      const Selection& selection) {
  std::unique_ptr<ICursor2> cursor = sQuery(uri, &column, 1, &selection, nullptr);
  return cursor->MoveToNext() ? cursor->GetInt64(0) : def;
}

// An empty optional means that no row matched, which a caller can tell from a row holding an empty
// text. The text is copied while the cursor is still alive, because the cursor is gone on return.
std::optional<std::string> IContentResolver::QueryString(const Uri& uri, const char* column,
                                                         const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::unique_ptr<ICursor2> cursor = vQuery(uri, &column, 1, fmt, args);
  va_end(args);
  if (!cursor->MoveToNext()) return std::nullopt;
  return std::string(cursor->GetString(0));
}

std::optional<std::string> IContentResolver::sQueryString(const Uri& uri, const char* column,
                                                          const Selection& selection) {
  std::unique_ptr<ICursor2> cursor = sQuery(uri, &column, 1, &selection, nullptr);
  if (!cursor->MoveToNext()) return std::nullopt;
  return std::string(cursor->GetString(0));
}

// Leaves out untouched when no row matches, so a caller may preset it with a default and ignore
// the result.
bool IContentResolver::QueryString(const Uri& uri, const char* column, std::string* out,
                                   const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::unique_ptr<ICursor2> cursor = vQuery(uri, &column, 1, fmt, args);
  va_end(args);
  if (!cursor->MoveToNext()) return false;
  out->assign(cursor->GetString(0));
  return true;
}

bool IContentResolver::sQueryString(const Uri& uri, const char* column, std::string* out,
                                    const Selection& selection) {
  std::unique_ptr<ICursor2> cursor = sQuery(uri, &column, 1, &selection, nullptr);
  if (!cursor->MoveToNext()) return false;
  out->assign(cursor->GetString(0));
  return true;
}

// Plain fallback that runs one query per key. visit gets the key's index, once per matching row:
// for keys x and y where y has two rows and x none, it is called twice, both times with 1. A
// repeated key is queried again under its own index. The cursor passed in is valid just for that
// call.
bool IContentResolver::sQueryEach(const Uri& uri, const char* const* columns, int count,
                                  const char* key_column, const std::vector<std::string>& keys,
                                  const std::function<void(size_t, ICursor2*)>& visit) {
  for (size_t i = 0; i < keys.size(); ++i) {
    Selection selection("%s = ?", key_column);
    selection.Put(keys[i]);
    std::unique_ptr<ICursor2> cursor = sQuery(uri, columns, count, &selection, nullptr);
    while (cursor->MoveToNext()) visit(i, cursor.get());
  }
  return true;
}

// ContentResolver

ContentResolver::ContentResolver() = default;
ContentResolver::~ContentResolver() = default;

// Looks an authority up without ever opening it. A null result has two meanings, which closable
// separates: true for a registered provider that is closed at present, false for an unknown
// authority. The returned reference also keeps the provider from being pushed out while the caller
// holds it.
std::shared_ptr<IContentProvider> ContentResolver::FindOpen(const std::string& authority,
                                                            bool* closable) {
  RwLockRdAuto lock(&lock_);
  auto it = providers_.find(authority);
  if (it == providers_.end()) {
    if (closable != nullptr) *closable = false;
    return nullptr;
  }
  if (closable != nullptr) *closable = static_cast<bool>(it->second.open);
  if (it->second.open && it->second.provider) {
    // Several readers may be here at once, as lock_ is held shared, hence the atomic store.
    // Relaxed order is enough because the stamp is just compared with other stamps and guards no
    // other data.
    it->second.last_use.store(++use_clock_, std::memory_order_relaxed);
  }
  return it->second.provider;
}

// The usual path takes just the shared lock. The slower Open follows only for a closable provider
// that is closed, and it looks the authority up again, as the map may have changed in between.
std::shared_ptr<IContentProvider> ContentResolver::FindProvider(const std::string& authority) {
  bool closable = false;
  std::shared_ptr<IContentProvider> provider = FindOpen(authority, &closable);
  if (provider || !closable) return provider;
  return Open(authority);
}

// open_mutex_ lets one opening run at a time, so two threads asking for the same closed provider
// cannot both open its file: the second finds it open after waiting.
std::shared_ptr<IContentProvider> ContentResolver::Open(const std::string& authority) {
  MutexAuto opening(&open_mutex_);
  ProviderOpener open;
  {
    RwLockRdAuto lock(&lock_);
    auto it = providers_.find(authority);
    if (it == providers_.end()) return nullptr;
    if (it->second.provider) return it->second.provider;  // opened by the call before this one
    // Copied so that the opener can run after lock_ is released, independent of the map entry.
    open = it->second.open;
  }
  if (!open) return nullptr;
  // Opening reads the file (and may check it): outside lock_, so other authorities stay served.
  std::shared_ptr<IContentProvider> provider = open();
  // A failed opening leaves the entry as it was, closed but registered, so the next call for this
  // authority tries again.
  if (!provider) return nullptr;
  // Holds the pushed-out providers until lock_ is free. They are then closed with open_mutex_
  // still held, so none of them can be reopened while its old instance is closing.
  std::vector<std::shared_ptr<IContentProvider>> closed;
  {
    RwLockWrAuto lock(&lock_);
    // Nothing removes an authority while open_mutex_ is held.
    Served& served = providers_.at(authority);
    served.provider = provider;
    served.last_use.store(++use_clock_, std::memory_order_relaxed);
    open_closable_.insert(authority);
    // The provider just opened cannot be picked here: the local variable and the map both refer to
    // it, so its use count is at least 2.
    TakeBeyondBound(&closed);
  }
  // The providers pushed out close here, outside the lock.
  closed.clear();
  return provider;
}

// Works out how many closable providers may be open: the smaller of their own bound and what the
// providers without an opener leave of the total, but not less than a small floor. With a closable
// bound of 8, a total of 10 and 4 such providers, the result is 6 unless the floor is higher. The
// floor is itself capped by closable_bound_, so a bound of 0 stays 0.
size_t ContentResolver::ClosableBound() const {
  // The sizes are unsigned: with a total of 3 and 5 already taken, a plain subtraction would wrap
  // to a huge number, so that case gives 0.
  const size_t left = open_bound_ > fixed_count_ ? open_bound_ - fixed_count_ : 0;
  return std::max(std::min(closable_bound_, left), std::min(closable_bound_, kFewestClosable));
}

// Moves providers out of the map until the bound is met. The caller must hold lock_ for writing
// and destroy what lands in closed after releasing it, since closing can be slow. The bound is
// soft: when each open provider is in use or watched, the count stays above it until a later call.
void ContentResolver::TakeBeyondBound(std::vector<std::shared_ptr<IContentProvider>>* closed) {
  const size_t bound = ClosableBound();
  while (open_closable_.size() > bound) {
    // The least recently used of those not kept, else of the kept ones.
    std::map<std::string, Served>::iterator oldest = providers_.end();
    bool oldest_kept = true;
    // One pass picks one provider, and the loop outside repeats it for each that has to go.
    for (const std::string& authority : open_closable_) {
      auto it = providers_.find(authority);
      if (it == providers_.end() || !it->second.provider) continue;
      Served& served = it->second;
      // Held elsewhere (a call under way, a cursor) or watched: it stays open. No new reference
      // can be taken meanwhile, as lock_ is held for writing.
      if (served.provider.use_count() > 1 || served.provider->HasObservers()) continue;
      const bool kept = kept_closable_.count(authority) > 0;
      if (kept && !oldest_kept) continue;
      // A candidate replaces the current choice if there is none yet, if it is the first one not
      // kept, or if it was used earlier than a choice of the same kind. So with a kept provider
      // stamped 3 and another stamped 9, the one stamped 9 is closed.
      if (oldest == providers_.end() || (!kept && oldest_kept) ||
          served.last_use.load(std::memory_order_relaxed) <
              oldest->second.last_use.load(std::memory_order_relaxed)) {
        oldest = it;
        oldest_kept = kept;
      }
    }
    if (oldest == providers_.end()) return;
    // Only the open instance leaves. The entry stays with its opener and path, so the next
    // FindProvider opens the provider again.
    closed->push_back(std::move(oldest->second.provider));
    oldest->second.provider.reset();
    open_closable_.erase(oldest->first);
  }
}

// Registers a provider that may be opened and closed at will. opened may be null, in which case
// the first use opens it. An authority already present is left as it is and the call gives false.
bool ContentResolver::AddClosableProvider(const std::string& authority, const std::string& path,
                                          ProviderOpener open,
                                          std::unique_ptr<IContentProvider> opened) {
  // An entry without an opener counts as one that stays open, so a closable provider cannot be
  // registered without one.
  if (!open) return false;
  bool added = false;
  MutexAuto opening(&open_mutex_);
  std::vector<std::shared_ptr<IContentProvider>> closed;
  {
    RwLockWrAuto lock(&lock_);
    auto it = providers_.find(authority);
    if (it == providers_.end()) {
      added = true;
      Served& served = providers_[authority];
      served.open = std::move(open);
      served.path = path;
      if (opened) {
        served.provider = std::shared_ptr<IContentProvider>(std::move(opened));
        served.last_use.store(++use_clock_, std::memory_order_relaxed);
        open_closable_.insert(authority);
        // Unlike in Open, the map holds the sole reference here, so the new provider can itself be
        // taken: with a bound of 0 and no observer it closes at once and stays registered for
        // later use.
        TakeBeyondBound(&closed);
      }
    }
  }
  // Those pushed out, and a refused one, close here: outside lock_, before open_mutex_ is let go.
  closed.clear();
  opened.reset();
  return added;
}

// A lower bound takes effect at once, while a higher one opens nothing by itself. Locals go in
// reverse order, so the providers in closed are destroyed after lock_ is released and before
// open_mutex_ is.
void ContentResolver::SetClosableBound(size_t bound) {
  MutexAuto opening(&open_mutex_);
  std::vector<std::shared_ptr<IContentProvider>> closed;
  {
    RwLockWrAuto lock(&lock_);
    closable_bound_ = bound;
    TakeBeyondBound(&closed);
  }
}

// This total also covers the providers that stay open, so it limits the closable ones through what
// is left over. Closing works as in SetClosableBound.
void ContentResolver::SetOpenBound(size_t total) {
  MutexAuto opening(&open_mutex_);
  std::vector<std::shared_ptr<IContentProvider>> closed;
  {
    RwLockWrAuto lock(&lock_);
    open_bound_ = total;
    TakeBeyondBound(&closed);
  }
}

// Replaces the whole set and closes nothing now; the choice matters the next time providers are
// pushed out. Being kept is a preference, not a promise: a kept provider goes once no other
// candidate is left. Names that are not registered have no effect.
void ContentResolver::SetKeptClosable(std::set<std::string> authorities) {
  RwLockWrAuto lock(&lock_);
  kept_closable_ = std::move(authorities);
}

size_t ContentResolver::OpenClosableCount() {
  RwLockRdAuto lock(&lock_);
  return open_closable_.size();
}

// Empties the resolver for the next start. The counter and the name sets describe the map, so they
// are reset under the same lock; the two bounds are settings and stay.
err_t ContentResolver::Cleanup() {
  std::map<std::string, Served> dropped;
  {
    MutexAuto opening(&open_mutex_);
    RwLockWrAuto lock(&lock_);
    dropped.swap(providers_);
    fixed_count_ = 0;
    open_closable_.clear();
    kept_closable_.clear();
  }
  // Providers close outside the lock: closing may take a while, and a cursor elsewhere may still
  // hold a provider, which then closes when that cursor goes.
  dropped.clear();
  return ERR_OK;
}

// Takes the provider out of the map while it is emptied, so calls arriving meanwhile find no
// provider and fail instead of reading a half-emptied database. The same object goes back
// afterwards, whatever the outcome, and the caller gets the provider's result.
err_t ContentResolver::Clear(const Uri& uri) {
  const std::string& authority = uri.GetAuthority();
  std::shared_ptr<IContentProvider> provider;
  {
    RwLockWrAuto lock(&lock_);
    auto it = providers_.find(authority);
    // Only the main database is emptied this way; a closable provider is never asked to.
    if (it == providers_.end() || !it->second.provider || it->second.open) return ERR_OK;
    provider = it->second.provider;
    providers_.erase(it);
    // Kept in step with the map, because ClosableBound subtracts this count. It rises again below
    // when the provider is put back.
    --fixed_count_;
  }
  err_t rc = provider->Clear(uri);
  {
    RwLockWrAuto lock(&lock_);
    // Unless another provider took the authority meanwhile.
    auto [it, added] = providers_.try_emplace(authority);
    if (added) {
      it->second.provider = provider;
      ++fixed_count_;
    }
  }
  return rc;
}

// Formats the condition, asks the provider and ties the provider's life to the cursor. An unknown
// authority or a null result becomes a NullCursor, so the caller gets an object in every case.
std::unique_ptr<ICursor2> ContentResolver::vQuery(const Uri& uri, const char* const* columns,
                                                  int count, const char* fmt, va_list args) {
  std::shared_ptr<IContentProvider> provider = FindProvider(uri.GetAuthority());
  if (!provider) return std::make_unique<NullCursor>();
  std::string where;
  std::unique_ptr<ICursor2> cursor =
      provider->Query(uri, columns, count, FormatWhere(&where, fmt, args));
  if (!cursor) return std::make_unique<NullCursor>();
  // The cursor now owns this reference to the provider. The database therefore stays open while
  // the cursor is read, and the raised use count keeps TakeBeyondBound from choosing the provider.
  cursor->AddDealloctor(new CursorProviderDeallocator(std::move(provider)));
  return cursor;
}

std::unique_ptr<ICursor2> ContentResolver::sQuery(const Uri& uri, const char* const* columns,
                                                  int count, const Selection* selection,
                                                  const char* order_by) {
  std::shared_ptr<IContentProvider> provider = FindProvider(uri.GetAuthority());
  if (!provider) return std::make_unique<NullCursor>();
  std::unique_ptr<ICursor2> cursor = provider->sQuery(uri, columns, count, selection, order_by);
  if (!cursor) return std::make_unique<NullCursor>();
  cursor->AddDealloctor(new CursorProviderDeallocator(std::move(provider)));
  return cursor;
}

// Finds the provider once and lets it handle all keys, in place of the base class's lookup per
// key. Unlike the base version it can give false, as it does when no provider is found.
bool ContentResolver::sQueryEach(const Uri& uri, const char* const* columns, int count,
                                 const char* key_column, const std::vector<std::string>& keys,
                                 const std::function<void(size_t, ICursor2*)>& visit) {
  std::shared_ptr<IContentProvider> provider = FindProvider(uri.GetAuthority());
  return provider ? provider->sQueryEach(uri, columns, count, key_column, keys, visit) : false;
}

// The local reference keeps the provider open for the length of the call, even if another thread
// removes the authority meanwhile. As in the other write calls, -1 stands for no provider.
int32_t ContentResolver::Insert(const Uri& uri, const ContentValues& values,
                                OpOnConflict on_conflict) {
  std::shared_ptr<IContentProvider> provider = FindProvider(uri.GetAuthority());
  return provider ? provider->Insert(uri, values, on_conflict) : -1;
}

InsertResult ContentResolver::InsertEx(const Uri& uri, const ContentValues& values,
                                       OpOnConflict on_conflict) {
  std::shared_ptr<IContentProvider> provider = FindProvider(uri.GetAuthority());
  return provider ? provider->InsertEx(uri, values, on_conflict) : InsertResult();
}

int32_t ContentResolver::vUpdate(const Uri& uri, const ContentValues& values, const char* fmt,
                                 va_list args) {
  std::shared_ptr<IContentProvider> provider = FindProvider(uri.GetAuthority());
  if (!provider) return -1;
  // Declared in this scope because the condition passed to the provider points into it; the string
  // must last until Update returns.
  std::string where;
  return provider->Update(uri, values, FormatWhere(&where, fmt, args));
}

int32_t ContentResolver::sUpdate(const Uri& uri, const ContentValues& values,
                                 const Selection& selection) {
  std::shared_ptr<IContentProvider> provider = FindProvider(uri.GetAuthority());
  return provider ? provider->sUpdate(uri, values, selection) : -1;
}

int32_t ContentResolver::vDelete(const Uri& uri, const char* fmt, va_list args) {
  std::shared_ptr<IContentProvider> provider = FindProvider(uri.GetAuthority());
  if (!provider) return -1;
  std::string where;
  return provider->Delete(uri, FormatWhere(&where, fmt, args));
}

int32_t ContentResolver::sDelete(const Uri& uri, const Selection& selection) {
  std::shared_ptr<IContentProvider> provider = FindProvider(uri.GetAuthority());
  return provider ? provider->sDelete(uri, selection) : -1;
}

int32_t ContentResolver::BulkInsert(const Uri& uri, const ContentValues* const* values, int count,
                                    OpOnConflict on_conflict) {
  std::shared_ptr<IContentProvider> provider = FindProvider(uri.GetAuthority());
  return provider ? provider->BulkInsert(uri, values, count, on_conflict) : -1;
}

// lock_ is not held while the batch runs, so a guard in it can call ApplyBatch for the same
// authority again without blocking on the resolver.
int32_t ContentResolver::ApplyBatch(const std::string& authority, const OperationList& list) {
  std::shared_ptr<IContentProvider> provider = FindProvider(authority);
  return provider ? provider->ApplyBatch(authority, list) : -1;
}

// Opens a closed provider if need be, since observers are kept by the open instance. From then on
// TakeBeyondBound passes over it as long as it reports observers.
bool ContentResolver::RegisterContentObserver(const Uri& uri, bool notify_for_descendants,
                                              ContentObserver* observer) {
  std::shared_ptr<IContentProvider> provider = FindProvider(uri.GetAuthority());
  return provider ? provider->RegisterContentObserver(uri, notify_for_descendants, observer)
                  : false;
}

// A closed provider has no observer: nothing to unregister, nobody to tell.
bool ContentResolver::UnregisterContentObserver(const Uri& uri, ContentObserver* observer) {
  std::shared_ptr<IContentProvider> provider = FindOpen(uri.GetAuthority(), nullptr);
  return provider ? provider->UnregisterContentObserver(uri, observer) : false;
}

// Looks the provider up through FindOpen, so a notification does not open a database, though it
// does count as a use of one that is open.
bool ContentResolver::NotifyChange(const Uri& uri, ContentObserver* origin) {
  std::shared_ptr<IContentProvider> provider = FindOpen(uri.GetAuthority(), nullptr);
  return provider ? provider->NotifyChange(uri, origin) : false;
}

// Adds a provider that stays open: it has no opener, is counted in fixed_count_ and is not among
// those TakeBeyondBound looks at. A second provider for the same authority is refused with false.
bool ContentResolver::AddProvider(std::unique_ptr<IContentProvider> provider) {
  if (!provider) return false;
  // Read before the pointer is moved into the map, and copied because the provider may be gone by
  // the time the name is used.
  std::string authority = provider->GetAuthority();
  bool added = false;
  MutexAuto opening(&open_mutex_);
  std::vector<std::shared_ptr<IContentProvider>> closed;
  {
    RwLockWrAuto lock(&lock_);
    auto [it, inserted] = providers_.try_emplace(authority);
    if (inserted) {
      added = true;
      it->second.provider = std::shared_ptr<IContentProvider>(std::move(provider));
      ++fixed_count_;
      // Fewer databases are left to the closable ones: those beyond close now, not when the next
      // one opens. A start that serves other devices' trees before this device's own opens none
      // after them, and would hold them all while its sockets found no descriptor left.
      TakeBeyondBound(&closed);
    }
  }
  // Those pushed out, and a refused one, close here: outside lock_, before open_mutex_ is let go.
  closed.clear();
  provider.reset();
  return added;
}

// Removes an authority and, if asked, its database file. An unknown authority counts as done. An
// open provider is only marked, and its file goes when the last reference closes it, while a
// closed one leaves a path to be deleted here.
bool ContentResolver::DelProvider(const std::string& authority, bool delete_database) {
  std::shared_ptr<IContentProvider> provider;
  std::string closed_path;
  {
    MutexAuto opening(&open_mutex_);
    {
      RwLockWrAuto lock(&lock_);
      auto it = providers_.find(authority);
      if (it == providers_.end()) return true;
      provider = std::move(it->second.provider);
      if (!provider) closed_path = it->second.path;
      // Only entries without an opener were counted when added, so only those are subtracted.
      if (!it->second.open) --fixed_count_;
      providers_.erase(it);
      open_closable_.erase(authority);
      // The mark is set before this function gives up its reference. That happens on return, after
      // both locks are free; a cursor still reading delays the closing, and with it the deletion,
      // until it is released.
      if (provider && delete_database) provider->SetDeleteOnCleanup();
    }
    // A closed one's file goes now. A provider pushed out of the open ones was closed before
    // open_mutex_ was let go, so only a provider of another authority on the same file keeps it.
    if (delete_database && !closed_path.empty()) XSQLite::DeleteUnlessOpen(closed_path);
  }
  return true;
}

// A closed provider is left closed, as opening one just to release memory would gain nothing.
void ContentResolver::ReleaseMemory(const std::string& authority) {
  std::shared_ptr<IContentProvider> provider = FindOpen(authority, nullptr);
  if (provider) provider->ReleaseMemory();
}

// An open provider, or one that stays open, counts as present without a look at the disk. For a
// closed closable one the file decides, so an authority can be registered and still have no
// database yet.
bool ContentResolver::HasDatabase(const std::string& authority) {
  std::string path;
  {
    RwLockRdAuto lock(&lock_);
    auto it = providers_.find(authority);
    if (it == providers_.end()) return false;
    if (it->second.provider || !it->second.open) return true;
    path = it->second.path;
  }
  // The path was copied so that the disk is asked with lock_ released.
  return access(path.c_str(), F_OK) == 0;
}

// Default for an authority about which nothing is known: no fault, and an emptied path so the
// caller does not read an old one.
StoreFault IContentResolver::GetStoreFault(const std::string&, std::string* path) {
  if (path != nullptr) path->clear();
  return STORE_FAULT_NONE;
}

// Answers in a set order: damage of the main database first, then the state recorded for a closed
// provider, then what an open one reports.
StoreFault ContentResolver::GetStoreFault(const std::string& authority, std::string* path) {
  // The main database says which trees pair with which, with what rights and modes: while it is
  // damaged no tree's work can be trusted, so each tree answers the main database's damage.
  if (authority != ContentProvider::AUTHORITY) {
    std::shared_ptr<IContentProvider> main = FindOpen(ContentProvider::AUTHORITY, nullptr);
    std::string main_path;
    // Only STORE_FAULT_DAMAGED is passed on to the trees; another fault of the main database
    // leaves them to answer for themselves. The separate main_path keeps the caller's path
    // unchanged until then.
    if (main && main->GetStoreFault(&main_path) == STORE_FAULT_DAMAGED) {
      if (path != nullptr) *path = main_path;
      return STORE_FAULT_DAMAGED;
    }
  }
  // A closed provider's file is not opened only to be asked: what was found of it stays known.
  std::shared_ptr<IContentProvider> provider;
  {
    // Reads the map directly instead of calling FindOpen, because a closed entry's path is needed
    // too. As a result, asking for a fault does not count as a use.
    RwLockRdAuto lock(&lock_);
    auto it = providers_.find(authority);
    if (it != providers_.end() && !it->second.provider && it->second.open) {
      if (path != nullptr) *path = it->second.path;
      return StoreFaults::Of(it->second.path);
    }
    if (it != providers_.end()) provider = it->second.provider;
  }
  if (!provider) return IContentResolver::GetStoreFault(authority, path);
  return provider->GetStoreFault(path);
}

// The resolver is created on the first call, and C++ guarantees that this happens once even with
// several threads. The pointer stays valid until the program ends and is not the caller's to
// delete.
IContentResolver* GetContentResolver() {
  static ContentResolver s_hInstance;
  return &s_hInstance;
}

}  // namespace qv
