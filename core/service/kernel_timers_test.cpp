/*
 * Calls the timer handlers and their helper functions directly and checks what they send or change
 * in the store. A test inserts device, address, sync and tree rows through the fixture, runs the
 * code, then reads the messages that reached the broker double or queries the tables again. The
 * abort flag, the configuration and the kernel settings are shared by the whole process, so the
 * fixture resets them around each test, and the database lives in a temporary directory of its
 * own.
 */
#include "core/service/kernel_timers.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <set>
#include <string>
#include <utility>

#include "core/foundation/account/config.h"
#include "core/foundation/base/abort.h"
#include "core/foundation/os/os_time.h"
#include "core/foundation/zmq/inproc_endpoints.h"
#include "core/foundation/zmq/zmq_context.h"
#include "core/service/kernel_settings.h"
#include "core/store/content/content_framework.h"
#include "core/store/content/content_resolver.h"
#include "core/store/content/table_device.h"
#include "core/store/content/table_device_ip.h"
#include "core/store/content/table_sync.h"
#include "core/store/content/table_tree.h"
#include "core/store/models/database_init.h"
#include "core/store/sqlite/content_values.h"
#include "tests/support/broker_double.h"
#include "tests/support/numbered_uuid.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_until.h"

namespace qv {
namespace {

constexpr int kWaitMs = 5000;
// The silence that ends a Drain. Checking that an endpoint got nothing takes this long, and a
// message that came later would not be seen by that check.
constexpr int kQuietMs = 200;

class KernelTimersTest : public ::testing::Test {
 protected:
  // The order matters: the home directory is set after the reset to defaults and before
  // database_dir() is read, so that the store opens inside dir_.
  void SetUp() override {
    GlobalContextInit();
    Config::ResetToDefaults();
    ResetAbortFlag();
    Config::SetHomeDir(dir_.path().c_str());
    ASSERT_EQ(ERR_OK, StartupContentFramework(Config::database_dir()));
    ASSERT_EQ(ERR_OK, DatabaseInit());
    broker_ = std::make_unique<test::BrokerDouble>();
    ASSERT_TRUE(broker_->ok());
  }

  void TearDown() override {
    // Goes first, while the messaging context still exists; GlobalContextFinal comes last for the
    // same reason.
    broker_.reset();
    ShutdownContentFramework();
    // Default settings go back in, or the shortened gate of one test would still hold in the next.
    SetKernelSettings(KernelSettings());
    ResetAbortFlag();
    GlobalContextFinal();
  }

  // The codes that arrive on endpoint until it stays quiet.
  std::multiset<int> Drain(const char* endpoint) {
    // A multiset drops the order of arrival but keeps repeats, so a code sent twice does not
    // compare equal to one sent once.
    std::multiset<int> codes;
    test::ReceivedMessage message;
    while (broker_->Receive(endpoint, kQuietMs, &message)) codes.insert(message.head.code());
    return codes;
  }

  // The uuid is numbered from 100 + id, away from the small numbers the tests give syncs and
  // trees: device 1 gets number 101. A failed ASSERT here leaves only this helper, and the test
  // goes on.
  static void InsertDevice(int id, bool online, bool is_mine) {
    ContentValues v;
    v.Put(TableDevice::COLUMN_ID, static_cast<int32_t>(id));
    v.Put(TableDevice::COLUMN_UUID, test::Uuid(100 + id));
    v.Put(TableDevice::COLUMN_NAME, "peer");
    v.Put(TableDevice::COLUMN_ROUTE_PORT, static_cast<int32_t>(9527));
    v.Put(TableDevice::COLUMN_DATA_PORT, static_cast<int32_t>(9525));
    v.Put(TableDevice::COLUMN_STATUS,
          online ? TableDevice::STATUS_ONLINE : TableDevice::STATUS_OFFLINE);
    v.Put(TableDevice::COLUMN_TYPE, static_cast<int32_t>(2));
    v.Put(TableDevice::COLUMN_IS_MINE, is_mine);
    ASSERT_TRUE(GetContentResolver()->InsertEx(TableDevice::URI, v, OP_ON_CONFLICT_REPLACE).ok);
  }

  // no_response_since is the second from which the address has been silent, or -1 for one that
  // answers.
  static void InsertIp(int device_id, const std::string& ip, int64_t no_response_since) {
    ContentValues v;
    v.Put(TableDeviceIP::COLUMN_DEVICE_ID, static_cast<int32_t>(device_id));
    v.Put(TableDeviceIP::COLUMN_IP, ip);
    v.Put(TableDeviceIP::COLUMN_IS_IPV6, false);
    v.Put(TableDeviceIP::COLUMN_EARLIEST_NO_RESP_TIME, no_response_since);
    ASSERT_GE(GetContentResolver()->Insert(TableDeviceIP::URI, v, OP_ON_CONFLICT_NONE), 0);
  }

