// The first sync of many small files to a fresh device, in one process: two trees of one sync on
// this machine, B's holding N files of 1 to 16 KiB in folders of 100, A's empty. A's sync with B
// fetches them over loopback through the transfer server, checks and moves them into place and
// records them, as a device's first sync does (real databases, real folders, a real transfer).
//
// The rounds alternate the landing judge (the look before each fetch at the file's folder, its
// path and the room of its disks) on and off, A emptied before each (its files and rows), so that
// the two are measured under the same conditions of the machine; the first pair of rounds warms
// the caches and is not counted. Printed: every round's seconds, the median of each and their
// ratio, and the judge's own looks over the same paths timed on their own, in a fresh A whose
// folders are made (what the judge meets in a first sync: each folder there, no file yet).
//
// Run by hand: first_sync_bench --help.
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_fs.h"
#include "bench/bench_store.h"
#include "core/foundation/account/config.h"
#include "core/foundation/base/abort.h"
#include "core/foundation/base/log.h"
#include "core/foundation/base/string_format.h"
#include "core/foundation/os/os_tcp_socket.h"
#include "core/foundation/zmq/zmq_context.h"
#include "core/store/content/content_framework.h"
#include "core/store/content/content_resolver.h"
#include "core/store/content/table_file.h"
#include "core/store/content/table_sync.h"
#include "core/store/content/table_tree.h"
#include "core/store/content/tree_provider.h"
#include "core/store/models/sync_list.h"
#include "core/store/models/tree_manager.h"
#include "core/store/sqlite/content_values.h"
#include "core/sync/landing.h"
#include "core/sync/refresh_task.h"
#include "core/sync/sync_worker.h"
#include "core/sync/tree_change_observer.h"
#include "core/transfer/transfer_server.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kSync = 1;
constexpr int kA = 1;  // the fresh device's tree: it fetches
constexpr int kB = 2;  // the tree that holds the files

const char kUsage[] =
    "usage: first_sync_bench [--files N] [--rounds R] [--judge both|on|off] [--work DIR]\n"
    "                        [--log FILE]\n"
    "\n"
    "Times the first sync of N files (default 10000) of 1 to 16 KiB, in folders of 100, from a\n"
    "tree that holds them to an empty one of the same sync, in one process over loopback, with "
    "the\n"
    "landing judge on and off in turn (R rounds of each, default 7, after one of each not\n"
    "counted); prints each round, the medians and their ratio, and the judge's looks alone.\n"
    "  --judge on|off  only that (R rounds after one not counted), for a timing of the whole\n"
    "                  process against the other\n"
    "  --work DIR  work in a new folder under DIR (default /tmp), removed at the end\n"
    "  --log FILE  write the core's log lines to FILE (by default they are dropped)\n";

// Counts the core's lines and, given a file, writes them there the way a node's log does.
class BenchLogger : public ILogger {
 public:
  explicit BenchLogger(FILE* out) : out_(out) {}
  void AppendToLog(int level, const char* file, int line, const char* time, int thread_id,
                   const char* msg, size_t len) override {
    if (out_ != nullptr) {
      fprintf(out_, "%s %d %d %s:%d %.*s\n", time, thread_id, level, file, line,
              static_cast<int>(len), msg);
    }
  }

 private:
  FILE* out_;
};

// Both trees live here; every request is allowed.
class BenchAgent : public ITreeAgent {
 public:
  std::string roots[3];
  std::string GetTreeRoot(const std::string& uuid) override {
    const int id = GetTreeId(uuid);
    return id > 0 ? roots[id] : "";
  }
  std::string GetNewTmpDir(const std::string& uuid) override {
    return GetTreeRoot(uuid) + "/.qvtm" + std::to_string(100000 + next_++);
  }
  int32_t GetTreeId(const std::string& uuid) override {
    return uuid == Uuid(kA) ? kA : uuid == Uuid(kB) ? kB : -1;
  }
  int32_t GetSyncId(const std::string&) override { return kSync; }
  std::string GetTreeUuid(int32_t id) override { return id == kA || id == kB ? Uuid(id) : ""; }
  bool AllowPut(int32_t, int32_t, const std::string&) override { return true; }
  bool IsKnownPeer(const std::string&) override { return true; }
  bool TryLock(int32_t, int32_t) override { return true; }
  void Unlock(int32_t, int32_t) override {}

  static std::string Uuid(int n) {
    std::string out;
    StringFormat(&out, "00000000-0000-4000-8000-%012d", n);
    return out;
  }

 private:
  int next_ = 0;
};

