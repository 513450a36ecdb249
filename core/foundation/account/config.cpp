/*
 * Holds the process-wide settings in one static Config object that the static accessors work on.
 * String getters copy a field under the mutex through Get, and setters take the same mutex.
 * Setting the account name or the salt also recomputes the token in the same locked section, and
 * the name alone decides the cipher key.
 */
#include "core/foundation/account/config.h"

#include <openssl/evp.h>
#include <string.h>

#include "core/foundation/base/log.h"
#include "core/foundation/os/sha1.h"

namespace qv {

const char* const quorvel_version = "1.7.1";
const char* const kDefaultTokenSha1Salt = "qv#tkn";

namespace {

constexpr int kDefaultDiscoverPort = 8848;
constexpr int kDefaultRoutePort = 9527;
constexpr int kDefaultDataPort = 9525;
constexpr int kDefaultRefreshWorkers = 1;
constexpr int kDefaultSyncWorkers = 4;
constexpr int kDefaultOuterWorkers = 2;
constexpr int kDefaultInnerWorkers = 2;
constexpr int kDefaultSyncInterval = 3600;
constexpr int kProtocolVersion = 12;

}  // namespace

// Derives the key from the name alone, so equal names give equal keys on every device. A null name
// is hashed as an empty one. The digest, round count and missing salt all shape the result, so
// changing any of them would make existing peers unable to read each other's bodies.
std::string GenAesKey(const char* name) {
  unsigned char key[EVP_MAX_KEY_LENGTH];
  unsigned char iv[EVP_MAX_IV_LENGTH];
  const unsigned char* data = reinterpret_cast<const unsigned char*>(name ? name : "");
  int len =
      EVP_BytesToKey(EVP_aes_128_cbc(), EVP_sha1(), nullptr, data,
                     static_cast<int>(strlen(reinterpret_cast<const char*>(data))), 2, key, iv);
  // The call returns the key length, 16 for AES-128, or 0 on failure. The empty string returned
  // then makes AesCipher answer ERR_CIPHER.
  if (len != 16) return std::string();
  return std::string(reinterpret_cast<const char*>(key), 16);
}

Config Config::config;

Config::Config() {
  MutexAuto lock(&mutex_);
  ResetToDefaultsLocked();
}

// Key and token start empty and are not derived here; set_account_name fills both.
void Config::ResetToDefaultsLocked() {
  home_dir_.clear();
  database_dir_.clear();
  device_name_.clear();
  device_uuid_.clear();
  account_name_.clear();
  account_passwd_.clear();
  account_key_.clear();
  backup_root_.clear();
  tree_root_prefix_.clear();
  token_sha1_.clear();
  token_sha1_salt_ = kDefaultTokenSha1Salt;
  discover_port_.store(kDefaultDiscoverPort);
  route_port_.store(kDefaultRoutePort);
  data_port_.store(kDefaultDataPort);
  refresh_workers_num_.store(kDefaultRefreshWorkers);
  sync_workers_num_.store(kDefaultSyncWorkers);
  outer_workers_num_.store(kDefaultOuterWorkers);
  inner_workers_num_.store(kDefaultInnerWorkers);
  sync_interval_.store(kDefaultSyncInterval);
  version_.store(kProtocolVersion);
}

void Config::ResetToDefaults() {
  MutexAuto lock(&config.mutex_);
  config.ResetToDefaultsLocked();
}

// The member pointer lets one locked read serve all the string getters. The copy is made before
// the lock is released, but two getter calls lock separately, so a setter may run between them.
std::string Config::Get(const std::string Config::*field) {
  MutexAuto lock(&config.mutex_);
  return config.*field;
}

std::string Config::home_dir() { return Get(&Config::home_dir_); }
std::string Config::database_dir() { return Get(&Config::database_dir_); }
std::string Config::device_name() { return Get(&Config::device_name_); }
std::string Config::device_uuid() { return Get(&Config::device_uuid_); }
std::string Config::account_name() { return Get(&Config::account_name_); }
std::string Config::account_passwd() { return Get(&Config::account_passwd_); }
std::string Config::account_key() { return Get(&Config::account_key_); }
std::string Config::backup_root() { return Get(&Config::backup_root_); }
std::string Config::tree_root_prefix() { return Get(&Config::tree_root_prefix_); }
std::string Config::token_sha1() { return Get(&Config::token_sha1_); }
std::string Config::token_sha1_salt() { return Get(&Config::token_sha1_salt_); }

// Both folders change under one lock. "/data" gives "/data/Database", and null is treated as an
// empty path, giving "/Database".
void Config::SetHomeDir(const char* dir) {
  std::string home = dir ? dir : "";
  MutexAuto lock(&config.mutex_);
  config.home_dir_ = home;
  config.database_dir_ = home + "/Database";
}

void Config::set_device_name(const std::string& name) {
  MutexAuto lock(&config.mutex_);
  config.device_name_ = name;
}

void Config::set_device_uuid(const std::string& uuid) {
  MutexAuto lock(&config.mutex_);
  config.device_uuid_ = uuid;
}

void Config::set_backup_root(const std::string& root) {
  MutexAuto lock(&config.mutex_);
  config.backup_root_ = root;
}

void Config::set_tree_root_prefix(const std::string& prefix) {
  MutexAuto lock(&config.mutex_);
  config.tree_root_prefix_ = prefix;
}

void Config::set_account_passwd(const std::string& passwd) {
  MutexAuto lock(&config.mutex_);
  config.account_passwd_ = passwd;
}

// The key is derived before locking, so readers do not wait for the hashing. The name must be
// stored before UpdateTokenLocked, which reads it from the field.
void Config::set_account_name(const std::string& name) {
  std::string key = GenAesKey(name.c_str());
  MutexAuto lock(&config.mutex_);
  config.account_name_ = name;
  config.account_key_ = key;
  config.UpdateTokenLocked();
}

void Config::set_token_sha1_salt(const std::string& salt) {
  MutexAuto lock(&config.mutex_);
  config.token_sha1_salt_ = salt;
  config.UpdateTokenLocked();
}

// Name and salt are joined with no separator: the name "bob" with the default salt hashes
// "bobqv#tkn".
void Config::UpdateTokenLocked() {
  // The in-memory password is left out on purpose: it is empty after every restart, and a token
  // that depended on it would make one account's devices disagree.
  std::string token;
  (void)Sha1Hex(account_name_ + token_sha1_salt_, &token);
  token_sha1_ = token;
}

// Works on a copy of the root, so the mutex is no longer held while logging or joining. Root
// "/backup" and name "phone" give "/backup/phone".
err_t Config::GenDeviceRootForBackup(const std::string& name, std::string* out) {
  std::string root = backup_root();
  if (root.empty()) {
    QV_LOG_E("Config::backup_root is empty");
    return ERR_CONFIG;
  }
  *out = root + "/" + name;
  return ERR_OK;
}

}  // namespace qv
