// The launch, the reset and the first-run screen over the real core (in a network namespace of
// its own): no account gives the first-run screen; a reset while the core works stops it before
// the data folder goes and never follows a link out of it; leaving the foreground on the
// first-run screen deletes nothing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <memory>

#include "app/desktop/scenes.h"
#include "app/platform/storyboard.h"
#include "app/platform/testing/ui_test_harness.h"
#include "app/platform/window.h"
#include "app/platform/work_pool.h"
#include "app/screens/login/qu_login_view_controller.h"
#include "app/screens/tabbar/qu_tab_bar_view_controller.h"
#include "app/shell/qu_app_delegate.h"
#include "app/shell/qu_global_persist.h"
#include "app/shell/qu_kernel.h"
#include "core/foundation/base/errors.h"
#include "core/store/models/api_records.h"
#include "tests/support/private_netns.h"

namespace qv::desktop {
namespace {

using platform::testing::UiTestHarness;

class LaunchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_ASSERT_PRIVATE_NETNS();
    harness_ = std::make_unique<UiTestHarness>();
    shell::QuKernel::ResetForTesting();
    RegisterScenes();
  }
  void TearDown() override {
    harness_->window().setRootViewController(nullptr);
    harness_->drain();
    delegate_.reset();
    platform::WorkPool::Global().WaitIdle(20000);
    shell::QuKernel::ResetForTesting();
    platform::Storyboard::clear();
    harness_.reset();
  }
  void Launch() {
    delegate_ = std::make_unique<shell::QuAppDelegate>();
    delegate_->setWindow(&harness_->window(), false);
    ASSERT_TRUE(delegate_->applicationDidFinishLaunchingWithOptions());
    harness_->drain();
  }
  platform::ViewController* Root() const { return harness_->window().rootViewController(); }

  std::unique_ptr<UiTestHarness> harness_;
  std::unique_ptr<shell::QuAppDelegate> delegate_;
};

TEST_F(LaunchTest, RealCoreWithoutAccountOpensTheFirstRunScreen) {
  Launch();
  EXPECT_EQ(ERR_CONFIG, shell::QuKernel::sharedQuKernel()->startupError());
  EXPECT_NE(nullptr, qobject_cast<screens::QuLoginViewController*>(Root()));
}

TEST_F(LaunchTest, RealCoreWithAnAccountOpensTheTabBar) {
  Launch();
  ASSERT_TRUE(shell::QuKernel::singleInstance()->InitializeKernelWithAccount(
      QStringLiteral("launchaccount"), QString()));
  harness_->window().setRootViewController(nullptr);
  shell::QuKernel::ResetForTesting();
  Launch();
  EXPECT_EQ(ERR_OK, shell::QuKernel::sharedQuKernel()->startupError());
  EXPECT_NE(nullptr, qobject_cast<screens::QuTabBarViewController*>(Root()));
}

TEST_F(LaunchTest, RealCoreResetWhileTheCoreWorksStopsItFirstAndFollowsNoLink) {
  Launch();
  shell::QuKernel* kernel = shell::QuKernel::singleInstance();
  ASSERT_TRUE(kernel->InitializeKernelWithAccount(QStringLiteral("resetaccount"), QString()));
  ASSERT_EQ(shell::kQuKernelRunning, kernel->status());
  const QString data = shell::QuKernel::getAppDocumentPath();
  // A sync whose local tree lies in the data folder, with many files to scan and a link to a
  // folder outside.
  SyncInfo sync;
  ASSERT_EQ(ERR_OK, kernel->CreateSync("reset", &sync));
  const QString root = shell::QuKernel::getAppSyncdirRootPath() + QStringLiteral("/reset");
  ASSERT_TRUE(QDir().mkpath(root));
  for (int i = 0; i < 300; ++i) {
    QFile f(root + QStringLiteral("/f%1.txt").arg(i));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QByteArray(512, 'a' + i % 26));
  }
  const QString outside = harness_->home() + QStringLiteral("/outside");
  ASSERT_TRUE(QDir().mkpath(outside));
  QFile keep(outside + QStringLiteral("/keep.txt"));
  ASSERT_TRUE(keep.open(QIODevice::WriteOnly));
  keep.write("keep");
  keep.close();
  ASSERT_EQ(0, symlink(outside.toUtf8().constData(),
                       (root + QStringLiteral("/link")).toUtf8().constData()));
  TreeInfo tree;
  ASSERT_EQ(ERR_OK, kernel->CreateTree(sync.sync_id, root.toUtf8().constData(), &tree));
  shell::QuGlobalPersist::sharedQuGlobalPersist()->saveInteger(9100, shell::kCurrentDiscoverPort);
  // The reset right away, while the new tree is being scanned.
  bool done = false;
  delegate_->reset([&done] { done = true; });
  QDeadlineTimer deadline(60000);
  while (!done && !deadline.hasExpired()) harness_->drain(100);
  ASSERT_TRUE(done);
  EXPECT_EQ(1, kernel->GetDiscoverPort());  // a stopped core's answer
  EXPECT_FALSE(QFileInfo::exists(data));
  EXPECT_TRUE(QFileInfo::exists(outside + QStringLiteral("/keep.txt")));
  EXPECT_EQ(9100, shell::QuGlobalPersist::sharedQuGlobalPersist()
                      ->objectForKey(shell::kCurrentDiscoverPort)
                      .toInt());
  EXPECT_NE(nullptr, qobject_cast<screens::QuLoginViewController*>(Root()));
  // The first-run screen initialises the core again, which makes the data folder anew.
  auto* login = qobject_cast<screens::QuLoginViewController*>(Root());
  ASSERT_NE(nullptr, login);
  login->acc()->setText(QStringLiteral("again1234"));
  login->commit();
  harness_->drain();
  EXPECT_NE(nullptr, qobject_cast<screens::QuTabBarViewController*>(Root()));
  EXPECT_TRUE(QFileInfo(data).isDir());
  EXPECT_EQ("again1234", kernel->GetAccountName());
}

TEST_F(LaunchTest, RealCoreBackgroundKeepsTheFirstRunScreensDataFolder) {
  Launch();
  ASSERT_NE(nullptr, qobject_cast<screens::QuLoginViewController*>(Root()));
  const QString data = shell::QuKernel::getAppDocumentPath();
  const QString kept = data + QStringLiteral("/local_sync_dir/kept.txt");
  ASSERT_TRUE(QDir().mkpath(QFileInfo(kept).path()));
  QFile f(kept);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.close();
  harness_->background();
  shell::QuKernel::sharedQuKernel()->queue().Sync([] {});
  harness_->foreground();
  shell::QuKernel::sharedQuKernel()->queue().Sync([] {});
  EXPECT_TRUE(QFileInfo::exists(kept));
  EXPECT_TRUE(QFileInfo::exists(data + QStringLiteral("/Database")));
}

}  // namespace
}  // namespace qv::desktop
