// The backup tab's placeholder (either answer, kept across a restart by state restoration) and
// the album chooser (empty with the inactive manager; grouped by day over a manager with a
// library).
#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <memory>

#include "app/platform/animator.h"
#include "app/platform/navigation_controller.h"
#include "app/platform/restoration_archive.h"
#include "app/platform/storyboard.h"
#include "app/platform/tab_bar_controller.h"
#include "app/platform/testing/ui_test_harness.h"
#include "app/platform/window.h"
#include "app/platform/work_pool.h"
#include "app/screens/backup/dummy_backup_vc.h"
#include "app/screens/backup/qu_local_album_choose_vc.h"
#include "app/shell/platform_log.h"
#include "app/shell/qu_backup_manager.h"
#include "app/shell/qu_table_view_customed_editor.h"

namespace qv::screens {
namespace {

using platform::testing::UiTestHarness;

// Holds one harness for the length of a test; its window shows the tab and is emptied before the
// harness goes.
class BackupTabTest : public ::testing::Test {
 protected:
  void SetUp() override {
    harness_ = std::make_unique<UiTestHarness>();
    DummyBackupVC::RegisterScenes();
  }
  // The root is taken out first and the loop drained, so that its deferred deletion can run while
  // the harness still exists; the scenes and the harness go after that.
  void TearDown() override {
    harness_->window().setRootViewController(nullptr);
    harness_->drain();
    platform::Storyboard::clear();
    harness_.reset();
  }
  // The tab as the tab bar holds it: a tab bar with the navigation controller of "BackupRoot".
  DummyBackupVC* ShowTab() {
    auto* tabs = new platform::TabBarController;
    // Each call gives the same restoration identifiers, so a tree built later bears the ones under
    // which an earlier tree was saved.
    tabs->setRestorationIdentifier(QStringLiteral("QuTabBarViewController"));
    platform::ViewController* nav = platform::Storyboard::instantiateViewController(
        QStringLiteral("Backup"), QStringLiteral("BackupRoot"));
    nav->setRestorationIdentifier(QStringLiteral("Tab2"));
    tabs->setViewControllers({nav});
    harness_->window().setRootViewController(tabs);
    harness_->drain();
    auto* navigation = qobject_cast<platform::NavigationController*>(nav);
    return navigation != nullptr ? qobject_cast<DummyBackupVC*>(navigation->topViewController())
                                 : nullptr;
  }
  // Ends running animations first, so the alphas read are final values and not points of a fade.
  // Answered means l() at 1 and both messages and buttons at 0; unanswered is the reverse.
  static void ExpectAnswered(DummyBackupVC* vc, bool answered) {
    platform::Animator::instance().finishAll();
    EXPECT_EQ(answered, vc->hasSentStat());
    EXPECT_DOUBLE_EQ(answered ? 1.0 : 0.0, DummyBackupVC::alphaOf(vc->l()));
    for (QWidget* w :
         {static_cast<QWidget*>(vc->message1()), static_cast<QWidget*>(vc->message2()),
          static_cast<QWidget*>(vc->button1()), static_cast<QWidget*>(vc->button2())}) {
      EXPECT_DOUBLE_EQ(answered ? 0.0 : 1.0, DummyBackupVC::alphaOf(w));
    }
  }

