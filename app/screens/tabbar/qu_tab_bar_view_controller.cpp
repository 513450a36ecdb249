/*
 * Builds a tab bar controller with three tabs and runs a polling loop that puts the current
 * transfer speeds on a label above the tab bar. A sync start notification arms a one-second timer.
 * When it fires, the status is queried on a background queue, the answer is handled on the main
 * thread, and the timer is armed again. Three flags decide whether that loop goes on: a sync is
 * running, the speed label is allowed, and the application is in the foreground. Tab selection and
 * covering screens change the second flag, and every change in the label's visibility also adjusts
 * the room left for the pages.
 */
#include "app/screens/tabbar/qu_tab_bar_view_controller.h"

#include <QEvent>
#include <QLabel>
#include <QTimer>

#include "app/platform/bar_items.h"
#include "app/platform/device.h"
#include "app/platform/dispatch.h"
#include "app/platform/images.h"
#include "app/platform/lifecycle.h"
#include "app/platform/notification_center.h"
#include "app/platform/storyboard.h"
#include "app/platform/window.h"
#include "app/shell/qu_app_delegate.h"
#include "app/shell/qu_appearance_utils.h"
#include "app/shell/qu_kernel.h"
#include "app/shell/qu_kernel_event_listener.h"
#include "app/shell/qu_navigation_controller.h"

