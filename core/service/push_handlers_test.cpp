#include "core/service/push_handlers.h"

#include <gtest/gtest.h>
#include <zmq.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/foundation/account/config.h"
#include "core/foundation/messaging/inner_request.h"
#include "core/foundation/messaging/message.h"
#include "core/foundation/os/os_tcp_socket.h"
#include "core/foundation/zmq/inproc_endpoints.h"
#include "core/foundation/zmq/zmq_context.h"
#include "core/foundation/zmq/zmq_msg.h"
#include "core/foundation/zmq/zmq_poll.h"
#include "core/foundation/zmq/zmq_socket.h"
#include "core/service/peer_messages.h"
#include "core/store/content/content_resolver.h"
#include "core/store/content/table_device.h"
#include "core/store/content/table_device_ip.h"
#include "core/store/content/table_sync.h"
#include "core/store/content/table_tree.h"
#include "core/store/models/tree.h"
#include "core/store/sqlite/content_values.h"
#include "tests/support/local_port.h"
#include "tests/support/numbered_uuid.h"
#include "tests/support/service/kernel_test_fixture.h"
#include "tests/support/wait_until.h"

namespace qv {
namespace {

// A device at one address: answers every device report pushed to it at the level it came, and
// keeps what it received.
class FakePeer {
 public:
  explicit FakePeer(const std::string& ip) : ip_(ip) {
    socket_ = std::make_unique<ZmqSocket>(&context_, ZMQ_ROUTER, 0);
    ok_ = test::StartOnFreePort(&port_, [&](int port) {
            return socket_->Bind("tcp://" + ip + ":" + std::to_string(port));
          }) == ERR_OK;
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakePeer() {
    stop_ = true;
    thread_.join();
  }
  bool ok() const { return ok_; }
  int port() const { return port_; }
  struct Received {
    MsgEncryptLevel level;
    MsgDevice device;
  };
  std::vector<Received> received() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }

 private:
  void Serve() {
    while (!stop_) {
      zmq_pollitem_t item = {socket_->handle(), 0, ZMQ_POLLIN, 0};
      if (zmq_poll(&item, 1, 50) <= 0) continue;
      ZmqIdentify envelope;
      if (envelope.RecvFrom(*socket_) != ERR_OK) continue;
      ZmqMsg head_frame;
      MsgHead head;
      if (head_frame.RecvFrom(*socket_) != ERR_OK || !head_frame.ParseTo(&head)) continue;
      ZmqMsg body_frame;
      MsgPushDeviceInfoRequest body;
      if (RecvBodyFrame(*socket_, head.level(), &body_frame) != ERR_OK ||
          !body_frame.ParseTo(&body)) {
        continue;
      }
      {
        std::lock_guard<std::mutex> lock(mutex_);
        received_.push_back({head.level(), body.device()});
      }
      if (envelope.SendTo(*socket_, ZMQ_SNDMORE) != ERR_OK) continue;
      PushDeviceInfoResponse answer;
      (void)(head.level() == EL_ENCRYPT_WITH_ACCOUNT ? answer.SendToWithAccountEncrypt(*socket_)
                                                     : answer.SendTo(*socket_));
    }
  }

  std::string ip_;
  int port_ = 0;
  ZmqContext context_;
  std::unique_ptr<ZmqSocket> socket_;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<Received> received_;  // guarded by mutex_
  std::thread thread_;
};

constexpr int kMine = 5;
constexpr int kStranger = 6;
constexpr int kThird = 7;

class PushHandlersTest : public test::StartedKernelTest {
 protected:
  void SetUp() override {
    StartedKernelTest::SetUp();
    if (!started_) return;
    // The start-up pass pushes this device's information to every online device; the peers come
    // in only once it is over, so that what they receive is what the case issued.
    ASSERT_TRUE(test::WaitUntil([&] { return log_.Count("End IssuePushDeviceInfo") >= 1; }));
    mine_ = std::make_unique<FakePeer>("127.0.0.5");
    stranger_ = std::make_unique<FakePeer>("127.0.0.6");
    third_ = std::make_unique<FakePeer>("127.0.0.7");
    ASSERT_TRUE(mine_->ok() && stranger_->ok() && third_->ok());
    InsertDevice(kMine, test::Uuid(kMine), true, true, mine_->port());
    InsertIp(kMine, "127.0.0.5");
    InsertDevice(kStranger, test::Uuid(kStranger), false, true, stranger_->port());
    InsertIp(kStranger, "127.0.0.6");
    InsertDevice(kThird, test::Uuid(kThird), false, true, third_->port());
    InsertIp(kThird, "127.0.0.7");
  }
  void TearDown() override {
    mine_.reset();
    stranger_.reset();
    third_.reset();
    StartedKernelTest::TearDown();
  }
  static void Run(Message* request, Message* response) {
    ASSERT_EQ(ERR_OK, IssueAndWait(inner_fronter_uri, request, response, 30000));
  }
  static std::vector<std::string> SyncUuids(const std::vector<FakePeer::Received>& got) {
    std::vector<std::string> uuids;
    for (const auto& r : got) {
      for (const MsgSync& s : r.device.syncs()) uuids.push_back(s.uuid());
    }
    return uuids;
  }

