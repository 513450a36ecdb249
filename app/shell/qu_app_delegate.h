// The application delegate: builds the window, starts the core through the bridge and chooses the
// first screen by the outcome (the first-run screen without an account, else the tab bar),
// installs the appearance and the analytics recorder, and resets all settings on request.
#ifndef QV_APP_SHELL_QU_APP_DELEGATE_H_
#define QV_APP_SHELL_QU_APP_DELEGATE_H_

#include <QObject>
#include <QPointer>
#include <QSize>
#include <QString>
#include <functional>
#include <memory>

#include "app/platform/alert_view.h"
#include "app/platform/window.h"

namespace qv::platform {
class ViewController;
struct Notification;
}  // namespace qv::platform

namespace qv::shell {

// The analytics application key: a setting (in the QuGlobalPersist suite) with this default.
inline const QString kAnalyticsAppKeySetting = QStringLiteral("AnalyticsAppKey");
inline const QString kAnalyticsAppKeyDefault = QStringLiteral("a3b9e0c7f2a8b1d3e6c4f9a0");
inline const QString kAnalyticsChannel = QStringLiteral("test-iphone");

// Thread contract: main thread only; the stop of a reset runs on the bridge's queue.
class QuAppDelegate : public QObject, public platform::IAlertViewDelegate {
  Q_OBJECT

 public:
  QuAppDelegate();
  ~QuAppDelegate() override;

  // The application's delegate: the last one made and still alive.
  static QuAppDelegate* sAppDelegate();

  platform::Window* window() const { return window_; }
  // Takes the window; owned by the delegate when owned is true, else borrowed.
  void setWindow(platform::Window* window, bool owned);
  // The size of the window the launch makes (the main screen).
  void setLaunchWindowSize(QSize size) { launch_size_ = size; }

  bool applicationWillFinishLaunchingWithOptions() { return true; }
  bool applicationDidFinishLaunchingWithOptions();
  bool applicationShouldSaveApplicationState() { return true; }
  bool applicationShouldRestoreApplicationState() { return true; }
  void applicationWillResignActive() {}
  void applicationDidEnterBackground() {}
  void applicationWillEnterForeground() {}
  void applicationDidBecomeActive() {}
  void applicationWillTerminate() {}

  void onlineConfigCallBack(const platform::Notification& notification);

  // Stops the core on the bridge's queue, then removes the data folder (links are removed, never
  // followed) and shows the first-run screen. A folder that could not be removed is said in an
  // alert "重置失败" with the reason; the core starts again and the user stays where the reset was
  // asked for (or gets the screen its start calls for), so the reset can be tried again. done,
  // when given, runs on the main thread after that.
  void reset(std::function<void()> done = {});

  // The first screen for the outcome of the core's start: the first-run screen when no account
  // exists yet (3), the tab bar over a running core (0), and for any other outcome the screen that
  // says why the core did not start and what to do; a tab bar over a stopped core would show
  // empty lists and settings as if it ran.
  static QString firstSceneForStartupError(int rc);
  // Makes the screen for the bridge's last start the window's root.
  void showFirstScreen();
  // Runs on the main thread with the launch's first screen, once the launch's start has ended
  // and made it the window's root (the launch shows the window at once, over a screen that says
  // what the start is doing).
  void setFirstScreenShown(std::function<void(platform::ViewController*)> shown) {
    first_screen_shown_ = std::move(shown);
  }
  // The launch's start has ended: its first screen is the root (tests and stories).
  bool launchStartEnded() const { return launch_start_ended_; }

  // The visible screen below the controller.
  static platform::ViewController* visibleViewController(platform::ViewController* root);

  // The application key the analytics recorder is started with.
  static QString analyticsAppKey();

 private:
  QPointer<platform::Window> window_;
  std::unique_ptr<platform::Window> owned_window_;
  // The launch's start ended: the first screen replaces the screen shown while it ran, unless
  // something else has replaced that screen meanwhile.
  void finishLaunch();

  QSize launch_size_{375, 667};
  QPointer<platform::ViewController> starting_screen_;
  std::function<void(platform::ViewController*)> first_screen_shown_;
  bool launch_start_ended_ = false;
};

}  // namespace qv::shell

#endif  // QV_APP_SHELL_QU_APP_DELEGATE_H_
