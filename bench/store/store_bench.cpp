// Rows per second of the content store on a tree's File table, each figure beside raw SQLite on
// the same schema: batches of new rows and of guarded updates through ApplyBatch, pages of 10,000
// rows by usn, and lookups by path (one by one, and many in one call).
//
// The raw baseline opens its own database file with the store's open flags and the same File
// schema, prepares each statement once and reuses it, and runs one transaction per batch of
// 10,000 rows. Rounds alternate which side runs first; every figure is the median over the
// rounds, and the ratio is the store's speed over raw SQLite's in the same run (1.00: as fast).
//
// Run by hand: store_bench [max rows] [rounds] (defaults 100000 and 5). Sizes run from 10,000
// rows up to max rows by factors of ten.
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_args.h"
#include "core/foundation/base/string_format.h"
#include "core/foundation/base/uuid.h"
#include "core/foundation/os/os_file.h"
#include "core/store/content/content_framework.h"
#include "core/store/content/content_resolver.h"
#include "core/store/content/table_file.h"
#include "core/store/content/tree_provider.h"
#include "core/store/sqlite/content_values.h"
#include "core/store/sqlite/operation_list.h"
#include "core/store/sqlite/selection.h"

namespace qv {
namespace {

// Both sides commit this many rows per batch, so the cost of a commit is spread over equally many
// rows.
constexpr int kBatchSize = 10000;
constexpr int kPageSize = 10000;
// The number of lookups stays the same for every table size, so the lookup steps are rated by this
// count and not by the table's rows.
constexpr int kLookups = 10000;
constexpr const char* kSha1 = "da39a3ee5e6b4b0d3255bfef95601890afd80709";
// Both sides store this same blob and pass its size explicitly, because zero bytes inside it would
// end a C string early.
constexpr char kVclock[8] = {1, 0, 0, 0, 2, 0, 0, 0};

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Sorts its own copy and takes the middle element, the third smallest of five. It needs at least
// one value.
double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The full number in the file name keeps each path unique, which the REPLACE steps rely on, while
// the directory repeats every 1000 rows: 12345 gives /dir345/file0012345.dat.
std::string PathOf(int i) {
  std::string path;
  StringFormat(&path, "/dir%03d/file%07d.dat", i % 1000, i);
  return path;
}

// The same random paths for both sides.
std::vector<std::string> LookupPaths(int n) {
  // The fixed seed makes the separate calls from StoreRound and RawRound return the same list for
  // the same n. Numbers are drawn from 0 to n - 1, so each path exists in the table, and a path
  // may occur more than once.
  std::mt19937 random(12345);
  std::uniform_int_distribution<int> pick(0, n - 1);
  std::vector<std::string> paths;
  paths.reserve(kLookups);
  for (int k = 0; k < kLookups; ++k) paths.push_back(PathOf(pick(random)));
  return paths;
}

// Seconds of one round per measured step, in the order of kSteps.
using RoundTimes = std::vector<double>;

// The order here must match the order in which StoreRound and RawRound push their times, since
// RunSize pairs names and times by index. It also takes index 4 and up to be the lookup steps.
constexpr const char* kSteps[] = {
    "upsert new rows",        "update existing rows (id+usn)", "upsert existing rows (replace)",
    "pages of 10,000 by usn", "lookups by path, one by one",   "lookups by path, batched",
};
constexpr int kStepCount = static_cast<int>(sizeof(kSteps) / sizeof(kSteps[0]));

// Returns false in each case, so a caller can print the reason and fail in one statement.
bool Fail(const char* what) {
  fprintf(stderr, "%s\n", what);
  return false;
}

// ---- the content store ----

void FillRow(ContentValues* v, int i, int64_t usn) {
  // No id is set, so the table assigns one. The values match those RawUpsert binds for the same i,
  // which keeps the two sides comparable.
  v->Put(TableFile::COLUMN_TYPE, 1);
  v->Put(TableFile::COLUMN_STATUS, TableFile::STATUS_NORMAL);
  v->Put(TableFile::COLUMN_MTIME, static_cast<int64_t>(1700000000000LL + i));
  v->Put(TableFile::COLUMN_LENGTH, static_cast<int64_t>(i * 17));
  v->Put(TableFile::COLUMN_USN, usn);
  v->Put(TableFile::COLUMN_SHA1, kSha1);
  v->Put(TableFile::COLUMN_UNIX_ATTR, 0644);
  v->Put(TableFile::COLUMN_ANDROID_ATTR, 0);
  v->Put(TableFile::COLUMN_WIN_ATTR, 0);
  v->Put(TableFile::COLUMN_LOCAL_VCLOCK, 1);
  v->Put(TableFile::COLUMN_REMOTE_VCLOCK, kVclock, static_cast<int32_t>(sizeof(kVclock)));
  v->Put(TableFile::COLUMN_PATH, PathOf(i));
}

// Runs the six steps on a tree database of its own, named by a new uuid, so the first step meets
// an empty table. The steps build on each other: the update needs the ids and usns of the first
// upsert, and the reads expect all n rows. The times are complete only when it returns true.
bool StoreRound(const std::string& folder, int n, RoundTimes* times) {
  IContentResolver* resolver = GetContentResolver();
  std::string uuid;
  OsGenUuid(&uuid);
  // The provider is opened first and then handed over to the resolver, which owns it from there
  // on; later calls reach it through the uri and authority made from the same uuid.
  auto provider = std::make_unique<TreeProvider>(uuid);
  if (provider->OnCreate(folder) != ERR_OK || !resolver->AddProvider(std::move(provider))) {
    return Fail("cannot open tree database");
  }
  const std::string authority = TableFile::GenAuthority(uuid);
  const Uri uri = TableFile::GenUri(uuid);
  times->clear();

  // New rows, upserted (INSERT OR REPLACE on the unique path).
  auto start = Clock::now();
  for (int base = 0; base < n; base += kBatchSize) {
    OperationList list;
    for (int i = base; i < base + kBatchSize && i < n; ++i) {
      InsertOperation* op = list.NewInsert(uri, OP_ON_CONFLICT_REPLACE);
      // Row i gets usn i + 1, so the table holds usns 1 to n after this step, and the guarded
      // update relies on exactly these.
      FillRow(op->GetContentValues(), i, i + 1);
    }
    // A batch counts as done only if the result equals the number of operations, so a partly
    // applied batch ends the run instead of giving a figure for less work.
    if (resolver->ApplyBatch(authority, list) != list.GetCount()) {
      return Fail("insert batch incomplete");
    }
  }
  times->push_back(Seconds(start));

  // Updates of existing rows, each guarded by its id and the usn it was read with, as the stores
  // of rows write them.
  start = Clock::now();
  for (int base = 0; base < n; base += kBatchSize) {
    OperationList list;
    for (int i = base; i < base + kBatchSize && i < n; ++i) {
      // The column names are formatted into the text here, while the two question marks stay for
      // the values, which have to be put in the same order: id, then usn.
      UpdateOperation* op =
          list.NewUpdate(uri, "%s = ? AND %s = ?", TableFile::COLUMN_ID, TableFile::COLUMN_USN);
      // Rows went into an empty table in order, so row i has id i + 1, and the first step gave it
      // the usn i + 1 as well.
      op->GetSelection()->Put(static_cast<int32_t>(i + 1));
      op->GetSelection()->Put(static_cast<int64_t>(i + 1));
      ContentValues* v = op->GetContentValues();
      // The new usns run from n + 1 to 2n, above those in use, so no row takes a usn that another
      // still holds: with n = 10000, row 0 goes from 1 to 10001.
      v->Put(TableFile::COLUMN_USN, static_cast<int64_t>(n + i + 1));
      v->Put(TableFile::COLUMN_MTIME, static_cast<int64_t>(1800000000000LL + i));
      v->Put(TableFile::COLUMN_LOCAL_VCLOCK, 2);
    }
    if (resolver->ApplyBatch(authority, list) != list.GetCount()) {
      return Fail("update batch incomplete");
    }
  }
  times->push_back(Seconds(start));

  // Upsert of existing rows through REPLACE.
  start = Clock::now();
  for (int base = 0; base < n; base += kBatchSize) {
    OperationList list;
    for (int i = base; i < base + kBatchSize && i < n; ++i) {
      InsertOperation* op = list.NewInsert(uri, OP_ON_CONFLICT_REPLACE);
      // Usns move on to 2n + 1 up to 3n. REPLACE deletes the row with the same path and inserts a
      // new one with a new id, so the update that finds rows by id has to come before this step.
      FillRow(op->GetContentValues(), i, 2LL * n + i + 1);
    }
    if (resolver->ApplyBatch(authority, list) != list.GetCount()) {
      return Fail("replace batch incomplete");
    }
  }
  times->push_back(Seconds(start));

  // Pages of 10,000 rows by usn, as a peer's metadata query reads them.
  const char* columns[] = {TableFile::COLUMN_ID,           TableFile::COLUMN_TYPE,
                           TableFile::COLUMN_STATUS,       TableFile::COLUMN_MTIME,
                           TableFile::COLUMN_LENGTH,       TableFile::COLUMN_USN,
                           TableFile::COLUMN_SHA1,         TableFile::COLUMN_UNIX_ATTR,
                           TableFile::COLUMN_LOCAL_VCLOCK, TableFile::COLUMN_REMOTE_VCLOCK,
                           TableFile::COLUMN_PATH};
  // The reads below use positions in this list: 5 is the usn, 9 the remote vclock and 10 the path.
  // A change to the list must move them too.
  const int column_count = static_cast<int>(sizeof(columns) / sizeof(columns[0]));
  std::string order;
  // The limit travels in the order text. Ascending usn order is what lets the last row of a page
  // mark where the next one starts.
  StringFormat(&order, "%s LIMIT %d", TableFile::COLUMN_USN, kPageSize);
  start = Clock::now();
  int64_t last_usn = 0;
  int read = 0;
  size_t checksum = 0;
  // Each page asks for rows past the last usn seen instead of using an offset, so a late page
  // costs no more skipping than an early one. With n = 10000 the first page is full and a second,
  // empty one ends the loop.
  for (;;) {
    Selection after("%s > ?", TableFile::COLUMN_USN);
    after.Put(last_usn);
    int in_page = 0;
    std::unique_ptr<ICursor2> cursor =
        resolver->sQuery(uri, columns, column_count, &after, order.c_str());
    while (cursor->MoveToNext()) {
      last_usn = cursor->GetInt64(5);
      // Touching the blob and the path makes the step pay for fetching them, and the sum is tested
      // afterwards so that the work has a visible result.
      checksum += static_cast<size_t>(cursor->GetBlobSize(9)) + strlen(cursor->GetString(10));
      ++in_page;
    }
    read += in_page;
    if (in_page < kPageSize) break;
  }
  times->push_back(Seconds(start));
  if (read != n || checksum == 0) return Fail("pages incomplete");

  // Lookups of single rows by path, one call each.
  const std::vector<std::string> paths = LookupPaths(n);
  start = Clock::now();
  int found = 0;
  for (const std::string& path : paths) {
    Selection by_path("%s = ?", TableFile::COLUMN_PATH);
    by_path.Put(path);
    // The default of -1 stands for a path without a row. Stored usns start at 1, so a result above
    // zero means the row was found.
    found += resolver->sQueryInt64(uri, TableFile::COLUMN_USN, -1, by_path) > 0 ? 1 : 0;
  }
  times->push_back(Seconds(start));
  if (found != kLookups) return Fail("lookups incomplete");

  // The same lookups in one call.
  start = Clock::now();
  found = 0;
  const char* usn_column[] = {TableFile::COLUMN_USN};
  // The callback counts rows, and the total is compared with kLookups, which includes repeated
  // paths. A path listed twice therefore has to be reported twice.
  resolver->sQueryEach(uri, usn_column, 1, TableFile::COLUMN_PATH, paths,
                       [&found](size_t, ICursor2* cursor) {
                         if (cursor->GetInt64(0) > 0) ++found;
                       });
  times->push_back(Seconds(start));
  if (found != kLookups) return Fail("batched lookups incomplete");

  // Takes this round's tree out of the resolver again; the next round adds one under a new uuid.
  resolver->DelProvider(authority, true);
  return true;
}

// ---- raw SQLite ----

// One prepared statement, finalised at the end of its scope.
struct RawStatement {
  // Null after a failed prepare, which callers test before the first bind.
  sqlite3_stmt* stmt = nullptr;
  RawStatement(sqlite3* db, const char* sql) {
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) stmt = nullptr;
  }
  // Finalising a null statement does nothing, so a failed prepare needs no special case here.
  ~RawStatement() { sqlite3_finalize(stmt); }
  // A copy would finalise the same statement twice.
  RawStatement(const RawStatement&) = delete;
  RawStatement& operator=(const RawStatement&) = delete;
};

bool RawExec(sqlite3* db, const char* sql) {
  return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// Writes rows 0 to n - 1 with usns from usn_base on. A base of 1 gives the usns of the store's
// first step, and 2n + 1 those of its replace step.
bool RawUpsert(sqlite3* db, int n, int64_t usn_base) {
  RawStatement insert(db,
                      "INSERT OR REPLACE INTO File (type, status, mtime, length, usn, sha1, "
                      "unix_attr, android_attr, win_attr, local_vclock, remote_vclock, path) "
                      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?);");
  if (insert.stmt == nullptr) return false;
  for (int base = 0; base < n; base += kBatchSize) {
    if (!RawExec(db, "BEGIN TRANSACTION;")) return false;
    for (int i = base; i < base + kBatchSize && i < n; ++i) {
      sqlite3_stmt* s = insert.stmt;
      const std::string path = PathOf(i);
      sqlite3_bind_int(s, 1, 1);
      sqlite3_bind_int(s, 2, TableFile::STATUS_NORMAL);
      sqlite3_bind_int64(s, 3, 1700000000000LL + i);
      sqlite3_bind_int64(s, 4, static_cast<int64_t>(i * 17));
      sqlite3_bind_int64(s, 5, usn_base + i);
      sqlite3_bind_text(s, 6, kSha1, -1, SQLITE_STATIC);
      sqlite3_bind_int(s, 7, 0644);
      sqlite3_bind_int(s, 8, 0);
      sqlite3_bind_int(s, 9, 0);
      sqlite3_bind_int(s, 10, 1);
      sqlite3_bind_blob(s, 11, kVclock, sizeof(kVclock), SQLITE_STATIC);
      // SQLITE_STATIC means SQLite keeps the pointer and makes no copy. The path outlives the step
      // below, and the next row binds its own path before it steps again.
      sqlite3_bind_text(s, 12, path.c_str(), -1, SQLITE_STATIC);
      if (sqlite3_step(s) != SQLITE_DONE) return false;
      // A statement that has been stepped must be reset before new values can be bound to it.
      sqlite3_reset(s);
    }
    if (!RawExec(db, "COMMIT;")) return false;
  }
  return true;
}

// Mirrors StoreRound step by step. After a failure, ok skips the remaining work but a time is
// still pushed for each step, and control runs on to the one place that closes and removes the
// database.
bool RawRound(const std::string& folder, int n, RoundTimes* times) {
  const std::string file = folder + "/raw-baseline.db";
  // A file left from before would bring old rows, and the update below counts on ids that start at
  // 1. That there is usually nothing to remove does not matter.
  unlink(file.c_str());
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                      nullptr) != SQLITE_OK) {
    // SQLite can hand out a connection even when opening fails, so it is closed here too; closing
    // null does nothing.
    sqlite3_close_v2(db);
    return Fail("cannot open raw database");
  }
  bool ok = RawExec(db, TableFile::CREATE_TABLE) && RawExec(db, TableFile::CREATE_USN_INDEX);
  times->clear();

