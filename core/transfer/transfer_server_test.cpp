#include "core/transfer/transfer_server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zmq.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/foundation/base/log.h"
#include "core/foundation/os/os_socket_address.h"
#include "core/foundation/os/os_tcp_socket.h"
#include "core/foundation/os/rooted_dir.h"
#include "core/foundation/os/sha1.h"
#include "core/foundation/zmq/zmq_context.h"
#include "core/transfer/disk_room.h"
#include "core/transfer/tar.h"
#include "core/transfer/tar_get_handler.h"
#include "core/transfer/tar_put_task.h"
#include "core/transfer/tar_stream_callbacks.h"
#include "core/transfer/task_monitor.h"
#include "core/transfer/tasks_manager.h"
#include "core/transfer/transfer_head.h"
#include "kernel.pb.h"
#include "tests/support/local_port.h"
#include "tests/support/put_handler_double.h"
#include "tests/support/small_disk.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tree_agent_double.h"
#include "tests/support/unprivileged_self.h"
#include "tests/support/wait_until.h"
#include "transfer.pb.h"

namespace qv {
namespace {

const std::string kServerTree = "11111111-1111-4111-8111-111111111111";
const std::string kClientTree = "22222222-2222-4222-8222-222222222222";
const std::string kOtherTree = "33333333-3333-4333-8333-333333333333";
constexpr int32_t kServerTreeId = 1;
constexpr int32_t kClientTreeId = 2;
constexpr int32_t kOtherTreeId = 3;
constexpr int64_t kChunk = static_cast<int64_t>(kTransferChunk);
// More than a connection's buffers hold at their largest: the kernel grows them up to the
// largest sizes of net.ipv4.tcp_rmem and tcp_wmem (32 MiB and 4 MiB on some machines).
constexpr int64_t kBeyondSocketBuffers = int64_t{64} << 20;

struct Counts {
  int files_done = 0;
  int files_skipped = 0;
  int64_t bytes_done = 0;
  int64_t bytes_skipped = 0;
  std::vector<std::string> begun;
};

class RecordingMonitor : public ITaskMonitor {
 public:
  void OnFileTransfered(int32_t n) override { counts.files_done += n; }
  void OnFileSkiped(int32_t n) override { counts.files_skipped += n; }
  void OnByteTransfered(int64_t n) override {
    counts.bytes_done += n;
    if (on_bytes) on_bytes(counts.bytes_done);
  }
  void OnByteSkiped(int64_t n) override { counts.bytes_skipped += n; }
  void OnFileTransfer(const std::string& path) override { counts.begun.push_back(path); }
  Counts counts;
  std::function<void(int64_t)> on_bytes;
};

void WriteFile(const std::string& path, const std::string& data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream data;
  data << in.rdbuf();
  return data.str();
}

std::string Pattern(size_t size, int seed) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + seed) & 0xff);
  return s;
}

// Every entry below a folder, by relative path.
std::vector<std::string> ListTree(const std::string& root) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    out.push_back(std::filesystem::relative(it->path(), root).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A header with any name, size field and type, and a correct checksum.
std::string RawHeader(const std::string& name, const std::string& size12, char type) {
  std::string h(512, '\0');
  memcpy(&h[0], name.data(), std::min<size_t>(name.size(), 100));
  memcpy(&h[100], "0000644", 8);
  memcpy(&h[124], size12.data(), std::min<size_t>(size12.size(), 12));
  h[167] = type;
  memcpy(&h[268], "ustar ", 6);
  unsigned sum = 0;
  for (int i = 0; i < 512; ++i)
    sum += (i >= 159 && i < 167) ? 32u : static_cast<unsigned char>(h[i]);
  char buf[16];
  snprintf(buf, sizeof(buf), "%06o", sum);
  memcpy(&h[159], buf, 6);
  h[166] = ' ';
  return h;
}

// Entries as a sender writes them.
std::string TarEntries(const std::vector<std::pair<std::string, std::string>>& files) {
  std::ostringstream out;
  TarCallbacks cb = TarClientWriteCallbacks();
  TAR* t = nullptr;
  tar_open_raw(&t, &cb, TAR_GNU, O_WRONLY, &out);
  for (const auto& [path, data] : files) {
    TarWriteEntryHeader(t, path, 0644, false, static_cast<int64_t>(data.size()));
    out << data;
  }
  tar_close_raw(t);
  return out.str();
}

std::string PushMeta(const std::string& receiving, const std::string& pushing) {
  MsgPushSyncMeta meta;
  meta.set_local_tree_uuid(receiving);
  meta.set_remote_tree_uuid(pushing);
  meta.mutable_remote_meta();
  return meta.SerializePartialAsString();
}

// Connects fd to 127.0.0.1:port; true on success.
bool ConnectLoopback(int fd, int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
}

// As ConnectLoopback, from another loopback address: the server sees another remote host.
bool ConnectLoopbackFrom(int fd, int port, const std::string& source) {
  sockaddr_in local{};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, source.c_str(), &local.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) return false;
  return ConnectLoopback(fd, port);
}

// The loopback address of the i-th of many connections, each address carrying as many as the
// server lets one address hold.
std::string SpreadSource(int i) {
  return "127.0.1." + std::to_string(1 + i / TransferServer::kMaxConnectionsPerAddress);
}

// Waits until the condition holds, at most 20 s (a bound that only a hang reaches).
bool WaitFor(const std::function<bool()>& condition) { return test::WaitUntil(condition, 20000); }

// A plain client: sends the bytes, half-closes, reads until the server closes.
std::string RawExchange(int port, const std::string& request, bool half_close = true) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{20, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  if (!ConnectLoopback(fd, port)) {
    close(fd);
    return "<connect failed>";
  }
  size_t sent = 0;
  while (sent < request.size()) {
    ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  if (half_close) shutdown(fd, SHUT_WR);
  std::string reply;
  char buf[4096];
  ssize_t n;
  while ((n = recv(fd, buf, sizeof(buf), 0)) > 0) reply.append(buf, static_cast<size_t>(n));
  close(fd);
  return reply;
}

// The descriptor this process listens on at port, or -1.
int ListeningFd(int port) {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int found = -1;
  while (dirent* e = readdir(dir)) {
    int fd = atoi(e->d_name);
    sockaddr_storage addr{};
    socklen_t len = sizeof(addr);
    int listening = 0;
    socklen_t optlen = sizeof(listening);
    // The server listens on one socket of either family.
    if (e->d_name[0] == '.' || getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        (addr.ss_family != AF_INET && addr.ss_family != AF_INET6) || test::LocalPort(fd) != port ||
        getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &optlen) != 0 || !listening) {
      continue;
    }
    found = fd;
  }
  closedir(dir);
  return found;
}

class TransferServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GlobalContextInit();
    server_root_ = dir_.Sub("server");
    client_root_ = dir_.Sub("client");
    outside_ = dir_.Sub("outside");
    for (const std::string& d : {server_root_, client_root_, outside_}) {
      ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
    }
    agent_.AddTree(kServerTree, kServerTreeId, 7, server_root_);
    agent_.AddTree(kClientTree, kClientTreeId, 7, client_root_);
    agent_.AddTree(kOtherTree, kOtherTreeId, 7, dir_.Sub("other"));
    ASSERT_EQ(StartServer(&put_handler_), ERR_OK);
  }
  void TearDown() override {
    EXPECT_EQ(GetTransferServer()->Shutdown(), ERR_OK);
    TransferServer::s_instance.SetTimeouts(TransferServer::Timeouts());
    // Nothing ever lands outside the trees.
    EXPECT_TRUE(ListTree(outside_).empty());
  }
  // Starts the server again with another put handler and other bounds.
  void Restart(IPutHandler* handler, const TransferServer::Timeouts& timeouts) {
    ASSERT_EQ(GetTransferServer()->Shutdown(), ERR_OK);
    TransferServer::s_instance.SetTimeouts(timeouts);
    ASSERT_EQ(StartServer(handler), ERR_OK);
  }
  // Starts the server on port_, or on a fresh port where a test running beside took it.
  err_t StartServer(IPutHandler* handler) {
    return test::StartOnFreePort(&port_, [&](int port) {
      return GetTransferServer()->Startup(port, handler, &agent_, nullptr);
    });
  }
  std::string Address() const { return "tcp://127.0.0.1:" + std::to_string(port_); }
  std::string Head(const char* method, const std::string& remote, const std::string& local,
                   const char* format = "tar") {
    std::string head = FormatTransferHead(method, remote, local, 0, 0);
    if (std::string(format) != "tar") head.replace(head.find("tar"), 3, format);
    return head;
  }
  std::unique_ptr<IPutTask> PutTask(ITaskMonitor* monitor) {
    return std::unique_ptr<IPutTask>(
        GetTransferServer()->CreatePutTask(monitor, kClientTreeId, "tar", kServerTree, Address()));
  }
  std::unique_ptr<IGetTask> GetTask(ITaskMonitor* monitor) {
    return std::unique_ptr<IGetTask>(
        GetTransferServer()->CreateGetTask(monitor, kClientTreeId, "tar", kServerTree, Address()));
  }
  // The metadata file of a push from the client tree to the server tree.
  void AppendMeta(IPutTask* task) {
    std::string meta_path = client_root_ + "/.quorvel.meta";
    WriteFile(meta_path, PushMeta(kServerTree, kClientTree));
    ASSERT_EQ(task->AppendFile(meta_path, kPushMetaTarPath, 0), ERR_OK);
  }

  test::TempDir dir_;
  std::string server_root_, client_root_, outside_;
  test::TreeAgentDouble agent_;
  test::PutHandlerDouble put_handler_;
  int port_ = 0;
};

