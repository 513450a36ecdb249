/*
 * Keeps one list of handlers, each tied to an observer and a name, and turns a post into calls on
 * the matching ones. Both posting methods go through Deliver, which reads the list under the lock,
 * queues calls to the observers' threads, and runs the hooks and any immediate handlers after
 * unlocking. Destroying an observer leads to Forget, which drops its entries.
 */
#include "app/platform/notification_center.h"

#include <QObject>
#include <QThread>
#include <algorithm>

namespace qv::platform {

NotificationCenter& NotificationCenter::Default() {
  // Allocated once and not deleted, so an observer destroyed late in process exit can still reach
  // the center through Forget.
  static NotificationCenter* center = new NotificationCenter;
  return *center;
}

// A null observer or an empty handler is ignored. Registering the same observer and name twice
// adds two entries, so one post then runs both handlers.
void NotificationCenter::AddObserver(QObject* observer, const QString& name, Handler handler) {
  if (observer == nullptr || !handler) return;
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Checked before the new entry goes in; afterwards it would be true for each observer and the
  // destroyed signal would not get connected.
  const bool known = std::any_of(entries_.begin(), entries_.end(),
                                 [&](const Entry& e) { return e.observer == observer; });
  entries_.push_back(Entry{observer, name, std::move(handler)});
  if (!known) {
    // Direct: runs in the destroying thread while the QObject part still exists.
    QObject::connect(
        observer, &QObject::destroyed, observer, [this, observer] { Forget(observer); },
        Qt::DirectConnection);
  }
}

void NotificationCenter::RemoveObserver(QObject* observer, const QString& name) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  entries_.erase(
      std::remove_if(entries_.begin(), entries_.end(),
                     [&](const Entry& e) { return e.observer == observer && e.name == name; }),
      entries_.end());
}

void NotificationCenter::RemoveObserver(QObject* observer) { Forget(observer); }

void NotificationCenter::Forget(QObject* observer) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                [&](const Entry& e) { return e.observer == observer; }),
                 entries_.end());
}

void NotificationCenter::Post(const QString& name, const QVariantMap& user_info) {
  Deliver(Notification{name, user_info}, false);
}

void NotificationCenter::PostNow(const QString& name, const QVariantMap& user_info) {
  Deliver(Notification{name, user_info}, true);
}

void NotificationCenter::Deliver(const Notification& n, bool now_on_same_thread) {
  // Copies are taken so that hooks and immediate handlers run without the lock held, and may add
  // or remove registrations without disturbing the loop over entries_.
  std::vector<PostHook> hooks;
  std::vector<Handler> direct;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    for (const auto& h : hooks_) hooks.push_back(h.second);
    for (const Entry& e : entries_) {
      if (e.name != n.name) continue;
      if (now_on_same_thread && e.observer->thread() == QThread::currentThread()) {
        direct.push_back(e.handler);
        continue;
      }
      // Queued with the observer as context: Qt drops the call if the observer is destroyed
      // before it runs, and the lock keeps it alive until the call is queued.
      QMetaObject::invokeMethod(
          e.observer, [handler = e.handler, n] { handler(n); }, Qt::QueuedConnection);
    }
  }
  for (const Handler& h : direct) h(n);
  for (const PostHook& h : hooks) h(n);
}

std::size_t NotificationCenter::ObserverCount(const QString& name) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return std::count_if(entries_.begin(), entries_.end(),
                       [&](const Entry& e) { return e.name == name; });
}

int NotificationCenter::AddPostHook(PostHook hook) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Ids count up from 1 and are not handed out again after a removal.
  int id = next_hook_id_++;
  hooks_.emplace_back(id, std::move(hook));
  return id;
}

void NotificationCenter::RemovePostHook(int id) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  hooks_.erase(
      std::remove_if(hooks_.begin(), hooks_.end(), [id](const auto& h) { return h.first == id; }),
      hooks_.end());
}

}  // namespace qv::platform
