#ifndef QV_APP_PLATFORM_NOTIFICATION_CENTER_H_
#define QV_APP_PLATFORM_NOTIFICATION_CENTER_H_

#include <QString>
#include <QVariantMap>
#include <functional>
#include <mutex>
#include <vector>

class QObject;

namespace qv::platform {

struct Notification {
  QString name;
  QVariantMap user_info;
};

// Notifications by name with a value map. Post may be called from any thread; each observer's
// handler runs queued on the thread of its QObject, never after that object is destroyed.
//
// Thread contract: every method may be called from any thread; observer_ entries are guarded by
// mutex_, which is held while a delivery is queued so the observer cannot finish its destruction
// in between.
class NotificationCenter {
 public:
  using Handler = std::function<void(const Notification&)>;
  using PostHook = std::function<void(const Notification&)>;

  static NotificationCenter& Default();

  // Registers handler for name on observer. The registration ends when the observer is destroyed
  // or with RemoveObserver.
  void AddObserver(QObject* observer, const QString& name, Handler handler);
  void RemoveObserver(QObject* observer, const QString& name);
  void RemoveObserver(QObject* observer);

  // Queues the notification to every observer of the name.
  void Post(const QString& name, const QVariantMap& user_info = {});

  // Delivers at once to observers on the calling thread, queued to the others. For moments after
  // which the calling thread's loop does not run again (termination).
  void PostNow(const QString& name, const QVariantMap& user_info = {});

  // Number of registrations for the name.
  std::size_t ObserverCount(const QString& name) const;

  // A hook that sees every post on the posting thread (the test harness records them). Returns an
  // id for RemovePostHook.
  int AddPostHook(PostHook hook);
  void RemovePostHook(int id);

 private:
  struct Entry {
    QObject* observer;
    QString name;
    Handler handler;
  };

  void Deliver(const Notification& n, bool now_on_same_thread);
  void Forget(QObject* observer);

  mutable std::recursive_mutex mutex_;
  std::vector<Entry> entries_;                   // guarded by mutex_
  std::vector<std::pair<int, PostHook>> hooks_;  // guarded by mutex_
  int next_hook_id_ = 1;                         // guarded by mutex_
};

}  // namespace qv::platform

#endif  // QV_APP_PLATFORM_NOTIFICATION_CENTER_H_