  // n only picks the uuid. Trees refer to a sync by the row id returned here, so callers must pass
  // that on and not n.
  static int InsertSync(int n) {
    ContentValues v;
    v.Put(TableSync::COLUMN_UUID, test::Uuid(n));
    v.Put(TableSync::COLUMN_NAME, "sync");
    v.Put(TableSync::COLUMN_LAST_SYNC, TableSync::LAST_SYNC_NONE);
    v.Put(TableSync::COLUMN_TYPE, static_cast<int32_t>(TableSync::TYPE_NORMAL));
    v.Put(TableSync::COLUMN_STATUS, static_cast<int32_t>(TableSync::STATUS_NORMAL));
    v.Put(TableSync::COLUMN_DEVICE_ID, static_cast<int32_t>(0));
    v.Put(TableSync::COLUMN_PERM, static_cast<int32_t>(TableSync::PERM_RDWR));
    return GetContentResolver()->InsertEx(TableSync::URI, v, OP_ON_CONFLICT_NONE).row_id;
  }

  // device_id 0 makes a tree of this device; any other value makes a remote one. The root is
  // derived from n, so trees with different numbers get different roots.
  static int InsertTree(int n, int sync_id, int device_id, bool enabled) {
    ContentValues v;
    v.Put(TableTree::COLUMN_UUID, test::Uuid(n));
    v.Put(TableTree::COLUMN_ROOT, "/r" + std::to_string(n));
    v.Put(TableTree::COLUMN_DEVICE_ID, static_cast<int32_t>(device_id));
    v.Put(TableTree::COLUMN_SYNC_ID, static_cast<int32_t>(sync_id));
    v.Put(TableTree::COLUMN_STATUS, static_cast<int32_t>(TableTree::STATUS_NORMAL));
    v.Put(TableTree::COLUMN_LAST_FIND, TableTree::LAST_FIND_NONE);
    v.Put(TableTree::COLUMN_BACKUP_TYPE, static_cast<int32_t>(TableTree::BACKUP_NONE));
    v.Put(TableTree::COLUMN_IS_ENABLED, enabled);
    return GetContentResolver()->InsertEx(TableTree::URI, v, OP_ON_CONFLICT_NONE).row_id;
  }

