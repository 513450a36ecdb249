#include "app/shell/qu_kernel_event_listener.h"

#include <QVariantMap>
#include <mutex>

#include "app/platform/dispatch.h"
#include "app/platform/notification_center.h"

namespace qv::shell {

namespace {

// One mutex for the maps of every instance. It is made once and never destroyed, so a core
// thread that reports late during process exit still finds it.
std::mutex& SyncMutex() {
  static std::mutex* mutex = new std::mutex;
  return *mutex;
}

void PostFromPool(const QString& name, QVariantMap user_info = {}) {
  platform::DispatchGlobalAsync([name, user_info = std::move(user_info)] {
    platform::NotificationCenter::Default().Post(name, user_info);
  });
}

}  // namespace

QuKernelEventListener::QuKernelEventListener() = default;
QuKernelEventListener::~QuKernelEventListener() = default;

QuKernelEventListener* QuKernelEventListener::sKernelEventLister() {
  // Never destroyed: a core thread that reports while the process exits still finds it.
  static QuKernelEventListener* listener = new QuKernelEventListener;
  return listener;
}

void QuKernelEventListener::notifySpeedOn(int sync_id) {
  platform::NotificationCenter::Default().Post(kNotificationEventSyncStart,
                                               {{kNotificationEventSyncId, sync_id}});
}

void QuKernelEventListener::notifySpeedOff(int sync_id) {
  platform::NotificationCenter::Default().Post(kNotificationEventSyncFinish,
                                               {{kNotificationEventSyncId, sync_id}});
}

void QuKernelEventListener::NotifySyncStart(int sync_id) {
  if (sync_id == -1) return;
  {
    std::lock_guard<std::mutex> lock(SyncMutex());
    active_ids_[sync_id] = true;
  }
  platform::DispatchGlobalAsync([sync_id] { notifySpeedOn(sync_id); });
}

void QuKernelEventListener::NotifySyncFinish(int sync_id) {
  if (sync_id == -1) return;
  bool none_active;
  {
    std::lock_guard<std::mutex> lock(SyncMutex());
    active_ids_.erase(sync_id);
    none_active = active_ids_.empty();
  }
  if (none_active) platform::DispatchGlobalAsync([sync_id] { notifySpeedOff(sync_id); });
}

void QuKernelEventListener::NotifySyncModify() { PostFromPool(kNotificationKernelEventSyncModify); }

void QuKernelEventListener::NotifyBackupModify() {
  PostFromPool(kNotificationKernelEventBackupModify);
}

void QuKernelEventListener::NotifyDownloadFileNumber(int count) {
  PostFromPool(kNotificationKernelEventDownloadUpdate,
               {{kNotificationKernelEventDownloadFileNumber, count}});
}

}  // namespace qv::shell
