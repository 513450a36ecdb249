// The application delegate over a fake core: the first screen by the start's outcome, the
// analytics key setting, the reset (stop first, links not followed, the port kept), the visible
// screen; and the navigation controller's page view of the directory browser.
#include "app/shell/qu_app_delegate.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "app/platform/analytics.h"
#include "app/platform/modal_panel.h"
#include "app/platform/navigation_controller.h"
#include "app/platform/storyboard.h"
#include "app/platform/tab_bar_controller.h"
#include "app/platform/testing/ui_test_harness.h"
#include "app/platform/window.h"
#include "app/platform/work_pool.h"
#include "app/shell/qu_global_persist.h"
#include "app/shell/qu_kernel.h"
#include "app/shell/qu_navigation_controller.h"
#include "core/foundation/base/errors.h"
#include "tests/support/app/fake_kernel.h"
#include "tests/support/read_only_bind.h"

namespace qv::shell {

// Stand-ins named as the screens the navigation controller knows by name.
class QuSyncsViewController : public platform::ViewController {
  Q_OBJECT
};
class QuDirectoryBrowserViewController : public platform::ViewController {
  Q_OBJECT
};

namespace {

using platform::testing::UiTestHarness;

class Named : public platform::ViewController {
 public:
  explicit Named(const QString& name) { setObjectName(name); }
};

class DelegateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    harness_ = std::make_unique<UiTestHarness>();
    QuKernel::ResetForTesting();
    QuKernel::UseCoreForTesting(&core_);
    platform::Storyboard::registerScene(QStringLiteral("Sync"),
                                        QStringLiteral("QuLoginViewController"),
                                        [] { return new Named(QStringLiteral("login")); });
    platform::Storyboard::registerScene(QStringLiteral("Sync"),
                                        QStringLiteral("QuTabBarViewController"),
                                        [] { return new Named(QStringLiteral("tabs")); });
    platform::Storyboard::registerScene(QStringLiteral("Sync"),
                                        QStringLiteral("QuStartupFailureViewController"),
                                        [] { return new Named(QStringLiteral("failure")); });
  }
  void TearDown() override {
    platform::WorkPool::Global().WaitIdle(10000);
    QuKernel::ResetForTesting();
    platform::Storyboard::clear();
    harness_.reset();
  }
  QString Launch() {
    delegate_ = std::make_unique<QuAppDelegate>();
    delegate_->setWindow(&harness_->window(), false);
    EXPECT_TRUE(delegate_->applicationWillFinishLaunchingWithOptions());
    EXPECT_TRUE(delegate_->applicationDidFinishLaunchingWithOptions());
    harness_->drain();
    platform::ViewController* root = harness_->window().rootViewController();
    return root != nullptr ? root->objectName() : QString();
  }

  std::unique_ptr<UiTestHarness> harness_;
  testing::FakeKernel core_;
  std::unique_ptr<QuAppDelegate> delegate_;
};

TEST_F(DelegateTest, FirstScreenByTheStartsOutcome) {
  struct Case {
    int startup_rc;
    const char* root;
  } cases[] = {
      {ERR_CONFIG, "login"},
      {ERR_OK, "tabs"},
      // Any other outcome leaves the core stopped: its screen says why, not a tab bar of empty
      // lists (the port alert of 31 shows over it as before).
      {ERR_INVALID_PORT, "failure"},
      {1, "failure"},
      {ERR_DATABASE_DAMAGED, "failure"},
      {ERR_MAIN_DATABASE_EMPTIED, "failure"},
      {ERR_DATA_NOT_WRITABLE, "failure"},
      {ERR_INVALID_PATH, "failure"},
      {kErrCount + 3, "failure"},  // a code a newer core may add
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.startup_rc);
    QuKernel::ResetForTesting();
    QuKernel::UseCoreForTesting(&core_);
    core_.startup_rc = c.startup_rc;
    harness_->window().setRootViewController(nullptr);
    EXPECT_EQ(QString::fromLatin1(c.root), Launch());
    EXPECT_TRUE(harness_->window().isVisible());
    EXPECT_EQ(delegate_.get(), QuAppDelegate::sAppDelegate());
  }
}