// A peer's recorded address may be IPv6: GET and PUT tasks reach the server at such an address,
// and the server hands the permission check the peer's address as IPv4 peers' are handed, the
// bare numeric text, so that it matches the recorded one.
TEST_F(TransferServerTest, GetAndPutReachAnIpv6Address) {
  if (!test::HasIpv6Loopback()) GTEST_SKIP() << "no IPv6 loopback here";
  const std::string address = TcpEndpoint("::1", port_);
  WriteFile(server_root_ + "/v6.txt", "over IPv6");
  RecordingMonitor get_monitor;
  std::unique_ptr<IGetTask> get(
      GetTransferServer()->CreateGetTask(&get_monitor, kClientTreeId, "tar", kServerTree, address));
  ASSERT_NE(get, nullptr);
  ASSERT_EQ(get->AppendFile("/v6.txt", 9), ERR_OK);
  const std::string tmp = client_root_ + "/.qvtm";
  ASSERT_EQ(mkdir(tmp.c_str(), 0755), 0);
  ASSERT_EQ(get->Execute(tmp), ERR_OK);
  EXPECT_EQ(ReadFile(tmp + "/v6.txt"), "over IPv6");

  RecordingMonitor put_monitor;
  std::unique_ptr<IPutTask> put(
      GetTransferServer()->CreatePutTask(&put_monitor, kClientTreeId, "tar", kServerTree, address));
  ASSERT_NE(put, nullptr);
  WriteFile(client_root_ + "/pushed", "pushed over IPv6");
  ASSERT_EQ(put->AppendFile(client_root_ + "/pushed", "/pushed", 16), ERR_OK);
  AppendMeta(put.get());
  ASSERT_EQ(put->Execute(), ERR_OK);
  auto pushes = put_handler_.pushes();
  ASSERT_EQ(pushes.size(), 1u);
  EXPECT_EQ(pushes[0].entries["/pushed"], "pushed over IPv6");

  EXPECT_EQ(agent_.request_hosts(), (std::vector<std::string>{"::1", "::1"}));
}

TEST_F(TransferServerTest, PutDeliversEveryKindOfEntry) {
  const std::string long_name = "/" + std::string(98, 'd') + "/after-a-slash-at-byte-100";
  struct File {
    std::string tar_path;
    std::string data;
  } files[] = {
      {"/a.txt", "hello"},
      {"/empty", ""},
      {"/deep/er/seven", Pattern(700, 1)},
      {"/big.bin", Pattern(3 * kTransferChunk + 5, 2)},
      {long_name, "long"},
  };
  RecordingMonitor monitor;
  auto task = PutTask(&monitor);
  ASSERT_NE(task, nullptr);
  int64_t total = 0;
  for (const File& f : files) {
    std::string real = client_root_ + "/src" + std::to_string(&f - files);
    WriteFile(real, f.data);
    ASSERT_EQ(task->AppendFile(real, f.tar_path, static_cast<int64_t>(f.data.size())), ERR_OK);
    total += static_cast<int64_t>(f.data.size());
  }
  ASSERT_EQ(mkdir((client_root_ + "/folder").c_str(), 0750), 0);
  ASSERT_EQ(task->AppendFile(client_root_ + "/folder", "/folder", 0), ERR_OK);
  ASSERT_EQ(task->AppendFile(client_root_ + "/missing", "/missing", 9), ERR_OK);
  AppendMeta(task.get());

  ASSERT_EQ(task->Execute(), ERR_OK);
  EXPECT_EQ(monitor.counts.files_done, 6);
  EXPECT_EQ(monitor.counts.files_skipped, 1);
  EXPECT_EQ(monitor.counts.bytes_done, total);
  EXPECT_EQ(monitor.counts.bytes_skipped, 9);

  auto pushes = put_handler_.pushes();
  ASSERT_EQ(pushes.size(), 1u);
  for (const File& f : files) {
    SCOPED_TRACE(f.tar_path);
    ASSERT_EQ(pushes[0].entries.count(f.tar_path), 1u);
    EXPECT_EQ(pushes[0].entries[f.tar_path], f.data);
  }
  EXPECT_EQ(pushes[0].entries["/folder"], "<dir>");
  EXPECT_EQ(pushes[0].entries["/.quorvel.meta"], PushMeta(kServerTree, kClientTree));
  // The received folder is removed once the push is handled.
  EXPECT_FALSE(std::filesystem::exists(pushes[0].tmp_dir));
}

// Entries replaced by symbolic links between the scan and the send: the sender reads beneath its
// tree root as the GET server does, so nothing outside the tree is ever sent.
TEST_F(TransferServerTest, PutReadsOnlyBeneathTheLocalTree) {
  const std::string secret_file = dir_.Sub("secret-file");
  const std::string secret_dir = dir_.Sub("secret-dir");
  WriteFile(secret_file, "outside secret");
  WriteFile(secret_dir + "/inner", "outside inner secret");
  WriteFile(client_root_ + "/kept", "kept");
  WriteFile(client_root_ + "/target", "inside target");
  struct Entry {
    std::string tar_path;
    std::string scanned;   // the content when the entry was appended
    std::string link;      // what the entry becomes before the send; empty: stays as it is
    bool parent;           // the link replaces the entry's folder instead of the entry
    const char* expected;  // what arrives; null: skipped
  } entries[] = {
      {"/kept", "kept", "", false, "kept"},
      {"/swapped", "scanned", secret_file, false, nullptr},
      {"/dir/inner", "scanned", secret_dir, true, nullptr},
      {"/absolute-inside", "scanned", client_root_ + "/target", false, nullptr},
      {"/relative-inside", "scanned", "target", false, "inside target"},
  };
  RecordingMonitor monitor;
  auto task = PutTask(&monitor);
  ASSERT_NE(task, nullptr);
  for (const Entry& e : entries) {
    const std::string real = client_root_ + e.tar_path;
    if (e.tar_path != "/kept") WriteFile(real, e.scanned);
    ASSERT_EQ(task->AppendFile(real, e.tar_path, static_cast<int64_t>(e.scanned.size())), ERR_OK);
  }
  AppendMeta(task.get());
  int64_t skipped_bytes = 0;
  for (const Entry& e : entries) {
    if (e.link.empty()) continue;
    const std::string real = client_root_ + e.tar_path;
    const std::string replaced = e.parent ? real.substr(0, real.rfind('/')) : real;
    ASSERT_EQ(std::filesystem::remove_all(replaced), e.parent ? 2u : 1u) << replaced;
    ASSERT_EQ(symlink(e.link.c_str(), replaced.c_str()), 0) << replaced;
    if (e.expected == nullptr) skipped_bytes += static_cast<int64_t>(e.scanned.size());
  }

  ASSERT_EQ(task->Execute(), ERR_OK);
  EXPECT_EQ(monitor.counts.files_done, 2);
  EXPECT_EQ(monitor.counts.files_skipped, 3);
  EXPECT_EQ(monitor.counts.bytes_skipped, skipped_bytes);
  auto pushes = put_handler_.pushes();
  ASSERT_EQ(pushes.size(), 1u);
  for (const Entry& e : entries) {
    SCOPED_TRACE(e.tar_path);
    if (e.expected == nullptr) {
      EXPECT_EQ(pushes[0].entries.count(e.tar_path), 0u);
    } else {
      EXPECT_EQ(pushes[0].entries[e.tar_path], e.expected);
    }
  }
  for (const auto& [path, data] : pushes[0].entries) {
    EXPECT_EQ(data.find("outside"), std::string::npos) << path;
  }
  EXPECT_EQ(pushes[0].entries["/.quorvel.meta"], PushMeta(kServerTree, kClientTree));
}

TEST_F(TransferServerTest, GetFetchesWhatTheCallerMayRead) {
  WriteFile(server_root_ + "/one", Pattern(5000, 3));
  WriteFile(server_root_ + "/sub/two", "two");
  WriteFile(server_root_ + "/secret", "not for you");
  WriteFile(outside_ + "/../outside-file", "x");
  ASSERT_EQ(symlink(outside_.c_str(), (server_root_ + "/out").c_str()), 0);
  WriteFile(dir_.Sub("outside-secret"), "outside");
  ASSERT_EQ(symlink(dir_.Sub("outside-secret").c_str(), (server_root_ + "/link").c_str()), 0);
  agent_.SetAllowPut([](int32_t, int32_t, const std::string& path) { return path != "/secret"; });

  RecordingMonitor monitor;
  auto task = GetTask(&monitor);
  for (const char* p :
       {"/one", "/gone", "/sub/two", "/secret", "/link", "/../outside-file", "/.qvtm/x", "/sub"}) {
    ASSERT_EQ(task->AppendFile(p, 1), ERR_OK);
  }
  std::string tmp = client_root_ + "/.qvtm";
  ASSERT_EQ(mkdir(tmp.c_str(), 0755), 0);
  ASSERT_EQ(task->Execute(tmp), ERR_OK);
  EXPECT_EQ(ReadFile(tmp + "/one"), Pattern(5000, 3));
  EXPECT_EQ(ReadFile(tmp + "/sub/two"), "two");
  EXPECT_EQ(ListTree(tmp), (std::vector<std::string>{"one", "sub", "sub/two"}));
  EXPECT_EQ(monitor.counts.files_done, 3);
  EXPECT_EQ(monitor.counts.files_skipped, 0);  // what the server skipped is simply absent
}

