/*
 * Exercises the download handler through its singleton, over real sockets on loopback. A FakePeer
 * plays a device's route port and decides how a file query is answered, while this process's own
 * transfer server, started in SetUp, sends the bytes. AddRemote joins the two by writing the
 * device, its ports, its address and its tree into the database that the handler reads. Tests with
 * a peer build it first, because AddRemote needs its port, then call Startup and read the outcome
 * from QueryStatus.
 */
#include "core/transfer/download_handler.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zmq.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "core/foundation/messaging/message.h"
#include "core/foundation/os/os_tcp_socket.h"
#include "core/foundation/zmq/zmq_context.h"
#include "core/foundation/zmq/zmq_msg.h"
#include "core/foundation/zmq/zmq_poll.h"
#include "core/foundation/zmq/zmq_socket.h"
#include "core/store/content/table_device_ip.h"
#include "core/store/sqlite/content_values.h"
#include "core/transfer/transfer_server.h"
#include "tests/support/local_port.h"
#include "tests/support/model_test_env.h"
#include "tests/support/put_handler_double.h"
#include "tests/support/tree_agent_double.h"
#include "tests/support/wait_until.h"

namespace qv {
namespace {

using FindFileRequestMsg = TypedRequest<MC_FIND_FILE_REQUEST, MsgFindFileRequest>;
using FindFileResponseMsg = TypedResponse<MC_FIND_FILE_RESPONSE, MsgFindFileResponse>;

// A peer's route port that answers file queries as the test says: a stat, an error, or nothing.
class FakePeer {
 public:
  using Answer = std::function<bool(const MsgFindFileRequest&, MsgStat* stat, err_t* error)>;

  // Listens on host, one of the loopback addresses (each device needs an address of its own).
  FakePeer(const std::string& host, Answer answer) : host_(host), answer_(std::move(answer)) {
    // The thread starts in the body and not in the initialiser list, because Run uses ready_,
    // stop_ and mutex_, which are declared after thread_ and would not exist yet.
    thread_ = std::thread([this] { Run(); });
    // Waiting here means that port() is valid as soon as the constructor returns.
    EXPECT_TRUE(test::WaitUntil([&] { return ready_.load(); }, 10000, 1));
  }
  ~FakePeer() {
    // Run looks at stop_ between polls of 50 ms, so the join is short even if no request ever
    // comes.
    stop_.store(true);
    thread_.join();
  }
  int port() const { return port_; }
  int requests() const { return requests_.load(); }
  MsgFindFileRequest last_request() {
    MutexAuto lock(&mutex_);
    return last_;
  }

 private:
  void Run() {
    // The socket is created, used and closed on this one thread, since ZeroMQ sockets must not be
    // shared freely between threads.
    ZmqSocket router(GetGlobalContext(), ZMQ_ROUTER, 0);
    int port = 0;
    EXPECT_EQ(
        test::StartOnFreePort(
            &port, [&](int p) { return router.Bind("tcp://" + host_ + ":" + std::to_string(p)); }),
        ERR_OK);
    // port_ is a plain int: it is written before the atomic ready_, and readers look at it only
    // after they have seen ready_.
    port_ = port;
    ready_.store(true);
    while (!stop_.load()) {
      zmq_pollitem_t item = {router.handle(), 0, ZMQ_POLLIN, 0};
      if (PollItems(&item, 1, 50, false) != POLL_READY) continue;
      ZmqIdentify identity;
      FindFileRequestMsg request;
      // A router socket puts the sender's identity in front of each message, so it is read first.
      // A message that does not parse is dropped and not counted.
      if (identity.RecvFrom(router) != ERR_OK ||
          request.RecvFrom(router, EL_NONE, nullptr) != ERR_OK) {
        continue;
      }
      // Counted before the answer is chosen, so a peer that stays silent still shows that it was
      // asked.
      requests_.fetch_add(1);
      {
        MutexAuto lock(&mutex_);
        last_ = request.msg();
      }
      MsgStat stat;
      err_t error = ERR_OK;
      if (!answer_(request.msg(), &stat, &error)) continue;  // stay silent
      // The identity goes back first, with ZMQ_SNDMORE, because the router uses that frame to pick
      // the connection and the reply must follow as part of the same message.
      EXPECT_EQ(identity.SendTo(router, ZMQ_SNDMORE), ERR_OK);
      if (error != ERR_OK) {
        TypedResponse<MC_ERROR, MsgError> reply;
        // Only a missing file keeps its own code on the wire; other errors are sent as the general
        // one.
        reply.mutable_msg()->set_errcode(error == ERR_FILE_NOENT ? QE_FILE_NOENT : QE_GENERAL);
        EXPECT_EQ(reply.SendTo(router), ERR_OK);
      } else {
        FindFileResponseMsg reply;
        *reply.mutable_msg()->mutable_stat() = stat;
        EXPECT_EQ(reply.SendTo(router), ERR_OK);
      }
    }
  }

