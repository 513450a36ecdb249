// Process-wide settings of the core held in memory: folders, this device's identity, the account
// with its derived cipher key and token, ports, worker counts, the sync interval and the version.
#ifndef QV_CORE_FOUNDATION_ACCOUNT_CONFIG_H_
#define QV_CORE_FOUNDATION_ACCOUNT_CONFIG_H_

#include <atomic>
#include <string>

#include "core/foundation/base/errors.h"
#include "core/foundation/base/mutex.h"

namespace qv {

// The core's version text.
extern const char* const quorvel_version;

// Default of the salt mixed into the account token. Every device that must recognise another as
// one of its account's devices has to use the same value.
extern const char* const kDefaultTokenSha1Salt;

// The 16-byte AES-128 key of an account name: OpenSSL's EVP_BytesToKey for AES-128-CBC with SHA-1,
// no salt, the name's bytes up to its end and 2 rounds. The initialisation vector is not used.
std::string GenAesKey(const char* name);

// Thread contract: every accessor may be called from any thread. Strings are guarded by mutex_
// and returned as copies made under it; the integers are atomics read without the mutex.
class Config {
 public:
  static std::string home_dir();
  static std::string database_dir();
  static std::string device_name();
  static std::string device_uuid();
  static std::string account_name();
  static std::string account_passwd();
  // Never logged: it decrypts every account-encrypted message body.
  static std::string account_key();
  static std::string backup_root();
  static std::string tree_root_prefix();
  static std::string token_sha1();
  static std::string token_sha1_salt();

  static int discover_port() { return config.discover_port_.load(); }
  static int route_port() { return config.route_port_.load(); }
  static int data_port() { return config.data_port_.load(); }
  static int refresh_workers_num() { return config.refresh_workers_num_.load(); }
  static int sync_workers_num() { return config.sync_workers_num_.load(); }
  static int outer_workers_num() { return config.outer_workers_num_.load(); }
  static int inner_workers_num() { return config.inner_workers_num_.load(); }
  static int sync_interval() { return config.sync_interval_.load(); }
  static int version() { return config.version_.load(); }

  // home_dir = dir, database_dir = dir + "/Database" (no check of a trailing slash).
  static void SetHomeDir(const char* dir);
  static void set_device_name(const std::string& name);
  static void set_device_uuid(const std::string& uuid);
  static void set_backup_root(const std::string& root);
  static void set_tree_root_prefix(const std::string& prefix);
  static void set_discover_port(int port) { config.discover_port_.store(port); }
  static void set_route_port(int port) { config.route_port_.store(port); }
  static void set_data_port(int port) { config.data_port_.store(port); }
  static void set_sync_interval(int seconds) { config.sync_interval_.store(seconds); }
  // Keeps the password in memory only; key and token do not depend on it.
  static void set_account_passwd(const std::string& passwd);
  // Sets the account and derives its key (GenAesKey) and token (Sha1Hex of the name followed by
  // the token salt), so that devices of one account hold equal tokens whether the account was
  // just set up, read back after a restart or changed.
  static void set_account_name(const std::string& name);
  // The salt is a setting (default kDefaultTokenSha1Salt); changing it recomputes the token.
  static void set_token_sha1_salt(const std::string& salt);

  // out = backup_root + "/" + name; ERR_CONFIG (logged, out unchanged) when no backup root is set.
  [[nodiscard]] static err_t GenDeviceRootForBackup(const std::string& name, std::string* out);

  // Loads the local device row and the Config table from the main database through the content
  // resolver. ERR_CONFIG, with nothing changed, when the local device row is missing (no account
  // was ever set up). Runs at start-up before the worker threads exist.
  [[nodiscard]] static err_t ReadFromContent();

  // Puts every field back to its default. For start-up after a reset and for tests.
  static void ResetToDefaults();

 private:
  Config();

  static std::string Get(const std::string Config::*field);
  void ResetToDefaultsLocked() REQUIRES(mutex_);
  // Recomputes token_sha1_ from account_name_ and token_sha1_salt_.
  void UpdateTokenLocked() REQUIRES(mutex_);

  static Config config;

  Mutex mutex_;
  std::string home_dir_ GUARDED_BY(mutex_);
  std::string database_dir_ GUARDED_BY(mutex_);
  std::string device_name_ GUARDED_BY(mutex_);
  std::string device_uuid_ GUARDED_BY(mutex_);
  std::string account_name_ GUARDED_BY(mutex_);
  std::string account_passwd_ GUARDED_BY(mutex_);
  std::string account_key_ GUARDED_BY(mutex_);
  std::string backup_root_ GUARDED_BY(mutex_);
  std::string tree_root_prefix_ GUARDED_BY(mutex_);
  std::string token_sha1_ GUARDED_BY(mutex_);
  std::string token_sha1_salt_ GUARDED_BY(mutex_);
  std::atomic<int> discover_port_;
  std::atomic<int> route_port_;
  std::atomic<int> data_port_;
  std::atomic<int> refresh_workers_num_;
  std::atomic<int> sync_workers_num_;
  std::atomic<int> outer_workers_num_;
  std::atomic<int> inner_workers_num_;
  std::atomic<int> sync_interval_;
  std::atomic<int> version_;
};

}  // namespace qv

#endif  // QV_CORE_FOUNDATION_ACCOUNT_CONFIG_H_
