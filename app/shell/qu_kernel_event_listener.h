// Core events as notifications of the user interface.
#ifndef QV_APP_SHELL_QU_KERNEL_EVENT_LISTENER_H_
#define QV_APP_SHELL_QU_KERNEL_EVENT_LISTENER_H_

#include <QString>
#include <map>

#include "core/foundation/base/event_notifier.h"

namespace qv::shell {

inline const QString kNotificationEventSyncStart = QStringLiteral("kNotificationEventSyncStart");
inline const QString kNotificationEventSyncFinish = QStringLiteral("kNotificationEventSyncFinish");
inline const QString kNotificationEventSyncId = QStringLiteral("kNotificationEventSyncId");
inline const QString kNotificationKernelEventSyncModify =
    QStringLiteral("kNotificationKernelEventSyncModify");
inline const QString kNotificationKernelEventBackupModify =
    QStringLiteral("kNotificationKernelEventBackupModify");
inline const QString kNotificationKernelEventDownloadUpdate =
    QStringLiteral("kNotificationKernelEventDownloadUpdate");
inline const QString kNotificationKernelEventDownloadFileNumber =
    QStringLiteral("kNotificationKernelEventDownloadFileNumber");

// Posts one notification per core event on the default centre, always from the global pool and
// never on the main thread. It keeps the set of syncs running so that the finish notification
// goes out only when the last running sync ends.
//
// Thread contract: the core calls it from its threads, several at a time; active_ids_ is guarded
// by the process-wide sync mutex, which is never held while anything is posted.
class QuKernelEventListener : public IEventListener {
 public:
  QuKernelEventListener();
  ~QuKernelEventListener() override;
  QuKernelEventListener(const QuKernelEventListener&) = delete;
  QuKernelEventListener& operator=(const QuKernelEventListener&) = delete;

  // The process-wide listener that the bridge hands to the core.
  static QuKernelEventListener* sKernelEventLister();

  static void notifySpeedOn(int sync_id);
  static void notifySpeedOff(int sync_id);

  void NotifySyncStart(int sync_id) override;
  void NotifySyncFinish(int sync_id) override;
  void NotifySyncModify() override;
  void NotifyBackupModify() override;
  void NotifyDownloadFileNumber(int count) override;

 private:
  std::map<int, bool> active_ids_;  // guarded by the sync mutex
};

}  // namespace qv::shell

#endif  // QV_APP_SHELL_QU_KERNEL_EVENT_LISTENER_H_
