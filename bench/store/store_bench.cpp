// Rows per second of the content store on a tree's File table: batches of new rows and of
// guarded updates through ApplyBatch, pages of 10,000 rows by usn, and single lookups by path.
// Run by hand: store_bench [max rows] (default 1000000).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "core/foundation/os_file.h"
#include "core/foundation/string_format.h"
#include "core/foundation/uuid.h"
#include "core/store/content_framework.h"
#include "core/store/content_resolver.h"
#include "core/store/content_values.h"
#include "core/store/operation_list.h"
#include "core/store/selection.h"
#include "core/store/table_file.h"
#include "core/store/tree_provider.h"

namespace qv {
namespace {

constexpr int kBatchSize = 10000;
constexpr int kPageSize = 10000;
constexpr int kLookups = 10000;

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string PathOf(int i) {
  std::string path;
  StringFormat(&path, "/dir%03d/file%07d.dat", i % 1000, i);
  return path;
}

void FillRow(ContentValues* v, int i, int64_t usn) {
  v->Put(TableFile::COLUMN_TYPE, 1);
  v->Put(TableFile::COLUMN_STATUS, TableFile::STATUS_NORMAL);
  v->Put(TableFile::COLUMN_MTIME, static_cast<int64_t>(1700000000000LL + i));
  v->Put(TableFile::COLUMN_LENGTH, static_cast<int64_t>(i * 17));
  v->Put(TableFile::COLUMN_USN, usn);
  v->Put(TableFile::COLUMN_SHA1, "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  v->Put(TableFile::COLUMN_UNIX_ATTR, 0644);
  v->Put(TableFile::COLUMN_ANDROID_ATTR, 0);
  v->Put(TableFile::COLUMN_WIN_ATTR, 0);
  v->Put(TableFile::COLUMN_LOCAL_VCLOCK, 1);
  const char vclock[8] = {1, 0, 0, 0, 2, 0, 0, 0};
  v->Put(TableFile::COLUMN_REMOTE_VCLOCK, vclock, static_cast<int32_t>(sizeof(vclock)));
  v->Put(TableFile::COLUMN_PATH, PathOf(i));
}

void Report(const char* what, int rows, int n, double seconds) {
  printf("%-34s %9d rows  %8.3f s  %12.0f rows/s\n", what, rows, seconds, rows / seconds);
  (void)n;
}

bool RunSize(const std::string& folder, int n) {
  IContentResolver* resolver = GetContentResolver();
  std::string uuid;
  OsGenUuid(&uuid);
  auto provider = std::make_unique<TreeProvider>(uuid);
  if (provider->OnCreate(folder) != ERR_OK || !resolver->AddProvider(std::move(provider))) {
    fprintf(stderr, "cannot open tree database\n");
    return false;
  }
  const std::string authority = TableFile::GenAuthority(uuid);
  const Uri uri = TableFile::GenUri(uuid);
  printf("-- %d rows\n", n);

  // New rows, upserted (INSERT OR REPLACE on the unique path).
  auto start = Clock::now();
  for (int base = 0; base < n; base += kBatchSize) {
    OperationList list;
    for (int i = base; i < base + kBatchSize && i < n; ++i) {
      InsertOperation* op = list.NewInsert(uri, OP_ON_CONFLICT_REPLACE);
      FillRow(op->GetContentValues(), i, i + 1);
    }
    if (resolver->ApplyBatch(authority, list) != list.GetCount()) {
      fprintf(stderr, "insert batch incomplete\n");
      return false;
    }
  }
  Report("upsert new rows", n, n, Seconds(start));

  // Updates of existing rows, each guarded by its id and the usn it was read with, as the sync
  // engine writes them.
  start = Clock::now();
  for (int base = 0; base < n; base += kBatchSize) {
    OperationList list;
    for (int i = base; i < base + kBatchSize && i < n; ++i) {
      UpdateOperation* op =
          list.NewUpdate(uri, "%s = %d AND %s = %lld", TableFile::COLUMN_ID, i + 1,
                         TableFile::COLUMN_USN, static_cast<long long>(i + 1));
      ContentValues* v = op->GetContentValues();
      v->Put(TableFile::COLUMN_USN, static_cast<int64_t>(n + i + 1));
      v->Put(TableFile::COLUMN_MTIME, static_cast<int64_t>(1800000000000LL + i));
      v->Put(TableFile::COLUMN_LOCAL_VCLOCK, 2);
    }
    if (resolver->ApplyBatch(authority, list) != list.GetCount()) {
      fprintf(stderr, "update batch incomplete\n");
      return false;
    }
  }
  Report("update existing rows (id+usn)", n, n, Seconds(start));

  // Upsert of existing rows through REPLACE.
  start = Clock::now();
  for (int base = 0; base < n; base += kBatchSize) {
    OperationList list;
    for (int i = base; i < base + kBatchSize && i < n; ++i) {
      InsertOperation* op = list.NewInsert(uri, OP_ON_CONFLICT_REPLACE);
      FillRow(op->GetContentValues(), i, 2LL * n + i + 1);
    }
    if (resolver->ApplyBatch(authority, list) != list.GetCount()) {
      fprintf(stderr, "replace batch incomplete\n");
      return false;
    }
  }
  Report("upsert existing rows (replace)", n, n, Seconds(start));

  // Pages of 10,000 rows by usn, as a peer's metadata query reads them.
  const char* columns[] = {TableFile::COLUMN_ID,           TableFile::COLUMN_TYPE,
                           TableFile::COLUMN_STATUS,       TableFile::COLUMN_MTIME,
                           TableFile::COLUMN_LENGTH,       TableFile::COLUMN_USN,
                           TableFile::COLUMN_SHA1,         TableFile::COLUMN_UNIX_ATTR,
                           TableFile::COLUMN_LOCAL_VCLOCK, TableFile::COLUMN_REMOTE_VCLOCK,
                           TableFile::COLUMN_PATH};
  const int column_count = static_cast<int>(sizeof(columns) / sizeof(columns[0]));
  std::string order;
  StringFormat(&order, "%s LIMIT %d", TableFile::COLUMN_USN, kPageSize);
  start = Clock::now();
  int64_t last_usn = 0;
  int read = 0;
  size_t checksum = 0;
  for (;;) {
    Selection after("%s > ?", TableFile::COLUMN_USN);
    after.Put(last_usn);
    int in_page = 0;
    std::unique_ptr<ICursor2> cursor =
        resolver->sQuery(uri, columns, column_count, &after, order.c_str());
    while (cursor->MoveToNext()) {
      last_usn = cursor->GetInt64(5);
      checksum += static_cast<size_t>(cursor->GetBlobSize(9)) + strlen(cursor->GetString(10));
      ++in_page;
    }
    read += in_page;
    if (in_page < kPageSize) break;
  }
  Report("pages of 10,000 by usn", read, n, Seconds(start));

  // Lookups of single rows by path.
  std::mt19937 random(12345);
  std::uniform_int_distribution<int> pick(0, n - 1);
  start = Clock::now();
  int found = 0;
  for (int k = 0; k < kLookups; ++k) {
    Selection by_path("%s = ?", TableFile::COLUMN_PATH);
    by_path.Put(PathOf(pick(random)));
    found += resolver->sQueryInt64(uri, TableFile::COLUMN_USN, -1, by_path) > 0 ? 1 : 0;
  }
  Report("lookups by path", found, n, Seconds(start));
  if (found != kLookups || checksum == 0) fprintf(stderr, "lookups or pages incomplete\n");

  resolver->DelProvider(authority, true);
  return true;
}

}  // namespace
}  // namespace qv

int main(int argc, char** argv) {
  int max_rows = argc > 1 ? atoi(argv[1]) : 1000000;
  char dir_template[] = "/tmp/qv-store-bench-XXXXXX";
  if (mkdtemp(dir_template) == nullptr) return 1;
  const std::string folder = std::string(dir_template) + "/Database";
  if (qv::StartupContentFramework(folder) != qv::ERR_OK) {
    fprintf(stderr, "cannot start the content store in %s\n", folder.c_str());
    return 1;
  }
  int rc = 0;
  for (int n = 10000; n <= max_rows; n *= 10) {
    if (!qv::RunSize(folder, n)) {
      rc = 1;
      break;
    }
  }
  qv::ShutdownContentFramework();
  qv::OsDeleteDirectories(dir_template, true);
  return rc;
}
