// Moves 10,000 small files and one 1 GiB file over loopback with the transfer server and tasks,
// and with rsync to an rsync daemon on 127.0.0.1; prints medians, same-run ratios and the load
// average. Run by hand; it needs rsync on the PATH.
//
//   transfer_bench [work folder, default /tmp] [rounds, default 5] [small|large, default both]
//                  [round trip in ms]
//
// With a round trip the copies cross a link of that round trip instead of loopback: the clients
// run in one network namespace, the servers in another, and the two are cabled to a third whose
// delay_relay holds each frame half the round trip (this kernel has no netem).
//
// Both sides are timed alike: each copy is one client process started and waited for (this
// program re-run as a client, or rsync), against a server that is already running (the transfer
// server in this process, the rsync daemon). Rounds interleave the two, so that a drift in the
// machine's speed touches both. Every copy is compared with its source afterwards: a copy that
// is incomplete or differs ends the run without a time.
//
// Besides, it times in this process: a GET of one small file repeated (the cost of one small
// batch, connection set-up and close included) and a PUT of one entry 2,047 folders deep.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_fs.h"
#include "core/foundation/os/os_tcp_socket.h"
#include "core/foundation/zmq/zmq_context.h"
#include "core/transfer/tar_put_task.h"
#include "core/transfer/transfer_server.h"
#include "kernel.pb.h"

namespace fs = std::filesystem;

namespace {

const std::string kServerTree = "aaaaaaaa-0000-4000-8000-000000000001";
const std::string kClientTree = "aaaaaaaa-0000-4000-8000-000000000002";

// Both trees live on this machine: the server's tree is the destination of PUT and the source of
// GET.
class BenchAgent : public qv::ITreeAgent {
 public:
  std::string server_root, client_root;
  std::string GetTreeRoot(const std::string& uuid) override {
    return uuid == kServerTree ? server_root : uuid == kClientTree ? client_root : "";
  }
  std::string GetNewTmpDir(const std::string& uuid) override {
    static int n = 0;
    return GetTreeRoot(uuid) + "/.qvtm" + std::to_string(100000 + n++);
  }
  int32_t GetTreeId(const std::string& uuid) override {
    return uuid == kServerTree ? 1 : uuid == kClientTree ? 2 : -1;
  }
  int32_t GetSyncId(const std::string&) override { return 1; }
  std::string GetTreeUuid(int32_t id) override {
    return id == 1 ? kServerTree : id == 2 ? kClientTree : "";
  }
  bool AllowPut(int32_t, int32_t, const std::string&) override { return true; }
  bool IsKnownPeer(const std::string&) override { return true; }
  bool TryLock(int32_t, int32_t) override { return true; }
  void Unlock(int32_t, int32_t) override {}
};

// Applies a push as the kernel would, by moving the received files into place: the received
// folder becomes the next destination folder, which the bench checks and removes afterwards.
class BenchPutHandler : public qv::IPutHandler {
 public:
  std::string next_destination;
  qv::err_t OnHandlePut(const std::string& tmp_dir) override {
    return rename(tmp_dir.c_str(), next_destination.c_str()) == 0 ? qv::ERR_OK : qv::ERR_OS_IO;
  }
};

void Fail(const std::string& what) {
  fprintf(stderr, "FAILED: %s\n", what.c_str());
  exit(1);
}

// Every listed file of the source is in the copy with the same bytes.
void CheckCopy(const std::string& source, const std::string& copy,
               const std::vector<std::string>& rel, const std::string& label) {
  std::vector<char> ba(1 << 20), bb(1 << 20);
  for (const std::string& r : rel) {
    std::ifstream a(source + r, std::ios::binary), b(copy + r, std::ios::binary);
    if (!a || !b) Fail(label + ": " + r + " missing in the copy");
    for (;;) {
      a.read(ba.data(), static_cast<std::streamsize>(ba.size()));
      b.read(bb.data(), static_cast<std::streamsize>(bb.size()));
      if (a.gcount() != b.gcount() ||
          !std::equal(ba.begin(), ba.begin() + a.gcount(), bb.begin())) {
        Fail(label + ": " + r + " differs in the copy");
      }
      if (a.gcount() == 0) break;
    }
  }
}

void WriteFile(const std::string& path, size_t size, unsigned seed) {
  std::string data(size, '\0');
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 131 + seed) & 0xff);
  std::ofstream(path, std::ios::binary) << data;
}

// Files below root, named by "/"-relative paths.
struct Files {
  std::vector<std::string> rel;
};

