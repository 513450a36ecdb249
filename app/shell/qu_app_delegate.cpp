#include "app/shell/qu_app_delegate.h"

#include "app/platform/analytics.h"
#include "app/platform/dispatch.h"
#include "app/platform/file_ops.h"
#include "app/platform/navigation_controller.h"
#include "app/platform/notification_center.h"
#include "app/platform/storyboard.h"
#include "app/platform/tab_bar_controller.h"
#include "app/platform/view_controller.h"
#include "app/platform/window.h"
#include "app/shell/platform_log.h"
#include "app/shell/qu_appearance_utils.h"
#include "app/shell/qu_error_words.h"
#include "app/shell/qu_global_persist.h"
#include "app/shell/qu_kernel.h"
#include "core/foundation/base/errors.h"

namespace qv::shell {

namespace {
QPointer<QuAppDelegate> g_delegate;  // main thread
}  // namespace

QuAppDelegate::QuAppDelegate() { g_delegate = this; }

QuAppDelegate::~QuAppDelegate() { platform::NotificationCenter::Default().RemoveObserver(this); }

QuAppDelegate* QuAppDelegate::sAppDelegate() { return g_delegate; }

void QuAppDelegate::setWindow(platform::Window* window, bool owned) {
  if (owned) {
    owned_window_.reset(window);
  } else if (owned_window_ != nullptr && owned_window_.get() != window) {
    owned_window_.reset();
  }
  window_ = window;
}

QString QuAppDelegate::analyticsAppKey() {
  const QVariant stored =
      QuGlobalPersist::sharedQuGlobalPersist()->objectForKey(kAnalyticsAppKeySetting);
  const QString key = stored.isValid() ? stored.toString() : QString();
  return key.isEmpty() ? kAnalyticsAppKeyDefault : key;
}

bool QuAppDelegate::applicationDidFinishLaunchingWithOptions() {
  // A window given beforehand (the platform made one) still gets its root here.
  if (window_ == nullptr) setWindow(new platform::Window(launch_size_), true);
  if (window_->rootViewController() == nullptr) {
    // The core's start may take long (a folder without its records waits for the devices that
    // could send them): the window shows at once, over a screen that says what the start is
    // doing, and the first screen follows once it has ended.
    starting_screen_ = platform::Storyboard::instantiateViewController(
        QStringLiteral("Sync"), QStringLiteral("QuStartingViewController"));
    if (starting_screen_ != nullptr) window_->setRootViewController(starting_screen_);
    QPointer<QuAppDelegate> self(this);
    QuKernel::startForLaunch([self] {
      if (self != nullptr) self->finishLaunch();
    });
  } else {
    launch_start_ended_ = true;
  }
  window_->makeKeyAndVisible();
  QuAppearanceUtils::getInstance()->setupCustomedAppearance();
  platform::Analytics& analytics = platform::Analytics::Instance();
  platform::NotificationCenter::Default().AddObserver(
      this, platform::kAnalyticsOnlineConfigDidFinish,
      [this](const platform::Notification& n) { onlineConfigCallBack(n); });
  analytics.StartWithAppKey(analyticsAppKey(), 0, kAnalyticsChannel);
  analytics.UpdateOnlineConfig();
  return true;
}

QString QuAppDelegate::firstSceneForStartupError(int rc) {
  if (rc == ERR_CONFIG) return QStringLiteral("QuLoginViewController");
  if (rc == ERR_OK) return QStringLiteral("QuTabBarViewController");
  return QStringLiteral("QuStartupFailureViewController");
}

void QuAppDelegate::showFirstScreen() {
  if (window_ == nullptr) return;
  const QString scene = firstSceneForStartupError(QuKernel::sharedQuKernel()->startupError());
  if (platform::ViewController* root =
          platform::Storyboard::instantiateViewController(QStringLiteral("Sync"), scene)) {
    window_->setRootViewController(root);
  }
}

void QuAppDelegate::finishLaunch() {
  launch_start_ended_ = true;
  if (window_ == nullptr) return;
  if (window_->rootViewController() != starting_screen_) return;
  showFirstScreen();
  if (first_screen_shown_) first_screen_shown_(window_->rootViewController());
}

void QuAppDelegate::onlineConfigCallBack(const platform::Notification&) {
  QU_DLOG("%s %s iscalled", "QuAppDelegate", "onlineConfigCallBack:");
}

void QuAppDelegate::reset(std::function<void()> done) {
  // The shared object only: a reset never starts a core just to stop it.
  QuKernel* kernel = QuKernel::sharedQuKernel();
  QPointer<QuAppDelegate> self(this);
  kernel->queue().Async([kernel, self, done = std::move(done)] {
    kernel->Shutdown();
    // Only once the core has stopped: its databases and transfers live in the folder.
    const QString data = QuKernel::getAppDocumentPath();
    QString error;
    platform::RemoveFailure failure;
    const bool removed = platform::RemoveTree(data, &error, &failure);
    if (!removed) {
      QU_DLOG("failed to remove app dir, error(%s)", error.toUtf8().constData());
      // What is left is still a store (or a part of one): the core runs on it again rather than
      // leave every screen over a stopped core.
      kernel->setupKernel();
    }
    platform::DispatchMainAsync([self, done, removed, data, failure, kernel] {
      if (self != nullptr && self->window_ != nullptr) {
        if (removed) {
          if (platform::ViewController* login = platform::Storyboard::instantiateViewController(
                  QStringLiteral("Sync"), QStringLiteral("QuLoginViewController"))) {
            self->window_->setRootViewController(login);
          }
        } else {
          // Over a running core the user stays in the settings, where the reset can be tried
          // again; otherwise the screen the start calls for.
          if (kernel->startupError() != ERR_OK) self->showFirstScreen();
          const QString message =
              QStringLiteral(
                  "无法删除数据文件夹 %1。\n%2：%3。\n没能删除的内容保持原样。请解决后再重置一次。")
                  .arg(data, failure.path, QuErrorWords::systemError(failure.error_number));
          auto* alert = new platform::AlertView(QStringLiteral("重置失败"), message, nullptr,
                                                QStringLiteral("确定"), {});
          alert->show();
        }
      }
      if (done) done();
    });
  });
}

platform::ViewController* QuAppDelegate::visibleViewController(platform::ViewController* root) {
  if (root == nullptr) return nullptr;
  platform::ViewController* next = nullptr;
  if (auto* nav = qobject_cast<platform::NavigationController*>(root)) {
    next = nav->topViewController();
  } else if (auto* tabs = qobject_cast<platform::TabBarController*>(root)) {
    next = tabs->selectedViewController();
  } else if (root->presentedViewController() != nullptr) {
    next = root->presentedViewController();
  } else {
    return root;
  }
  return next != nullptr ? visibleViewController(next) : root;
}

}  // namespace qv::shell
