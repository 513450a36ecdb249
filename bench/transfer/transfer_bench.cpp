// Moves many small files and one large file over loopback with the transfer server and tasks,
// and with rsync (to an rsync daemon on 127.0.0.1) and cp -a for comparison; prints the times
// and the ratios. Run by hand; it needs rsync on the PATH.
//
//   transfer_bench [work folder, default /tmp]
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/foundation/mutex.h"
#include "core/foundation/os_tcp_socket.h"
#include "core/foundation/zmq_context.h"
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
  bool TryLock(int32_t, int32_t) override { return true; }
  void Unlock(int32_t, int32_t) override {}
};

// Accepts every push; the received folder is removed by the server afterwards, as in real use.
class BenchPutHandler : public qv::IPutHandler {
 public:
  qv::err_t OnHandlePut(const std::string&) override { return qv::ERR_OK; }
};

double Seconds(const std::function<bool()>& run) {
  auto start = std::chrono::steady_clock::now();
  if (!run()) {
    fprintf(stderr, "run failed\n");
    exit(1);
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

bool Shell(const std::string& command) { return system(command.c_str()) == 0; }

void WriteFile(const std::string& path, size_t size, unsigned seed) {
  std::string data(size, '\0');
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 131 + seed) & 0xff);
  std::ofstream(path, std::ios::binary) << data;
}

struct Files {
  std::string root;
  std::vector<std::string> rel;  // "/d07/f0042"
  int64_t bytes = 0;
};

Files MakeSmallFiles(const std::string& root) {
  Files files{root, {}, 0};
  for (int d = 0; d < 100; ++d) {
    char dir[32];
    snprintf(dir, sizeof(dir), "/d%02d", d);
    fs::create_directories(root + dir);
    for (int f = 0; f < 100; ++f) {
      char name[64];
      snprintf(name, sizeof(name), "%s/f%04d", dir, f);
      WriteFile(root + name, 4096, static_cast<unsigned>(d * 100 + f));
      files.rel.push_back(name);
      files.bytes += 4096;
    }
  }
  return files;
}

Files MakeLargeFile(const std::string& root) {
  fs::create_directories(root);
  std::ofstream out(root + "/large.bin", std::ios::binary);
  std::string chunk(1 << 20, '\0');
  for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 7);
  for (int i = 0; i < 1024; ++i) out << chunk;
  return Files{root, {"/large.bin"}, 1LL << 30};
}

bool RunGet(const Files& files, const std::string& address, const std::string& dest) {
  fs::create_directories(dest);
  std::unique_ptr<qv::IGetTask> task(
      qv::GetTransferServer()->CreateGetTask(nullptr, 2, "tar", kServerTree, address));
  for (const std::string& rel : files.rel) {
    if (task->AppendFile(rel, 0) != qv::ERR_OK) return false;
  }
  return task->Execute(dest) == qv::ERR_OK;
}

bool RunPut(const Files& files, const std::string& address, const std::string& meta) {
  std::unique_ptr<qv::IPutTask> task(
      qv::GetTransferServer()->CreatePutTask(nullptr, 2, "tar", kServerTree, address));
  for (const std::string& rel : files.rel) {
    if (task->AppendFile(files.root + rel, rel, 0) != qv::ERR_OK) return false;
  }
  if (task->AppendFile(meta, qv::kPushMetaTarPath, 0) != qv::ERR_OK) return false;
  return task->Execute() == qv::ERR_OK;
}

void Flush() { sync(); }

