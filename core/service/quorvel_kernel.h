// The one implementation of the core's API. A facade: each operation takes the API lock, applies
// the not-started rule and forwards. Its implementation is split by area: life cycle
// (quorvel_kernel.cpp), syncs and trees, device and settings, sharing and status, backups, and
// timers with background mode.
#ifndef QV_CORE_SERVICE_QUORVEL_KERNEL_H_
#define QV_CORE_SERVICE_QUORVEL_KERNEL_H_

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "core/foundation/base/errors.h"
#include "core/foundation/base/mutex.h"
#include "core/foundation/os/folder_lock.h"
#include "core/foundation/os/os_timer.h"
#include "core/service/i_quorvel_kernel.h"
#include "core/service/kernel_timers.h"
#include "core/service/transfer_adapters.h"

namespace qv {

class TreeCopyAsker;

class Router;
class Worker;
class ZmqSocket;

// Thread contract: see IQuorvelKernel. api_lock_ is held for writing by Initialize, Startup and
// Shutdown and for reading by every other operation but GetVersion. It guards the router, the exit
// socket, the worker lists, the timers, is_content_framework_up_ and has_startup_: they change
// only under the write lock and are read under either (the annotations say which member and which
// step). The handlers are not guarded: the timers call them on their own threads, and they take no
// lock; is_background_ is an atomic flag that they read.
class QuorvelKernel : public IQuorvelKernel {
 public:
  QuorvelKernel();
  ~QuorvelKernel() override;
  QuorvelKernel(const QuorvelKernel&) = delete;
  QuorvelKernel& operator=(const QuorvelKernel&) = delete;

  int Initialize(const char* app_data, const char* username, const char* passwd,
                 const char* backup_root) override;
  int Startup(const char* app_data, int discover_port, IEventListener* listener,
              const char* tree_root_prefix) override;
  void Shutdown() override;
  std::string GetDeviceUuid() override;
  std::string GetDeviceName() override;
  int SetDeviceName(const char* name) override;
  std::string GetAccountName() override;
  int SetAccount(const char* username, const char* passwd) override;
  int GetDiscoverPort() override;
  int GetRoutePort() override;
  int GetDataPort() override;
  int SetDiscoverPort(int port) override;
  int SetRoutePort(int port) override;
  int SetDataPort(int port) override;
  int GetTransferThreadCount() override;
  int SetTransferThreadCount(int count) override;
  int64_t GetUploadLimit() override;
  int64_t GetDownloadLimit() override;
  int SetUploadLimit(int64_t limit) override;
  int SetDownloadLimit(int64_t limit) override;
  int GetSyncInterval() override;
  int SetSyncInterval(int seconds) override;
  int QuerySyncInfo(QuerySyncInfoResult* result) override;
  int QuerySyncInfo(int sync_id, SyncInfo* info) override;
  int CreateSync(const char* name, SyncInfo* info) override;
  int DestroySync(int sync_id) override;
  int ImportSync(const std::string& blob, SyncInfo* info) override;
  int ExportSync(int sync_id, std::string* blob) override;
  int CreateTree(int sync_id, const char* root, TreeInfo* info) override;
  int DestroyTree(int tree_id) override;
  int QueryTreeInfo(int tree_id, TreeInfo* info) override;
  int SetTreeRoot(int tree_id, const char* root) override;
  int AddFavorite(int tree_id, const char* path) override;
  int DelFavorite(int tree_id, const char* path) override;
  int GetFavoriteStatus(int tree_id, const char* path) override;
  int SyncOnce(int sync_id) override;
  int QueryTreeStatus(int tree_id, TreeStatus* status) override;
  int QueryTreePairStatus(int local_tree_id, int remote_tree_id, TreePairStatus* status) override;
  int StartupDiscoverDevice(int sync_id, int* discover_id) override;
  int GetDiscoveredDevice(int discover_id, DiscoverDeviceResult* result) override;
  int ShutdownDiscoverDevice(int discover_id) override;
  int ShareSync(int discover_id, int device_index, int sync_perm) override;
  int CancelShareSync(int device_id, int sync_id) override;
  int DisconnectShareSync(int sync_id) override;
  int SetShareSyncPerm(int device_id, int sync_id, int sync_perm) override;
  int GetShareSyncPerm(int device_id, int sync_id, int* sync_perm) override;
  int ListSync(int sync_id, const std::string& path, ListSyncResult* result) override;
  int StartupDownload(int sync_id, const std::string& relative_path, const std::string& target_path,
                      int* task_id) override;
  int ShutdownDownload(int task_id) override;
  int QueryDownloadStatus(int task_id, DownloadStatus* status) override;
  int SetBackground() override;
  int SetForeground() override;
  int QueryBackupInfo(QueryBackupInfoResult* result) override;
  int QueryBackupInfo(int backup_id, BackupInfo* info) override;
  int CreateBackup(const char* name, const char* root, BackupInfo* info) override;
  int DestroyBackup(int backup_id) override;
  int AddBackupTargetDevice(int backup_id, int device_id, TreeInfo* info,
                            const char* backup_root) override;
  int DelBackupTargetDevice(int backup_id, int device_id) override;
  int AddBackupTarget(int backup_id, int device_id, TreeInfo* info,
                      const char* backup_root) override;
  int DelBackupTarget(int dst_tree_id) override;
  int ListBackupTargetDevice(int backup_id, ListBackupTargetDeviceResult* result) override;
  int EnableSync(int tree_id) override;
  int DisableSync(int tree_id) override;
  std::string GetBackupRoot() override;
  int SetBackupRoot(const std::string& root) override;
  int SetSyncMode(int local_tree_id, int remote_tree_id, int sync_mode, int sync_time) override;
  int GetSyncMode(int local_tree_id, int remote_tree_id, int* sync_mode, int* sync_time) override;
  int SetLocalDeviceAsCreator(int sync_id) override;
  int GetVersion() override;
  int QueryFoldersWaitingForDisk(int tree_id, std::vector<std::string>* folders) override;

