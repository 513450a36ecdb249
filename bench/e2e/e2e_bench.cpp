// Two qvnode devices of one account, A and B, each in a network namespace on one bridge, against
// rsync from A's namespace to an rsync daemon in B's, in one run on the same data:
//
//   W1  10,000 files of 4 KiB in 100 folders, A to B
//   W2  one 1 GiB file, A to B
//
// A sync is timed from B's AddFavorite("/") - A and B paired and idle, A's tree scanned, B's
// (empty) tree made - to the SyncFinish event on B after which every file is on B with A's SHA-1;
// the check itself is not timed (the time is the event's own stamp). An rsync copy is timed as
// the process `ip netns exec <A> rsync -a <A's folder>/ rsync://<B>/...`, into a fresh folder,
// and checked the same way. rsync copies a twin of A's folder made by the same maker (A's own
// folder belongs to its node). The first rsync copy runs before the nodes' sync, the others after;
// in between, both folders are watched for a few refresh periods for files that go missing.
//
// Besides: the peak resident size of each node after W1 (VmHWM and a sampled VmRSS), the time of
// the Startup call on a data folder that holds 100 trees (a third device, alone), the time from
// closing stdin to the exit of each node while its peer's link is down, and the latency of a change
// on A until B holds the same bytes, under the refresh period given.
//
// Run by hand, as root (network namespaces): e2e_bench --help. Everything it makes (namespaces,
// processes, folders) is removed on every exit; a node dies with this process.
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_fs.h"
#include "core/foundation/os/sha1.h"
#include "tests/support/lan.h"
#include "tests/support/node_process.h"
#include "tests/support/wait_until.h"
#include "tools/qvnode/command_line.h"
#include "tools/qvnode/node_json.h"

namespace fs = std::filesystem;
using qv::node::JsonValue;
using qv::test::Lan;
using qv::test::NodeProcess;
using qv::test::WaitUntil;

namespace {

constexpr int kRsyncPort = 8730;
constexpr int kPairMs = 120000;
constexpr int kSyncBoundMs = 30 * 60 * 1000;
const char* const kPassword = "qv-e2e-bench";

struct Options {
  std::string base = "/tmp";
  std::string node = QV_NODE;
  int refresh_ms = 3000;
  int w1_rounds = 5;
  int w2_rounds = 3;
  bool strace = false;
  int changes = 5;
  int trees = 100;
  bool w1 = true, w2 = true, startup = true, shutdown = true;
};

std::string g_work;  // removed at exit
// On tmpfs every copy is memory, and this machine slows new pages down several times once a few
// GiB are held: there a copy is removed as soon as it is checked (tmpfs has no slow inode
// allocation after mass deletions to avoid). Elsewhere copies are kept until all timing is done.
bool g_free_copies = false;
std::string g_keep_logs;        // where the nodes' logs are copied at exit, if anywhere
std::vector<pid_t> g_children;  // nodes and the rsync daemon still running, ended at exit

void KillChildren() {
  for (pid_t pid : g_children) {
    if (pid > 0 && kill(pid, SIGKILL) == 0) waitpid(pid, nullptr, 0);
  }
  g_children.clear();
}

void RemoveWork() {
  KillChildren();
  if (g_work.empty()) return;
  std::error_code ec;
  if (!g_keep_logs.empty()) {
    fs::create_directories(g_keep_logs, ec);
    for (const char* name : {"dataA.log", "dataB.log", "dataC.log"}) {
      fs::copy_file(g_work + "/" + name, g_keep_logs + "/" + name,
                    fs::copy_options::overwrite_existing, ec);
    }
    // The traces of --strace too, to find which path each call acted on.
    for (const auto& entry : fs::directory_iterator(g_work, ec)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("strace-", 0) != 0) continue;
      fs::copy_file(entry.path(), g_keep_logs + "/" + name, fs::copy_options::overwrite_existing,
                    ec);
    }
  }
  fs::remove_all(g_work, ec);
  g_work.clear();
}

// Ending through exit() runs the clean-up: the children, the namespaces, the work folder.
void OnSignal(int) { exit(130); }

[[noreturn]] void Fail(const std::string& what) {
  fprintf(stderr, "FAILED: %s\n", what.c_str());
  exit(1);
}

