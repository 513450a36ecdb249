/*
 * Runs discoveries end to end: peer addresses are written into DHTPeer, a discovery is started
 * through the handler and then polled for the devices that answered. The peers are FakeMetaPeer
 * objects, each serving a ZMQ router port on loopback from its own thread with a scripted answer.
 * Listings, single-device reads and the messages arriving on the inner worker's PULL socket are
 * compared with that script. Further tests cover a peer table crowded with strangers, an empty
 * one, and how ids are handed out, refused and reused.
 */
#include "core/discover/discover_device_handler.h"

#include <gtest/gtest.h>
#include <zmq.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/discover/discover_requests.h"
#include "core/foundation/account/config.h"
#include "core/foundation/messaging/message_container.h"
#include "core/foundation/messaging/message_handler.h"
#include "core/foundation/zmq/zmq_context.h"
#include "core/foundation/zmq/zmq_poll.h"
#include "core/foundation/zmq/zmq_socket.h"
#include "core/store/content/content_framework.h"
#include "core/store/content/content_resolver.h"
#include "core/store/content/table_device.h"
#include "core/store/content/table_device_ip.h"
#include "core/store/content/table_dht_peer.h"
#include "core/store/content/table_share_sync.h"
#include "core/store/content/table_sync.h"
#include "core/store/sqlite/content_values.h"
#include "core/store/sqlite/selection.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_until.h"

namespace qv {
namespace {

constexpr const char* kMyUuid = "9a7d3c2e-1f4b-4c6d-8e9f-0a1b2c3d4e5f";

// A peer's route port on a loopback address that answers the device-meta question from a
// script.
class FakeMetaPeer {
 public:
  // error != ERR_OK answers with that error reply instead. A peer given a gate holds its answer
  // until the gate opens.
  explicit FakeMetaPeer(MsgDeviceMetaResponse answer, err_t error = ERR_OK,
                        const std::string& host = "127.0.0.1",
                        const std::atomic<bool>* gate = nullptr)
      : handler_(std::move(answer), error, gate) {
    std::promise<int> port;
    auto bound = port.get_future();
    // Started in the constructor body because Serve reads stop_, which is declared after thread_
    // and so is initialised later than it. The router is created, used and closed on that thread,
    // as a ZMQ socket must not be shared; the promise brings back just the port, or -1 when
    // binding failed.
    thread_ = std::thread([this, &port, host]() { Serve(host, &port); });
    port_ = bound.get();
  }
  ~FakeMetaPeer() {
    // Serve looks at stop_ after each poll of at most 50 ms, so the join is short unless the
    // handler is still waiting at a closed gate.
    stop_ = true;
    thread_.join();
  }
  int port() const { return port_; }

 private:
  class Handler : public TypedMessageHandler<> {
   public:
    Handler(MsgDeviceMetaResponse answer, err_t error, const std::atomic<bool>* gate)
        : answer_(std::move(answer)), error_(error), gate_(gate) {}
    err_t HandleMessage(const ZmqSocket& socket, const MsgHead&, void*) override {
      // Blocks the peer's serving thread, so nothing else is answered meanwhile. The wait's result
      // is ignored: a gate still shut after 30 seconds lets the answer out rather than hanging the
      // test.
      if (gate_ != nullptr) (void)test::WaitUntil([this] { return gate_->load(); }, 30000, 10);
      if (error_ != ERR_OK) return error_;
      DeviceMetaResponse response;
      *response.mutable_msg() = answer_;
      return response.SendTo(socket);
    }

   private:
    MsgDeviceMetaResponse answer_;
    err_t error_;
    const std::atomic<bool>* gate_;
  };

  void Serve(const std::string& host, std::promise<int>* port) {
    ZmqSocket router(GetGlobalContext(), ZMQ_ROUTER, 0);
    std::string endpoint;
    // The * lets the system choose a free port, and LastEndpoint then gives the address really
    // bound. The digits after its last colon are the port; the first colon belongs to the scheme.
    if (router.Bind("tcp://" + host + ":*") != ERR_OK || router.LastEndpoint(&endpoint) != ERR_OK) {
      port->set_value(-1);
      return;
    }
    port->set_value(std::stoi(endpoint.substr(endpoint.rfind(':') + 1)));
    MessageHandlerMap handlers{{MC_DEVICE_META_REQUEST, &handler_}};
    while (!stop_) {
      zmq_pollitem_t item{router.handle(), 0, ZMQ_POLLIN, 0};
      if (PollItems(&item, 1, 50, false) == POLL_READY) {
        MessageContainer container(&handlers, true);
        (void)container.RecvAndHandleSingleMessage(router, nullptr);
      }
    }
  }