// A start that rebuilt a folder, left one waiting for a copy or took one out of its sync goes on
// to the tab bar; the app says which, naming each folder, once its own window is there (the start
// at launch runs before it). A folder still waiting is said once per run, not at every start.
TEST_F(DelegateTest, FoldersTheStartRebuiltLeftWaitingOrTookOutAreSaidOnceTheWindowIsThere) {
  core_.startup_rc = ERR_OK;
  core_.startup_log = {
      {1,
       "Tree 11111111-1111-4111-8111-111111111111 rebuilt from the copies of 1 device(s) of this "
       "account (12 rows); its folder /home/u/rebuilt is scanned again"},
      {1,
       "Tree 22222222-2222-4222-8222-222222222222 has no database and no copy of its rows yet: it "
       "waits in its sync for a copy, its folder /home/u/waiting stays as it is"},
      {1,
       "Tree 33333333-3333-4333-8333-333333333333 has no database and no copy of its rows: the "
       "tree leaves its sync, its folder /home/u/gone stays as it is; add the folder again to sync "
       "it"},
  };
  {
    // As when `quorvel` starts: no window is key yet.
    platform::Window gone;
    gone.makeKeyAndVisible();
  }
  ASSERT_EQ(nullptr, platform::Window::keyWindow());
  delegate_ = std::make_unique<QuAppDelegate>();
  ASSERT_TRUE(delegate_->applicationDidFinishLaunchingWithOptions());
  harness_->drain();
  platform::Window* window = delegate_->window();
  ASSERT_NE(nullptr, window);
  EXPECT_EQ(QStringLiteral("tabs"), window->rootViewController()->objectName());
  platform::ModalPanel* panel = platform::ModalPanel::Topmost();
  ASSERT_NE(nullptr, panel) << "the start changed folders and nothing is said";
  EXPECT_TRUE(window->isAncestorOf(panel));
  EXPECT_EQ(QStringLiteral("同步目录的记录"),
            panel->findChild<QLabel*>(QStringLiteral("alertTitle"))->text());
  const QString message = panel->findChild<QLabel*>(QStringLiteral("alertMessage"))->text();
  for (const QString& words : {QStringLiteral("/home/u/rebuilt"), QStringLiteral("重建"),
                               QStringLiteral("/home/u/waiting"), QStringLiteral("等待"),
                               QStringLiteral("/home/u/gone"), QStringLiteral("离开同步")}) {
    EXPECT_TRUE(message.contains(words)) << words.toStdString() << " in " << message.toStdString();
  }
  // The waiting folder comes back by itself once a device with its records is online: no
  // restart is asked for.
  EXPECT_TRUE(message.contains(QStringLiteral("在线后"))) << message.toStdString();
  EXPECT_FALSE(message.contains(QStringLiteral("然后退出并重新打开"))) << message.toStdString();
  ASSERT_TRUE(harness_->answerAlert(QStringLiteral("确定")));
  harness_->drain();
  EXPECT_EQ(nullptr, platform::ModalPanel::Topmost());
  // The next start (back from the background) finds the folder still waiting: nothing new.
  core_.startup_log = {
      {1,
       "Tree 22222222-2222-4222-8222-222222222222 has no database and no copy of its rows yet: it "
       "waits in its sync for a copy, its folder /home/u/waiting stays as it is"},
  };
  QuKernel::sharedQuKernel()->Shutdown();
  QuKernel::sharedQuKernel()->setupKernel();
  harness_->drain();
  EXPECT_EQ(nullptr, platform::ModalPanel::Topmost());
  window->setRootViewController(nullptr);
  harness_->drain();
  delegate_.reset();
}

