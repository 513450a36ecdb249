#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QLabel>
#include <QPointer>
#include <QThread>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

#include "app/platform/analytics.h"
#include "app/platform/app_paths.h"
#include "app/platform/device.h"
#include "app/platform/dispatch.h"
#include "app/platform/images.h"
#include "app/platform/lifecycle.h"
#include "app/platform/navigation_controller.h"
#include "app/platform/notification_center.h"
#include "app/platform/restoration_archive.h"
#include "app/platform/serial_queue.h"
#include "app/platform/testing/ui_test_harness.h"
#include "app/platform/url_opener.h"
#include "app/platform/user_defaults.h"
#include "app/platform/window.h"
#include "app/platform/work_pool.h"

namespace qv::platform {
namespace {

using testing::UiTestHarness;

TEST(NotificationCenterTest, PostFromPoolReachesWidgetOnGuiThreadAndNoneAfterItIsDestroyed) {
  UiTestHarness ui;
  auto* label = new QLabel(ui.window().content());
  std::atomic<int> delivered{0};
  QThread* delivered_on = nullptr;
  NotificationCenter::Default().AddObserver(label, "kTestEvent", [&](const Notification& n) {
    delivered_on = QThread::currentThread();
    label->setText(n.user_info.value("kTestValue").toString());
    ++delivered;
  });
  DispatchGlobalAsync([] {
    NotificationCenter::Default().Post("kTestEvent", {{"kTestValue", QStringLiteral("同步")}});
  });
  ASSERT_TRUE(ui.waitForNotification("kTestEvent").has_value());
  ASSERT_TRUE(ui.drain());
  EXPECT_EQ(delivered.load(), 1);
  EXPECT_EQ(delivered_on, label->thread());
  EXPECT_EQ(label->text(), QStringLiteral("同步"));

  // Posted from the pool, then the widget goes before the main loop turns: nothing runs.
  WorkPool::Global().Submit([] { NotificationCenter::Default().Post("kTestEvent"); });
  ASSERT_TRUE(WorkPool::Global().WaitIdle(5000));
  delete label;
  ASSERT_TRUE(ui.drain());
  EXPECT_EQ(delivered.load(), 1);
  EXPECT_EQ(NotificationCenter::Default().ObserverCount("kTestEvent"), 0u);

  // Posts racing with destruction: many posts from the pool while observers come and go.
  std::atomic<bool> stop{false};
  DispatchGlobalAsync([&] {
    while (!stop.load()) NotificationCenter::Default().Post("kTestRace");
  });
  std::atomic<int> raced{0};
  for (int i = 0; i < 200; ++i) {
    auto* w = new QLabel(ui.window().content());
    NotificationCenter::Default().AddObserver(w, "kTestRace",
                                              [&](const Notification&) { ++raced; });
    QCoreApplication::processEvents();
    delete w;
  }
  stop.store(true);
  ASSERT_TRUE(ui.drain());
  EXPECT_EQ(NotificationCenter::Default().ObserverCount("kTestRace"), 0u);
}

TEST(DispatchTest, MainSyncFromPoolRunsOnMainAndSerialQueuesKeepOrder) {
  UiTestHarness ui;
  std::atomic<bool> ran_on_main{false};
  std::atomic<bool> accepted{false};
  DispatchGlobalAsync([&] { accepted = DispatchMainSync([&] { ran_on_main = IsMainThread(); }); });
  ASSERT_TRUE(ui.drain());
  EXPECT_TRUE(accepted.load());
  EXPECT_TRUE(ran_on_main.load());

  SerialQueue queue("QuKernel");
  std::mutex mutex;
  std::vector<int> order;
  std::vector<std::string> labels;
  for (int i = 0; i < 50; ++i) {
    queue.Async([&, i] {
      std::lock_guard<std::mutex> lock(mutex);
      order.push_back(i);
      labels.push_back(SerialQueue::CurrentLabel());
    });
  }
  // Sync from the queue itself runs at once instead of waiting for itself.
  bool inner_ran = false;
  queue.Sync([&] { queue.Sync([&] { inner_ran = true; }); });
  EXPECT_TRUE(inner_ran);
  ASSERT_TRUE(ui.drain());
  ASSERT_EQ(order.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
  for (const auto& l : labels) EXPECT_EQ(l, "QuKernel");
  EXPECT_EQ(SerialQueue::CurrentLabel(), "");

  int fired = 0;
  DispatchAfter(20, [&] { ++fired; });
  for (int i = 0; i < 500 && fired == 0; ++i) {
    QThread::msleep(2);
    QCoreApplication::processEvents();
  }
  EXPECT_EQ(fired, 1);
  OnceFlag once;
  int runs = 0;
  for (int i = 0; i < 3; ++i) DispatchOnce(once, [&] { ++runs; });
  EXPECT_EQ(runs, 1);
}

TEST(DispatchTest, QuitWithPoolTaskAskingForMainSyncEnds) {
  UiTestHarness ui;
  std::atomic<bool> task_started{false};
  std::atomic<int> result{-1};  // 1 accepted, 0 refused
  std::atomic<bool> main_ran{false};
  // The pool task waits for the main thread while the main thread is busy quitting, which waits
  // for the pool: without the refusal neither would ever go on.
  DispatchGlobalAsync([&] {
    task_started = true;
    QThread::msleep(50);  // main is inside Terminate by now
    result = DispatchMainSync([&] { main_ran = true; }) ? 1 : 0;
  });
  while (!task_started.load()) QThread::msleep(1);
  bool terminate_seen = false;
  NotificationCenter::Default().AddObserver(&ui.window(), kApplicationWillTerminate,
                                            [&](const Notification&) { terminate_seen = true; });
  EXPECT_TRUE(Lifecycle::Instance().Terminate(10000));
  EXPECT_TRUE(terminate_seen);
  EXPECT_EQ(result.load(), 0);
  EXPECT_TRUE(IsQuitting());
  // A call already queued before quitting that the main loop never ran is released as well.
  Lifecycle::Instance().ResetForTesting();
  std::atomic<int> queued_result{-1};
  DispatchGlobalAsync([&] { queued_result = DispatchMainSync([&] { main_ran = true; }) ? 1 : 0; });
  QThread::msleep(50);  // the call is queued and waiting; the main loop does not turn
  EXPECT_TRUE(Lifecycle::Instance().Terminate(10000));
  EXPECT_EQ(queued_result.load(), 0);
  ASSERT_TRUE(ui.drain());
  EXPECT_FALSE(main_ran.load());  // refused calls never run, even when the loop turns later
}

// Quitting (closing the window, a signal) hides the window before the stop begins, and still
// waits for the stop: a slow stop (a background task still open, as the core's stop is) must not
// keep the window on screen, nor be cut short.
TEST(DispatchTest, QuitHidesTheWindowBeforeTheStop) {
  UiTestHarness ui;
  ui.window().makeKeyAndVisible();
  ASSERT_TRUE(ui.drain());
  ASSERT_TRUE(ui.window().isVisible());
  const int task = Lifecycle::Instance().BeginBackgroundTask(QStringLiteral("slow stop"));
  std::atomic<bool> stop_ended{false};
  DispatchGlobalAsync([&] {
    QThread::msleep(200);
    stop_ended = true;
    Lifecycle::Instance().EndBackgroundTask(task);
  });
  std::optional<bool> visible_at_stop;
  NotificationCenter::Default().AddObserver(
      &ui.window(), kApplicationWillTerminate,
      [&](const Notification&) { visible_at_stop = ui.window().isVisible(); });
  // What closing the window or a signal does: the application's loop quits.
  QTimer::singleShot(0, qApp, &QCoreApplication::quit);
  QCoreApplication::exec();
  ASSERT_TRUE(visible_at_stop.has_value());
  EXPECT_FALSE(*visible_at_stop);
  EXPECT_TRUE(stop_ended.load()) << "the quit still waits for the stop";
  NotificationCenter::Default().RemoveObserver(&ui.window());
  Lifecycle::Instance().ResetForTesting();
}

// Pool tasks block in core calls: as many as the pool's bound can wait at once, each on the
// others, without one of them starving the rest. A pool of fixed smaller size would hold the later
// ones queued until the first gave up waiting.
TEST(WorkPoolTest, GrowsAThreadForEveryBlockedTaskUpToItsBound) {
  std::mutex mutex;
  std::condition_variable all_started;
  std::size_t started = 0;
  std::atomic<std::size_t> saw_all{0};
  WorkPool pool;  // last, so that its end waits for the tasks before what they use goes
  for (std::size_t i = 0; i < WorkPool::kMaxThreads; ++i) {
    pool.Submit([&] {
      std::unique_lock<std::mutex> lock(mutex);
      if (++started == WorkPool::kMaxThreads) all_started.notify_all();
      if (all_started.wait_for(lock, std::chrono::seconds(20),
                               [&] { return started == WorkPool::kMaxThreads; })) {
        ++saw_all;
      }
    });
  }
  ASSERT_TRUE(pool.WaitIdle(60000));
  EXPECT_EQ(pool.Pending(), 0u);
  EXPECT_EQ(saw_all.load(), WorkPool::kMaxThreads);
}

TEST(LifecycleTest, TriggersPostTheApplicationMomentsInOrder) {
  UiTestHarness ui;
  ui.background();
  ASSERT_TRUE(ui.waitForNotification(kApplicationDidEnterBackground).has_value());
  ui.background();  // already there: nothing new
  ui.foreground();
  ASSERT_TRUE(ui.waitForNotification(kApplicationWillEnterForeground).has_value());
  ASSERT_TRUE(ui.waitForNotification(kApplicationDidBecomeActive).has_value());
  EXPECT_FALSE(ui.waitForNotification(kApplicationDidEnterBackground, 50).has_value());
  ui.memoryWarning();
  EXPECT_TRUE(ui.waitForNotification(kApplicationDidReceiveMemoryWarning).has_value());
  EXPECT_EQ(Lifecycle::Instance().BeginBackgroundTask("stop") > 0, true);
}

TEST(PersistenceTest, SuitesAndArchiveStayUnderTheTemporaryFolders) {
  UiTestHarness ui;
  const QString home = ui.home();
  {
    UserDefaults suite("QuGlobalPersist");
    EXPECT_FALSE(suite.ObjectForKey("CurrentDiscoverPort").isValid());
    suite.SetInteger(9000, "CurrentDiscoverPort");
    EXPECT_TRUE(suite.Synchronize());
    EXPECT_TRUE(suite.file_path().startsWith(home + "/.config/quorvel/"))
        << suite.file_path().toStdString();
  }
  UserDefaults again("QuGlobalPersist");
  EXPECT_EQ(again.IntegerForKey("CurrentDiscoverPort"), 9000);
  EXPECT_FALSE(UserDefaults("Debugger").BoolForKey("never"));

  auto* nav = new NavigationController(new ViewController);
  nav->setRestorationIdentifier("Tab1");
  ui.window().setRootViewController(nav);
  EXPECT_TRUE(RestorationArchive::Save(nav));
  EXPECT_TRUE(RestorationArchive::FilePath().startsWith(home + "/.config/quorvel/"));
  EXPECT_TRUE(QFileInfo::exists(RestorationArchive::FilePath()));
  EXPECT_EQ(RestorationArchive::Paths(), QStringList{"Tab1"});
  EXPECT_TRUE(ApplicationSupportFolder().startsWith(home + "/.local/share"));
  EXPECT_FALSE(ConfigFolder().startsWith(ApplicationSupportFolder()));
}

TEST(WindowTest, OpensAtThePhonesSizeResizesAndComesBackWhereItWasLeft) {
  UiTestHarness ui;
  {
    Window window(QSize(375, 667));
    EXPECT_EQ(window.size(), QSize(375, 667));
    EXPECT_EQ(Device::ScreenSize(), QSize(375, 667));
    EXPECT_LT(window.minimumSize().width(), window.maximumSize().width());
    EXPECT_LT(window.minimumSize().height(), window.maximumSize().height());
    EXPECT_FALSE(window.restoreSavedGeometry()) << "nothing saved yet";
    window.show();
    window.setGeometry(40, 50, 700, 800);
    ui.drain();
    EXPECT_EQ(window.size(), QSize(700, 800));
    EXPECT_EQ(window.content()->size(), QSize(700, 800 - Window::kStatusBarHeight));
    ASSERT_TRUE(window.saveGeometryToConfig());
    EXPECT_TRUE(window.GeometryFilePath().startsWith(ConfigFolder()));
  }
  Window again(QSize(375, 667));
  ASSERT_TRUE(again.restoreSavedGeometry());
  again.show();
  ui.drain();
  EXPECT_EQ(again.size(), QSize(700, 800));
  EXPECT_EQ(again.geometry().topLeft(), QPoint(40, 50));
  // The screens keep scaling against the size the window opened with.
  EXPECT_EQ(Device::ScreenSize(), QSize(375, 667));
  Device::SetScreenSize(QSize(320, 568));
}

TEST(DeviceTest, FactsAndImagesByName) {
  UiTestHarness ui;
  EXPECT_EQ(Device::ScreenSize(), QSize(320, 568));
  EXPECT_EQ(Device::UserInterfaceIdiom(), Device::kIdiomPhone);
  const QString ip = Device::FirstIpv4Address();
  EXPECT_NE(ip, "127.0.0.1");
  for (const QString& name : Images::ArtworkNames()) {
    EXPECT_FALSE(Images::ImageNamed(name).isNull()) << name.toStdString();
  }
  EXPECT_TRUE(Images::ImageNamed("no-such-image").isNull());
  EXPECT_TRUE(Images::ImageNamed("").isNull());

  // Captured schemes open; without capture a chat scheme has no handler on this desktop.
  EXPECT_TRUE(UrlOpener::Instance().CanOpenUrl(QUrl("mqqapi://card/show_pslcard?uin=1")));
  EXPECT_TRUE(UrlOpener::Instance().OpenUrl(QUrl("mqqapi://card/show_pslcard?uin=1")));
  ASSERT_EQ(ui.captureUrls().size(), 1u);
  EXPECT_EQ(ui.captureUrls()[0].scheme(), "mqqapi");

  Analytics::Instance().StartWithAppKey("a3b9e0c7f2a8b1d3e6c4f9a0", 0, "test-iphone");
  DispatchGlobalAsync([] { Analytics::Instance().BeginLogPageView("event_browse_sync"); });
  ASSERT_TRUE(ui.drain());
  Analytics::Instance().Event("event_add_favorite");
  EXPECT_EQ(ui.analyticsLog(),
            (QStringList{"start a3b9e0c7f2a8b1d3e6c4f9a0 0 test-iphone", "begin event_browse_sync",
                         "event event_add_favorite"}));
}

}  // namespace
}  // namespace qv::platform
