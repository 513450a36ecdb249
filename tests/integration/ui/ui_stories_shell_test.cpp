// Stories of the application shell over the real core, with the program's own screens: the first
// run, the port conflict at launch, the speed bar while a peer's large file arrives, and the backup
// tab. main() builds the network and moves this process into node 0's namespace before any thread
// exists; the peer (a qvnode process) runs in node 1. Screenshots are kept as artifacts.
#include <gtest/gtest.h>

#include <QColor>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "app/desktop/program_launch.h"
#include "app/desktop/scenes.h"
#include "app/platform/animator.h"
#include "app/platform/lifecycle.h"
#include "app/platform/navigation_controller.h"
#include "app/platform/restoration_archive.h"
#include "app/platform/storyboard.h"
#include "app/platform/testing/ui_test_harness.h"
#include "app/platform/window.h"
#include "app/platform/work_pool.h"
#include "app/screens/backup/dummy_backup_vc.h"
#include "app/screens/login/qu_login_view_controller.h"
#include "app/screens/settings/qu_settings_view_controller.h"
#include "app/screens/sync_list/qu_syncs_view_controller.h"
#include "app/screens/tabbar/qu_tab_bar_view_controller.h"
#include "app/shell/qu_app_delegate.h"
#include "app/shell/qu_appearance_utils.h"
#include "app/shell/qu_global_persist.h"
#include "app/shell/qu_kernel.h"
#include "app/shell/qu_sync_manager.h"
#include "app/shell/qu_text_field_input_checker.h"
#include "core/foundation/base/errors.h"
#include "tests/integration/ui/story_peer.h"

namespace qv::shell {
namespace {

using platform::testing::UiTestHarness;

constexpr char kAccount[] = "storyshell";
bool g_in_lan = false;

// Whether the widget, drawn as it is on screen, draws its text in that colour: the palette a
// widget reports need not be the one a style sheet draws with.
bool TextIsDrawnIn(QWidget* widget, const QColor& colour) {
  const QImage image = widget->grab().toImage().convertToFormat(QImage::Format_RGB32);
  int close = 0;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      const QColor c = image.pixelColor(x, y);
      if (std::abs(c.red() - colour.red()) < 40 && std::abs(c.green() - colour.green()) < 40 &&
          std::abs(c.blue() - colour.blue()) < 40) {
        ++close;
      }
    }
  }
  return close >= 10;
}

class ShellStoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(g_in_lan) << "the story's network could not be built";
    harness_ = std::make_unique<UiTestHarness>();
    QuKernel::ResetForTesting();
    story::UseStoryTimers();
    desktop::RegisterScenes();
  }
  void TearDown() override {
    harness_->window().setRootViewController(nullptr);
    harness_->drain();
    delegate_.reset();
    platform::WorkPool::Global().WaitIdle(30000);
    QuKernel::ResetForTesting();
    platform::Storyboard::clear();
    harness_.reset();
  }
  // The program's launch into the harness's window.
  void Launch() {
    harness_->window().setRootViewController(nullptr);
    delegate_ = std::make_unique<QuAppDelegate>();
    delegate_->setWindow(&harness_->window(), false);
    ASSERT_TRUE(delegate_->applicationDidFinishLaunchingWithOptions());
    WaitForTheFirstScreen();
  }
  // The window shows at once; the first screen follows once the core's start has ended.
  void WaitForTheFirstScreen() {
    const QDeadlineTimer deadline(120000);
    while (!delegate_->launchStartEnded() && !deadline.hasExpired()) harness_->drain(200);
    ASSERT_TRUE(delegate_->launchStartEnded());
    harness_->drain();
  }
  platform::ViewController* Root() const { return harness_->window().rootViewController(); }
  // Closing the window: the program quits, which stops the core and writes the restoration
  // archive; then everything of that run goes.
  void Quit() {
    EXPECT_TRUE(platform::Lifecycle::Instance().Terminate(30000));
    harness_->window().setRootViewController(nullptr);
    harness_->drain();
    delegate_.reset();
    platform::WorkPool::Global().WaitIdle(30000);
    QuKernel::ResetForTesting();
    platform::Lifecycle::Instance().ResetForTesting();
  }
  // The program starts again over the same folders, as `quorvel` does.
  void Relaunch() {
    harness_->window().setRootViewController(nullptr);
    delegate_ = std::make_unique<QuAppDelegate>();
    delegate_->setWindow(&harness_->window(), false);
    desktop::LaunchProgram(*delegate_);
    WaitForTheFirstScreen();
  }
  // Types into the passphrase field and lets the checker's timer tick.
  void TypePassphrase(screens::QuLoginViewController* login, const QString& text) {
    login->acc()->clear();
    ASSERT_TRUE(harness_->type(login->acc(), text));
    QTest::qWait(700);
    harness_->drain();
  }
  QString AlertMessage() const {
    auto* message = harness_->find<QLabel>(QStringLiteral("alertMessage"));
    return message != nullptr ? message->text() : QString();
  }

  std::unique_ptr<UiTestHarness> harness_;
  std::unique_ptr<QuAppDelegate> delegate_;
};

