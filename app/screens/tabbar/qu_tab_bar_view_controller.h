// The root screen once an account exists: the syncs, backup and settings tabs, and above the tab
// bar a one-line bar with the summed transfer speed while syncs run.
#ifndef QV_APP_SCREENS_TABBAR_QU_TAB_BAR_VIEW_CONTROLLER_H_
#define QV_APP_SCREENS_TABBAR_QU_TAB_BAR_VIEW_CONTROLLER_H_

#include <QLabel>
#include <QPointer>
#include <QString>

#include "app/platform/tab_bar_controller.h"
#include "core/store/models/api_records.h"
class QTimer;

namespace qv::platform {
class Coder;
}

namespace qv::screens {

// Thread contract: main thread only. The speed query runs on the global queue into a record of its
// own, which the main thread then takes over, so overlapping polls never share a record.
class QuTabBarViewController : public platform::TabBarController,
                               public platform::ITabBarControllerDelegate {
  Q_OBJECT

 public:
  explicit QuTabBarViewController(QObject* parent = nullptr);
  ~QuTabBarViewController() override;

  // Registers the scene "QuTabBarViewController" of the storyboard "Sync".
  static void RegisterScenes();

  // Builds the tabs and starts observing; run once when the scene is made.
  void awakeFromNib();

  static platform::ViewController*
  navigationControllerWithStoryBoardIdInstantiatedFromStoryboardNamed(const QString& identifier,
                                                                      const QString& storyboard);

  void resumeDisplayingSpeed();
  void stopDisplayingSpeed();
  // Screens that cover the tabs switch the bar off while they are on screen.
  void forbidSpeedBar();
  void unForbidSpeedBar();
  void addTimer();
  void removeTimer();
  void pollSpeed();
  // A reading that shows transfers after one that showed none is not shown: it is the first
  // second of a transfer, whose figure counts what filled the link's buffers at once.
  void updateSpeedDisplay(const TreeStatus& status);
  void displaySpeedShowOrHide(const QString& text, bool show);

  // The bar's text for a status; empty when both speeds are below 0.001 MB/s.
  static QString SpeedText(const TreeStatus& status);

  void tabBarControllerDidSelectViewController(platform::TabBarController* controller,
                                               platform::ViewController* vc) override;
  // A restored tab other than the first is a selection the user made: the bar stays off there.
  void decodeRestorableStateWithCoder(const platform::Coder& coder) override;

  // State restoration: a new tab bar as the root of a new window of the application delegate.
  static platform::ViewController* viewControllerWithRestorationIdentifierPathCoder(
      const QStringList& path, const platform::Coder& coder);

  bool shouldAutorotate() const;

  // For tests and stories.
  QLabel* speedPanel() const { return speed_panel_; }
  bool isDownloading() const { return is_downloading_; }
  bool shouldShowDownloading() const { return should_show_downloading_; }
  bool hasPendingPoll() const;
  const TreeStatus& generalSpeeds() const { return general_speeds_; }
  // Polls whose query is still running.
  int pollsInFlight() const { return polls_in_flight_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void handleSyncStart();
  void handleSyncFinish();
  bool speedPanelShown() const;
  // Lays the bar on top of the tab bar and keeps the pages clear of it while it shows.
  void placeSpeedPanel();

  QPointer<QLabel> speed_panel_;
  bool is_downloading_ = false;
  bool should_show_downloading_ = false;
  bool in_background_ = false;
  bool set_up_ = false;
  TreeStatus general_speeds_;
  QTimer* speed_timer_ = nullptr;  // child; one-shot
  int polls_in_flight_ = 0;
  bool moving_ = false;  // the last reading showed transfers
};

}  // namespace qv::screens

#endif  // QV_APP_SCREENS_TABBAR_QU_TAB_BAR_VIEW_CONTROLLER_H_