  Handler handler_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  int port_ = -1;
};

MsgDeviceMetaResponse Answer(const std::string& uuid, const std::string& name, MsgDeviceType type,
                             const std::string& token) {
  MsgDeviceMetaResponse answer;
  MsgDevice* device = answer.mutable_device();
  device->set_uuid(uuid);
  device->set_name(name);
  // These are the ports the device claims, not the one the fake listens on. The listing reports
  // 9525 and 9527 from the answer, while a hand-off names the port that was really asked.
  device->set_data_port(9525);
  device->set_route_port(9527);
  device->set_type(type);
  answer.set_token(token);
  return answer;
}

// Writes the row directly rather than through DiscoverDataStore, so no hand-off to the inner
// worker comes from the recording itself. The key is the one for strangers, which says nothing
// about whose device it is.
void RecordPeer(const std::string& host, int port) {
  ContentValues row;
  row.Put(TableDHTPeer::COLUMN_INFO_HASH, "535452414e474552");
  row.Put(TableDHTPeer::COLUMN_PEER_HOST, host);
  row.Put(TableDHTPeer::COLUMN_PEER_PORT, static_cast<int32_t>(port));
  row.Put(TableDHTPeer::COLUMN_PEER_IS_LAN, true);
  row.Put(TableDHTPeer::COLUMN_PEER_IS_IPV6, false);
  ASSERT_GE(GetContentResolver()->Insert(TableDHTPeer::URI, row, OP_ON_CONFLICT_NONE), 0);
}

int InsertDevice(const std::string& uuid) {
  ContentValues row;
  row.Put(TableDevice::COLUMN_UUID, uuid);
  // Unlike any name the peers answer with, so a listed name shows it was taken from the answer and
  // not from this row.
  row.Put(TableDevice::COLUMN_NAME, "known");
  row.Put(TableDevice::COLUMN_ROUTE_PORT, static_cast<int32_t>(9527));
  row.Put(TableDevice::COLUMN_DATA_PORT, static_cast<int32_t>(9525));
  row.Put(TableDevice::COLUMN_STATUS, static_cast<int32_t>(0));
  row.Put(TableDevice::COLUMN_TYPE, static_cast<int32_t>(2));
  row.Put(TableDevice::COLUMN_IS_MINE, false);
  return GetContentResolver()->Insert(TableDevice::URI, row, OP_ON_CONFLICT_NONE);
}

int CountDevices() {
  Selection all;
  const char* columns[] = {TableDevice::COLUMN_ID};
  auto cursor = GetContentResolver()->sQuery(TableDevice::URI, columns, 1, &all, nullptr);
  int n = 0;
  while (cursor->MoveToNext()) ++n;
  return n;
}

class DiscoverDeviceHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GlobalContextInit();
    ASSERT_EQ(StartupContentFramework(dir_.Sub("Database")), ERR_OK);
    Config::set_account_name("alice");
    Config::set_device_uuid(kMyUuid);
    inner_ = std::make_unique<ZmqSocket>(GetGlobalContext(), ZMQ_PULL, 0);
    ASSERT_EQ(inner_->Bind("inproc://inner_pull_fronter"), ERR_OK);

    ContentValues sync;
    sync.Put(TableSync::COLUMN_UUID, "5d2e8f10-7c4b-4e39-a1d6-93b0c2e4f702");
    sync.Put(TableSync::COLUMN_NAME, "photos");
    sync.Put(TableSync::COLUMN_LAST_SYNC, static_cast<int64_t>(-1));
    sync.Put(TableSync::COLUMN_TYPE, TableSync::TYPE_NORMAL);
    sync.Put(TableSync::COLUMN_STATUS, TableSync::STATUS_NORMAL);
    sync_id_ = GetContentResolver()->Insert(TableSync::URI, sync, OP_ON_CONFLICT_NONE);
    ASSERT_GT(sync_id_, 0);
  }

