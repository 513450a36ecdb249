// One received push with a large metadata file, applied the way a PUT's end applies it (PushSync
// over the received folder beneath a real tree root, real main and tree databases in a temporary
// folder). Prints the file's size, the seconds of the apply, and the process's peak resident set
// (getrusage ru_maxrss) before and after it, against the file's size.
//
// The metadata file is written by a child process, so the peak of this process holds the apply
// and nothing of building the file. Run by hand: push_meta_bench --help.
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include "bench/bench_store.h"
#include "core/foundation/base/abort.h"
#include "core/foundation/base/log.h"
#include "core/foundation/base/string_format.h"
#include "core/foundation/os/os_file.h"
#include "core/foundation/os/sha1.h"
#include "core/foundation/zmq/zmq_context.h"
#include "core/store/content/content_framework.h"
#include "core/store/content/content_resolver.h"
#include "core/store/content/table_device.h"
#include "core/store/content/table_file.h"
#include "core/store/content/table_sync.h"
#include "core/store/content/table_tree.h"
#include "core/store/content/tree_provider.h"
#include "core/store/models/sync_list.h"
#include "core/store/sqlite/content_values.h"
#include "core/store/sqlite/cursor.h"
#include "core/sync/push_sync.h"
#include "core/sync/push_sync_meta.h"
#include "core/sync/tree_change_observer.h"
#include "core/syncbase/file_stat.h"
#include "core/syncbase/path_rules.h"
#include "core/syncbase/vector_clock.h"

namespace qv {
namespace {

// SetUp gives this id both to the device row and to the remote tree's entry, so the two must stay
// equal.
constexpr int kPeerDevice = 5;
constexpr int kSync = 1;
constexpr int kLocal = 1;
constexpr int kRemote = 2;

const char kUsage[] =
    "usage: push_meta_bench [--rows N] [--shape files|folders|content] [--keep DIR]\n"
    "\n"
    "Applies one received push whose metadata file holds N rows (default 200000) to a fresh\n"
    "tree in a temporary folder, as the end of a PUT does, and prints the file's size, the\n"
    "seconds of the apply and the peak resident set (ru_maxrss) against the file's size.\n"
    "  files    new files whose content was not sent (every decision refused; default)\n"
    "  folders  new folders (every decision applied: a row and a folder each)\n"
    "  content  new files with their content in the received folder (applied)\n"
    "  --keep DIR  work in DIR (made if missing) and leave it in place\n"
    "  --log FILE  write the core's log lines to FILE (by default they are only counted)\n";

// kFiles and kContent write identical metadata rows; they differ only in whether the files
// themselves lie in the received folder.
enum class Shape { kFiles, kFolders, kContent };

using Clock = std::chrono::steady_clock;

// Counts the core's lines and, given a file, writes them there the way a node's log does.
class BenchLogger : public ILogger {
 public:
  explicit BenchLogger(FILE* out) : out_(out) {}
  // Lines are counted with or without a file, so the report has its count either way. The message
  // is printed by its length, not up to a terminator.
  void AppendToLog(int level, const char* file, int line, const char* time, int thread_id,
                   const char* msg, size_t len) override {
    ++lines_;
    if (out_ != nullptr) {
      fprintf(out_, "%s %d %d %s:%d %.*s\n", time, thread_id, level, file, line,
              static_cast<int>(len), msg);
    }
  }
  int64_t lines() const { return lines_; }