TEST_F(ShellStoryTest, FirstRunToTheTabBar) {
  Launch();
  auto* login = qobject_cast<screens::QuLoginViewController*>(Root());
  ASSERT_NE(nullptr, login) << "an empty data folder opens the first-run screen";
  // The screen is there for the passphrase: typing at once, without a click, lands in its field.
  harness_->typeAtKeyboard(QStringLiteral("abc"));
  EXPECT_EQ(QStringLiteral("abc"), login->acc()->text());
  // Three letters: no rule while typing; the commit shows it and stays.
  TypePassphrase(login, QStringLiteral("abc"));
  EXPECT_EQ(QString(), login->warningInputIlegal()->text());
  ASSERT_TRUE(harness_->tap(login->logButton()));
  EXPECT_EQ(kPassphraseRuleText, login->warningInputIlegal()->text());
  EXPECT_EQ(login, Root());
  // A blank shows the rule while typing.
  TypePassphrase(login, QStringLiteral("abcd 1234"));
  EXPECT_EQ(kPassphraseRuleText, login->warningInputIlegal()->text());
  // The rule is shown in red, as on the passphrase-change screen.
  EXPECT_TRUE(login->warningInputIlegal()->isVisible());
  EXPECT_TRUE(TextIsDrawnIn(login->warningInputIlegal(), Qt::red));
  harness_->screenshot(QStringLiteral("story-first-run-rule"));
  // A legal passphrase commits to the tab bar.
  TypePassphrase(login, QStringLiteral("abcd1234"));
  EXPECT_EQ(QString(), login->warningInputIlegal()->text());
  ASSERT_TRUE(harness_->tap(login->logButton()));
  ASSERT_NE(nullptr, qobject_cast<screens::QuTabBarViewController*>(Root()));
  harness_->screenshot(QStringLiteral("story-first-run-tabs"));
  // Going through the tabs: always exactly the selected one is tinted.
  auto* tabs = qobject_cast<screens::QuTabBarViewController*>(Root());
  for (int selected : {1, 2, 0}) {
    SCOPED_TRACE(selected);
    ASSERT_TRUE(harness_->tap(QStringLiteral("tab%1").arg(selected)));
    int tinted = 0;
    for (int i = 0; i < 3; ++i) {
      auto* tab = harness_->find<QToolButton>(QStringLiteral("tab%1").arg(i));
      ASSERT_NE(nullptr, tab);
      const bool is_tinted =
          tab->palette().color(QPalette::ButtonText) == QuAppearanceUtils::getNavigationBarColor();
      EXPECT_EQ(i == selected, is_tinted) << "tab " << i;
      tinted += is_tinted;
    }
    EXPECT_EQ(1, tinted);
    EXPECT_EQ(selected, tabs->selectedIndex());
  }
  harness_->screenshot(QStringLiteral("story-first-run-tabs-gone-through"));
  QuKernel* kernel = QuKernel::sharedQuKernel();
  EXPECT_EQ(kQuKernelRunning, kernel->status());
  EXPECT_EQ(-1,
            QuGlobalPersist::sharedQuGlobalPersist()->objectForKey(kCurrentDiscoverPort).toInt());
  EXPECT_EQ("abcd1234", kernel->GetAccountName());
}

