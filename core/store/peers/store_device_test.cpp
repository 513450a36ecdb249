#include "core/store/peers/store_device.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/foundation/zmq/inproc_endpoints.h"
#include "core/foundation/zmq/zmq_context.h"
#include "core/foundation/zmq/zmq_msg.h"
#include "core/foundation/zmq/zmq_poll.h"
#include "core/foundation/zmq/zmq_socket.h"
#include "core/store/content/content_framework.h"
#include "core/store/content/content_resolver.h"
#include "core/store/content/table_device.h"
#include "core/store/content/table_device_ip.h"
#include "core/store/content/table_file.h"
#include "core/store/content/table_share_sync.h"
#include "core/store/content/table_sync.h"
#include "core/store/content/table_sync_mode.h"
#include "core/store/content/table_tree.h"
#include "core/store/models/device.h"
#include "core/store/models/sync.h"
#include "core/store/models/tree.h"
#include "core/store/models/usn_content.h"
#include "core/store/peers/device_report.h"
#include "core/store/sqlite/selection.h"
#include "tests/support/descriptor_shortage.h"
#include "tests/support/log_capture.h"
#include "tests/support/model_test_env.h"
#include "tests/support/store/tree_databases.h"

namespace qv {
namespace {

using test::ModelTest;
using test::Uuid;

constexpr int kMe = 0;

MsgDevice Report(int n, const std::string& name = "") {
  MsgDevice device;
  device.set_uuid(Uuid(n));
  device.set_name(name.empty() ? "device-" + std::to_string(n) : name);
  device.set_data_port(9525);
  device.set_route_port(9527);
  device.set_type(DT_LINUX);
  return device;
}

MsgSync* AddSync(MsgDevice* device, int n, MsgSyncType type, bool normal, int perm = -1,
                 const std::string& name = "") {
  MsgSync* sync = device->add_syncs();
  sync->set_uuid(Uuid(n));
  sync->set_name(name.empty() ? "s-" + Uuid(n).substr(0, 4) : name);
  sync->set_type(type);
  sync->set_is_normal(normal);
  if (perm != -1) sync->set_perm(static_cast<MsgSyncPerm>(perm));
  return sync;
}

// A sync offered by from as a share, or as one created by the device numbered creator (-1: none).
MsgSync* AddOffer(MsgDevice* from, int n, int perm, int creator = 0) {
  MsgSync* sync = AddSync(from, n, ST_SHARED, true, perm);
  if (creator == -1) return sync;
  MsgDevice* record = sync->mutable_creator();
  record->set_uuid(creator == 0 ? from->uuid() : Uuid(creator));
  record->set_name(from->name());
  record->set_data_port(from->data_port());
  record->set_route_port(from->route_port());
  record->set_type(from->type());
  return sync;
}

MsgTree* AddTree(MsgSync* sync, int n, const std::string& root, bool normal = true) {
  MsgTree* tree = sync->add_trees();
  tree->set_uuid(Uuid(n));
  tree->set_root(root);
  tree->set_is_normal(normal);
  return tree;
}

// Counts the refresh requests that reach the refresh workers' endpoint.
class RefreshEndpoint {
 public:
  RefreshEndpoint() : socket_(GetGlobalContext(), ZMQ_PULL, 0) {
    EXPECT_EQ(ERR_OK, socket_.Bind(refresh_fronter_uri));
  }
  // Requests that arrive until none has come for timeout_ms.
  int Count(int timeout_ms) {
    int count = 0;
    for (;;) {
      zmq_pollitem_t item = {socket_.handle(), 0, ZMQ_POLLIN, 0};
      if (PollItems(&item, 1, timeout_ms, false) != POLL_READY) return count;
      bool more = true;
      while (more) {
        ZmqMsg frame;
        if (frame.RecvFrom(socket_) != ERR_OK) return count;
        more = frame.more();
      }
      ++count;
    }
  }

 private:
  ZmqSocket socket_;
};

class StoreDeviceTest : public ModelTest {
 protected:
  void SetUp() override {
    ModelTest::SetUp();
    InsertDevice(kMe, Uuid(1000), "me", true, true);
  }

  static std::unique_ptr<Device> DeviceByUuid(int n) {
    Selection selection("%s = ?", TableDevice::COLUMN_UUID);
    selection.Put(Uuid(n));
    return Device::GetBy(selection);
  }
  static int32_t DeviceInt(int id, const char* column) {
    return GetContentResolver()->QueryInt32(TableDevice::URI, column, -99, "%s = %d",
                                            TableDevice::COLUMN_ID, id);
  }
  static int32_t SyncInt(int id, const char* column) {
    return GetContentResolver()->QueryInt32(TableSync::URI, column, -99, "%s = %d",
                                            TableSync::COLUMN_ID, id);
  }
  static int32_t TreeInt(int n, const char* column) {
    Selection selection("%s = ?", TableTree::COLUMN_UUID);
    selection.Put(Uuid(n));
    return GetContentResolver()->sQueryInt32(TableTree::URI, column, -99, selection);
  }
  static std::string TreeRoot(int n) {
    std::unique_ptr<Tree> tree = Tree::GetByUuid(Uuid(n));
    return tree ? tree->root() : "<none>";
  }
  static int32_t AddressOwner(const std::string& ip) {
    Selection selection("%s = ?", TableDeviceIP::COLUMN_IP);
    selection.Put(ip);
    return GetContentResolver()->sQueryInt32(TableDeviceIP::URI, TableDeviceIP::COLUMN_DEVICE_ID,
                                             -99, selection);
  }
  static void InsertAddress(int device_id, const std::string& ip) {
    ContentValues v;
    v.Put(TableDeviceIP::COLUMN_DEVICE_ID, static_cast<int32_t>(device_id));
    v.Put(TableDeviceIP::COLUMN_IP, ip);
    v.Put(TableDeviceIP::COLUMN_IS_IPV6, false);
    v.Put(TableDeviceIP::COLUMN_EARLIEST_NO_RESP_TIME, static_cast<int64_t>(-1));
    ASSERT_TRUE(GetContentResolver()->InsertEx(TableDeviceIP::URI, v, OP_ON_CONFLICT_NONE).ok);
  }
  static void SetVersion(int device_id, int version) {
    ContentValues v;
    v.Put(TableDevice::COLUMN_VERSION, static_cast<int32_t>(version));
    ASSERT_EQ(1, GetContentResolver()->Update(TableDevice::URI, v, "%s = %d",
                                              TableDevice::COLUMN_ID, device_id));
  }
  static void SetSharePerm(int device_id, int sync_id, int perm) {
    ASSERT_EQ(ERR_OK, SetShareSyncPerm(device_id, sync_id, perm));
  }
  // The offers never taken up, and a sync's rows with its folders' rows.
  static std::vector<int32_t> QueryIdsOfOffers() {
    std::vector<int32_t> ids;
    const char* columns[] = {TableSync::COLUMN_ID};
    std::unique_ptr<ICursor2> cursor = GetContentResolver()->Query(TableSync::URI, columns, 1, "%s",
                                                                   UntakenOfferCondition().c_str());
    while (cursor && cursor->MoveToNext()) ids.push_back(cursor->GetInt32(0));
    return ids;
  }
  static void DropSync(int32_t id) {
    (void)GetContentResolver()->Delete(TableTree::URI, "%s = %d", TableTree::COLUMN_SYNC_ID, id);
    (void)GetContentResolver()->Delete(TableSync::URI, "%s = %d", TableSync::COLUMN_ID, id);
  }
};

TEST_F(StoreDeviceTest, ReportOfThisDeviceChangesNothing) {
  MsgDevice report = Report(1000, "renamed");
  AddSync(&report, 1, ST_NORMAL, true, SP_RDWR);
  EXPECT_EQ(0, StoreDeviceIntoDatabase(report, "10.0.0.1", true, false, false));
  EXPECT_EQ(-99, AddressOwner("10.0.0.1"));
  EXPECT_EQ(nullptr, Sync::GetByUuid(Uuid(1)));
  EXPECT_EQ("me", DeviceByUuid(1000)->name());
}

// The row is written only when the device was offline, reports a change, or becomes one of this
// account's devices; the address is stored either way. Version 7 stays unless the row is written
// (a report without a version writes 0).
TEST_F(StoreDeviceTest, KnownDeviceRowIsWrittenOnlyWhenSomethingChanged) {
  struct Case {
    const char* name;
    bool online;
    const char* reported_name;
    bool is_mine_before;
    bool written;
  };
  const Case cases[] = {
      {"online and unchanged", true, "peer", true, false},
      {"offline", false, "peer", true, true},
      {"renamed", true, "peer-2", true, true},
      {"becomes mine", true, "peer", false, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int id = 10 + n++;
    InsertDevice(id, Uuid(id), "peer", c.online, c.is_mine_before);
    SetVersion(id, 7);
    const std::string ip = "10.0.1." + std::to_string(id);
    EXPECT_EQ(id,
              StoreDeviceIntoDatabase(Report(id, c.reported_name), ip.c_str(), true, false, false));
    EXPECT_EQ(c.written ? 0 : 7, DeviceInt(id, TableDevice::COLUMN_VERSION));
    EXPECT_EQ(TableDevice::STATUS_ONLINE, DeviceInt(id, TableDevice::COLUMN_STATUS));
    EXPECT_EQ(1, DeviceInt(id, TableDevice::COLUMN_IS_MINE));
    EXPECT_EQ(id, AddressOwner(ip));
  }
}

TEST_F(StoreDeviceTest, NewDeviceIsInsertedAndAnAddressMovesToIt) {
  InsertDevice(5, Uuid(5), "old", false, false);
  InsertAddress(5, "10.0.0.9");
  int id = StoreDeviceIntoDatabase(Report(6), "10.0.0.9", false, false, false);
  ASSERT_GT(id, 0);
  EXPECT_EQ(id, AddressOwner("10.0.0.9"));
  std::unique_ptr<Device> device = DeviceByUuid(6);
  ASSERT_NE(nullptr, device);
  EXPECT_TRUE(device->online());
  EXPECT_FALSE(device->is_mine());
}

// A write of an address that finds no descriptor free for the journal is tried again: the address
// is recorded once the process has descriptors again, not lost.
TEST_F(StoreDeviceTest, AnAddressWriteThatFindsNoDescriptorIsTriedAgain) {
  InsertDevice(20, Uuid(20), "peer", true, true);
  // Online and unchanged: the address is the report's only write.
  ASSERT_EQ(20, StoreDeviceIntoDatabase(Report(20, "peer"), "10.0.2.1", true, false, false));
  int stored = -1;
  {
    test::DescriptorShortage shortage(std::chrono::milliseconds(300));
    ASSERT_TRUE(shortage.ran_out());
    stored = StoreDeviceIntoDatabase(Report(20, "peer"), "10.0.2.2", true, false, false);
  }
  EXPECT_EQ(20, stored);
  EXPECT_EQ(20, AddressOwner("10.0.2.2"));
}

// Every socket that later uses a recorded address must reach it, and a connection's peer text
// must match it: an address is kept in one numeric form with the family its text has (whatever
// the caller said), and a link-local IPv6 address, which reaches nothing without its interface, is
// not kept at all; the report is merged either way.
TEST_F(StoreDeviceTest, AddressIsRecordedOnlyInAFormEverySocketReaches) {
  struct Case {
    const char* reported;
    bool said_ipv6;
    const char* recorded;  // null: no address kept
    int is_ipv6;
  };
  const Case cases[] = {
      {"10.0.2.1", true, "10.0.2.1", 0},     {"fd79::2", false, "fd79::2", 1},
      {"FD79:0:0:0::3", true, "fd79::3", 1}, {"::ffff:10.0.2.4", true, "10.0.2.4", 0},
      {"fe80::5", true, nullptr, 0},         {"fe80::6%eth0", true, nullptr, 0},
      {"peer.invalid", false, nullptr, 0},
  };
  int n = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reported);
    const int id = StoreDeviceIntoDatabase(Report(n++), c.reported, true, c.said_ipv6, false);
    ASSERT_GT(id, 0);
    EXPECT_TRUE(DeviceByUuid(n - 1)->online());
    std::vector<std::pair<std::string, int>> kept;
    const char* columns[] = {TableDeviceIP::COLUMN_IP, TableDeviceIP::COLUMN_IS_IPV6};
    std::unique_ptr<ICursor2> cursor = GetContentResolver()->Query(
        TableDeviceIP::URI, columns, 2, "%s = %d", TableDeviceIP::COLUMN_DEVICE_ID, id);
    while (cursor && cursor->MoveToNext())
      kept.emplace_back(cursor->GetString(0), cursor->GetInt32(1));
    if (c.recorded == nullptr) {
      EXPECT_TRUE(kept.empty());
    } else {
      EXPECT_EQ(kept, (std::vector<std::pair<std::string, int>>{{c.recorded, c.is_ipv6}}));
    }
  }
}

// Nothing authenticates a plain report: about one of this account's devices it counts only from
// an address recorded for that device, and it never clears is_mine.
TEST_F(StoreDeviceTest, PlainReportAboutAnOwnDeviceNeedsItsRecordedAddress) {
  InsertDevice(5, Uuid(5), "mine", true, true);
  InsertAddress(5, "10.0.0.5");
  EXPECT_EQ(-1, StoreDeviceIntoDatabase(Report(5, "spoofed"), "10.0.0.66", false, false, false));
  EXPECT_EQ(-1, StoreDeviceIntoDatabase(Report(5, "spoofed"), nullptr, false, false, false));
  EXPECT_EQ("mine", DeviceByUuid(5)->name());
  EXPECT_EQ(-99, AddressOwner("10.0.0.66"));

  EXPECT_EQ(5, StoreDeviceIntoDatabase(Report(5, "renamed"), "10.0.0.5", false, false, false));
  EXPECT_EQ("renamed", DeviceByUuid(5)->name());
  EXPECT_TRUE(DeviceByUuid(5)->is_mine());
  // Encrypted with the account key, any address will do.
  EXPECT_EQ(5, StoreDeviceIntoDatabase(Report(5, "again"), nullptr, true, false, false));
  EXPECT_EQ("again", DeviceByUuid(5)->name());
}

// A device of another account is told from a stranger claiming its uuid only by its addresses:
// once some are recorded, a report that comes from none of them (the caller passes no address)
// changes nothing; from one of them, or through the exchange that records a new address, it is
// taken. A device with no address yet (met through a share offer) is stored as before.
TEST_F(StoreDeviceTest, ReportAboutAnotherAccountsDeviceCountsOnlyFromItsAddresses) {
  enum Passed { kNone, kRecorded, kNew };
  struct Case {
    const char* name;
    bool has_address;  // one address recorded before the report
    Passed ip;         // what the caller passes
    bool taken;
  };
  const Case cases[] = {
      {"from no recorded address", true, kNone, false},
      {"from its recorded address", true, kRecorded, true},
      {"its answer at a new address", true, kNew, true},
      {"no address recorded yet", false, kNone, true},
  };
  int n = 6;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int id = n++;
    const std::string recorded = "10.0.0." + std::to_string(id);
    const std::string fresh = "10.0.2." + std::to_string(id);
    InsertDevice(id, Uuid(id), "theirs", true, false);
    if (c.has_address) InsertAddress(id, recorded);
    MsgDevice report = Report(id, "claimed");
    report.set_route_port(1);
    report.set_data_port(2);
    const char* ip = c.ip == kNone ? nullptr : c.ip == kRecorded ? recorded.c_str() : fresh.c_str();
    EXPECT_EQ(c.taken ? id : -1, StoreDeviceIntoDatabase(report, ip, false, false, false));
    EXPECT_EQ(c.taken ? "claimed" : "theirs", DeviceByUuid(id)->name());
    EXPECT_EQ(c.taken ? 1 : 9527, DeviceInt(id, TableDevice::COLUMN_ROUTE_PORT));
    EXPECT_EQ(c.taken ? 2 : 9525, DeviceInt(id, TableDevice::COLUMN_DATA_PORT));
    EXPECT_FALSE(DeviceByUuid(id)->is_mine());
    if (ip != nullptr) {
      EXPECT_EQ(id, AddressOwner(ip));
    }
  }
}