Files MakeSmallFiles(const std::string& root) {
  Files files;
  for (int d = 0; d < 100; ++d) {
    char dir[32];
    snprintf(dir, sizeof(dir), "/d%02d", d);
    fs::create_directories(root + dir);
    for (int f = 0; f < 100; ++f) {
      char name[64];
      snprintf(name, sizeof(name), "%s/f%04d", dir, f);
      WriteFile(root + name, 4096, static_cast<unsigned>(d * 100 + f));
      files.rel.push_back(name);
    }
  }
  return files;
}

Files MakeLargeFile(const std::string& root) {
  fs::create_directories(root);
  std::ofstream out(root + "/large.bin", std::ios::binary);
  std::string chunk(1 << 20, '\0');
  for (int i = 0; i < 1024; ++i) {
    for (size_t j = 0; j < chunk.size(); ++j) chunk[j] = static_cast<char>(j * 7 + i);
    out << chunk;
  }
  return Files{{"/large.bin"}};
}

void WriteList(const std::string& path, const std::vector<std::string>& rel) {
  std::ofstream out(path);
  for (const std::string& r : rel) out << r << '\n';
}

std::vector<std::string> ReadList(const std::string& path) {
  std::vector<std::string> rel;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) rel.push_back(line);
  return rel;
}

// Starts the command, waits for it, and gives its wall time; a failed command ends the run.
double TimeProcess(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) Fail(argv[0] + std::string(" ") + argv[1]);
  return seconds;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// The client side, one copy per process: get <port> <list> <dest> | put <port> <list> <root>
// <meta>. The transfer server is started here too, since the tasks reach the tree agent through
// it, as they do in the core. The metadata file lies at the root of the sending tree, which
// holds every file sent.
int ClientMain(int argc, char** argv) {
  if (argc < 6) return 2;
  const std::string mode = argv[2];
  const char* host = getenv("QV_BENCH_HOST");
  const std::string address =
      std::string("tcp://") + (host != nullptr ? host : "127.0.0.1") + ":" + argv[3];
  std::vector<std::string> rel = ReadList(argv[4]);
  qv::GlobalContextInit();
  BenchAgent agent;
  BenchPutHandler put_handler;
  if (qv::GetTransferServer()->Startup(qv::OsGetRandomTcpPort(), &put_handler, &agent, nullptr) !=
      qv::ERR_OK) {
    return 3;
  }
  qv::err_t rc = qv::ERR_GENERAL;
  if (mode == "get") {
    std::unique_ptr<qv::IGetTask> task(
        qv::GetTransferServer()->CreateGetTask(nullptr, 2, "tar", kServerTree, address));
    rc = qv::ERR_OK;
    for (size_t i = 0; i < rel.size() && rc == qv::ERR_OK; ++i) rc = task->AppendFile(rel[i], 0);
    if (rc == qv::ERR_OK) rc = task->Execute(argv[5]);
  } else if (mode == "put" && argc >= 7) {
    agent.client_root = fs::path(argv[6]).parent_path().string();
    std::unique_ptr<qv::IPutTask> task(
        qv::GetTransferServer()->CreatePutTask(nullptr, 2, "tar", kServerTree, address));
    rc = qv::ERR_OK;
    for (size_t i = 0; i < rel.size() && rc == qv::ERR_OK; ++i) {
      rc = task->AppendFile(argv[5] + rel[i], rel[i], 0);
    }
    if (rc == qv::ERR_OK) rc = task->AppendFile(argv[6], qv::kPushMetaTarPath, 0);
    if (rc == qv::ERR_OK) rc = task->Execute();
  }
  (void)qv::GetTransferServer()->Shutdown();  // the run ends the same way after a failed stop
  return rc == qv::ERR_OK ? 0 : 1;
}

struct Row {
  std::string label;
  std::vector<double> ours, rsync;
};

// A link with a round trip between two namespaces, through a third that delays every frame: the
// client's end 10.79.0.1, the server's 10.79.0.2. Made for the run and removed at its end.
class DelayedLink {
 public:
  static constexpr const char* kClientAddress = "10.79.0.1";
  static constexpr const char* kServerAddress = "10.79.0.2";

