#include "app/shell/qu_kernel.h"

#include <errno.h>
#include <string.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QObject>
#include <QThread>

#include "app/platform/alert_view.h"
#include "app/platform/app_paths.h"
#include "app/platform/dispatch.h"
#include "app/platform/lifecycle.h"
#include "app/platform/notification_center.h"
#include "app/shell/platform_log.h"
#include "app/shell/qu_debug_utils.h"
#include "app/shell/qu_global_persist.h"
#include "app/shell/qu_kernel_event_listener.h"
#include "app/shell/qu_ns_logger.h"
#include "app/shell/qu_sync_manager.h"
#include "app/shell/sync_models.h"
#include "core/foundation/base/errors.h"
#include "core/foundation/base/log.h"
#include "core/service/i_quorvel_kernel.h"

namespace qv::shell {

namespace {
// The discovery ports the core takes at its start; it refuses any other as invalid.
constexpr int kLeastDiscoverPort = 1024;
constexpr int kMostDiscoverPort = 65535;
// The port every device discovers on until it is changed: the one to suggest instead of a port
// the core refused, so that the other devices need no change.
constexpr int kUsualDiscoverPort = 8848;

bool IsDiscoverPort(int port) { return port >= kLeastDiscoverPort && port <= kMostDiscoverPort; }
}  // namespace

// Hears the application's life cycle and answers the port alert, on the main thread.
class QuKernelObserver : public QObject, public platform::IAlertViewDelegate {
 public:
  explicit QuKernelObserver(QuKernel* kernel) : kernel_(kernel) {}

  void alertViewDidDismissWithButtonIndex(platform::AlertView* alert, int index) override {
    kernel_->alertViewDidDismissWithButtonIndex(alert, index);
  }
  // 确定 only for a port the core takes, as the other port dialogs.
  bool alertViewShouldEnableFirstOtherButton(platform::AlertView* alert) override {
    QLineEdit* field = alert->textFieldAtIndex(0);
    return field != nullptr && IsDiscoverPort(field->text().trimmed().toInt());
  }

