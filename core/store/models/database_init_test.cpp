/*
 * Tests the store reset and the save functions on the database of the ModelTest fixture. The tests
 * read rows directly as well as through Config, because the two can differ: a saved port is in the
 * database at once but not in Config. They cover saves before any reset, a reset repeated, a reset
 * with a tree present, and saves followed by a simulated restart that fills Config from the rows
 * again.
 */
#include "core/store/models/database_init.h"

#include <gtest/gtest.h>

#include <set>

#include "core/foundation/account/config.h"
#include "core/foundation/os/os_file.h"
#include "core/foundation/os/os_hostname.h"
#include "core/foundation/os/sha1.h"
#include "core/store/content/content_resolver.h"
#include "core/store/content/table_config.h"
#include "core/store/content/table_device.h"
#include "core/store/content/table_tree.h"
#include "core/store/models/device.h"
#include "core/store/models/sync.h"
#include "core/store/models/tree.h"
#include "core/store/sqlite/cursor.h"
#include "tests/support/model_test_env.h"

namespace qv {
namespace {

using test::ModelTest;

// Collects the ids of all device rows, unfiltered, so a comparison with an exact set also catches
// a row that should not be there.
std::set<int> DeviceIds() {
  static const char* const kColumns[] = {TableDevice::COLUMN_ID};
  std::set<int> ids;
  std::unique_ptr<ICursor2> cursor =
      GetContentResolver()->Query(TableDevice::URI, kColumns, 1, nullptr);
  while (cursor->MoveToNext()) ids.insert(cursor->GetInt32(0));
  return ids;
}

std::string ConfigValue(const char* name) {
  Selection selection("%s = ?", TableConfig::COLUMN_NAME);
  selection.Put(name);
  return GetContentResolver()
      ->sQueryString(TableConfig::URI, TableConfig::COLUMN_VALUE, selection)
      .value_or("<none>");
}

// DatabaseInit is deliberately not called, so the updates find no local device row to change.
TEST_F(ModelTest, SavesOfDeviceRowFailBeforeInitialisation) {
  Config::set_device_name("kept");
  struct Case {
    const char* what;
    // The lambdas capture nothing, so they convert to plain function pointers and fit in a
    // constant table.
    err_t (*save)();
    err_t code;
    const char* text;
  } const cases[] = {
      {"route port", [] { return SaveRoutePort(2000); }, ERR_CONTENT,
       "Save Route port to Content fail"},
      {"data port", [] { return SaveDataPort(2001); }, ERR_CONTENT,
       "Save Data port to Content fail"},
      {"device name", [] { return SaveDeviceName("new"); }, ERR_CONFIG,
       "Call SetDeviceName() before Initialize."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.code, c.save());
    EXPECT_TRUE(log_.Has(LOG_ERROR, c.text));
  }
  // The failed SaveDeviceName("new") must not reach Config.
  EXPECT_EQ("kept", Config::device_name());
}

TEST_F(ModelTest, DatabaseInitTwiceGivesTwoFixedRowsAndANewUuid) {
  // Set before the reset because DatabaseInit copies the ports from Config into row 0. They differ
  // so that swapped columns would show.
  Config::set_route_port(2000);
  Config::set_data_port(2001);
  ASSERT_EQ(ERR_OK, DatabaseInit());
  std::string first = Config::device_uuid();
  ASSERT_EQ(ERR_OK, DatabaseInit());
  std::string second = Config::device_uuid();
  EXPECT_NE(first, second);
  // Two resets leave two rows, not four: each one clears the table before it inserts.
  EXPECT_EQ((std::set<int>{-1, 0}), DeviceIds());

  std::string hostname;
  ASSERT_EQ(0, OsGetHostname(&hostname));
  EXPECT_EQ(hostname, Config::device_name());
  // Row 0 as stored (GetById(0) would read Config).
  std::unique_ptr<Device> self = Device::GetBy("%s = 0", TableDevice::COLUMN_ID);
  ASSERT_TRUE(self);
  EXPECT_EQ(second, self->uuid());
  EXPECT_EQ(hostname, self->name());
  EXPECT_EQ(2000, self->route_port());
  EXPECT_EQ(2001, self->data_port());
  // The stored type follows the platform of the build, so this expects the test to run on Linux.
  EXPECT_EQ(Device::kTypeLinux, self->type());
  EXPECT_TRUE(self->is_mine());
  EXPECT_TRUE(self->online());

  // Only id 0 is answered from Config; -1 is read from its database row.
  std::unique_ptr<Device> placeholder = Device::GetById(-1);
  ASSERT_TRUE(placeholder);
  EXPECT_EQ("NULL", placeholder->uuid());
  EXPECT_EQ("NULL", placeholder->name());
  EXPECT_EQ(Device::kTypeWindows, placeholder->type());
  EXPECT_EQ(0, placeholder->route_port());
  EXPECT_TRUE(placeholder->is_mine());
}

TEST_F(ModelTest, DatabaseInitDropsEveryTreeAndItsDatabase) {
  ASSERT_EQ(ERR_OK, DatabaseInit());
  NormalSync sync;
  ASSERT_EQ(ERR_OK, sync.Create("docs"));
  SyncTree tree;
  ASSERT_EQ(ERR_OK, tree.Create(sync.id(), Mkdir("docs")));
  // A tree's database is a file named after its uuid in the database folder.
  std::string db_file = Config::database_dir() + "/" + tree.uuid() + ".db";
  // Shows that the file existed, so its absence after the second reset is the work of that reset.
  ASSERT_TRUE(OsFileExists(db_file));

  ASSERT_EQ(ERR_OK, DatabaseInit());
  EXPECT_FALSE(OsFileExists(db_file));
  // The fallback is -1, a value no count can have, so 0 here really means an empty table.
  EXPECT_EQ(0, GetContentResolver()->QueryInt32(TableTree::URI, "count(*)", -1, nullptr));
  EXPECT_FALSE(Sync::GetByUuid(sync.uuid()));
  // The tree's favourites went with it.
  EXPECT_EQ(TRIE_MISS, SyncList::GetSyncListPathType(tree.id(), "/"));
}

TEST_F(ModelTest, SavesWriteTheDatabaseAndThenConfig) {
  ASSERT_EQ(ERR_OK, DatabaseInit());
  IContentResolver* resolver = GetContentResolver();

  // Ports go to the database only.
  int route = Config::route_port();
  ASSERT_EQ(ERR_OK, SaveRoutePort(3000));
  ASSERT_EQ(ERR_OK, SaveDataPort(3001));
  ASSERT_EQ(ERR_OK, SaveDiscoverPort(3002));
  EXPECT_EQ(route, Config::route_port());
  EXPECT_EQ(3000,
            resolver->QueryInt32(TableDevice::URI, TableDevice::COLUMN_ROUTE_PORT, -1, "id = 0"));
  EXPECT_EQ(3001,
            resolver->QueryInt32(TableDevice::URI, TableDevice::COLUMN_DATA_PORT, -1, "id = 0"));
  EXPECT_EQ("3002", ConfigValue(TableConfig::NAME_DISCOVER_PORT));

  ASSERT_EQ(ERR_OK, SaveDeviceName("laptop"));
  EXPECT_EQ("laptop", Config::device_name());

  // Only the hash of the password is stored; a second account replaces both rows.
  ASSERT_EQ(ERR_OK, SaveAccount("alice", "secret"));
  // Only the second account may remain, in the database as well as in Config.
  ASSERT_EQ(ERR_OK, SaveAccount("bob", "hunter2"));
  std::string hash;
  ASSERT_EQ(0, Sha1Hex("hunter2", &hash));
  EXPECT_EQ("bob", ConfigValue(TableConfig::NAME_USERNAME));
  EXPECT_EQ(hash, ConfigValue(TableConfig::NAME_PASSWD));
  EXPECT_EQ("bob", Config::account_name());
  EXPECT_EQ("hunter2", Config::account_passwd());
  // discover_port, username and passwd.
  EXPECT_EQ(3, resolver->QueryInt32(TableConfig::URI, "count(*)", -1, nullptr));

  // The backup root forgets what every device row had recorded; the prefix is a row of its own.
  ContentValues recorded;
  recorded.Put(TableDevice::COLUMN_BACKUP_ROOT, "/old");
  // Two rows change because only the fixed ids 0 and -1 exist. Both now hold "/old", which gives
  // SaveBackupRoot something to clear.
  ASSERT_EQ(2, resolver->Update(TableDevice::URI, recorded, nullptr));
  ASSERT_EQ(ERR_OK, SaveBackupRoot("/backups"));
  ASSERT_EQ(ERR_OK, SaveTreeRootPrefix("/prefix"));
  EXPECT_EQ("/backups", ConfigValue(TableConfig::NAME_BACKUP_ROOT));
  EXPECT_EQ("/prefix", ConfigValue(TableConfig::NAME_TREE_ROOT_PREFIX));
  EXPECT_EQ("/backups", Config::backup_root());
  EXPECT_EQ("/prefix", Config::tree_root_prefix());
  EXPECT_EQ(0, resolver->QueryInt32(TableDevice::URI, "count(*)", -1, "%s != ''",
                                    TableDevice::COLUMN_BACKUP_ROOT));

  // What a restart reads back.
  std::string uuid = Config::device_uuid();
  // Empties Config so that each value checked below can only have come from the database.
  Config::ResetToDefaults();
  ASSERT_EQ(ERR_OK, Config::ReadFromContent());
  EXPECT_EQ(uuid, Config::device_uuid());
  EXPECT_EQ("laptop", Config::device_name());
  // The saved ports appear in Config here for the first time: 3000, 3001 and 3002.
  EXPECT_EQ(3000, Config::route_port());
  EXPECT_EQ(3001, Config::data_port());
  EXPECT_EQ(3002, Config::discover_port());
  EXPECT_EQ("bob", Config::account_name());
  EXPECT_EQ("/backups", Config::backup_root());
  EXPECT_EQ("/prefix", Config::tree_root_prefix());
}

}  // namespace
}  // namespace qv
