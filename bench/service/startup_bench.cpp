// The cost of Startup and what the check of the stored databases adds to it, the core without a
// check (as it was before it had one) beside the core with it, in one run:
//   - one local tree of many files (100,000 by default: files of 1 KiB in 100 folders, indexed by
//     the first refresh), Startup of the core with each check choice: none (before), page by page
//     (after a clean stop) and in full (after a stop that was not clean), each warm (the files in
//     the page cache from the start before) and cold (the store's files dropped from the page
//     cache with posix_fadvise first); the rounds alternate the choices, and each figure is the
//     median over the rounds;
//   - `PRAGMA quick_check` and `PRAGMA integrity_check` of the tree's database on their own;
//   - many trees of few files (100 of 10 by default): Startup in a new process for each choice,
//     warm and cold, with its time and the process's peak and present resident size right after
//     a warm one.
// Run by hand, as root: startup_bench [files] [rounds] [trees] [files per tree]
// (100000, 9, 100, 10). The core runs in a network namespace of the benchmark's own (loopback and
// two virtual interfaces that lead nowhere), so that its discovery reaches no other host; the
// work folder is a new one under /tmp, removed at the end.
#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <sched.h>
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_args.h"
#include "core/foundation/base/log.h"
#include "core/service/i_quorvel_kernel.h"
#include "core/store/content/content_framework.h"
#include "core/store/models/api_records.h"

namespace qv {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int kFolders = 100;

double Ms(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

bool WriteFiles(const std::string& root, int files) {
  std::string block(1024, 'q');
  for (int i = 0; i < files; ++i) {
    std::string folder = root + "/d" + std::to_string(i % kFolders);
    if (i < kFolders && mkdir(folder.c_str(), 0755) != 0) return false;
    std::string path = folder + "/f" + std::to_string(i) + ".bin";
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    block[0] = static_cast<char>('a' + i % 26);
    bool ok = fwrite(block.data(), 1, block.size(), f) == block.size();
    ok = fclose(f) == 0 && ok;
    if (!ok) return false;
  }
  return true;
}

// Runs one check pragma on a fresh connection; its milliseconds, or -1 when it does not say "ok".
double TimeCheck(const std::string& path, const char* pragma) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return -1;
  }
  auto start = Clock::now();
  sqlite3_stmt* stmt = nullptr;
  bool ok = sqlite3_prepare_v2(db, pragma, -1, &stmt, nullptr) == SQLITE_OK &&
            sqlite3_step(stmt) == SQLITE_ROW &&
            std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0))) == "ok";
  double ms = Ms(start);
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return ok ? ms : -1;
}

// Errors of the core, on stderr: a set-up that fails says why.
class ErrorLogger : public ILogger {
 public:
  void AppendToLog(int level, const char* file, int line, const char*, int, const char* msg,
                   size_t len) override {
    if (level >= LOG_ERROR)
      fprintf(stderr, "[%s:%d] %.*s\n", file, line, static_cast<int>(len), msg);
  }
};

struct Choice {
  StartupCheck check;
  const char* name;
};
const Choice kChoices[] = {
    {STARTUP_CHECK_NONE, "no check (before)"},
    {STARTUP_CHECK_AS_NEEDED, "page by page (after a clean stop)"},
    {STARTUP_CHECK_FULL, "in full (after a stop not clean)"},
};

bool Started(IQuorvelKernel* core, const std::string& data) {
  if (int rc = core->Startup(data.c_str(), -1, nullptr, nullptr); rc != 0) {
    fprintf(stderr, "Startup answers %d\n", rc);
    return false;
  }
  return true;
}