  std::unique_ptr<UiTestHarness> harness_;
};

TEST_F(BackupTabTest, AskingAtFirst) {
  DummyBackupVC* vc = ShowTab();
  ASSERT_NE(nullptr, vc);
  EXPECT_EQ(QStringLiteral("DummyBackupVC"), vc->restorationIdentifier());
  EXPECT_EQ(QStringLiteral("手机备份功能正在开发中\n完成后会第一时间通知您"),
            vc->message1()->text());
  EXPECT_EQ(QStringLiteral("我的备份"), vc->navigationItem()->title());
  EXPECT_EQ(kBackupThanks, vc->l()->text());
  ExpectAnswered(vc, false);
}

// Plays a restart for each button: answer, save, build a new tab, restore. Both rounds make the
// same checks, which is how the test shows that the two answers end alike.
TEST_F(BackupTabTest, EitherAnswerLeadsToTheSameStateAndIsRestored) {
  for (const char* button : {"button1", "button2"}) {
    SCOPED_TRACE(button);
    // Drops an archive left by the round before, so the second button is not judged on the first
    // one's state.
    platform::RestorationArchive::Remove();
    DummyBackupVC* vc = ShowTab();
    ASSERT_NE(nullptr, vc);
    shell::StartCapturingPlatformLog();
    ASSERT_TRUE(harness_->tap(QString::fromLatin1(button)));
    ExpectAnswered(vc, true);
    // Nothing was sent or logged about the answer.
    EXPECT_TRUE(harness_->captureUrls().empty());
    shell::StopCapturingPlatformLog();
    // A restart: the archive written now restores the answered state into a new screen.
    ASSERT_TRUE(platform::RestorationArchive::Save(harness_->window().rootViewController()));
    // The new tab is built before the old root is let go, so the two screens exist together and
    // comparing their addresses tells them apart.
    DummyBackupVC* again = ShowTab();
    ASSERT_NE(nullptr, again);
    ASSERT_NE(vc, again);
    // Unanswered before Restore, so the answered state checked afterwards must come from the
    // archive.
    ExpectAnswered(again, false);
    EXPECT_GE(platform::RestorationArchive::Restore(harness_->window().rootViewController()), 1);
    ExpectAnswered(again, true);
  }
}

TEST_F(BackupTabTest, AnsweredStaysAcrossLeavingAndComingBack) {
  DummyBackupVC* vc = ShowTab();
  vc->need();
  ExpectAnswered(vc, true);
  // These pairs stand for leaving the tab and returning to it: each begin sets the state that the
  // following end completes, so the hooks run without a real change of screen.
  vc->beginAppearanceTransition(false, false);
  vc->endAppearanceTransition();
  vc->beginAppearanceTransition(true, false);
  vc->endAppearanceTransition();
  ExpectAnswered(vc, true);
}

// A library of in-memory assets for the chooser.
class Photo : public shell::IAsset {
 public:
  Photo(QString name, QDate day) : name_(std::move(name)), day_(day) {}
  QString url() const override { return QStringLiteral("lib://") + name_; }
  QString fileName() const override { return name_; }
  shell::AssetType type() const override { return shell::AssetType::kPhoto; }
  // Noon keeps the time well away from the day's borders, which matters because the tests count
  // photos by day.
  QDateTime date() const override { return QDateTime(day_, QTime(12, 0)); }
  qint64 getBytes(char*, qint64, qint64) const override { return 0; }