// The addresses of a device of another account go once no share remains between the two in
// either direction; a share that still lets it read or write, or a sync it created that this
// device still takes part in with a folder of its own, keeps them. An offer of a sync in its name
// that was never taken up keeps nothing: anyone may send one. This account's devices keep theirs.
// Whether a device is known (its addresses admitted as a known device's) and whether its addresses
// stay when a share ends follow one rule.
TEST_F(StoreDeviceTest, AddressesGoWhenNothingIsSharedAnyMore) {
  struct Case {
    const char* name;
    bool is_mine;
    int share_perm;    // this device's sync shared with it, or -1
    int created_perm;  // a sync it created, with this device's permission, or -1
    int created_status;
    int local_tree;  // the status of this device's folder in that sync, or -1 for none
    bool kept;
  };
  const int kNormal = TableTree::STATUS_NORMAL;
  const Case cases[] = {
      {"a read-write share", false, TableSync::PERM_RDWR, -1, 0, -1, true},
      {"a read-only share", false, TableSync::PERM_RDONLY, -1, 0, -1, true},
      {"a write-only share", false, TableSync::PERM_WRONLY, -1, 0, -1, true},
      {"a cancelled share", false, TableSync::PERM_DISCONNECT, -1, 0, -1, false},
      {"no share at all", false, -1, -1, 0, -1, false},
      {"its sync, taken part in", false, -1, TableSync::PERM_RDWR, TableSync::STATUS_NORMAL,
       kNormal, true},
      {"its sync, read-only, taken part in", false, -1, TableSync::PERM_RDONLY,
       TableSync::STATUS_NORMAL, kNormal, true},
      {"its sync, offered and never taken up", false, -1, TableSync::PERM_RDWR,
       TableSync::STATUS_NORMAL, -1, false},
      {"its sync, this device's folder removed", false, -1, TableSync::PERM_RDWR,
       TableSync::STATUS_NORMAL, TableTree::STATUS_REMOVE, false},
      {"its sync, left", false, -1, TableSync::PERM_DISCONNECT, TableSync::STATUS_NORMAL, kNormal,
       false},
      {"its sync, deleted by it", false, -1, TableSync::PERM_CREATOR_DELETE,
       TableSync::STATUS_NORMAL, kNormal, false},
      {"its sync, removed here", false, -1, TableSync::PERM_RDWR, TableSync::STATUS_REMOVE, kNormal,
       false},
      {"a cancelled share and its sync", false, TableSync::PERM_DISCONNECT, TableSync::PERM_RDONLY,
       TableSync::STATUS_NORMAL, kNormal, true},
      {"a device of this account", true, -1, -1, 0, -1, true},
  };
  int n = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int id = n++;
    InsertDevice(id, Uuid(id), "peer", true, c.is_mine);
    const std::string ip = "10.0.1." + std::to_string(id);
    InsertAddress(id, ip);
    if (c.share_perm != -1) {
      const int sync =
          InsertSync(Uuid(100 + id), TableSync::TYPE_SHARED, TableSync::STATUS_NORMAL, kMe, 3);
      ASSERT_EQ(ERR_OK, SetShareSyncPerm(id, sync, c.share_perm));
    }
    if (c.created_perm != -1) {
      const int sync =
          InsertSync(Uuid(200 + id), TableSync::TYPE_SHARED, c.created_status, id, c.created_perm);
      // The creator keeps a folder of its own in it, as an offer reports one.
      ASSERT_GT(InsertTreeRow(Uuid(400 + id), sync, id, "/there"), 0);
      if (c.local_tree != -1) {
        ASSERT_GT(InsertTreeRow(Uuid(300 + id), sync, kMe, "/here", c.local_tree), 0);
      }
    }
    // Known exactly when its addresses are kept: what it sent alone makes no device known.
    EXPECT_EQ(c.kept, IsKnownDevice(id));
    ForgetAddressesIfNothingShared(id);
    EXPECT_EQ(c.kept ? id : -99, AddressOwner(ip));
  }
}

TEST_F(StoreDeviceTest, ReportsBeyondTheCapsOrWithoutIdentityAreRefused) {
  struct Case {
    const char* name;
    MsgDevice report;
  };
  std::vector<Case> cases;
  {
    MsgDevice r = Report(20);
    r.set_uuid("NULL");
    cases.push_back({"uuid", r});
  }
  {
    MsgDevice r = Report(20);
    r.set_name("..");
    cases.push_back({"name", r});
  }
  {
    MsgDevice r = Report(20);
    for (int i = 0; i <= kMaxReportSyncs; ++i) AddSync(&r, 100 + i, ST_NORMAL, true);
    cases.push_back({"syncs", r});
  }
  {
    MsgDevice r = Report(20);
    MsgSync* s = AddSync(&r, 100, ST_NORMAL, true);
    for (int i = 0; i <= kMaxReportTrees; ++i) AddTree(s, 10000 + i, "/t");
    cases.push_back({"trees", r});
  }
  {
    MsgDevice r = Report(20);
    for (int i = 0; i < kMaxReportDevices; ++i) {
      *AddSync(&r, 100 + i, ST_NORMAL, true)->mutable_creator() = Report(500 + i);
    }
    cases.push_back({"devices", r});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(-1, StoreDeviceIntoDatabase(c.report, "10.0.0.20", true, false, false));
    EXPECT_EQ(nullptr, DeviceByUuid(20));
    EXPECT_EQ(nullptr, Sync::GetByUuid(Uuid(100)));
    EXPECT_EQ(-99, AddressOwner("10.0.0.20"));
  }
}