// The launch starts the core a second time only where that start can work. A port in use (30) is
// kept and would be asked for again, failing the same way after as long (folders without their
// records asked for again): the failed-start screen follows the first start. A port refused as
// invalid (31) falls back to the core's stored one: the second start's screen says why it begins
// anew, and the port alert is up. Any other failure is tried once more, as before. What a start
// did to folders is said only over a core that runs, never over the failed-start screen.
TEST_F(DelegateTest, TheLaunchStartsAgainOnlyWhereASecondStartCanWork) {
  const struct {
    const char* name;
    int persisted;  // 0: none, the core's stored port
    int startup_rc;
    std::map<int, int> rc_by_port;
    std::vector<int> ports;
    const char* root;
    std::set<QString> alerts;
  } cases[] = {
      {"discovery's port in use", 9000, ERR_ADDRINUSE, {}, {9000}, "failure", {}},
      {"the core's stored port in use", 0, ERR_ADDRINUSE, {}, {-1}, "failure", {}},
      {"a port refused, the stored one free",
       80,
       ERR_OK,
       {{80, ERR_INVALID_PORT}},
       {80, -1},
       "tabs",
       {QStringLiteral("端口冲突"), QStringLiteral("同步目录的记录")}},
      {"a port refused, the stored one in use",
       80,
       ERR_ADDRINUSE,
       {{80, ERR_INVALID_PORT}},
       {80, -1},
       "failure",
       {QStringLiteral("端口冲突")}},
      {"a damaged database", 0, ERR_DATABASE_DAMAGED, {}, {-1, -1}, "failure", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QuKernel::ResetForTesting();
    QuKernel::UseCoreForTesting(&core_);
    std::mutex mutex;
    std::map<int, QString> progress;  // guarded by mutex: what the screen of each start says
    {
      std::lock_guard<std::mutex> lock(core_.mutex);
      core_.startup_rc = c.startup_rc;
      core_.startup_rc_by_port = c.rc_by_port;
      core_.startup_ports.clear();
      core_.startup_log = {
          {1,
           "Tree 22222222-2222-4222-8222-222222222222 has no database and no copy of its rows "
           "yet: it waits in its sync for a copy, its folder /home/u/waiting stays as it is"}};
      core_.during_startup = [&mutex, &progress](int port) {
        const QString text = QuKernel::sharedQuKernelWithoutStart()->startProgress().progressText();
        std::lock_guard<std::mutex> lock(mutex);
        progress[port] = text;
      };
    }
    QuGlobalPersist::sharedQuGlobalPersist()->saveInteger(c.persisted, kCurrentDiscoverPort);
    harness_->window().setRootViewController(nullptr);
    delegate_ = std::make_unique<QuAppDelegate>();
    delegate_->setWindow(&harness_->window(), false);
    ASSERT_TRUE(delegate_->applicationDidFinishLaunchingWithOptions());
    const QDeadlineTimer deadline(60000);
    while (!delegate_->launchStartEnded() && !deadline.hasExpired()) harness_->drain(50);
    ASSERT_TRUE(delegate_->launchStartEnded());
    harness_->drain();
    {
      std::lock_guard<std::mutex> lock(core_.mutex);
      EXPECT_EQ(c.ports, core_.startup_ports);
      core_.during_startup = nullptr;
    }
    EXPECT_EQ(QString::fromLatin1(c.root), harness_->window().rootViewController()->objectName());
    if (c.ports.size() == 2 && c.ports[1] == -1 && c.ports[0] == 80) {
      std::lock_guard<std::mutex> lock(mutex);
      EXPECT_TRUE(progress[-1].startsWith(QStringLiteral("设备发现端口 80 不在 1024~65535 之间")))
          << progress[-1].toStdString();
      EXPECT_TRUE(progress[-1].contains(QStringLiteral("从头再启动一次")))
          << progress[-1].toStdString();
    }
    std::set<QString> shown;
    for (const QLabel* title :
         harness_->window().findChildren<QLabel*>(QStringLiteral("alertTitle"))) {
      if (title->isVisible()) shown.insert(title->text());
    }
    EXPECT_EQ(c.alerts, shown);
    while (platform::ModalPanel::Topmost() != nullptr) {
      if (!harness_->answerAlert(QStringLiteral("取消")) &&
          !harness_->answerAlert(QStringLiteral("确定"))) {
        break;
      }
    }
    harness_->window().setRootViewController(nullptr);
    harness_->drain();
    delegate_.reset();
  }
}

// The folder alert holds a paragraph per folder, the longest message of any alert. While the
// window has the room, every line of it shows at once, none behind a scroll bar: at a phone's
// widths and on a large window, as first shown and after the window is resized.
TEST_F(DelegateTest, TheFolderAlertShowsEveryLineWhileTheWindowHasTheRoom) {
  const std::pair<int, std::string> rebuilt = {
      1,
      "Tree 11111111-1111-4111-8111-111111111111 rebuilt from the copies of 1 device(s) of this "
      "account (12 rows); its folder /home/user/Documents/rebuilt is scanned again"};
  const std::pair<int, std::string> waiting = {
      1,
      "Tree 22222222-2222-4222-8222-222222222222 has no database and no copy of its rows yet: it "
      "waits in its sync for a copy, its folder /home/user/Documents/waiting stays as it is"};
  const struct {
    const char* name;
    std::vector<std::pair<int, std::string>> log;
  } folders[] = {
      {"rebuilt", {rebuilt}},
      {"waiting", {waiting}},
      {"two folders", {rebuilt, waiting}},
  };
  const QSize sizes[] = {QSize(320, 568), QSize(375, 667), QSize(1000, 700)};
  // Every line of the message lies in what the scrolling part shows unscrolled, unless the box
  // already takes the window's whole height.
  const auto expect_whole = [](const QSize& size) {
    SCOPED_TRACE(::testing::Message() << "window " << size.width() << "x" << size.height());
    platform::ModalPanel* panel = platform::ModalPanel::Topmost();
    ASSERT_NE(nullptr, panel);
    auto* message = panel->findChild<QLabel*>(QStringLiteral("alertMessage"));
    auto* scroll = panel->findChild<QScrollArea*>(QStringLiteral("alertScroll"));
    ASSERT_NE(nullptr, message);
    ASSERT_NE(nullptr, scroll);
    const QWidget* box = panel->box();
    const bool box_fills_window = box->height() >= panel->height() - 2 * 10;
    if (box_fills_window) return;
    const int needed = message->heightForWidth(message->width());
    EXPECT_GE(message->height(), needed) << message->text().toStdString();
    const QRect in_view(message->mapTo(scroll->viewport(), QPoint(0, 0)),
                        QSize(message->width(), needed));
    EXPECT_TRUE(scroll->viewport()->rect().contains(in_view))
        << "the text needs " << in_view.height() << " px from " << in_view.y()
        << ", the area shows " << scroll->viewport()->height() << " px; box " << box->width() << "x"
        << box->height() << ": " << message->text().toStdString();
    EXPECT_EQ(0, scroll->verticalScrollBar()->maximum());
    EXPECT_FALSE(scroll->verticalScrollBar()->isVisible());
  };
  for (const auto& folder : folders) {
    SCOPED_TRACE(folder.name);
    for (const QSize& first : sizes) {
      core_.startup_rc = ERR_OK;
      core_.startup_log = folder.log;
      QuKernel::ResetForTesting();
      QuKernel::UseCoreForTesting(&core_);
      harness_->window().setRootViewController(nullptr);
      harness_->window().resize(first);
      harness_->drain();
      EXPECT_EQ(QStringLiteral("tabs"), Launch());
      ASSERT_NE(nullptr, platform::ModalPanel::Topmost());
      expect_whole(first);
      for (const QSize& next : sizes) {
        harness_->window().resize(next);
        harness_->drain();
        expect_whole(next);
      }
      ASSERT_TRUE(harness_->answerAlert(QStringLiteral("确定")));
      harness_->drain();
      harness_->window().setRootViewController(nullptr);
      harness_->drain();
      delegate_.reset();
    }
  }
}

TEST_F(DelegateTest, AnalyticsStartsWithTheKeySetting) {
  harness_->window().setRootViewController(nullptr);
  Launch();
  EXPECT_TRUE(harness_->analyticsLog().contains(
      QStringLiteral("start a3b9e0c7f2a8b1d3e6c4f9a0 0 test-iphone")));
  QuGlobalPersist::sharedQuGlobalPersist()->setObject(QStringLiteral("0123456789abcdef01234567"),
                                                      kAnalyticsAppKeySetting);
  EXPECT_EQ(QStringLiteral("0123456789abcdef01234567"), QuAppDelegate::analyticsAppKey());
}

TEST_F(DelegateTest, ResetStopsFirstRemovesTheFolderNotALinksTargetAndKeepsThePort) {
  core_.startup_rc = ERR_OK;
  Launch();
  const QString data = QuKernel::getAppDocumentPath();
  const QString outside = harness_->home() + QStringLiteral("/outside");
  ASSERT_TRUE(QDir().mkpath(outside));
  QFile keep(outside + QStringLiteral("/keep.txt"));
  ASSERT_TRUE(keep.open(QIODevice::WriteOnly));
  keep.close();
  ASSERT_TRUE(QDir().mkpath(data + QStringLiteral("/local_sync_dir/a")));
  ASSERT_EQ(0, symlink(outside.toUtf8().constData(),
                       (data + QStringLiteral("/local_sync_dir/a/link")).toUtf8().constData()));
  QuGlobalPersist::sharedQuGlobalPersist()->saveInteger(9000, kCurrentDiscoverPort);
  // The core is slow to stop; the folder must still be there while it stops.
  core_.life_delay_ms = 300;
  std::atomic<bool> done{false};
  std::atomic<bool> seen_stopping{false};
  std::atomic<bool> folder_gone_while_stopping{false};
  std::thread watcher([&] {
    while (!done) {
      if (core_.in_life.load() > 0) {
        seen_stopping = true;
        if (!QFileInfo::exists(data)) folder_gone_while_stopping = true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));  // a sampler's pace, not a wait
    }
  });
  platform::ViewController* before = harness_->window().rootViewController();
  delegate_->reset([&done] { done = true; });
  for (int i = 0; i < 100 && !done; ++i) harness_->drain(100);
  done = true;
  watcher.join();
  EXPECT_TRUE(seen_stopping);
  EXPECT_FALSE(folder_gone_while_stopping);
  ASSERT_TRUE(done);
  EXPECT_GE(core_.shutdowns, 1);
  EXPECT_FALSE(QFileInfo::exists(data));
  EXPECT_TRUE(QFileInfo::exists(outside + QStringLiteral("/keep.txt")));
  EXPECT_EQ(9000,
            QuGlobalPersist::sharedQuGlobalPersist()->objectForKey(kCurrentDiscoverPort).toInt());
  EXPECT_NE(before, harness_->window().rootViewController());
  EXPECT_EQ(QStringLiteral("login"), harness_->window().rootViewController()->objectName());
}

