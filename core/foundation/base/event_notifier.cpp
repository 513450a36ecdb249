/*
 * Counts running reports per sync id under mutex_ and calls the listener only when a count leaves
 * zero or returns to it; the other events use neither the counts nor the mutex.
 */
#include "core/foundation/base/event_notifier.h"

namespace qv {

EventNotifier EventNotifier::event_notifier;

EventNotifier* GetEventNotifier() { return &EventNotifier::event_notifier; }

void EventNotifier::SetEventListner(IEventListener* listener) { listener_.store(listener); }

void EventNotifier::NotifySyncStart(int sync_id) {
  IEventListener* listener = listener_.load();
  if (listener == nullptr) return;
  MutexAuto lock(&mutex_);
  int& count = counts_[sync_id];
  // Called while the lock is held, so no other thread's finish for this sync can be heard ahead of
  // this start.
  if (count == 0) listener->NotifySyncStart(sync_id);
  ++count;
}

void EventNotifier::NotifySyncFinish(int sync_id) {
  IEventListener* listener = listener_.load();
  if (listener == nullptr) return;
  MutexAuto lock(&mutex_);
  auto it = counts_.find(sync_id);
  // An entry stays in the map at 0 after its last finish, so a missing entry and a zero both mean
  // nothing is running.
  if (it == counts_.end() || it->second == 0) return;
  if (it->second == 1) listener->NotifySyncFinish(sync_id);
  --it->second;
}

void EventNotifier::NotifySyncModify() {
  if (IEventListener* listener = listener_.load()) listener->NotifySyncModify();
}

void EventNotifier::NotifyBackupModify() {
  if (IEventListener* listener = listener_.load()) listener->NotifyBackupModify();
}

void EventNotifier::NotifyDownloadFileNumber(int count) {
  if (IEventListener* listener = listener_.load()) listener->NotifyDownloadFileNumber(count);
}

}  // namespace qv
