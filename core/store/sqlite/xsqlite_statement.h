// One owner for each prepared SQLite statement, and the per-connection cache that lends them out.
#ifndef QV_CORE_STORE_SQLITE_XSQLITE_STATEMENT_H_
#define QV_CORE_STORE_SQLITE_XSQLITE_STATEMENT_H_

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

struct sqlite3;
struct sqlite3_stmt;

namespace qv {

class StatementCache;

// Owns one prepared statement (move-only). When it lets go, a statement lent by a cache goes back
// to that cache (which resets it and clears its bindings); any other is finalised.
//
// Thread contract: used by one thread at a time, the one that holds the connection mutex.
class Statement {
 public:
  Statement() = default;
  // Takes ownership of stmt, finalised when this lets go.
  explicit Statement(sqlite3_stmt* stmt) : stmt_(stmt) {}
  ~Statement() { Close(); }
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  sqlite3_stmt* get() const { return stmt_; }
  explicit operator bool() const { return stmt_ != nullptr; }
  // Lets go now: back to the cache, or finalised.
  void Close();

  // Prepares sql on db without any cache. *rc gets SQLite's code; the statement is empty unless
  // it is SQLITE_OK (an empty text or only a comment gives SQLITE_OK and no statement).
  static Statement Prepare(sqlite3* db, const char* sql, int* rc);

 private:
  friend class StatementCache;
  Statement(sqlite3_stmt* stmt, std::shared_ptr<StatementCache> home)
      : stmt_(stmt), home_(std::move(home)) {}

  sqlite3_stmt* stmt_ = nullptr;
  std::shared_ptr<StatementCache> home_;  // null: not lent by a cache
};

// Prepared statements of one connection, by their SQL text. A statement is lent to one user at a
// time; a second user of the same text while the first still holds it (two cursors of one query
// on one thread) gets a statement of its own, finalised when it comes back. At most capacity
// statements are kept; beyond that the one unused longest is finalised. Statements prepared with
// sqlite3_prepare_v3 re-prepare themselves when the schema changes, so the cache stays valid
// across CREATE, DROP and ALTER on the same connection or another one.
//
// Close finalises every kept statement; a statement still lent out then is finalised when it
// comes back, so closing the connection with sqlite3_close_v2 leaves nothing behind once the
// last cursor is gone.
//
// Thread contract: any thread; mu_ guards every field. Lent statements belong to their borrower.
class StatementCache : public std::enable_shared_from_this<StatementCache> {
 public:
  static constexpr size_t kDefaultCapacity = 64;

  struct Stats {
    uint64_t prepares = 0;  // statements prepared for this cache
    uint64_t reuses = 0;    // loans of a kept statement
    size_t kept = 0;        // statements kept now, lent out or not
  };

  explicit StatementCache(size_t capacity = kDefaultCapacity);
  ~StatementCache();
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;

  // A statement for sql on db: a kept one when it is free, else a new one. *rc gets SQLite's
  // preparation code; the statement is empty unless it is SQLITE_OK. A closed cache prepares
  // statements that are finalised after use.
  Statement Acquire(sqlite3* db, const std::string& sql, int* rc);

  // Finalises every kept statement and keeps none from now on. A connection opened again gets a
  // new cache: statements of the old one may still come back to this one.
  void Close();

  Stats stats() const;

 private:
  friend class Statement;

  struct Entry {
    sqlite3_stmt* stmt = nullptr;
    bool lent = false;
    uint64_t last_use = 0;
  };
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>()(text); }
  };

  // A lent statement comes back.
  void GiveBack(sqlite3_stmt* stmt);
  // Finalises the idle entry unused longest; mu_ held.
  void EvictOne();

  const size_t capacity_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry, TextHash, std::equal_to<>> entries_;  // guarded by mu_
  bool closed_ = false;                                                        // guarded by mu_
  uint64_t clock_ = 0;                                                         // guarded by mu_
  Stats stats_;                                                                // guarded by mu_
};

}  // namespace qv

#endif  // QV_CORE_STORE_SQLITE_XSQLITE_STATEMENT_H_