// A reset that cannot remove the data folder (a read-only mount here) is not shown as done: an
// alert says why in Chinese, the core runs again and the user stays where the reset was asked
// for, so that it can be tried again.
TEST_F(DelegateTest, ResetThatCannotRemoveTheFolderSaysWhyAndStaysWhereItCanBeRetried) {
  core_.startup_rc = ERR_OK;
  EXPECT_EQ(QStringLiteral("tabs"), Launch());
  const QString data = QuKernel::getAppDocumentPath();
  ASSERT_TRUE(QDir().mkpath(data + QStringLiteral("/Database")));
  QFile kept(data + QStringLiteral("/Database/Quorvel.db"));
  ASSERT_TRUE(kept.open(QIODevice::WriteOnly));
  kept.close();
  auto bind = std::make_unique<test::ReadOnlyBind>(data.toStdString());
  ASSERT_TRUE(bind->ok());
  platform::ViewController* before = harness_->window().rootViewController();
  const int starts = static_cast<int>(core_.startup_ports.size());
  bool done = false;
  delegate_->reset([&done] { done = true; });
  for (int i = 0; i < 100 && !done; ++i) harness_->drain(100);
  ASSERT_TRUE(done);
  EXPECT_EQ(before, harness_->window().rootViewController());
  EXPECT_GT(static_cast<int>(core_.startup_ports.size()), starts) << "the core runs again";
  EXPECT_EQ(kQuKernelRunning, QuKernel::sharedQuKernel()->status());
  auto* title = harness_->find<QLabel>(QStringLiteral("alertTitle"));
  auto* message = harness_->find<QLabel>(QStringLiteral("alertMessage"));
  ASSERT_NE(nullptr, title);
  ASSERT_NE(nullptr, message);
  EXPECT_EQ(QStringLiteral("重置失败"), title->text());
  EXPECT_TRUE(message->text().contains(data)) << message->text().toStdString();
  EXPECT_TRUE(message->text().contains(QStringLiteral("所在的文件系统是只读的")))
      << message->text().toStdString();
  EXPECT_TRUE(QFileInfo::exists(data + QStringLiteral("/Database/Quorvel.db")));
  ASSERT_TRUE(harness_->answerAlert(QStringLiteral("确定")));
  // Once the folder can be written, the same reset works.
  bind.reset();
  done = false;
  delegate_->reset([&done] { done = true; });
  for (int i = 0; i < 100 && !done; ++i) harness_->drain(100);
  ASSERT_TRUE(done);
  EXPECT_FALSE(QFileInfo::exists(data));
  EXPECT_EQ(QStringLiteral("login"), harness_->window().rootViewController()->objectName());
}