  void TearDown() override {
    // Joins the discovery threads before the socket and the database they use go away.
    handler_.CleanUp();
    inner_.reset();
    ShutdownContentFramework();
    Config::ResetToDefaults();
  }

  void Share(int device_id, int perm) {
    ContentValues row;
    row.Put(TableShareSync::COLUMN_SYNC_ID, static_cast<int32_t>(sync_id_));
    row.Put(TableShareSync::COLUMN_DEVICE_ID, static_cast<int32_t>(device_id));
    row.Put(TableShareSync::COLUMN_SYNC_PERM, static_cast<int32_t>(perm));
    ASSERT_GT(GetContentResolver()->Insert(TableShareSync::URI, row, OP_ON_CONFLICT_NONE), 0);
  }

  // Polls the discovery until it is done (bounded well past its 5-second batch).
  DiscoverDeviceResult WaitDone(int id) {
    DiscoverDeviceResult result;
    EXPECT_TRUE(test::WaitUntil(
        [&] {
          EXPECT_EQ(handler_.GetDiscoveredDevice(id, &result), ERR_OK);
          return result.is_done;
        },
        30000, 50));
    return result;
  }

  test::TempDir dir_;
  std::unique_ptr<ZmqSocket> inner_;
  // A handler of the fixture's own rather than the process-wide one, so every test starts with all
  // 64 ids free and its first discovery gets id 0.
  DiscoverDeviceHandler handler_;
  int sync_id_ = 0;
};

