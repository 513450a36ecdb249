// The tab bar: its three tabs, the speed texts, and the speed bar's cycle over a fake core: shown
// while a sync runs, hidden by other tabs and covering screens, stopped in the background.
#include "app/screens/tabbar/qu_tab_bar_view_controller.h"

#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QLabel>
#include <QTest>
#include <atomic>
#include <memory>
#include <string>

#include "app/platform/coder.h"
#include "app/platform/navigation_controller.h"
#include "app/platform/notification_center.h"
#include "app/platform/storyboard.h"
#include "app/platform/testing/ui_test_harness.h"
#include "app/platform/window.h"
#include "app/platform/work_pool.h"
#include "app/shell/qu_appearance_utils.h"
#include "app/shell/qu_kernel.h"
#include "app/shell/qu_kernel_event_listener.h"
#include "core/foundation/base/errors.h"
#include "tests/support/app/fake_kernel.h"

namespace qv::screens {
namespace {

using platform::testing::UiTestHarness;

// A core whose summed status is what the test sets; it counts the queries.
class SpeedKernel : public shell::testing::FakeKernel {
 public:
  int QueryTreeStatus(int tree_id, TreeStatus* status) override {
    ++queries;
    last_tree_id = tree_id;
    // A slow core, as the test asks: the delay is what is tested, not a wait.
    if (delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    if (fail) return ERR_GENERAL;
    status->speed_download = down.load();
    status->speed_upload = up.load();
    return ERR_OK;
  }
  std::atomic<int> queries{0};
  std::atomic<int> last_tree_id{0};
  std::atomic<int64_t> down{0};
  std::atomic<int64_t> up{0};
  std::atomic<int> delay_ms{0};
  std::atomic<bool> fail{false};
};

TreeStatus Speeds(int64_t down, int64_t up) {
  TreeStatus s;
  s.speed_download = down;
  s.speed_upload = up;
  return s;
}

TEST(SpeedTextTest, Table) {
  struct Case {
    int64_t down, up;
    const char* text;
  } cases[] = {
      {0, 0, ""},
      {1048576, 0, "下载：1.0 MB/s  "},
      {512000, 0, "下载：500.0 KB/s  "},
      {1000, 2048, "上传：2.0 KB/s"},
      {2 * 1048576, 3 * 1048576, "下载：2.0 MB/s  上传：3.0 MB/s"},
      {512000, 1048576 / 2, "下载：500.0 KB/s  上传：512.0 KB/s"},
      {1048576001, 0, ""},  // above 1000 MB/s counts as 0
      {1048576001, 2048, "上传：2.0 KB/s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(QString::fromUtf8(c.text), QuTabBarViewController::SpeedText(Speeds(c.down, c.up)));
  }
}

class TabBarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    harness_ = std::make_unique<UiTestHarness>();
    shell::QuKernel::ResetForTesting();
    shell::QuKernel::UseCoreForTesting(&core_);
    QuTabBarViewController::RegisterScenes();
    tabs_ = qobject_cast<QuTabBarViewController*>(platform::Storyboard::instantiateViewController(
        QStringLiteral("Sync"), QStringLiteral("QuTabBarViewController")));
    ASSERT_NE(nullptr, tabs_);
    harness_->window().setRootViewController(tabs_);
    harness_->drain();
  }
  void TearDown() override {
    harness_->window().setRootViewController(nullptr);
    harness_->drain();
    platform::WorkPool::Global().WaitIdle(10000);
    shell::QuKernel::ResetForTesting();
    platform::Storyboard::clear();
    harness_.reset();
  }
  void Post(const QString& name) {
    platform::NotificationCenter::Default().Post(name, {{shell::kNotificationEventSyncId, 1}});
    harness_->drain();
  }
  // Runs the loop until the bar shows (or hides) or the bound passes.
  // The bar shows from the second reading of a transfer, two polls a second apart.
  bool WaitForBar(bool shown, int ms = 20000) {
    QDeadlineTimer deadline(ms);
    while (!deadline.hasExpired()) {
      if (BarShown() == shown) return true;
      harness_->drain(50);
      QTest::qWait(20);
    }
    return BarShown() == shown;
  }
  bool BarShown() const {
    QLabel* bar = tabs_->speedPanel();
    return bar != nullptr && bar->parentWidget() != nullptr && bar->isVisible();
  }
  bool WaitPollsDone() {
    QDeadlineTimer deadline(10000);
    while (!deadline.hasExpired() && tabs_->pollsInFlight() > 0) harness_->drain(20);
    return tabs_->pollsInFlight() == 0;
  }