  auto start = Clock::now();
  ok = ok && RawUpsert(db, n, 1);
  times->push_back(Seconds(start));

  start = Clock::now();
  if (ok) {
    // Declared inside the timed block, so the single prepare is part of the figure, and the
    // statement is finalised when the block ends.
    RawStatement update(db,
                        "UPDATE File SET usn = ?, mtime = ?, local_vclock = ? "
                        "WHERE id = ? AND usn = ?;");
    ok = update.stmt != nullptr;
    for (int base = 0; ok && base < n; base += kBatchSize) {
      ok = RawExec(db, "BEGIN TRANSACTION;");
      for (int i = base; ok && i < base + kBatchSize && i < n; ++i) {
        sqlite3_bind_int64(update.stmt, 1, n + i + 1);
        sqlite3_bind_int64(update.stmt, 2, 1800000000000LL + i);
        sqlite3_bind_int(update.stmt, 3, 2);
        sqlite3_bind_int(update.stmt, 4, i + 1);
        sqlite3_bind_int64(update.stmt, 5, i + 1);
        // An UPDATE that matches no row also ends with SQLITE_DONE, so the change count is what
        // proves that the id and usn guard matched exactly one row.
        ok = sqlite3_step(update.stmt) == SQLITE_DONE && sqlite3_changes(db) == 1;
        sqlite3_reset(update.stmt);
      }
      ok = ok && RawExec(db, "COMMIT;");
    }
  }
  times->push_back(Seconds(start));

