/*
 * Carries tasks to the main thread, to the pool or to a timer, and keeps threads from waiting on a
 * main loop that is quitting. A main-sync call shares a small record with its queued task, and
 * both sides change it under one mutex. BeginQuit sets the flag and wakes the waiters, which then
 * decide whether to give up.
 */
#include "app/platform/dispatch.h"

#include <QCoreApplication>
#include <QThread>
#include <QTimer>
#include <atomic>
#include <condition_variable>
#include <memory>

#include "app/platform/work_pool.h"

namespace qv::platform {

namespace {

std::atomic<bool> g_quitting{false};

// One mutex and condition for every main-sync wait: the main thread signals completions on it
// and BeginQuit wakes every waiter at once.
std::mutex g_sync_mutex;
std::condition_variable g_sync_cv;

struct SyncCall {
  bool started = false;    // guarded by g_sync_mutex
  bool done = false;       // guarded by g_sync_mutex
  bool cancelled = false;  // guarded by g_sync_mutex
};

}  // namespace

bool IsMainThread() {
  QCoreApplication* app = QCoreApplication::instance();
  return app != nullptr && QThread::currentThread() == app->thread();
}

void DispatchMainAsync(std::function<void()> task) {
  QCoreApplication* app = QCoreApplication::instance();
  if (app == nullptr || !task) return;
  QMetaObject::invokeMethod(app, std::move(task), Qt::QueuedConnection);
}

bool DispatchMainSync(std::function<void()> task) {
  if (!task) return true;
  if (IsMainThread()) {
    task();
    return true;
  }
  if (g_quitting.load()) return false;
  // Shared because a refused caller returns while the queued task may still hold the record.
  auto call = std::make_shared<SyncCall>();
  DispatchMainAsync([call, task = std::move(task)] {
    {
      std::lock_guard<std::mutex> lock(g_sync_mutex);
      if (call->cancelled) return;
      call->started = true;
    }
    task();
    std::lock_guard<std::mutex> lock(g_sync_mutex);
    call->done = true;
    g_sync_cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(g_sync_mutex);
  // A task that has started may be using the caller's data, so quitting releases only callers
  // whose task has not.
  g_sync_cv.wait(lock, [&] { return call->done || (g_quitting.load() && !call->started); });
  if (call->done) return true;
  // Set under the same lock the task takes first, so a task reached later sees it and returns
  // without running.
  call->cancelled = true;
  return false;
}

void DispatchGlobalAsync(std::function<void()> task) { WorkPool::Global().Submit(std::move(task)); }

void DispatchAfter(int delay_ms, std::function<void()> task) {
  if (!task) return;
  // From another thread the delay counts from when the main loop reaches this, not from the call.
  auto arm = [delay_ms, task = std::move(task)]() mutable {
    QTimer::singleShot(delay_ms < 0 ? 0 : delay_ms, QCoreApplication::instance(), std::move(task));
  };
  if (IsMainThread()) {
    arm();
  } else {
    DispatchMainAsync(std::move(arm));
  }
}

void BeginQuit() {
  {
    // Storing under the mutex keeps a waiter from testing the old flag and then sleeping through
    // the notification.
    std::lock_guard<std::mutex> lock(g_sync_mutex);
    g_quitting.store(true);
  }
  g_sync_cv.notify_all();
}

bool IsQuitting() { return g_quitting.load(); }

void ResetQuitForTesting() { g_quitting.store(false); }

}  // namespace qv::platform