TEST_F(DiscoverDeviceHandlerTest, ListsEveryOtherDeviceOnceWithItsStanding) {
  const std::string my_token = Config::token_sha1();
  const std::string shared = "11111111-1111-4111-8111-111111111111";
  const std::string disconnected = "22222222-2222-4222-8222-222222222222";
  const std::string unknown = "33333333-3333-4333-8333-333333333333";
  const std::string mine = "44444444-4444-4444-8444-444444444444";
  int shared_id = InsertDevice(shared);
  int disconnected_id = InsertDevice(disconnected);
  ASSERT_GT(shared_id, 0);
  ASSERT_GT(disconnected_id, 0);
  // Both devices have a share row, but only the first counts as shared: the disconnect permission
  // makes is_shared false, as for a device with no row.
  Share(shared_id, TableSync::PERM_RDWR);
  Share(disconnected_id, TableSync::PERM_DISCONNECT);
  const int devices_before = CountDevices();

  // Eight peers lead to four entries. Dropped are the one with this device's own uuid, the second
  // answer for the shared device from the same host, the refusal and the malformed uuid. They are
  // held by pointer because each serving thread keeps the address of its peer, so a peer must not
  // move when the vector grows.
  std::vector<std::unique_ptr<FakeMetaPeer>> peers;
  peers.push_back(std::make_unique<FakeMetaPeer>(Answer(kMyUuid, "me", DT_LINUX, my_token)));
  peers.push_back(std::make_unique<FakeMetaPeer>(Answer(shared, "shared", DT_WINDOWS, "x")));
  peers.push_back(std::make_unique<FakeMetaPeer>(Answer(shared, "shared", DT_WINDOWS, "x")));
  peers.push_back(std::make_unique<FakeMetaPeer>(Answer(disconnected, "off", DT_ANDROID, "x")));
  peers.push_back(std::make_unique<FakeMetaPeer>(Answer(unknown, "new", DT_IOS, "y")));
  peers.push_back(std::make_unique<FakeMetaPeer>(Answer(mine, "laptop", DT_LINUX, my_token)));
  peers.push_back(
      std::make_unique<FakeMetaPeer>(Answer(unknown, "x", DT_IOS, "y"), ERR_PERMISSION_DENY));
  peers.push_back(std::make_unique<FakeMetaPeer>(Answer("../etc", "bad", DT_IOS, "y")));
  for (const auto& peer : peers) {
    ASSERT_GT(peer->port(), 0);
    RecordPeer("127.0.0.1", peer->port());
  }

  int id = -1;
  ASSERT_EQ(handler_.StartupDiscover(sync_id_, &id), ERR_OK);
  EXPECT_EQ(id, 0);
  DiscoverDeviceResult result = WaitDone(id);
  ASSERT_TRUE(result.is_done);

  struct Expected {
    std::string name;
    int type;
    bool is_mine, is_shared;
  };
  std::map<std::string, Expected> expected = {
      {shared, {"shared", API_DEVICE_WINDOWS, false, true}},
      {disconnected, {"off", API_DEVICE_ANDROID, false, false}},
      {unknown, {"new", API_DEVICE_IOS, false, false}},
      {mine, {"laptop", API_DEVICE_MAC_LINUX, true, false}},
  };
  ASSERT_EQ(result.devices.size(), expected.size());
  for (int i = 0; i < static_cast<int>(result.devices.size()); ++i) {
    DiscoveredDevice device;
    ASSERT_EQ(handler_.GetDiscoveredDevice(id, i, &device), ERR_OK);
    SCOPED_TRACE(device.uuid);
    // Answers arrive in no fixed order, so entries are matched by uuid; erasing each match below
    // makes a uuid listed twice fail here.
    ASSERT_EQ(expected.count(device.uuid), 1u);
    const Expected& e = expected[device.uuid];
    const DeviceInfo& info = result.devices[i];
    EXPECT_EQ(device.index, i);
    // The id in a listing is the position in the list, even for a device that has a row of its own
    // in the device table.
    EXPECT_EQ(info.device_id, i);
    EXPECT_EQ(info.device_name, e.name);
    EXPECT_EQ(info.device_type, e.type);
    EXPECT_EQ(info.is_mine, e.is_mine);
    EXPECT_EQ(info.is_shared, e.is_shared);
    EXPECT_FALSE(info.is_online);
    EXPECT_EQ(device.host, "127.0.0.1");
    EXPECT_EQ(device.route_port, 9527);
    EXPECT_EQ(device.data_port, 9525);
    expected.erase(device.uuid);
  }
  DiscoveredDevice past_end;
  EXPECT_EQ(handler_.GetDiscoveredDevice(id, static_cast<int>(result.devices.size()), &past_end),
            ERR_DEVICE_NOENT);

  // The device that showed this account's token over an unencrypted answer is not stored as
  // one of this account's; its address goes to the inner worker like any newly found peer.
  EXPECT_EQ(CountDevices(), devices_before);
  IssueDeviceInfoRequest handoff;
  ASSERT_EQ(handoff.RecvFrom(*inner_, EL_NONE, 5000, nullptr), ERR_OK);
  EXPECT_EQ(handoff.msg().uri().host(), "127.0.0.1");
  // Index 5 is the laptop, the only listed device that showed this account's token; the peer at
  // index 0 showed it too but carries this device's uuid. The port is the one it was reached at,
  // not the claimed 9527.
  EXPECT_EQ(handoff.msg().uri().port(), peers[5]->port());
  EXPECT_FALSE(handoff.msg().has_sync_uuid());
  EXPECT_EQ(handoff.RecvFrom(*inner_, EL_NONE, 200, nullptr), ERR_TIMEOUT);
}