TEST_F(StoreDeviceTest, MalformedPartsAreLeftOutAndNamesKeptToOneComponent) {
  MsgDevice report = Report(20, "a/b");
  AddSync(&report, 1, ST_NORMAL, true, SP_RDWR)->set_uuid("../../x");
  AddSync(&report, 2, ST_NORMAL, true, SP_RDWR, ".");
  MsgSync* bad_creator = AddSync(&report, 3, ST_NORMAL, true, SP_RDWR);
  *bad_creator->mutable_creator() = Report(30);
  bad_creator->mutable_creator()->set_uuid("nope");
  MsgSync* good = AddSync(&report, 4, ST_NORMAL, true, SP_RDWR, "x/y");
  AddTree(good, 40, "/r");
  AddTree(good, 41, "/r2")->set_uuid("41");

  int id = StoreDeviceIntoDatabase(report, nullptr, true, false, false);
  ASSERT_GT(id, 0);
  EXPECT_EQ("a_b", DeviceByUuid(20)->name());
  EXPECT_EQ(nullptr, Sync::GetByUuid(Uuid(2)));
  EXPECT_EQ(nullptr, Sync::GetByUuid(Uuid(3)));
  std::unique_ptr<Sync> sync = Sync::GetByUuid(Uuid(4));
  ASSERT_NE(nullptr, sync);
  EXPECT_EQ("x_y", sync->name());
  EXPECT_EQ(id, TreeInt(40, TableTree::COLUMN_DEVICE_ID));
  EXPECT_EQ(nullptr, Tree::GetByUuid("41"));
}

// Text a peer reports is stored only within bounds: names are cut on a character boundary, roots
// longer than a path are left out.
TEST_F(StoreDeviceTest, ReportedTextIsBounded) {
  const std::string e_acute = "\xc3\xa9";   // 2 bytes
  const std::string euro = "\xe2\x82\xac";  // 3 bytes
  struct Case {
    std::string name;
    std::string stored;
  } cases[] = {
      {std::string(1 << 20, 'a'), std::string(255, 'a')},
      {std::string(255, 'b'), std::string(255, 'b')},
      {std::string(254, 'c') + e_acute, std::string(254, 'c')},
      {std::string(253, 'd') + e_acute, std::string(253, 'd') + e_acute},
      {std::string(253, 'e') + euro + "x", std::string(253, 'e')},
      {std::string(252, 'f') + euro + "x", std::string(252, 'f') + euro},
  };
  int n = 60;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored.size());
    ++n;
    MsgDevice report = Report(n, c.name);
    AddSync(&report, n + 100, ST_NORMAL, true, SP_RDWR, c.name);
    ASSERT_GT(StoreDeviceIntoDatabase(report, nullptr, true, false, false), 0);
    EXPECT_EQ(c.stored, DeviceByUuid(n)->name());
    std::unique_ptr<Sync> sync = Sync::GetByUuid(Uuid(n + 100));
    ASSERT_NE(nullptr, sync);
    EXPECT_EQ(c.stored, sync->name());
  }
  MsgDevice report = Report(90);
  report.set_backup_root("/" + std::string(5000, 'r'));
  MsgSync* sync = AddSync(&report, 91, ST_NORMAL, true, SP_RDWR);
  AddTree(sync, 92, "/" + std::string(4096, 'r'));
  AddTree(sync, 93, "/" + std::string(4095, 'r'));
  const int id = StoreDeviceIntoDatabase(report, nullptr, true, false, false);
  ASSERT_GT(id, 0);
  EXPECT_EQ(-99, TreeInt(92, TableTree::COLUMN_ID));
  EXPECT_EQ(id, TreeInt(93, TableTree::COLUMN_DEVICE_ID));
  std::string backup_root;
  GetContentResolver()->QueryString(TableDevice::URI, TableDevice::COLUMN_BACKUP_DST_ROOT,
                                    &backup_root, "%s = %d", TableDevice::COLUMN_ID, id);
  EXPECT_LE(backup_root.size(), kMaxReportedRootBytes);
}

// Any host may report a new uuid: rows of devices that share nothing with this one are capped,
// the least recently seen replaced, and the devices that do share something stay.
TEST_F(StoreDeviceTest, StrangersRowsAreCapped) {
  ASSERT_GT(StoreDeviceIntoDatabase(Report(2), "10.0.0.2", true, false, false), 0);
  const int sharing = StoreDeviceIntoDatabase(Report(3), "10.0.0.3", false, false, false);
  ASSERT_GT(sharing, 0);
  const int sync = InsertSync(Uuid(4), TableSync::TYPE_SHARED, TableSync::STATUS_NORMAL, kMe,
                              TableSync::PERM_RDWR);
  SetSharePerm(sharing, sync, TableSync::PERM_RDWR);
  const int strangers = kMaxStrangerDevices + 44;
  for (int i = 0; i < strangers; ++i) {
    ASSERT_GT(StoreDeviceIntoDatabase(Report(10000 + i), "10.0.1.1", false, false, false), 0);
  }
  const int count = GetContentResolver()->QueryInt32(TableDevice::URI, "COUNT(*)", -1, "%s = 0",
                                                     TableDevice::COLUMN_IS_MINE);
  EXPECT_EQ(kMaxStrangerDevices + 1, count);  // the sharing device and the capped strangers
  EXPECT_NE(nullptr, DeviceByUuid(2));
  EXPECT_NE(nullptr, DeviceByUuid(3));
  EXPECT_EQ(nullptr, DeviceByUuid(10000));
  EXPECT_NE(nullptr, DeviceByUuid(10000 + strangers - 1));
  // A dropped device leaves no address behind.
  EXPECT_EQ(0, GetContentResolver()->QueryInt32(
                   TableDeviceIP::URI, "COUNT(*)", -1, "%s NOT IN (SELECT %s FROM %s)",
                   TableDeviceIP::COLUMN_DEVICE_ID, TableDevice::COLUMN_ID, TableDevice::NAME));
}

// Offers from devices that are not known are kept like any stranger's rows: at most so many
// devices, and at most so many offered syncs, the oldest going first with their folders. An offer
// taken up, and a sync learnt from this account's device, stay whatever follows.
TEST_F(StoreDeviceTest, OffersFromStrangersAreBounded) {
  // Taken up: this device keeps a folder in it.
  MsgDevice taken = Report(5, "taken");
  AddTree(AddOffer(&taken, 50, SP_RDWR), 51, "/taken");
  const int taken_id = StoreDeviceIntoDatabase(taken, nullptr, false, false, true);
  ASSERT_GT(taken_id, 0);
  std::unique_ptr<Sync> taken_sync = Sync::GetByUuid(Uuid(50));
  ASSERT_NE(nullptr, taken_sync);
  ASSERT_GT(InsertTreeRow(Uuid(52), taken_sync->id(), kMe, dir_.path()), 0);
  // Learnt from this account's device, with its creator.
  MsgDevice mine = Report(6);
  *AddSync(&mine, 60, ST_SHARED, true, SP_RDWR)->mutable_creator() = Report(7, "creator");
  ASSERT_GT(StoreDeviceIntoDatabase(mine, nullptr, true, false, false), 0);
  ASSERT_NE(nullptr, Sync::GetByUuid(Uuid(60)));

  struct Case {
    const char* name;
    int devices;     // distinct offering devices
    int syncs_each;  // syncs in each one's offer
  };
  const Case cases[] = {
      {"many devices, one offer each", kMaxStrangerDevices + 8, 1},
      {"one device, many syncs in one offer", 1, kMaxStrangerOffers + 16},
  };
  int n = 10000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int first = n;
    int last_sync = 0;
    for (int d = 0; d < c.devices; ++d) {
      MsgDevice offer = Report(n++, "gift");
      for (int s = 0; s < c.syncs_each; ++s) {
        last_sync = n++;
        AddTree(AddOffer(&offer, last_sync, SP_RDWR), n++, "/gift");
      }
      ASSERT_GT(StoreDeviceIntoDatabase(offer, nullptr, false, false, true), 0);
    }
    const int strangers = GetContentResolver()->QueryInt32(
        TableDevice::URI, "COUNT(*)", -1, "%s = 0 AND %s NOT IN (%d, %d)",
        TableDevice::COLUMN_IS_MINE, TableDevice::COLUMN_ID, taken_id, kMe);
    EXPECT_LE(strangers, kMaxStrangerDevices);
    const int offered = GetContentResolver()->QueryInt32(
        TableSync::URI, "COUNT(*)", -1, "%s NOT IN (SELECT %s FROM %s WHERE %s = %d)",
        TableSync::COLUMN_ID, TableTree::COLUMN_SYNC_ID, TableTree::NAME,
        TableTree::COLUMN_DEVICE_ID, kMe);
    // The offers held, and the one learnt from this account's device.
    EXPECT_LE(offered, kMaxStrangerOffers + 1);
    EXPECT_EQ(nullptr, Sync::GetByUuid(Uuid(first + 1))) << "the oldest offer stayed";
    EXPECT_NE(nullptr, Sync::GetByUuid(Uuid(last_sync))) << "the newest offer went";
    // A dropped offer leaves no folder behind, and a dropped device no address.
    EXPECT_EQ(0, GetContentResolver()->QueryInt32(
                     TableTree::URI, "COUNT(*)", -1, "%s NOT IN (SELECT %s FROM %s)",
                     TableTree::COLUMN_SYNC_ID, TableSync::COLUMN_ID, TableSync::NAME));
    EXPECT_EQ(0, GetContentResolver()->QueryInt32(
                     TableSync::URI, "COUNT(*)", -1, "%s > 0 AND %s NOT IN (SELECT %s FROM %s)",
                     TableSync::COLUMN_DEVICE_ID, TableSync::COLUMN_DEVICE_ID,
                     TableDevice::COLUMN_ID, TableDevice::NAME));
    EXPECT_EQ(taken_id, DeviceByUuid(5) ? DeviceByUuid(5)->id() : -1);
    EXPECT_NE(nullptr, Sync::GetByUuid(Uuid(50)));
    EXPECT_NE(nullptr, Sync::GetByUuid(Uuid(60)));
    EXPECT_NE(nullptr, DeviceByUuid(7));
  }
}