 private:
  QuKernel* kernel_;
};

namespace {

constexpr int kNoPort = -1;

std::mutex g_class_mutex;
std::unique_ptr<QuKernel> g_shared;  // guarded by g_class_mutex

// The process's core: obtained once, when the first bridge is made.
std::atomic<IQuorvelKernel*> g_core{nullptr};
bool g_core_obtained = false;           // guarded by g_class_mutex
bool g_test_core_set = false;           // guarded by g_class_mutex
IQuorvelKernel* g_test_core = nullptr;  // guarded by g_class_mutex

// Made on the first start, installed with LogInitialize, never freed.
std::once_flag g_logger_once;

std::mutex g_path_mutex;
QString g_document_path;  // guarded by g_path_mutex; computed once

std::mutex g_password_mutex;
QString g_account_password = QStringLiteral("plumkite");  // guarded by g_password_mutex

}  // namespace

DownloadStatusIOS DownloadStatusIOS::objectWith(const DownloadStatus* status) {
  DownloadStatusIOS object;
  if (status == nullptr) return object;
  object.status = status->status;
  object.total_num_byte = status->total_num_byte;
  object.num_byte_to_download = status->num_byte_to_download;
  object.speed_download = status->speed_download;
  return object;
}

// ---- The shared object ----

QuKernel* QuKernel::sharedQuKernel() { return Shared(true); }

QuKernel* QuKernel::sharedQuKernelWithoutStart() { return Shared(false); }

QuKernel* QuKernel::Shared(bool start) {
  std::lock_guard<std::mutex> lock(g_class_mutex);
  if (!g_shared) {
    g_shared.reset(new QuKernel);
    g_shared->initSingleton(start);
  }
  return g_shared.get();
}

void QuKernel::startForLaunch(std::function<void()> done) {
  QuKernel* kernel = Shared(false);
  kernel->launch_start_running_.store(true);
  kernel->queue_.Async([kernel, done = std::move(done)] {
    // The construction's start, then the retry of the first access when it failed, as on the
    // caller's thread; but only a retry that can work. A port refused as invalid (31) falls back
    // to the core's stored one, and the screen of the start says why it begins anew; a port in
    // use (30) is kept and asked for again, so a second start would only fail the same way after
    // as long a wait (its folders without records asked for again), and the failure is said now.
    // A data folder another process holds (most often the window closed just before, still
    // ending its own start) is waited for before anything else is tried.
    kernel->StartUnlessRunning();
    kernel->WaitForDataFolder();
    if (kernel->status() == kQuKernelStartFailed) {
      const QuStartupFault first = kernel->startupFault();
      if (first.code == ERR_INVALID_PORT) {
        kernel->StartUnlessRunning(first.code, first.port);
      } else if (first.code != ERR_ADDRINUSE) {
        kernel->StartUnlessRunning();
      }
    }
    kernel->launch_start_running_.store(false);
    if (done) platform::DispatchMainAsync(done);
  });
}

void QuKernel::startInBackground(std::function<void()> done) {
  QuKernel* kernel = Shared(false);
  // Through the queue, as singleInstance's start: a stop queued on leaving the foreground runs
  // first.
  kernel->queue_.Async([kernel, done = std::move(done)] {
    kernel->StartUnlessRunning();
    if (done) platform::DispatchMainAsync(done);
  });
}

QuKernel* QuKernel::singleInstance() {
  QuKernel* kernel = sharedQuKernel();
  const int status = kernel->status();
  if (status != kQuKernelRunning && status != kQuKernelInBackground) {
    // Through the queue: a stop queued on leaving the foreground runs first, so this start can
    // never come just before it and leave the status at 1 with the core stopped.
    kernel->queue_.Sync([kernel] { kernel->StartUnlessRunning(); });
  }
  return kernel;
}

QuKernel::QuKernel() : queue_("QuKernel") {}

QuKernel::~QuKernel() {
  {
    std::lock_guard<std::mutex> lock(start_stop_mutex_);
    if (core() != nullptr) core()->Shutdown();
  }
  LogCleanUp();
  if (observer_) platform::NotificationCenter::Default().RemoveObserver(observer_.get());
}

IQuorvelKernel* QuKernel::core() { return g_core.load(); }

// Runs with g_class_mutex held.
void QuKernel::initSingleton(bool start) {
  observer_ = std::make_unique<QuKernelObserver>(this);
  if (QCoreApplication* app = QCoreApplication::instance();
      app != nullptr && observer_->thread() != app->thread()) {
    observer_->moveToThread(app->thread());
  }
  auto& center = platform::NotificationCenter::Default();
  center.AddObserver(observer_.get(), platform::kApplicationDidEnterBackground,
                     [this](const platform::Notification&) { didEnterBackground(); });
  center.AddObserver(observer_.get(), platform::kApplicationWillTerminate,
                     [this](const platform::Notification&) { didEnterBackground(); });
  center.AddObserver(observer_.get(), platform::kApplicationWillEnterForeground,
                     [this](const platform::Notification&) { willEnterForeground(); });
  if (!g_core_obtained) {
    g_core.store(g_test_core_set ? g_test_core : GetQuorvelKernel("actual"));
    g_core_obtained = true;
    if (start) setupKernel();
  }
}

// ---- Life of the core ----

void QuKernel::setupKernel() {
  std::lock_guard<std::mutex> lock(start_stop_mutex_);
  SetupKernelLocked();
}

void QuKernel::StartUnlessRunning(int retry_after, int retry_port) {
  std::lock_guard<std::mutex> lock(start_stop_mutex_);
  // In the background a stop is queued after this; and the status alone cannot tell a running
  // core, since a queued stop leaves it as it is.
  if (status_.load() == kQuKernelInBackground) return;
  if (core_running_) {
    SetStatusUnlessInBackground(kQuKernelRunning);
    return;
  }
  SetupKernelLocked(retry_after, retry_port);
}

void QuKernel::WaitForDataFolder() {
  // Most often the window closed just before: its process goes on until its own start has ended,
  // and only then lets the folder go. A start beside it would check and write the same databases.
  while (startup_error_.load() == ERR_DATA_FOLDER_IN_USE &&
         status_.load() != kQuKernelInBackground) {
    waiting_for_folder_.store(true);
    QThread::msleep(500);
    StartUnlessRunning();
  }
  waiting_for_folder_.store(false);
}

void QuKernel::SetStatusUnlessInBackground(int status) {
  int current = status_.load();
  while (current != kQuKernelInBackground && !status_.compare_exchange_weak(current, status)) {
  }
}

void QuKernel::SetupKernelLocked(int retry_after, int retry_port) {
  std::call_once(g_logger_once, [] { LogInitialize(new QuNSLogger); });
  const QString data = getAppDocumentPath();
  const QVariant stored =
      QuGlobalPersist::sharedQuGlobalPersist()->objectForKey(kCurrentDiscoverPort);
  int port = stored.isValid() ? stored.toInt() : 0;
  if (port < 1) port = kNoPort;
  const QByteArray data_bytes = data.toUtf8();
  QuStartupFault fault;
  fault.retry_after = retry_after;
  fault.retry_port = retry_port;
  {
    std::lock_guard<std::mutex> lock(fault_mutex_);
    start_progress_ = fault;
  }
  int rc = ERR_OK;
  {
    QuStartupFault::Listen listen(&fault, [this](const QuStartupFault& heard) {
      std::lock_guard<std::mutex> lock(fault_mutex_);
      start_progress_ = heard;
    });
    rc = Startup(data.isNull() ? nullptr : data_bytes.constData(), port, nullptr);
  }
  fault.code = rc;
  fault.data_folder = data;
  if (rc == ERR_INVALID_PORT) fault.port = port;
  if (rc != ERR_OK) fault.diagnose();
  std::vector<QuStartupFault::TreeOutcome> untold;
  {
    std::lock_guard<std::mutex> lock(fault_mutex_);
    startup_fault_ = fault;
    // What a start did to folders is said over a core that runs: the alert's words (the folder
    // syncs as usual, no restart needed) are untrue over one that did not start. A folder rebuilt
    // or taken out of its sync by a failed start is not done again, so it waits for the start
    // that runs; one that waits is said again by every start anyway.
    for (const QuStartupFault::TreeOutcome& tree : fault.trees) {
      std::erase_if(untold_trees_, [&tree](const QuStartupFault::TreeOutcome& earlier) {
        return earlier.tree_uuid == tree.tree_uuid;
      });
      if (rc != ERR_OK && tree.kind == QuStartupFault::TreeOutcome::kWaiting) continue;
      untold_trees_.push_back(tree);
    }
    if (rc == ERR_OK) {
      for (const QuStartupFault::TreeOutcome& tree : untold_trees_) {
        // A folder that waits is said again at every start; once per run is enough.
        if (tree.kind == QuStartupFault::TreeOutcome::kWaiting &&
            !told_waiting_.insert(tree.tree_uuid).second) {
          continue;
        }
        untold.push_back(tree);
      }
      untold_trees_.clear();
    }
  }
  startup_error_.store(rc);
  core_running_ = rc == ERR_OK;
  int keep = port;
  // Leaving the foreground while this start ran keeps the status 4: the stop is queued.
  if (rc == ERR_OK) {
    SetStatusUnlessInBackground(kQuKernelRunning);
  } else {
    SetStatusUnlessInBackground(kQuKernelStartFailed);
    QU_DLOG("startup failed: %s", QuDebugUtils::enum2str(rc).toUtf8().constData());
    if (rc == ERR_INVALID_PORT) {
      warnDiscoverPort(port);
      keep = 0;
    }
  }
  QuGlobalPersist::sharedQuGlobalPersist()->saveInteger(keep, kCurrentDiscoverPort);
  if (!untold.empty()) tellTreeOutcomes(untold);
}

QuStartupFault QuKernel::startupFault() const {
  std::lock_guard<std::mutex> lock(fault_mutex_);
  return startup_fault_;
}

QuStartupFault QuKernel::startProgress() const {
  std::lock_guard<std::mutex> lock(fault_mutex_);
  QuStartupFault progress = start_progress_;
  // Said until a try holds the folder: from then on the start says what it does itself.
  progress.folder_in_use = waiting_for_folder_.load() && !progress.folder_held;
  if (progress.folder_in_use) progress.data_folder = startup_fault_.data_folder;
  return progress;
}

QuStartupFault QuKernel::initializeFault() const {
  std::lock_guard<std::mutex> lock(fault_mutex_);
  return initialize_fault_;
}

int QuKernel::Startup(const char* app_data, int discover_port, IEventListener* listener) {
  IQuorvelKernel* kernel = core();
  if (kernel == nullptr) return ERR_GENERAL;
  if (listener == nullptr) listener = QuKernelEventListener::sKernelEventLister();
  const QByteArray prefix = platform::ApplicationSupportFolder().toUtf8();
  return kernel->Startup(app_data, discover_port, listener, prefix.constData());
}

int QuKernel::Initialize(const char* app_data, const char* token, const char* password) {
  IQuorvelKernel* kernel = core();
  int rc = ERR_GENERAL;
  {
    // Initialize refuses a started core, and no start may run beside it.
    std::lock_guard<std::mutex> lock(start_stop_mutex_);
    QuStartupFault fault;
    {
      QuStartupFault::Listen listen(&fault);
      if (kernel != nullptr) rc = kernel->Initialize(app_data, token, password, nullptr);
    }
    fault.code = rc;
    fault.data_folder = QString::fromUtf8(app_data != nullptr ? app_data : "");
    if (rc != ERR_OK) fault.diagnose();
    // Said in the first-run screen's alert, whose only button is 确定.
    fault.retry_action = QStringLiteral("点“确定”，再点“开始同步”");
    {
      std::lock_guard<std::mutex> lock(fault_mutex_);
      initialize_fault_ = fault;
    }
    SetupKernelLocked();
  }
  return rc;
}

bool QuKernel::InitializeKernelWithAccount(const QString& account, const QString& password,
                                           int* rc_out) {
  const QByteArray data = getAppDocumentPath().toUtf8();
  const QByteArray token = account.toUtf8();
  const QByteArray secret = (password.isEmpty() ? accountPassword() : password).toUtf8();
  const int rc = Initialize(data.constData(), account.isNull() ? nullptr : token.constData(),
                            secret.constData());
  if (rc_out != nullptr) *rc_out = rc;
  if (rc != ERR_OK) {
    PlatformLog(
        QStringLiteral("QuKernel InitializeKernelWithAccount:password: Kernel Initialize: ") +
        QuDebugUtils::enum2str(rc));
    return false;
  }
  return true;
}

void QuKernel::Shutdown() {
  std::lock_guard<std::mutex> lock(start_stop_mutex_);
  if (IQuorvelKernel* kernel = core()) kernel->Shutdown();
  core_running_ = false;
}

int QuKernel::setBackground() {
  IQuorvelKernel* kernel = core();
  return kernel != nullptr ? kernel->SetBackground() : 0;
}

int QuKernel::setForeground() {
  IQuorvelKernel* kernel = core();
  return kernel != nullptr ? kernel->SetForeground() : 0;
}

void QuKernel::didEnterBackground() {
  status_.store(kQuKernelInBackground);
  background_task_id_.store(0);
  // The task keeps a quitting process alive until the stop has run.
  const int task = platform::Lifecycle::Instance().BeginBackgroundTask(QStringLiteral("QuKernel"));
  background_task_id_.store(task);
  queue_.Async([this, task] {
    Shutdown();
    platform::Lifecycle::Instance().EndBackgroundTask(task);
    background_task_id_.store(0);
  });
}

void QuKernel::willEnterForeground() {
  status_.store(kQuKernelNotStarted);
  queue_.Async([this] { StartUnlessRunning(); });
}

// ---- The port alert ----

void QuKernel::warnDiscoverPort(int port) {
  auto show = [this, port] {
    // Only a port out of the core's range comes here (a port in use gets the failure screen):
    // the words say so, not that another program holds it. The port suggested is the one every
    // device uses until it is changed, whatever port was refused: a port next to the refused one
    // would need a change on every other device too.
    const int suggested = kUsualDiscoverPort;
    const QString message =
        QStringLiteral(
            "设备发现端口（%1）不在 %2~%3 之间，同步核心不能使用。请更改端口（如%4），"
            "并确保其他同步设备也使用该端口")
            .arg(static_cast<long>(port))
            .arg(kLeastDiscoverPort)
            .arg(kMostDiscoverPort)
            .arg(suggested);
    auto* alert = new platform::AlertView(QStringLiteral("端口冲突"), message, observer_.get(),
                                          QStringLiteral("取消"), {QStringLiteral("确定")});
    alert->setAlertViewStyle(platform::AlertView::kPlainTextInput);
    if (QLineEdit* field = alert->textFieldAtIndex(0)) {
      field->setInputMethodHints(Qt::ImhDigitsOnly);
      field->setPlaceholderText(QString::number(suggested));
    }
    // At launch the first start runs before the window is there: the alert waits for it.
    alert->show();
  };
  if (platform::IsMainThread()) {
    show();
  } else {
    // Never waits for the main thread: the caller may hold the start lock.
    platform::DispatchMainAsync(show);
  }
}

void QuKernel::tellTreeOutcomes(const std::vector<QuStartupFault::TreeOutcome>& trees) {
  QStringList paragraphs;
  for (const QuStartupFault::TreeOutcome& tree : trees) {
    paragraphs << QuStartupFault::treeOutcomeText(tree);
  }
  const QString message = paragraphs.join(QStringLiteral("\n\n"));
  auto show = [message] {
    auto* alert = new platform::AlertView(QuStartupFault::treeOutcomesTitle(), message, nullptr,
                                          QStringLiteral("确定"), {});
    alert->setObjectName(QStringLiteral("treeOutcomesAlert"));
    alert->show();
  };
  if (platform::IsMainThread()) {
    show();
  } else {
    platform::DispatchMainAsync(show);
  }
}

void QuKernel::alertViewDidDismissWithButtonIndex(platform::AlertView* alert, int index) {
  if (index == alert->cancelButtonIndex()) return;
  QLineEdit* field = alert->textFieldAtIndex(0);
  const int port = field != nullptr ? field->text().trimmed().toInt() : 0;
  // 确定 is enabled only for a port the core takes.
  if (!IsDiscoverPort(port)) return;
  QuGlobalPersist::sharedQuGlobalPersist()->saveInteger(port, kCurrentDiscoverPort);
  // On the queue, as singleInstance's start would run, but never waited for on the main thread:
  // the alert can be answered while the launch's start still runs there.
  queue_.Async([this, port] {
    // Starts the core with the port unless it runs already.
    StartUnlessRunning();
    // It runs when the retry with its stored port worked: discovery moves to the port now, as a
    // change in 设置 does, so that 设置 shows the port in use rather than the one before it. A
    // port the core refuses stays persisted, for the next start to ask for.
    if (status() == kQuKernelRunning && GetDiscoverPort() != port) {
      if (const int rc = SetDiscoverPort(port); rc != ERR_OK) {
        QU_DLOG("SetDiscoverPort(%d) failed: %s", port,
                QuDebugUtils::enum2str(rc).toUtf8().constData());
      }
    }
    platform::NotificationCenter::Default().Post(kNotificationDiscoverPortChanged);
  });
}

// ---- Wrappers ----

int QuKernel::QuerySyncInfo(QuerySyncInfoResult* result) {
  IQuorvelKernel* kernel = core();
  return kernel != nullptr ? kernel->QuerySyncInfo(result) : ERR_GENERAL;
}

int QuKernel::CreateSync(const char* name, SyncInfo* info) {
  IQuorvelKernel* kernel = core();
  return kernel != nullptr ? kernel->CreateSync(name, info) : ERR_GENERAL;
}

int QuKernel::DestroySync(int sync_id) {
  IQuorvelKernel* kernel = core();
  return kernel != nullptr ? kernel->DestroySync(sync_id) : ERR_GENERAL;
}

int QuKernel::CreateTree(int sync_id, const char* root, TreeInfo* info) {
  IQuorvelKernel* kernel = core();
  return kernel != nullptr ? kernel->CreateTree(sync_id, root, info) : ERR_GENERAL;
}

int QuKernel::AddFavorite(int tree_id, const char* path) {
  IQuorvelKernel* kernel = core();
  if (kernel == nullptr || path == nullptr) return ERR_GENERAL;
  return kernel->AddFavorite(tree_id, path);
}

int QuKernel::DelFavorite(int tree_id, const char* path) {
  IQuorvelKernel* kernel = core();
  if (kernel == nullptr || path == nullptr) return ERR_GENERAL;
  return kernel->DelFavorite(tree_id, path);
}

int QuKernel::GetFavoriteStatus(int tree_id, const char* path) {
  IQuorvelKernel* kernel = core();
  if (kernel == nullptr || path == nullptr) return -1;
  return kernel->GetFavoriteStatus(tree_id, path);
}

int QuKernel::ListSync(int sync_id, const char* path, ListSyncResult* result) {
  IQuorvelKernel* kernel = core();
  if (kernel == nullptr || path == nullptr || result == nullptr) return ERR_GENERAL;
  return kernel->ListSync(sync_id, std::string(path), result);
}

int QuKernel::QueryTreeStatus(int tree_id, TreeStatus* status) {
  IQuorvelKernel* kernel = core();
  return kernel != nullptr ? kernel->QueryTreeStatus(tree_id, status) : ERR_GENERAL;
}

int QuKernel::QueryFoldersWaitingForDisk(int tree_id, std::vector<std::string>* folders) {
  IQuorvelKernel* kernel = core();
  return kernel != nullptr ? kernel->QueryFoldersWaitingForDisk(tree_id, folders) : ERR_GENERAL;
}

int QuKernel::StartupDownload(int sync_id, const QString& relative_path, const QString& target_path,
                              int* task_id) {
  IQuorvelKernel* kernel = core();
  if (kernel == nullptr || relative_path.isEmpty() || target_path.isEmpty()) return ERR_GENERAL;
  return kernel->StartupDownload(sync_id, relative_path.toStdString(), target_path.toStdString(),
                                 task_id);
}

int QuKernel::ShutdownDownload(int task_id) {
  IQuorvelKernel* kernel = core();
  return kernel != nullptr ? kernel->ShutdownDownload(task_id) : ERR_GENERAL;
}

std::optional<DownloadStatusIOS> QuKernel::QueryDownloadStatus(int task_id) {
  IQuorvelKernel* kernel = core();
  if (kernel == nullptr) return std::nullopt;
  DownloadStatus status;
  if (kernel->QueryDownloadStatus(task_id, &status) != ERR_OK) return std::nullopt;
  return DownloadStatusIOS::objectWith(&status);
}

// Without a core the getters answer what a stopped core answers.
int QuKernel::GetDiscoverPort() {
  IQuorvelKernel* kernel = core();
  return kernel != nullptr ? kernel->GetDiscoverPort() : 1;
}

int QuKernel::GetRoutePort() {
  IQuorvelKernel* kernel = core();
  return kernel != nullptr ? kernel->GetRoutePort() : 1;
}

int QuKernel::GetDataPort() {
  IQuorvelKernel* kernel = core();
  return kernel != nullptr ? kernel->GetDataPort() : 1;
}

std::string QuKernel::GetDeviceName() {
  IQuorvelKernel* kernel = core();
  return kernel != nullptr ? kernel->GetDeviceName() : std::string();
}

std::string QuKernel::GetDeviceUuid() {
  IQuorvelKernel* kernel = core();
  return kernel != nullptr ? kernel->GetDeviceUuid() : std::string();
}

std::string QuKernel::GetAccountName() {
  IQuorvelKernel* kernel = core();
  return kernel != nullptr ? kernel->GetAccountName() : std::string();
}

int QuKernel::SetAccount(const char* token, const char* password) {
  IQuorvelKernel* kernel = core();
  return kernel != nullptr ? kernel->SetAccount(token, password) : ERR_GENERAL;
}

int QuKernel::SetDiscoverPort(int port) {
  IQuorvelKernel* kernel = core();
  if (kernel == nullptr) return ERR_GENERAL;
  const int rc = kernel->SetDiscoverPort(port);
  // The next start asks for this port; the one requested before would otherwise override it.
  if (rc == ERR_OK)
    QuGlobalPersist::sharedQuGlobalPersist()->saveInteger(port, kCurrentDiscoverPort);
  return rc;
}

int QuKernel::SetRoutePort(int port) {
  IQuorvelKernel* kernel = core();
  return kernel != nullptr ? kernel->SetRoutePort(port) : ERR_GENERAL;
}

int QuKernel::SetDataPort(int port) {
  IQuorvelKernel* kernel = core();
  return kernel != nullptr ? kernel->SetDataPort(port) : ERR_GENERAL;
}

// ---- Folders ----

QString QuKernel::getAppDocumentPath() {
  std::lock_guard<std::mutex> lock(g_path_mutex);
  if (g_document_path.isNull()) {
    const QString path = platform::ApplicationSupportFolder() + QStringLiteral("/quorvel");
    if (!QFileInfo::exists(path) && QDir().mkpath(path)) {
      // The core's databases live here: the owner only.
      QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    g_document_path = path;
  }
  return g_document_path;
}

QString QuKernel::mkSubdir(const QString& name) {
  if (name.isEmpty()) return QString();
  QString path = getAppDocumentPath() + QLatin1Char('/') + name;
  // The shared object only: a folder getter never starts the core.
  QuKernel* kernel = sharedQuKernel();
  std::lock_guard<std::mutex> lock(kernel->object_mutex_);
  ensurePathExist(path);
  return path;
}

QString QuKernel::getAppSyncdirRootPath() { return mkSubdir(QStringLiteral("local_sync_dir")); }
QString QuKernel::getAppTmpPathRoot() { return mkSubdir(QStringLiteral("tmp")); }
QString QuKernel::getAppLogPath() { return mkSubdir(QStringLiteral("log2")); }

void QuKernel::ensurePathExist(QString& path) {
  if (QFileInfo(path).isDir()) return;
  if (!QDir().mkpath(path)) {
    PlatformLog(QStringLiteral("failed to create dir(%1), error(%2)")
                    .arg(path, QString::fromUtf8(strerror(errno))));
    path = QString();
  }
}

int QuKernel::CteateTreeWithSync(int sync_id, const QString& root,
                                 std::optional<TreeInfoIOS>* result) {
  QuSyncManager* manager = QuSyncManager::sharedQuSyncManager();
  // The whole making of the tree holds the manager's lock, so that two listings never ask the
  // core twice for one sync.
  std::lock_guard<std::recursive_mutex> lock(manager->mutex());
  if (!QFileInfo::exists(root)) {
    QU_DLOG("tree root: %s not exist, making one.", root.toUtf8().constData());
    if (!QDir().mkpath(root)) {
      QU_DLOG("QuKernel::CteateTreeWithSync: failed to create dir(%s), error(%s)",
              root.toUtf8().constData(), strerror(errno));
    }
    const QFileInfo info(root);
    QU_DLOG("file(%s) attributes(owner %s, permissions %o, dir %d)", root.toUtf8().constData(),
            info.owner().toUtf8().constData(), static_cast<unsigned>(info.permissions()),
            info.isDir() ? 1 : 0);
  }
  TreeInfo tree;
  const QByteArray root_bytes = root.toUtf8();
  const int rc = singleInstance()->CreateTree(sync_id, root_bytes.constData(), &tree);
  if (rc != ERR_OK) {
    QU_DLOG("error creating tree with id: %d, for tree: %s", sync_id, root_bytes.constData());
  } else if (result != nullptr) {
    *result = TreeInfoIOS::treeInfo2ModelSingle(&tree);
  }
  QU_DLOG("tree_id: %d, tree_uuid: %s, tree_root: %s, device_name: %s", tree.tree_id,
          tree.tree_uuid.c_str(), tree.tree_root.c_str(), tree.device.device_name.c_str());
  return rc;
}

// ---- Settings ----

QString QuKernel::accountPassword() {
  std::lock_guard<std::mutex> lock(g_password_mutex);
  return g_account_password;
}

void QuKernel::setAccountPassword(const QString& password) {
  std::lock_guard<std::mutex> lock(g_password_mutex);
  g_account_password = password;
}

// ---- Tests ----

void QuKernel::UseCoreForTesting(IQuorvelKernel* core) {
  std::lock_guard<std::mutex> lock(g_class_mutex);
  g_test_core_set = true;
  g_test_core = core;
}

void QuKernel::ResetForTesting() {
  std::unique_ptr<QuKernel> old;
  {
    std::lock_guard<std::mutex> lock(g_class_mutex);
    old = std::move(g_shared);
    g_core_obtained = false;
    g_test_core_set = false;
    g_test_core = nullptr;
  }
  if (old) {
    old->queue_.Sync([] {});
    old.reset();
  }
  g_core.store(nullptr);
  {
    std::lock_guard<std::mutex> lock(g_path_mutex);
    g_document_path = QString();
  }
  setAccountPassword(QStringLiteral("plumkite"));
  QuGlobalPersist::ResetForTesting();
  QuSyncManager::ResetForTesting();
}

}  // namespace qv::shell