// Two hosts answer as one device of another account: each is listed with its own address, so
// the user can tell them apart. A host that answered after the list was last read is named to
// whoever picks the device, until a read shows it.
TEST_F(DiscoverDeviceHandlerTest, TwoHostsAnsweringAsOneDeviceAreEachListedWithItsAddress) {
  const std::string claimed = "55555555-5555-4555-8555-555555555555";
  // Declared before the peers and so destroyed after them, since the second peer's thread reads it
  // until joined.
  std::atomic<bool> second_may_answer{false};
  FakeMetaPeer first(Answer(claimed, "C", DT_LINUX, "x"));
  FakeMetaPeer again(Answer(claimed, "C", DT_LINUX, "x"));
  FakeMetaPeer second(Answer(claimed, "C", DT_LINUX, "x"), ERR_OK, "127.0.0.2", &second_may_answer);
  for (const FakeMetaPeer* peer : {&first, &again}) {
    ASSERT_GT(peer->port(), 0);
    RecordPeer("127.0.0.1", peer->port());
  }
  ASSERT_GT(second.port(), 0);
  RecordPeer("127.0.0.2", second.port());

  int id = -1;
  ASSERT_EQ(handler_.StartupDiscover(sync_id_, &id), ERR_OK);
  DiscoverDeviceResult result;
  ASSERT_TRUE(test::WaitUntil(
      [&] {
        return handler_.GetDiscoveredDevice(id, &result) == ERR_OK && !result.devices.empty();
      },
      30000, 20));
  ASSERT_EQ(result.devices.size(), 1u);
  EXPECT_EQ(result.devices[0].host, "127.0.0.1");
  second_may_answer = true;

  DiscoveredDevice picked;
  // Polls through the single-device read, which does not count as reading the list; with the list
  // read instead, the second host would be shown and unseen_hosts would come back empty.
  ASSERT_TRUE(test::WaitUntil(
      [&] { return handler_.GetDiscoveredDevice(id, 0, &picked) == ERR_OK && picked.is_done; },
      30000, 20));
  EXPECT_EQ(picked.host, "127.0.0.1");
  EXPECT_EQ(picked.unseen_hosts, std::vector<std::string>{"127.0.0.2"});

  ASSERT_EQ(handler_.GetDiscoveredDevice(id, &result), ERR_OK);
  ASSERT_EQ(result.devices.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(result.devices[i].device_name, "C");
    // The host that came later is added behind the first, so index 0 still means what it meant in
    // the earlier read.
    EXPECT_EQ(result.devices[i].host, i == 0 ? "127.0.0.1" : "127.0.0.2");
    ASSERT_EQ(handler_.GetDiscoveredDevice(id, i, &picked), ERR_OK);
    EXPECT_EQ(picked.uuid, claimed);
    EXPECT_EQ(picked.host, result.devices[i].host);
    EXPECT_TRUE(picked.unseen_hosts.empty());
  }
}

// Strangers' broadcasts fill the peer table before a device is heard, from more hosts and ports
// than one discovery asks: the device is asked and listed all the same, as the newest host heard
// or, written first and outnumbered by the hosts heard after it, as one recorded for a device this
// device shares with.
TEST_F(DiscoverDeviceHandlerTest, StrangersRowsHideNoDevice) {
  struct Case {
    const char* name;
    int hosts_before;  // stranger hosts (loopback addresses of their own) heard before the device
    int hosts_after;   // and after it
    int ports;         // each stranger host at this many ports
    bool recorded;     // the device's address is recorded for a device this device shares with
  };
  // The first case records 40 x 8 = 320 stranger rows before the device, the second 300 rows after
  // it. In the first the device is the newest row; in the second it is the oldest, and only its
  // recorded address sets it apart.
  const Case cases[] = {
      {"40 hosts at 8 ports each before it", 40, 0, 8, false},
      {"300 hosts after it, it recorded", 0, 300, 1, true},
  };
  const std::string uuid = "66666666-6666-4666-8666-666666666666";
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both cases share one fixture, so the last discovery is ended and the peer table emptied
    // before the next flood; the condition "1" is true for every row.
    handler_.CleanUp();
    ASSERT_GE(GetContentResolver()->Delete(TableDHTPeer::URI, "1"), 0);
    FakeMetaPeer device(Answer(uuid, "C", DT_LINUX, "x"), ERR_OK, "127.0.0.2");
    ASSERT_GT(device.port(), 0);
    const std::string prefix = "127." + std::to_string(10 + round++) + ".";
    auto flood = [&](int first, int count) {
      for (int h = first; h < first + count; ++h) {
        // Host numbers map to distinct addresses with a last part of 1 to 200: in the second case
        // h = 299 gives 127.11.1.100. The second part changes per case and keeps clear of the
        // device's 127.0.0.2.
        const std::string host =
            prefix + std::to_string(h / 200) + "." + std::to_string(1 + h % 200);
        for (int p = 0; p < c.ports; ++p) RecordPeer(host, 20000 + p);
      }
    };
    flood(0, c.hosts_before);
    RecordPeer("127.0.0.2", device.port());
    flood(c.hosts_before, c.hosts_after);
    if (c.recorded) {
      const int id = InsertDevice(uuid);
      ASSERT_GT(id, 0);
      Share(id, TableSync::PERM_RDWR);
      ContentValues address;
      address.Put(TableDeviceIP::COLUMN_DEVICE_ID, static_cast<int32_t>(id));
      address.Put(TableDeviceIP::COLUMN_IP, std::string("127.0.0.2"));
      address.Put(TableDeviceIP::COLUMN_IS_IPV6, false);
      address.Put(TableDeviceIP::COLUMN_EARLIEST_NO_RESP_TIME,
                  TableDeviceIP::EARLIEST_NO_RESP_TIME_NONE);
      ASSERT_GE(GetContentResolver()->Insert(TableDeviceIP::URI, address, OP_ON_CONFLICT_NONE), 0);
    }
    int id = -1;
    ASSERT_EQ(handler_.StartupDiscover(sync_id_, &id), ERR_OK);
    DiscoverDeviceResult result = WaitDone(id);
    ASSERT_EQ(result.devices.size(), 1u);
    EXPECT_EQ(result.devices[0].device_name, "C");
    EXPECT_EQ(result.devices[0].host, "127.0.0.2");
  }
}

