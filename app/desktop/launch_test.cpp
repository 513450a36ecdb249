// The launch, the reset and the first-run screen over the real core (in a network namespace of
// its own): no account gives the first-run screen; a store the core refuses (damaged, emptied,
// read-only) gives the screen that says why and the way out; a reset while the core works stops it
// before the data folder goes and never follows a link out of it; a reset that cannot remove the
// folder says so; leaving the foreground on the first-run screen deletes nothing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QPushButton>
#include <functional>
#include <memory>

#include "app/desktop/scenes.h"
#include "app/platform/file_ops.h"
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
#include "tests/support/read_only_bind.h"
#include "tests/support/store/database_damage.h"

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
  // The visible text of a label of the window, "" when there is none.
  QString Text(const QString& name) {
    auto* label = harness_->find<QLabel>(name);
    return label != nullptr && label->isVisible() ? label->text() : QString();
  }
  QString FailureTexts() {
    return Text(QStringLiteral("startupFailureHeadline")) + QLatin1Char('\n') +
           Text(QStringLiteral("startupFailureDetail")) + QLatin1Char('\n') +
           Text(QStringLiteral("startupFailureAdvice"));
  }
  bool OnTabBar() const {
    return qobject_cast<screens::QuTabBarViewController*>(Root()) != nullptr;
  }

  // The files of a store as a device that ran leaves it: an account, a sync with this device's
  // folder, and a copy of another device's tree; each tree database holds some rows.
  struct Store {
    QString data, database, main, local, remote, local_root;
  };
  static constexpr const char* kRemoteUuid = "22222222-2222-4222-8222-222222222222";
  Store MakeStore() {
    Store store;
    shell::QuKernel::ResetForTesting();
    Launch();
    shell::QuKernel* kernel = shell::QuKernel::singleInstance();
    EXPECT_TRUE(kernel->InitializeKernelWithAccount(QStringLiteral("storeaccount"), QString()));
    SyncInfo sync;
    EXPECT_EQ(ERR_OK, kernel->CreateSync("demo", &sync));
    store.local_root = shell::QuKernel::getAppSyncdirRootPath() + QStringLiteral("/demo");
    EXPECT_TRUE(QDir().mkpath(store.local_root));
    TreeInfo tree;
    EXPECT_EQ(ERR_OK,
              kernel->CreateTree(sync.sync_id, store.local_root.toUtf8().constData(), &tree));
    store.data = shell::QuKernel::getAppDocumentPath();
    store.database = store.data + QStringLiteral("/Database");
    store.main = store.database + QStringLiteral("/Quorvel.db");
    store.local = store.database + QLatin1Char('/') + QString::fromStdString(tree.tree_uuid) +
                  QStringLiteral(".db");
    store.remote =
        store.database + QLatin1Char('/') + QLatin1String(kRemoteUuid) + QStringLiteral(".db");
    harness_->window().setRootViewController(nullptr);
    delegate_.reset();
    shell::QuKernel::ResetForTesting();  // stops the core
    // Another device's tree of the same sync, with its copy beside this device's.
    test::RawExec(store.main.toStdString(),
                  "INSERT INTO Tree (uuid, root, device_id, sync_id, status, last_find) VALUES ('" +
                      std::string(kRemoteUuid) + "', '/home/peer/demo', -1, " +
                      std::to_string(sync.sync_id) + ", 1, -1);");
    EXPECT_TRUE(QFile::copy(store.local, store.remote));
    test::AddFileRows(store.local.toStdString(), 2000);
    test::AddFileRows(store.remote.toStdString(), 2000);
    return store;
  }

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

