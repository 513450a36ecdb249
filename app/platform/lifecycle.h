#ifndef QV_APP_PLATFORM_LIFECYCLE_H_
#define QV_APP_PLATFORM_LIFECYCLE_H_

#include <QObject>
#include <QString>

namespace qv::platform {

// Notification names of the application's life cycle, posted on the default centre.
inline const QString kApplicationDidBecomeActive = QStringLiteral("ApplicationDidBecomeActive");
inline const QString kApplicationWillResignActive = QStringLiteral("ApplicationWillResignActive");
inline const QString kApplicationDidEnterBackground =
    QStringLiteral("ApplicationDidEnterBackground");
inline const QString kApplicationWillEnterForeground =
    QStringLiteral("ApplicationWillEnterForeground");
inline const QString kApplicationWillTerminate = QStringLiteral("ApplicationWillTerminate");
inline const QString kApplicationDidReceiveMemoryWarning =
    QStringLiteral("ApplicationDidReceiveMemoryWarning");

// The application's life cycle on a desktop: active and resign-active follow the window's
// activation; terminate follows the application's quit. A desktop window is never suspended, so
// background, foreground and memory warnings come only from EnterBackground, EnterForeground and
// MemoryWarning, which the test harness triggers to exercise the stop and restart paths.
//
// Thread contract: main thread only.
class Lifecycle : public QObject {
  Q_OBJECT

 public:
  static Lifecycle& Instance();

  // Connects to the application's state and quit signals; idempotent. Needs a QGuiApplication.
  void Install();

  // Test triggers.
  void EnterBackground();
  void EnterForeground();
  void MemoryWarning();

  // Termination: quitting begins (main-sync calls are refused from now on), the terminate
  // notification is delivered, then the pool and the open background tasks are waited for, at
  // most wait_ms. Runs once per process unless ResetForTesting. True when everything ended.
  bool Terminate(int wait_ms = 30000);

  // Background tasks keep the pool's work alive across termination. Ids start at 1; 0 is invalid.
  int BeginBackgroundTask(const QString& name);
  void EndBackgroundTask(int id);
  int OpenBackgroundTasks() const;

  bool in_background() const { return in_background_; }
  bool terminated() const { return terminated_; }

  void ResetForTesting();

 private:
  Lifecycle() = default;

  bool installed_ = false;
  bool active_ = false;
  bool in_background_ = false;
  bool terminated_ = false;
};

}  // namespace qv::platform

#endif  // QV_APP_PLATFORM_LIFECYCLE_H_