// A flood of offers pushes out the oldest offers first, but an offer from a device that answered
// as itself at its own address (an address is recorded for it) outlasts any number of offers
// from devices that did not, and so does that device's row.
TEST_F(StoreDeviceTest, AnOfferFromADeviceThatAnsweredAtItsAddressOutlastsAFlood) {
  struct Case {
    const char* name;
    int devices;     // distinct offering devices in the flood
    int syncs_each;  // syncs in each one's offer
  };
  const Case cases[] = {
      {"many devices, one offer each", kMaxStrangerDevices + 8, 1},
      {"one device, many syncs in one offer", 1, kMaxStrangerOffers + 16},
  };
  int n = 20000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int real = n++;
    const int real_sync = n++;
    MsgDevice offer = Report(real, "real");
    AddTree(AddOffer(&offer, real_sync, SP_RDWR), n++, "/real");
    const int real_id = StoreDeviceIntoDatabase(offer, nullptr, false, false, true);
    ASSERT_GT(real_id, 0);
    InsertAddress(real_id, "10.0." + std::to_string(n / 256 % 256) + "." + std::to_string(n % 256));
    for (int d = 0; d < c.devices; ++d) {
      MsgDevice flood = Report(n++, "gift");
      for (int s = 0; s < c.syncs_each; ++s) {
        const int sync = n++;
        AddTree(AddOffer(&flood, sync, SP_RDWR), n++, "/gift");
      }
      ASSERT_GT(StoreDeviceIntoDatabase(flood, nullptr, false, false, true), 0);
    }
    EXPECT_NE(nullptr, Sync::GetByUuid(Uuid(real_sync))) << "the real offer went";
    EXPECT_NE(nullptr, DeviceByUuid(real)) << "the real offerer's row went";
  }
}

std::string TreeDatabasePath(int n) { return Config::database_dir() + "/" + Uuid(n) + ".db"; }

// The folders an offer names cost a row each and nothing more: no database file, no descriptor,
// however many there are, until the rows of one are needed. A stranger's plain offer may name
// thousands.
TEST_F(StoreDeviceTest, OfferedFoldersCostNoFileAndNoDescriptor) {
  const test::TreeDatabases before = test::CountTreeDatabases(Config::database_dir());
  constexpr int kFolders = 1100;
  MsgDevice offer = Report(30000, "many");
  MsgSync* sync = AddOffer(&offer, 30001, SP_RDWR);
  for (int i = 0; i < kFolders; ++i) AddTree(sync, 30002 + i, "/f" + std::to_string(i));
  ASSERT_GT(StoreDeviceIntoDatabase(offer, nullptr, false, false, true), 0);
  EXPECT_EQ(kFolders, GetContentResolver()->QueryInt32(TableTree::URI, "COUNT(*)", -1, "%s <> %d",
                                                       TableTree::COLUMN_DEVICE_ID, kMe));
  const test::TreeDatabases after = test::CountTreeDatabases(Config::database_dir());
  EXPECT_EQ(before.files, after.files);
  EXPECT_EQ(before.open, after.open);
  // The rows of one folder are wanted: its database is made then, and holds them.
  ASSERT_TRUE(test::WriteFileRow(Uuid(30002), "/file"));
  EXPECT_TRUE(std::filesystem::exists(TreeDatabasePath(30002)));
  EXPECT_EQ(
      1, GetContentResolver()->QueryInt32(TableFile::GenUri(Uuid(30002)), "COUNT(*)", -1, nullptr));
  EXPECT_EQ(before.files + 1, test::CountTreeDatabases(Config::database_dir()).files);
}

// An offer dropped to make room (by the bound on offers, as its sender's oldest once that sender
// holds the most, or with its stranger by the bound on strangers) takes the databases of its
// folders along: closed and deleted, also those whose rows had been written.
TEST_F(StoreDeviceTest, ADroppedOfferTakesItsFoldersDatabasesAlong) {
  struct Case {
    const char* name;
    int devices;       // distinct offering devices after the first offer
    int syncs_each;    // syncs in each one's offer
    bool same_sender;  // the first offer's sender sends them
  };
  const Case cases[] = {
      {"pushed out by the bound on offers", 1, kMaxStrangerOffers + 1, true},
      {"pushed out with its stranger", kMaxStrangerDevices + 1, 1, false},
  };
  int n = 40000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int first_sender = n;
    const int first_sync = n + 1;
    MsgDevice offer = Report(n, "first");
    n += 2;
    MsgSync* sync = AddOffer(&offer, first_sync, SP_RDWR);
    std::vector<int> folders;
    for (int i = 0; i < 3; ++i) {
      folders.push_back(n);
      AddTree(sync, n++, "/first" + std::to_string(i));
    }
    ASSERT_GT(StoreDeviceIntoDatabase(offer, nullptr, false, false, true), 0);
    for (int folder : folders) ASSERT_TRUE(test::WriteFileRow(Uuid(folder), "/file"));
    for (int folder : folders) ASSERT_TRUE(std::filesystem::exists(TreeDatabasePath(folder)));
    for (int d = 0; d < c.devices; ++d) {
      MsgDevice flood = c.same_sender ? Report(first_sender, "first") : Report(n++, "gift");
      for (int s = 0; s < c.syncs_each; ++s) {
        const int flood_sync = n++;
        AddTree(AddOffer(&flood, flood_sync, SP_RDWR), n++, "/gift");
      }
      ASSERT_GT(StoreDeviceIntoDatabase(flood, nullptr, false, false, true), 0);
    }
    ASSERT_EQ(nullptr, Sync::GetByUuid(Uuid(first_sync))) << "the first offer stayed";
    for (int folder : folders) {
      EXPECT_FALSE(std::filesystem::exists(TreeDatabasePath(folder))) << Uuid(folder);
    }
    EXPECT_EQ(0, test::CountTreeDatabases(Config::database_dir()).open);
  }
}

int FoldersOf(const std::string& sync_uuid) {
  Selection selection("%s IN (SELECT %s FROM %s WHERE %s = ?)", TableTree::COLUMN_SYNC_ID,
                      TableSync::COLUMN_ID, TableSync::NAME, TableSync::COLUMN_UUID);
  selection.Put(sync_uuid);
  return GetContentResolver()->sQueryInt32(TableTree::URI, "COUNT(*)", -1, selection);
}

// A re-offer of a sync from its sender replaces what that sender said of it before: a sender
// that names new folders each time leaves only its last offer's, whether it offers from no
// recorded address or from its own, and the folders it stopped naming take their databases along.
TEST_F(StoreDeviceTest, AReOfferReplacesTheFoldersItsSenderNamedBefore) {
  struct Case {
    const char* name;
    const char* ip;  // where the offers come from; recorded for the sender by the first
  };
  const Case cases[] = {
      {"from no recorded address", nullptr},
      {"from its recorded address", "10.0.9.1"},
  };
  constexpr int kRounds = 4;
  constexpr int kFolders = 60;
  int n = 50000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int sender = n++;
    const int offered = n++;
    std::vector<int> named;
    int first_folder = -1;
    for (int round = 0; round < kRounds; ++round) {
      MsgDevice offer = Report(sender, "again");
      MsgSync* sync = AddOffer(&offer, offered, SP_RDWR);
      named.clear();
      for (int i = 0; i < kFolders; ++i) {
        named.push_back(n);
        AddTree(sync, n++, "/f" + std::to_string(i));
      }
      ASSERT_GT(StoreDeviceIntoDatabase(offer, c.ip, false, false, true), 0);
      if (round == 0) {
        first_folder = named[0];
        ASSERT_TRUE(test::WriteFileRow(Uuid(first_folder), "/file"));
        ASSERT_TRUE(std::filesystem::exists(TreeDatabasePath(first_folder)));
      }
    }
    EXPECT_EQ(kFolders, FoldersOf(Uuid(offered)));
    for (int folder : named) EXPECT_NE(nullptr, Tree::GetByUuid(Uuid(folder))) << Uuid(folder);
    EXPECT_EQ(nullptr, Tree::GetByUuid(Uuid(first_folder)));
    EXPECT_FALSE(std::filesystem::exists(TreeDatabasePath(first_folder)));
  }
}

// What strangers' offers make this device store is bounded in total, not per message: senders
// that each name about half as many folders as the bound allows keep at most the bound's worth,
// the newest offer among them and the oldest gone.
TEST_F(StoreDeviceTest, FoldersOfStrangersOffersAreBoundedInTotal) {
  constexpr int kSenders = 3;
  constexpr int kEach = kMaxStrangerOfferFolders / 2 + 1;
  int n = 60000;
  std::vector<int> syncs;
  for (int d = 0; d < kSenders; ++d) {
    MsgDevice offer = Report(n++, "gift");
    syncs.push_back(n);
    MsgSync* sync = AddOffer(&offer, n++, SP_RDWR);
    for (int i = 0; i < kEach; ++i) AddTree(sync, n++, "/gift");
    ASSERT_GT(StoreDeviceIntoDatabase(offer, nullptr, false, false, true), 0);
  }
  EXPECT_LE(GetContentResolver()->QueryInt32(TableTree::URI, "COUNT(*)", -1, "%s <> %d",
                                             TableTree::COLUMN_DEVICE_ID, kMe),
            kMaxStrangerOfferFolders);
  EXPECT_EQ(kEach, FoldersOf(Uuid(syncs.back()))) << "the newest offer went";
  EXPECT_EQ(nullptr, Sync::GetByUuid(Uuid(syncs.front()))) << "the oldest offer stayed";
}

// Folders of other devices held in syncs this device keeps no folder in, whoever offered them.
int FoldersInSyncsWithoutMine() {
  return GetContentResolver()->QueryInt32(
      TableTree::URI, "COUNT(*)", -1, "%s NOT IN (SELECT %s FROM %s WHERE %s = %d AND %s = %d)",
      TableTree::COLUMN_SYNC_ID, TableTree::COLUMN_SYNC_ID, TableTree::NAME,
      TableTree::COLUMN_DEVICE_ID, kMe, TableTree::COLUMN_STATUS, TableTree::STATUS_NORMAL);
}

// One offer of `folders` folders of the sync numbered sync from the device numbered device; the
// folders are numbered from *n on.
MsgDevice OfferOfFolders(int device, int sync, int folders, int* n, const std::string& name) {
  MsgDevice offer = Report(device, name);
  MsgSync* offered = AddOffer(&offer, sync, SP_RDWR);
  for (int i = 0; i < folders; ++i) AddTree(offered, (*n)++, "/" + name + std::to_string(i));
  return offer;
}