  DelayedLink(const std::string& relay, double rtt_ms) {
    prefix_ = "qvdl" + std::to_string(getpid());
    const std::string a = Ns('a'), b = Ns('b'), r = Ns('r');
    const std::string x = prefix_ + "x", y = prefix_ + "y";
    const std::string steps[] = {
        "ip netns add " + a,
        "ip netns add " + b,
        "ip netns add " + r,
        "ip link add " + x + "0 type veth peer name " + x + "1",
        "ip link add " + y + "0 type veth peer name " + y + "1",
        "ip link set " + x + "0 netns " + a,
        "ip link set " + x + "1 netns " + r,
        "ip link set " + y + "0 netns " + b,
        "ip link set " + y + "1 netns " + r,
        "ip -n " + a + " addr add " + kClientAddress + "/24 dev " + x + "0",
        "ip -n " + b + " addr add " + kServerAddress + "/24 dev " + y + "0",
        "ip -n " + a + " link set lo up",
        "ip -n " + b + " link set lo up",
        "ip -n " + a + " link set " + x + "0 up",
        "ip -n " + b + " link set " + y + "0 up",
        "ip -n " + r + " link set " + x + "1 up promisc on",
        "ip -n " + r + " link set " + y + "1 up promisc on"};
    for (const std::string& step : steps) {
      if (system((step + " >/dev/null 2>&1").c_str()) != 0) {
        Remove();
        fprintf(stderr, "link set-up failed at: %s\n", step.c_str());
        exit(1);
      }
    }
    relay_ = fork();
    if (relay_ == 0) {
      execlp("ip", "ip", "netns", "exec", r.c_str(), relay.c_str(), (x + "1").c_str(),
             (y + "1").c_str(), std::to_string(rtt_ms / 2).c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~DelayedLink() { Remove(); }

  // The namespace of the clients ('a') or the servers ('b').
  std::string Ns(char side) const { return prefix_ + side; }
  // Moves the calling thread, and what it starts from now on, into the servers' namespace.
  bool EnterServerSide() const {
    const int fd = open(("/run/netns/" + Ns('b')).c_str(), O_RDONLY | O_CLOEXEC);
    const bool ok = fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0) close(fd);
    return ok;
  }

 private:
  void Remove() {
    if (relay_ > 0) {
      kill(relay_, SIGTERM);
      waitpid(relay_, nullptr, 0);
      relay_ = -1;
    }
    for (char side : {'a', 'b', 'r'}) {
      (void)system(("ip netns del " + Ns(side) + " >/dev/null 2>&1").c_str());
    }
  }

  std::string prefix_;
  pid_t relay_ = -1;
};

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  if (argc > 1 && std::string(argv[1]) == "--client") return ClientMain(argc, argv);
  if (argc > 5 || (argc > 1 && argv[1][0] == '-')) {
    printf(
        "usage: transfer_bench [WORK [ROUNDS [small|large|both [RTT_MS]]]]\n"
        "  WORK    parent of the run's folder (default /tmp; put it on tmpfs to leave the disk\n"
        "          out); its file system type is printed. The large set needs ~3 GiB there, the\n"
        "          small one ~40 MiB per copy, kept until the set is done\n"
        "  ROUNDS  interleaved rounds of ours and rsync per set (default 5)\n"
        "  Copies 10,000 x 4 KiB in 100 folders and 1 x 1 GiB over loopback by GET and PUT of the\n"
        "  transfer layer and by rsync to a local daemon; prints same-run medians and ratios.\n"
        "  RTT_MS  cross a link of that round trip instead: clients and servers in two network\n"
        "          namespaces joined through a third whose delay_relay delays every frame\n");
    const std::string arg = argv[1];
    return arg == "--help" || arg == "-h" ? 0 : 2;
  }
  std::string base = argc > 1 ? argv[1] : "/tmp";
  const int rounds = argc > 2 ? atoi(argv[2]) : 5;
  std::string only = argc > 3 ? argv[3] : "";
  if (only == "both") only.clear();
  const double rtt_ms = argc > 4 ? atof(argv[4]) : 0;
  char self[4096];
  ssize_t self_len = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (self_len <= 0) Fail("readlink /proc/self/exe");
  self[self_len] = '\0';
  // Over a link, clients start in their namespace and reach the servers' address; the servers
  // (this thread, the rsync daemon it starts) live in the other namespace.
  std::unique_ptr<DelayedLink> link;
  std::string host = "127.0.0.1";
  std::vector<std::string> client_prefix;
  if (rtt_ms > 0) {
    link = std::make_unique<DelayedLink>(fs::path(self).parent_path() / "delay_relay", rtt_ms);
    if (!link->EnterServerSide()) Fail("entering the servers' namespace");
    host = DelayedLink::kServerAddress;
    setenv("QV_BENCH_HOST", host.c_str(), 1);
    client_prefix = {"ip", "netns", "exec", link->Ns('a')};
    printf("link: round trip %.1f ms through delay_relay\n", rtt_ms);
  }
  auto client = [&](std::vector<std::string> argv) {
    argv.insert(argv.begin(), client_prefix.begin(), client_prefix.end());
    return argv;
  };
  char templ[4096];
  snprintf(templ, sizeof(templ), "%s/qv-transfer-bench-XXXXXX", base.c_str());
  if (mkdtemp(templ) == nullptr) Fail("mkdtemp");
  const std::string work = templ;
  printf("work folder %s (%s)\n", work.c_str(), qv::bench::FsType(work).c_str());
  fflush(stdout);
  const std::string load_before = LoadAverage();
  BenchAgent agent;
  agent.server_root = work + "/server";
  agent.client_root = work + "/client";
  fs::create_directories(agent.server_root);
  fs::create_directories(agent.client_root);

  // The rsync daemon serves the work folder on loopback.
  int rsync_port = qv::OsGetRandomTcpPort();
  std::ofstream(work + "/rsyncd.conf") << "use chroot = no\n[bench]\npath = " << work
                                       << "\nread only = no\nuid = root\ngid = root\n";
  pid_t daemon = fork();
  if (daemon == 0) {
    execlp("rsync", "rsync", "--daemon", "--no-detach", ("--address=" + host).c_str(),
           ("--port=" + std::to_string(rsync_port)).c_str(),
           ("--config=" + work + "/rsyncd.conf").c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  const std::string rsync_url = "rsync://" + host + ":" + std::to_string(rsync_port) + "/bench";

  qv::GlobalContextInit();
  BenchPutHandler put_handler;
  int port = qv::OsGetRandomTcpPort();
  if (qv::GetTransferServer()->Startup(port, &put_handler, &agent, nullptr) != qv::ERR_OK) {
    Fail("transfer server start");
  }
  const std::string port_text = std::to_string(port);
  const std::string address = "tcp://" + host + ":" + port_text;
  qv::MsgPushSyncMeta meta;
  meta.set_local_tree_uuid(kServerTree);
  meta.set_remote_tree_uuid(kClientTree);
  meta.mutable_remote_meta();
  const std::string meta_path = agent.client_root + "/.quorvel.meta";
  std::ofstream(meta_path, std::ios::binary) << meta.SerializePartialAsString();
  // The daemon answers once it listens.
  for (int i = 0; i < 100; ++i) {
    if (system(("rsync " + rsync_url + "/ >/dev/null 2>&1").c_str()) == 0) break;
    usleep(100 * 1000);
  }

  std::vector<Row> rows;
  struct Set {
    const char* kind;
    const char* name;
    std::function<Files(const std::string&)> make;
  } sets[] = {{"small", "10,000 x 4 KiB in 100 folders", MakeSmallFiles},
              {"large", "1 x 1 GiB", MakeLargeFile}};
  for (const Set& set : sets) {
    if (!only.empty() && only != set.kind) continue;
    // GET reads the server's tree, PUT the client's; each copy goes to a fresh folder.
    Files files = set.make(agent.server_root + "/src");
    set.make(agent.client_root + "/src");
    std::vector<std::string> server_rel, plain_rel = files.rel;
    for (const std::string& r : files.rel) server_rel.push_back("/src" + r);
    WriteList(work + "/get.list", server_rel);
    WriteList(work + "/put.list", files.rel);
    Row get{std::string("GET ") + set.name, {}, {}};
    Row put{std::string("PUT ") + set.name, {}, {}};
    const std::string src_server = agent.server_root + "/src";
    const std::string src_client = agent.client_root + "/src";
    // A copy of many files is removed only once the set is done: creating files soon after a
    // mass deletion is slow on some file systems, and the next timed copy would pay for it. A
    // single large file is removed at once (the set would not fit otherwise).
    const bool keep = files.rel.size() > 1;
    std::vector<std::string> kept;
    auto done_with = [&](const std::string& copy) {
      if (keep) {
        kept.push_back(copy);
      } else {
        fs::remove_all(copy);
      }
    };
    for (int round = 0; round < rounds; ++round) {
      const std::string tag = std::to_string(round);
      sync();
      // The received folder of our GET becomes a kept copy: a fresh ".qvtm" each round.
      const std::string ours_get = agent.client_root + "/.qvtm";
      fs::create_directories(ours_get);
      get.ours.push_back(
          TimeProcess(client({self, "--client", "get", port_text, work + "/get.list", ours_get})));
      CheckCopy(src_server, ours_get + "/src", plain_rel, "our GET");
      if (keep) {
        fs::rename(ours_get, work + "/ours-get-" + tag);
        kept.push_back(work + "/ours-get-" + tag);
      } else {
        fs::remove_all(ours_get);
      }
      sync();
      const std::string rsync_get = work + "/rsync-get-" + tag;
      get.rsync.push_back(
          TimeProcess(client({"rsync", "-a", rsync_url + "/server/src/", rsync_get + "/"})));
      CheckCopy(src_server, rsync_get, plain_rel, "rsync GET");
      done_with(rsync_get);

      sync();
      const std::string ours_put = work + "/put-dest-" + tag;
      put_handler.next_destination = ours_put;
      put.ours.push_back(TimeProcess(
          client({self, "--client", "put", port_text, work + "/put.list", src_client, meta_path})));
      CheckCopy(src_client, ours_put, plain_rel, "our PUT");
      done_with(ours_put);
      sync();
      const std::string rsync_put = work + "/rsync-put-" + tag;
      put.rsync.push_back(TimeProcess(
          client({"rsync", "-a", src_client + "/", rsync_url + "/rsync-put-" + tag + "/"})));
      CheckCopy(src_client, rsync_put, plain_rel, "rsync PUT");
      done_with(rsync_put);
    }
    for (const std::string& copy : kept) fs::remove_all(copy);
    fs::remove_all(src_server);
    fs::remove_all(src_client);
    rows.push_back(get);
    rows.push_back(put);
  }

  // One small file per GET, again and again: what a sync that fetches in small batches pays for
  // each batch.
  WriteFile(agent.server_root + "/one", 4096, 1);
  const int small_gets = 200;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < small_gets; ++i) {
    const std::string dest = agent.client_root + "/.qvtm";
    fs::create_directories(dest);
    std::unique_ptr<qv::IGetTask> task(
        qv::GetTransferServer()->CreateGetTask(nullptr, 2, "tar", kServerTree, address));
    if (task->AppendFile("/one", 4096) != qv::ERR_OK || task->Execute(dest) != qv::ERR_OK ||
        fs::file_size(dest + "/one") != 4096) {
      Fail("small GET");
    }
  }
  const double per_small_get_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() /
      small_gets;
  fs::remove_all(agent.client_root + "/.qvtm");

  // One entry 2,047 folders deep, the deepest a peer may name: the server's CPU time for it.
  std::string deep;
  for (int i = 0; i < 2047; ++i) deep += "/d";
  deep += "/f";
  fs::create_directories(agent.client_root + "/deep-src");
  WriteFile(agent.client_root + "/deep-src/f", 10, 2);
  put_handler.next_destination = work + "/deep-dest";
  rusage before{}, after{};
  getrusage(RUSAGE_SELF, &before);
  {
    std::unique_ptr<qv::IPutTask> task(
        qv::GetTransferServer()->CreatePutTask(nullptr, 2, "tar", kServerTree, address));
    if (task->AppendFile(agent.client_root + "/deep-src/f", deep, 10) != qv::ERR_OK ||
        task->AppendFile(meta_path, qv::kPushMetaTarPath, 0) != qv::ERR_OK ||
        task->Execute() != qv::ERR_OK) {
      Fail("deep PUT");
    }
  }
  getrusage(RUSAGE_SELF, &after);
  auto cpu = [](const rusage& r) {
    return r.ru_utime.tv_sec + r.ru_utime.tv_usec / 1e6 + r.ru_stime.tv_sec +
           r.ru_stime.tv_usec / 1e6;
  };
  const double deep_cpu = cpu(after) - cpu(before);
  // Past PATH_MAX: rm removes it where a removal by full paths cannot.
  if (system(("rm -rf " + work + "/deep-dest").c_str()) != 0) Fail("removing the deep folder");

  (void)qv::GetTransferServer()->Shutdown();  // the run ends the same way after a failed stop
  kill(daemon, SIGTERM);
  waitpid(daemon, nullptr, 0);
  fs::remove_all(work);

  printf("rounds: %d; load average before: %s, after: %s\n", rounds, load_before.c_str(),
         LoadAverage().c_str());
  printf("%-40s %12s %12s %12s %12s\n", "copy (medians, whole processes)", "ours s", "rsync s",
         "ours/rsync", "ratio range");
  for (const Row& r : rows) {
    std::vector<double> ratios;
    for (size_t i = 0; i < r.ours.size(); ++i) ratios.push_back(r.ours[i] / r.rsync[i]);
    printf("%-40s %12.3f %12.3f %12.2f %6.2f-%-5.2f\n", r.label.c_str(), Median(r.ours),
           Median(r.rsync), Median(ratios), *std::min_element(ratios.begin(), ratios.end()),
           *std::max_element(ratios.begin(), ratios.end()));
  }
  printf("one GET of 1 x 4 KiB, in process: %.2f ms each (%d in a row)\n", per_small_get_ms,
         small_gets);
  printf("PUT of one entry 2,047 folders deep: %.3f s of CPU in this process\n", deep_cpu);
  return 0;
}