  start = Clock::now();
  ok = ok && RawUpsert(db, n, 2LL * n + 1);
  times->push_back(Seconds(start));

  start = Clock::now();
  if (ok) {
    std::string sql;
    StringFormat(&sql,
                 "SELECT id, type, status, mtime, length, usn, sha1, unix_attr, local_vclock, "
                 "remote_vclock, path FROM File WHERE usn > ? ORDER BY usn LIMIT %d",
                 kPageSize);
    RawStatement page(db, sql.c_str());
    ok = page.stmt != nullptr;
    int64_t last_usn = 0;
    int read = 0;
    size_t checksum = 0;
    while (ok) {
      // The statement is prepared once and only this bound value moves it to the next page. The
      // columns are in the store query's order, so 5, 9 and 10 mean the same here.
      sqlite3_bind_int64(page.stmt, 1, last_usn);
      int in_page = 0;
      while (sqlite3_step(page.stmt) == SQLITE_ROW) {
        last_usn = sqlite3_column_int64(page.stmt, 5);
        checksum += static_cast<size_t>(sqlite3_column_bytes(page.stmt, 9)) +
                    strlen(reinterpret_cast<const char*>(sqlite3_column_text(page.stmt, 10)));
        ++in_page;
      }
      sqlite3_reset(page.stmt);
      read += in_page;
      if (in_page < kPageSize) break;
    }
    ok = ok && read == n && checksum != 0;
  }
  times->push_back(Seconds(start));