 private:
  QString name_;
  QDate day_;
};

class Group : public shell::IAssetsGroup {
 public:
  QString name() const override { return QStringLiteral("all"); }
  int numberOfAssets() const override { return static_cast<int>(assets.size()); }
  void enumerateAssets(const std::function<void(const shell::AssetRef&)>& each) override {
    for (const auto& a : assets) each(a);
    // A null asset marks the end of the list, in addition to the real ones: three assets give four
    // calls, while numberOfAssets stays 3.
    each(nullptr);
  }
  std::vector<shell::AssetRef> assets;
};

// Without a manager argument the chooser has no sections, yet it opens in selection mode. Its
// button must then just close the screen.
TEST(AlbumChooserTest, EmptyWithTheInactiveManagerAndItsButtonOnlyCloses) {
  UiTestHarness harness;
  auto* root = new platform::ViewController;
  auto* nav = new platform::NavigationController(root);
  harness.window().setRootViewController(nav);
  auto* chooser = new QuLocalAlbumChooseVc;
  nav->pushViewControllerAnimated(chooser, false);
  harness.drain();
  EXPECT_EQ(0, chooser->collectionView()->numberOfSections());
  EXPECT_TRUE(chooser->isEditing());
  EXPECT_EQ(shell::kEditorSelectAllTitle, chooser->navigationItem()->rightBarButtonItem()->title());
  EXPECT_EQ(QStringLiteral("恢复"), chooser->navigationItem()->title());
  shell::StartCapturingPlatformLog();
  chooser->backupSelectedItems();
  // The pool is awaited before the drain, so that whatever a worker posts to the main thread is
  // already queued when the loop is drained.
  platform::WorkPool::Global().WaitIdle(10000);
  harness.drain();
  EXPECT_FALSE(shell::CapturedPlatformLog().join('\n').contains(QStringLiteral("sel cnt")));
  shell::StopCapturingPlatformLog();
  EXPECT_EQ(root, nav->topViewController());
}

// Two photos on 17 May and one on 16 May must give two sections, newest day first, holding 2 and 1
// items. The ticks kept per day are then followed through single taps, select-all and the closing
// button.
TEST(AlbumChooserTest, DaysNewestFirstAndTicks) {
  UiTestHarness harness;
  auto group = std::make_shared<Group>();
  group->assets = {std::make_shared<Photo>("a.jpg", QDate(2015, 5, 17)),
                   std::make_shared<Photo>("b.jpg", QDate(2015, 5, 17)),
                   std::make_shared<Photo>("c.jpg", QDate(2015, 5, 16))};
  shell::QuBackupManager manager({nullptr, nullptr, nullptr});
  manager.enumurateGroupIntoAlGroupsForKey(group);
  auto* nav = new platform::NavigationController(new platform::ViewController);
  harness.window().setRootViewController(nav);
  auto* chooser = new QuLocalAlbumChooseVc(&manager);
  nav->pushViewControllerAnimated(chooser, false);
  harness.drain();
  platform::CollectionView* grid = chooser->collectionView();
  ASSERT_EQ(2, grid->numberOfSections());
  EXPECT_EQ(QStringLiteral("05 月 17 日, 2015 年"), chooser->allCreationDates()[0]);
  EXPECT_EQ(2, grid->numberOfItemsInSection(0));
  EXPECT_EQ(1, grid->numberOfItemsInSection(1));
  EXPECT_FALSE(nav->toolbar()->isHidden());
  // A tap ticks, a second one unticks.
  const QString day = chooser->allCreationDates()[0];
  // Section 0, item 1 is the second photo of 17 May, so of that day's two ticks the last alone
  // turns true.
  grid->tapItemAtIndexPath({0, 1});
  harness.drain();
  EXPECT_EQ((QList<bool>{false, true}), chooser->issel()[day]);
  grid->tapItemAtIndexPath({0, 1});
  harness.drain();
  EXPECT_EQ((QList<bool>{false, false}), chooser->issel()[day]);
  // "全   选" ticks every item of every section.
  chooser->navigationItem()->rightBarButtonItem()->trigger();
  harness.drain();
  EXPECT_EQ((QList<bool>{true, true}), chooser->issel()[day]);
  EXPECT_EQ(QList<bool>{true}, chooser->issel()[chooser->allCreationDates()[1]]);
  // The toolbar button logs the counts per day and closes the screen, leaving selection mode.
  shell::StartCapturingPlatformLog();
  // Select-all left both items of the newer day ticked, hence the count of 2 expected in the log.
  // The day string is a copy, so it can be used after the chooser has closed.
  chooser->backupSelectedItems();
  platform::WorkPool::Global().WaitIdle(10000);
  harness.drain();
  const QString log = shell::CapturedPlatformLog().join('\n');
  shell::StopCapturingPlatformLog();
  EXPECT_TRUE(log.contains(QStringLiteral("date: ") + day + QStringLiteral(" sel cnt: 2")));
  EXPECT_EQ(1, nav->viewControllers().size());
}

TEST(AlbumChooserTest, LeavingSelectionModeClearsTicks) {
  UiTestHarness harness;
  auto group = std::make_shared<Group>();
  group->assets = {std::make_shared<Photo>("a.jpg", QDate(2015, 5, 17))};
  shell::QuBackupManager manager({nullptr, nullptr, nullptr});
  manager.enumurateGroupIntoAlGroupsForKey(group);
  auto* nav = new platform::NavigationController(new platform::ViewController);
  harness.window().setRootViewController(nav);
  auto* chooser = new QuLocalAlbumChooseVc(&manager);
  nav->pushViewControllerAnimated(chooser, false);
  harness.drain();
  chooser->collectionView()->tapItemAtIndexPath({0, 0});
  harness.drain();
  // Asserted first, since the later check for false would also pass if the tap had ticked nothing.
  ASSERT_TRUE(chooser->issel().first().first());
  // reset() must end selection mode with three effects: editing off, ticks cleared, toolbar
  // hidden.
  chooser->customedEditor()->reset();
  harness.drain();
  EXPECT_FALSE(chooser->isEditing());
  EXPECT_FALSE(chooser->issel().first().first());
  EXPECT_TRUE(nav->toolbar()->isHidden());
  // Outside selection mode a tap does nothing.
  chooser->collectionView()->tapItemAtIndexPath({0, 0});
  harness.drain();
  EXPECT_FALSE(chooser->issel().first().first());
}

}  // namespace
}  // namespace qv::screens