TEST_F(ShellStoryTest, PortConflictAtLaunch) {
  // An account from an earlier run.
  ASSERT_EQ(ERR_CONFIG, QuKernel::singleInstance()->startupError());
  ASSERT_TRUE(QuKernel::singleInstance()->InitializeKernelWithAccount(QString::fromLatin1(kAccount),
                                                                      QString()));
  QuKernel::ResetForTesting();
  QuGlobalPersist::sharedQuGlobalPersist()->saveInteger(80, kCurrentDiscoverPort);
  // The first start is refused (31) and warns; the launch's own access retries with the stored
  // port, so the tab bar shows under the alert.
  Launch();
  ASSERT_NE(nullptr, qobject_cast<screens::QuTabBarViewController*>(Root()));
  auto* title = harness_->find<QLabel>(QStringLiteral("alertTitle"));
  ASSERT_NE(nullptr, title);
  EXPECT_EQ(QStringLiteral("端口冲突"), title->text());
  EXPECT_TRUE(AlertMessage().contains(QStringLiteral("80")));
  EXPECT_TRUE(AlertMessage().contains(QStringLiteral("如8848"))) << AlertMessage().toStdString();
  harness_->screenshot(QStringLiteral("story-port-conflict"));
  // 设置 shows, under the alert, the port the core runs on now: its stored one.
  auto* tabs = qobject_cast<screens::QuTabBarViewController*>(Root());
  tabs->setSelectedIndex(2);
  harness_->drain();
  auto* port = harness_->find<QLabel>(QStringLiteral("DiscoverPortSettingCellValue"));
  ASSERT_NE(nullptr, port);
  EXPECT_EQ(QStringLiteral("8848"), port->text());
  ASSERT_TRUE(harness_->type(QStringLiteral("alertTextField0"), QStringLiteral("9000")));
  ASSERT_TRUE(harness_->answerAlert(QStringLiteral("确定")));
  QuKernel::sharedQuKernel()->queue().Sync([] {});
  harness_->drain();
  EXPECT_EQ(9000,
            QuGlobalPersist::sharedQuGlobalPersist()->objectForKey(kCurrentDiscoverPort).toInt());
  EXPECT_EQ(kQuKernelRunning, QuKernel::sharedQuKernel()->status());
  // The core discovers on the port entered now, and 设置 says so without a restart.
  EXPECT_EQ(9000, QuKernel::sharedQuKernel()->GetDiscoverPort());
  EXPECT_EQ(QStringLiteral("9000"), port->text());
  harness_->screenshot(QStringLiteral("story-port-conflict-settings"));
}