TEST_F(DiscoverDeviceHandlerTest, EmptyPeerTableIsDoneWithNoDevice) {
  int id = -1;
  ASSERT_EQ(handler_.StartupDiscover(sync_id_, &id), ERR_OK);
  DiscoverDeviceResult result = WaitDone(id);
  EXPECT_TRUE(result.is_done);
  EXPECT_TRUE(result.devices.empty());
  int sync_id = 0;
  // A finished discovery keeps its slot and stays readable until it is shut down.
  EXPECT_EQ(handler_.GetSyncId(id, &sync_id), ERR_OK);
  EXPECT_EQ(sync_id, sync_id_);
}

TEST_F(DiscoverDeviceHandlerTest, IdsAreLimitedAndReused) {
  // A recorded address where nobody answers keeps every discovery running.
  int closed_port = 0;
  {
    ZmqSocket probe(GetGlobalContext(), ZMQ_ROUTER, 0);
    std::string endpoint;
    ASSERT_EQ(probe.Bind("tcp://127.0.0.1:*"), ERR_OK);
    ASSERT_EQ(probe.LastEndpoint(&endpoint), ERR_OK);
    closed_port = std::stoi(endpoint.substr(endpoint.rfind(':') + 1));
  }
  RecordPeer("127.0.0.1", closed_port);

  for (int i = 0; i < DiscoverDeviceHandler::kSlots; ++i) {
    int id = -1;
    ASSERT_EQ(handler_.StartupDiscover(sync_id_, &id), ERR_OK);
    ASSERT_EQ(id, i);
  }
  // Starts at 0 so that the -1 expected below can only have been written by the refused call.
  int id = 0;
  EXPECT_EQ(handler_.StartupDiscover(sync_id_, &id), ERR_DISCOVER_LIMIT);
  EXPECT_EQ(id, -1);

  DiscoverDeviceResult running;
  ASSERT_EQ(handler_.GetDiscoveredDevice(17, &running), ERR_OK);
  EXPECT_FALSE(running.is_done);
  EXPECT_EQ(handler_.ShutDownDiscover(17), ERR_OK);
  EXPECT_EQ(handler_.StartupDiscover(sync_id_, &id), ERR_OK);
  // 17 is the one free slot among 64, so the next start must take it.
  EXPECT_EQ(id, 17);

  for (int bad : {-1, 64, 1000}) {
    SCOPED_TRACE(bad);
    DiscoverDeviceResult result;
    DiscoveredDevice device;
    int sync_id;
    EXPECT_EQ(handler_.ShutDownDiscover(bad), ERR_DISCOVER_ID_NOENT);
    EXPECT_EQ(handler_.GetDiscoveredDevice(bad, &result), ERR_DISCOVER_ID_NOENT);
    EXPECT_EQ(handler_.GetDiscoveredDevice(bad, 0, &device), ERR_DISCOVER_ID_NOENT);
    EXPECT_EQ(handler_.GetSyncId(bad, &sync_id), ERR_DISCOVER_ID_NOENT);
  }

  handler_.CleanUp();
  DiscoverDeviceResult result;
  int sync_id;
  // These ids are within range, so it is the cleared mask that refuses them, not the range check
  // that caught the bad values above.
  EXPECT_EQ(handler_.GetDiscoveredDevice(0, &result), ERR_DISCOVER_ID_NOENT);
  EXPECT_EQ(handler_.GetSyncId(63, &sync_id), ERR_DISCOVER_ID_NOENT);
  EXPECT_EQ(handler_.ShutDownDiscover(5), ERR_DISCOVER_ID_NOENT);
}

}  // namespace
}  // namespace qv