// A new device with trees local trees, tree i over roots[i], its files indexed, stopped again.
// False when any step fails (said on stderr).
bool SetUpDevice(IQuorvelKernel* core, const std::string& data,
                 const std::vector<std::string>& roots, std::vector<TreeInfo>* trees) {
  if (int rc = core->Startup(data.c_str(), -1, nullptr, nullptr); rc != 3) {
    fprintf(stderr, "a new data folder answers %d, not 3\n", rc);
    return false;
  }
  if (core->Initialize(data.c_str(), "bench", "bench", nullptr) != 0 || !Started(core, data)) {
    fprintf(stderr, "cannot set up the device\n");
    return false;
  }
  for (size_t i = 0; i < roots.size(); ++i) {
    SyncInfo sync;
    TreeInfo tree;
    if (core->CreateSync(("bench" + std::to_string(i)).c_str(), &sync) != 0 ||
        core->CreateTree(sync.sync_id, roots[i].c_str(), &tree) != 0) {
      fprintf(stderr, "cannot create tree %zu\n", i);
      core->Shutdown();
      return false;
    }
    trees->push_back(tree);
  }
  // The first refresh indexes every file; wait (bounded) until no tree has any to index.
  auto start = Clock::now();
  TreeStatus status;
  bool indexed = false;
  while (!indexed && Ms(start) < 30 * 60 * 1000.0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    indexed = core->QueryTreeStatus(-1, &status) == 0 && status.num_file_to_index == 0 &&
              Ms(start) > 2000;
  }
  printf("first refresh done in about %.0f ms\n", Ms(start));
  core->Shutdown();
  return indexed;
}

// Drops the files of folder from the page cache, as after a reboot or under memory pressure.
void DropFromPageCache(const std::string& folder) {
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return;
  while (struct dirent* entry = readdir(dir)) {
    const std::string path = folder + "/" + entry->d_name;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    (void)fdatasync(fd);
    (void)posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    close(fd);
  }
  closedir(dir);
}

int MeasureOneTree(IQuorvelKernel* core, const std::string& data, const TreeInfo& tree,
                   int rounds) {
  const std::string database = data + "/Database";
  const std::string tree_db = database + "/" + tree.tree_uuid + ".db";
  // [choice][cold]
  std::vector<double> up[3][2];
  std::vector<double> quick, full;
  if (!Started(core, data)) return 1;  // warms the page cache for the first warm round
  core->Shutdown();
  for (int r = 0; r < rounds; ++r) {
    for (int cold = 0; cold < 2; ++cold) {
      for (int c = 0; c < 3; ++c) {
        SetStartupCheck(kChoices[c].check);
        if (cold != 0) DropFromPageCache(database);
        auto t = Clock::now();
        if (!Started(core, data)) return 1;
        up[c][cold].push_back(Ms(t));
        core->Shutdown();
      }
    }
    quick.push_back(TimeCheck(tree_db, "PRAGMA quick_check"));
    full.push_back(TimeCheck(tree_db, "PRAGMA integrity_check"));
  }
  SetStartupCheck(STARTUP_CHECK_AS_NEEDED);
  std::error_code ec;
  printf("one tree: database %ju bytes; median of %d rounds:\n",
         static_cast<uintmax_t>(std::filesystem::file_size(tree_db, ec)), rounds);
  printf("  %-36s %10s %10s\n", "Startup with the check", "warm", "cold");
  for (int c = 0; c < 3; ++c) {
    printf("  %-36s %7.1f ms %7.1f ms\n", kChoices[c].name, Median(up[c][0]), Median(up[c][1]));
  }
  printf("  quick_check of the tree database alone, warm     %7.1f ms\n", Median(quick));
  printf("  integrity_check of the tree database alone, warm %7.1f ms\n", Median(full));
  return 0;
}

// In a new process (this program again): Startup with the given check, then the process's
// peak and present resident size. Prints "<ms> <peak KiB> <present KiB>".
int ChildStartup(const std::string& data, int check) {
  // As qvnode does, before any thread starts.
  mallopt(M_ARENA_MAX, 2);
  SetStartupCheck(static_cast<StartupCheck>(check));
  IQuorvelKernel* core = GetQuorvelKernel("actual");
  auto t = Clock::now();
  if (!Started(core, data)) return 1;
  const double ms = Ms(t);
  long peak = -1, present = -1;
  if (FILE* status = fopen("/proc/self/status", "r")) {
    char line[256];
    while (fgets(line, sizeof(line), status) != nullptr) {
      sscanf(line, "VmHWM: %ld", &peak);
      sscanf(line, "VmRSS: %ld", &present);
    }
    fclose(status);
  }
  printf("%.1f %ld %ld\n", ms, peak, present);
  fflush(stdout);
  core->Shutdown();
  return 0;
}