// Nothing is pushed to A in a first sync of files B holds.
class NoPutHandler : public IPutHandler {
 public:
  err_t OnHandlePut(const std::string&) override { return ERR_GENERAL; }
};

[[noreturn]] void Fail(const std::string& what) {
  fprintf(stderr, "FAILED: %s\n", what.c_str());
  exit(1);
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n == 0 ? 0 : n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string RelPath(int i) {
  return "/d" + std::to_string(i / 100) + "/f" + std::to_string(100000 + i) + ".bin";
}

// 1 to 16 KiB, the same for every run of the bench.
int64_t SizeOf(int i) {
  uint32_t x = static_cast<uint32_t>(i) * 2654435761u + 12345u;
  x ^= x >> 15;
  return 1024 + static_cast<int64_t>(x % (15 * 1024 + 1));
}

void WriteFile(const std::string& path, int64_t size, int seed) {
  std::string data(static_cast<size_t>(size), '\0');
  uint64_t x = static_cast<uint64_t>(seed) * 0x9e3779b97f4a7c15ull + 1;
  for (size_t i = 0; i < data.size(); ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    data[i] = static_cast<char>(x);
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
  if (!out) Fail("writing " + path);
}

void SetUpStore(const std::string& db_dir, const BenchAgent& agent) {
  if (StartupContentFramework(db_dir) != ERR_OK) Fail("store start");
  if (!bench::AddBenchSync(db_dir, kSync, BenchAgent::Uuid(1000 + kSync),
                           {{kA, BenchAgent::Uuid(kA), agent.roots[kA], 0},
                            {kB, BenchAgent::Uuid(kB), agent.roots[kB], 0}})) {
    Fail("sync and trees");
  }
  for (int id : {kA, kB}) {
    if (SyncList::AddSyncList(id, SYNC_LIST_NULL) != ERR_OK) Fail("sync list");
  }
}

// A as a fresh device holds it: no file, no row, nothing remembered of an earlier run.
void EmptyA(const std::string& root) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(root, ec)) fs::remove_all(entry.path(), ec);
  (void)GetContentResolver()->Delete(TableFile::GenUri(BenchAgent::Uuid(kA)), "%s >= 0",
                                     TableFile::COLUMN_ID);
  ForgetSettledPairs();
  ForgetWaitCauses(-1, -1);
  GetTreeManager()->ForgetFilesWaiting();
  sync();
}

// Every file is in A with its size (the content was checked by the sync itself).
void CheckA(const std::string& root, int files) {
  for (int i = 0; i < files; ++i) {
    struct stat st;
    if (stat((root + RelPath(i)).c_str(), &st) != 0 || st.st_size != SizeOf(i)) {
      Fail("A lacks " + RelPath(i) + " after the sync");
    }
  }
}

double SyncOnce(const std::string& a_root, int files, bool judge) {
  EmptyA(a_root);
  SetLandingJudgeForTesting(judge);
  const Clock::time_point start = Clock::now();
  SyncTask task(kA, kB, true);
  task.Run();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  SetLandingJudgeForTesting(true);
  if (task.result() != ERR_OK || task.dropped() != 0) {
    Fail("the sync answered " + std::to_string(task.result()) + " with " +
         std::to_string(task.dropped()) + " decisions left");
  }
  CheckA(a_root, files);
  return seconds;
}