  std::unique_ptr<UiTestHarness> harness_;
  SpeedKernel core_;
  QuTabBarViewController* tabs_ = nullptr;
};

TEST_F(TabBarTest, ThreeTabsWithTitlesImagesAndRestorationIdentifiers) {
  const QList<platform::ViewController*> vcs = tabs_->viewControllers();
  ASSERT_EQ(3, vcs.size());
  const char* titles[] = {"我的同步", "我的备份", "设置"};
  const char* ids[] = {"Tab1", "Tab2", "Tab3"};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    ASSERT_NE(nullptr, vcs[i]->tabBarItem());
    EXPECT_EQ(QString::fromUtf8(titles[i]), vcs[i]->tabBarItem()->title());
    EXPECT_EQ(QString::fromLatin1(ids[i]), vcs[i]->restorationIdentifier());
    EXPECT_FALSE(vcs[i]->tabBarItem()->image().isNull());
    EXPECT_NE(nullptr, qobject_cast<platform::NavigationController*>(vcs[i]));
  }
  EXPECT_TRUE(vcs[0]->tabBarItem()->selectedImage().isNull());
  EXPECT_FALSE(vcs[1]->tabBarItem()->selectedImage().isNull());
  EXPECT_EQ(QStringLiteral("QuTabBarViewController"), tabs_->restorationIdentifier());
  EXPECT_TRUE(tabs_->shouldShowDownloading());
  EXPECT_FALSE(tabs_->isDownloading());
  EXPECT_FALSE(tabs_->shouldAutorotate());
  auto* tab_button = harness_->find(QStringLiteral("tab1"));
  ASSERT_NE(nullptr, tab_button);
}

TEST_F(TabBarTest, SpeedBarFollowsTheSyncsAndLiesOnTheTabBar) {
  core_.down = 1048576;
  Post(shell::kNotificationEventSyncStart);
  EXPECT_TRUE(tabs_->isDownloading());
  EXPECT_TRUE(tabs_->hasPendingPoll());
  ASSERT_TRUE(WaitForBar(true));
  EXPECT_EQ(-1, core_.last_tree_id.load());
  EXPECT_EQ(QStringLiteral("下载：1.0 MB/s  "), tabs_->speedPanel()->text());
  EXPECT_EQ(tabs_->tabBar()->geometry().top(), tabs_->speedPanel()->geometry().bottom() + 1);
  EXPECT_EQ(tabs_->tabBar()->parentWidget(), tabs_->speedPanel()->parentWidget());
  // Polls go on one second after each display while the sync runs.
  const int before = core_.queries;
  QDeadlineTimer deadline(5000);
  while (!deadline.hasExpired() && core_.queries < before + 1) harness_->drain(50);
  EXPECT_GT(core_.queries.load(), before);
  // Transfers stop: the next poll hides and detaches the bar.
  core_.down = 0;
  ASSERT_TRUE(WaitForBar(false));
  EXPECT_EQ(nullptr, tabs_->speedPanel()->parentWidget());
  // The last sync finishes: no more polls.
  Post(shell::kNotificationEventSyncFinish);
  EXPECT_FALSE(tabs_->isDownloading());
  EXPECT_FALSE(tabs_->hasPendingPoll());
}

// While the bar shows, the pages end at its top, so nothing of a list lies under it; as the window
// changes size the bar stays on the tabs; hidden, it gives the room back.
TEST_F(TabBarTest, ThePagesEndAtTheSpeedBarWhileItShows) {
  QWidget* page = tabs_->selectedViewController()->view();
  auto in_host = [this](const QWidget* w) {
    return QRect(w->mapTo(tabs_->tabBar()->parentWidget(), QPoint(0, 0)), w->size());
  };
  EXPECT_EQ(tabs_->tabBar()->y(), in_host(page).bottom() + 1);
  core_.down = 1048576;
  Post(shell::kNotificationEventSyncStart);
  ASSERT_TRUE(WaitForBar(true));
  for (const QSize& size : {QSize(320, 568), QSize(1000, 700), QSize(320, 480)}) {
    SCOPED_TRACE(std::to_string(size.width()) + "x" + std::to_string(size.height()));
    harness_->window().resize(size);
    harness_->drain();
    const QRect bar = in_host(tabs_->speedPanel());
    EXPECT_EQ(tabs_->tabBar()->y(), bar.bottom() + 1);
    EXPECT_EQ(tabs_->tabBar()->width(), bar.width());
    EXPECT_EQ(size.height() / 26, bar.height());
    EXPECT_EQ(bar.top(), in_host(page).bottom() + 1);
  }
  // Another tab: no bar, the whole room.
  ASSERT_TRUE(harness_->tap(QStringLiteral("tab2")));
  QWidget* settings = tabs_->selectedViewController()->view();
  EXPECT_EQ(tabs_->tabBar()->y(), in_host(settings).bottom() + 1);
  ASSERT_TRUE(harness_->tap(QStringLiteral("tab0")));
  ASSERT_TRUE(BarShown());
  EXPECT_EQ(in_host(tabs_->speedPanel()).top(), in_host(page).bottom() + 1);
  // The transfers end: the bar goes and the page reaches the tabs again.
  core_.down = 0;
  ASSERT_TRUE(WaitForBar(false));
  EXPECT_EQ(tabs_->tabBar()->y(), in_host(page).bottom() + 1);
}

// A launch that restores the settings tab is the same as a tap on it: the bar stays off there.
TEST_F(TabBarTest, RestoredOnAnotherTabTheBarStaysOff) {
  platform::Coder coder;
  coder.EncodeInteger(2, platform::TabBarController::kSelectedIndexKey);
  tabs_->decodeRestorableStateWithCoder(coder);
  ASSERT_EQ(2, tabs_->selectedIndex());
  EXPECT_FALSE(tabs_->shouldShowDownloading());
  core_.down = 1048576;
  Post(shell::kNotificationEventSyncStart);
  EXPECT_FALSE(tabs_->hasPendingPoll());
  EXPECT_FALSE(BarShown());
  ASSERT_TRUE(harness_->tap(QStringLiteral("tab0")));
  EXPECT_TRUE(WaitForBar(true));
}

TEST_F(TabBarTest, OtherTabsHideTheBarAndStopPolling) {
  core_.down = 512000;
  Post(shell::kNotificationEventSyncStart);
  ASSERT_TRUE(WaitForBar(true));
  ASSERT_TRUE(harness_->tap(QStringLiteral("tab2")));
  EXPECT_FALSE(BarShown());
  EXPECT_FALSE(tabs_->hasPendingPoll());
  EXPECT_FALSE(tabs_->shouldShowDownloading());
  ASSERT_TRUE(WaitPollsDone());
  const int queries = core_.queries;
  QTest::qWait(1500);
  harness_->drain();
  EXPECT_EQ(queries, core_.queries.load());
  EXPECT_FALSE(BarShown());
  // Back on the syncs tab: a poll at once, and the bar again.
  ASSERT_TRUE(harness_->tap(QStringLiteral("tab0")));
  EXPECT_TRUE(BarShown());  // attached, shown with the last text until the poll decides
  ASSERT_TRUE(WaitPollsDone());
  EXPECT_GT(core_.queries.load(), queries);
  EXPECT_TRUE(BarShown());
  EXPECT_EQ(QStringLiteral("下载：500.0 KB/s  "), tabs_->speedPanel()->text());
}

TEST_F(TabBarTest, ForbiddenByACoveringScreenAndLeftHiddenAfterTheFinish) {
  core_.down = 2048;
  Post(shell::kNotificationEventSyncStart);
  ASSERT_TRUE(WaitForBar(true));
  tabs_->forbidSpeedBar();
  EXPECT_FALSE(BarShown());
  tabs_->unForbidSpeedBar();
  EXPECT_TRUE(BarShown());
  EXPECT_TRUE(tabs_->hasPendingPoll());
  Post(shell::kNotificationEventSyncFinish);
  EXPECT_FALSE(BarShown());
  // After the last sync: opening and closing a covering screen leaves the bar hidden.
  tabs_->forbidSpeedBar();
  tabs_->unForbidSpeedBar();
  EXPECT_FALSE(BarShown());
  EXPECT_FALSE(tabs_->hasPendingPoll());
}

TEST_F(TabBarTest, FinishInTheBackgroundLeavesNoPollOnReturn) {
  core_.down = 2048;
  Post(shell::kNotificationEventSyncStart);
  EXPECT_TRUE(tabs_->hasPendingPoll());
  harness_->background();
  EXPECT_FALSE(tabs_->hasPendingPoll());
  Post(shell::kNotificationEventSyncFinish);
  harness_->foreground();
  EXPECT_FALSE(tabs_->hasPendingPoll());
  EXPECT_FALSE(tabs_->isDownloading());
  // A sync still running on return resumes the polls.
  Post(shell::kNotificationEventSyncStart);
  harness_->background();
  harness_->foreground();
  EXPECT_TRUE(tabs_->hasPendingPoll());
}

TEST_F(TabBarTest, APollInFlightWhenTheAppLeavesArmsNothing) {
  core_.down = 2048;
  core_.delay_ms = 400;
  Post(shell::kNotificationEventSyncStart);
  tabs_->pollSpeed();
  harness_->background();
  ASSERT_TRUE(WaitPollsDone());
  EXPECT_FALSE(tabs_->hasPendingPoll());
}

// The first reading of a transfer counts what filled the link's buffers at once (several times
// the link's rate on a slow one): the bar waits for the next, in every run of transfers.
TEST_F(TabBarTest, TheFirstSecondOfATransferIsNotShown) {
  const struct Step {
    int64_t down;
    bool shown;
    const char* text;
  } steps[] = {
      {4 * 1048576, false, ""}, {1048576, true, "下载：1.0 MB/s  "}, {0, false, ""},
      {4 * 1048576, false, ""}, {1048576, true, "下载：1.0 MB/s  "},
  };
  Post(shell::kNotificationEventSyncStart);
  tabs_->removeTimer();  // only the polls of the steps
  int i = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(i++);
    core_.down = step.down;
    tabs_->pollSpeed();
    ASSERT_TRUE(WaitPollsDone());
    tabs_->removeTimer();
    EXPECT_EQ(step.shown, BarShown());
    if (step.shown) {
      EXPECT_EQ(QString::fromUtf8(step.text), tabs_->speedPanel()->text());
    }
  }
}

TEST_F(TabBarTest, OverlappingPollsEachKeepTheirOwnRecord) {
  core_.down = 1048576;
  core_.delay_ms = 200;
  Post(shell::kNotificationEventSyncStart);
  for (int i = 0; i < 5; ++i) tabs_->pollSpeed();
  EXPECT_EQ(5, tabs_->pollsInFlight());
  ASSERT_TRUE(WaitPollsDone());
  EXPECT_EQ(1048576, tabs_->generalSpeeds().speed_download);
  EXPECT_TRUE(BarShown());
  // A failed query shows what was shown before.
  core_.fail = true;
  core_.down = 0;
  tabs_->pollSpeed();
  ASSERT_TRUE(WaitPollsDone());
  EXPECT_EQ(1048576, tabs_->generalSpeeds().speed_download);
  EXPECT_EQ(QStringLiteral("下载：1.0 MB/s  "), tabs_->speedPanel()->text());
}

}  // namespace
}  // namespace qv::screens
