// The life cycle of the core: the object itself, first-run set-up, the ordered start and stop and
// the exit announcement.
#include "core/service/quorvel_kernel.h"

#include <signal.h>
#include <string.h>
#include <unistd.h>
#include <zmq.h>

#include <string>
#include <vector>

#include "core/discover/discover_device_handler.h"
#include "core/discover/discover_worker.h"
#include "core/foundation/account/config.h"
#include "core/foundation/base/abort.h"
#include "core/foundation/base/event_notifier.h"
#include "core/foundation/base/log.h"
#include "core/foundation/base/string_format.h"
#include "core/foundation/messaging/inner_request.h"
#include "core/foundation/messaging/worker.h"
#include "core/foundation/os/os_file.h"
#include "core/foundation/os/os_socket_address.h"
#include "core/foundation/os/os_udp_socket.h"
#include "core/foundation/os/port_fallback.h"
#include "core/foundation/os/tmp_name_tag.h"
#include "core/foundation/zmq/zmq_context.h"
#include "core/foundation/zmq/zmq_msg.h"
#include "core/foundation/zmq/zmq_socket.h"
#include "core/service/inner_worker.h"
#include "core/service/kernel_messages.h"
#include "core/service/kernel_settings.h"
#include "core/service/router.h"
#include "core/service/sync_engine_registration.h"
#include "core/service/worker_pools.h"
#include "core/store/content/content_framework.h"
#include "core/store/content/content_provider.h"
#include "core/store/content/content_resolver.h"
#include "core/store/content/table_device.h"
#include "core/store/content/table_device_ip.h"
#include "core/store/content/table_tree.h"
#include "core/store/models/database_init.h"
#include "core/store/models/device.h"
#include "core/store/models/tree.h"
#include "core/store/models/usn_content.h"
#include "core/store/peers/query_cache.h"
#include "core/store/peers/store_device.h"
#include "core/store/sqlite/content_values.h"
#include "core/store/sqlite/operation_list.h"
#include "core/sync/monitor.h"
#include "core/sync/tree_change_observer.h"
#include "core/sync/tree_rebuild.h"
#include "core/sync/tree_watch.h"
#include "core/syncbase/path_rules.h"
#include "core/syncbase/usn.h"
#include "core/transfer/download_handler.h"
#include "core/transfer/tmp_data_sweep.h"
#include "core/transfer/transfer_server.h"

