/*
 * Checks Config::ReadFromContent against rows written through the content resolver. Config is
 * state shared by the whole process, so the fixture resets it before and after each test and opens
 * a main database in between. A test writes rows with the two Put helpers, calls ReadFromContent
 * and compares Config's getters with those rows or with the defaults.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/foundation/account/config.h"
#include "core/foundation/os/sha1.h"
#include "core/store/content/content_framework.h"
#include "core/store/content/content_resolver.h"
#include "core/store/content/table_config.h"
#include "core/store/content/table_device.h"
#include "core/store/sqlite/content_values.h"
#include "tests/support/temp_dir.h"

namespace qv {
namespace {

// A real main database in a temporary folder, read back as at start-up.
class ConfigContentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Config::ResetToDefaults();
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs without an open
    // database.
    ASSERT_EQ(StartupContentFramework(dir_.Sub("Database")), ERR_OK);
  }
  void TearDown() override {
    // The database is shut down while its folder still exists, since dir_ is destroyed only after
    // TearDown.
    ShutdownContentFramework();
    Config::ResetToDefaults();
  }

  static void PutLocalDevice() {
    ContentValues v;
    v.Put(TableDevice::COLUMN_ID, static_cast<int32_t>(0));
    v.Put(TableDevice::COLUMN_UUID, "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");
    v.Put(TableDevice::COLUMN_NAME, "phone");
    // The two ports differ, so reading one column in place of the other shows up in the test.
    v.Put(TableDevice::COLUMN_ROUTE_PORT, static_cast<int32_t>(10001));
    v.Put(TableDevice::COLUMN_DATA_PORT, static_cast<int32_t>(10002));
    v.Put(TableDevice::COLUMN_STATUS, TableDevice::STATUS_ONLINE);
    v.Put(TableDevice::COLUMN_TYPE, static_cast<int32_t>(1));
    v.Put(TableDevice::COLUMN_IS_MINE, true);
    ASSERT_TRUE(GetContentResolver()->InsertEx(TableDevice::URI, v, OP_ON_CONFLICT_REPLACE).ok);
  }

  static void PutConfig(const char* name, const char* value) {
    ContentValues v;
    v.Put(TableConfig::COLUMN_NAME, name);
    v.Put(TableConfig::COLUMN_VALUE, value);
    ASSERT_TRUE(GetContentResolver()->InsertEx(TableConfig::URI, v, OP_ON_CONFLICT_REPLACE).ok);
  }

  test::TempDir dir_;
};

TEST_F(ConfigContentTest, WithoutLocalDeviceNothingChanges) {
  // This row would set the account name if it were reached, so the empty name below shows that the
  // missing device row ends the read first.
  PutConfig(TableConfig::NAME_USERNAME, "alice");
  EXPECT_EQ(Config::ReadFromContent(), ERR_CONFIG);
  EXPECT_EQ(Config::account_name(), "");
  EXPECT_EQ(Config::token_sha1(), "");
  EXPECT_EQ(Config::route_port(), 9527);
  EXPECT_EQ(Config::discover_port(), 8848);
}

// A restart: the settings come back from the database and the token equals the one the device
// held when the account was set up with its password.
TEST_F(ConfigContentTest, ReadsDeviceRowAndSettings) {
  Config::set_account_passwd("pass");
  Config::set_account_name("alice");
  const std::string token_at_setup = Config::token_sha1();
  // Without this reset the checks below could pass on values left over from the setup.
  Config::ResetToDefaults();

  PutLocalDevice();
  PutConfig(TableConfig::NAME_USERNAME, "alice");
  PutConfig(TableConfig::NAME_PASSWD, "9df8c2cd383d4b5e3ee00cca82289d9be445f98e");
  // Without leading digits this reads as 0, which the test can tell from the default of 8848.
  PutConfig(TableConfig::NAME_DISCOVER_PORT, "not a number");
  PutConfig(TableConfig::NAME_SYNC_INTERVAL, "120");
  PutConfig(TableConfig::NAME_BACKUP_ROOT, "/backups");
  PutConfig(TableConfig::NAME_TREE_ROOT_PREFIX, "/prefix");
  // No branch of ReadFromContent takes this name; such a row must not make the read fail.
  PutConfig("dhtid", "0123456789abcdef0123456789abcdef01234567");
  ASSERT_EQ(Config::ReadFromContent(), ERR_OK);

  EXPECT_EQ(Config::device_name(), "phone");
  EXPECT_EQ(Config::device_uuid(), "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");
  EXPECT_EQ(Config::route_port(), 10001);
  EXPECT_EQ(Config::data_port(), 10002);
  EXPECT_EQ(Config::account_name(), "alice");
  EXPECT_EQ(Config::account_passwd(), "");
  EXPECT_EQ(Config::account_key(), GenAesKey("alice"));
  EXPECT_EQ(Config::discover_port(), 0);
  EXPECT_EQ(Config::sync_interval(), 120);
  EXPECT_EQ(Config::backup_root(), "/backups");
  EXPECT_EQ(Config::tree_root_prefix(), "/prefix");
  std::string expected;
  (void)Sha1Hex(std::string("alice") + Config::token_sha1_salt(), &expected);
  EXPECT_EQ(Config::token_sha1(), expected);
  // The password was "pass" at setup and is empty now, so equal tokens show that the token does
  // not depend on it.
  EXPECT_EQ(Config::token_sha1(), token_at_setup);
}

}  // namespace
}  // namespace qv
