// One decision pass of a tree pair (SyncUpdater::Update, no peer) over two File tables of 100,000
// rows, once with equal tables and once with 1 % of the rows changed on the remote side, against
// reading both tables in path order through the same cursors and the same row reads. Also the
// peak resident memory that the pass adds, per row it keeps for its decisions.
// Run by hand: decide_bench [rounds] (default 5); times are medians over the rounds.
#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_args.h"
#include "core/foundation/base/string_format.h"
#include "core/foundation/os/os_file.h"
#include "core/foundation/os/sha1.h"
#include "core/store/content/content_framework.h"
#include "core/store/content/content_resolver.h"
#include "core/store/content/table_file.h"
#include "core/store/content/table_sync.h"
#include "core/store/content/table_tree.h"
#include "core/store/content/tree_provider.h"
#include "core/store/models/sync_list.h"
#include "core/store/sqlite/content_values.h"
#include "core/store/sqlite/cursor.h"
#include "core/sync/sync_file.h"
#include "core/sync/sync_file_task.h"
#include "core/sync/sync_updater.h"
#include "core/sync/tree_change_observer.h"
#include "core/syncbase/file_stat.h"

namespace qv {
namespace {

// Sets up one content store in a temporary folder, with two syncs that each join a local tree to a
// remote one, and measures all rounds on those same tables. Run drives the order: start the store,
// insert the syncs and trees, fill the File tables, register the pairs, then measure, print and
// tear down. Each round first merges both pairs with ReadBoth as the baseline, then makes one Pass
// per pair with a fresh updater. The helpers hand no store object around: they reach it through
// GetContentResolver, so nothing here works before StartupContentFramework or after
// ShutdownContentFramework.
constexpr int kRows = 100000;
// Owner of trees 2 and 4; the local trees 1 and 3 are inserted with device 0.
constexpr int kRemoteDevice = 5;

using Clock = std::chrono::steady_clock;

double Ms(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Takes the values by copy, so sorting leaves the caller's order alone. They must not be empty,
// which holds because ReadCounts refuses fewer than one round. An even count gives the upper of
// the two middle values: 10, 20, 30, 40 gives 30.
double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// VmRSS or VmHWM of this process in KiB.
long ProcStatusKb(const char* key) {
  FILE* f = fopen("/proc/self/status", "r");
  if (f == nullptr) return -1;
  char line[256];
  long kb = -1;
  size_t n = strlen(key);
  while (fgets(line, sizeof(line), f) != nullptr) {
    // The key is passed with its colon, so line + n + 1 lands just past the separator after it;
    // atol skips the padding and stops at the unit. The result stays -1 when no line matches.
    if (strncmp(line, key, n) == 0) kb = atol(line + n + 1);
  }
  fclose(f);
  return kb;
}

// Resets the peak resident set to the current one.
void ResetPeakRss() {
  FILE* f = fopen("/proc/self/clear_refs", "w");
  if (f == nullptr) return;
  // On Linux, writing 5 to clear_refs lowers VmHWM to the present resident size. Without it the
  // mark would still hold the peak of the set-up or of an earlier pass.
  fputs("5", f);
  fclose(f);
}

// Pads n to twelve digits, so 1 gives 00000000-0000-4000-8000-000000000001. Trees use their id and
// syncs use 1000 plus theirs, which keeps the two ranges apart.
std::string Uuid(int n) {
  std::string out;
  StringFormat(&out, "00000000-0000-4000-8000-%012d", n);
  return out;
}

bool Insert(const Uri& uri, const ContentValues& values) {
  return GetContentResolver()->InsertEx(uri, values, OP_ON_CONFLICT_NONE).ok;
}

bool InsertSync(int id) {
  ContentValues v;
  v.Put(TableSync::COLUMN_ID, static_cast<int32_t>(id));
  v.Put(TableSync::COLUMN_UUID, Uuid(1000 + id));
  v.Put(TableSync::COLUMN_NAME, "bench");
  v.Put(TableSync::COLUMN_LAST_SYNC, TableSync::LAST_SYNC_NONE);
  v.Put(TableSync::COLUMN_TYPE, TableSync::TYPE_NORMAL);
  v.Put(TableSync::COLUMN_STATUS, TableSync::STATUS_NORMAL);
  v.Put(TableSync::COLUMN_PERM, TableSync::PERM_RDWR);
  return Insert(TableSync::URI, v);
}

bool InsertTree(int id, int sync_id, int device_id, const std::string& root,
                const std::string& db_dir) {
  // The tree's provider is created and handed to the resolver before its row is inserted and
  // before Fill writes to the File table addressed by the same uuid. The resolver owns the
  // provider after the move.
  auto provider = std::make_unique<TreeProvider>(Uuid(id));
  if (provider->OnCreate(db_dir) != ERR_OK ||
      !GetContentResolver()->AddProvider(std::move(provider))) {
    return false;
  }
  ContentValues v;
  v.Put(TableTree::COLUMN_ID, static_cast<int32_t>(id));
  v.Put(TableTree::COLUMN_UUID, Uuid(id));
  v.Put(TableTree::COLUMN_ROOT, root);
  v.Put(TableTree::COLUMN_DEVICE_ID, static_cast<int32_t>(device_id));
  v.Put(TableTree::COLUMN_SYNC_ID, static_cast<int32_t>(sync_id));
  v.Put(TableTree::COLUMN_STATUS, TableTree::STATUS_NORMAL);
  v.Put(TableTree::COLUMN_LAST_FIND, TableTree::LAST_FIND_NONE);
  return Insert(TableTree::URI, v);
}

// Fills a File table with kRows files; every changed_every-th row (0: none) gets a newer remote
// counter and other content.
bool Fill(int tree_id, int changed_every) {
  std::vector<std::unique_ptr<ContentValues>> rows;
  std::vector<const ContentValues*> pointers;
  rows.reserve(kRows);
  for (int i = 0; i < kRows; ++i) {
    // With changed_every at 100, rows 0, 100, 200 and so on are changed, 1,000 of the 100,000.
    // They differ from the other table's row only in sha1 and in the second clock entry (2 instead
    // of 1); path, mtime and length stay equal.
    bool changed = changed_every > 0 && i % changed_every == 0;
    FileStat row;
    // Adding 100000 keeps every file number six digits wide, so within a folder string order is
    // number order. Row 12345 becomes /dir12/file112345.
    row.path = "/dir" + std::to_string(i / 1000) + "/file" + std::to_string(100000 + i);
    row.mtime = 1600000000000 + i;
    row.length = 1000 + i % 97;
    Sha1Hex(row.path + (changed ? "changed" : ""), &row.sha1);
    row.unix_attr = 0644;
    row.android_attr = 0644;
    row.vclock = VectorClock(std::vector<int32_t>{1, changed ? 2 : 1});
    auto values = std::make_unique<ContentValues>();
    sync_file_values::PutContentColumns(values.get(), row);
    sync_file_values::PutVclock(values.get(), row.vclock);
    values->Put(TableFile::COLUMN_USN, static_cast<int64_t>(i + 1));
    values->Put(TableFile::COLUMN_PATH, row.path);
    // The pointers borrow from rows, which must outlive BulkInsert. Moving the unique_ptr
    // afterwards does not move the object it points to.
    pointers.push_back(values.get());
    rows.push_back(std::move(values));
  }
  return GetContentResolver()->BulkInsert(TableFile::GenUri(Uuid(tree_id)), pointers.data(), kRows,
                                          OP_ON_CONFLICT_NONE) == kRows;
}

// The baseline: both tables read in path order through the same cursors and row reads as the
// pass uses, merged by path, with no decision made.
int64_t ReadBoth(int local_id, int remote_id, const std::vector<int32_t>& index_map) {
  auto open = [](int id) {
    return GetContentResolver()->sQuery(
        TableFile::GenUri(Uuid(id)), FileStat::file_projs_with_remote_vclock,
        FileStat::file_projs_with_remote_vclock_len, nullptr, TableFile::COLUMN_PATH);
  };
  std::unique_ptr<ICursor2> local = open(local_id);
  std::unique_ptr<ICursor2> remote = open(remote_id);
  FileStat l;
  FileStat r;
  bool has_l = local->MoveToNext();
  bool has_r = remote->MoveToNext();
  if (has_l) l = FileStat(local.get(), true);
  if (has_r) r = FileStat(remote.get(), true, index_map, 2);
  int64_t rows = 0;
  while (has_l || has_r) {
    // An exhausted side yields to the other; otherwise the smaller path goes first. Equal paths
    // give 0 and advance both cursors, so two equal tables take 100,000 turns and count 200,000
    // rows. The order is fixed before either row is overwritten, so the second test still judges
    // the pair that was compared.
    int order = !has_l ? -1 : !has_r ? 1 : strcmp(r.path.c_str(), l.path.c_str());
    if (order <= 0) {
      ++rows;
      has_r = remote->MoveToNext();
      if (has_r) r = FileStat(remote.get(), true, index_map, 2);
    }
    if (order >= 0) {
      ++rows;
      has_l = local->MoveToNext();
      if (has_l) l = FileStat(local.get(), true);
    }
  }
  return rows;
}

struct PassResult {
  double ms;
  long peak_growth_kb;
  int64_t heap_growth;  // heap bytes in use after the pass, while its task and rows live
  size_t kept;
  int decisions;
};

PassResult Pass(int local_id, int remote_id) {
  SyncUpdater updater(local_id, remote_id);
  if (!updater.Initialize()) {
    fprintf(stderr, "Initialize failed\n");
    exit(1);
  }
  // Free heap goes back to the system first, so what the pass takes shows in the peak.
  malloc_trim(0);
  // The starting values are taken after Initialize and the trim, so the updater's own set-up
  // counts neither as time nor as growth.
  int64_t heap_before = static_cast<int64_t>(mallinfo2().uordblks);
  long before = ProcStatusKb("VmRSS:");
  ResetPeakRss();
  auto start = Clock::now();
  updater.Update();
  PassResult result;
  // The clock is read before the /proc and heap queries, so their cost stays out of the time.
  result.ms = Ms(start);
  result.peak_growth_kb = ProcStatusKb("VmHWM:") - before;
  result.heap_growth = static_cast<int64_t>(mallinfo2().uordblks) - heap_before;
  result.kept = updater.num_kept_records();
  // The task is reached through the updater, so its lists are counted here, before the updater
  // goes out of scope.
  SyncFileTask* task = updater.sync_file_task();
  result.decisions = static_cast<int>(task->pull_meta().size() + task->pull_data().size() +
                                      task->pull_removal().size() + task->push_data().size() +
                                      task->push_meta().size());
  return result;
}

int Run(int rounds, const std::string& folder) {
  std::string db_dir = folder + "/Database";
  if (StartupContentFramework(db_dir) != ERR_OK) {
    fprintf(stderr, "cannot start the content store\n");
    return 1;
  }
  // Pair (1, 2): equal tables; pair (3, 4): 1 % of the remote rows newer with other content.
  if (!InsertSync(1) || !InsertSync(2) || !InsertTree(1, 1, 0, folder, db_dir) ||
      !InsertTree(2, 1, kRemoteDevice, "/remote", db_dir) ||
      !InsertTree(3, 2, 0, folder + "/b", db_dir) ||
      !InsertTree(4, 2, kRemoteDevice, "/remote", db_dir) || !Fill(1, 0) || !Fill(2, 0) ||
      !Fill(3, 0) || !Fill(4, 100)) {
    fprintf(stderr, "cannot set up the trees\n");
    return 1;
  }
  if (SyncList::AddSyncList(1, SYNC_LIST_NULL) != ERR_OK ||
      SyncList::AddSyncList(3, SYNC_LIST_NULL) != ERR_OK) {
    return 1;
  }
  AbortAddSyncTree(1, 2);
  AbortAddSyncTree(3, 4);
  // Swaps positions 0 and 1, so it reads the same in either direction; its size matches the 2 that
  // ReadBoth passes beside it.
  const std::vector<int32_t> index_map = {1, 0};

  std::vector<double> read_ms, equal_ms, differ_ms;
  PassResult equal{}, differ{};
  ReadBoth(1, 2, index_map);  // warm the page cache
  for (int i = 0; i < rounds; ++i) {
    auto start = Clock::now();
    int64_t rows = ReadBoth(1, 2, index_map) + ReadBoth(3, 4, index_map);
    // The timed span covers both pairs, so half of it is the cost of one pair, comparable with a
    // single Pass: 120 ms in all is recorded as 60.
    read_ms.push_back(Ms(start) / 2);
    if (rows != 4 * kRows) fprintf(stderr, "read %lld rows\n", static_cast<long long>(rows));
    // equal and differ are overwritten every round, so the printed decisions, kept rows and memory
    // come from the last round; only the times are medians.
    equal = Pass(1, 2);
    equal_ms.push_back(equal.ms);
    differ = Pass(3, 4);
    differ_ms.push_back(differ.ms);
  }
  double base = Median(read_ms);
  printf("two File tables of %d rows each, %d rounds (median)\n", kRows, rounds);
  printf("read both in path order      %8.1f ms\n", base);
  printf("Update, equal tables         %8.1f ms  %.2fx  decisions %d  kept rows %zu\n",
         Median(equal_ms), Median(equal_ms) / base, equal.decisions, equal.kept);
  printf("Update, 1 %% differing        %8.1f ms  %.2fx  decisions %d  kept rows %zu\n",
         Median(differ_ms), Median(differ_ms) / base, differ.decisions, differ.kept);
  printf("peak RSS growth: equal %ld KiB; 1 %% differing %ld KiB = %.0f bytes per kept row\n",
         equal.peak_growth_kb, differ.peak_growth_kb,
         differ.kept > 0 ? differ.peak_growth_kb * 1024.0 / differ.kept : 0.0);
  printf(
      "heap held after the pass: equal %lld bytes; 1 %% differing %lld bytes = %.0f per kept row\n",
      static_cast<long long>(equal.heap_growth), static_cast<long long>(differ.heap_growth),
      differ.kept > 0 ? static_cast<double>(differ.heap_growth) / differ.kept : 0.0);
  AbortDelSyncTree(1, 2);
  AbortDelSyncTree(3, 4);
  SyncList::Clear();
  ShutdownContentFramework();
  return 0;
}

}  // namespace
}  // namespace qv

int main(int argc, char** argv) {
  int rounds = 5;
  const int exit_code = qv::bench::ReadCounts(
      argc, argv,
      "usage: decide_bench [rounds]\n"
      "One decision pass of a tree pair over two File tables of 100,000 rows (equal, and 1 %\n"
      "changed) against a plain read of both tables, and the peak memory per row; times are\n"
      "medians over the rounds (default 5).\n",
      {&rounds});
  // ReadCounts returns -1 to go on; 0 after help and 2 after a wrong command line end the program
  // before any folder is made.
  if (exit_code >= 0) return exit_code;
  // A writable array, because mkdtemp replaces the X characters in place with the name of the
  // folder it creates.
  char dir_template[] = "/tmp/qv-decide-bench-XXXXXX";
  if (mkdtemp(dir_template) == nullptr) return 1;
  std::string folder = dir_template;
  int rc = qv::Run(rounds, folder);
  std::string cmd = "rm -rf '" + folder + "'";
  // The folder is removed whether Run succeeded or returned an error; a failed removal is only
  // reported and leaves the exit code as Run's.
  if (system(cmd.c_str()) != 0) fprintf(stderr, "cannot remove %s\n", folder.c_str());
  return rc;
}
