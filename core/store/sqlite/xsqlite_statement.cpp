#include "core/store/sqlite/xsqlite_statement.h"

#include <sqlite3.h>

#include <utility>
#include <vector>

namespace qv {

// Statement

Statement::Statement(Statement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)), home_(std::move(other.home_)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    Close();
    stmt_ = std::exchange(other.stmt_, nullptr);
    home_ = std::move(other.home_);
  }
  return *this;
}

void Statement::Close() {
  if (stmt_ == nullptr) return;
  sqlite3_stmt* stmt = std::exchange(stmt_, nullptr);
  if (home_ != nullptr) {
    std::shared_ptr<StatementCache> home = std::move(home_);
    home->GiveBack(stmt);
  } else {
    sqlite3_finalize(stmt);
  }
}

Statement Statement::Prepare(sqlite3* db, const char* sql, int* rc) {
  sqlite3_stmt* stmt = nullptr;
  *rc = sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
  Statement out(stmt);
  if (*rc != SQLITE_OK) out.Close();
  return out;
}

// StatementCache

StatementCache::StatementCache(size_t capacity) : capacity_(capacity) {}

StatementCache::~StatementCache() { Close(); }

Statement StatementCache::Acquire(sqlite3* db, const std::string& sql, int* rc) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = entries_.find(std::string_view(sql));
    if (it != entries_.end() && !it->second.lent) {
      it->second.lent = true;
      it->second.last_use = ++clock_;
      ++stats_.reuses;
      *rc = SQLITE_OK;
      return Statement(it->second.stmt, shared_from_this());
    }
  }
  // SQLite is never called under mu_: a borrower gives back while it holds the connection
  // mutex, and SQLite takes that mutex inside every call on the connection.
  sqlite3_stmt* stmt = nullptr;
  *rc = sqlite3_prepare_v3(db, sql.c_str(), static_cast<int>(sql.size()) + 1,
                           SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  if (*rc != SQLITE_OK || stmt == nullptr) {
    sqlite3_finalize(stmt);
    return Statement();
  }
  std::vector<sqlite3_stmt*> evicted;
  bool kept = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    ++stats_.prepares;
    // A text already kept is lent out (a second cursor of the same query): this one is not kept.
    if (!closed_ && capacity_ > 0 && entries_.find(std::string_view(sql)) == entries_.end()) {
      while (entries_.size() >= capacity_) {
        auto victim = entries_.end();
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
          if (!it->second.lent &&
              (victim == entries_.end() || it->second.last_use < victim->second.last_use)) {
            victim = it;
          }
        }
        if (victim == entries_.end()) break;
        evicted.push_back(victim->second.stmt);
        entries_.erase(victim);
      }
      if (entries_.size() < capacity_) {
        Entry& entry = entries_[sql];
        entry.stmt = stmt;
        entry.lent = true;
        entry.last_use = ++clock_;
        kept = true;
      }
    }
  }
  for (sqlite3_stmt* old : evicted) sqlite3_finalize(old);
  if (!kept) return Statement(stmt);
  return Statement(stmt, shared_from_this());
}

void StatementCache::GiveBack(sqlite3_stmt* stmt) {
  // The borrower's work ends here: its read or write lock on the file goes with the reset, and
  // its bound texts and blobs, which SQLite did not copy, are forgotten.
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  bool keep = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    const char* sql = sqlite3_sql(stmt);
    auto it = sql == nullptr ? entries_.end() : entries_.find(std::string_view(sql));
    if (it != entries_.end() && it->second.stmt == stmt) {
      if (closed_) {
        entries_.erase(it);
      } else {
        it->second.lent = false;
        keep = true;
      }
    }
  }
  if (!keep) sqlite3_finalize(stmt);
}

void StatementCache::Close() {
  std::vector<sqlite3_stmt*> idle;
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (it->second.lent) {
        ++it;  // finalised when it comes back
      } else {
        idle.push_back(it->second.stmt);
        it = entries_.erase(it);
      }
    }
  }
  for (sqlite3_stmt* stmt : idle) sqlite3_finalize(stmt);
}

StatementCache::Stats StatementCache::stats() const {
  std::lock_guard<std::mutex> lock(mu_);
  Stats out = stats_;
  out.kept = entries_.size();
  return out;
}

}  // namespace qv
