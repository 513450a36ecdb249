// The plain records that the core's API hands to its caller, filled from the model's rows. They
// live beside the models that fill them so that the store does not reach up into the service.
#ifndef QV_CORE_STORE_API_RECORDS_H_
#define QV_CORE_STORE_API_RECORDS_H_

#include <stdint.h>

#include <string>
#include <vector>

namespace qv {

// API device type codes.
enum ApiDeviceType {
  API_DEVICE_ANDROID = 1,
  API_DEVICE_IOS = 2,  // and any type not known
  API_DEVICE_WINDOWS = 3,
  API_DEVICE_MAC_LINUX = 4,
};

struct DeviceInfo {
  int32_t device_id = 0;
  std::string device_name;
  int32_t device_type = API_DEVICE_IOS;
  bool is_mine = false;
  bool is_backup = false;
  bool is_online = false;
  bool is_shared = false;
  std::string backup_root;
  int32_t version = 0;
};

struct TreeInfo {
  int32_t tree_id = 0;
  std::string tree_uuid;
  std::string tree_root;
  DeviceInfo device;
  bool is_local = false;
  bool is_sync_enabled = false;
};

struct ShareSyncInfo {
  DeviceInfo device;
  int32_t sync_perm = 0;
};

struct SyncInfo {
  int32_t sync_id = 0;
  std::string sync_uuid;
  std::string sync_name;
  int32_t sync_perm = 0;
  int64_t last_sync = -1;
  bool is_share = false;
  DeviceInfo creator;
  std::vector<TreeInfo> trees;
  std::vector<ShareSyncInfo> share_syncs;
};

struct BackupInfo {
  int32_t backup_id = 0;
  std::string backup_name;
  int64_t last_sync = -1;
  TreeInfo src_tree;
  std::vector<TreeInfo> dst_trees;
};

}  // namespace qv

#endif  // QV_CORE_STORE_API_RECORDS_H_