  std::string host_;
  Answer answer_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> ready_{false};
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  Mutex mutex_;
  MsgFindFileRequest last_;  // guarded by mutex_
};

// Builds the stat of an entry in the normal state, so that path, type and length are what a case
// varies. A test that checks the date sets its own mtime afterwards.
MsgStat Stat(const std::string& path, MsgFileType type, int64_t length) {
  MsgStat stat;
  stat.set_path(path);
  stat.set_type(type);
  stat.set_status(FS_NORMAL);
  stat.set_mtime(1);
  stat.set_length(length);
  stat.set_usn(1);
  stat.set_sha1("");
  stat.set_win_attr(0);
  stat.set_unix_attr(0644);
  stat.set_android_attr(0);
  return stat;
}

class DownloadHandlerTest : public test::ModelTest {
 protected:
  void SetUp() override {
    test::ModelTest::SetUp();
    local_root_ = Mkdir("local");
    remote_root_ = Mkdir("remote");
    sync_id_ = InsertSync(test::Uuid(100), 0, 0, 0, 0);
    int local_id = InsertTreeRow(test::Uuid(1), sync_id_, 0, local_root_);
    agent_.AddTree(test::Uuid(1), local_id, sync_id_, local_root_);
    // This process's transfer server stands in for the remote device's data port.
    agent_.AddTree(test::Uuid(2), 1000, sync_id_, remote_root_);
    // The port must be known before AddRemote runs, because that copies data_port_ into the
    // device's row.
    ASSERT_EQ(test::StartOnFreePort(&data_port_,
                                    [this](int port) {
                                      return GetTransferServer()->Startup(port, &put_handler_,
                                                                          &agent_, nullptr);
                                    }),
              ERR_OK);
  }
  void TearDown() override {
    // Downloads are stopped first, while the transfer server they call is still up. The handler is
    // one static object shared by the tests, so this also brings the ids back to 0 for the next
    // one.
    IDownloadHandler::GetInstance()->CleanUp();
    EXPECT_EQ(GetTransferServer()->Shutdown(), ERR_OK);
    test::ModelTest::TearDown();
  }
  static std::string Host(int n) { return "127.0.0." + std::to_string(n); }
  // A remote device holding tree Uuid(n) whose route port is route_port.
  void AddRemote(int n, int route_port, bool online, int type = 2) {
    // Device uuids start at 1000 so that they differ from tree uuids: device 2 has Uuid(1002) and
    // its tree Uuid(2).
    InsertDevice(n, test::Uuid(1000 + n), "peer", online, true, type);
    ContentValues ports;
    ports.Put(TableDevice::COLUMN_ROUTE_PORT, static_cast<int32_t>(route_port));
    ports.Put(TableDevice::COLUMN_DATA_PORT, static_cast<int32_t>(data_port_));
    ASSERT_EQ(
        GetContentResolver()->Update(TableDevice::URI, ports, "%s = %d", TableDevice::COLUMN_ID, n),
        1);
    ContentValues ip;
    ip.Put(TableDeviceIP::COLUMN_DEVICE_ID, static_cast<int32_t>(n));
    ip.Put(TableDeviceIP::COLUMN_IP, Host(n));
    ip.Put(TableDeviceIP::COLUMN_IS_IPV6, false);
    ip.Put(TableDeviceIP::COLUMN_EARLIEST_NO_RESP_TIME, TableDeviceIP::EARLIEST_NO_RESP_TIME_NONE);
    ASSERT_TRUE(GetContentResolver()->InsertEx(TableDeviceIP::URI, ip, OP_ON_CONFLICT_NONE).ok);
    // This row makes the device a candidate: the handler starts from the sync's trees and would
    // not ask a device without one.
    InsertTreeRow(test::Uuid(n), sync_id_, n, "/elsewhere");
  }
  // Waits (bounded) until the download is no longer waiting or running.
  DownloadStatus WaitDone(int32_t id) {
    // Returns the status of the last poll. If the bound runs out that is still waiting or running,
    // so the caller's own check of the state fails as well.
    DownloadStatus status;
    EXPECT_TRUE(test::WaitUntil(
        [&] {
          EXPECT_EQ(IDownloadHandler::GetInstance()->QueryStatus(id, &status), ERR_OK);
          return status.status == DOWNLOAD_STATE_DONE || status.status == DOWNLOAD_STATE_FAILED;
        },
        30000));
    return status;
  }