  // Destroyed after TearDown has run, so the directory is there until the content framework has
  // shut down.
  test::TempDir dir_;
  std::unique_ptr<test::BrokerDouble> broker_;
};

TEST_F(KernelTimersTest, DeviceInformationPassesKeepTheirGate) {
  KernelSettings settings;
  // Well above the 200 ms of quiet that end the first Drain, so the second OnTimer still falls
  // within the gate, yet short enough to wait out.
  settings.device_info_gate_s = 3;
  SetKernelSettings(settings);
  DeviceInfoOnTimer handler;
  const std::multiset<int> pass{MC_ISSUE_DEVICE_INFO_REQUEST, MC_ISSUE_PUSH_DEVICE_INFO_REQUEST};
  const int64_t first_pass_s = OsTimeInS();
  handler.OnTimer();
  EXPECT_EQ(pass, Drain(inner_pull_fronter_uri));
  handler.OnTimer();  // within the gate
  EXPECT_TRUE(Drain(inner_pull_fronter_uri).empty());
  // The gate counts whole seconds of the clock: wait until it has moved on by the gate.
  ASSERT_TRUE(test::WaitUntil([&] { return OsTimeInS() - first_pass_s >= 3; }, 30000, 50));
  handler.OnTimer();
  EXPECT_EQ(pass, Drain(inner_pull_fronter_uri));
  // A reset pass runs whatever the gate.
  handler.ResetLastPass();
  handler.OnTimer();
  EXPECT_EQ(pass, Drain(inner_pull_fronter_uri));
}

TEST_F(KernelTimersTest, HandlersDoNothingOnceAborted) {
  // One enabled local tree and one enabled remote tree form a pair to sync. Without it the sync
  // handler would have nothing to ask for and its silence under abort would prove nothing.
  const int sync_id = InsertSync(1);
  InsertTree(2, sync_id, 0, true);
  InsertTree(3, sync_id, 5, true);
  // What the new rows themselves asked for.
  (void)Drain(refresh_fronter_uri);
  (void)Drain(sync_fronter_uri);
  Abort();
  DeviceInfoOnTimer device_info;
  device_info.OnTimer();
  RefreshOnTimer refresh;
  refresh.OnTimer();
  ReportOnTimer report;
  report.OnTimer();
  SyncOnTimer sync;
  sync.OnTimer();
  EXPECT_TRUE(Drain(inner_pull_fronter_uri).empty());
  EXPECT_TRUE(Drain(refresh_fronter_uri).empty());
  EXPECT_TRUE(Drain(sync_fronter_uri).empty());
  // Once lowered again they work (the gates were not consumed by the aborted calls).
  ResetAbortFlag();
  // The same handler objects are used again: had the aborted calls recorded a pass, the gate would
  // hold these back.
  device_info.OnTimer();
  sync.OnTimer();
  report.OnTimer();
  // Two codes from the device information pass and one from the report.
  EXPECT_EQ(3u, Drain(inner_pull_fronter_uri).size());
  // The single pair of local tree 2 and remote tree 3.
  EXPECT_EQ(1u, Drain(sync_fronter_uri).size());
}

TEST_F(KernelTimersTest, SilentAddressesExpireAndTheirDevicesGoOffline) {
  const int64_t now = OsTimeInS();
  // All four start online, so an offline status afterwards is the handler's work.
  InsertDevice(1, true, true);   // only an expired address
  InsertDevice(2, true, true);   // an address silent for less than the expiry
  InsertDevice(3, true, false);  // an answering address
  InsertDevice(4, true, true);   // no address at all
  // 361 and 359 seconds of silence lie on either side of the expiry: the first address must go and
  // the second must stay.
  InsertIp(1, "10.0.0.1", now - 361);
  InsertIp(2, "10.0.0.2", now - 359);
  InsertIp(3, "10.0.0.3", -1);
  DeviceIPCheckOnTimer handler;
  handler.OnTimer();
  // Selects the device id itself, with -2 as the answer when no row matches. No device here has
  // that id, so anything else means that at least one address row is left.
  auto ips = [](int device) {
    return GetContentResolver()->QueryInt32(TableDeviceIP::URI, TableDeviceIP::COLUMN_DEVICE_ID, -2,
                                            "%s = %d", TableDeviceIP::COLUMN_DEVICE_ID,
                                            device) != -2;
  };
  auto status = [](int device) {
    return GetContentResolver()->QueryInt32(TableDevice::URI, TableDevice::COLUMN_STATUS, -1,
                                            "%s = %d", TableDevice::COLUMN_ID, device);
  };
  EXPECT_FALSE(ips(1));
  EXPECT_TRUE(ips(2));
  EXPECT_TRUE(ips(3));
  EXPECT_EQ(TableDevice::STATUS_OFFLINE, status(1));
  EXPECT_EQ(TableDevice::STATUS_ONLINE, status(2));
  EXPECT_EQ(TableDevice::STATUS_ONLINE, status(3));
  EXPECT_EQ(TableDevice::STATUS_OFFLINE, status(4));
  // This device has no address rows and is never taken offline.
  EXPECT_EQ(TableDevice::STATUS_ONLINE, status(TableDevice::LOCAL_DEVICE_ID));
}

// A disabled tree is left out only on the local side: remote_b is disabled and is still paired.
// The other local tree is no partner either, so four trees give just two pairs.
TEST_F(KernelTimersTest, SyncOnceRequestsEveryEnabledLocalTreeWithEveryOtherTree) {
  const int sync_id = InsertSync(1);
  const int local = InsertTree(2, sync_id, 0, true);
  const int disabled_local = InsertTree(3, sync_id, 0, false);
  const int remote_a = InsertTree(4, sync_id, 5, true);
  const int remote_b = InsertTree(5, sync_id, 6, false);
  (void)disabled_local;
  // The false given here has to come back as is_manual() in the requests.
  SyncOnceIntern(sync_id, false);
  // A set, because neither the order of the requests nor a repeated pair matters here.
  std::set<std::pair<int, int>> pairs;
  test::ReceivedMessage message;
  while (broker_->Receive(sync_fronter_uri, kQuietMs, &message)) {
    MsgSyncRequest request;
    ASSERT_TRUE(message.ParseBody(&request));
    EXPECT_FALSE(request.is_manual());
    pairs.insert({request.local_tree_id(), request.remote_tree_id()});
  }
  EXPECT_EQ((std::set<std::pair<int, int>>{{local, remote_a}, {local, remote_b}}), pairs);

  // A sync whose only local tree is disabled asks for nothing.
  const int other = InsertSync(6);
  // The remote tree of this sync is enabled, so the silence comes from the disabled local tree
  // alone, and asking manually does not change that.
  InsertTree(7, other, 0, false);
  InsertTree(8, other, 5, true);
  SyncOnceIntern(other, true);
  EXPECT_TRUE(Drain(sync_fronter_uri).empty());
}

TEST_F(KernelTimersTest, ReportDataAsksTheInnerWorkersForAReport) {
  ReportData("start", quorvel_version);
  test::ReceivedMessage message;
  // A message is expected here, so the wait is the long one, which leaves room for a slow machine.
  ASSERT_TRUE(broker_->Receive(inner_pull_fronter_uri, kWaitMs, &message));
  EXPECT_EQ(MC_REPORT_DATA_REQUEST, message.head.code());
  MsgReportDataRequest request;
  ASSERT_TRUE(message.ParseBody(&request));
  EXPECT_EQ("start", request.rt_type());
  EXPECT_EQ(quorvel_version, request.version());
}

}  // namespace
}  // namespace qv