struct Row {
  std::string label;
  double ours, rsync, cp;
};

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  std::string base = argc > 1 ? argv[1] : "/tmp";
  char templ[4096];
  snprintf(templ, sizeof(templ), "%s/qv-transfer-bench-XXXXXX", base.c_str());
  if (mkdtemp(templ) == nullptr) {
    perror("mkdtemp");
    return 1;
  }
  const std::string work = templ;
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
    execlp("rsync", "rsync", "--daemon", "--no-detach", "--address=127.0.0.1",
           ("--port=" + std::to_string(rsync_port)).c_str(),
           ("--config=" + work + "/rsyncd.conf").c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  usleep(500 * 1000);
  const std::string rsync_url = "rsync://127.0.0.1:" + std::to_string(rsync_port) + "/bench";

  qv::GlobalContextInit();
  BenchPutHandler put_handler;
  int port = qv::OsGetRandomTcpPort();
  if (qv::GetTransferServer()->Startup(port, &put_handler, &agent, nullptr) != qv::ERR_OK) {
    fprintf(stderr, "transfer server start failed\n");
    return 1;
  }
  const std::string address = "tcp://127.0.0.1:" + std::to_string(port);
  qv::MsgPushSyncMeta meta;
  meta.set_local_tree_uuid(kServerTree);
  meta.set_remote_tree_uuid(kClientTree);
  meta.mutable_remote_meta();
  const std::string meta_path = work + "/meta";
  std::ofstream(meta_path, std::ios::binary) << meta.SerializePartialAsString();

  std::vector<Row> rows;
  struct Set {
    const char* name;
    std::function<Files(const std::string&)> make;
  } sets[] = {{"10,000 x 4 KiB in 100 folders", MakeSmallFiles}, {"1 x 1 GiB", MakeLargeFile}};
  for (const Set& set : sets) {
    // GET: the server's tree holds the files; each tool copies them into a fresh folder.
    Files served = set.make(agent.server_root + "/src");
    for (std::string& rel : served.rel) rel = "/src" + rel;
    served.root = agent.server_root;
    Flush();
    Row get{std::string("GET ") + set.name, 0, 0, 0};
    get.ours = Seconds([&] { return RunGet(served, address, agent.client_root + "/.qvtm"); });
    fs::remove_all(agent.client_root + "/.qvtm");
    Flush();
    get.rsync = Seconds(
        [&] { return Shell("rsync -a " + rsync_url + "/server/src/ " + work + "/rsync-get/"); });
    fs::remove_all(work + "/rsync-get");
    Flush();
    get.cp = Seconds([&] { return Shell("cp -a " + agent.server_root + "/src " + work + "/cp"); });
    fs::remove_all(work + "/cp");
    fs::remove_all(agent.server_root + "/src");
    rows.push_back(get);

    // PUT: the client's tree holds the files; each tool copies them to the server side.
    Files sent = set.make(agent.client_root + "/src");
    for (std::string& rel : sent.rel) rel = "/src" + rel;
    sent.root = agent.client_root;
    Flush();
    Row put{std::string("PUT ") + set.name, 0, 0, 0};
    put.ours = Seconds([&] { return RunPut(sent, address, meta_path); });
    Flush();
    put.rsync = Seconds([&] {
      return Shell("rsync -a " + agent.client_root + "/src/ " + rsync_url + "/rsync-put/");
    });
    fs::remove_all(work + "/rsync-put");
    Flush();
    put.cp = Seconds([&] { return Shell("cp -a " + agent.client_root + "/src " + work + "/cp"); });
    fs::remove_all(work + "/cp");
    fs::remove_all(agent.client_root + "/src");
    rows.push_back(put);
  }

  qv::GetTransferServer()->Shutdown();
  kill(daemon, SIGTERM);
  waitpid(daemon, nullptr, 0);
  fs::remove_all(work);

  printf("%-40s %10s %10s %10s %12s %10s\n", "run", "ours s", "rsync s", "cp -a s", "rsync/ours",
         "cp/ours");
  for (const Row& r : rows) {
    printf("%-40s %10.3f %10.3f %10.3f %12.2f %10.2f\n", r.label.c_str(), r.ours, r.rsync, r.cp,
           r.rsync / r.ours, r.cp / r.ours);
  }
  return 0;
}
