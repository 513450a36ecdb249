// Core events for the user interface: the listener it installs, and the notifier that turns
// overlapping begin/end reports of many threads into one start and one finish per sync.
#ifndef QV_CORE_FOUNDATION_BASE_EVENT_NOTIFIER_H_
#define QV_CORE_FOUNDATION_BASE_EVENT_NOTIFIER_H_

#include <atomic>
#include <map>

#include "core/foundation/base/mutex.h"

namespace qv {

// Implemented by the user interface. The core never owns or deletes it.
class IEventListener {
 public:
  virtual ~IEventListener() = default;
  // Start and finish are called with the notifier's mutex held: they return quickly and never
  // call back into the notifier.
  virtual void NotifySyncStart(int sync_id) = 0;
  virtual void NotifySyncFinish(int sync_id) = 0;
  // These may come from any thread, concurrently with each other.
  virtual void NotifySyncModify() = 0;
  virtual void NotifyBackupModify() = 0;
  virtual void NotifyDownloadFileNumber(int count) = 0;
};

// Safe from any thread.
class EventNotifier {
 public:
  EventNotifier() = default;
  EventNotifier(const EventNotifier&) = delete;
  EventNotifier& operator=(const EventNotifier&) = delete;

  // Installs the listener; null removes it. The caller keeps a removed listener alive until no
  // notification can still be on its way to it (the core removes it after its threads have ended).
  void SetEventListner(IEventListener* listener);

  // Counted per sync: the listener hears the first start and the last finish. With no listener
  // installed nothing is counted; a finish without a start changes nothing.
  void NotifySyncStart(int sync_id);
  void NotifySyncFinish(int sync_id);

  // Passed straight to the listener when one is installed.
  void NotifySyncModify();
  void NotifyBackupModify();
  void NotifyDownloadFileNumber(int count);

  static EventNotifier event_notifier;

 private:
  std::atomic<IEventListener*> listener_{nullptr};
  Mutex mutex_;
  // Running reports per sync id.
  std::map<int, int> counts_ GUARDED_BY(mutex_);
};

// The process-wide notifier.
EventNotifier* GetEventNotifier();

}  // namespace qv

#endif  // QV_CORE_FOUNDATION_BASE_EVENT_NOTIFIER_H_