namespace qv {
namespace {

QuorvelKernel kernel;

// This device's trees in use, with their roots.
struct LocalTreeRow {
  int32_t id;
  std::string root;
};
std::vector<LocalTreeRow> LocalTreeRows() {
  std::vector<LocalTreeRow> rows;
  const char* columns[] = {TableTree::COLUMN_ID, TableTree::COLUMN_ROOT};
  std::unique_ptr<ICursor2> cursor = GetContentResolver()->Query(
      TableTree::URI, columns, 2, "%s = %d AND %s = %d", TableTree::COLUMN_DEVICE_ID,
      TableDevice::LOCAL_DEVICE_ID, TableTree::COLUMN_STATUS, TableTree::STATUS_NORMAL);
  while (cursor && cursor->MoveToNext()) {
    rows.push_back({cursor->GetInt32(0), cursor->GetString(1)});
  }
  return rows;
}

// What transfers of an earlier run left in the local tree roots goes before any transfer starts.
void SweepLocalTreeRoots() {
  ResetTmpDataSweeps();
  const std::vector<LocalTreeRow> rows = LocalTreeRows();
  for (const LocalTreeRow& row : rows) SweepTmpDataOnce(row.id, row.root);
}

}  // namespace

IQuorvelKernel* GetQuorvelKernel(const char* kind) {
  if (kind != nullptr && strcmp(kind, "actual") == 0) return &kernel;
  return nullptr;
}

// The timers are made by each start, with the settings of that moment.
QuorvelKernel::QuorvelKernel() : background_handler_(this) {}

QuorvelKernel::~QuorvelKernel() = default;

bool QuorvelKernel::NotStarted(const char* name) const {
  if (has_startup_) return false;
  QV_LOG_E("You can not call %s before call startup", name);
  return true;
}

void QuorvelKernel::LogNullArgument(const char* name) {
  QV_LOG_E("%s: a required argument is null", name);
}

int QuorvelKernel::GetVersion() { return Config::version(); }

// ---- Initialize ----

int QuorvelKernel::Initialize(const char* app_data, const char* username, const char* passwd,
                              const char* backup_root) {
  RwLockWrAuto lock(&api_lock_);
  if (has_startup_) {
    QV_LOG_E("You can not call Initialize after call startup");
    return ERR_GENERAL;
  }
  if (app_data == nullptr || username == nullptr || passwd == nullptr) {
    QV_LOG_E("Initialize needs app_data, username and passwd");
    return ERR_GENERAL;
  }
  std::string home = app_data;
  if (!IsAbsolutePath(home) || !NormalizePath(&home)) {
    QV_LOG_E("Invalid path of app_data(%s)", app_data);
    return ERR_INVALID_PATH;
  }
  std::string backup;
  if (backup_root != nullptr) {
    backup = backup_root;
    if (!IsAbsolutePath(backup) || !NormalizePath(&backup)) {
      QV_LOG_E("Invalid path of backup_root(%s)", backup_root);
      return ERR_INVALID_PATH;
    }
  }
  Config::SetHomeDir(home.c_str());
  if (!OsDirExists(Config::home_dir()) && OsCreateDirectory(Config::home_dir(), false) != 0) {
    QV_LOG_E("Create home_dir(%s) fail : %s", Config::home_dir().c_str(), OsGetLastErr());
  }
  if (!OsDirExists(app_data)) {
    QV_LOG_E("AppData(%s) does not exist", app_data);
    return ERR_DIR_NOENT;
  }
  if (err_t rc = TakeDataFolder(); rc != ERR_OK) return rc;
  if (err_t rc = InitContentFramework(); rc != ERR_OK) {
    QV_LOG_E("InitContentFramework fail : %s", quorvel_strerror(rc));
    // Held on only with the store it guards: a later start takes the folder again.
    if (!is_content_framework_up_) data_folder_lock_.Release();
    return rc;
  }
  if (backup_root != nullptr) {
    if (!OsDirExists(backup)) {
      QV_LOG_E("BackupRoot(%s) does not exist", backup.c_str());
      return ERR_DIR_NOENT;
    }
    if (err_t rc = SaveBackupRoot(backup.c_str()); rc != ERR_OK) {
      QV_LOG_E("SaveBackupRoot fail : %s", quorvel_strerror(rc));
      return rc;
    }
  }
  if (err_t rc = DatabaseInit(); rc != ERR_OK) {
    QV_LOG_E("Clear Database : %s", quorvel_strerror(rc));
    return rc;
  }
  if (err_t rc = SaveAccount(username, passwd); rc != ERR_OK) {
    QV_LOG_E("SaveAccount fail.");
    return rc;
  }
  return ERR_OK;
}

err_t QuorvelKernel::TakeDataFolder() {
  // Held already by this object: by an Initialize whose store is still open.
  if (data_folder_lock_.held()) return ERR_OK;
  const std::string home = Config::home_dir();
  int err = 0;
  switch (data_folder_lock_.Take(home, &err)) {
    case FolderLock::kTaken:
      QV_LOG_I("Data folder %s is held by this process until it stops", home.c_str());
      return ERR_OK;
    case FolderLock::kInUse:
      // Two processes on one store would check and write the same databases at once, and the
      // stop of either would mark as clean a store the other still writes.
      QV_LOG_E(
          "Data folder %s is in use by another process: this start reads and writes nothing "
          "in it",
          home.c_str());
      return ERR_DATA_FOLDER_IN_USE;
    case FolderLock::kCannotLock:
      break;
  }
  // A folder this user cannot make or write (a read-only mount, a folder of another user) gets its
  // own answer from the store, which cannot be written there either, by this process or another.
  if (access(home.c_str(), W_OK | X_OK) != 0) {
    QV_LOG_W("Data folder %s cannot be locked : %s", home.c_str(), strerror(err));
    return ERR_OK;
  }
  // Any other refusal leaves this start unable to tell whether another process writes the store.
  QV_LOG_E("Data folder %s cannot be locked : %s: this start reads and writes nothing in it",
           home.c_str(), strerror(err));
  return ERR_DATA_FOLDER_IN_USE;
}

err_t QuorvelKernel::InitContentFramework() {
  if (is_content_framework_up_) return ERR_OK;
  // Tree rows made from here on start their watches through the sync layer's monitor.
  RegisterTreeWatch();
  // Each open database holds a descriptor, and a device in many syncs holds many: the soft limit
  // (often far below the hard one) would otherwise run out while the system allows more.
  BoundOpenDatabases(OsRaiseDescriptorLimit());
  err_t rc = StartupContentFramework(Config::database_dir());
  if (rc == ERR_OK) is_content_framework_up_ = true;
  return rc;
}

// ---- Startup ----

int QuorvelKernel::Startup(const char* app_data, int discover_port, IEventListener* listener,
                           const char* tree_root_prefix) {
  RwLockWrAuto lock(&api_lock_);
  struct sigaction ignore;
  memset(&ignore, 0, sizeof(ignore));
  ignore.sa_handler = SIG_IGN;
  if (sigaction(SIGPIPE, &ignore, nullptr) != 0) QV_LOG_E("failed to ignore sig pipe");
  QV_LOG_I("Start Startup");
  if (has_startup_) return ERR_OK;
  GetEventNotifier()->SetEventListner(listener);
  if (err_t rc = StartupIntern(app_data, discover_port, tree_root_prefix); rc != ERR_OK) {
    ShutdownIntern();
    return rc;
  }
  ReportData("start", quorvel_version);
  has_startup_ = true;
  QV_LOG_I("End Startup");
  return ERR_OK;
}

err_t QuorvelKernel::StartupIntern(const char* app_data, int discover_port,
                                   const char* tree_root_prefix) {
  GlobalContextInit();
  if (router_) return ERR_OK;

  std::string home = app_data != nullptr ? app_data : "";
  if (!IsAbsolutePath(home) || !NormalizePath(&home)) {
    QV_LOG_E("Invalid path of app_data(%s)", app_data != nullptr ? app_data : "");
    return ERR_INVALID_PATH;
  }
  Config::SetHomeDir(home.c_str());
  // Before the store looks for its mark of a clean stop, checks or opens anything.
  if (err_t rc = TakeDataFolder(); rc != ERR_OK) return rc;
  if (err_t rc = InitContentFramework(); rc != ERR_OK) {
    QV_LOG_E("InitContentFramework fail : %s", quorvel_strerror(rc));
    return rc;
  }
  // Before anything makes or sweeps a temporary: what an earlier run left is told by this key.
  (void)LoadTmpNameKey(Config::home_dir());
  InitDeviceStatus();
  if (err_t rc = Config::ReadFromContent(); rc != ERR_OK) {
    QV_LOG_E("Read config from content fail : %s", quorvel_strerror(rc));
    return rc;
  }
  // An earlier build kept other devices' offers beyond the bounds that hold now.
  DropOffersBeyondCap();
  if (tree_root_prefix != nullptr && Config::tree_root_prefix() != tree_root_prefix) {
    if (err_t rc = RewriteTreeRoots(tree_root_prefix); rc != ERR_OK) return rc;
    if (err_t rc = SaveTreeRootPrefix(tree_root_prefix); rc != ERR_OK) {
      QV_LOG_E("SaveTreeRootPrefix fail : %s", quorvel_strerror(rc));
      return rc;
    }
  }
  // Before the usn counter is read: a rebuilt tree carries the usns its peers last saw, and what
  // this device writes next must come after them for the peers to fetch it. A tree that gets no
  // copy now waits, and is asked for again by copy_asker_ once the workers run.
  if (err_t rc = RebuildTreesWithoutDatabase(Config::database_dir()); rc != ERR_OK) return rc;
  if (err_t rc = GetMaxUsnFromContent(); rc != ERR_OK) {
    QV_LOG_E("Get Max Usn from content fail : %s", quorvel_strerror(rc));
    return rc;
  }
  SweepLocalTreeRoots();
  if (!exit_socket_) {
    exit_socket_ = std::make_unique<ZmqSocket>(GetGlobalContext(), ZMQ_PUB, 0);
    (void)exit_socket_->Bind(exit_uri);
  }
  router_ = std::make_unique<Router>();
  if (err_t rc = router_->Startup(); rc != ERR_OK) {
    QV_LOG_E("Startup Router fail : %s", quorvel_strerror(rc));
    return rc;
  }
  if (err_t rc = Monitor::monitor.Startup(); rc != ERR_OK) {
    QV_LOG_E("Startup MonitorListener fail : %s", quorvel_strerror(rc));
    return rc;
  }
  if (err_t rc = StartTransferServer(); rc != ERR_OK) return rc;
  RegisterKernelWorkers();
  RegisterSyncEngine();
  StartWorkers();
  if (discover_port != -1) {
    if (discover_port < 1024 || discover_port > 65535) {
      QV_LOG_E("Invalid port(%d)", discover_port);
      return ERR_INVALID_PORT;
    }
    std::string address;
    StringFormat(&address, "udp://*:%d", discover_port);
    {
      OsUdpSocket probe(address);
      if (probe.Bind() != 0) {
        QV_LOG_E("Port(%d) has been used.", discover_port);
        return ERR_ADDRINUSE;
      }
    }
    if (err_t rc = SaveDiscoverPort(discover_port); rc != ERR_OK) {
      QV_LOG_E("SaveDiscoverPort fail.");
      return rc;
    }
    Config::set_discover_port(discover_port);
  }
  if (err_t rc = IDiscoverWorker::GetInstance()->Initialize(Config::route_port()); rc != ERR_OK) {
    return rc;
  }
  if (err_t rc = Tree::InitAllTreesModules(); rc != ERR_OK) {
    QV_LOG_E("InitAllTreesModules fail: %s", quorvel_strerror(rc));
    return rc;
  }
  AbortInit();
  if (err_t rc = QueryCache::Startup(); rc != ERR_OK) {
    QV_LOG_E("QueryCache::Startup fail: %s", quorvel_strerror(rc));
    return rc;
  }
  MakeTimers();
  device_info_handler_.OnTimer();
  if (device_info_timer_->Initialize() != 0) {
    QV_LOG_E("Initialize device_info_timer fail : %s", OsGetLastErr());
    return ERR_OS_TIMER;
  }
  IssueAllRefresh();
  if (refresh_timer_->Initialize() != 0) {
    QV_LOG_E("Initialize refresh_timer fail : %s", OsGetLastErr());
    return ERR_OS_TIMER;
  }
  if (device_ip_check_timer_->Initialize() != 0) {
    QV_LOG_E("Initialize device_ip_check_timer fail : %s", OsGetLastErr());
    return ERR_OS_TIMER;
  }
  if (report_timer_->Initialize() != 0) {
    QV_LOG_E("Initialize report_timer fail : %s", OsGetLastErr());
    return ERR_OS_TIMER;
  }
  // The other triggers start a sync only on a change; a pair a sync could not settle (a file
  // written during the sync, a pair held by a push) would otherwise stay apart until the next one.
  if (sync_timer_->Initialize() != 0) {
    QV_LOG_E("Initialize sync_timer fail : %s", OsGetLastErr());
    return ERR_OS_TIMER;
  }
  copy_asker_ = std::make_unique<TreeCopyAsker>(Config::database_dir());
  if (int rc = copy_asker_->Start(); rc != 0) {
    QV_LOG_E("Start the asker of trees' copies fail : %s", strerror(rc));
    return ERR_OS_THREAD;
  }
  return ERR_OK;
}

err_t QuorvelKernel::RewriteTreeRoots(const std::string& new_prefix) {
  const std::string old_prefix = Config::tree_root_prefix();
  const std::vector<LocalTreeRow> rows = LocalTreeRows();
  OperationList operations;
  for (const LocalTreeRow& row : rows) {
    // Only a root inside the old prefix moves: the prefix itself followed by "/". A root that
    // merely begins with the same bytes ("/A/xy" under "/A/x") lies outside and stays. With no
    // old prefix nothing is known to lie under it.
    if (old_prefix.empty() || row.root.size() <= old_prefix.size() + 1 ||
        row.root.compare(0, old_prefix.size(), old_prefix) != 0 ||
        row.root[old_prefix.size()] != '/') {
      continue;
    }
    std::string root = new_prefix + row.root.substr(old_prefix.size());
    UpdateOperation* update =
        operations.NewUpdate(TableTree::URI, "%s = %d", TableTree::COLUMN_ID, row.id);
    update->GetContentValues()->Put(TableTree::COLUMN_ROOT, root);
  }
  if (operations.GetCount() > 0 &&
      GetContentResolver()->ApplyBatch(ContentProvider::AUTHORITY, operations) !=
          operations.GetCount()) {
    QV_LOG_E("UpdateTreeRoot fail");
    return ERR_CONTENT;
  }
  return ERR_OK;
}

err_t QuorvelKernel::StartTransferServer() {
  const int configured = Config::data_port();
  int port = configured;
  if (err_t rc = BindWithFallback(
          configured,
          [this](int tried) {
            return GetTransferServer()->Startup(tried, &sync_put_handler_, &sync_tree_agent_,
                                                nullptr);
          },
          [](int, err_t failure) {
            QV_LOG_E("Startup transfer server fail : %s", quorvel_strerror(failure));
          },
          &port);
      rc != ERR_OK) {
    return rc;
  }
  if (port != configured) {
    if (err_t rc = SaveDataPort(port); rc != ERR_OK) {
      QV_LOG_E("SaveDataPort() fail.");
      return rc;
    }
    Config::set_data_port(port);
  }
  return ERR_OK;
}

void QuorvelKernel::StartWorkers() {
  struct Pool {
    WorkerKind kind;
    int count;
    std::vector<std::unique_ptr<Worker>>* list;
  };
  const Pool pools[] = {
      {WORKER_REFRESH, Config::refresh_workers_num(), &refresh_workers_},
      {WORKER_SYNC, Config::sync_workers_num(), &sync_workers_},
      {WORKER_OUTER, Config::outer_workers_num(), &outer_workers_},
      {WORKER_INNER, Config::inner_workers_num(), &inner_workers_},
  };
  for (const Pool& pool : pools) {
    for (int i = 0; i < pool.count; ++i) {
      std::unique_ptr<Worker> worker = CreateWorker(pool.kind);
      if (!worker) break;
      // A worker that fails to start stays in its list and never reports ready to the router.
      pool.list->push_back(std::move(worker));
      (void)pool.list->back()->Startup();
    }
  }
}

void QuorvelKernel::StopWorkers() {
  for (auto* list : {&inner_workers_, &outer_workers_, &sync_workers_, &refresh_workers_}) {
    for (auto& worker : *list) (void)worker->Shutdown();
    while (!list->empty()) list->pop_back();
  }
}

void QuorvelKernel::MakeTimers() {
  const KernelSettings settings = GetKernelSettings();
  device_info_timer_ =
      std::make_unique<OsTimer>(settings.device_info_period_ms, &device_info_handler_);
  refresh_timer_ = std::make_unique<OsTimer>(settings.refresh_period_ms, &refresh_handler_);
  sync_timer_ = std::make_unique<OsTimer>(settings.sync_period_ms, &sync_handler_);
  device_ip_check_timer_ =
      std::make_unique<OsTimer>(settings.device_ip_check_period_ms, &device_ip_check_handler_);
  report_timer_ = std::make_unique<OsTimer>(settings.report_period_ms, &report_handler_);
  background_timer_ =
      std::make_unique<OsTimer>(settings.background_period_ms, &background_handler_);
}

void QuorvelKernel::CleanUpTimers() {
  for (OsTimer* timer :
       {report_timer_.get(), sync_timer_.get(), refresh_timer_.get(), device_info_timer_.get(),
        background_timer_.get(), device_ip_check_timer_.get()}) {
    if (timer != nullptr) (void)timer->CleanUp();
  }
}

// ---- Shutdown ----

void QuorvelKernel::Shutdown() {
  RwLockWrAuto lock(&api_lock_);
  if (NotStarted("Shutdown")) return;
  ShutdownIntern();
}

void QuorvelKernel::ShutdownIntern() {
  if (exit_socket_) {
    ZmqMsg empty;
    (void)empty.SendTo(*exit_socket_, 0);
  }
  Abort();
  // Its copy under way ends with the abort; what it put in place is closed with the store.
  if (copy_asker_) {
    copy_asker_->Stop();
    copy_asker_.reset();
  }
  CleanUpTimers();
  (void)IDiscoverWorker::GetInstance()->CleanUp();
  QueryCache::Shutdown();
  (void)GetTransferServer()->Shutdown();
  StopWorkers();
  IDownloadHandler::GetInstance()->CleanUp();
  Monitor::monitor.Shutdown();
  if (router_) {
    (void)router_->Shutdown();
    router_.reset();
  }
  exit_socket_.reset();
  IssueAnnounceExit();
  if (is_content_framework_up_) {
    // The tree watcher forgets its pairs with the databases, so the next start takes every pair
    // as new again.
    AbortClear();
    ShutdownContentFramework();
    is_content_framework_up_ = false;
  }
  // Only once the store is closed and its mark left: the next holder finds it as this one left it.
  data_folder_lock_.Release();
  GetEventNotifier()->SetEventListner(nullptr);
  IDiscoverDeviceHandler::GetInstance()->CleanUp();
  GlobalContextFinal();
  // A quick restart runs its own device-information and sync passes.
  device_info_handler_.ResetLastPass();
  sync_handler_.ResetLastPass();
  has_startup_ = false;
}

void QuorvelKernel::IssueAnnounceExit() {
  struct Peer {
    int32_t id;
    int32_t route_port;
  };
  std::vector<Peer> peers;
  {
    const char* columns[] = {TableDevice::COLUMN_ID, TableDevice::COLUMN_ROUTE_PORT};
    std::unique_ptr<ICursor2> cursor = GetContentResolver()->Query(
        TableDevice::URI, columns, 2, "%s = %d AND %s = 1 AND %s <> %d AND %s <> %d",
        TableDevice::COLUMN_STATUS, TableDevice::STATUS_ONLINE, TableDevice::COLUMN_IS_MINE,
        TableDevice::COLUMN_ID, TableDevice::LOCAL_DEVICE_ID, TableDevice::COLUMN_ID,
        TableDevice::NULL_DEVICE_ID);
    while (cursor && cursor->MoveToNext())
      peers.push_back({cursor->GetInt32(0), cursor->GetInt32(1)});
  }
  if (peers.empty() || GetGlobalContext() == nullptr) return;
  AnnounceExitRequest request;
  request.mutable_msg()->set_device_uuid(Config::device_uuid());
  for (const Peer& peer : peers) {
    std::vector<std::string> addresses;
    {
      const char* columns[] = {TableDeviceIP::COLUMN_IP};
      std::unique_ptr<ICursor2> cursor = GetContentResolver()->Query(
          TableDeviceIP::URI, columns, 1, "%s = %d", TableDeviceIP::COLUMN_DEVICE_ID, peer.id);
      while (cursor && cursor->MoveToNext()) {
        if (cursor->GetString(0) != nullptr) addresses.emplace_back(cursor->GetString(0));
      }
    }
    for (const std::string& address : addresses) {
      // The linger lets the request leave within about a second when the context goes.
      ZmqSocket socket(GetGlobalContext(), ZMQ_REQ, 1000);
      if (socket.Connect(TcpEndpoint(address, peer.route_port)) != ERR_OK) continue;
      (void)request.SendTo(socket);
    }
  }
}

}  // namespace qv