TEST_F(DelegateTest, VisibleViewController) {
  auto* tabs = new platform::TabBarController;
  auto* top = new Named(QStringLiteral("top"));
  auto* nav = new platform::NavigationController(new Named(QStringLiteral("root")));
  tabs->setViewControllers({new Named(QStringLiteral("other")), nav});
  harness_->window().setRootViewController(tabs);
  nav->pushViewControllerAnimated(top, false);
  tabs->setSelectedIndex(1);
  auto* presented = new Named(QStringLiteral("presented"));
  top->presentViewControllerAnimatedCompletion(presented, false);
  harness_->drain();
  EXPECT_EQ(presented, QuAppDelegate::visibleViewController(tabs));
  tabs->setSelectedIndex(0);
  EXPECT_EQ(QStringLiteral("other"), QuAppDelegate::visibleViewController(tabs)->objectName());
  EXPECT_EQ(nullptr, QuAppDelegate::visibleViewController(nullptr));
}

TEST_F(DelegateTest, BrowsePageViewSpansTheVisitFromTheSyncList) {
  platform::Analytics::Instance().Clear();
  auto* nav = new QuNavigationController(new QuSyncsViewController);
  harness_->window().setRootViewController(nav);
  nav->pushViewControllerAnimated(new QuDirectoryBrowserViewController, false);
  for (int i = 0; i < 3; ++i)
    nav->pushViewControllerAnimated(new QuDirectoryBrowserViewController, false);
  for (int i = 0; i < 4; ++i) nav->popViewControllerAnimated(false);
  platform::WorkPool::Global().WaitIdle(10000);
  harness_->drain();
  EXPECT_EQ((QStringList{QStringLiteral("begin event_browse_sync"),
                         QStringLiteral("end event_browse_sync")}),
            platform::Analytics::Instance().Log());
  EXPECT_FALSE(nav->shouldAutorotate());
  // Replacing: only an index inside the stack.
  auto* replacement = new Named(QStringLiteral("replacement"));
  nav->replaceViewControllerAtIndex(replacement, 1);
  EXPECT_EQ(1, nav->viewControllers().size());
  nav->replaceViewControllerAtIndex(replacement, -1);
  nav->replaceViewControllerAtIndex(replacement, 0);
  EXPECT_EQ(replacement, nav->viewControllers().at(0));
}

}  // namespace
}  // namespace qv::shell

#include "qu_app_delegate_test.moc"