  // Internal steps, under the write lock.
  [[nodiscard]] err_t StartupIntern(const char* app_data, int discover_port,
                                    const char* tree_root_prefix) REQUIRES(api_lock_);
  void ShutdownIntern() REQUIRES(api_lock_);
  [[nodiscard]] err_t InitContentFramework() REQUIRES(api_lock_);
  // Holds the data folder (Config::home_dir()) for this process before anything in it is read or
  // written: ERR_DATA_FOLDER_IN_USE, touching nothing there, while another process holds it, or
  // while the lock is refused in a folder this user may write.
  [[nodiscard]] err_t TakeDataFolder() REQUIRES(api_lock_);
  // Tells every online device of this account, at each recorded address, that this device
  // exits. Sends without waiting for answers; never to rows 0 and -1.
  void IssueAnnounceExit();

  bool is_background() const { return is_background_.load(); }
  // The timer of each handler, for tests; null while stopped. Each takes the read lock: the timer
  // it returns lives until the next Startup or Shutdown.
  OsTimer* device_info_timer() EXCLUDES(api_lock_) {
    RwLockRdAuto lock(&api_lock_);
    return device_info_timer_.get();
  }
  OsTimer* sync_timer() EXCLUDES(api_lock_) {
    RwLockRdAuto lock(&api_lock_);
    return sync_timer_.get();
  }
  OsTimer* device_ip_check_timer() EXCLUDES(api_lock_) {
    RwLockRdAuto lock(&api_lock_);
    return device_ip_check_timer_.get();
  }
  OsTimer* refresh_timer() EXCLUDES(api_lock_) {
    RwLockRdAuto lock(&api_lock_);
    return refresh_timer_.get();
  }
  OsTimer* report_timer() EXCLUDES(api_lock_) {
    RwLockRdAuto lock(&api_lock_);
    return report_timer_.get();
  }
  OsTimer* background_timer() EXCLUDES(api_lock_) {
    RwLockRdAuto lock(&api_lock_);
    return background_timer_.get();
  }
  DeviceInfoOnTimer* device_info_handler() { return &device_info_handler_; }
  SyncOnTimer* sync_handler() { return &sync_handler_; }

 private:
  // The not-started rule: true, after the line naming the operation, when the core has not
  // started. Call with the read lock held.
  bool NotStarted(const char* name) const REQUIRES_SHARED(api_lock_);
  // True, after a line naming the operation, when a required record pointer or text is null.
  template <typename... Args>
  static bool NullArgument(const char* name, const Args*... args) {
    if (((args != nullptr) && ...)) return false;
    LogNullArgument(name);
    return true;
  }
  static void LogNullArgument(const char* name);
  // Each worker of each registered pool kind, appended to its list and started.
  void StartWorkers() REQUIRES(api_lock_);
  void StopWorkers() REQUIRES(api_lock_);
  // Timers made with the current KernelSettings' periods; all must be unscheduled.
  void MakeTimers() REQUIRES(api_lock_);
  void CleanUpTimers() REQUIRES(api_lock_);
  [[nodiscard]] err_t StartTransferServer();
  [[nodiscard]] err_t RewriteTreeRoots(const std::string& new_prefix);

  RwLock api_lock_;
  std::unique_ptr<Router> router_ GUARDED_BY(api_lock_);
  // Asks again for the copy of a tree that waits for one (see tree_rebuild.h).
  std::unique_ptr<TreeCopyAsker> copy_asker_ GUARDED_BY(api_lock_);
  bool is_content_framework_up_ GUARDED_BY(api_lock_) = false;
  // Held from the first step that touches the data folder until the store is closed.
  FolderLock data_folder_lock_ GUARDED_BY(api_lock_);
  std::unique_ptr<ZmqSocket> exit_socket_ GUARDED_BY(api_lock_);
  SyncPutHandler sync_put_handler_;
  SyncTreeAgent sync_tree_agent_;
  std::vector<std::unique_ptr<Worker>> refresh_workers_ GUARDED_BY(api_lock_);
  std::vector<std::unique_ptr<Worker>> sync_workers_ GUARDED_BY(api_lock_);
  std::vector<std::unique_ptr<Worker>> outer_workers_ GUARDED_BY(api_lock_);
  std::vector<std::unique_ptr<Worker>> inner_workers_ GUARDED_BY(api_lock_);
  DeviceInfoOnTimer device_info_handler_;
  std::unique_ptr<OsTimer> device_info_timer_ GUARDED_BY(api_lock_);
  RefreshOnTimer refresh_handler_;
  std::unique_ptr<OsTimer> refresh_timer_ GUARDED_BY(api_lock_);
  SyncOnTimer sync_handler_;
  std::unique_ptr<OsTimer> sync_timer_ GUARDED_BY(api_lock_);
  DeviceIPCheckOnTimer device_ip_check_handler_;
  std::unique_ptr<OsTimer> device_ip_check_timer_ GUARDED_BY(api_lock_);
  ReportOnTimer report_handler_;
  std::unique_ptr<OsTimer> report_timer_ GUARDED_BY(api_lock_);
  BackgroundOnTimer background_handler_;
  std::unique_ptr<OsTimer> background_timer_ GUARDED_BY(api_lock_);
  bool has_startup_ GUARDED_BY(api_lock_) = false;
  std::atomic<bool> is_background_{false};
};

}  // namespace qv

#endif  // QV_CORE_SERVICE_QUORVEL_KERNEL_H_
