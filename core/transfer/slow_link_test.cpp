// Progress over a slow link: two network namespaces joined by veth links that tc shapes to a
// few Mbit/s, the transfer server in one, the client tasks in the other, and the speeds and
// remaining bytes that the statistics report sampled while each transfer runs.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/foundation/os/os_tcp_socket.h"
#include "core/foundation/zmq/zmq_context.h"
#include "core/store/models/tree_manager.h"
#include "core/transfer/download_monitor.h"
#include "core/transfer/null_task_monitor.h"
#include "core/transfer/tar_put_task.h"
#include "core/transfer/task_monitor.h"
#include "core/transfer/transfer_server.h"
#include "kernel.pb.h"
#include "tests/support/lan.h"
#include "tests/support/put_handler_double.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tree_agent_double.h"

namespace qv {
namespace {

const std::string kServerTree = "11111111-1111-4111-8111-111111111111";
const std::string kClientTree = "22222222-2222-4222-8222-222222222222";
constexpr int32_t kServerTreeId = 1;
constexpr int32_t kClientTreeId = 2;

// Moves the calling thread into a named network namespace until destroyed. Sockets stay in the
// namespace they were made in, and threads start in their creator's.
class NamespaceScope {
 public:
  explicit NamespaceScope(const std::string& name) {
    own_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int target = open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    ok_ = own_ >= 0 && target >= 0 && setns(target, CLONE_NEWNET) == 0;
    if (target >= 0) close(target);
  }
  ~NamespaceScope() {
    if (ok_) {
      EXPECT_EQ(setns(own_, CLONE_NEWNET), 0);
    }
    if (own_ >= 0) close(own_);
  }
  NamespaceScope(const NamespaceScope&) = delete;
  NamespaceScope& operator=(const NamespaceScope&) = delete;
  bool ok() const { return ok_; }

 private:
  int own_ = -1;
  bool ok_ = false;
};

// One reading of a side's progress.
struct Sample {
  double at_s;
  int64_t left;
  int64_t speed;
};

enum class Kind { kGet, kHashedGet, kPut, kDownload };

struct Case {
  const char* name;
  Kind kind;
  const char* rate;  // tc's form
  int64_t size;
};

std::string Pattern(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 7919 + i / 4096) & 0xff);
  return s;
}