int MeasureManyTrees(const std::string& data, int rounds) {
  // [choice][cold]
  std::vector<double> ms[3][2], peak[3][2], present[3][2];
  for (int r = 0; r < rounds; ++r) {
    for (int cold = 0; cold < 2; ++cold) {
      for (int c = 0; c < 3; ++c) {
        const std::string command = "/proc/" + std::to_string(getpid()) + "/exe --child " +
                                    std::to_string(kChoices[c].check) + " " + data;
        if (cold != 0) DropFromPageCache(data + "/Database");
        FILE* child = popen(command.c_str(), "r");
        double m = 0, p = 0, n = 0;
        const bool ok = child != nullptr && fscanf(child, "%lf %lf %lf", &m, &p, &n) == 3;
        if (child != nullptr && pclose(child) != 0) return 1;
        if (!ok) return 1;
        ms[c][cold].push_back(m);
        peak[c][cold].push_back(p / 1024);
        present[c][cold].push_back(n / 1024);
      }
    }
  }
  printf("many trees, Startup in a new process, median of %d rounds:\n", rounds);
  printf("  %-36s %10s %10s %12s %12s\n", "check", "warm", "cold", "peak RSS", "RSS after");
  for (int c = 0; c < 3; ++c) {
    printf("  %-36s %7.1f ms %7.1f ms %8.1f MiB %8.1f MiB\n", kChoices[c].name, Median(ms[c][0]),
           Median(ms[c][1]), Median(peak[c][0]), Median(present[c][0]));
  }
  return 0;
}

int Run(int files, int rounds, int trees, int tree_files) {
  if (unshare(CLONE_NEWNET) != 0) {
    fprintf(stderr, "needs root: a network namespace of its own\n");
    return 1;
  }
  // Discovery needs an interface that takes multicast: a pair of virtual ones with no peer.
  if (system("ip link set lo up && ip link add qv0 type veth peer name qv1 && "
             "ip link set qv0 up && ip link set qv1 up && ip route add 224.0.0.0/4 dev qv0") != 0) {
    return 1;
  }
  char work_template[] = "/tmp/startup_bench.XXXXXX";
  if (mkdtemp(work_template) == nullptr) return 1;
  const std::string work = work_template;
  ErrorLogger logger;
  LogInitialize(&logger);
  IQuorvelKernel* core = GetQuorvelKernel("actual");
  int rc = 1;
  auto start = Clock::now();
  const std::string one = work + "/one";
  const std::string many = work + "/many";
  std::vector<std::string> one_root = {work + "/tree"};
  std::vector<std::string> many_roots;
  bool written = mkdir(one.c_str(), 0700) == 0 && mkdir(many.c_str(), 0700) == 0 &&
                 mkdir(one_root[0].c_str(), 0755) == 0 && WriteFiles(one_root[0], files);
  for (int i = 0; written && i < trees; ++i) {
    many_roots.push_back(work + "/t" + std::to_string(i));
    written =
        mkdir(many_roots.back().c_str(), 0755) == 0 && WriteFiles(many_roots.back(), tree_files);
  }
  std::vector<TreeInfo> one_tree, many_trees;
  if (!written) {
    fprintf(stderr, "cannot write the files\n");
  } else if (printf("%d + %d x %d files written in %.0f ms\n", files, trees, tree_files, Ms(start));
             SetUpDevice(core, one, one_root, &one_tree) &&
             SetUpDevice(core, many, many_roots, &many_trees)) {
    rc = MeasureOneTree(core, one, one_tree[0], rounds);
    if (rc == 0) rc = MeasureManyTrees(many, rounds);
  }
  LogInitialize(nullptr);
  std::error_code ec;
  std::filesystem::remove_all(work, ec);
  return rc;
}

}  // namespace
}  // namespace qv

int main(int argc, char** argv) {
  if (argc == 4 && strcmp(argv[1], "--child") == 0) {
    qv::ErrorLogger logger;
    qv::LogInitialize(&logger);
    return qv::ChildStartup(argv[3], atoi(argv[2]));
  }
  int files = 100000;
  int rounds = 9;
  int trees = 100;
  int tree_files = 10;
  const char* usage =
      "usage: startup_bench [files] [rounds] [trees] [files per tree]\n"
      "  (as root; defaults 100000, 9, 100, 10)\n"
      "Startup of the core without the check of its databases and with it, warm and cold, on a\n"
      "data folder whose one local tree holds that many files, and in a new process on one with\n"
      "that many trees, with the process's resident size.\n";
  if (int code = qv::bench::ReadCounts(argc, argv, usage, {&files, &rounds, &trees, &tree_files});
      code >= 0) {
    return code;
  }
  return qv::Run(files, rounds, trees, tree_files);
}
