/*
 * Turns Qt's state and quit signals, and the direct test triggers, into notifications on the
 * default centre. The active and background flags suppress repeats, so observers see changes only.
 * Termination starts the quit, tells the observers and then polls the work pool and the set of
 * open background tasks until both are empty or time is up.
 */
#include "app/platform/lifecycle.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QGuiApplication>
#include <QThread>
#include <atomic>
#include <mutex>
#include <set>

#include "app/platform/dispatch.h"
#include "app/platform/notification_center.h"
#include "app/platform/work_pool.h"

namespace qv::platform {

namespace {
std::mutex g_tasks_mutex;
std::set<int> g_tasks;  // guarded by g_tasks_mutex
int g_next_task = 1;    // guarded by g_tasks_mutex
}  // namespace

Lifecycle& Lifecycle::Instance() {
  static Lifecycle* lifecycle = new Lifecycle;
  return *lifecycle;
}

void Lifecycle::Install() {
  if (installed_) return;
  auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
  if (app == nullptr) return;
  // Set only once an application was found, so a call made too early can be repeated.
  installed_ = true;
  connect(app, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState s) {
    const bool active = s == Qt::ApplicationActive;
    // Every state but active counts as inactive here; going from inactive to hidden posts nothing.
    if (active == active_) return;
    active_ = active;
    NotificationCenter::Default().Post(active ? kApplicationDidBecomeActive
                                              : kApplicationWillResignActive);
  });
  connect(app, &QCoreApplication::aboutToQuit, this, [this] { Terminate(); });
}

void Lifecycle::EnterBackground() {
  if (in_background_) return;
  // Observers see the resignation before the background notice, unless it was already posted.
  if (active_) {
    active_ = false;
    NotificationCenter::Default().Post(kApplicationWillResignActive);
  }
  in_background_ = true;
  NotificationCenter::Default().Post(kApplicationDidEnterBackground);
}

void Lifecycle::EnterForeground() {
  if (!in_background_) return;
  in_background_ = false;
  NotificationCenter::Default().Post(kApplicationWillEnterForeground);
  active_ = true;
  NotificationCenter::Default().Post(kApplicationDidBecomeActive);
}

void Lifecycle::MemoryWarning() {
  NotificationCenter::Default().Post(kApplicationDidReceiveMemoryWarning);
}

bool Lifecycle::Terminate(int wait_ms) {
  if (terminated_) return true;
  // Set before anything is posted, so the quit signal after an explicit call does not run the
  // sequence again.
  terminated_ = true;
  BeginQuit();
  NotificationCenter::Default().PostNow(kApplicationWillTerminate);
  QDeadlineTimer deadline(wait_ms);
  // The pool may still hand work to background tasks, so both are polled to one deadline.
  for (;;) {
    const bool idle = WorkPool::Global().Pending() == 0 && OpenBackgroundTasks() == 0;
    // Idleness is tested before the deadline, so even a wait of 0 can succeed.
    if (idle) return true;
    if (deadline.hasExpired()) return false;
    QThread::msleep(5);
  }
}

int Lifecycle::BeginBackgroundTask(const QString&) {
  std::lock_guard<std::mutex> lock(g_tasks_mutex);
  int id = g_next_task++;
  g_tasks.insert(id);
  return id;
}

void Lifecycle::EndBackgroundTask(int id) {
  std::lock_guard<std::mutex> lock(g_tasks_mutex);
  // An unknown or already ended id is ignored.
  g_tasks.erase(id);
}

int Lifecycle::OpenBackgroundTasks() const {
  std::lock_guard<std::mutex> lock(g_tasks_mutex);
  return static_cast<int>(g_tasks.size());
}

void Lifecycle::ResetForTesting() {
  terminated_ = false;
  in_background_ = false;
  ResetQuitForTesting();
  std::lock_guard<std::mutex> lock(g_tasks_mutex);
  // The id counter keeps running, so a late end from an earlier test cannot close a new task.
  g_tasks.clear();
}

}  // namespace qv::platform