  const std::vector<std::string> paths = LookupPaths(n);
  // Both variants run the same statement per path. The batched one wraps them in a single
  // transaction, so SQLite takes its read lock once and not for each lookup.
  auto lookups = [&](bool batched) {
    RawStatement by_path(db, "SELECT usn FROM File WHERE path = ?");
    if (by_path.stmt == nullptr) return false;
    if (batched && !RawExec(db, "BEGIN TRANSACTION;")) return false;
    int found = 0;
    for (const std::string& path : paths) {
      sqlite3_bind_text(by_path.stmt, 1, path.c_str(), -1, SQLITE_STATIC);
      if (sqlite3_step(by_path.stmt) == SQLITE_ROW && sqlite3_column_int64(by_path.stmt, 0) > 0) {
        ++found;
      }
      sqlite3_reset(by_path.stmt);
    }
    if (batched && !RawExec(db, "COMMIT;")) return false;
    return found == kLookups;
  };
  start = Clock::now();
  ok = ok && lookups(false);
  times->push_back(Seconds(start));
  start = Clock::now();
  ok = ok && lookups(true);
  times->push_back(Seconds(start));

  // By now each statement has been finalised by the end of its scope, so the connection closes
  // fully before the file is removed.
  sqlite3_close_v2(db);
  unlink(file.c_str());
  // The message is printed only when ok is false, and Fail then supplies the false result.
  return ok || Fail("raw baseline failed");
}