  std::string local_root_, remote_root_;
  int sync_id_ = 0;
  int data_port_ = 0;
  test::TreeAgentDouble agent_;
  test::PutHandlerDouble put_handler_;
};

TEST_F(DownloadHandlerTest, FetchesFromTheDeviceThatHasTheFile) {
  std::string content(20000, 'z');
  std::ofstream(remote_root_ + "/doc.txt", std::ios::binary) << content;
  // The file's row: modified at 2026-01-02 03:04:05.678 UTC, long before the copy arrives.
  constexpr int64_t kRowMtimeMs = 1767323045678;
  FakePeer peer(Host(2), [&](const MsgFindFileRequest& req, MsgStat* stat, err_t*) {
    *stat = Stat(req.path(), FT_REG, static_cast<int64_t>(content.size()));
    stat->set_mtime(kRowMtimeMs);
    return true;
  });
  AddRemote(2, peer.port(), true);
  std::string target = dir_.Sub("preview/doc.txt");
  int32_t id = -1;
  ASSERT_EQ(IDownloadHandler::GetInstance()->Startup(sync_id_, "/doc.txt", target, &id), ERR_OK);
  EXPECT_EQ(id, 0);
  DownloadStatus status = WaitDone(id);
  EXPECT_EQ(status.status, DOWNLOAD_STATE_DONE);
  // The total is the length the peer stated, 20000, and the count of bytes left has to reach
  // exactly 0.
  EXPECT_EQ(status.total_num_byte, static_cast<int64_t>(content.size()));
  EXPECT_EQ(status.num_byte_to_download, 0);
  std::ifstream in(target, std::ios::binary);
  std::stringstream got;
  got << in.rdbuf();
  EXPECT_TRUE(got.str() == content) << got.str().size();
  // The copy carries the file's modification time, not the time it arrived.
  struct stat written;
  ASSERT_EQ(::stat(target.c_str(), &written), 0);
  // Whole seconds and nanoseconds are brought back to milliseconds: 1767323045 s and 678000000 ns
  // give 1767323045678. A date set in whole seconds would end in 000 and fail.
  EXPECT_EQ(static_cast<int64_t>(written.st_mtim.tv_sec) * 1000 + written.st_mtim.tv_nsec / 1000000,
            kRowMtimeMs);
  // The query must name both trees from the asker's side: its own as local, the peer's as remote.
  // Swapped uuids would show here.
  MsgFindFileRequest asked = peer.last_request();
  EXPECT_EQ(asked.sync_uuid(), test::Uuid(100));
  EXPECT_EQ(asked.local_tree_uuid(), test::Uuid(1));
  EXPECT_EQ(asked.remote_tree_uuid(), test::Uuid(2));
  EXPECT_EQ(asked.path(), "/doc.txt");
}

TEST_F(DownloadHandlerTest, FailuresBeforeTheTransfer) {
  // The request count separates cases that end in the same error. The offline and the mobile
  // device give ERR_TIMEOUT with 0 requests, so they were never asked; the silent one and the
  // directory give it after 1. Only silence stamps the address: an error or an unusable stat is
  // still a response.
  struct Case {
    const char* label;
    bool online;
    int type;
    FakePeer::Answer answer;
    err_t error;
    int requests;
    bool stamped;  // the address's no-response time is recorded
  } cases[] = {
      {"device offline", false, 2, [](auto&, auto*, auto*) { return true; }, ERR_TIMEOUT, 0, false},
      {"mobile device is not asked", true, 4, [](auto&, auto*, auto*) { return true; }, ERR_TIMEOUT,
       0, false},
      {"silent device", true, 2, [](auto&, auto*, auto*) { return false; }, ERR_TIMEOUT, 1, true},
      {"first answer is an error", true, 2,
       [](const MsgFindFileRequest&, MsgStat*, err_t* error) {
         *error = ERR_FILE_NOENT;
         return true;
       },
       ERR_FILE_NOENT, 1, false},
      {"a directory is no source", true, 2,
       [](const MsgFindFileRequest& req, MsgStat* stat, err_t*) {
         *stat = Stat(req.path(), FT_DIR, 0);
         return true;
       },
       ERR_TIMEOUT, 1, false},
  };
  int n = 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FakePeer peer(Host(n), c.answer);
    AddRemote(n, peer.port(), c.online, c.type);
    int32_t id = -1;
    ASSERT_EQ(IDownloadHandler::GetInstance()->Startup(sync_id_, "/x", dir_.Sub("t/x"), &id),
              ERR_OK);
    DownloadStatus status = WaitDone(id);
    EXPECT_EQ(status.status, DOWNLOAD_STATE_FAILED);
    EXPECT_EQ(status.error_code, c.error);
    EXPECT_EQ(peer.requests(), c.requests);
    int64_t no_resp = GetContentResolver()->QueryInt32(
        TableDeviceIP::URI, TableDeviceIP::COLUMN_EARLIEST_NO_RESP_TIME, -2, "%s = %d",
        TableDeviceIP::COLUMN_DEVICE_ID, n);
    EXPECT_EQ(no_resp != TableDeviceIP::EARLIEST_NO_RESP_TIME_NONE, c.stamped) << no_resp;
    // A failed download still has its entry, so removing it succeeds.
    EXPECT_EQ(IDownloadHandler::GetInstance()->Shutdown(id), ERR_OK);
    // Each case leaves its device offline for the next.
    ContentValues off;
    off.Put(TableDevice::COLUMN_STATUS, TableDevice::STATUS_OFFLINE);
    // Without this an earlier device would be asked again, and its answer could decide a later
    // case.
    GetContentResolver()->Update(TableDevice::URI, off, "%s = %d", TableDevice::COLUMN_ID, n);
    ++n;
  }
  // The five cases share one target path, and none of them got far enough to create it.
  EXPECT_FALSE(std::filesystem::exists(dir_.Sub("t/x")));
}

TEST_F(DownloadHandlerTest, WaitingStatusAndIds) {
  // A peer that never answers holds the download in its search, where no monitor exists yet and
  // the state is waiting.
  FakePeer silent(Host(2), [](auto&, auto*, auto*) { return false; });
  AddRemote(2, silent.port(), true);
  int32_t id = -1;
  ASSERT_EQ(IDownloadHandler::GetInstance()->Startup(sync_id_, "/x", dir_.Sub("t/x"), &id), ERR_OK);
  DownloadStatus status;
  // A marker value: it shows that a query in the waiting state writes the state and leaves the
  // numbers alone.
  status.total_num_byte = 77;
  ASSERT_EQ(IDownloadHandler::GetInstance()->QueryStatus(id, &status), ERR_OK);
  EXPECT_EQ(status.status, DOWNLOAD_STATE_WAITING);
  EXPECT_EQ(status.total_num_byte, 77);  // untouched while waiting
  // Shutdown of a waiting download ends its wait at the batch's next abort check.
  EXPECT_EQ(IDownloadHandler::GetInstance()->Shutdown(id), ERR_OK);
  EXPECT_EQ(IDownloadHandler::GetInstance()->Shutdown(id), ERR_DOWNLOAD_ID_NOENT);
  EXPECT_EQ(IDownloadHandler::GetInstance()->QueryStatus(id, &status), ERR_DOWNLOAD_ID_NOENT);
  int32_t unknown_sync_id = -1;
  EXPECT_EQ(IDownloadHandler::GetInstance()->Startup(9999, "/x", "/tmp/x", &unknown_sync_id),
            ERR_SYNC_NOENT);
  ASSERT_EQ(IDownloadHandler::GetInstance()->Startup(sync_id_, "/x", dir_.Sub("t/x"), &id), ERR_OK);
  // The first download had id 0 and its removal does not free the number. The attempt with the
  // unknown sync took none, so this one gets 1 and not 2.
  EXPECT_EQ(id, 1);
  // Called with a download still waiting, so it has to stop that one as well as reset the count.
  IDownloadHandler::GetInstance()->CleanUp();
  ASSERT_EQ(IDownloadHandler::GetInstance()->Startup(sync_id_, "/x", dir_.Sub("t/x"), &id), ERR_OK);
  EXPECT_EQ(id, 0);
}

TEST_F(DownloadHandlerTest, NoLocalTree) {
  // The sync exists but has no tree, as SetUp's local tree belongs to another sync. Startup checks
  // only the sync and succeeds; the missing tree is found on the thread and shows up in the
  // status.
  int other_sync = InsertSync(test::Uuid(200), 0, 0, 0, 0);
  int32_t id = -1;
  ASSERT_EQ(IDownloadHandler::GetInstance()->Startup(other_sync, "/x", dir_.Sub("t/x"), &id),
            ERR_OK);
  DownloadStatus status = WaitDone(id);
  EXPECT_EQ(status.status, DOWNLOAD_STATE_FAILED);
  EXPECT_EQ(status.error_code, ERR_TREE_NOENT);
}

}  // namespace
}  // namespace qv
