/*
 * Checks the Device conversions and queries along two routes: code mappings that need no table
 * row, and rows that the ModelTest tests insert and read back as objects. Values expected for this
 * device come from Config and those for a peer from its row, so the tests set the two apart to
 * show which source was used. The last test drives the free functions that change device status
 * and silent-address times, then reads the columns through the content resolver, since Device has
 * no accessor for the address times.
 */
#include "core/store/models/device.h"

#include <gtest/gtest.h>

#include "core/foundation/account/config.h"
#include "core/store/content/content_resolver.h"
#include "core/store/content/table_device.h"
#include "core/store/content/table_device_ip.h"
#include "core/store/models/api_records.h"
#include "tests/support/model_test_env.h"

namespace qv {
namespace {

using test::ModelTest;
using test::Uuid;

// Each case is checked from the stored code to both other forms and back from the message type.
// There is no way back from the API code: stored 1 and 2 both give 4, so Mac and Linux cannot be
// told apart there.
TEST(DeviceTypeTest, StoredMessageAndApiCodes) {
  struct Case {
    int32_t stored;
    MsgDeviceType msg;
    int32_t api;
  } const cases[] = {
      {Device::kTypeMac, DT_MAC, 4},         {Device::kTypeLinux, DT_LINUX, 4},
      {Device::kTypeWindows, DT_WINDOWS, 3}, {Device::kTypeAndroid, DT_ANDROID, 1},
      {Device::kTypeIos, DT_IOS, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    EXPECT_EQ(c.msg, Device::StoredTypeToMsgType(c.stored));
    EXPECT_EQ(c.stored, Device::MsgTypeToStoredType(c.msg));
    EXPECT_EQ(c.api, Device::StoredTypeToApiType(c.stored));
  }
  // Unknown codes fall to iOS in every direction.
  for (int unknown : {0, 6, -1, 99}) {
    // 0 and 6 sit just outside the stored range 1 to 5. The same number serves as a stored code
    // and as a message type, which MsgTypeToStoredType accepts because it takes a plain int.
    SCOPED_TRACE(unknown);
    EXPECT_EQ(DT_IOS, Device::StoredTypeToMsgType(unknown));
    EXPECT_EQ(Device::kTypeIos, Device::MsgTypeToStoredType(unknown));
    EXPECT_EQ(2, Device::StoredTypeToApiType(unknown));
  }
}

// Holds only on a Linux build, where stored code 2 goes out as DT_LINUX in the message and as 4 in
// DeviceInfo.
TEST(DeviceTypeTest, ThisDeviceIsLinux) {
  EXPECT_EQ(Device::kTypeLinux, Device::OwnStoredType());
  // Config is shared static state, so it is reset before ParseFromConfig reads it; otherwise
  // values set by an earlier test could show up here.
  Config::ResetToDefaults();
  Device self;
  self.ParseFromConfig(0);
  MsgDevice msg;
  self.ToMsgDevice(&msg);
  EXPECT_EQ(DT_LINUX, msg.type());
  EXPECT_FALSE(msg.has_backup_root());
  DeviceInfo info;
  self.ToDeviceInfo(&info);
  EXPECT_EQ(4, info.device_type);
}

TEST_F(ModelTest, LocalDeviceComesFromConfigButIsMineFromTheTable) {
  Config::set_device_uuid(Uuid(1));
  Config::set_device_name("from-config");
  Config::set_route_port(2000);
  Config::set_data_port(2001);
  // A row 0 that disagrees with Config in every field.
  InsertDevice(0, Uuid(2), "from-table", /*online=*/false, /*is_mine=*/false, 4);

  // Row 0 is stored offline, yet the second query must return an object too: the status filter
  // does not apply to id 0.
  std::unique_ptr<Device> devices[] = {Device::GetById(0), Device::GetByIdWhereStatusOnline(0)};
  for (const auto& device : devices) {
    ASSERT_TRUE(device);
    EXPECT_EQ(0, device->id());
    EXPECT_EQ(Uuid(1), device->uuid());
    EXPECT_EQ("from-config", device->name());
    EXPECT_EQ(2000, device->route_port());
    EXPECT_EQ(2001, device->data_port());
    // The row holds type 4 (Android), so Linux here can only come from the platform's own code.
    EXPECT_EQ(Device::kTypeLinux, device->type());
    EXPECT_TRUE(device->is_mine());
    EXPECT_TRUE(device->online());
    EXPECT_EQ(Config::version(), device->version());
  }
  // The object above says is_mine, but IsMyDevice reads the column, where the row holds false.
  EXPECT_FALSE(Device::IsMyDevice(0));
  EXPECT_FALSE(Device::IsMyDevice(42));  // no row
}

TEST_F(ModelTest, PeerDeviceRowsAndOnlineFilter) {
  InsertDevice(3, Uuid(3), "peer", /*online=*/false, /*is_mine=*/true, 4);
  std::unique_ptr<Device> peer = Device::GetById(3);
  ASSERT_TRUE(peer);
  EXPECT_EQ("peer", peer->name());
  EXPECT_EQ(Device::kTypeAndroid, peer->type());
  EXPECT_FALSE(peer->online());
  EXPECT_EQ("", peer->backup_dst_root());  // NULL column
  EXPECT_TRUE(Device::IsMyDevice(3));
  // The same id that GetById just found gives null here, because its row is offline.
  EXPECT_FALSE(Device::GetByIdWhereStatusOnline(3));

  DeviceInfo info;
  peer->ToDeviceInfo(&info);
  EXPECT_EQ(3, info.device_id);
  EXPECT_EQ("peer", info.device_name);
  // Stored type 4 becomes API code 1; the two numberings differ, so the stored code must not be
  // copied across.
  EXPECT_EQ(1, info.device_type);
  EXPECT_TRUE(info.is_mine);
  EXPECT_FALSE(info.is_online);
  EXPECT_FALSE(info.is_backup);
  EXPECT_FALSE(info.is_shared);
}

TEST_F(ModelTest, HasChangedComparesOnlyWhatTheReportCarries) {
  InsertDevice(3, Uuid(3), "peer", true, true, Device::kTypeIos);
  ContentValues v;
  v.Put(TableDevice::COLUMN_VERSION, static_cast<int32_t>(12));
  v.Put(TableDevice::COLUMN_BACKUP_DST_ROOT, "/b");
  // Expecting exactly one updated row proves that version 12 and root "/b" are in place before the
  // comparisons rely on them.
  ASSERT_EQ(1, GetContentResolver()->Update(TableDevice::URI, v, "id = 3"));
  std::unique_ptr<Device> stored = Device::GetById(3);
  ASSERT_TRUE(stored);

  // Builds a report equal to the row in each field that must be present. The ports have to match
  // those InsertDevice stores, or the first case would already count as changed. Version and
  // backup root stay unset, so the row's 12 and "/b" must not count as a difference.
  auto same = [] {
    MsgDevice m;
    m.set_uuid(Uuid(3));
    m.set_name("peer");
    m.set_type(DT_IOS);
    m.set_route_port(9527);
    m.set_data_port(9525);
    return m;
  };
  // Each case alters one field of a fresh report, so a result can be blamed on that field alone.
  // "Peer" against "peer" also fixes that names compare with case, and the optional fields appear
  // once equal and once different.
  struct Case {
    const char* what;
    void (*change)(MsgDevice*);
    bool changed;
  } const cases[] = {
      {"nothing; version and backup root absent", [](MsgDevice*) {}, false},
      {"name", [](MsgDevice* m) { m->set_name("Peer"); }, true},
      {"type", [](MsgDevice* m) { m->set_type(DT_MAC); }, true},
      {"route port", [](MsgDevice* m) { m->set_route_port(1); }, true},
      {"data port", [](MsgDevice* m) { m->set_data_port(1); }, true},
      {"same version", [](MsgDevice* m) { m->set_version(12); }, false},
      {"other version", [](MsgDevice* m) { m->set_version(13); }, true},
      {"same backup root", [](MsgDevice* m) { m->set_backup_root("/b"); }, false},
      {"other backup root", [](MsgDevice* m) { m->set_backup_root("/c"); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MsgDevice m = same();
    c.change(&m);
    EXPECT_EQ(c.changed, stored->HasChanged(m));
  }
}

TEST_F(ModelTest, StatusBookkeeping) {
  InsertDevice(0, Uuid(1), "self", true, true);
  InsertDevice(3, Uuid(3), "peer", true, true);
  IContentResolver* resolver = GetContentResolver();
  ContentValues ip;
  ip.Put(TableDeviceIP::COLUMN_DEVICE_ID, static_cast<int32_t>(3));
  ip.Put(TableDeviceIP::COLUMN_IP, "192.0.2.1");
  ip.Put(TableDeviceIP::COLUMN_IS_IPV6, false);
  ip.Put(TableDeviceIP::COLUMN_EARLIEST_NO_RESP_TIME, static_cast<int64_t>(-1));
  ASSERT_TRUE(resolver->InsertEx(TableDeviceIP::URI, ip, OP_ON_CONFLICT_NONE).ok);
  // Reads without a condition because the test inserts a single address. The -2 is a value never
  // stored here, so a missing row cannot pass for the -1 of an address that answered.
  auto no_resp = [&] {
    return resolver->QueryInt64(TableDeviceIP::URI, TableDeviceIP::COLUMN_EARLIEST_NO_RESP_TIME, -2,
                                nullptr);
  };

  // The first silent moment is kept, an answer clears it.
  UpdateEarliestNoRespTimeInDatabase("192.0.2.1", 100);
  // The address is already silent since 100, so 200 must not replace it; only after the -1 below
  // can a new time be recorded.
  UpdateEarliestNoRespTimeInDatabase("192.0.2.1", 200);
  EXPECT_EQ(100, no_resp());
  UpdateEarliestNoRespTimeInDatabase("192.0.2.1", -1);
  EXPECT_EQ(-1, no_resp());

  // Makes the address silent again, so that the -1 read after InitDeviceStatus is its doing and
  // not left over from the answer above.
  UpdateEarliestNoRespTimeInDatabase("192.0.2.1", 300);
  InitDeviceStatus();
  EXPECT_EQ(-1, no_resp());
  EXPECT_TRUE(Device::GetByIdWhereStatusOnline(0));
  // The query by id above is built from Config and would succeed whatever the row says, so the
  // status column of row 0 is read directly.
  EXPECT_EQ(TableDevice::STATUS_ONLINE,
            resolver->QueryInt32(TableDevice::URI, TableDevice::COLUMN_STATUS, -1, "id = 0"));
  EXPECT_EQ(TableDevice::STATUS_OFFLINE,
            resolver->QueryInt32(TableDevice::URI, TableDevice::COLUMN_STATUS, -1, "id = 3"));
}

}  // namespace
}  // namespace qv