// Every push and metadata page of a sync lists all its folders, and no device takes more than
// kMaxVclockSlots: a report or offer that would leave a sync with more folders of other devices
// than fit beside this device's own changes nothing of that sync, said in the log, whether it is
// an offer or the creator of a sync this device keeps a folder in naming new folders beside those
// it named before. A re-offer of a sync never taken up replaces its sender's folders, so only the
// new ones count.
TEST_F(StoreDeviceTest, NoReportLeavesASyncWithMoreFoldersThanAPushLists) {
  struct Case {
    const char* name;
    bool taken;     // this device keeps a folder in the sync
    int before;     // the sender's folders in it before, or -1 when the sync is new here
    bool re_offer;  // sent as an offer (its unnamed folders go while the sync is not taken up)
    int named;      // new folders the report names
    bool stored;
  };
  constexpr int kMost = kMaxSyncFoldersOfOthers;
  const Case cases[] = {
      {"an offer naming as many as fit", false, -1, true, kMost, true},
      {"an offer naming one more", false, -1, true, kMost + 1, false},
      {"an offer naming as many as a push lists", false, -1, true, kMaxVclockSlots, false},
      {"a re-offer naming as many anew", false, 10, true, kMost, true},
      {"the creator of a taken sync names as many more as fit", true, 1, false, kMost - 1, true},
      {"the creator of a taken sync names one more", true, 1, false, kMost, false},
      {"the creator of a taken sync offers one more", true, 1, true, kMost, false},
  };
  int n = 55000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogCapture log;
    const int sender = n++;
    const int sync_n = n++;
    const std::string ip = "10.0.55." + std::to_string(sender % 200);
    if (c.before >= 0) {
      ASSERT_GT(StoreDeviceIntoDatabase(OfferOfFolders(sender, sync_n, c.before, &n, "b"),
                                        ip.c_str(), false, false, true),
                0);
      if (c.taken) {
        std::unique_ptr<Sync> sync = Sync::GetByUuid(Uuid(sync_n));
        ASSERT_NE(nullptr, sync);
        ASSERT_GT(InsertTreeRow(Uuid(n++), sync->id(), kMe, dir_.path()), 0);
      }
    }
    const int held = c.before < 0 ? 0 : c.before + (c.taken ? 1 : 0);
    ASSERT_EQ(held, FoldersOf(Uuid(sync_n)));
    const int first = n;
    LogInitialize(&log);
    const int stored = StoreDeviceIntoDatabase(OfferOfFolders(sender, sync_n, c.named, &n, "m"),
                                               ip.c_str(), false, false, c.re_offer);
    LogInitialize(nullptr);
    ASSERT_GT(stored, 0);
    const int kept = c.re_offer && !c.taken ? 0 : held;
    EXPECT_EQ(c.stored ? kept + c.named : held, FoldersOf(Uuid(sync_n)));
    EXPECT_EQ(c.stored, Tree::GetByUuid(Uuid(first)) != nullptr);
    EXPECT_LE(FoldersOf(Uuid(sync_n)), kMaxVclockSlots);
    EXPECT_EQ(c.stored ? 0 : 1, log.Count("more than 4095 folders of other devices"));
    if (std::unique_ptr<Sync> sync = Sync::GetByUuid(Uuid(sync_n))) DropSync(sync->id());
  }
}

// A new contact's offer (a device this one never shared with, which answered as itself at its
// address, offering one sync of few folders) stays whatever one host sends afterwards: one
// sender's offers never push out another's. The host that holds the most loses first: its
// re-offer of the most folders one message may carry, devices it makes up at its one address
// (which is recorded for one device at a time), or made-up devices that never answer, as large as
// the contact's offer or larger. The bounds hold all along.
TEST_F(StoreDeviceTest, NoSendersOffersPushOutAnothers) {
  struct Flood {
    int folders;    // in each offer
    bool answers;   // sent from the host's address, recorded for its device
    bool one_sync;  // the same sync each time (re-offers), or a new one
    int devices;    // distinct device ids, one offer each
    int rounds;     // offers per device
  };
  struct Case {
    const char* name;
    std::vector<Flood> floods;  // in order
  };
  const Case cases[] = {
      {"one host offers 10 folders, then the same sync naming 4,095",
       {{10, true, true, 1, 1}, {kMaxSyncFoldersOfOthers, true, true, 1, 1}}},
      {"one host re-offers 4,095 folders again and again",
       {{kMaxSyncFoldersOfOthers, true, true, 1, 4}}},
      {"one host offers new syncs of 1,000 folders", {{1000, true, false, 1, 6}}},
      {"one host answers as many devices at its address", {{600, true, false, 10, 1}}},
      {"made-up devices that never answer, as large as the contact's offer",
       {{2, false, false, kMaxStrangerOffers + 10, 1}}},
      {"made-up devices that never answer, larger than the contact's offer",
       {{200, false, false, 30, 1}}},
  };
  int n = 70000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int contact = n++;
    const int contact_sync = n++;
    const int folder = n;
    const int contact_id = StoreDeviceIntoDatabase(
        OfferOfFolders(contact, contact_sync, 2, &n, "e"), "10.0.70.1", false, false, true);
    ASSERT_GT(contact_id, 0);
    const int host = n++;
    const int host_sync = n++;
    for (const Flood& flood : c.floods) {
      for (int d = 0; d < flood.devices; ++d) {
        const int device = flood.devices == 1 ? host : n++;
        for (int r = 0; r < flood.rounds; ++r) {
          const int sync = flood.one_sync ? host_sync : n++;
          ASSERT_GT(
              StoreDeviceIntoDatabase(OfferOfFolders(device, sync, flood.folders, &n, "h"),
                                      flood.answers ? "10.0.70.2" : nullptr, false, false, true),
              0);
          EXPECT_LE(FoldersInSyncsWithoutMine(), kMaxStrangerOfferFolders);
        }
      }
    }
    EXPECT_EQ(2, FoldersOf(Uuid(contact_sync))) << "the contact's offer went";
    EXPECT_NE(nullptr, Tree::GetByUuid(Uuid(folder)));
    EXPECT_TRUE(IsAddressOfDevice(contact_id, "10.0.70.1"));
    const int offers = GetContentResolver()->QueryInt32(TableSync::URI, "COUNT(*)", -1, "%s",
                                                        UntakenOfferCondition().c_str());
    EXPECT_LE(offers, kMaxStrangerOffers);
    // The next case starts from nothing offered.
    for (int32_t id : QueryIdsOfOffers()) DropSync(id);
  }
}

// A known device (this device keeps a folder in a sync it created) offers new syncs of the most
// folders a message may carry from its own address, or names new folders of a sync this device
// never took up in its plain reports: what it makes this device store through syncs this device
// keeps no folder in is bounded in total, as a stranger's offers are, and a new contact's offer
// stays. Its sync with this device's folder, and that folder, stay.
TEST_F(StoreDeviceTest, WhatAKnownDeviceMakesThisDeviceStoreIsBoundedInTotal) {
  struct Case {
    const char* name;
    bool from_share;
    bool new_sync_each;
  };
  const Case cases[] = {
      {"offers of new syncs", true, true},
      {"plain reports naming new folders of an offer", false, false},
  };
  constexpr int kRounds = 3;
  int n = 90000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int known = n++;
    const int joined = n++;
    const int its_folder = n;
    const int known_id = StoreDeviceIntoDatabase(OfferOfFolders(known, joined, 1, &n, "d"),
                                                 "10.0.90.1", false, false, true);
    ASSERT_GT(known_id, 0);
    std::unique_ptr<Sync> taken = Sync::GetByUuid(Uuid(joined));
    ASSERT_NE(nullptr, taken);
    ASSERT_GT(InsertTreeRow(Uuid(n++), taken->id(), kMe, dir_.path()), 0);
    ASSERT_TRUE(IsKnownDevice(known_id));
    // A new contact's offer, and the offer the plain reports name, listed first.
    const int contact_sync = n++;
    ASSERT_GT(StoreDeviceIntoDatabase(OfferOfFolders(n++, contact_sync, 2, &n, "e"), "10.0.90.2",
                                      false, false, true),
              0);
    const int offered = n++;
    ASSERT_GT(StoreDeviceIntoDatabase(OfferOfFolders(known, offered, 1, &n, "o"), "10.0.90.1",
                                      false, false, true),
              0);
    for (int r = 0; r < kRounds; ++r) {
      MsgDevice report = OfferOfFolders(known, c.new_sync_each ? n++ : offered,
                                        kMaxSyncFoldersOfOthers - 1, &n, "many");
      ASSERT_GT(StoreDeviceIntoDatabase(report, "10.0.90.1", false, false, c.from_share), 0);
    }
    EXPECT_LE(FoldersInSyncsWithoutMine(), kMaxStrangerOfferFolders);
    EXPECT_NE(nullptr, Tree::GetByUuid(Uuid(its_folder)));
    EXPECT_NE(nullptr, Sync::GetByUuid(Uuid(joined)));
    EXPECT_EQ(2, FoldersOf(Uuid(contact_sync))) << "the known device pushed out another's offer";
    for (int32_t id : QueryIdsOfOffers()) DropSync(id);
  }
}

// The statements run on the main database while a test traces it, as SQLite saw them.
std::mutex traced_mutex;
std::set<std::string>* traced = nullptr;  // guarded by traced_mutex

int TraceMainStatement(unsigned, void*, void* statement, void* sql) {
  sqlite3* db = sqlite3_db_handle(static_cast<sqlite3_stmt*>(statement));
  const char* file = sqlite3_db_filename(db, "main");
  const std::string path = file != nullptr ? file : "";
  if (path.size() < 10 || path.compare(path.size() - 10, 10, "Quorvel.db") != 0) return 0;
  std::lock_guard<std::mutex> lock(traced_mutex);
  if (traced != nullptr) traced->insert(static_cast<const char*>(sql));
  return 0;
}

int TraceEachConnection(sqlite3* db, char**, const sqlite3_api_routines*) {
  (void)sqlite3_trace_v2(db, SQLITE_TRACE_STMT, TraceMainStatement, nullptr);
  return SQLITE_OK;
}

// The steps of a query plan that walk a subquery again for each row of the query.
std::vector<std::string> StepsPerRow(sqlite3* db, const std::string& sql) {
  std::vector<std::string> found;
  sqlite3_stmt* plan = nullptr;
  if (sqlite3_prepare_v2(db, ("EXPLAIN QUERY PLAN " + sql).c_str(), -1, &plan, nullptr) !=
      SQLITE_OK) {
    found.push_back(std::string("cannot plan: ") + sqlite3_errmsg(db));
    return found;
  }
  while (sqlite3_step(plan) == SQLITE_ROW) {
    const std::string step = reinterpret_cast<const char*>(sqlite3_column_text(plan, 3));
    if (step.find("CORRELATED") != std::string::npos) found.push_back(step);
  }
  sqlite3_finalize(plan);
  return found;
}