// Each store the core refuses at start, as a user meets it: the screen says what is wrong,
// names the file and the way out, in Chinese, and shows nothing that needs the stopped core (no
// tab bar). The way out it gives, then 重试, reaches the tab bar.
TEST_F(LaunchTest, RealCoreRefusedStoreIsSaidWithTheFileAndTheWayOut) {
  const struct Case {
    const char* what;
    // Damages the store; the answer undoes it as the advice says (it may keep a binding alive).
    std::function<std::function<void()>(const Store&)> damage;
    std::function<QStringList(const Store&)> says;
  } cases[] = {
      {"this device's tree database damaged",
       [](const Store& s) -> std::function<void()> {
         test::OverwritePage(s.local.toStdString(), test::MiddlePage(s.local.toStdString()));
         return [s] { ASSERT_TRUE(QFile::rename(s.local, s.data + QStringLiteral("/moved.db"))); };
       },
       [](const Store& s) {
         return QStringList{QStringLiteral("本机同步目录的数据库已损坏"), s.local, s.local_root,
                            QStringLiteral("移出文件夹 ") + s.database,
                            QStringLiteral("错误码：67")};
       }},
      {"the copy of another device's tree damaged",
       [](const Store& s) -> std::function<void()> {
         test::OverwritePage(s.remote.toStdString(), test::MiddlePage(s.remote.toStdString()));
         return [s] { ASSERT_TRUE(QFile::rename(s.remote, s.data + QStringLiteral("/moved.db"))); };
       },
       [](const Store& s) {
         return QStringList{QStringLiteral("其他设备的目录在本机的副本已损坏"), s.remote,
                            QStringLiteral("/home/peer/demo"), QStringLiteral("重新取得")};
       }},
      {"Quorvel.db damaged",
       [](const Store& s) -> std::function<void()> {
         const QString copy = s.data + QStringLiteral("/Quorvel.db.copy");
         EXPECT_TRUE(QFile::copy(s.main, copy));
         test::OverwritePage(s.main.toStdString(), test::SyncIndexPage(s.main.toStdString()));
         return [s, copy] {
           ASSERT_TRUE(QFile::remove(s.main));
           ASSERT_TRUE(QFile::rename(copy, s.main));
         };
       },
       [](const Store& s) {
         return QStringList{QStringLiteral("主数据库已损坏"), s.main, QStringLiteral("备份"),
                            s.database};
       }},
      {"Quorvel.db emptied",
       [](const Store& s) -> std::function<void()> {
         const QString copy = s.data + QStringLiteral("/Quorvel.db.copy");
         EXPECT_TRUE(QFile::copy(s.main, copy));
         EXPECT_TRUE(QFile(s.main).resize(0));
         return [s, copy] {
           ASSERT_TRUE(QFile::remove(s.main));
           ASSERT_TRUE(QFile::rename(copy, s.main));
         };
       },
       [](const Store& s) {
         return QStringList{QStringLiteral("主数据库已被清空"), s.main, QStringLiteral("备份"),
                            QStringLiteral("错误码：68")};
       }},
      {"the data folder on a read-only mount",
       [](const Store& s) -> std::function<void()> {
         auto bind = std::make_shared<test::ReadOnlyBind>(s.data.toStdString());
         EXPECT_TRUE(bind->ok());
         return [bind]() mutable { bind.reset(); };
       },
       [](const Store& s) {
         return QStringList{QStringLiteral("数据文件夹不可写"), s.data, QStringLiteral("只读"),
                            QStringLiteral("重试")};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(platform::RemoveTree(harness_->home() + QStringLiteral("/.local/share/quorvel")));
    const Store store = MakeStore();
    std::function<void()> way_out = c.damage(store);
    shell::QuKernel::ResetForTesting();
    Launch();
    const int rc = shell::QuKernel::sharedQuKernel()->startupError();
    EXPECT_NE(ERR_OK, rc);
    EXPECT_FALSE(OnTabBar()) << "a tab bar over a stopped core";
    EXPECT_EQ(nullptr, qobject_cast<screens::QuLoginViewController*>(Root()));
    const QString texts = FailureTexts();
    for (const QString& words : c.says(store)) {
      EXPECT_TRUE(texts.contains(words)) << words.toStdString() << "\n--- in ---\n"
                                         << texts.toStdString();
    }
    harness_->screenshot(QStringLiteral("launch-refused-store-%1").arg(rc));
    way_out();
    ASSERT_TRUE(harness_->tap(QStringLiteral("startupFailureRetry")));
    harness_->drain();
    EXPECT_EQ(ERR_OK, shell::QuKernel::sharedQuKernel()->startupError());
    EXPECT_TRUE(OnTabBar());
    harness_->window().setRootViewController(nullptr);
    harness_->drain();
    delegate_.reset();
    shell::QuKernel::ResetForTesting();
  }
}

// A reset that cannot remove the data folder (a read-only mount) says so with the reason, and
// leaves the user where trying again makes sense: here the restarted core is refused the same
// folder, so its screen; once writable, 重试 and the reset again work.
TEST_F(LaunchTest, RealCoreResetOfAReadOnlyDataFolderSaysWhyAndCanBeRetried) {
  Launch();
  ASSERT_TRUE(shell::QuKernel::singleInstance()->InitializeKernelWithAccount(
      QStringLiteral("readonly1"), QString()));
  harness_->window().setRootViewController(nullptr);
  shell::QuKernel::ResetForTesting();
  Launch();
  ASSERT_TRUE(OnTabBar());
  const QString data = shell::QuKernel::getAppDocumentPath();
  auto bind = std::make_unique<test::ReadOnlyBind>(data.toStdString());
  ASSERT_TRUE(bind->ok());
  bool done = false;
  delegate_->reset([&done] { done = true; });
  QDeadlineTimer deadline(60000);
  while (!done && !deadline.hasExpired()) harness_->drain(100);
  ASSERT_TRUE(done);
  EXPECT_EQ(QStringLiteral("重置失败"), Text(QStringLiteral("alertTitle")));
  const QString message = Text(QStringLiteral("alertMessage"));
  EXPECT_TRUE(message.contains(data)) << message.toStdString();
  EXPECT_TRUE(message.contains(QStringLiteral("只读"))) << message.toStdString();
  EXPECT_EQ(nullptr, qobject_cast<screens::QuLoginViewController*>(Root()))
      << "the first-run screen as if the reset had worked";
  EXPECT_TRUE(QFileInfo::exists(data + QStringLiteral("/Database/Quorvel.db")));
  EXPECT_TRUE(FailureTexts().contains(QStringLiteral("数据文件夹不可写")));
  ASSERT_TRUE(harness_->answerAlert(QStringLiteral("确定")));

  bind.reset();
  ASSERT_TRUE(harness_->tap(QStringLiteral("startupFailureRetry")));
  harness_->drain();
  ASSERT_TRUE(OnTabBar());
  done = false;
  delegate_->reset([&done] { done = true; });
  deadline = QDeadlineTimer(60000);
  while (!done && !deadline.hasExpired()) harness_->drain(100);
  ASSERT_TRUE(done);
  EXPECT_NE(nullptr, qobject_cast<screens::QuLoginViewController*>(Root()));
  EXPECT_FALSE(QFileInfo::exists(data));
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