// The observer hears of every file the GET writes, with the digest of exactly the bytes written
// and the still open file; a file cut short is announced but never reported whole, and one the
// observer turns down counts as skipped. A file is made with the mode the observer asks for, and
// the observer learns whether it stands as asked.
TEST_F(TransferServerTest, GetTellsItsObserverTheDigestOfEachFileWritten) {
  struct Observer : IReceivedFileObserver {
    int OnFileReceiving(const std::string& path) override {
      receiving.push_back(path);
      if (path == "/one") return 0640;
      if (path == "/sub/two") return 0666;  // beyond the umask
      return -1;
    }
    bool OnFileReceived(const std::string& path, int fd, const std::string& sha1,
                        int made_mode) override {
      struct stat st;
      const bool examined = fstat(fd, &st) == 0;
      sizes[path] = examined ? static_cast<int64_t>(st.st_size) : -1;
      modes[path] = examined ? static_cast<int>(st.st_mode & 0777) : -1;
      made_with[path] = made_mode;
      digests[path] = sha1;
      return path != "/turned-down";
    }
    std::vector<std::string> receiving;
    std::map<std::string, std::string> digests;
    std::map<std::string, int64_t> sizes;
    std::map<std::string, int> modes;
    std::map<std::string, int> made_with;
  } observer;
  const mode_t old_umask = umask(022);
  struct File {
    const char* path;
    std::string data;
  } files[] = {
      {"/one", Pattern(3 * kTransferChunk + 5, 4)},
      {"/empty", ""},
      {"/sub/two", "two"},
      {"/turned-down", "no thanks"},
  };
  for (const File& f : files) WriteFile(server_root_ + f.path, f.data);
  // Larger than both socket buffers at their largest, so the server is still reading it when it is
  // cut short.
  WriteFile(server_root_ + "/shrinks", Pattern(kBeyondSocketBuffers, 5));

  RecordingMonitor monitor;
  monitor.on_bytes = [&](int64_t done) {
    if (done > 4 * kChunk) (void)truncate((server_root_ + "/shrinks").c_str(), 100);
  };
  auto task = GetTask(&monitor);
  task->SetReceivedObserver(&observer);
  for (const File& f : files) {
    ASSERT_EQ(task->AppendFile(f.path, static_cast<int64_t>(f.data.size())), ERR_OK);
  }
  ASSERT_EQ(task->AppendFile("/shrinks", kBeyondSocketBuffers), ERR_OK);
  std::string tmp = client_root_ + "/.qvtm";
  ASSERT_EQ(mkdir(tmp.c_str(), 0755), 0);
  ASSERT_EQ(task->Execute(tmp), ERR_OK);

  EXPECT_EQ(observer.receiving,
            (std::vector<std::string>{"/one", "/empty", "/sub/two", "/turned-down", "/shrinks"}));
  ASSERT_EQ(observer.digests.size(), 4u);
  EXPECT_EQ(observer.digests.count("/shrinks"), 0u);
  for (const File& f : files) {
    SCOPED_TRACE(f.path);
    std::string expected;
    ASSERT_EQ(Sha1Hex(f.data, &expected), 0);
    EXPECT_EQ(observer.digests[f.path], expected);
    EXPECT_EQ(observer.sizes[f.path], static_cast<int64_t>(f.data.size()));
  }
  EXPECT_EQ(monitor.counts.files_done, 3);
  EXPECT_EQ(monitor.counts.files_skipped, 2);
  umask(old_umask);
  EXPECT_EQ(observer.made_with["/one"], 0640);
  EXPECT_EQ(observer.modes["/one"], 0640);
  EXPECT_EQ(observer.made_with["/sub/two"], -1);
  EXPECT_EQ(observer.modes["/sub/two"], 0644);
  EXPECT_EQ(observer.made_with["/empty"], -1);  // no mode asked for
}

TEST_F(TransferServerTest, RefusedNamesNeverReachTheStream) {
  WriteFile(server_root_ + "/secret-name", "x");
  WriteFile(server_root_ + "/open", "y");
  agent_.SetAllowPut([](int32_t, int32_t, const std::string& path) {
    return path.find("secret") == std::string::npos;
  });
  TarGetFileList list;
  list.add_relative_paths("/secret-name");
  list.add_relative_paths("/open");
  std::string reply =
      RawExchange(port_, Head("GET", kServerTree, kClientTree) + list.SerializeAsString());
  EXPECT_EQ(reply.rfind(kStatusOk, 0), 0u);
  EXPECT_EQ(reply.find("secret"), std::string::npos);
  EXPECT_NE(reply.find("/open"), std::string::npos);
}

TEST_F(TransferServerTest, StatusLines) {
  std::string meta_only = TarEntries({{kPushMetaTarPath, PushMeta(kServerTree, kClientTree)}});
  struct Case {
    const char* label;
    std::string request;
    std::function<void()> before;
    std::string reply;
  } cases[] = {
      {"unknown tree", Head("PUT", kOtherTree + "x", kClientTree), nullptr, ""},
      {"unknown peer tree", Head("PUT", kServerTree, "44444444-4444-4444-8444-444444444444"),
       nullptr, ""},
      {"not a uuid", Head("PUT", "../../etc", ""), nullptr, ""},
      {"busy pair", Head("PUT", kServerTree, kClientTree) + meta_only,
       [this] { ASSERT_TRUE(agent_.TryLock(kServerTreeId, kClientTreeId)); }, ""},
      {"pair free again", Head("PUT", kServerTree, kClientTree) + meta_only,
       [this] { agent_.Unlock(kServerTreeId, kClientTreeId); }, kStatusOk},
      {"alias header",
       "PUT tar HTTP/1.1\r\nQuorvel-Tree-Uuid:" + kServerTree +
           "\r\nQuorvel-Local-Tree-Uuid:" + kClientTree + "\r\n\r\n" + meta_only,
       nullptr, kStatusOk},
      {"unknown method", Head("POST", kServerTree, kClientTree), nullptr, kStatusBadRequest},
      {"unknown format", Head("PUT", kServerTree, kClientTree, "zip"), nullptr, kStatusUnsupported},
      {"handler fails", Head("PUT", kServerTree, kClientTree) + meta_only,
       [this] { put_handler_.SetResult(ERR_OS_IO); }, kStatusServerError},
      {"handler refuses the tree", Head("PUT", kServerTree, kClientTree) + meta_only,
       [this] { put_handler_.SetResult(ERR_TREE_NOENT); }, kStatusBadRequest},
      {"metadata names another pair",
       Head("PUT", kServerTree, kClientTree) +
           TarEntries({{kPushMetaTarPath, PushMeta(kServerTree, kOtherTree)}}),
       [this] { put_handler_.SetResult(ERR_OK); }, kStatusServerError},
      {"no metadata", Head("PUT", kServerTree, kClientTree), nullptr, kStatusServerError},
      {"get without a root", Head("GET", kOtherTree, kClientTree), nullptr, kStatusBadRequest},
      {"endless request line", std::string(100000, 'P'), nullptr, ""},
      {"endless header line",
       "PUT tar HTTP/1.1\r\nQuorvel-Remote-Tree-Uuid:" + kServerTree + std::string(100000, 'u'),
       nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.before) c.before();
    EXPECT_EQ(RawExchange(port_, c.request), c.reply);
  }
  // Only the two accepted pushes and the two failing handler calls reached the put handler.
  EXPECT_EQ(put_handler_.pushes().size(), 4u);
}