// No statement that reads the table Tree, at the start or as reports and offers are merged and
// this device's own report is made, walks a subquery once per row: on a store holding thousands
// of offered folders that costs their square (a start of tens of seconds). Every statement the
// main database runs meanwhile is traced and its plan read.
TEST_F(StoreDeviceTest, NoStatementOverTheTreeTableRunsASubqueryPerRow) {
  int n = 110000;
  // A known device's sync this device keeps a folder in, with this device's folder and its rows.
  const int known = n++;
  const int joined = n++;
  const int known_id = StoreDeviceIntoDatabase(OfferOfFolders(known, joined, 3, &n, "d"),
                                               "10.0.110.1", false, false, true);
  ASSERT_GT(known_id, 0);
  std::unique_ptr<Sync> taken = Sync::GetByUuid(Uuid(joined));
  ASSERT_NE(nullptr, taken);
  const int local = n++;
  ASSERT_EQ(ERR_OK, OpenTreeDatabase(Config::database_dir(), Uuid(local)));
  ASSERT_GT(InsertTreeRow(Uuid(local), taken->id(), kMe, dir_.path()), 0);
  ASSERT_TRUE(test::WriteFileRow(Uuid(local), "/file"));
  // Offers of a stranger and of the known device.
  const int stranger = n++;
  const int stranger_sync = n++;
  const int known_offer = n++;
  ASSERT_GT(StoreDeviceIntoDatabase(OfferOfFolders(stranger, stranger_sync, 50, &n, "s"), nullptr,
                                    false, false, true),
            0);
  ASSERT_GT(StoreDeviceIntoDatabase(OfferOfFolders(known, known_offer, 50, &n, "o"), "10.0.110.1",
                                    false, false, true),
            0);

  std::set<std::string> statements;
  {
    std::lock_guard<std::mutex> lock(traced_mutex);
    traced = &statements;
  }
  using EntryPoint = void (*)();
  ASSERT_EQ(SQLITE_OK, sqlite3_auto_extension(reinterpret_cast<EntryPoint>(TraceEachConnection)));
  ShutdownContentFramework();
  ASSERT_EQ(ERR_OK, StartupContentFramework(Config::database_dir()));
  EXPECT_EQ(ERR_OK, GetMaxUsnFromContent());
  const int other = n++;
  const int other_sync = n++;
  ASSERT_GT(StoreDeviceIntoDatabase(OfferOfFolders(other, other_sync, 20, &n, "t"), "10.0.110.2",
                                    false, false, true),
            0);
  MsgDevice report = OfferOfFolders(known, joined, 4, &n, "d");
  ASSERT_GT(StoreDeviceIntoDatabase(report, "10.0.110.1", false, false, false), 0);
  KeepTreeDatabasesOfJoinedSyncs();
  (void)AnnouncedSharedSyncUuids();
  EXPECT_TRUE(IsKnownDevice(known_id));
  ForgetAddressesIfNothingShared(known_id);
  MsgDevice mine;
  SetMsgDeviceForMyDevice(&mine);
  (void)sqlite3_cancel_auto_extension(reinterpret_cast<EntryPoint>(TraceEachConnection));
  ShutdownContentFramework();
  ASSERT_EQ(ERR_OK, StartupContentFramework(Config::database_dir()));
  {
    std::lock_guard<std::mutex> lock(traced_mutex);
    traced = nullptr;
  }

  sqlite3* db = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open_v2((Config::database_dir() + "/Quorvel.db").c_str(), &db,
                                       SQLITE_OPEN_READONLY, nullptr));
  const std::regex over_trees("\\bTree\\b");
  int planned = 0;
  for (const std::string& sql : statements) {
    // Pragmas the provider runs come as comments; they plan nothing.
    if (sql.rfind("--", 0) == 0 || !std::regex_search(sql, over_trees)) continue;
    ++planned;
    for (const std::string& step : StepsPerRow(db, sql)) ADD_FAILURE() << step << "\nin " << sql;
  }
  sqlite3_close(db);
  EXPECT_GT(planned, 10);
}

// A sync first seen from this account's device is taken with full permission and the saved value
// 5; its unknown creator is learnt offline. From a share the reported permission counts; a plain
// stranger adds nothing.
TEST_F(StoreDeviceTest, SyncInsertDependsOnWhoReports) {
  MsgDevice mine = Report(20);
  MsgSync* s = AddSync(&mine, 1, ST_NORMAL, true, SP_RDONLY);
  *s->mutable_creator() = Report(30, "creator");
  AddTree(s, 40, "/r");
  int peer = StoreDeviceIntoDatabase(mine, nullptr, true, false, false);
  ASSERT_GT(peer, 0);
  std::unique_ptr<Device> creator = DeviceByUuid(30);
  ASSERT_NE(nullptr, creator);
  EXPECT_FALSE(creator->online());
  std::unique_ptr<Sync> sync = Sync::GetByUuid(Uuid(1));
  ASSERT_NE(nullptr, sync);
  EXPECT_EQ(creator->id(), sync->device_id());
  EXPECT_EQ(TableSync::PERM_RDWR, sync->permission());
  EXPECT_EQ(TableSync::PERM_TOKEN_DIFF, sync->restore_share_perm());
  EXPECT_EQ(peer, TreeInt(40, TableTree::COLUMN_DEVICE_ID));

  struct Case {
    const char* name;
    bool from_share;
    int perm;
    int creator;     // the device named as the sync's creator: 0 the sender, -1 none
    int32_t stored;  // -99: not inserted
  };
  const Case cases[] = {
      {"share with perm", true, SP_WRONLY, 0, TableSync::PERM_WRONLY},
      {"share without perm", true, -1, 0, -99},
      {"share of a disconnected sync", true, SP_DISCONNECT, 0, -99},
      {"share of a sync without creator", true, SP_RDWR, -1, -99},
      {"share of another device's sync", true, SP_RDWR, 30, -99},
      {"share of this device's sync", true, SP_RDWR, 1000, -99},
      {"plain stranger", false, SP_RDWR, 0, -99},
  };
  int n = 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MsgDevice stranger = Report(21);
    AddOffer(&stranger, n, c.perm, c.creator);
    EXPECT_GT(StoreDeviceIntoDatabase(stranger, nullptr, false, false, c.from_share), 0);
    std::unique_ptr<Sync> shared = Sync::GetByUuid(Uuid(n));
    EXPECT_EQ(c.stored, shared ? shared->permission() : -99);
    ++n;
  }
}

class SharedSyncTest : public StoreDeviceTest {
 protected:
  void SetUp() override {
    StoreDeviceTest::SetUp();
    InsertDevice(kCreator, Uuid(kCreator), "creator", true, false);
    InsertAddress(kCreator, kCreatorIp);
    // Another device of this account: it takes part in every sync this device takes part in.
    InsertDevice(kOther, Uuid(kOther), "other", true, true);
    sync_ = InsertSync(Uuid(1), TableSync::TYPE_SHARED, TableSync::STATUS_NORMAL, kCreator,
                       TableSync::PERM_RDONLY);
    InsertTreeRow(Uuid(40), sync_, kCreator, "/creator");
    InsertTreeRow(Uuid(41), sync_, kMe, dir_.path());
  }

  MsgDevice CreatorReport(int perm, bool normal = true, const std::string& root = "/creator") {
    MsgDevice report = Report(kCreator, "creator");
    MsgSync* sync = AddSync(&report, 1, ST_SHARED, normal, perm, "s-0000");
    AddTree(sync, 40, root);
    return report;
  }

  static constexpr int kCreator = 6;
  static constexpr int kOther = 7;
  static constexpr const char* kCreatorIp = "10.0.0.6";
  int sync_ = 0;
};

TEST_F(SharedSyncTest, NameAndPermissionFollowOnlyTheCreator) {
  MsgDevice other = Report(kOther, "other");
  MsgSync* s = AddSync(&other, 1, ST_SHARED, true, SP_RDWR, "renamed");
  *s->mutable_creator() = Report(kCreator, "creator");
  ASSERT_EQ(kOther, StoreDeviceIntoDatabase(other, nullptr, true, false, false));
  EXPECT_EQ(TableSync::PERM_RDONLY, SyncInt(sync_, TableSync::COLUMN_PERM));
  EXPECT_EQ("s-0000", Sync::GetByUuid(Uuid(1))->name());

  // This account's devices pass on that the creator deleted the sync.
  other.mutable_syncs(0)->set_perm(SP_CREATOR_DELETE);
  ASSERT_EQ(kOther, StoreDeviceIntoDatabase(other, nullptr, true, false, false));
  EXPECT_EQ(TableSync::PERM_CREATOR_DELETE, SyncInt(sync_, TableSync::COLUMN_PERM));
  EXPECT_EQ(TableTree::STATUS_REMOVE, TreeInt(40, TableTree::COLUMN_STATUS));
  EXPECT_EQ(TableTree::STATUS_REMOVE, TreeInt(41, TableTree::COLUMN_STATUS));
}

TEST_F(SharedSyncTest, CreatorDisconnectsAndReconnects) {
  ASSERT_EQ(kCreator,
            StoreDeviceIntoDatabase(CreatorReport(SP_DISCONNECT), kCreatorIp, false, false, false));
  EXPECT_EQ(TableSync::PERM_DISCONNECT, SyncInt(sync_, TableSync::COLUMN_PERM));
  EXPECT_EQ(TableTree::STATUS_REMOVE, TreeInt(40, TableTree::COLUMN_STATUS));
  EXPECT_EQ(TableTree::STATUS_REMOVE, TreeInt(41, TableTree::COLUMN_STATUS));

  // While disconnected a tree change is dropped.
  ASSERT_EQ(kCreator, StoreDeviceIntoDatabase(CreatorReport(SP_DISCONNECT, true, "/moved"),
                                              kCreatorIp, false, false, false));
  EXPECT_EQ("/creator", TreeRoot(40));

  ASSERT_EQ(kCreator, StoreDeviceIntoDatabase(CreatorReport(SP_RDWR, true, "/moved"), kCreatorIp,
                                              false, false, false));
  EXPECT_EQ(TableSync::PERM_RDWR, SyncInt(sync_, TableSync::COLUMN_PERM));
  EXPECT_EQ("/moved", TreeRoot(40));
  EXPECT_EQ(TableTree::STATUS_NORMAL, TreeInt(40, TableTree::COLUMN_STATUS));
}