 private:
  FILE* out_;
  int64_t lines_ = 0;  // the apply runs on the calling thread only
};

// The kernel keeps this as a high-water mark that never falls, so two readings differ only by how
// far the peak rose between them; work that stays under an earlier peak adds 0. Linux gives it in
// KiB.
long MaxRssKb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Pads n to 12 digits, so 1 ends in 000000000001. Callers keep the kinds apart by range: trees are
// 1 and 2, the sync 1001, the device 2005.
std::string Uuid(int n) {
  std::string out;
  StringFormat(&out, "00000000-0000-4000-8000-%012d", n);
  return out;
}

// A thousand rows share a folder: row 1234 is /d1/f1001234. The added million keeps names at seven
// digits for rows below 9000000.
std::string RowPath(int i) {
  return "/d" + std::to_string(i / 1000) + "/f" + std::to_string(1000000 + i);
}

// The row number makes each file's text, and so its hash, different from the others.
std::string Content(int i) { return "content of row " + std::to_string(i) + "\n"; }

// Needs the content framework started. Stops at the first step that fails and leaves the earlier
// rows in place.
bool SetUp(const std::string& root, const std::string& db_dir) {
  ContentValues device;
  device.Put(TableDevice::COLUMN_ID, static_cast<int32_t>(kPeerDevice));
  device.Put(TableDevice::COLUMN_UUID, Uuid(2000 + kPeerDevice));
  device.Put(TableDevice::COLUMN_NAME, "pusher");
  device.Put(TableDevice::COLUMN_ROUTE_PORT, static_cast<int32_t>(9527));
  device.Put(TableDevice::COLUMN_DATA_PORT, static_cast<int32_t>(9525));
  device.Put(TableDevice::COLUMN_STATUS, TableDevice::STATUS_ONLINE);
  device.Put(TableDevice::COLUMN_TYPE, static_cast<int32_t>(2));
  device.Put(TableDevice::COLUMN_IS_MINE, true);
  // A device row with the same id, as a reused --keep folder may hold, is replaced instead of
  // failing the insert.
  if (!GetContentResolver()->InsertEx(TableDevice::URI, device, OP_ON_CONFLICT_REPLACE).ok) {
    return false;
  }
  // Only the local tree has a root on this disk; the remote one has an empty root and belongs to
  // the peer device.
  if (!bench::AddBenchSync(
          db_dir, kSync, Uuid(1000 + kSync),
          {{kLocal, Uuid(kLocal), root, 0}, {kRemote, Uuid(kRemote), "", kPeerDevice}})) {
    return false;
  }
  return SyncList::AddSyncList(kLocal, SYNC_LIST_NULL) == ERR_OK;
}

// The received folder: the metadata file (and the content files for Shape::kContent), written by
// a child process. The file's size, or -1.
int64_t WriteReceived(const std::string& received, int rows, Shape shape) {
  // Run calls this before it starts the zmq context and the databases, so the child inherits
  // neither.
  pid_t pid = fork();
  if (pid < 0) return -1;
  // The child leaves by _exit on every path: returning would run the rest of the bench twice, and
  // exit would flush stdio buffers copied from the parent.
  if (pid == 0) {
    MsgPushSyncMeta meta;
    meta.set_local_tree_uuid(Uuid(kLocal));
    meta.set_remote_tree_uuid(Uuid(kRemote));
    MsgRemoteMeta* remote = meta.mutable_remote_meta();
    remote->add_uuids(Uuid(kRemote));
    remote->add_uuids(Uuid(kLocal));
    std::string last_dir;
    for (int i = 0; i < rows; ++i) {
      FileStat row;
      row.path = RowPath(i);
      row.mtime = 1600000000000 + i;
      row.usn = i + 1;
      // The first counter cycles through 1 to 7 and is never 0: row 0 has {1, 0}, row 6 {7, 0},
      // row 7 {1, 0} again.
      row.vclock = VectorClock(std::vector<int32_t>{1 + i % 7, 0});
      row.local_vclock = row.vclock.at(0);
      if (shape == Shape::kFolders) {
        row.type = OS_FILE_TYPE_DIR;
        row.attr = row.unix_attr = 0755;
        row.android_attr = 0775;
        row.win_attr = 0x10;
      } else {
        // Built even when the file is not sent, so that the row still carries the length and hash
        // of a real file.
        const std::string content = Content(i);
        row.type = OS_FILE_TYPE_FILE;
        row.length = static_cast<int64_t>(content.size());
        Sha1Hex(content, &row.sha1);
        row.attr = row.unix_attr = 0644;
        row.android_attr = 0644;
        if (shape == Shape::kContent) {
          const std::string dir = received + row.path.substr(0, row.path.rfind('/'));
          // Rows come in folder order, so remembering the last folder is enough to make each one
          // once: rows 0 to 999 make /d0, row 1000 makes /d1.
          if (dir != last_dir && OsCreateDirectory(dir, false) != 0) _exit(1);
          last_dir = dir;
          if (CreateFile(received + row.path, content) != ERR_OK) _exit(1);
        }
      }
      row.ToMsgStat(remote->add_stats());
    }
    std::string bytes;
    if (!meta.SerializeToString(&bytes)) _exit(1);
    // The exit status is all the parent learns from the child: 0 only once the metadata file is
    // written.
    _exit(CreateFile(received + "/" + SYNC_FILE_TASKS_META_FILE, bytes) == ERR_OK ? 0 : 1);
  }
  int status = 0;
  // A child killed by a signal, for instance for want of memory, counts as failed too. WEXITSTATUS
  // means something only after WIFEXITED holds, hence the order.
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  struct stat st;
  if (stat((received + "/" + SYNC_FILE_TASKS_META_FILE).c_str(), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

// Counts by walking the whole cursor; a null cursor gives 0. Run calls it after the time and the
// peak are taken, so its cost is in neither.
int64_t CountRows() {
  std::unique_ptr<ICursor2> cursor = GetContentResolver()->sQuery(
      TableFile::GenUri(Uuid(kLocal)), FileStat::file_projs_with_remote_vclock,
      FileStat::file_projs_with_remote_vclock_len, nullptr, nullptr);
  int64_t n = 0;
  while (cursor != nullptr && cursor->MoveToNext()) ++n;
  return n;
}

// Returns 1 only when the preparation fails. The result of the apply itself is printed, not
// returned, since refused decisions are an expected outcome of the default shape.
int Run(const std::string& folder, int rows, Shape shape, FILE* log_file) {
  const std::string root = folder + "/root";
  const std::string db_dir = folder + "/Database";
  const std::string received = root + "/" + PULL_DATA_TEMP_DIR + "bench";
  // Nothing else here makes the root, or a missing --keep folder, so this call has to make the
  // parents as well.
  if (OsCreateDirectory(received, false) != 0) {
    fprintf(stderr, "cannot make %s\n", received.c_str());
    return 1;
  }
  const int64_t size = WriteReceived(received, rows, shape);
  if (size < 0) {
    fprintf(stderr, "cannot write the metadata file\n");
    return 1;
  }
  GlobalContextInit();
  if (StartupContentFramework(db_dir) != ERR_OK || !SetUp(root, db_dir)) {
    fprintf(stderr, "cannot set up the trees\n");
    return 1;
  }
  // Registers the pair of trees before the apply; the matching AbortDelSyncTree comes after the
  // report.
  AbortAddSyncTree(kLocal, kRemote);
  BenchLogger logger(log_file);
  // Set only now, so that the count leaves out the lines of the set-up.
  LogInitialize(&logger);

  const long before_kb = MaxRssKb();
  const auto start = Clock::now();
  err_t rc;
  int refused;
  {
    // The inner scope destroys the PushSync before the clock stops, so its clean-up is timed too;
    // refused() must therefore be read inside it.
    PushSync push(received);
    rc = push.Run();
    refused = push.refused();
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const long peak_kb = MaxRssKb();
  // Detached before CountRows, whose lines would otherwise be counted, and before the logger, a
  // local of this function, goes away.
  LogInitialize(nullptr);
  // Never 0, as main refuses fewer than one row, so the ratios below can divide by it.
  const double file_mb = static_cast<double>(size) / (1024.0 * 1024.0);
  const double peak_mb = static_cast<double>(peak_kb) / 1024.0;
  const double added_mb = static_cast<double>(peak_kb - before_kb) / 1024.0;

  printf("push metadata: %d rows (%s), %.1f MiB\n", rows,
         shape == Shape::kFiles     ? "files, content not sent"
         : shape == Shape::kFolders ? "folders"
                                    : "files with content",
         file_mb);
  printf("apply: rc %d, %d decisions not applied, %lld rows in the tree after\n",
         static_cast<int>(rc), refused, static_cast<long long>(CountRows()));
  printf("log lines       %8lld\n", static_cast<long long>(logger.lines()));
  printf("time            %8.2f s\n", seconds);
  printf("peak RSS before %8.1f MiB\n", static_cast<double>(before_kb) / 1024.0);
  printf("peak RSS after  %8.1f MiB  (%.1fx the file)\n", peak_mb, peak_mb / file_mb);
  printf("peak added      %8.1f MiB  (%.1fx the file)\n", added_mb, added_mb / file_mb);

  AbortDelSyncTree(kLocal, kRemote);
  SyncList::Clear();
  ShutdownContentFramework();
  return 0;
}

}  // namespace
}  // namespace qv

int main(int argc, char** argv) {
  int rows = 200000;
  qv::Shape shape = qv::Shape::kFiles;
  std::string keep;
  std::string log;
  static const option kOptions[] = {
      {"rows", required_argument, nullptr, 'r'}, {"shape", required_argument, nullptr, 's'},
      {"keep", required_argument, nullptr, 'k'}, {"log", required_argument, nullptr, 'l'},
      {"help", no_argument, nullptr, 'h'},       {nullptr, 0, nullptr, 0}};
  // Only -h exists as a short option; the other letters are just the values the long names return.
  // An unknown option or a missing argument comes back as '?'.
  for (int c; (c = getopt_long(argc, argv, "h", kOptions, nullptr)) != -1;) {
    if (c == 'r') {
      rows = atoi(optarg);
    } else if (c == 's' && strcmp(optarg, "files") == 0) {
      shape = qv::Shape::kFiles;
    } else if (c == 's' && strcmp(optarg, "folders") == 0) {
      shape = qv::Shape::kFolders;
    } else if (c == 's' && strcmp(optarg, "content") == 0) {
      shape = qv::Shape::kContent;
    } else if (c == 'k') {
      keep = optarg;
    } else if (c == 'l') {
      log = optarg;
    } else {
      // An unknown --shape value ends here as well, since none of the branches above matches it.
      fputs(qv::kUsage, c == 'h' ? stdout : stderr);
      return c == 'h' ? 0 : 2;
    }
  }
  // atoi gives 0 for text that is no number, so "--rows abc" is refused here, as are stray
  // arguments.
  if (optind != argc || rows < 1) {
    fputs(qv::kUsage, stderr);
    return 2;
  }
  std::string folder = keep;
  if (folder.empty()) {
    // An array, not a pointer to a literal, because mkdtemp writes the chosen name into it.
    char dir_template[] = "/tmp/qv-push-meta-bench-XXXXXX";
    if (mkdtemp(dir_template) == nullptr) return 1;
    folder = dir_template;
  }
  FILE* log_file = nullptr;
  // Opened for appending, so repeated runs add to the same log.
  if (!log.empty() && (log_file = fopen(log.c_str(), "a")) == nullptr) {
    fprintf(stderr, "cannot open %s\n", log.c_str());
    return 1;
  }
  int rc = qv::Run(folder, rows, shape, log_file);
  if (log_file != nullptr) fclose(log_file);
  // Runs after a failed Run too. The folder removed is always the one mkdtemp named, never a
  // --keep path, and a failed removal leaves the exit code as it was.
  if (keep.empty()) {
    std::string cmd = "rm -rf '" + folder + "'";
    if (system(cmd.c_str()) != 0) fprintf(stderr, "cannot remove %s\n", folder.c_str());
  }
  return rc;
}