TEST_F(TransferServerTest, HostilePutStreamsLeaveNothingOutside) {
  const std::string nine_gib = "110000000000";  // 9 GiB in octal, filling the size field
  struct Case {
    const char* label;
    std::string stream;
  } cases[] = {
      {"no leading slash", TarEntries({{"evil", "x"}})},
      {"double slash", TarEntries({{"//evil", "x"}})},
      {"dot", TarEntries({{"/./evil", "x"}})},
      {"dot dot", TarEntries({{"/../../outside/evil", "x"}, {"/a/../../../outside/e2", "x"}})},
      {"nul in a long name",
       TarEntries({{std::string("/ok") + '\0' + "/../../outside/" + std::string(120, 'e'), "x"}})},
      {"long component", TarEntries({{"/" + std::string(300, 'c'), "x"}})},
      {"temporary folder", TarEntries({{"/.qvtm/evil", "x"}, {"/.qvtmABCDEF/evil", "x"}})},
      {"directory climbing", RawHeader("/../../outside/dir/", "00000000000", '5')},
      {"nine gib", RawHeader("/huge", nine_gib, '\0') + "only a few bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string stream =
        c.stream + TarEntries({{kPushMetaTarPath, PushMeta(kServerTree, kClientTree)}});
    RawExchange(port_, Head("PUT", kServerTree, kClientTree) + stream);
  }
  for (const auto& push : put_handler_.pushes()) {
    for (const auto& [path, data] : push.entries) {
      EXPECT_EQ(path, "/.quorvel.meta") << path;
    }
  }
  EXPECT_TRUE(ListTree(server_root_).empty());
}

TEST_F(TransferServerTest, HostileGetAnswersLeaveNothingOutside) {
  // A fake server answers every GET with entries the client did not ask for or may not write.
  OsTcpSocket fake("tcp://127.0.0.1:0");
  ASSERT_EQ(fake.Bind(), 0);
  ASSERT_EQ(fake.Listen(4), 0);
  const int fake_port = test::LocalPort(fake.fd());
  ASSERT_GT(fake_port, 0);
  std::string answer = std::string(kStatusOk) +
                       TarEntries({{"/../escape", "x"},
                                   {"/asked/../../escape2", "x"},
                                   {"/unasked", "x"},
                                   {"/asked", "fine"}}) +
                       RawHeader("/../dir-escape/", "00000000000", '5');
  std::thread server([&] {
    OsTcpSocket* conn = nullptr;
    if (fake.Accept(&conn) != 0) return;
    char buf[4096];
    while (conn->Recv(buf, sizeof(buf), 0) > 0) {
    }
    conn->Send(answer, 0);
    delete conn;
  });
  RecordingMonitor monitor;
  std::unique_ptr<IGetTask> task(GetTransferServer()->CreateGetTask(
      &monitor, kClientTreeId, "tar", kServerTree, "tcp://127.0.0.1:" + std::to_string(fake_port)));
  ASSERT_EQ(task->AppendFile("/asked", 4), ERR_OK);
  std::string tmp = client_root_ + "/.qvtm";
  ASSERT_EQ(mkdir(tmp.c_str(), 0755), 0);
  EXPECT_EQ(task->Execute(tmp), ERR_OK);
  server.join();
  EXPECT_EQ(ListTree(client_root_), (std::vector<std::string>{".qvtm", ".qvtm/asked"}));
  EXPECT_EQ(monitor.counts.files_done, 1);
  EXPECT_EQ(monitor.counts.files_skipped, 4);
  EXPECT_FALSE(std::filesystem::exists(dir_.Sub("escape")));
  EXPECT_FALSE(std::filesystem::exists(dir_.Sub("dir-escape")));
}

TEST_F(TransferServerTest, CancelStopsAtAChunkBoundary) {
  WriteFile(client_root_ + "/big", Pattern(16 * kChunk, 5));
  RecordingMonitor monitor;
  auto task = PutTask(&monitor);
  ASSERT_EQ(task->AppendFile(client_root_ + "/big", "/big", 16 * kChunk), ERR_OK);
  AppendMeta(task.get());
  int32_t id = task->GetTaskId();
  monitor.on_bytes = [id](int64_t done) {
    if (done == 10 * kChunk) {
      EXPECT_EQ(ERR_OK, GetTransferServer()->CancelTask(id));
    }
  };
  EXPECT_EQ(task->Execute(), ERR_CANCEL);
  EXPECT_EQ(monitor.counts.bytes_done, 10 * kChunk);
  EXPECT_TRUE(GetTasksManager()->TaskAbort(id));
  EXPECT_TRUE(put_handler_.pushes().empty());

  // A GET cancelled the same way stops too; the entries already written stay.
  WriteFile(server_root_ + "/first", "first");
  WriteFile(server_root_ + "/big", Pattern(16 * kChunk, 6));
  RecordingMonitor get_monitor;
  auto get = GetTask(&get_monitor);
  ASSERT_EQ(get->AppendFile("/first", 5), ERR_OK);
  ASSERT_EQ(get->AppendFile("/big", 16 * kChunk), ERR_OK);
  int32_t get_id = get->GetTaskId();
  get_monitor.on_bytes = [get_id](int64_t done) {
    if (done == 5 + 3 * kChunk) {
      EXPECT_EQ(ERR_OK, GetTransferServer()->CancelTask(get_id));
    }
  };
  std::string tmp = client_root_ + "/.qvtm";
  ASSERT_EQ(mkdir(tmp.c_str(), 0755), 0);
  EXPECT_EQ(get->Execute(tmp), ERR_CANCEL);
  EXPECT_EQ(get_monitor.counts.bytes_done, 5 + 3 * kChunk);
  EXPECT_EQ(ReadFile(tmp + "/first"), "first");
}

TEST_F(TransferServerTest, FileThatShrinksWhileSent) {
  // The client's file shrinks under a PUT: the run fails with 22 and nothing is applied.
  std::string path = client_root_ + "/shrinks";
  WriteFile(path, Pattern(16 * kChunk, 7));
  RecordingMonitor monitor;
  auto task = PutTask(&monitor);
  ASSERT_EQ(task->AppendFile(path, "/shrinks", 16 * kChunk), ERR_OK);
  AppendMeta(task.get());
  monitor.on_bytes = [&](int64_t done) {
    if (done == kChunk) {
      ASSERT_EQ(truncate(path.c_str(), 2 * kChunk + 100), 0);
    }
  };
  EXPECT_EQ(task->Execute(), ERR_OS_IO);
  EXPECT_TRUE(put_handler_.pushes().empty());

  // The server's file shrinks under a GET: the download counts its entry as skipped (2), and the
  // server ends the stream. The file is larger than both socket buffers, so the server is still
  // reading it when the client has its first chunk.
  std::string served = server_root_ + "/shrinks";
  WriteFile(served, Pattern(kBeyondSocketBuffers, 8));
  RecordingMonitor download_monitor;
  download_monitor.on_bytes = [&](int64_t done) {
    if (done == kChunk) {
      ASSERT_EQ(truncate(served.c_str(), 100), 0);
    }
  };
  std::unique_ptr<IDownloadTask> download(GetTransferServer()->CreateDownloadTask(
      &download_monitor, kClientTreeId, "tar", kServerTree, Address()));
  std::string target = dir_.Sub("download/target");
  ASSERT_EQ(download->AppendFile("/shrinks", target, kBeyondSocketBuffers), ERR_OK);
  EXPECT_EQ(download->Execute(), ERR_GENERAL);
}

TEST_F(TransferServerTest, DownloadWritesTheTargetOnly) {
  WriteFile(server_root_ + "/doc", Pattern(9000, 9));
  std::unique_ptr<IDownloadTask> download(GetTransferServer()->CreateDownloadTask(
      nullptr, kClientTreeId, "tar", kServerTree, Address()));
  std::string target = dir_.Sub("preview/new/doc.copy");
  ASSERT_EQ(download->AppendFile("/doc", target, 9000), ERR_OK);
  EXPECT_EQ(download->Execute(), ERR_OK);
  EXPECT_EQ(ReadFile(target), Pattern(9000, 9));

  std::unique_ptr<IDownloadTask> missing(GetTransferServer()->CreateDownloadTask(
      nullptr, kClientTreeId, "tar", kServerTree, Address()));
  ASSERT_EQ(missing->AppendFile("/nope", dir_.Sub("preview/nope"), 1), ERR_OK);
  EXPECT_EQ(missing->Execute(), ERR_OK);  // a file the server skips is simply absent
  EXPECT_FALSE(std::filesystem::exists(dir_.Sub("preview/nope")));

  // A link put in the target's place is not followed: the entry is skipped, what the link names
  // stays as it was.
  const std::string elsewhere = dir_.Sub("elsewhere");
  WriteFile(elsewhere, "untouched");
  const std::string linked = dir_.Sub("preview/linked");
  ASSERT_EQ(symlink(elsewhere.c_str(), linked.c_str()), 0);
  std::unique_ptr<IDownloadTask> through_link(GetTransferServer()->CreateDownloadTask(
      nullptr, kClientTreeId, "tar", kServerTree, Address()));
  ASSERT_EQ(through_link->AppendFile("/doc", linked, 9000), ERR_OK);
  EXPECT_EQ(through_link->Execute(), ERR_GENERAL);
  EXPECT_TRUE(ReadFile(elsewhere) == "untouched") << "written through the link";
}

TEST_F(TransferServerTest, ClientResults) {
  struct Case {
    const char* label;
    std::string remote;
    std::string address;
    err_t put, get;
  } cases[] = {
      {"unknown remote tree", "55555555-5555-4555-8555-555555555555", Address(), ERR_TREE_NOENT,
       ERR_TREE_NOENT},
      {"nobody listens", kServerTree, "tcp://127.0.0.1:1", ERR_OS_SOCKET, ERR_OS_SOCKET},
      {"server refuses", kOtherTree, Address(), ERR_REFUSED, ERR_REFUSED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::unique_ptr<IPutTask> put(
        GetTransferServer()->CreatePutTask(nullptr, kClientTreeId, "tar", c.remote, c.address));
    EXPECT_EQ(put->Execute(), c.put);
    std::unique_ptr<IGetTask> get(
        GetTransferServer()->CreateGetTask(nullptr, kClientTreeId, "tar", c.remote, c.address));
    std::string tmp = client_root_ + "/.qvtm";
    mkdir(tmp.c_str(), 0755);
    EXPECT_EQ(get->Execute(tmp), c.get);
  }
  EXPECT_EQ(GetTransferServer()->CreatePutTask(nullptr, 1, "zip", kServerTree, Address()), nullptr);
}

TEST_F(TransferServerTest, SetPortMovesTheListener) {
  OsTcpSocket holder("tcp://*:0");
  ASSERT_EQ(holder.Bind(), 0);
  ASSERT_EQ(holder.Listen(1), 0);
  const int busy = test::LocalPort(holder.fd());
  ASSERT_GT(busy, 0);
  EXPECT_EQ(GetTransferServer()->SetPort(busy), ERR_ADDRINUSE);
  WriteFile(server_root_ + "/f", "f");
  EXPECT_EQ(RawExchange(port_, Head("GET", kOtherTree, kClientTree)), kStatusBadRequest);

  int fresh = 0;
  ASSERT_EQ(
      test::StartOnFreePort(&fresh, [](int port) { return GetTransferServer()->SetPort(port); }),
      ERR_OK);
  EXPECT_EQ(RawExchange(fresh, Head("GET", kOtherTree, kClientTree)), kStatusBadRequest);
  // The old port is let go. (Asking it would be a race: a test beside may take a freed port.)
  EXPECT_EQ(ListeningFd(port_), -1);
  port_ = fresh;
}

TEST_F(TransferServerTest, ShutdownEndsBlockedConnections) {
  // Clients that send half a head and then nothing hold their connection threads in a receive.
  std::vector<int> fds;
  for (int i = 0; i < 3; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_TRUE(ConnectLoopback(fd, port_));
    ASSERT_EQ(send(fd, "PUT tar HT", 10, 0), 10);
    fds.push_back(fd);
  }
  ASSERT_TRUE(
      test::WaitUntil([] { return TransferServer::s_instance.ConnectionCount() == 3; }, 20000));
  EXPECT_EQ(GetTransferServer()->Shutdown(), ERR_OK);
  for (int fd : fds) {
    char c;
    EXPECT_EQ(recv(fd, &c, 1, 0), 0);  // closed without a status line
    close(fd);
  }
  // Tasks made while stopped abort at their first chunk.
  RecordingMonitor monitor;
  auto task = PutTask(&monitor);
  EXPECT_TRUE(GetTasksManager()->TaskAbort(task->GetTaskId()));
  ASSERT_EQ(StartServer(&put_handler_), ERR_OK);
  EXPECT_FALSE(GetTasksManager()->TaskAbort(PutTask(&monitor)->GetTaskId()));
}

TEST_F(TransferServerTest, ConnectionsBeyondTheCapWaitForAFreeSlot) {
  auto connect_to = [this](const std::string& source) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_TRUE(ConnectLoopbackFrom(fd, port_, source));
    return fd;
  };
  std::vector<int> idle;
  for (int i = 0; i < TransferServer::kMaxConnections; ++i) {
    idle.push_back(connect_to(SpreadSource(i)));
  }
  ASSERT_TRUE(WaitFor([] {
    return TransferServer::s_instance.ConnectionCount() == TransferServer::kMaxConnections;
  }));
  int waiting = connect_to("127.0.0.1");
  std::string request = Head("GET", kOtherTree, kClientTree);
  ASSERT_EQ(send(waiting, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  shutdown(waiting, SHUT_WR);
  pollfd pfd{waiting, POLLIN, 0};
  EXPECT_EQ(poll(&pfd, 1, 500), 0);  // not served while every slot is taken
  close(idle.back());
  idle.pop_back();
  std::string reply;
  timeval tv{20, 0};
  setsockopt(waiting, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  char buf[256];
  ssize_t n;
  while ((n = recv(waiting, buf, sizeof(buf), 0)) > 0) reply.append(buf, static_cast<size_t>(n));
  EXPECT_EQ(reply, kStatusBadRequest);
  close(waiting);
  for (int fd : idle) close(fd);
}

// One entry of a stream as a peer may write it: any mode, folder or file.
struct StreamEntry {
  std::string path;
  mode_t mode;
  bool folder;
  std::string data;
};

std::string TarStream(const std::vector<StreamEntry>& entries) {
  std::ostringstream out;
  TarCallbacks cb = TarClientWriteCallbacks();
  TAR* t = nullptr;
  tar_open_raw(&t, &cb, TAR_GNU, O_WRONLY, &out);
  for (const StreamEntry& e : entries) {
    mode_t type = e.folder ? S_IFDIR : S_IFREG;
    TarWriteEntryHeader(t, e.path, e.mode | type, e.folder, static_cast<int64_t>(e.data.size()));
    out << e.data;
  }
  tar_close_raw(t);
  return out.str();
}

// What lies below a folder, by relative path: type, permission bits and size, links unfollowed.
std::map<std::string, std::string> Snapshot(const std::string& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(
           root, std::filesystem::directory_options::none, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    struct stat st;
    if (lstat(it->path().c_str(), &st) != 0) continue;
    out[std::filesystem::relative(it->path(), root).string()] =
        std::to_string(st.st_mode) + "/" + std::to_string(st.st_size);
  }
  return out;
}

// Names in the folder (not below it) that begin with prefix.
std::vector<std::string> NamesWithPrefix(const std::string& folder, const std::string& prefix) {
  std::vector<std::string> out;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return out;
  while (dirent* e = readdir(dir)) {
    if (std::string(e->d_name).rfind(prefix, 0) == 0) out.push_back(e->d_name);
  }
  closedir(dir);
  return out;
}

// Accepts every push; before answering it runs the current case's look at the received folder.
class InspectingPutHandler : public IPutHandler {
 public:
  err_t OnHandlePut(const std::string& tmp_dir) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++calls_;
    if (inspect_) inspect_(tmp_dir);
    return ERR_OK;
  }
  void Set(std::function<void(const std::string&)> inspect) {
    std::lock_guard<std::mutex> lock(mutex_);
    inspect_ = std::move(inspect);
  }
  int calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }

 private:
  std::mutex mutex_;
  std::function<void(const std::string&)> inspect_;  // guarded by mutex_
  int calls_ = 0;                                    // guarded by mutex_
};

// Runs as root and, through UnprivilegedRunRemovesEveryTemporaryFolder, as nobody: without
// root's rights a folder mode that denies the owner is what kept folders behind.
TEST_F(TransferServerTest, HostilePutsLeaveNoTemporaryFolder) {
  if (getenv("QV_TEST_EXPECT_UNPRIVILEGED") != nullptr) {
    ASSERT_NE(geteuid(), 0u);
  }
  InspectingPutHandler handler;
  Restart(&handler, TransferServer::Timeouts());
  // Links planted in the received folder point here; none of it may change.
  const std::string elsewhere = dir_.Sub("elsewhere");
  ASSERT_EQ(mkdir(elsewhere.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((elsewhere + "/locked").c_str(), 0700), 0);
  WriteFile(elsewhere + "/locked/keep", "keep");
  WriteFile(elsewhere + "/file", "file");
  const auto before = Snapshot(elsewhere);

  // Past PATH_MAX once the received folder's path is put in front, yet an acceptable path.
  // Long names keep the number of folders small: every folder costs the disk some work.
  std::string deep;
  while (deep.size() + 101 <= 4080) deep += "/" + std::string(100, 'd');
  deep += "/" + std::string(4080 - deep.size(), 'e');
  const std::string deep_file = deep + "/f";
  ASSERT_LE(deep_file.size(), 4096u);  // the longest path a peer may name
  ASSERT_GT(server_root_.size() + strlen("/.qvtmXXXXXX") + deep_file.size(),
            static_cast<size_t>(PATH_MAX));
  // A folder with content, then its mode from the peer.
  auto locked = [](mode_t mode) {
    return std::vector<StreamEntry>{
        {"/m", 0755, true, ""},         {"/m/f", 0644, false, "f"}, {"/m/sub", 0755, true, ""},
        {"/m/sub/g", 0644, false, "g"}, {"/m/sub", mode, true, ""}, {"/m", mode, true, ""},
    };
  };
  auto plant = [&](const std::string& tmp) {
    EXPECT_EQ(symlink(elsewhere.c_str(), (tmp + "/out").c_str()), 0);
    EXPECT_EQ(symlink((elsewhere + "/locked").c_str(), (tmp + "/m/locked").c_str()), 0);
    EXPECT_EQ(symlink("../..", (tmp + "/m/up").c_str()), 0);
    EXPECT_EQ(symlink((elsewhere + "/file").c_str(), (tmp + "/file").c_str()), 0);
  };
  std::vector<StreamEntry> deep_under_locked = {{deep_file, 0644, false, "deep"},
                                                {deep.substr(0, 101), 0000, true, ""}};
  std::vector<StreamEntry> planted = locked(0755);
  struct Case {
    const char* label;
    std::vector<StreamEntry> entries;
    std::function<void(const std::string&)> inspect;  // in the handler, on the received folder
    bool meta;  // without the metadata file the handler is never called
  } cases[] = {
      {"deep entry",
       {{deep_file, 0644, false, "deep"}},
       [&](const std::string& tmp) {
         struct stat st;
         EXPECT_EQ(RootedDir(tmp).Stat(deep_file, &st), 0);  // it did arrive
       },
       true},
      {"deep entry below a folder 0000", deep_under_locked, nullptr, true},
      {"folder 0000", locked(0000), nullptr, true},
      {"folder 0500", locked(0500), nullptr, true},
      {"folder 0300", locked(0300), nullptr, true},
      {"folder 0000, stream cut", locked(0000), nullptr, false},
      {"links planted", planted, plant, true},
  };
  int expected_calls = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    handler.Set(c.inspect);
    std::string stream = TarStream(c.entries);
    if (c.meta) stream += TarEntries({{kPushMetaTarPath, PushMeta(kServerTree, kClientTree)}});
    RawExchange(port_, Head("PUT", kServerTree, kClientTree) + stream);
    if (c.meta) ++expected_calls;
    EXPECT_EQ(handler.calls(), expected_calls);
    EXPECT_EQ(NamesWithPrefix(server_root_, ".qvtm"), std::vector<std::string>{});
    EXPECT_EQ(Snapshot(elsewhere), before);
  }
  EXPECT_TRUE(ListTree(server_root_).empty());
}

TEST_F(TransferServerTest, UnprivilegedRunRemovesEveryTemporaryFolder) {
  if (geteuid() != 0) GTEST_SKIP() << "switching to nobody needs root";
  // A copy of this binary that the nobody user can run, wherever the build tree is.
  test::UnprivilegedSelf self;
  ASSERT_EQ(self.error(), "");
  pid_t child = self.Start({"--gtest_filter=TransferServerTest.HostilePutsLeaveNoTemporaryFolder"},
                           {"QV_TEST_EXPECT_UNPRIVILEGED=1"});
  ASSERT_GE(child, 0);
  int status = 0;
  bool ended = test::WaitUntil([&] { return waitpid(child, &status, WNOHANG) == child; }, 20000);
  if (!ended) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
  }
  ASSERT_TRUE(ended);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(TransferServerTest, TricklingHeadsCannotHoldEverySlot) {
  TransferServer::Timeouts timeouts;
  timeouts.head_ms = 1000;
  Restart(&put_handler_, timeouts);
  std::vector<int> slow;
  for (int i = 0; i < TransferServer::kMaxConnections; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_TRUE(ConnectLoopbackFrom(fd, port_, SpreadSource(i)));
    slow.push_back(fd);
  }
  // Each sends one byte of its head now and then, and never finishes it. They were accepted
  // first and hold every slot: the GET below waits in the listen backlog behind them.
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    while (!stop.load()) {
      for (int fd : slow) send(fd, "P", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      usleep(100 * 1000);  // the trickle's pace: what is tested, not a wait
    }
  });
  WriteFile(server_root_ + "/wanted", "wanted");
  auto task = GetTask(nullptr);
  ASSERT_EQ(task->AppendFile("/wanted", 6), ERR_OK);
  std::string tmp = client_root_ + "/.qvtm";
  ASSERT_EQ(mkdir(tmp.c_str(), 0755), 0);
  EXPECT_EQ(task->Execute(tmp), ERR_OK);
  EXPECT_EQ(ReadFile(tmp + "/wanted"), "wanted");
  stop.store(true);
  trickle.join();
  for (int fd : slow) close(fd);
}

// One host that trickles heads and reconnects whenever it is cut holds only its share of the
// slots: another device's request is served at once, long before the head deadline (kept at its
// default) would free a slot.
TEST_F(TransferServerTest, OneAddressHoldsOnlyItsShareOfTheSlots) {
  const std::string host = "127.0.0.2";
  std::vector<int> slow(TransferServer::kMaxConnections, -1);
  auto reconnect = [&](int* fd) {
    if (*fd >= 0) close(*fd);
    *fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, host.c_str(), &local.sin_addr);
    (void)bind(*fd, reinterpret_cast<sockaddr*>(&local), sizeof(local));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)connect(*fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  };
  for (int& fd : slow) reconnect(&fd);
  std::atomic<bool> stop{false};
  std::atomic<int> reconnects{0};
  std::thread trickle([&] {
    while (!stop.load()) {
      for (int& fd : slow) {
        char byte;
        const bool cut = recv(fd, &byte, 1, MSG_DONTWAIT) == 0 ||
                         (send(fd, "P", 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN &&
                          errno != EINPROGRESS && errno != ENOTCONN);
        if (cut) {
          reconnect(&fd);
          ++reconnects;
        }
      }
      usleep(50 * 1000);
    }
  });
  // Every trickler is in: either holding a slot or cut and back again.
  ASSERT_TRUE(WaitFor([&] {
    return TransferServer::s_instance.ConnectionCount() == TransferServer::kMaxConnections ||
           reconnects.load() >=
               TransferServer::kMaxConnections - TransferServer::kMaxConnectionsPerAddress;
  }));
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{20, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  ASSERT_TRUE(ConnectLoopbackFrom(fd, port_, "127.0.0.1"));
  std::string request = Head("GET", kOtherTree, kClientTree);
  ASSERT_EQ(send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  shutdown(fd, SHUT_WR);
  std::string reply;
  char buf[256];
  ssize_t n;
  while ((n = recv(fd, buf, sizeof(buf), 0)) > 0) reply.append(buf, static_cast<size_t>(n));
  close(fd);
  EXPECT_EQ(reply, kStatusBadRequest);
  EXPECT_LE(TransferServer::s_instance.ConnectionCount(),
            TransferServer::kMaxConnectionsPerAddress);
  stop.store(true);
  trickle.join();
  for (int s : slow) close(s);
}

TEST_F(TransferServerTest, ABodyThatStopsMovingEndsTheConnection) {
  TransferServer::Timeouts timeouts;
  timeouts.idle_ms = 300;
  Restart(&put_handler_, timeouts);
  // A whole head, then silence without closing: the stream ends as a cut one does.
  EXPECT_EQ(RawExchange(port_, Head("PUT", kServerTree, kClientTree), false), kStatusServerError);
  EXPECT_TRUE(
      test::WaitUntil([] { return TransferServer::s_instance.ConnectionCount() == 0; }, 20000));
  EXPECT_TRUE(put_handler_.pushes().empty());
}

TEST_F(TransferServerTest, ConnectionClosesRightAfterItsAnswer) {
  const std::string data = Pattern(1000, 4);
  WriteFile(server_root_ + "/f", data);
  TarGetFileList list;
  list.add_relative_paths("/f");
  std::string request = Head("GET", kServerTree, kClientTree) + list.SerializeAsString();
  const size_t answer_size = strlen(kStatusOk) + 512 + data.size();
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{20, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  ASSERT_TRUE(ConnectLoopback(fd, port_));
  ASSERT_EQ(send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  shutdown(fd, SHUT_WR);
  std::string reply;
  char buf[4096];
  while (reply.size() < answer_size) {
    ssize_t n = recv(fd, buf, sizeof(buf), 0);
    ASSERT_GT(n, 0);
    reply.append(buf, static_cast<size_t>(n));
  }
  auto last_byte = std::chrono::steady_clock::now();
  // The next read sees the end of the connection, and by then its slot is free.
  EXPECT_EQ(recv(fd, buf, sizeof(buf), 0), 0);
  auto closed = std::chrono::steady_clock::now();
  EXPECT_EQ(TransferServer::s_instance.ConnectionCount(), 0);
  EXPECT_EQ(reply.substr(reply.size() - data.size()), data);
  RecordProperty(
      "close_after_last_byte_us",
      static_cast<int>(
          std::chrono::duration_cast<std::chrono::microseconds>(closed - last_byte).count()));
  close(fd);
}

// Blocks every push until released, as a put handler that never returns would.
class StuckPutHandler : public IPutHandler {
 public:
  err_t OnHandlePut(const std::string&) override {
    std::unique_lock<std::mutex> lock(mutex_);
    entered_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return released_; });
    return ERR_OK;
  }
  bool WaitEntered() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [this] { return entered_; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool entered_ = false;   // guarded by mutex_
  bool released_ = false;  // guarded by mutex_
};

TEST_F(TransferServerTest, ShutdownWaitsForAStuckConnectionOnlyUpToItsBound) {
  StuckPutHandler stuck;
  TransferServer::Timeouts timeouts;
  timeouts.shutdown_ms = 200;
  Restart(&stuck, timeouts);
  std::string meta_only = TarEntries({{kPushMetaTarPath, PushMeta(kServerTree, kClientTree)}});
  std::thread client(
      [&] { RawExchange(port_, Head("PUT", kServerTree, kClientTree) + meta_only); });
  ASSERT_TRUE(stuck.WaitEntered());
  EXPECT_EQ(GetTransferServer()->Shutdown(), ERR_OK);  // returns with the thread still held
  EXPECT_EQ(TransferServer::s_instance.ConnectionCount(), 1);
  client.join();  // its connection was shut down by the abort
  stuck.Release();
  EXPECT_TRUE(
      test::WaitUntil([] { return TransferServer::s_instance.ConnectionCount() == 0; }, 20000));
  // A later start collects the thread that was left.
  ASSERT_EQ(StartServer(&put_handler_), ERR_OK);
}

// Counts the lines that hold every one of some texts, from any thread.
class CountingLogger : public ILogger {
 public:
  explicit CountingLogger(std::vector<std::string> texts) : texts_(std::move(texts)) {}
  explicit CountingLogger(const char* text) : texts_{text} {}
  void AppendToLog(int, const char*, int, const char*, int, const char* msg, size_t len) override {
    std::string line(msg, len);
    for (const std::string& text : texts_) {
      if (line.find(text) == std::string::npos) return;
    }
    count_.fetch_add(1);
  }
  int count() const { return count_.load(); }

 private:
  const std::vector<std::string> texts_;
  std::atomic<int> count_{0};
};

TEST_F(TransferServerTest, ListenLoopBacksOffWhenItsDescriptorFails) {
  CountingLogger failures("Transfer listen thread accept fail.");
  LogInitialize(&failures);
  // Something that is always readable and never accepts takes the listening descriptor's place.
  int fd = ListeningFd(port_);
  ASSERT_GE(fd, 0);
  int null_fd = open("/dev/null", O_RDONLY);
  ASSERT_GE(null_fd, 0);
  ASSERT_EQ(dup2(null_fd, fd), fd);
  close(null_fd);
  ASSERT_TRUE(test::WaitUntil([&] { return failures.count() >= 3; }, 20000));
  // A window watched, not a wait: whatever the load, a backing-off loop stays far below the bound.
  usleep(1500 * 1000);
  // Back-off doubling to 1 s allows about a dozen passes here; a loop going straight back to its
  // poll makes thousands.
  EXPECT_LT(failures.count(), 30);
  EXPECT_EQ(GetTransferServer()->Shutdown(), ERR_OK);
  LogInitialize(nullptr);
  ASSERT_EQ(StartServer(&put_handler_), ERR_OK);
}

// A failed accept says why: here the listening descriptor is replaced by one that is no socket.
// (Out of descriptors, the cause under a flood, is not staged here: with every descriptor taken,
// the sanitizers' own checks, which open a pipe, fail on whatever thread runs next.)
TEST_F(TransferServerTest, AFailedAcceptIsLoggedWithItsCause) {
  CountingLogger failures(
      {"Transfer listen thread accept fail.", "Socket operation on non-socket"});
  LogInitialize(&failures);
  const int fd = ListeningFd(port_);
  ASSERT_GE(fd, 0);
  const int null_fd = open("/dev/null", O_RDONLY);
  ASSERT_GE(null_fd, 0);
  ASSERT_EQ(dup2(null_fd, fd), fd);
  close(null_fd);
  EXPECT_TRUE(test::WaitUntil([&] { return failures.count() >= 1; }, 10000));
  EXPECT_EQ(GetTransferServer()->Shutdown(), ERR_OK);
  LogInitialize(nullptr);
  ASSERT_EQ(StartServer(&put_handler_), ERR_OK);
}

// A push of many files that the server refuses (its pair is busy, so it closes the connection
// without a status) ends at the first entry it can no longer write, with one line, not one per
// file left.
TEST_F(TransferServerTest, ARefusedPushOfManyFilesEndsWithOneLine) {
  constexpr int kFiles = 300;
  CountingLogger header_failures("tar header fail");
  LogInitialize(&header_failures);
  ASSERT_TRUE(agent_.TryLock(kServerTreeId, kClientTreeId));
  std::unique_ptr<IPutTask> task = PutTask(nullptr);
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = "/many-" + std::to_string(i);
    WriteFile(client_root_ + name, Pattern(2048, i));
    ASSERT_EQ(task->AppendFile(client_root_ + name, name, 2048), ERR_OK);
  }
  EXPECT_NE(task->Execute(), ERR_OK);
  // The server's side of the refused push logs too: it ends before the logger goes.
  EXPECT_TRUE(
      test::WaitUntil([] { return TransferServer::s_instance.ConnectionCount() == 0; }, 10000));
  LogInitialize(nullptr);
  agent_.Unlock(kServerTreeId, kClientTreeId);
  EXPECT_LE(header_failures.count(), 1);
}

TEST_F(TransferServerTest, ListenLoopLeavesWhenTheContextEnds) {
  CountingLogger failures("zmq_poll fail");
  LogInitialize(&failures);
  zmq_ctx_shutdown(GetGlobalContext()->handle());
  // The loop ends on ETERM by itself; Shutdown then finds it gone.
  EXPECT_EQ(GetTransferServer()->Shutdown(), ERR_OK);
  EXPECT_EQ(failures.count(), 0);
  LogInitialize(nullptr);
  GlobalContextFinal();
  GlobalContextInit();
  ASSERT_EQ(StartServer(&put_handler_), ERR_OK);
}

// A write that fails in the middle of a large entry (the file-size limit here, EFBIG) loses that
// entry only: the rest of its data is still read, and the next entry arrives whole, on both
// receiving sides.
TEST_F(TransferServerTest, AFailedWriteLosesOnlyItsEntry) {
  const std::string big = Pattern(4 * kChunk + 7, 12);
  const std::string after = Pattern(kChunk + 9, 13);  // large too: it follows the same path
  WriteFile(server_root_ + "/big", big);
  WriteFile(client_root_ + "/big", big);
  WriteFile(server_root_ + "/after", after);
  WriteFile(client_root_ + "/after", after);
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto limit_writes = [&](bool on) {
    rlimit limit = saved;
    if (on) limit.rlim_cur = static_cast<rlim_t>(2 * kChunk + 123);
    signal(SIGXFSZ, on ? SIG_IGN : SIG_DFL);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  };

  RecordingMonitor get_monitor;
  auto get = GetTask(&get_monitor);
  ASSERT_EQ(get->AppendFile("/big", static_cast<int64_t>(big.size())), ERR_OK);
  ASSERT_EQ(get->AppendFile("/after", static_cast<int64_t>(after.size())), ERR_OK);
  const std::string tmp = client_root_ + "/.qvtm";
  ASSERT_EQ(mkdir(tmp.c_str(), 0755), 0);
  limit_writes(true);
  const err_t get_rc = get->Execute(tmp);
  limit_writes(false);
  EXPECT_EQ(get_rc, ERR_OK);
  EXPECT_EQ(get_monitor.counts.files_skipped, 1);
  EXPECT_EQ(get_monitor.counts.files_done, 1);
  EXPECT_TRUE(ReadFile(tmp + "/after") == after);

  auto put = PutTask(nullptr);
  ASSERT_EQ(put->AppendFile(client_root_ + "/big", "/big", static_cast<int64_t>(big.size())),
            ERR_OK);
  ASSERT_EQ(put->AppendFile(client_root_ + "/after", "/after", static_cast<int64_t>(after.size())),
            ERR_OK);
  AppendMeta(put.get());
  limit_writes(true);
  const err_t put_rc = put->Execute();
  limit_writes(false);
  EXPECT_EQ(put_rc, ERR_OK);
  auto pushes = put_handler_.pushes();
  ASSERT_EQ(pushes.size(), 1u);
  EXPECT_TRUE(pushes[0].entries["/big"] != big);
  EXPECT_TRUE(pushes[0].entries["/after"] == after);
}

// A file the receiving disk has no room for is lost alone: the entries after it still arrive
// whole, in a GET and in a PUT alike, and nothing of it stays behind to take their room. The full
// disk is named once for each disk while it stays full, not once for each transfer that meets it.
TEST_F(TransferServerTest, AFileTheDiskHasNoRoomForLosesOnlyItsEntry) {
  test::SmallDisk server_disk(server_root_, 2);
  test::SmallDisk client_disk(client_root_, 2);
  if (!server_disk.ok() || !client_disk.ok()) GTEST_SKIP() << "cannot mount a tmpfs here";
  // The other tree, on no small disk, is where the GET reads and the PUT sends from.
  const std::string source = dir_.Sub("other");
  ASSERT_EQ(mkdir(source.c_str(), 0755), 0);
  const std::string before = Pattern(5000, 21);
  const std::string big = Pattern(3 * kChunk, 22);
  const std::string after = Pattern(kChunk / 2 + 3, 23);
  WriteFile(source + "/before", before);
  WriteFile(source + "/big", big);
  WriteFile(source + "/after", after);
  DiskFullLog::Clear();
  CountingLogger full("Disk has no space to write data.");
  LogInitialize(&full);

  const std::string tmp = client_root_ + "/.qvtm";
  ASSERT_EQ(mkdir(tmp.c_str(), 0755), 0);
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE("GET attempt " + std::to_string(attempt));
    RecordingMonitor monitor;
    std::unique_ptr<IGetTask> get(
        GetTransferServer()->CreateGetTask(&monitor, kClientTreeId, "tar", kOtherTree, Address()));
    for (const char* path : {"/before", "/big", "/after"}) {
      ASSERT_EQ(get->AppendFile(path, static_cast<int64_t>(ReadFile(source + path).size())),
                ERR_OK);
    }
    EXPECT_EQ(get->Execute(tmp), ERR_OK);
    EXPECT_EQ(monitor.counts.files_done, 2);
    EXPECT_EQ(monitor.counts.files_skipped, 1);
    EXPECT_TRUE(ReadFile(tmp + "/before") == before);
    EXPECT_TRUE(ReadFile(tmp + "/after") == after);
    EXPECT_TRUE(ReadFile(tmp + "/big").empty());
  }

  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE("PUT attempt " + std::to_string(attempt));
    std::unique_ptr<IPutTask> put(
        GetTransferServer()->CreatePutTask(nullptr, kOtherTreeId, "tar", kServerTree, Address()));
    for (const char* path : {"/before", "/big", "/after"}) {
      ASSERT_EQ(put->AppendFile(source + path, path,
                                static_cast<int64_t>(ReadFile(source + path).size())),
                ERR_OK);
    }
    WriteFile(source + "/.quorvel.meta", PushMeta(kServerTree, kOtherTree));
    ASSERT_EQ(put->AppendFile(source + "/.quorvel.meta", kPushMetaTarPath, 0), ERR_OK);
    EXPECT_EQ(put->Execute(), ERR_OK);
    auto pushes = put_handler_.pushes();
    ASSERT_EQ(pushes.size(), static_cast<size_t>(attempt + 1));
    EXPECT_TRUE(pushes.back().entries["/before"] == before);
    EXPECT_TRUE(pushes.back().entries["/after"] == after);
    EXPECT_TRUE(pushes.back().entries["/big"].empty());
  }
  LogInitialize(nullptr);
  // Once for the client's disk, once for the server's.
  EXPECT_EQ(full.count(), 2);
}

TEST_F(TransferServerTest, EntryWhoseFolderCannotBeMadeIsLoggedAndSkipped) {
  CountingLogger failures({"Put handler mkdirhier(", "/blocker/under) fail: "});
  LogInitialize(&failures);
  std::string stream = TarEntries({{"/blocker", "x"},
                                   {"/blocker/under", "lost"},
                                   {"/after", "ok"},
                                   {kPushMetaTarPath, PushMeta(kServerTree, kClientTree)}});
  EXPECT_EQ(RawExchange(port_, Head("PUT", kServerTree, kClientTree) + stream), kStatusOk);
  LogInitialize(nullptr);
  EXPECT_EQ(failures.count(), 1);
  auto pushes = put_handler_.pushes();
  ASSERT_EQ(pushes.size(), 1u);
  EXPECT_EQ(pushes[0].entries["/blocker"], "x");
  EXPECT_EQ(pushes[0].entries["/after"], "ok");
  EXPECT_EQ(pushes[0].entries.count("/blocker/under"), 0u);
}

// Hosts that each hold their share of the slots with heads they never finish, reconnecting
// whenever they are cut, from one thread.
class Tricklers {
 public:
  Tricklers(int port, const std::vector<std::string>& hosts, int per_host) : port_(port) {
    for (const std::string& host : hosts) {
      for (int i = 0; i < per_host; ++i) conns_.push_back({host, -1});
    }
    for (Conn& c : conns_) Reconnect(&c);
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        for (Conn& c : conns_) {
          char byte;
          const bool cut = recv(c.fd, &byte, 1, MSG_DONTWAIT) == 0 ||
                           (send(c.fd, "P", 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
                            errno != EAGAIN && errno != EINPROGRESS && errno != ENOTCONN);
          if (cut) {
            Reconnect(&c);
            ++reconnects_;
          }
        }
        usleep(50 * 1000);  // the trickle's pace: what is tested, not a wait
      }
    });
  }
  ~Tricklers() {
    stop_.store(true);
    thread_.join();
    for (Conn& c : conns_) close(c.fd);
  }
  int reconnects() const { return reconnects_.load(); }
  int size() const { return static_cast<int>(conns_.size()); }

 private:
  struct Conn {
    std::string host;
    int fd;
  };
  void Reconnect(Conn* c) {
    if (c->fd >= 0) close(c->fd);
    c->fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, c->host.c_str(), &local.sin_addr);
    (void)bind(c->fd, reinterpret_cast<sockaddr*>(&local), sizeof(local));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)connect(c->fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  }

  const int port_;
  std::vector<Conn> conns_;  // the thread's once it runs
  std::atomic<bool> stop_{false};
  std::atomic<int> reconnects_{0};
  std::thread thread_;
};