// From read-only, read-write asks once for a refresh of the sync's trees; read-only again changes
// nothing.
TEST_F(SharedSyncTest, LeavingReadOnlyRefreshesTheTrees) {
  RefreshEndpoint refreshes;
  ASSERT_EQ(kCreator,
            StoreDeviceIntoDatabase(CreatorReport(SP_RDONLY), kCreatorIp, false, false, false));
  EXPECT_EQ(TableSync::PERM_RDONLY, SyncInt(sync_, TableSync::COLUMN_PERM));
  EXPECT_EQ(0, refreshes.Count(200));

  ASSERT_EQ(kCreator,
            StoreDeviceIntoDatabase(CreatorReport(SP_RDWR), kCreatorIp, false, false, false));
  EXPECT_EQ(TableSync::PERM_RDWR, SyncInt(sync_, TableSync::COLUMN_PERM));
  EXPECT_EQ(2, refreshes.Count(500));  // one per normal tree of the sync
}

TEST_F(SharedSyncTest, FrozenSyncDropsTreeChangesButTakesNewTrees) {
  for (int perm :
       {TableSync::PERM_CREATOR_DELETE, TableSync::PERM_TOKEN_DIFF, TableSync::PERM_DISCONNECT}) {
    SCOPED_TRACE(perm);
    ContentValues v;
    v.Put(TableSync::COLUMN_PERM, static_cast<int32_t>(perm));
    ASSERT_EQ(
        1, GetContentResolver()->Update(TableSync::URI, v, "%s = %d", TableSync::COLUMN_ID, sync_));
    MsgDevice report = Report(kOther, "other");
    MsgSync* s = AddSync(&report, 1, ST_SHARED, true, SP_RDWR, "s-0000");
    InsertTreeRow(Uuid(50 + perm), sync_, kOther, "/before");
    AddTree(s, 50 + perm, "/after");
    AddTree(s, 60 + perm, "/new");
    ASSERT_EQ(kOther, StoreDeviceIntoDatabase(report, nullptr, true, false, false));
    EXPECT_EQ("/before", TreeRoot(50 + perm));
    EXPECT_EQ("/new", TreeRoot(60 + perm));
  }
}

// A device changes only its own trees: another device's tree and this device's trees stay, and a
// placeholder slot is claimed by whoever holds the tree.
TEST_F(SharedSyncTest, OnlyTheOwnerChangesATree) {
  ContentValues v;
  v.Put(TableSync::COLUMN_PERM, TableSync::PERM_RDWR);
  ASSERT_EQ(
      1, GetContentResolver()->Update(TableSync::URI, v, "%s = %d", TableSync::COLUMN_ID, sync_));
  InsertTreeRow(Uuid(42), sync_, kMe, "", TableTree::STATUS_VCLOCK);

  MsgDevice report = Report(kOther, "other");
  MsgSync* s = AddSync(&report, 1, ST_SHARED, true, SP_RDWR, "s-0000");
  AddTree(s, 40, "/hijacked", false);  // the creator's tree
  AddTree(s, 41, "/hijacked", false);  // this device's tree
  AddTree(s, 42, "/claimed");          // a placeholder
  ASSERT_EQ(kOther, StoreDeviceIntoDatabase(report, nullptr, true, false, false));

  EXPECT_EQ("/creator", TreeRoot(40));
  EXPECT_EQ(kCreator, TreeInt(40, TableTree::COLUMN_DEVICE_ID));
  EXPECT_EQ(TableTree::STATUS_NORMAL, TreeInt(40, TableTree::COLUMN_STATUS));
  EXPECT_EQ(dir_.path(), TreeRoot(41));
  EXPECT_EQ(TableTree::STATUS_NORMAL, TreeInt(41, TableTree::COLUMN_STATUS));
  EXPECT_TRUE(log_.Has(1, "For Local tree, the only handle is remove backup target"));
  EXPECT_EQ("/claimed", TreeRoot(42));
  EXPECT_EQ(kOther, TreeInt(42, TableTree::COLUMN_DEVICE_ID));
  EXPECT_EQ(TableTree::STATUS_NORMAL, TreeInt(42, TableTree::COLUMN_STATUS));
}

// A report changes a sync created elsewhere only when its sender takes part in it (its creator,
// or a device of this account passing on what the creator said) and comes from an address
// recorded for it: a stranger that learnt the sync's uuid cuts no folder out of it, and a claim
// of the creator's uuid from no address of the creator's changes nothing where this device keeps
// a folder.
TEST_F(StoreDeviceTest, OnlyDevicesTakingPartInASyncChangeIt) {
  constexpr int kCreator = 6;             // recorded at 10.0.0.6
  constexpr int kAddresslessCreator = 7;  // no address recorded
  constexpr int kMine = 8;
  InsertDevice(kCreator, Uuid(kCreator), "creator", true, false);
  InsertAddress(kCreator, "10.0.0.6");
  InsertDevice(kAddresslessCreator, Uuid(kAddresslessCreator), "creator", true, false);
  InsertDevice(kMine, Uuid(kMine), "mine", true, true);

  struct Case {
    const char* name;
    int creator;  // of the sync
    int sender;
    const char* ip;
    bool is_mine;
    bool from_share;
    bool normal;  // as reported; false: the sync is reported removed
    int perm;     // reported
    bool changes;
  };
  const Case cases[] = {
      {"a stranger's offer naming it deleted", kCreator, 20, nullptr, false, true, true,
       SP_CREATOR_DELETE, false},
      {"a stranger's answer from its own address", kCreator, 21, "10.0.0.21", false, false, true,
       SP_CREATOR_DELETE, false},
      {"a stranger reporting it removed", kCreator, 22, "10.0.0.22", false, false, false, SP_RDWR,
       false},
      {"the creator's uuid from no address of it", kAddresslessCreator, kAddresslessCreator,
       nullptr, false, false, false, SP_RDWR, false},
      {"the creator from its address", kCreator, kCreator, "10.0.0.6", false, false, false, SP_RDWR,
       true},
      {"this account's device passing on the creator's word", kCreator, kMine, nullptr, true, false,
       true, SP_CREATOR_DELETE, true},
  };
  int n = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int sync = InsertSync(Uuid(n), TableSync::TYPE_SHARED, TableSync::STATUS_NORMAL,
                                c.creator, TableSync::PERM_RDWR);
    InsertTreeRow(Uuid(n + 1), sync, c.creator, "/creator");
    InsertTreeRow(Uuid(n + 2), sync, kMe, dir_.path());
    MsgDevice report = Report(c.sender, "sender");
    MsgSync* s = AddSync(&report, n, ST_SHARED, c.normal, c.perm);
    AddTree(s, n + 3, "/sender");
    EXPECT_GT(StoreDeviceIntoDatabase(report, c.ip, c.is_mine, false, c.from_share), -2);
    EXPECT_EQ(c.changes ? TableSync::PERM_CREATOR_DELETE : TableSync::PERM_RDWR,
              SyncInt(sync, TableSync::COLUMN_PERM));
    EXPECT_EQ(c.changes ? TableTree::STATUS_REMOVE : TableTree::STATUS_NORMAL,
              TreeInt(n + 2, TableTree::COLUMN_STATUS));
    if (!c.changes) {
      EXPECT_EQ(TableTree::STATUS_NORMAL, TreeInt(n + 1, TableTree::COLUMN_STATUS));
      EXPECT_EQ(-99, TreeInt(n + 3, TableTree::COLUMN_STATUS)) << "a folder joined the sync";
    }
    n += 10;
  }
}

// A sync the user left or removed comes back only when the user takes it up: an offer in its
// creator's name, from the creator's address or from none, lists it among the offers again (its
// folders taken as any offer's, nothing of this device's in it) under the name the user knew, as
// it leaves an offer never taken up under the name it was listed with. A plain report from no
// address of the creator's changes nothing.
TEST_F(StoreDeviceTest, ALeftOrRemovedSyncOfferedAgainIsKeptAsAnOfferOnly) {
  constexpr int kCreator = 7;
  constexpr const char* kCreatorIp = "10.0.0.7";
  InsertDevice(kCreator, Uuid(kCreator), "creator", true, false);
  struct Case {
    const char* name;
    int status;
    int perm;
    const char* ip;  // the address the report comes from (kCreatorIp is recorded for it)
    bool offer;      // a share, not a plain report
    bool listed;     // the report's folders are taken and the sync stands as an offer
  };
  const Case cases[] = {
      {"an offer not taken up, from no address", TableSync::STATUS_NORMAL, TableSync::PERM_RDWR,
       nullptr, true, true},
      {"an offer not taken up, from the creator's address", TableSync::STATUS_NORMAL,
       TableSync::PERM_RDWR, kCreatorIp, true, true},
      {"a sync the user left, offered from no address", TableSync::STATUS_NORMAL,
       TableSync::PERM_DISCONNECT, nullptr, true, true},
      {"a sync the user removed, offered from no address", TableSync::STATUS_REMOVE,
       TableSync::PERM_RDWR, nullptr, true, true},
      {"a sync the user left, offered from the creator's address", TableSync::STATUS_NORMAL,
       TableSync::PERM_DISCONNECT, kCreatorIp, true, true},
      {"a sync the user removed, offered from the creator's address", TableSync::STATUS_REMOVE,
       TableSync::PERM_RDWR, kCreatorIp, true, true},
      {"a sync the user left, plainly reported from no address", TableSync::STATUS_NORMAL,
       TableSync::PERM_DISCONNECT, nullptr, false, false},
      {"a sync the user removed, plainly reported from no address", TableSync::STATUS_REMOVE,
       TableSync::PERM_RDWR, nullptr, false, false},
  };
  int n = 200;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)GetContentResolver()->Delete(TableDeviceIP::URI, nullptr);
    if (c.ip != nullptr) InsertAddress(kCreator, c.ip);
    const int sync = InsertSync(Uuid(n), TableSync::TYPE_SHARED, c.status, kCreator, c.perm);
    const std::string name = Sync::GetByUuid(Uuid(n))->name();
    // The folder this device kept in it before the user left or removed it.
    ASSERT_GT(InsertTreeRow(Uuid(n + 2), sync, kMe, dir_.path(), TableTree::STATUS_REMOVE), 0);
    MsgDevice offer = Report(kCreator, "creator");
    MsgSync* offered = AddOffer(&offer, n, SP_RDWR);
    offered->set_name("RENAMED-BY-X");
    AddTree(offered, n + 1, "/theirs");
    EXPECT_EQ(kCreator, StoreDeviceIntoDatabase(offer, c.ip, false, false, c.offer));
    EXPECT_EQ(c.listed, Tree::GetByUuid(Uuid(n + 1)) != nullptr);
    EXPECT_EQ(c.listed ? TableSync::STATUS_NORMAL : c.status,
              SyncInt(sync, TableSync::COLUMN_STATUS));
    // No offer renames it: the name stays the one the user knew.
    EXPECT_EQ(name, Sync::GetByUuid(Uuid(n))->name());
    // Nothing of this device's takes part again until the user adds a folder.
    EXPECT_EQ(TableTree::STATUS_REMOVE, TreeInt(n + 2, TableTree::COLUMN_STATUS));
    if (c.listed) {
      EXPECT_EQ(sync, GetContentResolver()->QueryInt32(TableSync::URI, TableSync::COLUMN_ID, -1,
                                                       "%s = %d AND %s", TableSync::COLUMN_ID, sync,
                                                       UntakenOfferCondition().c_str()))
          << "not listed as an offer never taken up";
    }
    n += 10;
  }
}

