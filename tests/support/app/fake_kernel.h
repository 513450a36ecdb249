// A core for the shell's tests: it answers from tables the test fills and counts the calls that
// matter to the bridge and the sync manager. Every other operation answers 2.
#ifndef QV_TESTS_SUPPORT_APP_FAKE_KERNEL_H_
#define QV_TESTS_SUPPORT_APP_FAKE_KERNEL_H_

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/service/i_quorvel_kernel.h"

namespace qv::shell::testing {

// Thread contract: any thread; the tables are guarded by mutex.
class FakeKernel : public IQuorvelKernel {
 public:
  std::mutex mutex;
  // Startup.
  int startup_rc = 0;
  // The answer of a start asked for with this port, instead of startup_rc.
  std::map<int, int> startup_rc_by_port;
  // Runs at the end of each start, on the starting thread, with the port it was asked for.
  std::function<void(int)> during_startup;
  std::vector<int> startup_ports;
  std::vector<std::string> startup_prefixes;
  IEventListener* listener = nullptr;
  // Lines the start writes to the core's log (level, text), as the actual core's start does.
  std::vector<std::pair<int, std::string>> startup_log;
  int shutdowns = 0;
  // Syncs and trees.
  int query_rc = 0;
  std::vector<SyncInfo> syncs;
  int create_tree_rc = 0;
  int create_tree_delay_ms = 0;
  std::vector<std::pair<int, std::string>> created_trees;  // sync id, root
  std::map<std::string, int> favourite_status;             // path -> core answer (else 0)
  int favourite_calls = 0;
  int list_rc = 0;
  std::vector<FileMeta> files;
  // Initialize.
  int initialize_rc = 0;
  std::vector<std::string> initialize_passwords;
  // Starts and stops that ran at the same time as another (never expected), and the order of
  // starts ("S") and stops ("T"). life_delay_ms makes each one last.
  int life_delay_ms = 0;
  // While set, Startup waits (a start that takes as long as the test wants; at most a minute).
  std::atomic<bool> hold_startup{false};
  std::atomic<int> in_life{0};
  std::atomic<int> overlaps{0};
  std::string life_order;
  // Settings.
  int set_discover_port_rc = 0;
  int discover_port = 8848;

  int Initialize(const char* app_data, const char* username, const char* passwd,
                 const char* backup_root) override;
  int Startup(const char* app_data, int discover_port, IEventListener* listener,
              const char* tree_root_prefix) override;
  void Shutdown() override;
  std::string GetDeviceUuid() override { return "uuid"; }
  std::string GetDeviceName() override { return "name"; }
  int SetDeviceName(const char*) override { return 2; }
  std::string GetAccountName() override { return "account"; }
  int SetAccount(const char*, const char*) override { return 2; }
  int GetDiscoverPort() override;
  int GetRoutePort() override { return 9527; }
  int GetDataPort() override { return 9525; }
  int SetDiscoverPort(int port) override;
  int SetRoutePort(int) override { return 2; }
  int SetDataPort(int) override { return 2; }
  int GetTransferThreadCount() override { return 2; }
  int SetTransferThreadCount(int) override { return 2; }
  int64_t GetUploadLimit() override { return 2; }
  int64_t GetDownloadLimit() override { return 2; }
  int SetUploadLimit(int64_t) override { return 2; }
  int SetDownloadLimit(int64_t) override { return 2; }
  int GetSyncInterval() override { return 2; }
  int SetSyncInterval(int) override { return 2; }
  int QuerySyncInfo(QuerySyncInfoResult* result) override;
  int QuerySyncInfo(int, SyncInfo*) override { return 2; }
  int CreateSync(const char*, SyncInfo*) override { return 2; }
  int DestroySync(int) override { return 2; }
  int ImportSync(const std::string&, SyncInfo*) override { return 2; }
  int ExportSync(int, std::string*) override { return 2; }
  int CreateTree(int sync_id, const char* root, TreeInfo* info) override;
  int DestroyTree(int) override { return 2; }
  int QueryTreeInfo(int, TreeInfo*) override { return 2; }
  int SetTreeRoot(int, const char*) override { return 2; }
  int AddFavorite(int, const char*) override { return 0; }
  int DelFavorite(int, const char*) override { return 0; }
  int GetFavoriteStatus(int tree_id, const char* path) override;
  int SyncOnce(int) override { return 2; }
  // QueryTreeStatus answers from this table (tree id -> code); else, as the core does while
  // folders inside the tree wait for their disk, 71 with its figures filled; else 0.
  std::map<int, int> tree_status_rc;
  int QueryTreeStatus(int tree_id, TreeStatus* status) override;
  // QueryFoldersWaitingForDisk answers these names (tree id -> tree-relative folders) with 0.
  std::map<int, std::vector<std::string>> folders_waiting_for_disk;
  int folders_waiting_calls = 0;
  int QueryTreePairStatus(int, int, TreePairStatus*) override { return 2; }
  int StartupDiscoverDevice(int, int*) override { return 2; }
  int GetDiscoveredDevice(int, DiscoverDeviceResult*) override { return 2; }
  int ShutdownDiscoverDevice(int) override { return 2; }
  int ShareSync(int, int, int) override { return 2; }
  int CancelShareSync(int, int) override { return 2; }
  int DisconnectShareSync(int) override { return 2; }
  int SetShareSyncPerm(int, int, int) override { return 2; }
  int GetShareSyncPerm(int, int, int*) override { return 2; }
  int ListSync(int sync_id, const std::string& path, ListSyncResult* result) override;
  int StartupDownload(int, const std::string&, const std::string&, int* task_id) override;
  int ShutdownDownload(int) override { return 0; }
  int QueryDownloadStatus(int task_id, DownloadStatus* status) override;
  int SetBackground() override { return 0; }
  int SetForeground() override { return 0; }
  int QueryBackupInfo(QueryBackupInfoResult*) override { return 2; }
  int QueryBackupInfo(int, BackupInfo*) override { return 2; }
  int CreateBackup(const char*, const char*, BackupInfo*) override { return 2; }
  int DestroyBackup(int) override { return 2; }
  int AddBackupTargetDevice(int, int, TreeInfo*, const char*) override { return 2; }
  int DelBackupTargetDevice(int, int) override { return 2; }
  int AddBackupTarget(int, int, TreeInfo*, const char*) override { return 2; }
  int DelBackupTarget(int) override { return 2; }
  int ListBackupTargetDevice(int, ListBackupTargetDeviceResult*) override { return 2; }
  int EnableSync(int) override { return 2; }
  int DisableSync(int) override { return 2; }
  std::string GetBackupRoot() override { return ""; }
  int SetBackupRoot(const std::string&) override { return 2; }
  int SetSyncMode(int, int, int, int) override { return 2; }
  int GetSyncMode(int, int, int*, int*) override { return 2; }
  int SetLocalDeviceAsCreator(int) override { return 2; }
  int GetVersion() override { return 12; }
  int QueryFoldersWaitingForDisk(int tree_id, std::vector<std::string>* folders) override;

  // Calls that reached the core beside the recorded ones.
  std::atomic<int> downloads_started{0};
};

// A tree record of another device, or of this one.
TreeInfo MakeTree(int id, const std::string& uuid, const std::string& root, int device_id,
                  bool is_local);

}  // namespace qv::shell::testing

#endif  // QV_TESTS_SUPPORT_APP_FAKE_KERNEL_H_
