#include "core/foundation/account/config.h"

#include <gtest/gtest.h>

#include "core/foundation/os/sha1.h"

namespace qv {
namespace {

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override { Config::ResetToDefaults(); }
  void TearDown() override { Config::ResetToDefaults(); }
};

std::string Sha1HexOf(const std::string& text) {
  std::string out;
  (void)Sha1Hex(text, &out);
  return out;
}

TEST_F(ConfigTest, DefaultsAndHomeDir) {
  struct Case {
    const char* name;
    int value;
    int expected;
  } cases[] = {
      {"discover_port", Config::discover_port(), 8848},
      {"route_port", Config::route_port(), 9527},
      {"data_port", Config::data_port(), 9525},
      {"refresh_workers_num", Config::refresh_workers_num(), 1},
      {"sync_workers_num", Config::sync_workers_num(), 4},
      {"outer_workers_num", Config::outer_workers_num(), 2},
      {"inner_workers_num", Config::inner_workers_num(), 2},
      {"sync_interval", Config::sync_interval(), 3600},
      {"version", Config::version(), 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.value, c.expected);
  }
  EXPECT_STREQ(quorvel_version, "1.7.1");
  EXPECT_EQ(Config::token_sha1(), "");
  EXPECT_EQ(Config::token_sha1_salt(), kDefaultTokenSha1Salt);
  EXPECT_EQ(strlen(kDefaultTokenSha1Salt), 6u);

  Config::SetHomeDir("/data/qv/");
  EXPECT_EQ(Config::home_dir(), "/data/qv/");
  EXPECT_EQ(Config::database_dir(), "/data/qv//Database");
}

// EVP_BytesToKey with SHA-1, no salt and 2 rounds: the key is the first 16 bytes of
// SHA1(SHA1(name)). Computed independently here so a wrong digest or round count shows.
TEST_F(ConfigTest, AesKeyIsTwoRoundSha1OfTheName) {
  for (const char* name : {"alice", "", "a much longer account name with spaces"}) {
    SCOPED_TRACE(name);
    std::string once, twice;
    (void)Sha1Bin(name, &once);
    (void)Sha1Bin(once, &twice);
    EXPECT_EQ(GenAesKey(name), twice.substr(0, 16));
  }
  Config::set_account_name("alice");
  EXPECT_EQ(Config::account_key(), GenAesKey("alice"));
  EXPECT_NE(GenAesKey("alice"), GenAesKey("bob"));
}

// Devices of one account must hold equal tokens whatever happened to the password in memory:
// right after setting up the account, after a restart (only the name is read back) and after the
// account was changed away and back.
TEST_F(ConfigTest, TokenDependsOnlyOnAccountNameAndSalt) {
  const std::string expected = Sha1HexOf(std::string("alice") + kDefaultTokenSha1Salt);

  // Set-up: password first, then name, as the account storage does.
  Config::set_account_passwd("secret");
  Config::set_account_name("alice");
  std::string after_setup = Config::token_sha1();

  // Restart: memory is empty, the name comes back from the database.
  Config::ResetToDefaults();
  Config::set_account_name("alice");
  std::string after_restart = Config::token_sha1();

  // Change of account and back, with other passwords set around it.
  Config::set_account_name("bob");
  std::string bob = Config::token_sha1();
  Config::set_account_passwd("other");
  Config::set_account_name("alice");
  Config::set_account_passwd("third");
  std::string after_change = Config::token_sha1();

  EXPECT_EQ(after_setup, expected);
  EXPECT_EQ(after_restart, expected);
  EXPECT_EQ(after_change, expected);
  EXPECT_NE(bob, expected);
  EXPECT_EQ(bob.size(), 40u);
  EXPECT_EQ(Config::account_passwd(), "third");
}

TEST_F(ConfigTest, SaltIsASettingThatFeedsTheToken) {
  Config::set_account_name("alice");
  Config::set_token_sha1_salt("abcdef");
  EXPECT_EQ(Config::token_sha1(), Sha1HexOf("aliceabcdef"));
  Config::set_token_sha1_salt(kDefaultTokenSha1Salt);
  EXPECT_EQ(Config::token_sha1(), Sha1HexOf(std::string("alice") + kDefaultTokenSha1Salt));
}

TEST_F(ConfigTest, BackupRootForDevice) {
  std::string out = "unchanged";
  EXPECT_EQ(Config::GenDeviceRootForBackup("phone", &out), ERR_CONFIG);
  EXPECT_EQ(out, "unchanged");
  Config::set_backup_root("/backups");
  EXPECT_EQ(Config::GenDeviceRootForBackup("phone", &out), ERR_OK);
  EXPECT_EQ(out, "/backups/phone");
}

}  // namespace
}  // namespace qv