double NowMs() {
  return std::chrono::duration<double, std::milli>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

double SteadyMs() {
  return std::chrono::duration<double, std::milli>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// "2026-12-14T16:29:45.123Z" -> milliseconds since the epoch; -1 when unreadable.
double StampMs(const std::string& text) {
  struct tm tm;
  memset(&tm, 0, sizeof(tm));
  int ms = 0;
  if (sscanf(text.c_str(), "%d-%d-%dT%d:%d:%d.%dZ", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
             &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &ms) != 7) {
    return -1;
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return static_cast<double>(timegm(&tm)) * 1000.0 + ms;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string Seconds(double ms) {
  char buf[32];
  snprintf(buf, sizeof(buf), "%.2f s", ms / 1000.0);
  return buf;
}

std::string List(const std::vector<double>& v) {
  std::string out;
  for (double x : v) {
    char buf[32];
    snprintf(buf, sizeof(buf), "%s%.2f", out.empty() ? "" : " ", x / 1000.0);
    out += buf;
  }
  return out;
}

void Say(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void Say(const char* fmt, ...) {
  time_t now = time(nullptr);
  struct tm tm;
  gmtime_r(&now, &tm);
  char stamp[16];
  strftime(stamp, sizeof(stamp), "%H:%M:%S", &tm);
  printf("%s  ", stamp);
  va_list args;
  va_start(args, fmt);
  vprintf(fmt, args);
  va_end(args);
  printf("\n");
  fflush(stdout);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

size_t CountOccurrences(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t pos = text.find(needle); pos != std::string::npos;
       pos = text.find(needle, pos + needle.size())) {
    ++n;
  }
  return n;
}

// The present resident size of a process in KiB, its anonymous part apart (VmRSS, RssAnon), and
// its peak (VmHWM); zeros when they cannot be read.
struct RssKib {
  long now = 0, anon = 0, peak = 0;
};
RssKib ReadRssKib(pid_t pid) {
  RssKib r;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) r.now = atol(line.c_str() + 6);
    if (line.rfind("RssAnon:", 0) == 0) r.anon = atol(line.c_str() + 8);
    if (line.rfind("VmHWM:", 0) == 0) r.peak = atol(line.c_str() + 6);
  }
  return r;
}

// Starts the process's peak resident set afresh from its present size (Linux 4.0 and later), so
// that a workload's peak is its own and not an earlier workload's.
void ResetPeakRss(pid_t pid) {
  std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
  out << "5";
}

// Bytes made from a seed, quick to make and not compressible.
void FillRandom(std::string* data, uint64_t seed) {
  uint64_t x = seed * 0x9e3779b97f4a7c15ull + 1;
  for (size_t i = 0; i + 8 <= data->size(); i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    memcpy(&(*data)[i], &x, 8);
  }
}

void WriteBytes(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
  if (!out) Fail("writing " + path);
}

// Tree-relative path -> (size, SHA-1) of every regular file below root, outside ".qvtm" folders.
struct FileState {
  uintmax_t size = 0;
  std::string sha1;
};
using Listing = std::map<std::string, FileState>;

Listing ListFiles(const std::string& root, bool with_sha1) {
  Listing files;
  std::error_code ec;
  auto it = fs::recursive_directory_iterator(root, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->path().filename().string().rfind(".qvtm", 0) == 0) {
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file(ec)) continue;
    FileState state;
    state.size = it->file_size(ec);
    if (with_sha1 && qv::FileSha1(it->path().string(), &state.sha1) != qv::ERR_OK) {
      state.sha1 = "unreadable";
    }
    files[it->path().string().substr(root.size())] = state;
  }
  return files;
}

// Every file of want is below root with its size (cheap: stat only).
bool SizesPresent(const std::string& root, const Listing& want) {
  for (const auto& [rel, state] : want) {
    struct stat st;
    if (stat((root + rel).c_str(), &st) != 0 || static_cast<uintmax_t>(st.st_size) != state.size) {
      return false;
    }
  }
  return true;
}

// Every file of want is below root with its SHA-1, and root holds no other file.
bool SameFiles(const std::string& root, const Listing& want) {
  Listing got = ListFiles(root, true);
  if (got.size() != want.size()) return false;
  for (const auto& [rel, state] : want) {
    auto it = got.find(rel);
    if (it == got.end() || it->second.sha1 != state.sha1) return false;
  }
  return true;
}

// A process started and waited for; its wall time in ms; a failure ends the run.
double TimeProcess(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  double start = SteadyMs();
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  double ms = SteadyMs() - start;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::string line;
    for (const std::string& a : argv) line += a + " ";
    Fail("command failed: " + line);
  }
  return ms;
}

// One device: its node, folders and names.
struct Device {
  std::string name;
  int index = 0;
  std::string data;
  std::unique_ptr<NodeProcess> node;
  NodeProcess* operator->() { return node.get(); }
  std::string log() const { return data + ".log"; }
};

class Bench {
 public:
  explicit Bench(const Options& options) : o_(options) {}
  void Run();

 private:
  std::vector<std::string> Timers() const {
    return {"--device-info-period-ms", "2000",
            "--device-info-gate-s",    "1",
            "--refresh-period-ms",     std::to_string(o_.refresh_ms),
            "--ip-check-period-ms",    "2000",
            "--sync-gate-s",           "1"};
  }
  void Launch(Device& d) {
    d.node = std::make_unique<NodeProcess>(o_.node, lan_->Node(d.index), d.data, d.log(), Timers());
    g_children.push_back(d.node->pid());
  }
  void FirstRun(Device& d, const std::string& account);
  int64_t Rc(Device& d, const std::string& line, int want);
  bool SeesOnline(Device& d, const std::string& name);
  int WaitSyncByUuid(Device& d, const std::string& uuid);
  bool ListsTree(Device& d, int sync_id, const std::string& tree_uuid);
  void WaitRefreshed(Device& d, const std::string& root, size_t times);
  void StartRsyncDaemon();
  double RsyncCopy(const std::string& source, const std::string& label, const Listing& want);

  // One workload: files made by make under A's folder, a new sync, rsync around it.
  struct Result {
    std::string label;
    std::vector<double> ours_ms;
    std::vector<double> rsync_ms;
    int b_sync = 0;
    int b_tree = 0;
    int a_tree = 0;
    std::string a_root, b_root;
    bool damaged = false;
  };
  // One timed sync of A's files (made by make, or hard links of the twin when link) into a new
  // tree of B, in a sync of its own; r->a_root and the rest describe it.
  double OursRound(const std::string& label, const std::string& tag, const std::string& twin,
                   const Listing& want, bool link,
                   const std::function<void(const std::string&)>& make, bool watch, Result* r);
  Result Workload(const std::string& label, const std::string& tag, int rounds, bool link,
                  const std::function<void(const std::string&)>& make);
  void ReportTrace(const std::string& label, const std::string& path, const Listing& want);
  void ChangeLatency(const Result& w1);
  void StartupWithTrees();
  void ShutdownSilent();
  // VmHWM starts afresh with each step so that a step's peak is its own; the highest of every
  // step is kept apart, so that a peak between two steps' figures is not lost either.
  void NoteRunPeaks();
  void StartStepPeaks();
  // Says and keeps the peak of each node since the step began.
  void SayStepPeaks(const std::string& what);
  // The kernel's peak counter can fall by itself (by up to a few hundred KiB), so a thread of the
  // bench also samples A's and B's present size every 100 ms; a node's peak since the step began
  // is the higher of the two.
  void StartSampling();
  void StopSampling();
  long StepPeakKib(Device& d);

  Options o_;
  std::unique_ptr<Lan> lan_;
  Device a_, b_, c_;
  std::vector<std::string> summary_;
  long run_peak_a_kib_ = 0, run_peak_b_kib_ = 0;
  std::thread sampler_;
  std::atomic<bool> sampling_{false};
  std::mutex sampled_mutex_;
  long sampled_a_kib_ = 0, sampled_b_kib_ = 0;  // since the step began; sampled_mutex_
  std::string rsync_url_;
  pid_t rsync_pid_ = -1;
};

void Bench::FirstRun(Device& d, const std::string& account) {
  Launch(d);
  Rc(d, "Startup", 3);
  Rc(d, "Initialize " + account + " " + kPassword, 0);
  Rc(d, "Startup", 0);
  Rc(d, "SetDeviceName " + d.name, 0);
}

int64_t Bench::Rc(Device& d, const std::string& line, int want) {
  JsonValue answer = d->Call(line, 120000);
  int64_t rc = answer["rc"].Int();
  if (answer.IsNull() || (want >= 0 && rc != want)) {
    std::string t = d->Transcript();
    if (t.size() > 4000) t = "..." + t.substr(t.size() - 4000);
    Fail(d.name + ": " + line + " answered " + std::to_string(rc) + ", expected " +
         std::to_string(want) + "\n" + t);
  }
  return rc;
}

bool Bench::SeesOnline(Device& d, const std::string& name) {
  JsonValue devices = d->Call("ListBackupTargetDevice 0")["result"]["devices"];
  for (const JsonValue& dev : devices.elements()) {
    if (dev["device_name"].Str() == name && dev["is_online"].Bool()) return true;
  }
  return false;
}

int Bench::WaitSyncByUuid(Device& d, const std::string& uuid) {
  int found = 0;
  WaitUntil(
      [&] {
        JsonValue all = d->Call("QuerySyncInfo")["result"]["sync_infos"];
        for (const JsonValue& s : all.elements()) {
          if (s["sync_uuid"].Str() == uuid) found = static_cast<int>(s["sync_id"].Int());
        }
        return found != 0;
      },
      kPairMs, 200);
  if (found == 0) Fail("the sync " + uuid + " never reached " + d.name);
  return found;
}

bool Bench::ListsTree(Device& d, int sync_id, const std::string& tree_uuid) {
  JsonValue info = d->Call("QuerySyncInfo " + std::to_string(sync_id))["info"];
  for (const JsonValue& t : info["trees"].elements()) {
    if (t["tree_uuid"].Str() == tree_uuid) return true;
  }
  return false;
}

// Waits until d's log reports the end of `times` refreshes of root.
void Bench::WaitRefreshed(Device& d, const std::string& root, size_t times) {
  const std::string needle = "End RefreshTask(" + root + ")";
  if (!WaitUntil([&] { return CountOccurrences(ReadFile(d.log()), needle) >= times; }, kSyncBoundMs,
                 200)) {
    Fail(d.name + " never finished scanning " + root);
  }
}

void Bench::StartRsyncDaemon() {
  fs::create_directories(g_work + "/rsync");
  std::ofstream(g_work + "/rsyncd.conf")
      << "use chroot = no\npid file = " << g_work << "/rsyncd.pid\n[bench]\npath = " << g_work
      << "/rsync\nread only = no\nuid = root\ngid = root\n";
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    execlp("ip", "ip", "netns", "exec", lan_->Node(1).c_str(), "rsync", "--daemon", "--no-detach",
           ("--address=" + Lan::Address(1)).c_str(),
           ("--port=" + std::to_string(kRsyncPort)).c_str(),
           ("--config=" + g_work + "/rsyncd.conf").c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  rsync_pid_ = pid;
  g_children.push_back(pid);
  rsync_url_ = "rsync://" + Lan::Address(1) + ":" + std::to_string(kRsyncPort) + "/bench";
  const std::string probe =
      "ip netns exec " + lan_->Node(0) + " rsync " + rsync_url_ + "/ >/dev/null 2>&1";
  if (!WaitUntil([&] { return system(probe.c_str()) == 0; }, 20000, 100)) {
    Fail("the rsync daemon in B's namespace does not answer");
  }
}

double Bench::RsyncCopy(const std::string& source, const std::string& label, const Listing& want) {
  const std::string dest = g_work + "/rsync/" + label;
  ::sync();
  double ms = TimeProcess({"ip", "netns", "exec", lan_->Node(0), "rsync", "-a", source + "/",
                           rsync_url_ + "/" + label + "/"});
  if (!SameFiles(dest, want)) Fail("rsync's copy " + label + " differs from A's files");
  // Kept until every timing is done (unless on tmpfs): creating files soon after a mass deletion
  // is slow on some file systems, and that would be charged to whichever copy came next.
  if (g_free_copies) {
    std::error_code ec;
    fs::remove_all(dest, ec);
  }
  return ms;
}

// Hard links of every file below from, in the same folders below to.
void LinkTree(const std::string& from, const std::string& to) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(from, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    const std::string dest = to + it->path().string().substr(from.size());
    if (it->is_directory()) {
      fs::create_directories(dest);
    } else if (link(it->path().c_str(), dest.c_str()) != 0) {
      Fail("linking " + dest);
    }
  }
  if (ec) Fail("listing " + from);
}

double Bench::OursRound(const std::string& label, const std::string& tag, const std::string& twin,
                        const Listing& want, bool link,
                        const std::function<void(const std::string&)>& make, bool watch,
                        Result* r) {
  r->a_root = g_work + "/a-" + tag;
  r->b_root = g_work + "/b-" + tag;
  fs::create_directories(r->a_root);
  fs::create_directories(r->b_root);
  // A's own folder belongs to its node; the twin stays untouched for rsync and the checks.
  if (link) {
    LinkTree(twin, r->a_root);
  } else {
    make(r->a_root);
  }
  if (!SameFiles(r->a_root, want)) Fail(label + ": A's files differ from the twin");

  JsonValue sync = a_->Call("CreateSync " + tag);
  if (sync["rc"].Int() != 0) Fail("A's CreateSync");
  const int a_sync = static_cast<int>(sync["info"]["sync_id"].Int());
  const std::string uuid = sync["info"]["sync_uuid"].Str();
  JsonValue tree =
      a_->Call("CreateTree " + std::to_string(a_sync) + " " + qv::node::QuoteArgument(r->a_root));
  if (tree["rc"].Int() != 0) Fail("A's CreateTree");
  const int a_tree = static_cast<int>(tree["info"]["tree_id"].Int());
  const std::string a_tree_uuid = tree["info"]["tree_uuid"].Str();
  Rc(a_, "AddFavorite " + std::to_string(a_tree) + " /", 0);
  WaitRefreshed(a_, r->a_root, 1);

  r->b_sync = WaitSyncByUuid(b_, uuid);
  JsonValue b_tree = b_->Call("CreateTree " + std::to_string(r->b_sync) + " " +
                              qv::node::QuoteArgument(r->b_root));
  if (b_tree["rc"].Int() != 0) Fail("B's CreateTree");
  r->b_tree = static_cast<int>(b_tree["info"]["tree_id"].Int());
  WaitRefreshed(b_, r->b_root, 1);
  if (!a_tree_uuid.empty() &&
      !WaitUntil([&] { return ListsTree(b_, r->b_sync, a_tree_uuid); }, kPairMs, 200)) {
    Fail("B's sync never lists A's tree");
  }

  // Idle: no sync run of either device in the last two seconds.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  ::sync();
  pid_t strace = -1;
  const std::string strace_out = g_work + "/strace-" + tag + ".txt";
  if (o_.strace) {
    // Every system call of B's threads while the sync runs, traced in full with its time; the
    // strings long enough for the paths the loop's span is found by.
    strace = fork();
    if (strace == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      execlp("strace", "strace", "-f", "-ttt", "-s", "256", "-o", strace_out.c_str(), "-p",
             std::to_string(b_->pid()).c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    g_children.push_back(strace);
    // strace tells nothing when it is attached: give it a moment.
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  size_t seen = b_->Events().size();
  const double t0 = NowMs();
  const double s0 = SteadyMs();
  Rc(b_, "AddFavorite " + std::to_string(r->b_tree) + " /", 0);
  double finish = -1, seen_at = 0;
  while (finish < 0) {
    if (SteadyMs() - s0 > kSyncBoundMs) Fail(label + ": the files did not arrive on B");
    JsonValue event;
    size_t k = 0;
    bool got = b_->WaitEvent(
        [&](const JsonValue& e) {
          size_t i = k++;
          if (i < seen) return false;
          seen = i + 1;
          if (e["event"].Str() == "SyncFinish" && e["sync_id"].Int() == r->b_sync) {
            event = e;
            return true;
          }
          return false;
        },
        2000);
    if (!got) continue;
    // After this finish: all there? The check is not timed (the event carries its own time).
    if (SizesPresent(r->b_root, want) && SameFiles(r->b_root, want)) {
      finish = StampMs(event["time"].Str());
      seen_at = SteadyMs() - s0;
    }
  }
  const double ours = finish - t0;
  if (strace > 0) {
    kill(strace, SIGINT);
    waitpid(strace, nullptr, 0);
    g_children.erase(std::find(g_children.begin(), g_children.end(), strace));
    ReportTrace(label, strace_out, want);
  }
  Say("%s: qvnode %s (event seen by the bench after %s)", label.c_str(), Seconds(ours).c_str(),
      Seconds(seen_at).c_str());
  // What each device reported for the sync in the timed span, in seconds after t0: refreshes
  // report their tree's sync too, so both kinds of runs show.
  for (Device* d : {&a_, &b_}) {
    const int id = d == &a_ ? a_sync : r->b_sync;
    std::string trace;
    for (const JsonValue& e : (*d)->Events()) {
      const double at = StampMs(e["time"].Str()) - t0;
      if (at < 0 || at > ours + 1 || e["sync_id"].Int() != id) continue;
      char item[48];
      snprintf(item, sizeof(item), " %s@%.2f", e["event"].Str() == "SyncStart" ? "start" : "finish",
               at / 1000);
      trace += item;
    }
    Say("%s:   %s's events for the sync:%s", label.c_str(), d->name.c_str(), trace.c_str());
  }

  if (watch) {
    // Untimed, right after the timed sync: both folders keep A's files while a few refreshes
    // pass (watched for files gone even for a moment), and at the end.
    const int settle_ms = 3 * o_.refresh_ms + 5000;
    size_t most_gone_a = 0, most_gone_b = 0;
    for (double end = SteadyMs() + settle_ms; SteadyMs() < end;) {
      size_t gone_a = 0, gone_b = 0;
      for (const auto& [rel, state] : want) {
        struct stat st;
        gone_a += stat((r->a_root + rel).c_str(), &st) != 0;
        gone_b += stat((r->b_root + rel).c_str(), &st) != 0;
      }
      most_gone_a = std::max(most_gone_a, gone_a);
      most_gone_b = std::max(most_gone_b, gone_b);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (most_gone_a + most_gone_b > 0) {
      char line[256];
      snprintf(line, sizeof(line),
               "%s: FILES GONE after the timed sync, at most %zu at once on A, %zu on B",
               label.c_str(), most_gone_a, most_gone_b);
      Say("%s", line);
      summary_.push_back(line);
      r->damaged = true;
    }
    auto damage = [&](const std::string& root) {
      Listing got = ListFiles(root, true);
      int missing = 0, differ = 0, extra = 0;
      for (const auto& [rel, state] : want) {
        auto it = got.find(rel);
        if (it == got.end()) {
          ++missing;
        } else if (it->second.sha1 != state.sha1) {
          ++differ;
        }
      }
      for (const auto& [rel, state] : got) extra += want.count(rel) == 0;
      if (missing + differ + extra == 0) return std::string("intact");
      return std::to_string(missing) + " missing, " + std::to_string(differ) + " differ, " +
             std::to_string(extra) + " extra";
    };
    const std::string a_state = damage(r->a_root), b_state = damage(r->b_root);
    Say("%s: %.0f s after the sync: A %s, B %s", label.c_str(), settle_ms / 1000.0, a_state.c_str(),
        b_state.c_str());
    if (a_state != "intact" || b_state != "intact") {
      summary_.push_back(label + ": NOT KEPT after the timed sync (checked " +
                         std::to_string(settle_ms / 1000) + " s later): A " + a_state + ", B " +
                         b_state);
      r->damaged = true;
    }
  }
  r->a_tree = a_tree;
  return ours;
}

void Bench::StartSampling() {
  sampling_ = true;
  const pid_t a = a_->pid(), b = b_->pid();
  sampler_ = std::thread([this, a, b] {
    while (sampling_) {
      const long now_a = ReadRssKib(a).now, now_b = ReadRssKib(b).now;
      {
        std::lock_guard<std::mutex> lock(sampled_mutex_);
        sampled_a_kib_ = std::max(sampled_a_kib_, now_a);
        sampled_b_kib_ = std::max(sampled_b_kib_, now_b);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
}

void Bench::StopSampling() {
  sampling_ = false;
  if (sampler_.joinable()) sampler_.join();
}

long Bench::StepPeakKib(Device& d) {
  const long kernel = ReadRssKib(d->pid()).peak;
  std::lock_guard<std::mutex> lock(sampled_mutex_);
  return std::max(kernel, &d == &a_ ? sampled_a_kib_ : sampled_b_kib_);
}

void Bench::NoteRunPeaks() {
  run_peak_a_kib_ = std::max(run_peak_a_kib_, StepPeakKib(a_));
  run_peak_b_kib_ = std::max(run_peak_b_kib_, StepPeakKib(b_));
}

void Bench::StartStepPeaks() {
  NoteRunPeaks();
  ResetPeakRss(a_->pid());
  ResetPeakRss(b_->pid());
  const long now_a = ReadRssKib(a_->pid()).now, now_b = ReadRssKib(b_->pid()).now;
  std::lock_guard<std::mutex> lock(sampled_mutex_);
  sampled_a_kib_ = now_a;
  sampled_b_kib_ = now_b;
}

void Bench::SayStepPeaks(const std::string& what) {
  char line[256];
  snprintf(line, sizeof(line), "%-26s A %.1f MiB, B %.1f MiB", what.c_str(),
           StepPeakKib(a_) / 1024.0, StepPeakKib(b_) / 1024.0);
  summary_.push_back(line);
  Say("%s", line);
}

Bench::Result Bench::Workload(const std::string& label, const std::string& tag, int rounds,
                              bool link, const std::function<void(const std::string&)>& make) {
  Result r;
  r.label = label;
  // rsync copies a twin of A's folder, made by the same maker: the same bytes, while A's own
  // folder belongs to the node (a sync in either direction may touch it).
  const std::string twin = g_work + "/src-" + tag;
  fs::create_directories(twin);
  Say("%s: making the twin of A's files", label.c_str());
  make(twin);
  const Listing want = ListFiles(twin, true);

  StartStepPeaks();
  // Rounds of rsync and of the nodes take turns, so that a drift of the machine's speed touches
  // both; nothing is deleted until every round is timed (but on tmpfs).
  for (int round = 1; round <= rounds; ++round) {
    const std::string round_tag = tag + "-" + std::to_string(round);
    r.rsync_ms.push_back(RsyncCopy(twin, round_tag, want));
    Say("%s: round %d: rsync %s", label.c_str(), round, Seconds(r.rsync_ms.back()).c_str());
    Result one;
    r.ours_ms.push_back(OursRound(label, round_tag, twin, want, link, make, round == 1, &one));
    Say("%s: round %d: qvnode %s", label.c_str(), round, Seconds(r.ours_ms.back()).c_str());
    if (round == 1) {
      // The goal's figure: one workload on each device (later rounds add trees of their own).
      char rss[256];
      snprintf(rss, sizeof(rss), "%-26s A %.1f MiB, B %.1f MiB",
               ("peak RSS, " + tag + " round 1").c_str(), StepPeakKib(a_) / 1024.0,
               StepPeakKib(b_) / 1024.0);
      Say("%s", rss);
      summary_.push_back(rss);
    }
    {
      // Each round adds a sync and its trees: whether the nodes' memory follows them shows here.
      const RssKib ra = ReadRssKib(a_->pid()), rb = ReadRssKib(b_->pid());
      Say("%s: round %d: RSS now (anonymous) / peak: A %.1f (%.1f) / %.1f MiB, B %.1f (%.1f) / "
          "%.1f MiB",
          label.c_str(), round, ra.now / 1024.0, ra.anon / 1024.0, StepPeakKib(a_) / 1024.0,
          rb.now / 1024.0, rb.anon / 1024.0, StepPeakKib(b_) / 1024.0);
    }
    r.damaged = r.damaged || one.damaged;
    r.a_root = one.a_root;
    r.b_root = one.b_root;
    r.b_sync = one.b_sync;
    r.b_tree = one.b_tree;
    r.a_tree = one.a_tree;
    // The round's trees rest from now on (their refreshes would only load the later rounds);
    // the last round's pair stays for the change latency.
    if (round < rounds) {
      Rc(a_, "DisableSync " + std::to_string(one.a_tree), -1);
      Rc(b_, "DisableSync " + std::to_string(one.b_tree), -1);
      if (g_free_copies) {
        std::error_code ec;
        fs::remove_all(one.b_root, ec);
      }
    }
  }
  const double rsync_median = Median(r.rsync_ms);
  const double ours_median = Median(r.ours_ms);
  char line[512];
  snprintf(line, sizeof(line),
           "%-26s qvnode median %6.2f s (%s)   rsync median %6.2f s (%s)   ratio %.2fx",
           label.c_str(), ours_median / 1000, List(r.ours_ms).c_str(), rsync_median / 1000,
           List(r.rsync_ms).c_str(), ours_median / rsync_median);
  summary_.push_back(line);
  return r;
}

// One system call of a full trace (strace -f -ttt): its start, its name, and the last part of its
// first quoted argument (the file or folder it names, if any).
struct TracedCall {
  double at = 0;
  std::string name;
  std::string named;
};

std::vector<TracedCall> ReadTrace(const std::string& path) {
  std::vector<TracedCall> calls;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    // "<pid> <seconds>.<micros> <name>(<arguments>..." - a call that another thread's line split
    // goes on in "<... name resumed>", and signals and exits ("---", "+++") are no calls.
    std::istringstream fields(line);
    std::string pid, at;
    if (!(fields >> pid >> at)) continue;
    const size_t start = line.find(at) + at.size() + 1;
    const size_t open = line.find('(', start);
    if (open == std::string::npos || strchr("<-+", line[start]) != nullptr) continue;
    TracedCall call;
    call.at = atof(at.c_str());
    call.name = line.substr(start, open - start);
    const size_t q1 = line.find('"', open),
                 q2 = q1 == std::string::npos ? q1 : line.find('"', q1 + 1);
    if (q2 != std::string::npos) {
      const std::string arg = line.substr(q1 + 1, q2 - q1 - 1);
      call.named = arg.substr(arg.rfind('/') + 1);
    }
    calls.push_back(call);
  }
  return calls;
}

// "name calls-per-file, ..." for the most frequent calls of [begin, end).
std::string PerFile(std::vector<TracedCall>::const_iterator begin,
                    std::vector<TracedCall>::const_iterator end, size_t files) {
  std::map<std::string, long> by_name;
  for (auto it = begin; it != end; ++it) ++by_name[it->name];
  std::vector<std::pair<long, std::string>> order;
  for (const auto& [name, n] : by_name) order.emplace_back(-n, name);
  std::sort(order.begin(), order.end());
  std::string out;
  for (size_t i = 0; i < order.size() && i < 12; ++i) {
    char item[64];
    snprintf(item, sizeof(item), "%s%s %.2f", i == 0 ? "" : ", ", order[i].second.c_str(),
             static_cast<double>(-order[i].first) / static_cast<double>(files));
    out += item;
  }
  return out;
}

// B's system calls per received file, from its full trace of one timed sync: in the whole window,
// and in the span of the receive-and-apply loop alone - from B's first call that names a received
// file (its disk check before the first batch) to its last move of one into the tree. The span
// holds every thread's calls: the data connection's reads, the received files' writes, the checks,
// the moves, the log lines and the database writes of every batch but the last.
void Bench::ReportTrace(const std::string& label, const std::string& path, const Listing& want) {
  std::set<std::string> names;
  for (const auto& [rel, state] : want) names.insert(rel.substr(rel.rfind('/') + 1));
  const std::vector<TracedCall> calls = ReadTrace(path);
  auto received = [&](const TracedCall& c) { return names.count(c.named) > 0; };
  const auto first = std::find_if(calls.begin(), calls.end(), received);
  auto last = std::find_if(calls.rbegin(), calls.rend(), [&](const TracedCall& c) {
    return c.name == "renameat2" && received(c);
  });
  const size_t files = want.size();
  char text[256];
  snprintf(text, sizeof(text), "%-26s %zu system calls of B in the timed sync, %.1f per file",
           (label + " (strace)").c_str(), calls.size(),
           static_cast<double>(calls.size()) / static_cast<double>(files));
  const std::string window = "  per file: " + PerFile(calls.begin(), calls.end(), files);
  Say("%s", text);
  Say("%s", window.c_str());
  summary_.push_back(text);
  summary_.push_back(window);
  if (first == calls.end() || last == calls.rend()) {
    Say("%s: no received file in B's trace", label.c_str());
    summary_.push_back(label + " (strace): no received file in B's trace");
    return;
  }
  const auto end = last.base();
  const long span = end - first;
  snprintf(text, sizeof(text), "%-26s %ld in the receive-and-apply loop (%.2f s), %.1f per file",
           (label + " (strace)").c_str(), span, end[-1].at - first->at,
           static_cast<double>(span) / static_cast<double>(files));
  Say("%s", text);
  const std::string loop = "  per file: " + PerFile(first, end, files);
  Say("%s", loop.c_str());
  summary_.push_back(text);
  summary_.push_back(loop);
}

// A file of W1 rewritten on A, again and again: the time until B holds the new bytes.
void Bench::ChangeLatency(const Result& w1) {
  std::vector<std::string> rels;
  for (const auto& [rel, state] : ListFiles(w1.a_root, false)) rels.push_back(rel);
  std::mt19937 rng(7);
  std::vector<double> latencies;
  for (int i = 0; i < o_.changes; ++i) {
    // A random phase against the refresh timer.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100 + rng() % o_.refresh_ms));
    const std::string rel = rels[(i * 997) % rels.size()];
    std::string data(4096, '\0');
    FillRandom(&data, 1000 + i);
    const double start = SteadyMs();
    WriteBytes(w1.a_root + rel, data);
    if (!WaitUntil([&] { return ReadFile(w1.b_root + rel) == data; }, 10 * o_.refresh_ms + 120000,
                   20)) {
      Fail("a change on A did not reach B: " + rel);
    }
    latencies.push_back(SteadyMs() - start);
    const RssKib ra = ReadRssKib(a_->pid()), rb = ReadRssKib(b_->pid());
    Say("change %d (%s): %s; RSS now / peak: A %.1f / %.1f MiB, B %.1f / %.1f MiB", i + 1,
        rel.c_str(), Seconds(latencies.back()).c_str(), ra.now / 1024.0, StepPeakKib(a_) / 1024.0,
        rb.now / 1024.0, StepPeakKib(b_) / 1024.0);
  }
  char line[256];
  snprintf(line, sizeof(line),
           "%-26s median %.2f s, min %.2f s, max %.2f s over %d changes (refresh period %.1f s)",
           "change latency A->B", Median(latencies) / 1000,
           *std::min_element(latencies.begin(), latencies.end()) / 1000,
           *std::max_element(latencies.begin(), latencies.end()) / 1000, o_.changes,
           o_.refresh_ms / 1000.0);
  summary_.push_back(line);
}

// A third device, alone, with a tree in each of o_.trees syncs; the Startup call of a new
// process on that data folder is timed, several times.
void Bench::StartupWithTrees() {
  Say("startup: %d trees on device C", o_.trees);
  FirstRun(c_, "carol");
  std::vector<std::string> roots;
  for (int t = 0; t < o_.trees; ++t) {
    const std::string root = g_work + "/c-" + std::to_string(t);
    fs::create_directories(root + "/sub");
    for (int f = 0; f < 10; ++f) {
      std::string data(4096, '\0');
      FillRandom(&data, t * 100 + f);
      WriteBytes(root + (f % 2 ? "/sub/f" : "/f") + std::to_string(f), data);
    }
    JsonValue sync = c_->Call("CreateSync c" + std::to_string(t));
    if (sync["rc"].Int() != 0) Fail("C's CreateSync");
    JsonValue tree = c_->Call("CreateTree " + std::to_string(sync["info"]["sync_id"].Int()) + " " +
                              qv::node::QuoteArgument(root));
    if (tree["rc"].Int() != 0) Fail("C's CreateTree");
    Rc(c_, "AddFavorite " + std::to_string(tree["info"]["tree_id"].Int()) + " /", 0);
    roots.push_back(root);
  }
  for (const std::string& root : roots) WaitRefreshed(c_, root, 1);
  std::vector<double> startup, shutdown;
  for (int round = 0; round < 5; ++round) {
    double s = SteadyMs();
    int status = c_->Stop(60000);
    shutdown.push_back(SteadyMs() - s);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) Fail("C did not end cleanly");
    Launch(c_);
    s = SteadyMs();
    Rc(c_, "Startup", 0);
    startup.push_back(SteadyMs() - s);
    Say("startup with %d trees: %.0f ms (the shutdown before it %.0f ms)", o_.trees, startup.back(),
        shutdown.back());
    // Let the start settle (first refreshes) before the next stop.
    std::this_thread::sleep_for(std::chrono::seconds(2));
  }
  char line[256];
  snprintf(line, sizeof(line), "%-26s median %.0f ms (runs %s s); its idle Shutdown median %.0f ms",
           ("Startup, " + std::to_string(o_.trees) + " trees").c_str(), Median(startup),
           List(startup).c_str(), Median(shutdown));
  summary_.push_back(line);
  c_->Stop(60000);
}

// B's link to the bridge goes down: each node's peer is silent. The time from closing a node's
// stdin (its Shutdown) to its exit.
void Bench::ShutdownSilent() {
  if (!lan_->SetLink(1, false)) Fail("taking B's link down");
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::vector<std::string> parts;
  for (Device* d : {&a_, &b_}) {
    double s = SteadyMs();
    int status = (*d)->Stop(60000);
    double ms = SteadyMs() - s;
    Say("shutdown of %s, its peer silent: %.0f ms (status %d)", d->name.c_str(), ms, status);
    parts.push_back(d->name + " " + std::to_string(static_cast<int>(ms)) + " ms" +
                    (WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "" : " (unclean exit)"));
  }
  summary_.push_back("Shutdown, peer silent       " + parts[0] + ", " + parts[1] +
                     " (stdin closed to exit, 50 ms polling)");
}

void Bench::Run() {
  lan_ = std::make_unique<Lan>(3, "bench");
  // After the Lan's own handlers: ending through exit() removes the namespaces and the work
  // folder (a bench tool may call exit from a handler; the main thread only waits).
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) signal(sig, OnSignal);
  if (!lan_->ok()) Fail("could not build the network namespaces");
  a_.name = "A";
  a_.index = 0;
  b_.name = "B";
  b_.index = 1;
  c_.name = "C";
  c_.index = 2;
  for (Device* d : {&a_, &b_, &c_}) d->data = g_work + "/data" + d->name;
  Say("devices A and B (account alice), refresh period %d ms", o_.refresh_ms);
  FirstRun(a_, "alice");
  FirstRun(b_, "alice");
  if (!WaitUntil([&] { return SeesOnline(a_, "B") && SeesOnline(b_, "A"); }, kPairMs, 500)) {
    Fail("A and B never saw each other");
  }
  Say("A and B paired");
  StartSampling();
  StartRsyncDaemon();

  if (o_.w1) {
    Result w1 =
        Workload("W1 10,000 x 4 KiB", "w1", o_.w1_rounds, false, [](const std::string& root) {
          std::string data(4096, '\0');
          for (int d = 0; d < 100; ++d) {
            char dir[32];
            snprintf(dir, sizeof(dir), "/d%02d", d);
            fs::create_directories(root + dir);
            for (int f = 0; f < 100; ++f) {
              FillRandom(&data, d * 100 + f);
              WriteBytes(root + dir + "/f" + std::to_string(f), data);
            }
          }
        });
    SayStepPeaks("peak RSS after W1, all rounds");
    if (o_.changes > 0) {
      StartStepPeaks();
      ChangeLatency(w1);
      SayStepPeaks("peak RSS, changes after W1");
    }
  }
  if (o_.w2) {
    Workload("W2 1 x 1 GiB", "w2", o_.w2_rounds, true, [](const std::string& root) {
      std::ofstream out(root + "/large.bin", std::ios::binary);
      std::string chunk(1 << 20, '\0');
      for (int i = 0; i < 1024; ++i) {
        FillRandom(&chunk, 5000 + i);
        out << chunk;
      }
      if (!out) Fail("writing the large file");
    });
    SayStepPeaks("peak RSS after W2, all rounds");
  }
  NoteRunPeaks();
  StopSampling();
  {
    char line[256];
    snprintf(line, sizeof(line), "%-26s A %.1f MiB, B %.1f MiB", "peak RSS, whole run",
             run_peak_a_kib_ / 1024.0, run_peak_b_kib_ / 1024.0);
    summary_.push_back(line);
    Say("%s", line);
  }
  if (o_.startup) StartupWithTrees();
  if (o_.shutdown) ShutdownSilent();

  char load[128] = "";
  if (FILE* f = fopen("/proc/loadavg", "r")) {
    if (fgets(load, sizeof(load), f) == nullptr) load[0] = '\0';
    fclose(f);
  }
  printf("\n== results (one run; load average at the end: %.*s)\n", 14, load);
  for (const std::string& line : summary_) printf("%s\n", line.c_str());
  printf("goals: W1, W2 <= 1.0x rsync; peak RSS <= 50 MiB; Startup <= 1 s; Shutdown <= 3 s\n");
  fflush(stdout);
  for (Device* d : {&a_, &b_, &c_}) {
    if (d->node) d->node->Stop(10000);
    d->node.reset();
  }
  if (rsync_pid_ > 0 && kill(rsync_pid_, SIGTERM) == 0) waitpid(rsync_pid_, nullptr, 0);
  g_children.clear();
  lan_.reset();
}

void Usage() {
  printf(
      "usage: e2e_bench [--work DIR] [--node PATH] [--refresh-ms N] [--rounds N] [--w2-rounds N]\n"
      "                 [--changes N] [--trees N] [--strace] [--keep-logs DIR]\n"
      "                 [--skip w1|w2|startup|shutdown]...\n"
      "  --work DIR         parent of the run's folder (default /tmp; W2 needs ~2 GiB per round\n"
      "                     there, kept to the end, except on tmpfs, where each copy is\n"
      "                     removed once checked); its file system type is printed\n"
      "  --node PATH        the qvnode binary of both devices (default the one built beside)\n"
      "  --refresh-ms N     the nodes' refresh period (default 3000)\n"
      "  --rounds N         interleaved rounds of rsync and of the nodes for W1 (default 5)\n"
      "  --w2-rounds N      the same for W2 (default 3)\n"
      "  --changes N        changes timed for the change latency (default 5, 0: none)\n"
      "  --trees N          trees on the data folder whose Startup is timed (default 100)\n"
      "  --strace           trace B's system calls in each timed sync (slows those rounds) and\n"
      "                     print them per received file, with the most frequent calls: in the\n"
      "                     whole window (from a second before the sync to the bench's sight of\n"
      "                     its end, so the statistics pass after the run too) and in the\n"
      "                     receive-and-apply loop alone (every thread's calls from B's first\n"
      "                     disk check of a received file to its last move of one into the\n"
      "                     tree)\n"
      "  --keep-logs DIR    copy the nodes' logs (and the traces of --strace) into DIR at the end\n"
      "Runs as root; needs ip and rsync (and strace for --strace) on the PATH. Prints the\n"
      "medians of the rounds and their ratio (qvnode over rsync).\n");
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        Usage();
        exit(2);
      }
      return argv[++i];
    };
    if (arg == "--work") {
      o.base = value();
    } else if (arg == "--keep-logs") {
      g_keep_logs = value();
    } else if (arg == "--refresh-ms") {
      o.refresh_ms = std::max(100, atoi(value().c_str()));
    } else if (arg == "--rounds") {
      o.w1_rounds = std::max(1, atoi(value().c_str()));
    } else if (arg == "--w2-rounds") {
      o.w2_rounds = std::max(1, atoi(value().c_str()));
    } else if (arg == "--node") {
      o.node = value();
    } else if (arg == "--strace") {
      o.strace = true;
    } else if (arg == "--changes") {
      o.changes = std::max(0, atoi(value().c_str()));
    } else if (arg == "--trees") {
      o.trees = std::max(1, atoi(value().c_str()));
    } else if (arg == "--skip") {
      std::string what = value();
      if (what == "w1")
        o.w1 = false;
      else if (what == "w2")
        o.w2 = false;
      else if (what == "startup")
        o.startup = false;
      else if (what == "shutdown")
        o.shutdown = false;
    } else {
      Usage();
      return arg == "--help" || arg == "-h" ? 0 : 2;
    }
  }
  if (geteuid() != 0) Fail("network namespaces need root");
  signal(SIGPIPE, SIG_IGN);
  char templ[4096];
  snprintf(templ, sizeof(templ), "%s/qv-e2e-bench-XXXXXX", o.base.c_str());
  if (mkdtemp(templ) == nullptr) Fail("mkdtemp under " + o.base);
  g_work = templ;
  atexit(RemoveWork);
  g_free_copies = qv::bench::FsType(g_work) == "tmpfs";
  printf("work folder %s (%s%s), node %s\n", g_work.c_str(), qv::bench::FsType(g_work).c_str(),
         g_free_copies ? ", each copy removed once checked" : "", o.node.c_str());
  Bench bench(o);
  bench.Run();
  return 0;
}