TEST_F(ShellStoryTest, SpeedBarWhileAPeersLargeFileArrives) {
  if (!story::HavePeerProgram()) GTEST_SKIP() << "built without tools/qvnode";
  QTemporaryDir peer_dir;
  story::StoryPeer peer(peer_dir.path());
  const QString folder = peer_dir.path() + QStringLiteral("/big");
  ASSERT_TRUE(QDir().mkpath(folder));
  ASSERT_EQ(0, story::StoryPeer::Field(peer.Call(std::string("Initialize ") + kAccount + " " +
                                                 QuKernel::accountPassword().toStdString()),
                                       "rc"));
  ASSERT_EQ(0, story::StoryPeer::Field(peer.Call("Startup"), "rc"));
  const std::string created = peer.Call("CreateSync \"大文件\"");
  ASSERT_EQ(0, story::StoryPeer::Field(created, "rc")) << created;
  const int peer_sync = story::StoryPeer::Field(created, "sync_id");
  const std::string tree =
      peer.Call("CreateTree " + std::to_string(peer_sync) + " \"" + folder.toStdString() + "\"");
  ASSERT_EQ(0, story::StoryPeer::Field(tree, "rc")) << tree;
  // A tree offers its peers what it keeps: the peer keeps its whole folder.
  const int peer_tree = story::StoryPeer::Field(tree, "tree_id");
  ASSERT_EQ(0, story::StoryPeer::Field(peer.Call("AddFavorite " + std::to_string(peer_tree) + " /"),
                                       "rc"));
  // This device: the account, then the tab bar.
  ASSERT_TRUE(QuKernel::singleInstance()->InitializeKernelWithAccount(QString::fromLatin1(kAccount),
                                                                      QString()));
  Launch();
  auto* tabs = qobject_cast<screens::QuTabBarViewController*>(Root());
  ASSERT_NE(nullptr, tabs);
  // The peer's sync lists here with a local tree; "/" becomes a favourite.
  std::optional<SyncInfoIOS> sync;
  QDeadlineTimer listed(90000);
  while (!sync && !listed.hasExpired()) {
    if (auto syncs = QuSyncManager::sharedQuSyncManager()->querySyncInfo()) {
      for (const SyncInfoIOS& s : *syncs) {
        if (s.sync_name == QStringLiteral("大文件")) sync = s;
      }
    }
    harness_->drain(300);
  }
  ASSERT_TRUE(sync.has_value()) << "the peer's sync never listed here";
  int local_tree = -1;
  QString local_root;
  for (const TreeInfoIOS& tree : sync->trees) {
    if (tree.is_local) {
      local_tree = tree.tree_id;
      local_root = tree.tree_root;
    }
  }
  ASSERT_GE(local_tree, 0);
  ASSERT_EQ(ERR_OK, QuKernel::singleInstance()->AddFavorite(local_tree, "/"));
  // The peer adds a file of several hundred MiB, written beside its folder and moved in whole, over
  // a link of 160 Mbit/s, so the transfer lasts a while.
  ASSERT_TRUE(story::LimitPeerRate("160mbit"));
  {
    const QString staged = peer_dir.path() + QStringLiteral("/big.bin");
    QFile big(staged);
    ASSERT_TRUE(big.open(QIODevice::WriteOnly));
    QByteArray chunk(1 << 20, 'q');
    for (int i = 0; i < 300; ++i) {
      chunk[0] = static_cast<char>(i);
      ASSERT_EQ(chunk.size(), big.write(chunk));
    }
    big.close();
    ASSERT_TRUE(QFile::rename(staged, folder + QStringLiteral("/big.bin")));
  }
  // "下载：…" above the tabs while it arrives.
  QDeadlineTimer shown(120000);
  auto bar_text = [tabs] {
    QLabel* bar = tabs->speedPanel();
    return bar != nullptr && bar->isVisible() && bar->parentWidget() != nullptr ? bar->text()
                                                                                : QString();
  };
  while (!bar_text().startsWith(QStringLiteral("下载：")) && !shown.hasExpired()) {
    harness_->drain(100);
  }
  ASSERT_TRUE(bar_text().startsWith(QStringLiteral("下载：")))
      << "bar: \"" << bar_text().toStdString() << "\", sync running: " << tabs->isDownloading()
      << ", polled download speed: " << tabs->generalSpeeds().speed_download
      << ", local root holds: " << local_root.toStdString() << " "
      << QDir(local_root)
             .entryList(QDir::Files | QDir::Hidden)
             .join(QLatin1Char(' '))
             .toStdString();
  harness_->screenshot(QStringLiteral("story-speed-bar"));
  // The settings tab hides it; the syncs tab shows it again.
  ASSERT_TRUE(harness_->tap(QStringLiteral("tab2")));
  EXPECT_TRUE(bar_text().isEmpty());
  ASSERT_TRUE(harness_->tap(QStringLiteral("tab0")));
  // The finish hides it.
  QDeadlineTimer finished(300000);
  while (tabs->isDownloading() && !finished.hasExpired()) harness_->drain(200);
  EXPECT_FALSE(tabs->isDownloading());
  EXPECT_TRUE(bar_text().isEmpty());
}

