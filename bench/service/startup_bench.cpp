// The cost of Startup on a device whose one local tree holds 100,000 files, and what a check of
// the stored databases adds to it. Builds a data folder through the core's API (Initialize,
// CreateSync, CreateTree over a folder of files of 1 KiB in 100 folders, the first refresh),
// then prints the median over the rounds of:
//   - Startup and Shutdown of the core on that data folder;
//   - `PRAGMA quick_check` and `PRAGMA integrity_check` of the tree's database and of the main
//     database on their own, each on a fresh connection after the core has stopped;
// with the databases' bytes. Run by hand, as root: startup_bench [files] [rounds] (100000, 5).
// The core runs in a network namespace of the benchmark's own (loopback and two virtual
// interfaces that lead nowhere), so that its discovery reaches no other host; the work folder is
// a new one under /tmp, removed at the end.
#include <sched.h>
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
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

// A device with one local tree over root, its files indexed, stopped again. False when any step
// fails (said on stderr).
bool SetUpDevice(IQuorvelKernel* core, const std::string& data, const std::string& root,
                 TreeInfo* tree) {
  if (int rc = core->Startup(data.c_str(), -1, nullptr, nullptr); rc != 3) {
    fprintf(stderr, "a new data folder answers %d, not 3\n", rc);
    return false;
  }
  if (core->Initialize(data.c_str(), "bench", "bench", nullptr) != 0 ||
      core->Startup(data.c_str(), -1, nullptr, nullptr) != 0) {
    fprintf(stderr, "cannot set up the device\n");
    return false;
  }
  SyncInfo sync;
  if (core->CreateSync("bench", &sync) != 0 ||
      core->CreateTree(sync.sync_id, root.c_str(), tree) != 0) {
    fprintf(stderr, "cannot create the tree\n");
    core->Shutdown();
    return false;
  }
  // The first refresh indexes every file; wait (bounded) until the tree has none to index.
  auto start = Clock::now();
  TreeStatus status;
  bool indexed = false;
  while (!indexed && Ms(start) < 30 * 60 * 1000.0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    indexed = core->QueryTreeStatus(tree->tree_id, &status) == 0 && status.num_file_to_index == 0 &&
              Ms(start) > 2000;
  }
  printf("first refresh done in about %.0f ms\n", Ms(start));
  core->Shutdown();
  return indexed;
}

int Measure(IQuorvelKernel* core, const std::string& data, const TreeInfo& tree, int rounds) {
  const std::string tree_db = data + "/Database/" + tree.tree_uuid + ".db";
  const std::string main_db = data + "/Database/Quorvel.db";
  std::vector<double> up, down, quick, full, main_quick, main_full;
  for (int r = 0; r < rounds; ++r) {
    auto t = Clock::now();
    if (int rc = core->Startup(data.c_str(), -1, nullptr, nullptr); rc != 0) {
      fprintf(stderr, "Startup answers %d\n", rc);
      return 1;
    }
    up.push_back(Ms(t));
    t = Clock::now();
    core->Shutdown();
    down.push_back(Ms(t));
    quick.push_back(TimeCheck(tree_db, "PRAGMA quick_check"));
    full.push_back(TimeCheck(tree_db, "PRAGMA integrity_check"));
    main_quick.push_back(TimeCheck(main_db, "PRAGMA quick_check"));
    main_full.push_back(TimeCheck(main_db, "PRAGMA integrity_check"));
  }
  std::error_code ec;
  printf("tree database: %ju bytes; main database: %ju bytes\n",
         static_cast<uintmax_t>(std::filesystem::file_size(tree_db, ec)),
         static_cast<uintmax_t>(std::filesystem::file_size(main_db, ec)));
  printf("median of %d rounds:\n", rounds);
  printf("  Startup                          %8.1f ms\n", Median(up));
  printf("  Shutdown                         %8.1f ms\n", Median(down));
  printf("  quick_check, tree database       %8.1f ms\n", Median(quick));
  printf("  integrity_check, tree database   %8.1f ms\n", Median(full));
  printf("  quick_check, main database       %8.1f ms\n", Median(main_quick));
  printf("  integrity_check, main database   %8.1f ms\n", Median(main_full));
  return 0;
}

int Run(int files, int rounds) {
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
  const std::string data = work + "/data";
  const std::string root = work + "/tree";
  mkdir(data.c_str(), 0700);
  mkdir(root.c_str(), 0755);
  ErrorLogger logger;
  LogInitialize(&logger);
  IQuorvelKernel* core = GetQuorvelKernel("actual");
  int rc = 1;
  auto start = Clock::now();
  TreeInfo tree;
  if (!WriteFiles(root, files)) {
    fprintf(stderr, "cannot write the files\n");
  } else if (printf("%d files written in %.0f ms\n", files, Ms(start));
             SetUpDevice(core, data, root, &tree)) {
    rc = Measure(core, data, tree, rounds);
  }
  LogInitialize(nullptr);
  std::error_code ec;
  std::filesystem::remove_all(work, ec);
  return rc;
}

}  // namespace
}  // namespace qv

int main(int argc, char** argv) {
  int files = 100000;
  int rounds = 5;
  const char* usage =
      "usage: startup_bench [files] [rounds]   (as root; defaults 100000 and 5)\n"
      "Startup and Shutdown of the core on a data folder whose one local tree holds that many\n"
      "files, and the checks of its databases on their own.\n";
  if (int code = qv::bench::ReadCounts(argc, argv, usage, {&files, &rounds}); code >= 0) {
    return code;
  }
  return qv::Run(files, rounds);
}