namespace qv::screens {

namespace {

const QString kStoryboardSync = QStringLiteral("Sync");
const QString kSceneTabBar = QStringLiteral("QuTabBarViewController");

struct TabEntry {
  const char* storyboard;
  const char* identifier;
  const char* restoration;
  const char* title;
  const char* image;
  const char* selected_image;
};

// The order is the tab order, and the selection handler relies on it: index 0 is the tab on which
// the speed label is allowed. A null selected_image gives the tab item a null pixmap for its
// selected state.
const TabEntry kTabs[] = {
    {"Sync", "SyncRoot", "Tab1", "我的同步", "ios-tab-sync-unchosen", nullptr},
    {"Backup", "BackupRoot", "Tab2", "我的备份", "ios-tab-backup", "ios-tab-backup-chosen"},
    {"Setting", "SettingRoot", "Tab3", "设置", "ios-tab-setup-unchosen", "ios-tab-set-chosen"},
};

constexpr double kMaxMegabytes = 1000;
constexpr double kShownThreshold = 0.001;

// Integer division rounds down: a screen 568 high gives a panel of 21.
int SpeedPanelHeight() { return platform::Device::ScreenSize().height() / 26; }

}  // namespace

QuTabBarViewController::QuTabBarViewController(QObject* parent)
    : platform::TabBarController(parent) {}

// The observers capture this, so they are removed before anything else goes. The label is deleted
// here because it has no parent while detached; if a host widget has already deleted it, the
// QPointer reads null and the delete is skipped.
QuTabBarViewController::~QuTabBarViewController() {
  platform::NotificationCenter::Default().RemoveObserver(this);
  removeTimer();
  // The views may be gone already (a window deletes its content before its controllers); the
  // event filters on them need no removal: a deleted filter is skipped.
  if (speed_panel_ != nullptr) delete speed_panel_.data();
}

void QuTabBarViewController::RegisterScenes() {
  platform::Storyboard::registerScene(kStoryboardSync, kSceneTabBar, [] {
    auto* vc = new QuTabBarViewController;
    // Setup runs inside the factory, so whoever instantiates the scene receives a controller that
    // already has its tabs, timer and observers.
    vc->awakeFromNib();
    return vc;
  });
}

platform::ViewController*
QuTabBarViewController::navigationControllerWithStoryBoardIdInstantiatedFromStoryboardNamed(
    const QString& identifier, const QString& storyboard) {
  return platform::Storyboard::instantiateViewController(storyboard, identifier);
}

void QuTabBarViewController::awakeFromNib() {
  // A second run would replace the timer and register every observer again.
  if (set_up_) return;
  set_up_ = true;
  QList<platform::ViewController*> tabs;
  tabs.reserve(3);
  for (const TabEntry& tab : kTabs) {
    platform::ViewController* nav =
        navigationControllerWithStoryBoardIdInstantiatedFromStoryboardNamed(
            QString::fromUtf8(tab.identifier), QString::fromUtf8(tab.storyboard));
    // A tab whose screen is not built into this program shows an empty page.
    if (nav == nullptr) nav = new shell::QuNavigationController(new platform::ViewController);
    nav->setRestorationIdentifier(QString::fromUtf8(tab.restoration));
    const QPixmap selected =
        tab.selected_image != nullptr
            ? platform::Images::PixmapNamed(QString::fromUtf8(tab.selected_image))
            : QPixmap();
    nav->setTabBarItem(new platform::TabBarItem(
        QString::fromUtf8(tab.title), platform::Images::PixmapNamed(QString::fromUtf8(tab.image)),
        selected, nav));
    tabs.append(nav);
  }
  setViewControllers(tabs);
  setTintColor(shell::QuAppearanceUtils::getNavigationBarColor());
  setDelegate(this);
  should_show_downloading_ = true;
  general_speeds_ = TreeStatus{};

  speed_timer_ = new QTimer(this);
  // Single shot, because pollSpeed arms the next round itself once its answer has arrived. A slow
  // query therefore delays the next timed poll instead of letting them pile up.
  speed_timer_->setSingleShot(true);
  connect(speed_timer_, &QTimer::timeout, this, [this] { pollSpeed(); });

  auto& center = platform::NotificationCenter::Default();
  center.AddObserver(this, platform::kApplicationDidEnterBackground,
                     [this](const platform::Notification&) {
                       // The flag matters beyond stopping the timer: a query already running still
                       // ends in addTimer, which reads it and arms nothing.
                       in_background_ = true;
                       removeTimer();
                     });
  center.AddObserver(this, platform::kApplicationWillEnterForeground,
                     [this](const platform::Notification&) {
                       // Must be cleared before addTimer, which refuses to start while it is set.
                       in_background_ = false;
                       addTimer();
                     });
  center.AddObserver(this, shell::kNotificationEventSyncStart,
                     [this](const platform::Notification&) { handleSyncStart(); });
  center.AddObserver(this, shell::kNotificationEventSyncFinish,
                     [this](const platform::Notification&) { handleSyncFinish(); });
  setRestorationIdentifier(kSceneTabBar);
}

// Both handlers already run on the main thread: the centre delivers on the observer's thread.
void QuTabBarViewController::handleSyncStart() { resumeDisplayingSpeed(); }
void QuTabBarViewController::handleSyncFinish() { stopDisplayingSpeed(); }

void QuTabBarViewController::resumeDisplayingSpeed() {
  // Set before addTimer, which starts nothing while this is false.
  is_downloading_ = true;
  addTimer();
}

void QuTabBarViewController::stopDisplayingSpeed() {
  if (speed_panel_ != nullptr) speed_panel_->hide();
  // Has to follow the hide, since it reads the label's visibility to give the pages their room
  // back.
  placeSpeedPanel();
  is_downloading_ = false;
  removeTimer();
}

// Leaves a pending timer alone. If it fires, that one poll takes the hiding branch of
// displaySpeedShowOrHide, which detaches the label, and addTimer then arms nothing.
void QuTabBarViewController::forbidSpeedBar() {
  should_show_downloading_ = false;
  if (speed_panel_ != nullptr) speed_panel_->hide();
  placeSpeedPanel();
}

void QuTabBarViewController::unForbidSpeedBar() {
  should_show_downloading_ = true;
  // The parent check keeps a detached label from being shown, as a widget without a parent would
  // open as a window of its own. In that case the label returns with a later poll.
  if (is_downloading_ && speed_panel_ != nullptr && speed_panel_->parentWidget() != nullptr) {
    speed_panel_->show();
    placeSpeedPanel();
  }
  addTimer();
}

void QuTabBarViewController::addTimer() {
  // Stopping first makes this safe to call repeatedly: the second starts anew each time, and if a
  // condition below fails the call amounts to a cancel.
  removeTimer();
  // Never from the background: a poll that comes back there would otherwise arm the next one.
  if (is_downloading_ && should_show_downloading_ && !in_background_ && speed_timer_ != nullptr) {
    speed_timer_->start(1000);
  }
}

void QuTabBarViewController::removeTimer() {
  if (speed_timer_ != nullptr && speed_timer_->isActive()) speed_timer_->stop();
}

bool QuTabBarViewController::hasPendingPoll() const {
  return speed_timer_ != nullptr && speed_timer_->isActive();
}

void QuTabBarViewController::pollSpeed() {
  // Each poll fills a record of its own, starting from what was shown last, so a failed query
  // shows the previous values and two polls in flight never write one record.
  TreeStatus status = general_speeds_;
  // The controller may be deleted while the query runs. The worker only carries this pointer
  // along; it is tested and used back on the main thread.
  QPointer<QuTabBarViewController> self(this);
  ++polls_in_flight_;
  platform::DispatchGlobalAsync([self, status]() mutable {
    (void)shell::QuKernel::singleInstance()->QueryTreeStatus(-1, &status);
    platform::DispatchMainAsync([self, status] {
      if (self == nullptr) return;
      --self->polls_in_flight_;
      self->general_speeds_ = status;
      self->updateSpeedDisplay(status);
      // Comes after the display, so the second counts from the answer: with a query of 400 ms,
      // timed polls are about 1.4 s apart.
      self->addTimer();
    });
  });
}

// Speeds are taken as bytes per second and converted with 1024 steps. For example, 512000 is about
// 0.488 MB, below 1, so it prints as 500.0 KB/s, while 1000 is about 0.00095 MB and is left out.
QString QuTabBarViewController::SpeedText(const TreeStatus& status) {
  double down = static_cast<double>(status.speed_download) / 1024 / 1024;
  double up = static_cast<double>(status.speed_upload) / 1024 / 1024;
  // A figure above the limit is dropped, not capped, and each direction is judged alone:
  // 1048576001 down with 2048 up yields only the upload part, 2.0 KB/s.
  if (down > kMaxMegabytes) down = 0;
  if (up > kMaxMegabytes) up = 0;
  if (down < kShownThreshold && up < kShownThreshold) return QString();
  QString text;
  if (down > kShownThreshold) {
    // The two trailing spaces separate the download part from the upload part, and they stay when
    // no upload follows.
    text += down < 1 ? QString::asprintf("下载：%3.1f KB/s  ", down * 1024)
                     : QString::asprintf("下载：%3.1f MB/s  ", down);
  }
  if (up > kShownThreshold) {
    text += up < 1 ? QString::asprintf("上传：%3.1f KB/s", up * 1024)
                   : QString::asprintf("上传：%3.1f MB/s", up);
  }
  return text;
}

void QuTabBarViewController::updateSpeedDisplay(const TreeStatus& status) {
  const QString text = SpeedText(status);
  // Reads moving_ before the next line overwrites it. With downloads of 0, 4 MB and 1 MB, the
  // second reading finds it false and returns early, leaving the label as it was; the third finds
  // it true and is shown.
  const bool first_second = !text.isEmpty() && !moving_;
  moving_ = !text.isEmpty();
  if (first_second) return;
  displaySpeedShowOrHide(text, !text.isEmpty());
}

void QuTabBarViewController::displaySpeedShowOrHide(const QString& text, bool show) {
  const QSize screen = platform::Device::ScreenSize();
  // Created on the first reading that gets this far and then reused. It starts without a parent,
  // and its size here is provisional, since placeSpeedPanel sets the geometry whenever it shows.
  if (speed_panel_ == nullptr) {
    speed_panel_ = new QLabel;
    speed_panel_->setObjectName(QStringLiteral("speedPanel"));
    speed_panel_->setTextFormat(Qt::PlainText);
    speed_panel_->setAlignment(Qt::AlignCenter);
    speed_panel_->setAutoFillBackground(true);
    QPalette pal = speed_panel_->palette();
    pal.setColor(QPalette::Window, QColor::fromRgbF(0.3, 0.3, 0.3, 0.8));
    pal.setColor(QPalette::WindowText, Qt::white);
    speed_panel_->setPalette(pal);
    QFont font = speed_panel_->font();
    font.setPixelSize(12);
    speed_panel_->setFont(font);
    speed_panel_->resize(screen.width(), SpeedPanelHeight());
  }
  QWidget* bar = tabBar();
  QWidget* host = bar != nullptr ? bar->parentWidget() : nullptr;
  if (show && should_show_downloading_ && host != nullptr) {
    // Reparenting hides a Qt widget, so it is done only when the host differs, and show() has to
    // come afterwards.
    if (speed_panel_->parentWidget() != host) speed_panel_->setParent(host);
    // The bar follows the tab bar and the window as they move and resize.
    bar->installEventFilter(this);
    // Runs for every shown reading; Qt does not register the same filter twice on one object, so
    // events are still handled once.
    host->installEventFilter(this);
    speed_panel_->setText(text);
    speed_panel_->show();
  } else {
    speed_panel_->hide();
    // Hidden first, then detached. The missing parent is what tells unForbidSpeedBar that there is
    // no reading to bring back.
    speed_panel_->setParent(nullptr);
  }
  placeSpeedPanel();
}

bool QuTabBarViewController::speedPanelShown() const {
  QWidget* bar = tabBar();
  // isHidden() reports the label's own state, so it counts as shown even while the window around
  // it is not visible; isVisible() would depend on the ancestors.
  return speed_panel_ != nullptr && bar != nullptr && speed_panel_->parentWidget() != nullptr &&
         speed_panel_->parentWidget() == bar->parentWidget() && !speed_panel_->isHidden();
}

void QuTabBarViewController::placeSpeedPanel() {
  if (tabBar() == nullptr) return;
  const bool shown = speedPanelShown();
  const int height = SpeedPanelHeight();
  // The pages end at the bar's top while it shows, so that no row of a list lies under it.
  setBottomAccessoryInset(shown ? height : 0);
  if (!shown) return;
  QWidget* bar = tabBar();
  QWidget* host = bar->parentWidget();
  // Directly on top of the tab bar, across the whole width (at the bottom while a pushed screen
  // hides the tab bar).
  const int bottom = bar->isVisibleTo(host) ? bar->geometry().top() : host->height();
  // With the tab bar's top at 519 and a height of 21, the label starts at 498 and its last row is
  // 518. It is raised so that sibling widgets do not cover it.
  speed_panel_->setGeometry(0, bottom - height, host->width(), height);
  speed_panel_->raise();
}

bool QuTabBarViewController::eventFilter(QObject* watched, QEvent* event) {
  QWidget* bar = tabBar();
  if (bar != nullptr && (watched == bar || watched == bar->parentWidget())) {
    switch (event->type()) {
      case QEvent::Move:
      case QEvent::Resize:
      case QEvent::Show:
      case QEvent::Hide:
        placeSpeedPanel();
        break;
      default:
        break;
    }
  }
  // The event is only observed: it goes on to the base class, whose result decides whether it is
  // filtered.
  return platform::TabBarController::eventFilter(watched, event);
}

void QuTabBarViewController::tabBarControllerDidSelectViewController(
    platform::TabBarController* controller, platform::ViewController* vc) {
  if (controller->viewControllers().indexOf(vc) == 0) {
    unForbidSpeedBar();
    // Asks at once instead of waiting out the second. Without a running sync this is a single
    // query, because addTimer arms no successor.
    pollSpeed();
  } else {
    forbidSpeedBar();
    removeTimer();
  }
}

void QuTabBarViewController::decodeRestorableStateWithCoder(const platform::Coder& coder) {
  // The base class goes first, because the check below reads the selection it restores. Index 0
  // needs no action: setup already allows the label there.
  platform::TabBarController::decodeRestorableStateWithCoder(coder);
  // The selection a tap makes, without the tap: the delegate hears only of the user's own.
  if (platform::ViewController* vc = selectedViewController();
      vc != nullptr && selectedIndex() != 0) {
    tabBarControllerDidSelectViewController(this, vc);
  }
}

platform::ViewController* QuTabBarViewController::viewControllerWithRestorationIdentifierPathCoder(
    const QStringList&, const platform::Coder&) {
  platform::ViewController* vc =
      platform::Storyboard::instantiateViewController(kStoryboardSync, kSceneTabBar);
  // Leaves before the delegate's window is replaced, so a failed instantiation keeps the current
  // one.
  if (vc == nullptr) return nullptr;
  vc->setRestorationIdentifier(kSceneTabBar);
  shell::QuAppDelegate* delegate = shell::QuAppDelegate::sAppDelegate();
  if (delegate != nullptr) {
    delegate->setWindow(new platform::Window(platform::Device::ScreenSize()), true);
    delegate->window()->setRootViewController(vc);
  }
  return vc;
}

bool QuTabBarViewController::shouldAutorotate() const {
  return platform::Device::UserInterfaceIdiom() == platform::Device::kIdiomPad;
}

}  // namespace qv::screens
