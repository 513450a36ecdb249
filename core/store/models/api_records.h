// The plain records that the core's API hands to its caller: a caller allocates one, an operation
// fills it. They live beside the models that fill them so that the store, the transfer code and
// discovery can fill them without reaching up into the service. This header stands alone: a
// caller of the API includes it with nothing else.
//
// Records are plain values: copying one copies its strings and lists. A new record reads 0 in
// every number (-1 in last_sync), false in every flag and empty in every string and list.
#ifndef QV_CORE_STORE_MODELS_API_RECORDS_H_
#define QV_CORE_STORE_MODELS_API_RECORDS_H_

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

// Record permission codes (SyncInfo::sync_perm, ShareSyncInfo::sync_perm).
enum ApiSyncPerm {
  API_SYNC_PERM_RDONLY = 1,
  API_SYNC_PERM_WRONLY = 2,
  API_SYNC_PERM_RDWR = 3,
  API_SYNC_PERM_TOKEN_DIFF = 4,
  API_SYNC_PERM_DISCONNECT = 5,  // disconnected, or the creator deleted the sync
};

// DownloadStatus::status.
enum {
  DOWNLOAD_STATE_WAITING = 1,
  DOWNLOAD_STATE_RUNNING = 2,
  DOWNLOAD_STATE_DONE = 3,
  DOWNLOAD_STATE_FAILED = 4,
};

struct DeviceInfo {
  int32_t device_id = 0;  // 0 is this device
  std::string device_name;
  int32_t device_type = 0;  // ApiDeviceType
  bool is_mine = false;
  bool is_backup = false;  // only in ListBackupTargetDevice results
  bool is_online = false;
  bool is_shared = false;  // only in device-discovery results
  std::string host;        // only in device-discovery results: the address that answered
  std::string backup_root;
  int32_t version = 0;  // 0 where not known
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
  int32_t sync_perm = 0;  // ApiSyncPerm
};

struct SyncInfo {
  int32_t sync_id = 0;
  std::string sync_uuid;
  std::string sync_name;
  int32_t sync_perm = 0;   // ApiSyncPerm
  int64_t last_sync = -1;  // seconds since 1970, -1 when never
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

// Transfer counters of one local tree, or of every tree (tree_id -1).
struct TreeStatus {
  int32_t tree_id = 0;
  int32_t num_file_to_index = 0;
  int32_t num_file_to_download = 0;
  int64_t num_byte_to_download = 0;
  int64_t speed_download = 0;
  int32_t num_file_to_upload = 0;
  int64_t num_byte_to_upload = 0;
  int64_t speed_upload = 0;
  bool is_transfering = false;
};

// Transfer counters of one local tree against one remote tree.
struct TreePairStatus {
  int32_t local_tree_id = 0;
  int32_t remote_tree_id = 0;
  int32_t static_num_file_to_download = 0;
  int32_t static_num_file_to_upload = 0;
  int64_t static_num_byte_to_download = 0;
  int64_t static_num_byte_to_upload = 0;
  int32_t static_num_file_consistent = 0;
  int64_t static_num_byte_consistent = 0;
  int32_t num_file_to_download = 0;
  int32_t num_file_to_upload = 0;
  int64_t num_byte_to_download = 0;
  int64_t num_byte_to_upload = 0;
  int64_t speed_download = 0;
  int64_t speed_upload = 0;
  std::string download_file;
  std::string upload_file;
  bool is_transfering = false;
  // Why files of the pair wait to be received: 0, or ERR_TAR (40, the code of a transfer that met a
  // full disk) while the local tree's disk has no room for one of them.
  int32_t error_code = 0;
};

// The state of one single-file download. The byte counts are filled for status 2 and 3 only.
struct DownloadStatus {
  int32_t status = 0;  // DOWNLOAD_STATE_*
  int64_t total_num_byte = 0;
  int64_t num_byte_to_download = 0;
  int64_t speed_download = 0;  // bytes received in the last second
  int32_t error_code = 0;      // the err_t of a failure; set only with status 4
};

// One entry of a folder listing.
struct FileMeta {
  std::string name;  // without any folder part
  int32_t type = 0;  // 0 file, 1 folder
};

struct QuerySyncInfoResult {
  std::vector<SyncInfo> sync_infos;
};

struct QueryBackupInfoResult {
  std::vector<BackupInfo> backup_infos;
};

struct DiscoverDeviceResult {
  bool is_done = false;  // the discovery has asked every known peer
  std::vector<DeviceInfo> devices;
};

struct ListBackupTargetDeviceResult {
  std::vector<DeviceInfo> devices;
};

struct ListSyncResult {
  std::vector<FileMeta> files;
};

}  // namespace qv

#endif  // QV_CORE_STORE_MODELS_API_RECORDS_H_