// Collects the times per step over the rounds and prints a table only if all rounds succeed.
bool RunSize(const std::string& folder, int n, int rounds) {
  std::vector<std::vector<double>> store(kStepCount), raw(kStepCount);
  for (int round = 0; round < rounds; ++round) {
    RoundTimes store_times, raw_times;
    // Even rounds start with the store and odd ones with raw SQLite, so an advantage from running
    // second does not always go to the same side. Five rounds start with the store three times.
    const bool store_first = round % 2 == 0;
    if (store_first && !StoreRound(folder, n, &store_times)) return false;
    if (!RawRound(folder, n, &raw_times)) return false;
    if (!store_first && !StoreRound(folder, n, &store_times)) return false;
    for (int s = 0; s < kStepCount; ++s) {
      store[s].push_back(store_times[s]);
      raw[s].push_back(raw_times[s]);
    }
  }
  printf("-- %d rows, median of %d rounds\n", n, rounds);
  printf("%-32s %9s %10s %12s %10s %12s %7s\n", "step", "rows", "store s", "store rows/s", "raw s",
         "raw rows/s", "ratio");
  for (int s = 0; s < kStepCount; ++s) {
    // Steps 4 and 5 are the lookups, which handle kLookups paths whatever n is; the others handle
    // n rows.
    const int rows = s >= 4 ? kLookups : n;
    const double store_s = Median(store[s]);
    const double raw_s = Median(raw[s]);
    // The ratio of speeds is the inverse ratio of the times: 0.200 s for the store against 0.150 s
    // for raw SQLite prints 0.75x.
    printf("%-32s %9d %10.3f %12.0f %10.3f %12.0f %6.2fx\n", kSteps[s], rows, store_s,
           rows / store_s, raw_s, rows / raw_s, raw_s / store_s);
  }
  return true;
}

}  // namespace
}  // namespace qv

