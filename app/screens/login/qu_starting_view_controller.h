// The screen the window shows at launch while the core starts: the start may take long (each of
// this device's folders without its records waits for the account's devices that could send
// them, a few seconds for a device that is off), and a window that stays away looks as if nothing
// happened. It says what the start is doing as the start's own lines tell it, and how long it has
// run; the application delegate replaces it with the first screen once the start has ended. It
// asks nothing of the core and has nothing to restore.
#ifndef QV_APP_SCREENS_LOGIN_QU_STARTING_VIEW_CONTROLLER_H_
#define QV_APP_SCREENS_LOGIN_QU_STARTING_VIEW_CONTROLLER_H_

#include <QElapsedTimer>
#include <QLabel>
#include <QPointer>
#include <QTimer>

#include "app/platform/view_controller.h"

namespace qv::platform {
class ActivityIndicator;
}

namespace qv::screens {

// Thread contract: main thread only; it reads the bridge's progress, which the start writes on
// the bridge's queue.
class QuStartingViewController : public platform::ViewController {
  Q_OBJECT

 public:
  explicit QuStartingViewController(QObject* parent = nullptr);

  // Registers the scene "QuStartingViewController" of the storyboard "Sync".
  static void RegisterScenes();

  // Shows what the start has said so far.
  void updateInfo();

  // For tests and stories.
  QLabel* headline() const { return headline_; }
  QLabel* detail() const { return detail_; }
  QLabel* elapsed() const { return elapsed_; }

 protected:
  void loadView() override;
  void viewWillAppear(bool animated) override;
  void viewDidDisappear(bool animated) override;

 private:
  QPointer<QLabel> headline_;
  QPointer<QLabel> detail_;
  QPointer<QLabel> elapsed_;
  QPointer<platform::ActivityIndicator> spinner_;
  QTimer poll_;
  QElapsedTimer since_;
};

}  // namespace qv::screens

#endif  // QV_APP_SCREENS_LOGIN_QU_STARTING_VIEW_CONTROLLER_H_
