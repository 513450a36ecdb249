// One Find page as the outer worker reads it (ReadFindPage: chunks of the tree's file table in
// usn order, filtered by the favourites) for three trees: 10,000 kept rows; 10^5 rows outside the
// favourites ahead of 10,000 kept rows; 10^6 of them ahead of 10,000 kept rows. Prints the
// milliseconds (median over the rounds), the answer's size, and the time as a share of the 5 s
// that a peer waits for one page. Run by hand: find_page_bench [rounds] (default 5).
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_args.h"
#include "core/foundation/account/config.h"
#include "core/foundation/base/uuid.h"
#include "core/foundation/os/os_file.h"
#include "core/service/outer_file_handlers.h"
#include "core/service/peer_messages.h"
#include "core/store/content/content_framework.h"
#include "core/store/content/content_resolver.h"
#include "core/store/content/table_file.h"
#include "core/store/content/table_sync.h"
#include "core/store/models/sync_list.h"
#include "core/store/models/tree.h"
#include "core/store/models/tree_watch_hooks.h"
#include "core/store/sqlite/content_values.h"

namespace qv {
namespace {

using Clock = std::chrono::steady_clock;
// Every page read must hold exactly this many rows, or the run stops with an error.
constexpr int kKept = 10000;
// Divides the median for the last column: 250 ms prints as 0.050.
constexpr double kPageDeadlineMs = 5000.0;

// Trees are made without a file-event monitor.
class NoWatch : public ITreeWatchHooks {
 public:
  // Answers success without doing anything, so code that checks the result carries on as if the
  // folder were watched.
  err_t AddWatchDir(const std::string&) override { return ERR_OK; }
  err_t DelWatchDir(const std::string&) override { return ERR_OK; }
  void AbortInit() override {}
  void AbortClear() override {}
};

// Sorts its own copy. Five rounds give index 2, the middle value; there must be at least one.
double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Returns what Insert answers; Run goes on only when that is above 0.
int InsertSync() {
  std::string uuid;
  OsGenUuid(&uuid);
  ContentValues v;
  v.Put(TableSync::COLUMN_UUID, uuid);
  v.Put(TableSync::COLUMN_NAME, "bench");
  v.Put(TableSync::COLUMN_LAST_SYNC, TableSync::LAST_SYNC_NONE);
  v.Put(TableSync::COLUMN_TYPE, TableSync::TYPE_NORMAL);
  v.Put(TableSync::COLUMN_STATUS, TableSync::STATUS_NORMAL);
  v.Put(TableSync::COLUMN_DEVICE_ID, static_cast<int32_t>(0));
  v.Put(TableSync::COLUMN_PERM, TableSync::PERM_RDWR);
  return GetContentResolver()->Insert(TableSync::URI, v, OP_ON_CONFLICT_NONE);
}

// Rows path_prefix + i with usns from first_usn on, in batches of one transaction each.
bool InsertRows(const std::string& tree_uuid, const std::string& prefix, int count,
                int64_t first_usn) {
  constexpr int kBatch = 10000;
  // A count of 25,000 makes batches of 10,000, 10,000 and 5,000. A count of 0 skips the loop and
  // succeeds, which the first tree relies on, as it has no rows outside the favourites.
  for (int done = 0; done < count; done += kBatch) {
    const int n = std::min(kBatch, count - done);
    // rows owns the values and pointers is the plain array that BulkInsert takes. Both live until
    // the end of the batch, so the pointers stay valid during the call.
    std::vector<std::unique_ptr<ContentValues>> rows;
    std::vector<const ContentValues*> pointers;
    for (int i = 0; i < n; ++i) {
      auto v = std::make_unique<ContentValues>();
      v->Put(TableFile::COLUMN_TYPE, static_cast<int32_t>(1));
      v->Put(TableFile::COLUMN_STATUS, TableFile::STATUS_NORMAL);
      v->Put(TableFile::COLUMN_MTIME, static_cast<int64_t>(1700000000));
      v->Put(TableFile::COLUMN_LENGTH, static_cast<int64_t>(4096));
      // Usns run on without a gap across batches: with first_usn 1, row 5 of the second batch gets
      // 1 + 10,000 + 5 = 10,006. Only the usn and the path differ between the rows of one call.
      v->Put(TableFile::COLUMN_USN, first_usn + done + i);
      v->Put(TableFile::COLUMN_SHA1, "da39a3ee5e6b4b0d3255bfef95601890afd80709");
      v->Put(TableFile::COLUMN_UNIX_ATTR, static_cast<int32_t>(0644));
      v->Put(TableFile::COLUMN_ANDROID_ATTR, static_cast<int32_t>(0));
      v->Put(TableFile::COLUMN_WIN_ATTR, static_cast<int32_t>(0));
      v->Put(TableFile::COLUMN_LOCAL_VCLOCK, static_cast<int32_t>(3));
      const int32_t counters[2] = {1, 2};
      // Stored as raw bytes, so the length is given in bytes: 8 for the two counters.
      v->Put(TableFile::COLUMN_REMOTE_VCLOCK, counters, static_cast<int32_t>(sizeof(counters)));
      v->Put(TableFile::COLUMN_PATH, prefix + std::to_string(done + i));
      // The pointer is taken before the move; moving a unique_ptr does not move the object, so the
      // address still holds.
      pointers.push_back(v.get());
      rows.push_back(std::move(v));
    }
    // A batch that inserts fewer rows than asked ends the fill with false; the batches before it
    // stay.
    if (GetContentResolver()->BulkInsert(TableFile::GenUri(tree_uuid), pointers.data(), n,
                                         OP_ON_CONFLICT_NONE) != n) {
      return false;
    }
  }
  return true;
}

int Run(int rounds) {
  char dir_template[] = "/tmp/find-page-bench-XXXXXX";
  if (mkdtemp(dir_template) == nullptr) return 1;
  const std::string home = dir_template;
  // Set before the database folder is asked for below, so that the store opens under the temporary
  // folder.
  Config::SetHomeDir(home.c_str());
  // Static, because only its address is registered and nothing here takes it back: the object has
  // to outlive this function. It is registered before the first tree is made.
  static NoWatch no_watch;
  RegisterTreeWatchHooks(&no_watch);
  if (StartupContentFramework(Config::database_dir()) != ERR_OK) {
    fprintf(stderr, "cannot open the store\n");
    return 1;
  }
  // All three trees share one store, each with its own sync, root folder and file table.
  const int outside_counts[] = {0, 100000, 1000000};
  printf("%-28s %10s %12s %10s\n", "page", "ms", "bytes", "of 5 s");
  for (int outside : outside_counts) {
    const int sync = InsertSync();
    const std::string root = home + "/tree" + std::to_string(outside);
    SyncTree tree;
    // The root folder is made only when the sync row is in, and the tree only when both worked;
    // otherwise rc becomes ERR_GENERAL and the favourite below is skipped.
    err_t rc =
        sync > 0 && OsCreateDirectory(root, false) == 0 ? tree.Create(sync, root) : ERR_GENERAL;
    // "/fav" is the only favourite, so the rows under "/out/" are the ones the filter drops.
    if (rc == ERR_OK) rc = SyncList::Insert(tree.id(), "/fav");
    if (rc != ERR_OK) {
      fprintf(stderr, "cannot make the tree: %s\n", quorvel_strerror(rc));
      return 1;
    }
    // The outside rows take the lower usns. With 100,000 of them, they hold 1 to 100,000 and the
    // kept rows 100,001 to 110,000, so a read in usn order has to pass them all before it meets a
    // kept row.
    if (!InsertRows(tree.uuid(), "/out/", outside, 1) ||
        !InsertRows(tree.uuid(), "/fav/", kKept, outside + 1)) {
      fprintf(stderr, "cannot fill the tree\n");
      return 1;
    }
    std::vector<double> ms;
    size_t bytes = 0;
    for (int r = 0; r < rounds; ++r) {
      // A new response for each round, so no rows from the last page are counted again.
      FindResponse response;
      MsgRemoteMeta* meta = response.mutable_msg()->mutable_remote_meta();
      // The uuids go in before the clock starts, and their number, 3, is passed to ReadFindPage.
      for (int i = 0; i < 3; ++i) meta->add_uuids(tree.uuid());
      const Clock::time_point start = Clock::now();
      ReadFindPage(tree.uuid(), tree.id(), 0, kFindPageMax, meta->uuids_size(), meta);
      // Working out the answer's size falls inside the timed span, as the clock is read on the
      // next line.
      bytes = response.msg().ByteSizeLong();
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      // A page with any other number of rows would make its time meaningless for the comparison,
      // so the run ends here.
      if (meta->stats_size() != kKept) {
        fprintf(stderr, "page holds %d rows\n", meta->stats_size());
        return 1;
      }
    }
    const double median = Median(ms);
    char name[64];
    snprintf(name, sizeof(name), "%d kept behind %d", kKept, outside);
    // The size is that of the last round. A median of 40 ms prints 0.008 in the last column.
    printf("%-28s %10.1f %12zu %10.3f\n", name, median, bytes, median / kPageDeadlineMs);
  }
  (void)OsDeleteDirectories(home, true);
  return 0;
}

}  // namespace
}  // namespace qv

int main(int argc, char** argv) {
  int rounds = 5;
  // Writes the count through the pointer. An answer of 0 or more is the program's exit code; a
  // negative one means to go on with the run.
  const int exit_code = qv::bench::ReadCounts(
      argc, argv,
      "usage: find_page_bench [rounds]\n"
      "One Find page of 10,000 kept rows, alone and behind 10^5 and 10^6 rows outside the\n"
      "favourites: milliseconds (median over the rounds, default 5), the answer's size and the\n"
      "share of the 5 s a peer waits for a page.\n",
      {&rounds});
  if (exit_code >= 0) return exit_code;
  return qv::Run(rounds);
}