  // The folder path of every tree in what was received.
  static std::vector<std::string> Roots(const std::vector<FakePeer::Received>& got) {
    std::vector<std::string> roots;
    for (const auto& r : got) {
      for (const MsgSync& s : r.device.syncs()) {
        for (const MsgTree& t : s.trees()) roots.push_back(t.root());
      }
    }
    return roots;
  }

  std::unique_ptr<FakePeer> mine_, stranger_, third_;
};

TEST_F(PushHandlersTest, SyncPushReachesWhoMaySeeTheSync) {
  const int normal = InsertSync(test::Uuid(50), TableSync::TYPE_NORMAL, 0, 3);
  CreateLocalTree(normal, "n", nullptr);
  const int shared = InsertSync(test::Uuid(60), TableSync::TYPE_SHARED, 0, 3);
  CreateLocalTree(shared, "s", nullptr);
  SetShare(kStranger, shared, 2);
  const int third_party = InsertSync(test::Uuid(70), TableSync::TYPE_SHARED, kThird, 3);
  CreateLocalTree(third_party, "p", nullptr);
  const int suspended = InsertSync(test::Uuid(80), TableSync::TYPE_NORMAL, 0, 5);
  for (int sync : {normal, shared, third_party, suspended}) {
    IssuePushSyncInfoRequest request;
    request.mutable_msg()->set_sync_id(sync);
    IssuePushSyncInfoResponse response;
    Run(&request, &response);
  }
  // Own device: at level 2, every sync but the suspended one (the third party's comes from a
  // device of another account, so it goes to nobody of this account either).
  const auto mine = mine_->received();
  for (const auto& r : mine) EXPECT_EQ(EL_ENCRYPT_WITH_ACCOUNT, r.level);
  EXPECT_EQ((std::vector<std::string>{test::Uuid(50), test::Uuid(60)}), SyncUuids(mine));
  // The stranger: only the sync shared with it, with its share's permission, at level 0.
  const auto stranger = stranger_->received();
  ASSERT_EQ((std::vector<std::string>{test::Uuid(60)}), SyncUuids(stranger));
  EXPECT_EQ(EL_NONE, stranger.back().level);
  EXPECT_EQ(SP_WRONLY, stranger.back().device.syncs(0).perm());
  // The third device created its sync: it hears about it, without a permission.
  const auto third = third_->received();
  ASSERT_EQ((std::vector<std::string>{test::Uuid(70)}), SyncUuids(third));
  EXPECT_FALSE(third.back().device.syncs(0).has_perm());
  // Devices of another account learn this device's trees, not where their folders are; its own
  // account's devices are told both.
  EXPECT_EQ((std::vector<std::string>{dir_.Sub("n"), dir_.Sub("s")}), Roots(mine));
  EXPECT_EQ((std::vector<std::string>{""}), Roots(stranger));
  EXPECT_EQ((std::vector<std::string>{""}), Roots(third));
  // A missing sync is an error and sends nothing.
  IssuePushSyncInfoRequest missing;
  missing.mutable_msg()->set_sync_id(9999);
  IssuePushSyncInfoResponse response;
  EXPECT_EQ(ERR_GENERAL, IssueAndWait(inner_fronter_uri, &missing, &response, 30000));
}

TEST_F(PushHandlersTest, TreePushCarriesARemovedTreeAndRefusesAnotherDevicesTree) {
  const int sync = InsertSync(test::Uuid(50), TableSync::TYPE_NORMAL, 0, 3);
  std::string uuid;
  const int tree = CreateLocalTree(sync, "t", &uuid);
  ASSERT_EQ(ERR_OK, Tree::DeleteById(tree));
  IssuePushTreeInfoRequest request;
  request.mutable_msg()->set_tree_id(tree);
  IssuePushTreeInfoResponse response;
  Run(&request, &response);
  const auto mine = mine_->received();
  ASSERT_EQ(1u, mine.size());
  ASSERT_EQ(1, mine[0].device.syncs_size());
  ASSERT_EQ(1, mine[0].device.syncs(0).trees_size());
  EXPECT_EQ(uuid, mine[0].device.syncs(0).trees(0).uuid());
  EXPECT_FALSE(mine[0].device.syncs(0).trees(0).is_normal());
  EXPECT_TRUE(stranger_->received().empty());

  const int remote = InsertTree(sync, kMine, test::Uuid(51), TableTree::STATUS_NORMAL);
  request.mutable_msg()->set_tree_id(remote);
  EXPECT_EQ(ERR_TREE_NOENT, IssueAndWait(inner_fronter_uri, &request, &response, 30000));
}

TEST_F(PushHandlersTest, DeviceInfoPushesGoToOnlineDevicesAtEveryAddress) {
  InsertIp(kMine, "127.0.0.15");  // a second address, where nobody answers
  IssuePushDeviceInfoRequest all;
  IssuePushDeviceInfoResponse response;
  Run(&all, &response);
  EXPECT_EQ(1u, mine_->received().size());
  EXPECT_EQ(EL_ENCRYPT_WITH_ACCOUNT, mine_->received()[0].level);
  EXPECT_EQ(1u, stranger_->received().size());
  EXPECT_EQ(EL_NONE, stranger_->received()[0].level);
  EXPECT_GT(
      GetContentResolver()->QueryInt64(
          TableDeviceIP::URI, TableDeviceIP::COLUMN_EARLIEST_NO_RESP_TIME, -1, "ip = '127.0.0.15'"),
      0);
  ASSERT_EQ(1, GetContentResolver()->Delete(TableDeviceIP::URI, "ip = '127.0.0.15'"));
  // An offline device gets nothing, even when named.
  ContentValues offline;
  offline.Put(TableDevice::COLUMN_STATUS, TableDevice::STATUS_OFFLINE);
  ASSERT_EQ(1, GetContentResolver()->Update(TableDevice::URI, offline, "id = %d", kStranger));
  IssuePushDeviceInfoRequest one;
  one.mutable_msg()->set_device_id(kStranger);
  Run(&one, &response);
  IssuePushDeviceMetaRequest meta;
  IssuePushDeviceMetaResponse meta_response;
  Run(&meta, &meta_response);
  EXPECT_EQ(1u, stranger_->received().size());
  EXPECT_EQ(2u, mine_->received().size());
}

// A push to every online device while another runs sends nothing again and frees its worker at
// once: the first one is still waiting on a silent address when the second has answered.
TEST_F(PushHandlersTest, AFullPushWhileAnotherRunsIsSkipped) {
  InsertIp(kMine, "127.0.0.15");  // where nobody answers: the first push waits its whole time
  const int ended = log_.Count("End IssuePushDeviceInfo");
  const int started = log_.Count("Start IssuePushDeviceInfo");
  std::thread first([] {
    IssuePushDeviceInfoRequest all;
    IssuePushDeviceInfoResponse response;
    Run(&all, &response);
  });
  ASSERT_TRUE(test::WaitUntil([&] { return log_.Count("Start IssuePushDeviceInfo") > started; }));
  IssuePushDeviceInfoRequest again;
  IssuePushDeviceInfoResponse response;
  Run(&again, &response);
  const int ended_when_answered = log_.Count("End IssuePushDeviceInfo");
  first.join();
  EXPECT_EQ(ended_when_answered, ended) << "the second push waited for the first one's answers";
  EXPECT_EQ(1u, mine_->received().size());
}

}  // namespace
}  // namespace qv