void WriteFile(const std::string& path, const std::string& data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

// Hashes what it receives, as the sync engine's GET does, and keeps every file.
class HashingObserver : public IReceivedFileObserver {
 public:
  int OnFileReceiving(const std::string&) override { return -1; }
  bool OnFileReceived(const std::string&, int, const std::string&, int) override { return true; }
};

// Checks one side's readings: while data moves, every timer period reports a speed, each within
// a generous factor of the side's average rate, and the remaining bytes keep falling. The first
// and last moments are left out: the sender fills its socket buffer at once at the start, and a
// period that ends with the transfer is a partial one. A loaded machine may stall the process for
// a moment, so one second's worth of readings (samples come every 100 ms) may miss; reports that
// come once per large piece miss in most seconds of a slow link.
void CheckSide(const char* side, const std::vector<Sample>& samples, int64_t total) {
  SCOPED_TRACE(side);
  constexpr double kEdgeS = 1.5;
  constexpr double kFactor = 4;
  constexpr int kMissesAllowed = 10;
  std::string readings;
  for (const Sample& s : samples) {
    readings += std::to_string(s.at_s).substr(0, 5) + "s:" + std::to_string(s.speed) + "/" +
                std::to_string(s.left) + " ";
  }
  SCOPED_TRACE("readings (speed/left): " + readings);
  // Data moves from the first report until nothing is left.
  double first = -1, last = -1;
  for (const Sample& s : samples) {
    if (s.left > 0 && s.left < total && first < 0) first = s.at_s;
    if (s.left > 0) last = s.at_s;
  }
  ASSERT_GE(first, 0) << "no progress was ever reported";
  ASSERT_GT(last - first, 2 * kEdgeS + 1) << "the transfer was too short to judge";
  const double average = static_cast<double>(total) / (last - first);
  SCOPED_TRACE("average " + std::to_string(static_cast<int64_t>(average)) + " B/s");
  int judged = 0;
  std::string misses;
  for (size_t i = 0; i < samples.size(); ++i) {
    const Sample& s = samples[i];
    if (s.at_s < first + kEdgeS || s.at_s > last - kEdgeS) continue;
    ++judged;
    bool fell = false;
    for (size_t j = i + 1; j < samples.size() && samples[j].at_s <= s.at_s + kEdgeS; ++j) {
      fell = fell || samples[j].left < s.left;
    }
    const auto speed = static_cast<double>(s.speed);
    const char* miss = nullptr;
    if (s.speed <= 0) {
      miss = "a second without a byte";
    } else if (speed < average / kFactor || speed > average * kFactor) {
      miss = "a speed far from the link's rate";
    } else if (!fell) {
      miss = "the remaining bytes stood still";
    }
    if (miss != nullptr) misses += std::string(miss) + " at " + std::to_string(s.at_s) + " s; ";
  }
  ASSERT_GT(judged, 0);
  EXPECT_LE(static_cast<int>(std::count(misses.begin(), misses.end(), ';')), kMissesAllowed)
      << misses;
}

class SlowLinkTest : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    lan_ = std::make_unique<test::Lan>(2, "slow");
    ASSERT_TRUE(lan_->ok());
    // Both directions shaped, so that a GET and a PUT cross the same slow link.
    for (int i = 0; i < 2; ++i) {
      ASSERT_EQ(lan_->Exec(i, std::string("tc qdisc add dev eth0 root tbf rate ") +
                                  GetParam().rate + " burst 16kb latency 100ms"),
                0)
          << "tc could not shape the link";
    }
    GlobalContextInit();
    server_root_ = dir_.Sub("server");
    client_root_ = dir_.Sub("client");
    std::filesystem::create_directories(server_root_);
    std::filesystem::create_directories(client_root_);
    agent_.AddTree(kServerTree, kServerTreeId, 7, server_root_);
    agent_.AddTree(kClientTree, kClientTreeId, 7, client_root_);
    NamespaceScope in_server(lan_->Node(0));
    ASSERT_TRUE(in_server.ok());
    port_ = OsGetRandomTcpPort();
    ASSERT_GT(port_, 0);
    ASSERT_EQ(GetTransferServer()->Startup(port_, &put_handler_, &agent_, nullptr), ERR_OK);
  }
  void TearDown() override {
    if (port_ > 0) {
      EXPECT_EQ(GetTransferServer()->Shutdown(), ERR_OK);
    }
    lan_.reset();
  }
  std::string Address() const {
    return "tcp://" + test::Lan::Address(0) + ":" + std::to_string(port_);
  }

  // Runs the case's transfer from the client's namespace; ERR_OK or its failure.
  err_t Transfer(ITaskMonitor* monitor) {
    const Case& c = GetParam();
    const std::string tmp = client_root_ + "/.qvtm";
    std::filesystem::create_directories(tmp);
    switch (c.kind) {
      case Kind::kGet:
      case Kind::kHashedGet: {
        std::unique_ptr<IGetTask> task(GetTransferServer()->CreateGetTask(
            monitor, kClientTreeId, "tar", kServerTree, Address()));
        HashingObserver observer;
        if (c.kind == Kind::kHashedGet) task->SetReceivedObserver(&observer);
        if (err_t e = task->AppendFile("/big", c.size); e != ERR_OK) return e;
        return task->Execute(tmp);
      }
      case Kind::kPut: {
        std::unique_ptr<IPutTask> task(GetTransferServer()->CreatePutTask(
            monitor, kClientTreeId, "tar", kServerTree, Address()));
        if (err_t e = task->AppendFile(client_root_ + "/big", "/big", c.size); e != ERR_OK) {
          return e;
        }
        MsgPushSyncMeta meta;
        meta.set_local_tree_uuid(kServerTree);
        meta.set_remote_tree_uuid(kClientTree);
        meta.mutable_remote_meta();
        WriteFile(client_root_ + "/.quorvel.meta", meta.SerializePartialAsString());
        if (err_t e = task->AppendFile(client_root_ + "/.quorvel.meta", kPushMetaTarPath, 0);
            e != ERR_OK) {
          return e;
        }
        return task->Execute();
      }
      case Kind::kDownload: {
        std::unique_ptr<IDownloadTask> task(GetTransferServer()->CreateDownloadTask(
            monitor, kClientTreeId, "tar", kServerTree, Address()));
        if (err_t e = task->AppendFile("/big", dir_.Sub("preview/big"), c.size); e != ERR_OK) {
          return e;
        }
        return task->Execute();
      }
    }
    return ERR_GENERAL;
  }

  std::unique_ptr<test::Lan> lan_;
  test::TempDir dir_;
  std::string server_root_, client_root_;
  test::TreeAgentDouble agent_;
  test::PutHandlerDouble put_handler_;
  int port_ = 0;
};

