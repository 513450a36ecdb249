#include "core/transfer/tasks_manager.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "core/foundation/os/os_tcp_socket.h"
#include "core/foundation/zmq/zmq_context.h"
#include "core/syncbase/path_rules.h"
#include "core/transfer/tar_put_task.h"
#include "core/transfer/transfer_server.h"
#include "tests/support/local_port.h"
#include "tests/support/put_handler_double.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tree_agent_double.h"

namespace qv {
namespace {

const std::string kPeerTree = "11111111-1111-4111-8111-111111111111";
const std::string kOwnTree = "22222222-2222-4222-8222-222222222222";
constexpr int32_t kPeerTreeId = 1;
constexpr int32_t kOwnTreeId = 2;

// A peer that takes a whole request and then says nothing, as one does while it applies a long
// push: the connection stays open until the peer object goes.
class SilentPeer {
 public:
  SilentPeer() {
    listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    socklen_t len = sizeof(addr);
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    listen(listen_fd_, 4);
    thread_ = std::thread([this] { Serve(); });
  }
  ~SilentPeer() {
    stop_ = true;
    thread_.join();
    if (conn_fd_ >= 0) close(conn_fd_);
    close(listen_fd_);
  }
  std::string Address() const { return "tcp://127.0.0.1:" + std::to_string(port_); }
  // The client sent its whole request and half-closed.
  bool RequestComplete() const { return request_complete_.load(); }

 private:
  void Serve() {
    pollfd pfd{listen_fd_, POLLIN, 0};
    while (!stop_ && poll(&pfd, 1, 50) <= 0) {
    }
    if (stop_) return;
    conn_fd_ = accept(listen_fd_, nullptr, nullptr);
    char buf[4096];
    pollfd cfd{conn_fd_, POLLIN, 0};
    while (!stop_) {
      if (poll(&cfd, 1, 50) <= 0) continue;
      ssize_t n = recv(conn_fd_, buf, sizeof(buf), 0);
      if (n <= 0) break;
    }
    request_complete_ = true;
    while (!stop_) usleep(10 * 1000);
  }

  int listen_fd_ = -1;
  int conn_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> request_complete_{false};
  std::thread thread_;
};

// A cancellation reaches a task that waits on a silent peer for its answer: the task ends at
// once rather than after the connection's idle time-out, so a stop is never held by a peer.
TEST(TasksManagerTest, CancellingATaskEndsItsWaitOnASilentPeer) {
  GlobalContextInit();
  test::TempDir dir;
  const std::string own_root = dir.Sub("own");
  ASSERT_EQ(mkdir(own_root.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(dir.Sub("own/.qvtm").c_str(), 0755), 0);
  std::ofstream(own_root + "/.quorvel.meta") << "meta";
  test::TreeAgentDouble agent;
  agent.AddTree(kPeerTree, kPeerTreeId, 7, "");
  agent.AddTree(kOwnTree, kOwnTreeId, 7, own_root);
  test::PutHandlerDouble put_handler;
  ITransferServer* server = GetTransferServer();
  int port = 0;
  ASSERT_EQ(test::StartOnFreePort(
                &port, [&](int p) { return server->Startup(p, &put_handler, &agent, nullptr); }),
            ERR_OK);

  struct Case {
    const char* name;
    bool put;
    bool cancel_all;
  } cases[] = {
      {"put, task cancelled", true, false},
      {"put, every task cancelled", true, true},
      {"get, task cancelled", false, false},
      {"get, every task cancelled", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SilentPeer peer;
    std::unique_ptr<IPutTask> put;
    std::unique_ptr<IGetTask> get;
    int32_t task_id;
    std::future<err_t> result;
    if (c.put) {
      put.reset(server->CreatePutTask(nullptr, kOwnTreeId, "tar", kPeerTree, peer.Address()));
      ASSERT_NE(put, nullptr);
      ASSERT_EQ(put->AppendFile(own_root + "/.quorvel.meta", kPushMetaTarPath, 0), ERR_OK);
      task_id = put->GetTaskId();
      result = std::async(std::launch::async, [&] { return put->Execute(); });
    } else {
      get.reset(server->CreateGetTask(nullptr, kOwnTreeId, "tar", kPeerTree, peer.Address()));
      ASSERT_NE(get, nullptr);
      ASSERT_EQ(get->AppendFile("/f", 4), ERR_OK);
      task_id = get->GetTaskId();
      result = std::async(std::launch::async,
                          [&] { return get->Execute(own_root + "/" + PULL_DATA_TEMP_DIR); });
    }
    // The task now waits for the peer's status line.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!peer.RequestComplete() && std::chrono::steady_clock::now() < deadline) usleep(5000);
    ASSERT_TRUE(peer.RequestComplete());
    if (c.cancel_all) {
      ASSERT_EQ(server->CancelAllTask(), ERR_OK);
    } else {
      ASSERT_EQ(server->CancelTask(task_id), ERR_OK);
    }
    // Far below the 60 s idle time-out that alone ended the wait before.
    ASSERT_EQ(result.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_NE(result.get(), ERR_OK);
    GetTasksManager()->ClearCancelAll();
  }
  EXPECT_EQ(server->Shutdown(), ERR_OK);
}

}  // namespace
}  // namespace qv