// Many hosts, each holding its full share with heads they trickle and reconnecting whenever cut,
// never take the slots kept for known devices: a known device's GET is served at once, long
// before the head deadline (kept at its default) would free a slot.
TEST_F(TransferServerTest, UnknownAddressesLeaveTheKeptSlotsFree) {
  const std::string known = "127.0.0.1";
  agent_.SetKnownPeers([known](const std::string& host) { return host == known; });
  std::vector<std::string> hosts;
  for (int i = 1; i <= 16; ++i) hosts.push_back("127.0.2." + std::to_string(i));
  Tricklers strangers(port_, hosts, TransferServer::kMaxConnectionsPerAddress);
  // Every trickler is in: holding a slot, or cut and back again.
  ASSERT_TRUE(WaitFor([&] {
    return TransferServer::s_instance.ConnectionCount() == TransferServer::kMaxConnections ||
           strangers.reconnects() >= strangers.size() - TransferServer::kMaxStrangerConnections;
  }));
  EXPECT_LE(TransferServer::s_instance.ConnectionCount(), TransferServer::kMaxStrangerConnections);

  const std::string data = Pattern(5000, 9);
  WriteFile(server_root_ + "/wanted", data);
  TarGetFileList list;
  list.add_relative_paths("/wanted");
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{20, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  ASSERT_TRUE(ConnectLoopbackFrom(fd, port_, known));
  const std::string request = Head("GET", kServerTree, kClientTree) + list.SerializeAsString();
  ASSERT_EQ(send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  shutdown(fd, SHUT_WR);
  std::string reply;
  char buf[4096];
  ssize_t n;
  while ((n = recv(fd, buf, sizeof(buf), 0)) > 0) reply.append(buf, static_cast<size_t>(n));
  close(fd);
  ASSERT_EQ(reply.rfind(kStatusOk, 0), 0u) << reply.size();
  EXPECT_NE(reply.find(data), std::string::npos);
}

// Sets a small receive buffer before the connection is made, so that a reader that stops fills
// the server's side sooner.
int SmallReader(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int size = 65536;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
  timeval tv{20, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  if (!ConnectLoopback(fd, port)) {
    close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// A peer that moves no byte for the idle limit loses its connection, whichever way the data goes
// and whichever path copies it: the slot is freed and the temporary folder removed. A PUT whose
// sender stalls mid-entry is cut once the limit passes even when the sender then trickles on
// (a byte now and then would keep any later receive waiting); a GET whose reader stops reading
// ends with the stream cut short.
TEST_F(TransferServerTest, APeerThatMovesNoByteForTheIdleLimitLosesItsConnection) {
  TransferServer::Timeouts timeouts;
  timeouts.idle_ms = 1000;
  Restart(&put_handler_, timeouts);
  struct Case {
    const char* label;
    bool put;
    std::vector<std::pair<std::string, size_t>> files;  // GET: served; PUT: the stalled entry
  } cases[] = {
      // Entries below half the buffer go through it; larger ones by splice and sendfile.
      {"PUT buffered", true, {{"/small", 20000}}},
      {"PUT splice", true, {{"/large", 4 * kChunk}}},
      {"GET buffered", false, {}},
      {"GET sendfile", false, {{"/large", 8 * kChunk}}},
  };
  for (int i = 0; i < 160; ++i) cases[2].files.push_back({"/small" + std::to_string(i), 30000});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    CountingLogger stalled(c.put ? "Transfer Worker read file" : "Get handler: socket write fail");
    LogInitialize(&stalled);
    int fd = SmallReader(port_);
    ASSERT_GE(fd, 0);
    size_t total = 0;
    if (c.put) {
      const auto& [path, size] = c.files[0];
      std::ostringstream header;
      TarCallbacks cb = TarClientWriteCallbacks();
      TAR* t = nullptr;
      tar_open_raw(&t, &cb, TAR_GNU, O_WRONLY, &header);
      TarWriteEntryHeader(t, path, 0644, false, static_cast<int64_t>(size));
      tar_close_raw(t);
      ASSERT_TRUE(
          SendAll(fd, Head("PUT", kServerTree, kClientTree) + header.str() + Pattern(size / 3, 5)));
    } else {
      TarGetFileList list;
      for (const auto& [path, size] : c.files) {
        WriteFile(server_root_ + path, Pattern(size, 6));
        list.add_relative_paths(path);
        total += size;
      }
      ASSERT_TRUE(SendAll(fd, Head("GET", kServerTree, kClientTree) + list.SerializeAsString()));
    }
    // Silence until the server gives up on the peer.
    ASSERT_TRUE(WaitFor([&] { return stalled.count() > 0; }));
    size_t received = 0;
    if (c.put) {
      // Then a byte now and then: nothing may keep the connection waiting any more.
      std::atomic<bool> stop{false};
      std::thread trickle([&] {
        while (!stop.load()) {
          send(fd, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
          usleep(200 * 1000);
        }
      });
      EXPECT_TRUE(WaitFor([] { return TransferServer::s_instance.ConnectionCount() == 0; }));
      stop.store(true);
      trickle.join();
    } else {
      // The reader comes back and finds the stream cut short.
      char buf[65536];
      ssize_t n;
      while ((n = recv(fd, buf, sizeof(buf), 0)) > 0) received += static_cast<size_t>(n);
      EXPECT_LT(received, total);
      EXPECT_TRUE(WaitFor([] { return TransferServer::s_instance.ConnectionCount() == 0; }));
    }
    LogInitialize(nullptr);
    close(fd);
    EXPECT_EQ(NamesWithPrefix(server_root_, ".qvtm"), std::vector<std::string>{});
    EXPECT_TRUE(put_handler_.pushes().empty());
    for (const auto& [path, size] : c.files) unlink((server_root_ + path).c_str());
  }
}

TEST(TransferTasksManagerTest, IdsGrowAndCancelAllHoldsUntilCleared) {
  TasksManager manager;
  EXPECT_EQ(manager.AddTask(), 0);
  EXPECT_EQ(manager.AddTask(), 1);
  EXPECT_FALSE(manager.TaskAbort(0));
  manager.SetTaskAbort(0);
  EXPECT_TRUE(manager.TaskAbort(0));
  EXPECT_FALSE(manager.TaskAbort(1));
  EXPECT_TRUE(manager.TaskAbort(7));  // never added
  manager.CancelAllTask();
  int32_t later = manager.AddTask();
  EXPECT_EQ(later, 2);
  EXPECT_TRUE(manager.TaskAbort(later));
  manager.ClearCancelAll();
  EXPECT_FALSE(manager.TaskAbort(manager.AddTask()));
}

TEST(GetFileListTest, ACutListKeepsOnlyCompleteEntries) {
  TarGetFileList list;
  list.add_relative_paths("/first");
  list.add_relative_paths("/second");
  list.add_relative_paths("/third-is-long");
  std::string bytes = list.SerializeAsString();
  struct Case {
    size_t keep;
    std::vector<std::string> paths;
  } cases[] = {
      {bytes.size(), {"/first", "/second", "/third-is-long"}},
      {bytes.size() - 1, {"/first", "/second"}},
      {9, {"/first"}},
      {0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keep);
    std::istringstream in(bytes.substr(0, c.keep));
    EXPECT_EQ(ReadGetFileList(&in), c.paths);
  }
  std::istringstream in(bytes);
  EXPECT_EQ(ReadGetFileList(&in, 9), std::vector<std::string>{"/first"});  // the bound cuts too
}

}  // namespace
}  // namespace qv