TEST_P(SlowLinkTest, SpeedsAndRemainingBytesFollowTheLink) {
  const Case& c = GetParam();
  const bool put = c.kind == Kind::kPut;
  WriteFile((put ? client_root_ : server_root_) + "/big", Pattern(static_cast<size_t>(c.size)));

  // The sender's and the receiver's statistics, each read where the user interface reads it.
  const int32_t sending_tree = put ? kClientTreeId : kServerTreeId;
  const int32_t receiving_tree = put ? kServerTreeId : kClientTreeId;
  std::unique_ptr<ITaskMonitor> monitor;
  DownloadMonitor* download = nullptr;
  if (c.kind == Kind::kDownload) {
    auto owned = std::make_unique<DownloadMonitor>(c.size);
    download = owned.get();
    monitor = std::move(owned);
  } else {
    monitor = std::make_unique<TaskMonitor>(
        kClientTreeId, kServerTreeId, put ? STATUS_TYPE_UPLOAD : STATUS_TYPE_DOWNLOAD, 1, c.size);
  }

  std::atomic<bool> done{false};
  err_t result = ERR_GENERAL;
  bool entered = false;
  std::thread client([&] {
    NamespaceScope in_client(lan_->Node(1));
    entered = in_client.ok();
    if (entered) result = Transfer(monitor.get());
    done = true;
  });
  std::vector<Sample> sent, received;
  const auto start = std::chrono::steady_clock::now();
  // Bounded only so that a hang fails: at the shaped rate the transfer takes a few seconds.
  const auto bound =
      start + std::chrono::seconds(30) + std::chrono::milliseconds(c.size * 8 * 10 / (1000 * 1000));
  while (!done && std::chrono::steady_clock::now() < bound) {
    const double at =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    TreeStatus up{}, down{};
    (void)GetTreeManager()->QueryTreeStatus(sending_tree, &up);
    sent.push_back({at, up.num_byte_to_upload, up.speed_upload});
    if (download != nullptr) {
      received.push_back({at, download->bytes_left(), download->speed()});
    } else {
      (void)GetTreeManager()->QueryTreeStatus(receiving_tree, &down);
      received.push_back({at, down.num_byte_to_download, down.speed_download});
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const bool finished = done;
  if (!finished) (void)GetTransferServer()->CancelAllTask();
  client.join();
  ASSERT_TRUE(entered);
  ASSERT_TRUE(finished) << "the transfer hung";
  ASSERT_EQ(result, ERR_OK);

  CheckSide("sender", sent, c.size);
  CheckSide("receiver", received, c.size);
}

// The shaped rates carry about 0.12 and 0.49 MB/s, well under the pieces a transfer moves per
// system call on a fast link.
INSTANTIATE_TEST_SUITE_P(Transfers, SlowLinkTest,
                         ::testing::Values(Case{"Get", Kind::kGet, "4mbit", 3 << 20},
                                           Case{"HashedGet", Kind::kHashedGet, "4mbit", 3 << 20},
                                           Case{"Put", Kind::kPut, "1mbit", 3 << 19},
                                           Case{"Download", Kind::kDownload, "1mbit", 3 << 19}),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return std::string(info.param.name);
                         });

// Bytes received and not yet read on this thread's namespace's established TCP socket whose local
// port is port (IPv4, or IPv6 as a dual-stack listener accepts it), or -1 when there is none.
int64_t QueuedAt(int port) {
  for (const char* table : {"/proc/thread-self/net/tcp", "/proc/thread-self/net/tcp6"}) {
    std::ifstream tcp(table);
    std::string line;
    std::getline(tcp, line);  // the titles
    while (std::getline(tcp, line)) {
      // "sl local_address:port remote_address:port st tx_queue:rx_queue ..."
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues;
      if (!(fields >> slot >> local >> remote >> state >> queues)) continue;
      const size_t colon = queues.find(':');
      if (colon == std::string::npos || state != "01") continue;
      if (std::stoi(local.substr(local.rfind(':') + 1), nullptr, 16) != port) continue;
      return std::stoll(queues.substr(colon + 1), nullptr, 16);
    }
  }
  return -1;
}

// A duplicate of this process's connected TCP socket whose local port is port (the server's end
// of a connection), or -1.
int DupConnectionAt(int port) {
  DIR* fds = opendir("/proc/self/fd");
  if (fds == nullptr) return -1;
  int found = -1;
  while (dirent* e = readdir(fds)) {
    const int fd = atoi(e->d_name);
    if (fd <= 2 || fd == dirfd(fds)) continue;
    sockaddr_storage local{}, peer{};
    socklen_t local_len = sizeof(local), peer_len = sizeof(peer);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0 ||
        getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) {
      continue;
    }
    int local_port = -1;
    if (local.ss_family == AF_INET) {
      local_port = ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port);
    } else if (local.ss_family == AF_INET6) {
      local_port = ntohs(reinterpret_cast<sockaddr_in6*>(&local)->sin6_port);
    }
    if (local_port != port) continue;
    found = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    break;
  }
  closedir(fds);
  return found;
}

class UploadWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    lan_ = std::make_unique<test::Lan>(2, "rwin");
    ASSERT_TRUE(lan_->ok());
    GlobalContextInit();
    server_root_ = dir_.Sub("server");
    client_root_ = dir_.Sub("client");
    std::filesystem::create_directories(server_root_);
    std::filesystem::create_directories(client_root_);
    agent_.AddTree(kServerTree, kServerTreeId, 7, server_root_);
    agent_.AddTree(kClientTree, kClientTreeId, 7, client_root_);
    NamespaceScope in_server(lan_->Node(0));
    ASSERT_TRUE(in_server.ok());
    port_ = OsGetRandomTcpPort();
    ASSERT_GT(port_, 0);
    ASSERT_EQ(GetTransferServer()->Startup(port_, &put_handler_, &agent_, nullptr), ERR_OK);
  }
  void TearDown() override {
    if (port_ > 0) {
      EXPECT_EQ(GetTransferServer()->Shutdown(), ERR_OK);
    }
    lan_.reset();
  }

  std::unique_ptr<test::Lan> lan_;
  test::TempDir dir_;
  std::string server_root_, client_root_;
  test::TreeAgentDouble agent_;
  test::PutHandlerDouble put_handler_;
  int port_ = 0;
};

// An upload whose data is already queued at the server before the server's connection thread
// reads its head (the client sends at once; the server was busy) still gets a receive window that
// grows past the system's default: a window left at the default caps an upload to that window per
// round trip, whatever the link.
TEST_F(UploadWindowTest, AnUploadQueuedBeforeItsHeadIsReadGetsAGrowingWindow) {
  constexpr int64_t kSize = 64 << 20;
  WriteFile(client_root_ + "/big", Pattern(static_cast<size_t>(kSize)));
  MsgPushSyncMeta meta;
  meta.set_local_tree_uuid(kServerTree);
  meta.set_remote_tree_uuid(kClientTree);
  meta.mutable_remote_meta();
  WriteFile(client_root_ + "/.quorvel.meta", meta.SerializePartialAsString());

  // The server takes the connection up only once a default window's worth of the upload waits
  // in its queue; from then on its end of the connection is watched.
  std::atomic<int> watched{-1};
  std::atomic<int64_t> staged{-1};
  agent_.SetKnownPeers([&](const std::string&) {
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int64_t queued = -1;
    while (std::chrono::steady_clock::now() < bound) {
      queued = QueuedAt(port_);
      if (queued >= 64 * 1024) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    staged = queued;
    watched = DupConnectionAt(port_);
    return true;
  });

  std::atomic<bool> done{false};
  err_t result = ERR_GENERAL;
  bool entered = false;
  std::thread client([&] {
    NamespaceScope in_client(lan_->Node(1));
    entered = in_client.ok();
    if (entered) {
      NullTaskMonitor monitor;
      std::unique_ptr<IPutTask> task(GetTransferServer()->CreatePutTask(
          &monitor, kClientTreeId, "tar", kServerTree,
          "tcp://" + test::Lan::Address(0) + ":" + std::to_string(port_)));
      result = task->AppendFile(client_root_ + "/big", "/big", kSize);
      if (result == ERR_OK) {
        result = task->AppendFile(client_root_ + "/.quorvel.meta", kPushMetaTarPath, 0);
      }
      if (result == ERR_OK) result = task->Execute();
    }
    done = true;
  });
  // The largest window the server offered while the upload ran.
  uint32_t largest = 0;
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!done && std::chrono::steady_clock::now() < bound) {
    if (const int fd = watched.load(); fd >= 0) {
      tcp_info info{};
      socklen_t len = sizeof(info);
      if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0) {
        largest = std::max(largest, info.tcpi_rcv_ssthresh);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const bool finished = done;
  if (!finished) (void)GetTransferServer()->CancelAllTask();
  client.join();
  if (watched >= 0) close(watched);
  ASSERT_TRUE(entered);
  ASSERT_TRUE(finished) << "the upload hung";
  ASSERT_EQ(result, ERR_OK);
  ASSERT_GE(staged.load(), 64 * 1024) << "the upload was never queued before its head was read";
  ASSERT_GE(watched.load(), 0) << "the server's end was never found";

  // The default receive buffer of the server's namespace; its window is about half of it.
  std::ifstream rmem("/proc/sys/net/ipv4/tcp_rmem");
  int64_t min_buf = 0, default_buf = 0;
  rmem >> min_buf >> default_buf;
  ASSERT_GT(default_buf, 0);
  EXPECT_GT(static_cast<int64_t>(largest), 4 * default_buf)
      << "the window stayed near the default of a " << default_buf << "-byte buffer";
}

}  // namespace
}  // namespace qv
