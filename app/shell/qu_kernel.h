// The one object through which the user interface reaches the sync core: it starts the core with
// the application's folders and the persisted discovery port, stops it whenever the application
// leaves the foreground and starts it again on return, and wraps the core's operations.
#ifndef QV_APP_SHELL_QU_KERNEL_H_
#define QV_APP_SHELL_QU_KERNEL_H_

#include <stdint.h>

#include <QString>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/platform/serial_queue.h"
#include "app/shell/qu_startup_fault.h"
#include "core/foundation/base/event_notifier.h"
#include "core/store/models/api_records.h"

namespace qv {
class IQuorvelKernel;
class ILogger;
}  // namespace qv

namespace qv::platform {
class AlertView;
}

namespace qv::shell {

class QuKernelObserver;
class TreeInfoIOS;

// The progress of one single-file download.
struct DownloadStatusIOS {
  int status = 0;  // 1 waiting, 2 running, 3 done, 4 failed
  int64_t total_num_byte = 0;
  int64_t num_byte_to_download = 0;
  int64_t speed_download = 0;

  static DownloadStatusIOS objectWith(const DownloadStatus* status);
};

// Posted once the port alert's port is in use, or kept for the next start.
inline const QString kNotificationDiscoverPortChanged =
    QStringLiteral("kNotificationDiscoverPortChanged");

// Bridge states.
enum QuKernelStatus {
  kQuKernelNotStarted = 0,  // also: back in the foreground with the restart pending
  kQuKernelRunning = 1,
  kQuKernelStartFailed = 2,
  kQuKernelInBackground = 4,
};

// Thread contract: screens call the wrappers from any thread; each wrapper calls the core on the
// caller's thread (the core serialises itself). Every start and stop of the core holds
// start_stop_mutex_, and a start asked for by singleInstance runs through queue_ (waiting there),
// so it never comes between the notification of leaving the foreground and the stop that it
// queued. status_ and startup_error_ are written by the starting thread and read by any.
// The life-cycle observer and the port alert live on the main thread.
class QuKernel {
 public:
  // The shared object, made on first use; making it starts the core.
  static QuKernel* sharedQuKernel();
  // What screens use: the shared object, with the core started first unless it runs or the
  // application is in the background. A failed start is retried at every call.
  static QuKernel* singleInstance();
  // The launch's start, which may take long (each folder of this device without its records
  // waits for the devices that could send them): the shared object, made without starting the
  // core on the caller's thread; its first start, and the retry a first access makes after a
  // failed one, run on the queue, and done runs on the main thread once they have ended. Until
  // then startProgress says what the start is doing. Main thread.
  static void startForLaunch(std::function<void()> done);
  // A start asked for on a screen (重试 after a failed one), which may take as long as the
  // launch's: as singleInstance's start, but on the queue, and done runs on the main thread once
  // it has ended. Until then startProgress says what it is doing. Main thread.
  static void startInBackground(std::function<void()> done);
  // The shared object, made without starting the core when there is none yet: for what only
  // reads the bridge's state, such as the screen shown while the launch's start runs.
  static QuKernel* sharedQuKernelWithoutStart();

  QuKernel(const QuKernel&) = delete;
  QuKernel& operator=(const QuKernel&) = delete;
  ~QuKernel();

  // Life of the core.
  void setupKernel();
  int Startup(const char* app_data, int discover_port, IEventListener* listener);
  int Initialize(const char* app_data, const char* token, const char* password);
  // The first run's initialisation; a failure is logged here. rc, when given, receives the core's
  // code so the screen can name it.
  bool InitializeKernelWithAccount(const QString& account, const QString& password,
                                   int* rc = nullptr);
  void Shutdown();
  int setBackground();
  int setForeground();
  void didEnterBackground();
  void willEnterForeground();
  int status() const { return status_.load(); }
  int startupError() const { return startup_error_.load(); }
  // What the last start said of its failure (code 0 after a success), and the same for the last
  // initialisation: the file or folder at fault, for the user's words.
  QuStartupFault startupFault() const;
  QuStartupFault initializeFault() const;
  // What the start under way has said so far (trees_asked, checking_store, trees; code 0), and
  // whether the launch's start is still under way. Any thread.
  QuStartupFault startProgress() const;
  bool launchStartRunning() const { return launch_start_running_.load(); }

  // After a start that rebuilt a folder without its database, left it waiting for a copy or took
  // it out of its sync: an alert that says which, naming the folders, once a window is there.
  void tellTreeOutcomes(const std::vector<QuStartupFault::TreeOutcome>& trees);

  // The port alert; answers it as "确定" or "取消" would.
  void warnDiscoverPort(int port);
  void alertViewDidDismissWithButtonIndex(platform::AlertView* alert, int index);

