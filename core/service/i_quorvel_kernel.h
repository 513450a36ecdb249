// The core's API: the one object through which the user interface reaches the core, and the
// function that hands it out. The slot order of IQuorvelKernel is part of the interface.
#ifndef QV_CORE_SERVICE_I_QUORVEL_KERNEL_H_
#define QV_CORE_SERVICE_I_QUORVEL_KERNEL_H_

#include <stdint.h>

#include <string>
#include <vector>

#include "core/foundation/base/event_notifier.h"
#include "core/store/models/api_records.h"

namespace qv {

// Status results are err_t values (0 success, 1 to 65 errors); getters return their value.
// Before a successful Startup every operation but Initialize, Startup, GetVersion and ListSync
// logs that it was called too early and returns its not-started value: "" for the string
// getters, 1 for the port and interval getters and for every status result.
//
// Thread contract: any thread may call any operation. Initialize, Startup and Shutdown exclude
// every other operation; the others run in parallel with each other. Records and out values are
// the caller's, filled in place.
class IQuorvelKernel {
 public:
  virtual ~IQuorvelKernel() = default;

  // 1-3: life cycle.
  virtual int Initialize(const char* app_data, const char* username, const char* passwd,
                         const char* backup_root) = 0;
  virtual int Startup(const char* app_data, int discover_port, IEventListener* listener,
                      const char* tree_root_prefix) = 0;
  virtual void Shutdown() = 0;
  // 4-22: device, account and settings.
  virtual std::string GetDeviceUuid() = 0;
  virtual std::string GetDeviceName() = 0;
  virtual int SetDeviceName(const char* name) = 0;
  virtual std::string GetAccountName() = 0;
  virtual int SetAccount(const char* username, const char* passwd) = 0;
  virtual int GetDiscoverPort() = 0;
  virtual int GetRoutePort() = 0;
  virtual int GetDataPort() = 0;
  virtual int SetDiscoverPort(int port) = 0;
  virtual int SetRoutePort(int port) = 0;
  virtual int SetDataPort(int port) = 0;
  virtual int GetTransferThreadCount() = 0;
  virtual int SetTransferThreadCount(int count) = 0;
  virtual int64_t GetUploadLimit() = 0;
  virtual int64_t GetDownloadLimit() = 0;
  virtual int SetUploadLimit(int64_t limit) = 0;
  virtual int SetDownloadLimit(int64_t limit) = 0;
  virtual int GetSyncInterval() = 0;
  virtual int SetSyncInterval(int seconds) = 0;
  // 23-36: syncs, trees and favourites.
  virtual int QuerySyncInfo(QuerySyncInfoResult* result) = 0;
  virtual int QuerySyncInfo(int sync_id, SyncInfo* info) = 0;
  virtual int CreateSync(const char* name, SyncInfo* info) = 0;
  virtual int DestroySync(int sync_id) = 0;
  virtual int ImportSync(const std::string& blob, SyncInfo* info) = 0;
  virtual int ExportSync(int sync_id, std::string* blob) = 0;
  virtual int CreateTree(int sync_id, const char* root, TreeInfo* info) = 0;
  virtual int DestroyTree(int tree_id) = 0;
  virtual int QueryTreeInfo(int tree_id, TreeInfo* info) = 0;
  virtual int SetTreeRoot(int tree_id, const char* root) = 0;
  virtual int AddFavorite(int tree_id, const char* path) = 0;
  virtual int DelFavorite(int tree_id, const char* path) = 0;
  virtual int GetFavoriteStatus(int tree_id, const char* path) = 0;
  virtual int SyncOnce(int sync_id) = 0;
  // 37-50: status, sharing, device discovery, listings and downloads.
  virtual int QueryTreeStatus(int tree_id, TreeStatus* status) = 0;
  virtual int QueryTreePairStatus(int local_tree_id, int remote_tree_id,
                                  TreePairStatus* status) = 0;
  virtual int StartupDiscoverDevice(int sync_id, int* discover_id) = 0;
  virtual int GetDiscoveredDevice(int discover_id, DiscoverDeviceResult* result) = 0;
  virtual int ShutdownDiscoverDevice(int discover_id) = 0;
  virtual int ShareSync(int discover_id, int device_index, int sync_perm) = 0;
  virtual int CancelShareSync(int device_id, int sync_id) = 0;
  virtual int DisconnectShareSync(int sync_id) = 0;
  virtual int SetShareSyncPerm(int device_id, int sync_id, int sync_perm) = 0;
  virtual int GetShareSyncPerm(int device_id, int sync_id, int* sync_perm) = 0;
  virtual int ListSync(int sync_id, const std::string& path, ListSyncResult* result) = 0;
  virtual int StartupDownload(int sync_id, const std::string& relative_path,
                              const std::string& target_path, int* task_id) = 0;
  virtual int ShutdownDownload(int task_id) = 0;
  virtual int QueryDownloadStatus(int task_id, DownloadStatus* status) = 0;
  // 51-52: background mode.
  virtual int SetBackground() = 0;
  virtual int SetForeground() = 0;
  // 53-61: backups.
  virtual int QueryBackupInfo(QueryBackupInfoResult* result) = 0;
  virtual int QueryBackupInfo(int backup_id, BackupInfo* info) = 0;
  virtual int CreateBackup(const char* name, const char* root, BackupInfo* info) = 0;
  virtual int DestroyBackup(int backup_id) = 0;
  virtual int AddBackupTargetDevice(int backup_id, int device_id, TreeInfo* info,
                                    const char* backup_root) = 0;
  virtual int DelBackupTargetDevice(int backup_id, int device_id) = 0;
  virtual int AddBackupTarget(int backup_id, int device_id, TreeInfo* info,
                              const char* backup_root) = 0;
  virtual int DelBackupTarget(int dst_tree_id) = 0;
  virtual int ListBackupTargetDevice(int backup_id, ListBackupTargetDeviceResult* result) = 0;
  // 62-68.
  virtual int EnableSync(int tree_id) = 0;
  virtual int DisableSync(int tree_id) = 0;
  virtual std::string GetBackupRoot() = 0;
  virtual int SetBackupRoot(const std::string& root) = 0;
  virtual int SetSyncMode(int local_tree_id, int remote_tree_id, int sync_mode, int sync_time) = 0;
  virtual int GetSyncMode(int local_tree_id, int remote_tree_id, int* sync_mode,
                          int* sync_time) = 0;
  virtual int SetLocalDeviceAsCreator(int sync_id) = 0;
  // 69: Config::version (12), in any state and without the lock.
  virtual int GetVersion() = 0;
  // 70: the folders inside this device's tree that wait for their disk (tree-relative, e.g.
  // "/sub"), which is why QueryTreeStatus answers 71 while the tree's own folder is there; none
  // while the tree's own folder is missing, or when none waits.
  virtual int QueryFoldersWaitingForDisk(int tree_id, std::vector<std::string>* folders) = 0;
};

// The core object for "actual"; null for any other kind ("virtual" included) and for null.
IQuorvelKernel* GetQuorvelKernel(const char* kind);

}  // namespace qv

#endif  // QV_CORE_SERVICE_I_QUORVEL_KERNEL_H_