// The judge's looks alone over every file, in a fresh A whose folders are made.
double JudgeAlone(const std::string& a_root, int files) {
  EmptyA(a_root);
  for (int i = 0; i < files; i += 100)
    fs::create_directories(fs::path(a_root + RelPath(i)).parent_path());
  const Clock::time_point start = Clock::now();
  LandingJudge judge(a_root);
  LandingCause cause;
  int blocked = 0;
  for (int i = 0; i < files; ++i) {
    blocked += judge.JudgeFile(RelPath(i), SizeOf(i), &cause) != LandingBlock::kNone;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (blocked != 0) Fail(std::to_string(blocked) + " files judged unable to land");
  return seconds;
}

int Main(int argc, char** argv) {
  int files = 10000;
  int rounds = 7;
  std::string base = "/tmp";
  std::string log_path;
  std::string judge = "both";
  static const option kOptions[] = {{"files", required_argument, nullptr, 'n'},
                                    {"rounds", required_argument, nullptr, 'r'},
                                    {"judge", required_argument, nullptr, 'j'},
                                    {"work", required_argument, nullptr, 'w'},
                                    {"log", required_argument, nullptr, 'l'},
                                    {"help", no_argument, nullptr, 'h'},
                                    {nullptr, 0, nullptr, 0}};
  for (int c; (c = getopt_long(argc, argv, "h", kOptions, nullptr)) != -1;) {
    switch (c) {
      case 'n':
        files = atoi(optarg);
        break;
      case 'r':
        rounds = atoi(optarg);
        break;
      case 'j':
        judge = optarg;
        break;
      case 'w':
        base = optarg;
        break;
      case 'l':
        log_path = optarg;
        break;
      case 'h':
        fputs(kUsage, stdout);
        return 0;
      default:
        fputs(kUsage, stderr);
        return 2;
    }
  }
  if (optind != argc || files < 1 || rounds < 1 ||
      (judge != "both" && judge != "on" && judge != "off")) {
    fputs(kUsage, stderr);
    return 2;
  }
  FILE* log_file = log_path.empty() ? nullptr : fopen(log_path.c_str(), "w");
  BenchLogger logger(log_file);
  LogInitialize(&logger);

  std::string work = base + "/first-sync-XXXXXX";
  if (mkdtemp(work.data()) == nullptr) Fail("mkdtemp under " + base);
  BenchAgent agent;
  agent.roots[kA] = work + "/a";
  agent.roots[kB] = work + "/b";
  fs::create_directories(agent.roots[kA]);
  fs::create_directories(work + "/db");
  for (int i = 0; i < files; ++i) {
    const std::string path = agent.roots[kB] + RelPath(i);
    if (i % 100 == 0) fs::create_directories(fs::path(path).parent_path());
    WriteFile(path, SizeOf(i), i);
  }
  int64_t bytes = 0;
  for (int i = 0; i < files; ++i) bytes += SizeOf(i);

  GlobalContextInit();
  SetUpStore(work + "/db", agent);
  NoPutHandler put_handler;
  const int port = OsGetRandomTcpPort();
  if (GetTransferServer()->Startup(port, &put_handler, &agent, nullptr) != ERR_OK) {
    Fail("transfer server");
  }
  Config::set_data_port(port);
  AbortInit();
  RefreshTask scan(BenchAgent::Uuid(kB), agent.roots[kB], kB, ReadFsTask::TYPE_NORMAL);
  if (scan.Run() != ERR_OK) Fail("scan of B");

  printf("first sync of %d files (%.1f MiB, 1 to 16 KiB each) on %s, %d rounds each\n", files,
         static_cast<double>(bytes) / (1 << 20), bench::FsType(work).c_str(), rounds);
  if (judge != "both") {
    const bool on = judge == "on";
    (void)SyncOnce(agent.roots[kA], files, on);
    std::vector<double> seconds;
    for (int r = 0; r < rounds; ++r) seconds.push_back(SyncOnce(agent.roots[kA], files, on));
    printf("median: judge %s %.3f s\n", judge.c_str(), Median(seconds));
  } else {
    std::vector<double> on, off, ratios;
    (void)SyncOnce(agent.roots[kA], files, true);
    (void)SyncOnce(agent.roots[kA], files, false);
    for (int r = 0; r < rounds; ++r) {
      // Each pair in turn starts with the other, so that neither always follows the same.
      const bool judge_first = r % 2 == 0;
      const double first = SyncOnce(agent.roots[kA], files, judge_first);
      const double second = SyncOnce(agent.roots[kA], files, !judge_first);
      const double with = judge_first ? first : second;
      const double without = judge_first ? second : first;
      on.push_back(with);
      off.push_back(without);
      ratios.push_back(with / without);
      printf("  round %d: judge on %.3f s, off %.3f s (on/off %.3f)\n", r + 1, with, without,
             with / without);
      fflush(stdout);
    }
    std::vector<double> alone;
    for (int r = 0; r < rounds; ++r) alone.push_back(JudgeAlone(agent.roots[kA], files));
    const double median_on = Median(on);
    printf(
        "median: judge on %.3f s, judge off %.3f s; on/off pair by pair %.3f (min %.3f, max "
        "%.3f)\n",
        median_on, Median(off), Median(ratios), *std::min_element(ratios.begin(), ratios.end()),
        *std::max_element(ratios.begin(), ratios.end()));
    printf(
        "the judge alone over the %d files: %.1f ms median (%.2f us a file, %.2f %% of the sync)\n",
        files, Median(alone) * 1000, Median(alone) * 1e6 / files,
        100.0 * Median(alone) / median_on);
  }

  (void)GetTransferServer()->Shutdown();
  AbortClear();
  ShutdownContentFramework();
  LogInitialize(nullptr);
  if (log_file != nullptr) fclose(log_file);
  std::error_code ec;
  fs::remove_all(work, ec);
  return 0;
}

}  // namespace
}  // namespace qv

int main(int argc, char** argv) { return qv::Main(argc, argv); }
