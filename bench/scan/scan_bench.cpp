// Tree scans on a tree of 100,000 files of 1 KiB in 100 folders, warm cache. Run by hand:
// scan_bench [folder] (default: a new folder under /tmp, removed at the end). Prints the median
// of three runs of each of:
//   - hashing every file with `find ROOT -type f -print0 | xargs -0 sha1sum > /dev/null`;
//   - a first refresh (RefreshTask::Run) into an empty tree database;
//   - a refresh of the unchanged tree;
// with the ratios, the tree database's bytes per file, and the growth of peak RSS per file during
// the first of the first refreshes.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/foundation/base/errors.h"
#include "core/foundation/base/uuid.h"
#include "core/foundation/zmq/zmq_context.h"
#include "core/store/content/content_framework.h"
#include "core/store/content/content_resolver.h"
#include "core/store/content/table_file.h"
#include "core/store/content/table_sync.h"
#include "core/store/content/table_tree.h"
#include "core/store/content/tree_provider.h"
#include "core/store/models/usn_content.h"
#include "core/store/sqlite/content_values.h"
#include "core/sync/read_fs_task.h"
#include "core/sync/refresh_task.h"
#include "core/sync/tree_change_observer.h"

namespace qv {
namespace {

// The run times a shell hash of every file first, then starts the content framework and inserts
// one sync row that all trees share. Each of the three first refreshes gets its own new tree and
// empty database over the same root. The tree of the last round is the one whose rows and database
// size are read and which is then refreshed again unchanged. Medians and ratios are printed at the
// end, and a failed step on the way ends the run with code 1.
constexpr int kFolders = 100;
constexpr int kFilesPerFolder = 1000;
constexpr int kFiles = kFolders * kFilesPerFolder;
constexpr int kFileBytes = 1024;
constexpr int kRounds = 3;

using Clock = std::chrono::steady_clock;

double Ms(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Takes a copy, so sorting leaves the caller's order alone. Three values give index 1, the middle
// one; an even count gives the upper of the two middle values. The list must not be empty.
double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// kB from a line of /proc/self/status.
long StatusKb(const char* key) {
  // The key is matched as a prefix and includes its colon. atol skips the padding and stops at the
  // unit, so "VmRSS:   5120 kB" gives 5120. A key that is not found gives -1.
  std::ifstream status("/proc/self/status");
  std::string line;
  const size_t n = strlen(key);
  while (std::getline(status, line)) {
    if (line.compare(0, n, key) == 0) return atol(line.c_str() + n);
  }
  return -1;
}

// Resets the peak RSS to the current RSS.
void ResetPeakRss() {
  // Writing 5 here makes Linux set VmHWM back to the present resident size. The text is flushed
  // when the stream is destroyed at return, so before the caller reads its starting figure.
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
}

// A path that cannot be read counts as 0 bytes, so a database without a "-wal" file beside it
// still gives a usable sum.
off_t FileBytes(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

// The root must exist already. mkdir also fails on a folder that is already there, so this only
// fills a fresh root; on failure, what was written so far stays.
bool MakeTree(const std::string& root) {
  std::string content(kFileBytes, '\0');
  for (int d = 0; d < kFolders; ++d) {
    const std::string folder = root + "/folder" + std::to_string(d);
    if (mkdir(folder.c_str(), 0755) != 0) return false;
    for (int f = 0; f < kFilesPerFolder; ++f) {
      // Distinct contents, so no hash is the same.
      snprintf(content.data(), content.size(), "%d/%d", d, f);
      FILE* out = fopen((folder + "/file" + std::to_string(f) + ".bin").c_str(), "wb");
      if (out == nullptr) return false;
      // The whole buffer is written, not just the text, which makes each file 1024 bytes. After
      // "0/999", the text "1/0" and its terminator leave an old '9' at index 4, but the contents
      // still differ in the part before the terminator.
      fwrite(content.data(), 1, content.size(), out);
      fclose(out);
    }
  }
  return true;
}

// The id is the row id in the tree table; the uuid names the tree's provider and its database
// file.
struct Tree {
  int id;
  std::string uuid;
};

int InsertSync() {
  std::string uuid;
  OsGenUuid(&uuid);
  ContentValues v;
  v.Put(TableSync::COLUMN_UUID, uuid);
  v.Put(TableSync::COLUMN_NAME, "bench");
  v.Put(TableSync::COLUMN_LAST_SYNC, TableSync::LAST_SYNC_NONE);
  v.Put(TableSync::COLUMN_TYPE, TableSync::TYPE_NORMAL);
  v.Put(TableSync::COLUMN_STATUS, TableSync::STATUS_NORMAL);
  v.Put(TableSync::COLUMN_DEVICE_ID, int32_t{0});
  v.Put(TableSync::COLUMN_PERM, TableSync::PERM_RDWR);
  return static_cast<int>(
      GetContentResolver()->InsertEx(TableSync::URI, v, OP_ON_CONFLICT_NONE).row_id);
}

// A new local tree on root with an empty database, live for the tree watcher.
bool NewTree(const std::string& db_dir, const std::string& root, int sync_id, Tree* out) {
  // A fresh uuid for each call is what gives every round its own database, although the root is
  // the same.
  OsGenUuid(&out->uuid);
  auto provider = std::make_unique<TreeProvider>(out->uuid);
  // OnCreate has to come before the move below, which hands the provider to the resolver and
  // leaves this pointer null.
  if (provider->OnCreate(db_dir) != ERR_OK) return false;
  if (!GetContentResolver()->AddProvider(std::move(provider))) return false;
  ContentValues v;
  v.Put(TableTree::COLUMN_UUID, out->uuid);
  v.Put(TableTree::COLUMN_ROOT, root);
  v.Put(TableTree::COLUMN_DEVICE_ID, int32_t{0});
  v.Put(TableTree::COLUMN_SYNC_ID, static_cast<int32_t>(sync_id));
  v.Put(TableTree::COLUMN_STATUS, TableTree::STATUS_NORMAL);
  v.Put(TableTree::COLUMN_LAST_FIND, TableTree::LAST_FIND_NONE);
  v.Put(TableTree::COLUMN_BACKUP_TYPE, TableTree::BACKUP_NONE);
  v.Put(TableTree::COLUMN_IS_ENABLED, int32_t{1});
  InsertResult r = GetContentResolver()->InsertEx(TableTree::URI, v, OP_ON_CONFLICT_NONE);
  if (!r.ok) return false;
  out->id = static_cast<int>(r.row_id);
  // The pair runs once the tree's row is in, with the clear before the init, for each new tree.
  // Run calls AbortClear once more before it shuts the framework down.
  AbortClear();
  AbortInit();
  return true;
}

int Run(const std::string& work, const std::string& root) {
  printf("tree: %d files of %d bytes in %d folders under %s\n", kFiles, kFileBytes, kFolders,
         root.c_str());
  // The quotes keep a root with spaces as one word for the shell, and -print0 with -0 does the
  // same for the file names. The shell reports the status of xargs, the last command of the pipe.
  const std::string hash_all = "find '" + root + "' -type f -print0 | xargs -0 sha1sum > /dev/null";
  // Warm the cache.
  if (system(hash_all.c_str()) != 0) return 1;
  std::vector<double> baseline;
  for (int i = 0; i < kRounds; ++i) {
    Clock::time_point start = Clock::now();
    if (system(hash_all.c_str()) != 0) return 1;
    baseline.push_back(Ms(start));
  }

  // The global context comes up before the content framework and goes down after it. The baseline
  // is already measured by now, so the core is not running beside it.
  GlobalContextInit();
  const std::string db_dir = work + "/Database";
  if (StartupContentFramework(db_dir) != ERR_OK) return 1;
  if (GetMaxUsnFromContent() != ERR_OK) return 1;
  const int sync_id = InsertSync();

  std::vector<double> first;
  std::vector<double> rss_growth;
  Tree tree;
  // NewTree overwrites tree in each round, so after the loop it holds the last one, which the row
  // count, the file sizes and the rescans use.
  for (int i = 0; i < kRounds; ++i) {
    if (!NewTree(db_dir, root, sync_id, &tree)) return 1;
    // The tree is set up before this point, so that its cost falls outside both the memory and the
    // time figures. The peak is reset before the starting size is read.
    ResetPeakRss();
    const long rss_before = StatusKb("VmRSS:");
    Clock::time_point start = Clock::now();
    err_t rc;
    {
      // The inner scope destroys the task before the clock is read, so its clean-up is part of the
      // measured time; rc is declared outside to outlive it.
      RefreshTask task(tree.uuid, root, tree.id, ReadFsTask::TYPE_NORMAL);
      rc = task.Run();
    }
    first.push_back(Ms(start));
    // The growth is the new peak less the starting size, turned from kB into bytes. From 40,000 to
    // 65,000 kB is 25,600,000 bytes, printed as 256 bytes per file.
    rss_growth.push_back(static_cast<double>(StatusKb("VmHWM:") - rss_before) * 1024.0);
    if (rc != ERR_OK) {
      fprintf(stderr, "first refresh: %s\n", quorvel_strerror(rc));
      return 1;
    }
  }
  const int rows =
      GetContentResolver()->QueryInt32(TableFile::GenUri(tree.uuid), "COUNT(*)", -1, nullptr);
  const std::string db_file = db_dir + "/" + tree.uuid + ".db";
  // In SQLite's write-ahead mode, pages can still sit in the "-wal" file, so both files count
  // towards the size.
  const off_t db_bytes = FileBytes(db_file) + FileBytes(db_file + "-wal");

  std::vector<double> rescan;
  for (int i = 0; i < kRounds; ++i) {
    Clock::time_point start = Clock::now();
    // These rounds reuse the same tree and its filled database, so the task meets files it has
    // already recorded.
    RefreshTask task(tree.uuid, root, tree.id, ReadFsTask::TYPE_NORMAL);
    err_t rc = task.Run();
    rescan.push_back(Ms(start));
    if (rc != ERR_OK) {
      fprintf(stderr, "rescan: %s\n", quorvel_strerror(rc));
      return 1;
    }
  }
  // Measured the same way as db_bytes; a different sum adds the note to the database line below.
  const off_t db_bytes_after = FileBytes(db_file) + FileBytes(db_file + "-wal");

  // With medians of 400, 500 and 100 ms, the first refresh prints as 1.25x of the baseline and the
  // rescan as 0.20x of the first refresh.
  const double base_ms = Median(baseline);
  const double first_ms = Median(first);
  const double rescan_ms = Median(rescan);
  printf("rows stored                         %d\n", rows);
  printf("find | xargs sha1sum                %9.1f ms\n", base_ms);
  printf("first refresh                       %9.1f ms  (%.2fx of find|sha1sum, target <= 1.5)\n",
         first_ms, first_ms / base_ms);
  printf("unchanged rescan                    %9.1f ms  (%.2fx of the first, target <= 0.25)\n",
         rescan_ms, rescan_ms / first_ms);
  printf("tree database                       %9.1f bytes/file (target <= 1024)%s\n",
         static_cast<double>(db_bytes) / kFiles,
         db_bytes_after == db_bytes ? "" : " (grew during rescans)");
  // The largest round is the first: later rounds reuse memory the allocator kept.
  printf("peak RSS growth, first refresh      %9.1f bytes/file (target <= 1024)\n",
         *std::max_element(rss_growth.begin(), rss_growth.end()) / kFiles);

  AbortClear();
  ShutdownContentFramework();
  GlobalContextFinal();
  return 0;
}

}  // namespace
}  // namespace qv

int main(int argc, char** argv) {
  // Any single argument that starts with a dash ends up here, so a folder name cannot start with
  // one. Asking for help exits with 0, other wrong usage with 2.
  if (argc > 2 || (argc == 2 && argv[1][0] == '-')) {
    printf(
        "usage: scan_bench [FOLDER]\n"
        "  Scans a tree of 100,000 files of 1 KiB in 100 folders under FOLDER/tree (made when\n"
        "  missing, kept; default a new folder under /tmp, removed at the end), warm cache.\n"
        "  Prints medians of three runs of sha1sum over every file, a first refresh into an\n"
        "  empty tree database and a refresh of the unchanged tree, their ratios, the database's\n"
        "  bytes per file and the peak RSS growth per file.\n");
    return strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0 ? 0 : 2;
  }
  std::string work;
  bool remove = false;
  if (argc > 1) {
    work = argv[1];
  } else {
    // mkdtemp writes the final name into its argument, so this must be a writable array and not a
    // string literal.
    char dir_template[] = "/tmp/qv_scan_bench_XXXXXX";
    if (mkdtemp(dir_template) == nullptr) return 1;
    work = dir_template;
    remove = true;
  }
  const std::string root = work + "/tree";
  struct stat st;
  // A tree that is already there is used as it stands, without counting its files, while the
  // per-file figures still divide by kFiles.
  if (stat(root.c_str(), &st) != 0) {
    if (mkdir(root.c_str(), 0755) != 0 || !qv::MakeTree(root)) {
      fprintf(stderr, "cannot make the tree under %s\n", root.c_str());
      return 1;
    }
  }
  const int rc = qv::Run(work, root);
  // Only a folder made by this run is removed, whether or not the run succeeded; a folder given by
  // the user keeps its tree and databases.
  if (remove) (void)system(("rm -rf '" + work + "'").c_str());
  return rc;
}