int main(int argc, char** argv) {
  int max_rows = 100000;
  int rounds = 5;
  const int exit_code = qv::bench::ReadCounts(
      argc, argv,
      "usage: store_bench [max rows] [rounds]\n"
      "Rows per second of the content store on a tree's File table beside raw SQLite, for 10,000\n"
      "rows up to max rows (default 100000) by factors of ten; each figure is the median over the\n"
      "rounds (default 5).\n",
      {&max_rows, &rounds});
  if (exit_code >= 0) return exit_code;
  char dir_template[] = "/tmp/qv-store-bench-XXXXXX";
  if (mkdtemp(dir_template) == nullptr) return 1;
  const std::string folder = std::string(dir_template) + "/Database";
  if (qv::StartupContentFramework(folder) != qv::ERR_OK) {
    fprintf(stderr, "cannot start the content store in %s\n", folder.c_str());
    return 1;
  }
  double load[3] = {0, 0, 0};
  // getloadavg returns how many values it filled in, so the line is printed only when all three
  // are there. Load from other processes can explain odd figures.
  if (getloadavg(load, 3) == 3) {
    printf("load average at start: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  }
  printf("SQLite %s\n", sqlite3_libversion());
  int rc = 0;
  // A maximum of 50000 runs just the 10,000-row size, and one below 10000 runs none and still
  // returns 0.
  for (int n = 10000; n <= max_rows; n *= 10) {
    if (!qv::RunSize(folder, n, rounds)) {
      rc = 1;
      break;
    }
  }
  if (getloadavg(load, 3) == 3) {
    printf("load average at end: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  }
  // Reached after a failed size as well, since the loop breaks instead of returning. The store
  // stops before its files are deleted.
  qv::ShutdownContentFramework();
  qv::OsDeleteDirectories(dir_template, true);
  return rc;
}