// A device of another account reaches a sync created here only through an active share: its
// trees are taken while the share holds, and when it reports the sync removed its share and its
// trees go while this device's stay.
TEST_F(StoreDeviceTest, StrangerReachesASyncCreatedHereOnlyThroughItsShare) {
  constexpr int kStranger = 8;
  InsertDevice(kStranger, Uuid(kStranger), "stranger", true, false);
  InsertAddress(kStranger, "10.0.0.8");
  int sync = InsertSync(Uuid(1), TableSync::TYPE_SHARED, TableSync::STATUS_NORMAL, kMe,
                        TableSync::PERM_RDWR);
  InsertTreeRow(Uuid(41), sync, kMe, dir_.path());

  struct Case {
    const char* name;
    int share;  // -1: none
    bool taken;
  };
  const Case cases[] = {
      {"no share", -1, false},
      {"disconnected share", TableSync::PERM_DISCONNECT, false},
      {"read-write share", TableSync::PERM_RDWR, true},
  };
  int n = 50;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.share != -1) SetSharePerm(kStranger, sync, c.share);
    MsgDevice report = Report(kStranger, "stranger");
    AddTree(AddSync(&report, 1, ST_SHARED, true, SP_RDWR), n, "/theirs");
    ASSERT_EQ(kStranger, StoreDeviceIntoDatabase(report, "10.0.0.8", false, false, false));
    EXPECT_EQ(c.taken, Tree::GetByUuid(Uuid(n)) != nullptr);
    ++n;
  }

  MsgDevice leaving = Report(kStranger, "stranger");
  AddTree(AddSync(&leaving, 1, ST_SHARED, false, SP_RDWR), n - 1, "/theirs");
  ASSERT_EQ(kStranger, StoreDeviceIntoDatabase(leaving, "10.0.0.8", false, false, false));
  int perm = 0;
  EXPECT_EQ(ERR_SHARESYNC_NOENT, GetShareSyncPerm(kStranger, sync, &perm));
  EXPECT_EQ(TableTree::STATUS_REMOVE, TreeInt(n - 1, TableTree::COLUMN_STATUS));
  EXPECT_EQ(TableTree::STATUS_NORMAL, TreeInt(41, TableTree::COLUMN_STATUS));
  EXPECT_EQ(TableSync::STATUS_NORMAL, SyncInt(sync, TableSync::COLUMN_STATUS));
}

// The creator's trees of a backup are its sources, anybody else's its destinations; a timed mode
// reported without a time is stored with -1, and only the source's holder sets modes here.
TEST_F(StoreDeviceTest, BackupTreeKindsAndModes) {
  constexpr int kSource = 5;
  constexpr int kOtherMine = 9;
  InsertDevice(kSource, Uuid(kSource), "source", true, true);
  InsertDevice(kOtherMine, Uuid(kOtherMine), "other", true, true);
  int backup = InsertSync(Uuid(1), TableSync::TYPE_BACKUP, TableSync::STATUS_NORMAL, kSource,
                          TableSync::PERM_RDWR);
  int src = InsertTreeRow(Uuid(40), backup, kSource, "/src", TableTree::STATUS_NORMAL,
                          TableTree::BACKUP_SRC);
  int dst = InsertTreeRow(Uuid(41), backup, kMe, dir_.path(), TableTree::STATUS_NORMAL,
                          TableTree::BACKUP_DST);

  MsgDevice other = Report(kOtherMine, "other");
  MsgSync* o = AddSync(&other, 1, ST_BACKUP, true);
  AddTree(o, 51, "/other-dst");
  MsgBackupSyncMode* forged = o->add_sync_mode();
  forged->set_uuid(Uuid(41));
  forged->set_mode(SM_AUTO);
  ASSERT_EQ(kOtherMine, StoreDeviceIntoDatabase(other, nullptr, true, false, false));
  EXPECT_EQ(TableTree::BACKUP_DST, TreeInt(51, TableTree::COLUMN_BACKUP_TYPE));
  int mode = -1;
  GetSyncMode(dst, TableTree::BACKUP_DST, src, &mode, nullptr);
  EXPECT_EQ(SYNC_MODE_MANUAL, mode);

  MsgDevice source = Report(kSource, "source");
  MsgSync* s = AddSync(&source, 1, ST_BACKUP, true);
  AddTree(s, 40, "/src");
  AddTree(s, 50, "/src-2");
  MsgBackupSyncMode* timed = s->add_sync_mode();
  timed->set_uuid(Uuid(41));
  timed->set_mode(SM_TIMER);
  ASSERT_EQ(kSource, StoreDeviceIntoDatabase(source, nullptr, true, false, false));
  EXPECT_EQ(TableTree::BACKUP_SRC, TreeInt(50, TableTree::COLUMN_BACKUP_TYPE));
  EXPECT_EQ(SYNC_MODE_TIMER, GetContentResolver()->QueryInt32(
                                 TableSyncMode::URI, TableSyncMode::COLUMN_SYNC_MODE, -99,
                                 "%s = %d AND %s = %d", TableSyncMode::COLUMN_LOCAL_TREE_ID, dst,
                                 TableSyncMode::COLUMN_REMOTE_TREE_ID, src));
  EXPECT_EQ(
      -1, GetContentResolver()->QueryInt32(
              TableSyncMode::URI, TableSyncMode::COLUMN_SYNC_TIME, -99, "%s = %d AND %s = %d",
              TableSyncMode::COLUMN_LOCAL_TREE_ID, dst, TableSyncMode::COLUMN_REMOTE_TREE_ID, src));
}

// A backup created here is this account's alone: a device of another account cannot remove it;
// one of this account's devices can, and the backup's local trees go with it.
TEST_F(StoreDeviceTest, OnlyThisAccountRemovesABackupCreatedHere) {
  InsertDevice(5, Uuid(5), "mine", true, true);
  InsertDevice(8, Uuid(8), "stranger", true, false);
  int backup = InsertSync(Uuid(1), TableSync::TYPE_BACKUP, TableSync::STATUS_NORMAL, kMe,
                          TableSync::PERM_RDWR);
  InsertTreeRow(Uuid(41), backup, kMe, dir_.path(), TableTree::STATUS_NORMAL,
                TableTree::BACKUP_SRC);
  for (int peer : {8, 5}) {
    SCOPED_TRACE(peer);
    MsgDevice report = Report(peer);
    AddSync(&report, 1, ST_BACKUP, false);
    ASSERT_EQ(peer, StoreDeviceIntoDatabase(report, nullptr, peer == 5, false, false));
    const bool removed = peer == 5;
    EXPECT_EQ(removed ? TableSync::STATUS_REMOVE : TableSync::STATUS_NORMAL,
              SyncInt(backup, TableSync::COLUMN_STATUS));
    EXPECT_EQ(removed ? TableTree::STATUS_REMOVE : TableTree::STATUS_NORMAL,
              TreeInt(41, TableTree::COLUMN_STATUS));
  }
}

// An account change suspends a sync taken from a demoted device (permission 5, remote trees
// removed, local trees disabled); the next report of its creator as one of this account's
// devices restores it.
TEST_F(StoreDeviceTest, TokenChangeSuspendsAndTheCreatorRestores) {
  constexpr int kPeer = 5;
  InsertDevice(kPeer, Uuid(kPeer), "peer", true, true);
  MsgDevice report = Report(kPeer, "peer");
  MsgSync* s = AddSync(&report, 1, ST_NORMAL, true, SP_RDWR, "s-0000");
  *s->mutable_creator() = Report(kPeer, "peer");
  AddTree(s, 40, "/theirs");
  ASSERT_EQ(kPeer, StoreDeviceIntoDatabase(report, nullptr, true, false, false));
  std::unique_ptr<Sync> sync = Sync::GetByUuid(Uuid(1));
  ASSERT_NE(nullptr, sync);
  const int sync_id = sync->id();
  InsertTreeRow(Uuid(41), sync_id, kMe, dir_.path());

  TokenChangeToDiff("device_id = 5", "id = 5");
  EXPECT_EQ(TableSync::PERM_TOKEN_DIFF, SyncInt(sync_id, TableSync::COLUMN_PERM));
  EXPECT_EQ(-1, SyncInt(sync_id, TableSync::COLUMN_RESTORE_SHARE_PERM));
  EXPECT_EQ(TableTree::STATUS_REMOVE, TreeInt(40, TableTree::COLUMN_STATUS));
  EXPECT_EQ(TableTree::STATUS_NORMAL, TreeInt(41, TableTree::COLUMN_STATUS));
  EXPECT_EQ(0, TreeInt(41, TableTree::COLUMN_IS_ENABLED));
  EXPECT_EQ(0, DeviceInt(kPeer, TableDevice::COLUMN_IS_MINE));
  EXPECT_EQ(TableDevice::STATUS_OFFLINE, DeviceInt(kPeer, TableDevice::COLUMN_STATUS));

  // The tree watcher drops a removed tree's database; none runs here.
  GetContentResolver()->DelProvider(TableFile::GenAuthority(Uuid(40)), true);

  ASSERT_EQ(kPeer, StoreDeviceIntoDatabase(report, nullptr, true, false, false));
  EXPECT_EQ(TableSync::PERM_RDWR, SyncInt(sync_id, TableSync::COLUMN_PERM));
  EXPECT_EQ(TableSync::PERM_TOKEN_DIFF, SyncInt(sync_id, TableSync::COLUMN_RESTORE_SHARE_PERM));
  EXPECT_EQ(1, TreeInt(41, TableTree::COLUMN_IS_ENABLED));
  EXPECT_EQ(TableTree::STATUS_NORMAL, TreeInt(40, TableTree::COLUMN_STATUS));
}

}  // namespace
}  // namespace qv