// The tab the window was closed on comes back with the next launch (and with it what that tab
// showed), in the smallest window and in a large one; the archive holds no passphrase.
TEST_F(ShellStoryTest, ARelaunchShowsTheTabTheWindowWasClosedOn) {
  ASSERT_TRUE(QuKernel::singleInstance()->InitializeKernelWithAccount(QString::fromLatin1(kAccount),
                                                                      QString()));
  QuKernel::ResetForTesting();
  const QSize sizes[] = {platform::Window::kMinimumSize.expandedTo(QSize(320, 568)),
                         QSize(1000, 700)};
  for (const QSize& size : sizes) {
    SCOPED_TRACE(std::to_string(size.width()) + "x" + std::to_string(size.height()));
    harness_->window().resize(size);
    harness_->drain();
    const struct {
      int tab;
      const char* title;
    } rounds[] = {{2, "设置"}, {0, "我的同步"}};
    for (const auto& round : rounds) {
      SCOPED_TRACE(round.title);
      Relaunch();
      auto* tabs = qobject_cast<screens::QuTabBarViewController*>(Root());
      ASSERT_NE(nullptr, tabs);
      ASSERT_TRUE(harness_->tap(QStringLiteral("tab%1").arg(round.tab)));
      Quit();
      Relaunch();
      tabs = qobject_cast<screens::QuTabBarViewController*>(Root());
      ASSERT_NE(nullptr, tabs);
      EXPECT_EQ(round.tab, tabs->selectedIndex());
      // What a user sees: that tab's screen fills the page above the tabs, its tab is the
      // checked one, and its bar carries its title.
      platform::ViewController* shown = QuAppDelegate::visibleViewController(tabs);
      ASSERT_NE(nullptr, shown);
      EXPECT_TRUE(shown->view()->isVisible());
      EXPECT_EQ(size.width(), shown->view()->width());
      for (int i = 0; i < 3; ++i) {
        auto* tab = harness_->find<QToolButton>(QStringLiteral("tab%1").arg(i));
        ASSERT_NE(nullptr, tab);
        EXPECT_EQ(i == round.tab, tab->isChecked()) << "tab " << i;
      }
      auto* nav = qobject_cast<platform::NavigationController*>(tabs->selectedViewController());
      ASSERT_NE(nullptr, nav);
      EXPECT_EQ(QString::fromUtf8(round.title), nav->tabBarItem()->title());
      if (round.tab == 2) {
        EXPECT_NE(nullptr, qobject_cast<screens::QuSettingsViewController*>(shown));
      } else {
        EXPECT_NE(nullptr, qobject_cast<screens::QuSyncsViewController*>(shown));
      }
      // The speed bar is off on any tab but the first, as after a tap.
      EXPECT_EQ(round.tab == 0, tabs->shouldShowDownloading());
      harness_->screenshot(
          QStringLiteral("story-relaunch-tab%1-%2").arg(round.tab).arg(size.width()));
      Quit();
    }
  }
  QFile archive(platform::RestorationArchive::FilePath());
  ASSERT_TRUE(archive.open(QIODevice::ReadOnly));
  const QByteArray saved = archive.readAll();
  EXPECT_FALSE(saved.contains(kAccount));
  EXPECT_FALSE(saved.contains(QString::fromLatin1(kAccount).toUtf8()));
}

TEST_F(ShellStoryTest, BackupTabPlaceholderAnswered) {
  ASSERT_TRUE(QuKernel::singleInstance()->InitializeKernelWithAccount(QString::fromLatin1(kAccount),
                                                                      QString()));
  Launch();
  auto* tabs = qobject_cast<screens::QuTabBarViewController*>(Root());
  ASSERT_NE(nullptr, tabs);
  ASSERT_TRUE(harness_->tap(QStringLiteral("tab1")));
  auto* button = harness_->find(QStringLiteral("button1"));
  ASSERT_NE(nullptr, button);
  harness_->screenshot(QStringLiteral("story-backup-asking"));
  ASSERT_TRUE(harness_->tap(button));
  platform::Animator::instance().finishAll();
  harness_->drain();
  auto* thanks = harness_->find<QLabel>(QStringLiteral("thanks"));
  ASSERT_NE(nullptr, thanks);
  EXPECT_EQ(screens::kBackupThanks, thanks->text());
  EXPECT_FALSE(button->isEnabled());
  harness_->screenshot(QStringLiteral("story-backup-answered"));
}

}  // namespace
}  // namespace qv::shell

int main(int argc, char** argv) {
  return qv::story::RunStories(argc, argv, "shst", &qv::shell::g_in_lan);
}