  // Wrappers; with no core they answer 2 (-1 for a favourite status, nothing for a download
  // status, 1 for a port, "" for a text).
  int QuerySyncInfo(QuerySyncInfoResult* result);
  int CreateSync(const char* name, SyncInfo* info);
  int DestroySync(int sync_id);
  int CreateTree(int sync_id, const char* root, TreeInfo* info);
  int AddFavorite(int tree_id, const char* path);
  int DelFavorite(int tree_id, const char* path);
  int GetFavoriteStatus(int tree_id, const char* path);
  int ListSync(int sync_id, const char* path, ListSyncResult* result);
  int QueryTreeStatus(int tree_id, TreeStatus* status);
  // The folders inside this device's tree that wait for their disk (tree-relative, as the core
  // gives them), when QueryTreeStatus answers 71 for a tree whose own folder is there.
  int QueryFoldersWaitingForDisk(int tree_id, std::vector<std::string>* folders);
  int StartupDownload(int sync_id, const QString& relative_path, const QString& target_path,
                      int* task_id);
  int ShutdownDownload(int task_id);
  std::optional<DownloadStatusIOS> QueryDownloadStatus(int task_id);
  int GetDiscoverPort();
  int GetRoutePort();
  int GetDataPort();
  std::string GetDeviceName();
  std::string GetDeviceUuid();
  std::string GetAccountName();
  int SetAccount(const char* token, const char* password);
  // After a 0 answer the port is also persisted for the next start.
  int SetDiscoverPort(int port);
  int SetRoutePort(int port);
  int SetDataPort(int port);

  // Folders: the data folder ("quorvel" in the Application Support folder), and folders in it.
  // A null QString when a folder cannot be made.
  static QString getAppDocumentPath();
  static QString mkSubdir(const QString& name);
  static QString getAppSyncdirRootPath();
  static QString getAppTmpPathRoot();
  static QString getAppLogPath();
  // Creates the folder with its parents when missing; on failure logs and nulls the path.
  static void ensurePathExist(QString& path);

  // Makes the root folder and a local tree of the sync in the core.
  static int CteateTreeWithSync(int sync_id, const QString& root,
                                std::optional<TreeInfoIOS>* result);

  // The account password that every device of one account is given: the first-run
  // initialisation and the passphrase change both use it. Default "plumkite".
  static QString accountPassword();
  static void setAccountPassword(const QString& password);

  // Tests: stops a running core, forgets the shared object, the data folder and the persisted
  // settings' suite; the next shared object obtains its core again (the one given to
  // UseCoreForTesting, which may be null for "no core", or else the actual core).
  static void ResetForTesting();
  static void UseCoreForTesting(IQuorvelKernel* core);
  // The serial queue, to wait for what it holds.
  platform::SerialQueue& queue() { return queue_; }

 private:
  QuKernel();
  // The shared object, made on first use; start says whether making it starts the core.
  static QuKernel* Shared(bool start);
  void initSingleton(bool start);
  // The start itself; the caller holds start_stop_mutex_. retry_after and retry_port: the code
  // and port of the failed start this one makes again, for the screen to say why (0: none).
  void SetupKernelLocked(int retry_after = 0, int retry_port = 0);
  // setupKernel unless the core runs or the application is in the background; takes
  // start_stop_mutex_.
  void StartUnlessRunning(int retry_after = 0, int retry_port = 0);
  // While another process holds the data folder, starts again every half second until it has let
  // it go or the application leaves the foreground; startProgress says so meanwhile. On the queue.
  void WaitForDataFolder();
  void SetStatusUnlessInBackground(int status);
  static IQuorvelKernel* core();

  platform::SerialQueue queue_;
  std::atomic<int> status_{kQuKernelNotStarted};
  std::atomic<int> startup_error_{0};
  std::atomic<int> background_task_id_{0};
  std::mutex start_stop_mutex_;  // held by every start and stop of the core
  bool core_running_ = false;    // guarded by start_stop_mutex_
  std::mutex object_mutex_;      // the folder getters' lock
  mutable std::mutex fault_mutex_;
  QuStartupFault startup_fault_;     // guarded by fault_mutex_
  QuStartupFault initialize_fault_;  // guarded by fault_mutex_
  QuStartupFault start_progress_;    // guarded by fault_mutex_
  std::atomic<bool> launch_start_running_{false};
  std::atomic<bool> waiting_for_folder_{false};
  std::set<QString> told_waiting_;  // guarded by fault_mutex_: trees said to wait, this run
  // guarded by fault_mutex_: what failed starts did to folders, to be said once a start runs
  std::vector<QuStartupFault::TreeOutcome> untold_trees_;
  std::unique_ptr<QuKernelObserver> observer_;
};

}  // namespace qv::shell

#endif  // QV_APP_SHELL_QU_KERNEL_H_
