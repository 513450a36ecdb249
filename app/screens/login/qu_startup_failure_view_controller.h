// The screen shown when the core did not start (for any reason but a data folder without an
// account, which gets the first-run screen): what is wrong, which file or folder, and what the
// user can do, in the user's words; and 重试, which starts the core again and moves on to the
// screen the new outcome calls for (a retry that fails again says so). When the discovery port is
// at fault, 更改端口 asks for another one and tries with it. It shows nothing the stopped core
// would have to answer.
#ifndef QV_APP_SCREENS_LOGIN_QU_STARTUP_FAILURE_VIEW_CONTROLLER_H_
#define QV_APP_SCREENS_LOGIN_QU_STARTUP_FAILURE_VIEW_CONTROLLER_H_

#include <QElapsedTimer>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTimer>

#include "app/platform/alert_view.h"
#include "app/platform/view_controller.h"

namespace qv::screens {

// Thread contract: main thread only; the start that 重试 asks for runs on the bridge's queue, and
// the screen says what it does meanwhile.
class QuStartupFailureViewController : public platform::ViewController,
                                       public platform::IAlertViewDelegate {
  Q_OBJECT

 public:
  explicit QuStartupFailureViewController(QObject* parent = nullptr);

  // Registers the scene "QuStartupFailureViewController" of the storyboard "Sync".
  static void RegisterScenes();

  // Fills the texts from the bridge's last start.
  void updateInfo();
  // Starts the core again, without waiting for it: 重试 and 更改端口 are off while it runs; once
  // it has ended, on success (or on a data folder without an account) the window's root
  // becomes the screen for it, otherwise the texts follow the new failure.
  void retry();
  // Asks for another discovery port; 确定 keeps it for the next start and retries.
  void changePort();

  // The port dialog: 确定 only for a port from 1024 to 65535.
  bool alertViewShouldEnableFirstOtherButton(platform::AlertView* alert) override;
  void alertViewClickedButtonAtIndex(platform::AlertView* alert, int index) override;

  // For tests and stories.
  QLabel* headline() const { return headline_; }
  QLabel* detail() const { return detail_; }
  QLabel* advice() const { return advice_; }
  QPushButton* retryButton() const { return retry_; }
  QLabel* retried() const { return retried_; }
  QPushButton* portButton() const { return port_; }
  // Whether the start 重试 asked for is still under way.
  bool retrying() const { return retrying_; }

 protected:
  void loadView() override;
  void viewWillAppear(bool animated) override;

 private:
  QPointer<QLabel> headline_;
  QPointer<QLabel> detail_;
  QPointer<QLabel> advice_;
  QPointer<QPushButton> retry_;
  QPointer<QLabel> retried_;
  QPointer<QPushButton> port_;
  int failed_retries_ = 0;
  bool retrying_ = false;
  QElapsedTimer retry_timer_;
  QTimer progress_;
  // The start of retry() has ended: on to the screen its outcome calls for, or its failure said.
  void retryEnded();
  // What the start under way does, under the buttons.
  void showRetryProgress();
};

}  // namespace qv::screens

#endif  // QV_APP_SCREENS_LOGIN_QU_STARTUP_FAILURE_VIEW_CONTROLLER_H_
