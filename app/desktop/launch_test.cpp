// The launch, the reset and the first-run screen over the real core (in a network namespace of
// its own): no account gives the first-run screen; a store the core refuses (damaged, emptied,
// read-only) gives the screen that says why and the way out; a reset while the core works stops it
// before the data folder goes and never follows a link out of it; a reset that cannot remove the
// folder says so; leaving the foreground on the first-run screen deletes nothing.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QThread>
#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "app/desktop/program_launch.h"
#include "app/desktop/scenes.h"
#include "app/platform/file_ops.h"
#include "app/platform/lifecycle.h"
#include "app/platform/modal_panel.h"
#include "app/platform/navigation_controller.h"
#include "app/platform/plain_text.h"
#include "app/platform/restoration_archive.h"
#include "app/platform/storyboard.h"
#include "app/platform/testing/ui_test_harness.h"
#include "app/platform/window.h"
#include "app/platform/work_pool.h"
#include "app/screens/browser/qu_directory_browser_view_controller.h"
#include "app/screens/login/qu_login_view_controller.h"
#include "app/screens/login/qu_starting_view_controller.h"
#include "app/screens/login/qu_startup_failure_view_controller.h"
#include "app/screens/sync_list/qu_syncs_view_controller.h"
#include "app/screens/sync_list/sync_cell.h"
#include "app/screens/tabbar/qu_tab_bar_view_controller.h"
#include "app/shell/qu_app_delegate.h"
#include "app/shell/qu_global_persist.h"
#include "app/shell/qu_kernel.h"
#include "core/foundation/base/errors.h"
#include "core/service/kernel_settings.h"
#include "core/store/models/api_records.h"
#include "tests/support/node_process.h"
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
    if (settings_before_) SetKernelSettings(*settings_before_);
    platform::Storyboard::clear();
    harness_.reset();
  }
  void Launch() {
    delegate_ = std::make_unique<shell::QuAppDelegate>();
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
  // 重试 on the failure screen, and the start it asks for, which runs beside the window, to its
  // end.
  bool TapRetry() {
    QPointer<screens::QuStartupFailureViewController> failure =
        qobject_cast<screens::QuStartupFailureViewController*>(Root());
    if (failure == nullptr || !harness_->tap(QStringLiteral("startupFailureRetry"))) return false;
    const QDeadlineTimer deadline(120000);
    while (failure != nullptr && failure->retrying() && !deadline.hasExpired()) harness_->drain(50);
    harness_->drain();
    return failure == nullptr || !failure->retrying();
  }
  // An account from an earlier run; the core stays stopped.
  void MakeAccount(const char* account) {
    Launch();
    ASSERT_TRUE(shell::QuKernel::singleInstance()->InitializeKernelWithAccount(
        QString::fromLatin1(account), QString()));
    harness_->window().setRootViewController(nullptr);
    harness_->drain();
    delegate_.reset();
    shell::QuKernel::ResetForTesting();
  }
  // The row of the named sync, as the list shows it now ("" when there is none).
  static QString RowText(screens::QuSyncsViewController* list, const QString& name) {
    for (int row = 0; row < list->tableView()->numberOfRowsInSection(0); ++row) {
      auto* cell =
          qobject_cast<screens::SyncCell*>(list->tableView()->cellForRowAtIndexPath({0, row}));
      if (cell != nullptr && platform::FullText(cell->syncname) == name) {
        return platform::FullText(cell->devcnt);
      }
    }
    return QString();
  }
  // What the screen of the start says while another process holds the data folder.
  static inline const QString kHeldByAnother = QStringLiteral("正被另一个 Quorvel 进程使用");
  static inline const QString kWaits = QStringLiteral("目录正在等待其他设备送回它的记录");
  static inline const QString kMissing = QStringLiteral("同步目录不在或所在的磁盘没有挂载");
  static inline const QString kNoAccess =
      QStringLiteral("这台设备不能读写同步目录：请检查它所在的磁盘是否只读，以及目录和文件的权限");

  // The body of the read-only folder cases below.
  void ReadOnlyFolderIsSaidInItsRowAndItsFavourites(const QString& mounted);

  // Two syncs of this device over the real core, 我的同步 showing: "demo", whose tree waits for a
  // copy of its records no device can give here, and "photos" over a folder that holds a file.
  // The core's refresh comes round every second instead of every few minutes.
  void LaunchWithWaitingAndPhotos(screens::QuSyncsViewController** list_out, QString* photos_out) {
    const Store store = MakeStore();
    Launch();
    shell::QuKernel* kernel = shell::QuKernel::singleInstance();
    ASSERT_EQ(ERR_OK, kernel->startupError());
    SyncInfo sync;
    ASSERT_EQ(ERR_OK, kernel->CreateSync("photos", &sync));
    const QString photos = shell::QuKernel::getAppSyncdirRootPath() + QStringLiteral("/photos");
    ASSERT_TRUE(QDir().mkpath(photos));
    {
      QFile file(photos + QStringLiteral("/a.txt"));
      ASSERT_TRUE(file.open(QIODevice::WriteOnly));
      file.write("photo");
    }
    TreeInfo tree;
    ASSERT_EQ(ERR_OK, kernel->CreateTree(sync.sync_id, photos.toUtf8().constData(), &tree));
    harness_->window().setRootViewController(nullptr);
    harness_->drain();
    delegate_.reset();
    platform::WorkPool::Global().WaitIdle(20000);
    shell::QuKernel::ResetForTesting();
    KernelSettings settings = GetKernelSettings();
    settings_before_ = settings;
    settings.refresh_period_ms = 1000;
    SetKernelSettings(settings);

    // demo's database moved away.
    ASSERT_TRUE(QFile::rename(store.local, store.data + QStringLiteral("/moved.db")));
    delegate_ = std::make_unique<shell::QuAppDelegate>();
    delegate_->setWindow(&harness_->window(), false);
    LaunchProgram(*delegate_);
    WaitForTheFirstScreen();
    ASSERT_EQ(ERR_OK, shell::QuKernel::sharedQuKernel()->startupError());
    ASSERT_TRUE(harness_->answerAlert(QStringLiteral("确定")));
    auto* tabs = qobject_cast<screens::QuTabBarViewController*>(Root());
    ASSERT_NE(nullptr, tabs);
    auto* nav = qobject_cast<platform::NavigationController*>(tabs->viewControllers().value(0));
    ASSERT_NE(nullptr, nav);
    auto* list = qobject_cast<screens::QuSyncsViewController*>(nav->topViewController());
    ASSERT_NE(nullptr, list) << "the first tab's root is the sync list";
    *list_out = list;
    *photos_out = photos;
  }

  // The alert on top shows every line of its message in the window: no line is cut, the box lies
  // inside the window, and whatever of the message the box cannot hold scrolls into view.
  void ExpectWholeAlertMessage(platform::Window* window) {
    platform::ModalPanel* panel = platform::ModalPanel::Topmost();
    ASSERT_NE(nullptr, panel) << "no alert";
    auto* message = panel->findChild<QLabel*>(QStringLiteral("alertMessage"));
    ASSERT_NE(nullptr, message);
    ASSERT_TRUE(message->isVisible());
    EXPECT_GE(message->height(), message->heightForWidth(message->width()))
        << "the message is cut: " << message->text().toStdString();
    QWidget* box = panel->box();
    const QRect in_window(box->mapTo(window, QPoint(0, 0)), box->size());
    EXPECT_TRUE(window->rect().contains(in_window))
        << "box " << in_window.x() << "," << in_window.y() << " " << in_window.width() << "x"
        << in_window.height() << " in a window of " << window->width() << "x" << window->height();
    QScrollArea* scroll = nullptr;
    for (QWidget* w = message->parentWidget(); w != nullptr && w != box; w = w->parentWidget()) {
      if (auto* area = qobject_cast<QScrollArea*>(w)) scroll = area;
    }
    // Where the message lies in what the box shows, scrolled to its end when it scrolls.
    QWidget* shown = box;
    if (scroll != nullptr) {
      scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
      harness_->drain();
      shown = scroll->viewport();
      const QRect viewport_in_box(scroll->viewport()->mapTo(box, QPoint(0, 0)),
                                  scroll->viewport()->size());
      EXPECT_TRUE(box->rect().contains(viewport_in_box));
    }
    const QRect label_in_shown(message->mapTo(shown, QPoint(0, 0)), message->size());
    EXPECT_LE(label_in_shown.bottom(), shown->rect().bottom())
        << "the end of the message cannot be seen: " << message->text().toStdString();
    if (scroll == nullptr) {
      EXPECT_GE(label_in_shown.top(), 0);
    }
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

  // Device B of this account, holding the other tree of "demo", recorded at a loopback address
  // whose port has no listener; this device's database of "demo" moved away. Each start asks B for
  // the folder's records and waits a few seconds for it, then leaves the folder waiting.
  void LoseTheFolderRecordsOnlyASilentPeerHolds(const Store& store) {
    constexpr const char* kPeerUuid = "33333333-3333-4333-8333-333333333333";
    test::RawExec(
        store.main.toStdString(),
        std::string("INSERT INTO Device (uuid, name, route_port, data_port, status, type, "
                    "is_mine) VALUES ('") +
            kPeerUuid +
            "', 'B', 1, 2, 1, 3, 1);"
            "INSERT INTO DeviceIP (device_id, ip, is_ipv6, earliest_no_response_time) SELECT "
            "id, '127.0.0.1', 0, 0 FROM "
            "Device WHERE uuid = '" +
            kPeerUuid +
            "';"
            "UPDATE Tree SET device_id = (SELECT id FROM Device WHERE uuid = '" +
            kPeerUuid + "') WHERE uuid = '" + kRemoteUuid + "';");
    ASSERT_TRUE(QFile::rename(store.local, store.data + QStringLiteral("/moved.db")));
  }

  // The program's launch into the harness's window, watched until its start has ended: watch
  // runs between turns of the main loop, while the window shows whatever the start has reached.
  void LaunchWatching(const std::function<void()>& watch) {
    harness_->window().setRootViewController(nullptr);
    delegate_ = std::make_unique<shell::QuAppDelegate>();
    delegate_->setWindow(&harness_->window(), false);
    LaunchProgram(*delegate_);
    const QDeadlineTimer deadline(120000);
    while (!delegate_->launchStartEnded() && !deadline.hasExpired()) {
      harness_->drain(50);
      watch();
    }
    ASSERT_TRUE(delegate_->launchStartEnded());
    harness_->drain();
    watch();
  }
  // The titles of the alerts up in the window.
  std::set<QString> AlertTitles() {
    std::set<QString> titles;
    for (const QLabel* title :
         harness_->window().findChildren<QLabel*>(QStringLiteral("alertTitle"))) {
      if (title->isVisible()) titles.insert(title->text());
    }
    return titles;
  }
  // The counts of folders done that the screen of a start has said, in order.
  static void NoteDoneCount(const QString& detail, std::vector<int>* counts) {
    const QRegularExpressionMatch done =
        QRegularExpression(QStringLiteral("已完成 (\\d+) 个")).match(detail);
    if (done.hasMatch() && (counts->empty() || counts->back() != done.captured(1).toInt())) {
      counts->push_back(done.captured(1).toInt());
    }
  }

  std::unique_ptr<UiTestHarness> harness_;
  std::unique_ptr<shell::QuAppDelegate> delegate_;
  // The core's settings as they were before a case changed them; put back once the core stopped.
  std::optional<KernelSettings> settings_before_;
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
    ASSERT_TRUE(TapRetry());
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
  ASSERT_TRUE(TapRetry());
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

// The program's own launch, with no window before it: the start refused with 31 asks for a port
// once the window is there, and the port typed there is the one the next start asks for.
TEST_F(LaunchTest, RealCorePortRefusedAtLaunchIsAskedForOnceTheWindowIsThere) {
  MakeAccount("portaccount");
  shell::QuGlobalPersist::sharedQuGlobalPersist()->saveInteger(80, shell::kCurrentDiscoverPort);
  {
    // As when `quorvel` starts: no window is key yet.
    platform::Window gone;
    gone.makeKeyAndVisible();
  }
  ASSERT_EQ(nullptr, platform::Window::keyWindow());
  delegate_ = std::make_unique<shell::QuAppDelegate>();
  delegate_->setLaunchWindowSize(QSize(375, 667));
  LaunchProgram(*delegate_);
  WaitForTheFirstScreen();
  platform::Window* window = delegate_->window();
  ASSERT_NE(nullptr, window);
  EXPECT_NE(nullptr, qobject_cast<screens::QuTabBarViewController*>(window->rootViewController()));
  platform::ModalPanel* panel = platform::ModalPanel::Topmost();
  ASSERT_NE(nullptr, panel) << "no alert for the refused port";
  EXPECT_TRUE(window->isAncestorOf(panel));
  auto* title = panel->findChild<QLabel*>(QStringLiteral("alertTitle"));
  ASSERT_NE(nullptr, title);
  EXPECT_EQ(QStringLiteral("端口冲突"), title->text());
  const QString message = panel->findChild<QLabel*>(QStringLiteral("alertMessage"))->text();
  EXPECT_TRUE(message.contains(QStringLiteral("（80）"))) << message.toStdString();
  // The core refused the port as invalid: no other program is blamed, the words are Chinese,
  // and the port suggested is one the core takes.
  for (const QString& words :
       {QStringLiteral("冲突"), QStringLiteral("其他程序"), QStringLiteral("app")}) {
    EXPECT_FALSE(message.contains(words)) << message.toStdString();
  }
  const QRegularExpressionMatch suggested =
      QRegularExpression(QStringLiteral("如 ?(\\d+)")).match(message);
  ASSERT_TRUE(suggested.hasMatch()) << message.toStdString();
  EXPECT_GE(suggested.captured(1).toInt(), 1024) << message.toStdString();
  EXPECT_LE(suggested.captured(1).toInt(), 65535) << message.toStdString();
  ExpectWholeAlertMessage(window);
  auto* field = panel->findChild<QLineEdit*>(QStringLiteral("alertTextField0"));
  ASSERT_NE(nullptr, field);
  auto* ok =
      qobject_cast<QPushButton*>(panel->findChild<QPushButton*>(QStringLiteral("alertButton1")));
  ASSERT_NE(nullptr, ok);
  ASSERT_EQ(QStringLiteral("确定"), ok->text());
  const int stored = shell::QuGlobalPersist::sharedQuGlobalPersist()
                         ->objectForKey(shell::kCurrentDiscoverPort)
                         .toInt();
  // Ports the core refuses, as the user may type them: 确定 stays disabled and Return does
  // nothing, so the alert stays and the next start does not ask again for the same reason.
  for (const char* typed : {"81", "1023", "70000", "abc", ""}) {
    SCOPED_TRACE(typed);
    field->setText(QString::fromLatin1(typed));
    EXPECT_FALSE(ok->isEnabled());
    harness_->pressAtKeyboard(Qt::Key_Return);
    EXPECT_EQ(panel, platform::ModalPanel::Topmost());
  }
  EXPECT_EQ(stored, shell::QuGlobalPersist::sharedQuGlobalPersist()
                        ->objectForKey(shell::kCurrentDiscoverPort)
                        .toInt());
  field->setText(QStringLiteral("9000"));
  EXPECT_TRUE(ok->isEnabled());
  ASSERT_TRUE(harness_->answerAlert(QStringLiteral("确定")));
  EXPECT_EQ(9000, shell::QuGlobalPersist::sharedQuGlobalPersist()
                      ->objectForKey(shell::kCurrentDiscoverPort)
                      .toInt());
  window->setRootViewController(nullptr);
  harness_->drain();
  delegate_.reset();
}

// The alerts with the longest messages, at a phone's width and on a large window: 重置失败 on a
// read-only data folder and 初始化失败 of a first start on one. Each shows its whole message,
// and its advice names only the buttons it has.
TEST_F(LaunchTest, RealCoreAlertsOfAReadOnlyFolderShowTheirWholeMessageAtEverySize) {
  for (const QSize size : {QSize(375, 667), QSize(1000, 800), QSize(320, 480)}) {
    SCOPED_TRACE(size.width());
    harness_->window().resize(size);
    harness_->drain();
    {
      SCOPED_TRACE("重置失败");
      ASSERT_TRUE(platform::RemoveTree(harness_->home() + QStringLiteral("/.local/share/quorvel")));
      MakeAccount("readonly2");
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
      ASSERT_EQ(QStringLiteral("重置失败"), Text(QStringLiteral("alertTitle")));
      ExpectWholeAlertMessage(&harness_->window());
      harness_->screenshot(QStringLiteral("alert-reset-failed-%1").arg(size.width()));
      ASSERT_TRUE(harness_->answerAlert(QStringLiteral("确定")));
      bind.reset();
      harness_->window().setRootViewController(nullptr);
      harness_->drain();
      delegate_.reset();
      shell::QuKernel::ResetForTesting();
    }
    {
      SCOPED_TRACE("初始化失败");
      ASSERT_TRUE(platform::RemoveTree(harness_->home() + QStringLiteral("/.local/share/quorvel")));
      Launch();
      auto* login = qobject_cast<screens::QuLoginViewController*>(Root());
      ASSERT_NE(nullptr, login);
      const QString data = shell::QuKernel::getAppDocumentPath();
      auto bind = std::make_unique<test::ReadOnlyBind>(data.toStdString());
      ASSERT_TRUE(bind->ok());
      login->acc()->setText(QStringLiteral("readonly1234"));
      login->commit();
      harness_->drain();
      ASSERT_EQ(QStringLiteral("初始化失败"), Text(QStringLiteral("alertTitle")));
      const QString message = Text(QStringLiteral("alertMessage"));
      EXPECT_TRUE(message.contains(QStringLiteral("数据文件夹不可写"))) << message.toStdString();
      EXPECT_TRUE(message.contains(data)) << message.toStdString();
      // Its only button is 确定: advice to press 重试 would name nothing there.
      EXPECT_FALSE(message.contains(QStringLiteral("重试"))) << message.toStdString();
      ExpectWholeAlertMessage(&harness_->window());
      harness_->screenshot(QStringLiteral("alert-initialize-failed-%1").arg(size.width()));
      ASSERT_TRUE(harness_->answerAlert(QStringLiteral("确定")));
      // Writable again, the same screen goes on as its alert said.
      bind.reset();
      login->commit();
      harness_->drain();
      EXPECT_TRUE(OnTabBar());
      harness_->window().setRootViewController(nullptr);
      harness_->drain();
      delegate_.reset();
      shell::QuKernel::ResetForTesting();
    }
  }
}

// A data folder the core cannot use before it holds anything: one it cannot make in a read-only
// folder, one on a read-only mount, or a file where the folder should be. The screen names the
// place and the cause, and 重试 after the fix goes on; a 重试 that fails again says that it tried.
TEST_F(LaunchTest, RealCoreUnusableEmptyDataFolderIsNamedWithItsCause) {
  const QString data = harness_->home() + QStringLiteral("/.local/share/quorvel");
  {
    SCOPED_TRACE("read-only, no data folder yet");
    const QString share = harness_->home() + QStringLiteral("/.local/share");
    ASSERT_TRUE(platform::RemoveTree(data));
    ASSERT_TRUE(QDir().mkpath(share));
    auto bind = std::make_unique<test::ReadOnlyBind>(share.toStdString());
    ASSERT_TRUE(bind->ok());
    Launch();
    EXPECT_NE(ERR_OK, shell::QuKernel::sharedQuKernel()->startupError());
    EXPECT_FALSE(OnTabBar());
    const QString texts = FailureTexts();
    for (const QString& words : {QStringLiteral("无法建立数据文件夹"), data, share,
                                 QStringLiteral("只读"), QStringLiteral("重试")}) {
      EXPECT_TRUE(texts.contains(words)) << words.toStdString() << "\n--- in ---\n"
                                         << texts.toStdString();
    }
    EXPECT_FALSE(texts.contains(QStringLiteral("同步核心未能启动"))) << texts.toStdString();
    bind.reset();
    ASSERT_TRUE(TapRetry());
    EXPECT_NE(nullptr, qobject_cast<screens::QuLoginViewController*>(Root()));
    harness_->window().setRootViewController(nullptr);
    harness_->drain();
    delegate_.reset();
    shell::QuKernel::ResetForTesting();
  }
  {
    SCOPED_TRACE("read-only, no Database yet");
    ASSERT_TRUE(QDir().mkpath(data));
    auto bind = std::make_unique<test::ReadOnlyBind>(data.toStdString());
    ASSERT_TRUE(bind->ok());
    Launch();
    EXPECT_NE(ERR_OK, shell::QuKernel::sharedQuKernel()->startupError());
    EXPECT_FALSE(OnTabBar());
    const QString texts = FailureTexts();
    for (const QString& words : {QStringLiteral("数据文件夹不可写"), data, QStringLiteral("只读"),
                                 QStringLiteral("重试")}) {
      EXPECT_TRUE(texts.contains(words)) << words.toStdString() << "\n--- in ---\n"
                                         << texts.toStdString();
    }
    EXPECT_FALSE(texts.contains(QStringLiteral("同步核心未能启动"))) << texts.toStdString();
    EXPECT_EQ(QString(), Text(QStringLiteral("startupFailureRetried")));
    ASSERT_TRUE(TapRetry());
    EXPECT_FALSE(OnTabBar());
    EXPECT_TRUE(Text(QStringLiteral("startupFailureRetried")).contains(QStringLiteral("重试")))
        << "a failed retry looks as if nothing was tried";
    bind.reset();
    ASSERT_TRUE(TapRetry());
    EXPECT_NE(nullptr, qobject_cast<screens::QuLoginViewController*>(Root()));
    harness_->window().setRootViewController(nullptr);
    harness_->drain();
    delegate_.reset();
    shell::QuKernel::ResetForTesting();
  }
  {
    SCOPED_TRACE("a file where the folder should be");
    ASSERT_TRUE(platform::RemoveTree(data));
    QFile file(data);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    Launch();
    EXPECT_NE(ERR_OK, shell::QuKernel::sharedQuKernel()->startupError());
    const QString texts = FailureTexts();
    for (const QString& words : {data, QStringLiteral("文件"), QStringLiteral("重试")}) {
      EXPECT_TRUE(texts.contains(words)) << words.toStdString() << "\n--- in ---\n"
                                         << texts.toStdString();
    }
    EXPECT_FALSE(texts.contains(QStringLiteral("同步核心未能启动"))) << texts.toStdString();
    ASSERT_TRUE(QFile::remove(data));
    ASSERT_TRUE(TapRetry());
    EXPECT_NE(nullptr, qobject_cast<screens::QuLoginViewController*>(Root()));
  }
}

// The way out of this device's damaged tree, taken as the screen says, when no device of the
// account can give a copy: the core goes on without the folder's records, the folder staying in
// its sync to wait for a copy, and the app says so, naming the folder, instead of opening as if
// nothing happened.
TEST_F(LaunchTest, RealCoreWayOutWithoutACopyIsSaidWithTheFolder) {
  const Store store = MakeStore();
  // The file moved out of the Database folder, as step 2 says.
  ASSERT_TRUE(QFile::rename(store.local, store.data + QStringLiteral("/moved.db")));
  harness_->window().setRootViewController(nullptr);
  {
    platform::Window gone;
    gone.makeKeyAndVisible();
  }
  delegate_ = std::make_unique<shell::QuAppDelegate>();
  delegate_->setLaunchWindowSize(QSize(375, 667));
  LaunchProgram(*delegate_);
  WaitForTheFirstScreen();
  platform::Window* window = delegate_->window();
  ASSERT_NE(nullptr, window);
  EXPECT_EQ(ERR_OK, shell::QuKernel::sharedQuKernel()->startupError());
  platform::ModalPanel* panel = platform::ModalPanel::Topmost();
  ASSERT_NE(nullptr, panel) << "the folder's records are gone and nothing is said";
  EXPECT_TRUE(window->isAncestorOf(panel));
  EXPECT_EQ(QStringLiteral("同步目录的记录"),
            panel->findChild<QLabel*>(QStringLiteral("alertTitle"))->text());
  const QString message = panel->findChild<QLabel*>(QStringLiteral("alertMessage"))->text();
  EXPECT_TRUE(message.contains(QStringLiteral("目录 %1 没有记录").arg(store.local_root)))
      << message.toStdString();
  EXPECT_TRUE(message.contains(QStringLiteral("它留在同步中等待"))) << message.toStdString();
  EXPECT_FALSE(message.contains(QStringLiteral("离开同步"))) << message.toStdString();
  // The tree is still this device's folder of the sync, and the core says it waits.
  QuerySyncInfoResult syncs;
  ASSERT_EQ(ERR_OK, shell::QuKernel::sharedQuKernel()->QuerySyncInfo(&syncs));
  int waiting = 0;
  for (const SyncInfo& sync : syncs.sync_infos) {
    for (const TreeInfo& tree : sync.trees) {
      if (!tree.is_local) continue;
      TreeStatus status;
      EXPECT_EQ(ERR_TREE_AWAITING_COPY,
                shell::QuKernel::sharedQuKernel()->QueryTreeStatus(tree.tree_id, &status))
          << tree.tree_root;
      ++waiting;
    }
  }
  EXPECT_EQ(1, waiting) << "this device's folder left its sync";
  ExpectWholeAlertMessage(window);
  ASSERT_TRUE(harness_->answerAlert(QStringLiteral("确定")));
  window->setRootViewController(nullptr);
  harness_->drain();
  delegate_.reset();
}

// A start that asks another device of the account for the records of this device's folder, and
// that device does not answer (it is recorded at an address where nothing listens): the core
// waits for it, and meanwhile the window is there, saying what the start does. The start runs to
// its end: the folder waits in its sync, and the first screen and the folder alert follow.
TEST_F(LaunchTest, RealCoreWindowShowsAtOnceAndSaysWhatASlowStartDoes) {
  const Store store = MakeStore();
  ASSERT_NO_FATAL_FAILURE(LoseTheFolderRecordsOnlyASilentPeerHolds(store));
  harness_->window().setRootViewController(nullptr);
  delegate_ = std::make_unique<shell::QuAppDelegate>();
  delegate_->setWindow(&harness_->window(), false);
  LaunchProgram(*delegate_);
  // At once, before the main loop has run once: the window, over the screen of the start.
  EXPECT_TRUE(harness_->window().isVisible());
  ASSERT_NE(nullptr, qobject_cast<screens::QuStartingViewController*>(Root()))
      << "the launch waited for the core's start";
  EXPECT_FALSE(delegate_->launchStartEnded());
  // B keeps the start waiting for seconds: had the launch made the window wait for anything of
  // it, the start would be over by now.
  EXPECT_TRUE(shell::QuKernel::sharedQuKernel()->launchStartRunning());
  auto* screen = qobject_cast<screens::QuStartingViewController*>(Root());
  EXPECT_EQ(QStringLiteral("正在启动同步核心…"), screen->headline()->text());
  // The start asks B for the folder's records; the screen says so while B keeps it waiting.
  const QDeadlineTimer asking(60000);
  while (!screen->detail()->text().contains(QStringLiteral("正在向本账号的其他设备取回")) &&
         !delegate_->launchStartEnded() && !asking.hasExpired()) {
    harness_->drain(100);
  }
  ASSERT_FALSE(delegate_->launchStartEnded()) << "the start ended before it said what it did";
  EXPECT_TRUE(screen->detail()->text().startsWith(
      QStringLiteral("有 1 个同步目录没有记录，正在向本账号的其他设备取回")))
      << screen->detail()->text().toStdString();
  EXPECT_TRUE(screen->detail()->isVisible());
  // As it shows now (the harness's screenshot would first wait for the start to end).
  const QString artifacts =
      qEnvironmentVariable("QV_ARTIFACTS", QDir::tempPath() + QStringLiteral("/qv-artifacts"));
  QDir().mkpath(artifacts);
  harness_->window().grab().save(artifacts + QStringLiteral("/launch-starting.png"), "PNG");
  // The start goes on to its end, and the first screen takes the window.
  const QDeadlineTimer ended(120000);
  while (!delegate_->launchStartEnded() && !ended.hasExpired()) harness_->drain(100);
  ASSERT_TRUE(delegate_->launchStartEnded());
  harness_->drain();
  EXPECT_EQ(ERR_OK, shell::QuKernel::sharedQuKernel()->startupError());
  EXPECT_TRUE(OnTabBar());
  platform::ModalPanel* panel = platform::ModalPanel::Topmost();
  ASSERT_NE(nullptr, panel) << "the folder's records are gone and nothing is said";
  const QString message = panel->findChild<QLabel*>(QStringLiteral("alertMessage"))->text();
  EXPECT_TRUE(message.contains(QStringLiteral("目录 %1 没有记录").arg(store.local_root)))
      << message.toStdString();
  EXPECT_TRUE(message.contains(QStringLiteral("它留在同步中等待"))) << message.toStdString();
  ASSERT_TRUE(harness_->answerAlert(QStringLiteral("确定")));
  harness_->window().setRootViewController(nullptr);
  harness_->drain();
  delegate_.reset();
}

// The window closed during a slow start hides at once, but its process ends only once that start
// has ended. The program opened again meanwhile finds the data folder still held: it says that the
// window closed before is still ending, and goes on by itself once that process has gone, with
// no word of a last run that did not end normally (it did) and no full check of the store.
TEST_F(LaunchTest, RealCoreOpenedAgainWhileTheClosedWindowStillEndsWaitsForIt) {
  const Store store = MakeStore();
  ASSERT_NO_FATAL_FAILURE(LoseTheFolderRecordsOnlyASilentPeerHolds(store));
  harness_->window().setRootViewController(nullptr);
  // The earlier window: the program itself, over the same folders, quit as closing the window
  // does (a termination signal) once its start is under way and writes the store.
  QProcess earlier;
  earlier.setProcessChannelMode(QProcess::SeparateChannels);
  earlier.start(QString::fromUtf8(QV_DESKTOP_PROGRAM), {});
  ASSERT_TRUE(earlier.waitForStarted(20000)) << earlier.errorString().toStdString();
  QByteArray said;
  const QDeadlineTimer asking(60000);
  while (!said.contains("its rows are asked of this account's devices") &&
         earlier.state() == QProcess::Running && !asking.hasExpired()) {
    earlier.waitForReadyRead(200);
    said += earlier.readAllStandardError();
  }
  ASSERT_TRUE(said.contains("its rows are asked of this account's devices")) << said.toStdString();
  const QString clean_mark = store.database + QStringLiteral("/.clean-stop");
  const QDeadlineTimer writing(60000);
  while (QFileInfo::exists(clean_mark) && !writing.hasExpired()) QThread::msleep(10);
  ASSERT_FALSE(QFileInfo::exists(clean_mark)) << "the earlier start never took the mark away";
  earlier.terminate();

  delegate_ = std::make_unique<shell::QuAppDelegate>();
  delegate_->setWindow(&harness_->window(), false);
  LaunchProgram(*delegate_);
  // Every text the screen of the start shows until the first screen takes the window.
  QStringList shown;
  const QDeadlineTimer ended(120000);
  while (!delegate_->launchStartEnded() && !ended.hasExpired()) {
    harness_->drain(50);
    if (auto* screen = qobject_cast<screens::QuStartingViewController*>(Root())) {
      const QString text = screen->detail()->text();
      if (screen->detail()->isVisible() && (shown.isEmpty() || shown.last() != text)) {
        shown << text;
        // As it shows while it waits (the harness's screenshot would wait for the start's end).
        if (shown.filter(kHeldByAnother).size() == 1 && text.contains(kHeldByAnother)) {
          const QString artifacts = qEnvironmentVariable(
              "QV_ARTIFACTS", QDir::tempPath() + QStringLiteral("/qv-artifacts"));
          QDir().mkpath(artifacts);
          harness_->window().grab().save(artifacts + QStringLiteral("/launch-earlier-closing.png"),
                                         "PNG");
        }
      }
    }
  }
  ASSERT_TRUE(delegate_->launchStartEnded());
  harness_->drain();
  const std::string texts = shown.join(QStringLiteral("\n---\n")).toStdString();
  EXPECT_TRUE(shown.filter(kHeldByAnother).size() > 0) << texts;
  EXPECT_TRUE(shown.filter(QStringLiteral("会自动继续")).size() > 0) << texts;
  EXPECT_TRUE(shown.filter(QStringLiteral("上次没有正常退出")).isEmpty()) << texts;
  // Once this start holds the folder it says what it does itself, and no longer that it waits.
  const QStringList own = shown.filter(QStringLiteral("正在向本账号的其他设备取回"));
  EXPECT_FALSE(own.isEmpty()) << texts;
  EXPECT_TRUE(own.filter(kHeldByAnother).isEmpty()) << texts;
  // The earlier process ended as a closed window does, and only then did this start run.
  if (earlier.state() != QProcess::NotRunning) ASSERT_TRUE(earlier.waitForFinished(60000));
  EXPECT_EQ(QProcess::NormalExit, earlier.exitStatus());
  EXPECT_EQ(0, earlier.exitCode());
  EXPECT_EQ(ERR_OK, shell::QuKernel::sharedQuKernel()->startupError());
  EXPECT_TRUE(OnTabBar());
  const QString full = platform::ModalPanel::Topmost() != nullptr
                           ? platform::ModalPanel::Topmost()
                                 ->findChild<QLabel*>(QStringLiteral("alertMessage"))
                                 ->text()
                           : QString();
  EXPECT_TRUE(full.contains(QStringLiteral("目录 %1 没有记录").arg(store.local_root)))
      << full.toStdString();
  ASSERT_TRUE(harness_->answerAlert(QStringLiteral("确定")));
  harness_->window().setRootViewController(nullptr);
  harness_->drain();
  delegate_.reset();
}

// A device run from the command line (qvnode) holds the data folder when the program opens, and
// keeps it for as long as it runs: the screen of the start names the folder, says that another
// Quorvel process holds it (not only a window closed just before) and what to do, and the start
// goes on by itself once that device has stopped.
TEST_F(LaunchTest, RealCoreOpenedWhileADeviceRunFromTheCommandLineHoldsTheFolderSaysSo) {
  ASSERT_NO_FATAL_FAILURE(MakeAccount("alice"));
  const QString data = shell::QuKernel::getAppDocumentPath();
  test::NodeProcess holder(QV_NODE, "", data.toStdString(),
                           QDir::tempPath().toStdString() + "/launch-holder.log", {});
  ASSERT_EQ(0, holder.Call("Startup")["rc"].Int()) << holder.Transcript();

  delegate_ = std::make_unique<shell::QuAppDelegate>();
  delegate_->setWindow(&harness_->window(), false);
  LaunchProgram(*delegate_);
  QString said;
  const QDeadlineTimer waiting(60000);
  while (said.isEmpty() && !delegate_->launchStartEnded() && !waiting.hasExpired()) {
    harness_->drain(50);
    if (auto* screen = qobject_cast<screens::QuStartingViewController*>(Root())) {
      const QString text = screen->detail()->text();
      if (screen->detail()->isVisible() && text.contains(kHeldByAnother)) said = text;
    }
  }
  ASSERT_FALSE(delegate_->launchStartEnded()) << "the start ended while the folder was held";
  ASSERT_FALSE(said.isEmpty()) << "the screen of the start never said the folder was held";
  EXPECT_TRUE(said.contains(QStringLiteral("数据文件夹 %1 正被另一个 Quorvel 进程使用").arg(data)))
      << said.toStdString();
  EXPECT_TRUE(said.contains(QStringLiteral("在命令行运行的 Quorvel 设备"))) << said.toStdString();
  EXPECT_TRUE(said.contains(QStringLiteral("停止使用这个文件夹的那个 Quorvel 进程")))
      << said.toStdString();
  EXPECT_TRUE(said.contains(QStringLiteral("会自动继续"))) << said.toStdString();
  {
    const QString artifacts =
        qEnvironmentVariable("QV_ARTIFACTS", QDir::tempPath() + QStringLiteral("/qv-artifacts"));
    QDir().mkpath(artifacts);
    harness_->window().grab().save(artifacts + QStringLiteral("/launch-folder-held.png"), "PNG");
  }

  // The device stops as its input ends, and lets the folder go: this start runs.
  const int status = holder.Stop(60000);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  WaitForTheFirstScreen();
  EXPECT_EQ(ERR_OK, shell::QuKernel::sharedQuKernel()->startupError());
  EXPECT_TRUE(OnTabBar());
  harness_->window().setRootViewController(nullptr);
  harness_->drain();
  delegate_.reset();
}

// The sync list over the real core says which of this device's folders cannot sync and why: the
// folder whose tree waits for a copy of its records, and, once the core's scan has looked, the
// folder renamed away, which the core notices by itself (its refresh, quickened here, looks).
TEST_F(LaunchTest, RealCoreSyncListSaysWhichFolderWaitsAndWhichIsMissing) {
  screens::QuSyncsViewController* list = nullptr;
  QString photos;
  ASSERT_NO_FATAL_FAILURE(LaunchWithWaitingAndPhotos(&list, &photos));
  // Loads the list again, as a pull does, until the row reads the text.
  const auto wait_for_row = [&](const QString& name, const QString& text) {
    const QDeadlineTimer deadline(60000);
    while (RowText(list, name) != text && !deadline.hasExpired()) {
      list->handleSyncChange();
      harness_->drain(300);
    }
    return RowText(list, name) == text;
  };
  EXPECT_TRUE(wait_for_row(QStringLiteral("demo"), kWaits))
      << RowText(list, QStringLiteral("demo")).toStdString();
  // The second folder syncs as usual until it goes: its row counts devices.
  EXPECT_TRUE(RowText(list, QStringLiteral("photos")).endsWith(QStringLiteral("个在线设备")))
      << RowText(list, QStringLiteral("photos")).toStdString();

  ASSERT_TRUE(QDir().rename(photos, photos + QStringLiteral("-elsewhere")));
  EXPECT_TRUE(wait_for_row(QStringLiteral("photos"), kMissing))
      << RowText(list, QStringLiteral("photos")).toStdString();
  EXPECT_EQ(kWaits, RowText(list, QStringLiteral("demo")));
  harness_->window().setRootViewController(nullptr);
  harness_->drain();
  delegate_.reset();
}

// While 我的同步 shows, a folder renamed away and put back turns its row red and back by itself:
// nobody pulls, switches tabs or restarts the app.
TEST_F(LaunchTest, RealCoreSyncRowFollowsItsFolderGoingAndComingBack) {
  screens::QuSyncsViewController* list = nullptr;
  QString photos;
  ASSERT_NO_FATAL_FAILURE(LaunchWithWaitingAndPhotos(&list, &photos));
  const auto wait_for = [&](const std::function<bool(const QString&)>& reads) {
    const QDeadlineTimer deadline(60000);
    while (!reads(RowText(list, QStringLiteral("photos"))) && !deadline.hasExpired()) {
      harness_->drain(300);
    }
    return reads(RowText(list, QStringLiteral("photos")));
  };
  const auto counts_devices = [](const QString& text) {
    return text.endsWith(QStringLiteral("个在线设备"));
  };
  ASSERT_TRUE(wait_for(counts_devices)) << RowText(list, QStringLiteral("photos")).toStdString();
  ASSERT_TRUE(QDir().rename(photos, photos + QStringLiteral("-elsewhere")));
  EXPECT_TRUE(wait_for([](const QString& text) { return text == kMissing; }))
      << "the folder is gone and its row still reads "
      << RowText(list, QStringLiteral("photos")).toStdString();
  ASSERT_TRUE(QDir().rename(photos + QStringLiteral("-elsewhere"), photos));
  EXPECT_TRUE(wait_for(counts_devices)) << "the folder is back and its row still reads "
                                        << RowText(list, QStringLiteral("photos")).toStdString();
  EXPECT_EQ(list, qobject_cast<platform::NavigationController*>(list->navigationController())
                      ->topViewController());
  harness_->window().setRootViewController(nullptr);
  harness_->drain();
  delegate_.reset();
}

// A sync whose folder waits for its records, opened, says so as its row does: its files are
// there, the core cannot list them yet, so it is no "空文件夹".
TEST_F(LaunchTest, RealCoreOpeningAWaitingSyncSaysItWaits) {
  screens::QuSyncsViewController* list = nullptr;
  QString photos;
  ASSERT_NO_FATAL_FAILURE(LaunchWithWaitingAndPhotos(&list, &photos));
  int row = -1;
  const QDeadlineTimer deadline(60000);
  while (row < 0 && !deadline.hasExpired()) {
    harness_->drain(300);
    for (int r = 0; r < list->tableView()->numberOfRowsInSection(0); ++r) {
      auto* cell =
          qobject_cast<screens::SyncCell*>(list->tableView()->cellForRowAtIndexPath({0, r}));
      if (cell != nullptr && platform::FullText(cell->syncname) == QStringLiteral("demo") &&
          platform::FullText(cell->devcnt) == kWaits) {
        row = r;
      }
    }
  }
  ASSERT_LE(0, row) << RowText(list, QStringLiteral("demo")).toStdString();
  list->tableView()->tapRowAtIndexPath(platform::IndexPath::forRowInSection(row, 0));
  harness_->drain();
  const QDeadlineTimer shown(30000);
  while (Text(QStringLiteral("browserEmptyLabel")).isEmpty() && !shown.hasExpired()) {
    harness_->drain(300);
  }
  EXPECT_EQ(kWaits, Text(QStringLiteral("browserEmptyLabel")));
  harness_->window().setRootViewController(nullptr);
  harness_->drain();
  delegate_.reset();
}

// A sync whose folder is missing, opened: its favourite is listed without its local copy, and
// nothing downloads into a folder that is not there, so its row says the folder is missing, in the
// sync list's words, rather than "正在下载中".
TEST_F(LaunchTest, RealCoreOpeningAMissingSyncSaysWhyItsFavouritesWait) {
  screens::QuSyncsViewController* list = nullptr;
  QString photos;
  ASSERT_NO_FATAL_FAILURE(LaunchWithWaitingAndPhotos(&list, &photos));
  shell::QuKernel* kernel = shell::QuKernel::singleInstance();
  QuerySyncInfoResult syncs;
  ASSERT_EQ(ERR_OK, kernel->QuerySyncInfo(&syncs));
  int tree_id = -1;
  for (const SyncInfo& sync : syncs.sync_infos) {
    for (const TreeInfo& tree : sync.trees) {
      if (sync.sync_name == "photos" && tree.is_local) tree_id = tree.tree_id;
    }
  }
  ASSERT_LE(0, tree_id);
  ASSERT_EQ(ERR_OK, kernel->AddFavorite(tree_id, "/a.txt"));
  ASSERT_TRUE(QDir().rename(photos, photos + QStringLiteral("-elsewhere")));
  int row = -1;
  const QDeadlineTimer deadline(60000);
  while (row < 0 && !deadline.hasExpired()) {
    list->handleSyncChange();
    harness_->drain(300);
    for (int r = 0; r < list->tableView()->numberOfRowsInSection(0); ++r) {
      auto* cell =
          qobject_cast<screens::SyncCell*>(list->tableView()->cellForRowAtIndexPath({0, r}));
      if (cell != nullptr && platform::FullText(cell->syncname) == QStringLiteral("photos") &&
          platform::FullText(cell->devcnt) == kMissing) {
        row = r;
      }
    }
  }
  ASSERT_LE(0, row) << RowText(list, QStringLiteral("photos")).toStdString();
  list->tableView()->tapRowAtIndexPath(platform::IndexPath::forRowInSection(row, 0));
  harness_->drain();
  auto* browser = qobject_cast<screens::QuDirectoryBrowserViewController*>(
      qobject_cast<platform::NavigationController*>(list->navigationController())
          ->topViewController());
  ASSERT_NE(nullptr, browser);
  const QDeadlineTimer listed(30000);
  while ((!browser->fileMetas || browser->fileMetas->empty()) && !listed.hasExpired()) {
    harness_->drain(300);
  }
  ASSERT_TRUE(browser->fileMetas && browser->fileMetas->size() == 1u);
  const shell::FileMetaIOS& entry = browser->fileMetas->front();
  ASSERT_EQ(QStringLiteral("a.txt"), entry.name);
  ASSERT_TRUE(entry.isFavourited);
  ASSERT_FALSE(entry.is_local);
  platform::TableViewCell* cell = browser->tableView()->cellForRowAtIndexPath({0, 0});
  ASSERT_NE(nullptr, cell);
  auto* tip = cell->findChild<QLabel*>(QStringLiteral("browseDownloadingTip"));
  ASSERT_NE(nullptr, tip);
  EXPECT_TRUE(tip->isVisible());
  EXPECT_EQ(kMissing, platform::FullText(tip));
  harness_->screenshot(QStringLiteral("launch-missing-folder-favourite"));
  harness_->window().setRootViewController(nullptr);
  harness_->drain();
  delegate_.reset();
}

// Discovery's port held by another program while a folder of this device waits for its records
// from a device that is off: the core's start waits for that device, then finds the port taken
// (30). The port is kept for the next start, which could only fail the same way after as long:
// the failed-start screen follows the first start, its count of folders never going back, and
// no "同步目录的记录" alert tells of a folder that "syncs as usual" over a core that did not
// start. Once the port is free, 重试 starts the core and the alert comes then.
TEST_F(LaunchTest, RealCoreDiscoveryPortInUseAtLaunchIsSaidAfterTheFirstStart) {
  const Store store = MakeStore();
  ASSERT_NO_FATAL_FAILURE(LoseTheFolderRecordsOnlyASilentPeerHolds(store));
  // Another program holds the port, without sharing it.
  constexpr int kPort = 8848;
  const int holder = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_LE(0, holder);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(kPort);
  ASSERT_EQ(0, bind(holder, reinterpret_cast<const sockaddr*>(&address), sizeof(address)));
  shell::QuGlobalPersist::sharedQuGlobalPersist()->saveInteger(kPort, shell::kCurrentDiscoverPort);
  std::vector<int> done;
  bool told_over_a_stopped_core = false;
  ASSERT_NO_FATAL_FAILURE(LaunchWatching([&] {
    if (auto* screen = qobject_cast<screens::QuStartingViewController*>(Root())) {
      // As the screen's own timer does, now rather than within its quarter of a second.
      screen->updateInfo();
      NoteDoneCount(screen->detail()->text(), &done);
    }
    told_over_a_stopped_core |= AlertTitles().count(QStringLiteral("同步目录的记录")) != 0;
  }));
  EXPECT_EQ(ERR_ADDRINUSE, shell::QuKernel::sharedQuKernel()->startupError());
  ASSERT_NE(nullptr, qobject_cast<screens::QuStartupFailureViewController*>(Root()));
  EXPECT_TRUE(FailureTexts().contains(QStringLiteral("设备发现端口已被占用")))
      << FailureTexts().toStdString();
  EXPECT_TRUE(FailureTexts().contains(QString::number(kPort))) << FailureTexts().toStdString();
  EXPECT_FALSE(told_over_a_stopped_core);
  EXPECT_TRUE(AlertTitles().empty());
  EXPECT_TRUE(std::is_sorted(done.begin(), done.end()))
      << "the count of folders went back: " << ::testing::PrintToString(done);
  harness_->screenshot(QStringLiteral("launch-port-in-use-failure"));

  close(holder);
  ASSERT_TRUE(TapRetry());
  EXPECT_EQ(ERR_OK, shell::QuKernel::sharedQuKernel()->startupError());
  EXPECT_TRUE(OnTabBar());
  EXPECT_EQ(std::set<QString>{QStringLiteral("同步目录的记录")}, AlertTitles());
  ASSERT_TRUE(harness_->answerAlert(QStringLiteral("确定")));
  harness_->window().setRootViewController(nullptr);
  harness_->drain();
  delegate_.reset();
}

// A stored port the core refuses as invalid (31), while a folder of this device waits for its
// records from a device that is off: the first start fails on the port after waiting for that
// device, the port alert comes, and the start made again with the core's stored port says on the
// screen of the start that it begins anew and why, so that its count from 0 is no mystery. The
// "同步目录的记录" alert comes only once the core runs.
TEST_F(LaunchTest, RealCorePortRefusedAtLaunchSaysTheStartBeginsAnew) {
  const Store store = MakeStore();
  ASSERT_NO_FATAL_FAILURE(LoseTheFolderRecordsOnlyASilentPeerHolds(store));
  shell::QuGlobalPersist::sharedQuGlobalPersist()->saveInteger(80, shell::kCurrentDiscoverPort);
  int turns_with_the_port_alert = 0;
  bool said_anew = false;
  bool told_over_a_stopped_core = false;
  ASSERT_NO_FATAL_FAILURE(LaunchWatching([&] {
    const std::set<QString> titles = AlertTitles();
    auto* screen = qobject_cast<screens::QuStartingViewController*>(Root());
    if (titles.count(QStringLiteral("端口冲突")) != 0 && screen != nullptr) {
      // As the screen's own timer does, now rather than within its quarter of a second.
      screen->updateInfo();
      ++turns_with_the_port_alert;
      if (screen->detail()->text().startsWith(
              QStringLiteral("设备发现端口 80 不在 1024~65535 之间，同步核心没能用它启动：现在改用"
                             "它上次使用的端口，从头再启动一次。"))) {
        // As it shows now (the harness's screenshot would first wait for the start to end).
        if (!said_anew) {
          const QString artifacts = qEnvironmentVariable(
              "QV_ARTIFACTS", QDir::tempPath() + QStringLiteral("/qv-artifacts"));
          QDir().mkpath(artifacts);
          harness_->window().grab().save(
              artifacts + QStringLiteral("/launch-port-refused-start-anew.png"), "PNG");
        }
        said_anew = true;
      }
    }
    if (titles.count(QStringLiteral("同步目录的记录")) != 0 &&
        shell::QuKernel::sharedQuKernel()->status() != shell::kQuKernelRunning) {
      told_over_a_stopped_core = true;
    }
  }));
  EXPECT_EQ(ERR_OK, shell::QuKernel::sharedQuKernel()->startupError());
  EXPECT_TRUE(OnTabBar());
  EXPECT_FALSE(told_over_a_stopped_core);
  // The second start waits seconds for the device that is off, and says why from its first
  // moment: the window has shown it, unless this machine kept the window from turning its loop
  // but for an instant between the alert and the second start.
  if (turns_with_the_port_alert >= 5) {
    EXPECT_TRUE(said_anew) << turns_with_the_port_alert << " turns with the port alert";
  }
  EXPECT_EQ((std::set<QString>{QStringLiteral("端口冲突"), QStringLiteral("同步目录的记录")}),
            AlertTitles());
  while (platform::ModalPanel::Topmost() != nullptr &&
         (harness_->answerAlert(QStringLiteral("确定")) ||
          harness_->answerAlert(QStringLiteral("取消")))) {
  }
  harness_->window().setRootViewController(nullptr);
  harness_->drain();
  delegate_.reset();
}

// A sync whose folder lies on a file system remounted read-only, or holds a folder that is a
// read-only mount of its own: the core answers 27 for it, and its row says that this device cannot
// read or write the folder and what to check, instead of counting devices as a sync in step does;
// opened, its favourite (whose local copy no edit reaches) says the same. Remounted read-write, the
// row counts devices again by itself. mounted: the folder remounted, relative to the sync's ("" for
// the sync's own); the pictures are taken of the first.
void LaunchTest::ReadOnlyFolderIsSaidInItsRowAndItsFavourites(const QString& mounted) {
  screens::QuSyncsViewController* list = nullptr;
  QString photos;
  ASSERT_NO_FATAL_FAILURE(LaunchWithWaitingAndPhotos(&list, &photos));
  const bool pictures = mounted.isEmpty();
  if (!mounted.isEmpty()) {
    ASSERT_TRUE(QDir().mkpath(photos + mounted));
    QFile file(photos + mounted + QStringLiteral("/b.txt"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("another photo");
  }
  shell::QuKernel* kernel = shell::QuKernel::singleInstance();
  QuerySyncInfoResult syncs;
  ASSERT_EQ(ERR_OK, kernel->QuerySyncInfo(&syncs));
  int tree_id = -1;
  for (const SyncInfo& sync : syncs.sync_infos) {
    for (const TreeInfo& tree : sync.trees) {
      if (sync.sync_name == "photos" && tree.is_local) tree_id = tree.tree_id;
    }
  }
  ASSERT_LE(0, tree_id);
  ASSERT_EQ(ERR_OK, kernel->AddFavorite(tree_id, "/a.txt"));
  const auto wait_for = [&](const std::function<bool(const QString&)>& reads) {
    const QDeadlineTimer deadline(60000);
    while (!reads(RowText(list, QStringLiteral("photos"))) && !deadline.hasExpired()) {
      harness_->drain(300);
    }
    return reads(RowText(list, QStringLiteral("photos")));
  };
  const auto counts_devices = [](const QString& text) {
    return text.endsWith(QStringLiteral("个在线设备"));
  };
  ASSERT_TRUE(wait_for(counts_devices)) << RowText(list, QStringLiteral("photos")).toStdString();
  auto read_only = std::make_unique<test::ReadOnlyBind>((photos + mounted).toStdString());
  if (!read_only->ok()) GTEST_SKIP() << "a read-only bind mount needs root";
  EXPECT_TRUE(wait_for([](const QString& text) { return text == kNoAccess; }))
      << "the folder cannot be written and its row reads "
      << RowText(list, QStringLiteral("photos")).toStdString();
  // The row changed fades in: the pictures show it once it has.
  const QDeadlineTimer faded(10000);
  const auto fading = [&] {
    for (int r = 0; r < list->tableView()->numberOfRowsInSection(0); ++r) {
      QWidget* row_cell = list->tableView()->cellForRowAtIndexPath({0, r});
      if (row_cell != nullptr && row_cell->graphicsEffect() != nullptr) return true;
    }
    return false;
  };
  while (fading() && !faded.hasExpired()) harness_->drain(50);
  for (const int width : {320, 375, 1000}) {
    if (!pictures) break;
    harness_->window().resize(width, 667);
    harness_->drain();
    harness_->screenshot(QStringLiteral("launch-read-only-folder-row-%1").arg(width));
  }
  harness_->window().resize(375, 667);
  harness_->drain();

  int row = -1;
  for (int r = 0; r < list->tableView()->numberOfRowsInSection(0); ++r) {
    auto* cell = qobject_cast<screens::SyncCell*>(list->tableView()->cellForRowAtIndexPath({0, r}));
    if (cell != nullptr && platform::FullText(cell->syncname) == QStringLiteral("photos")) row = r;
  }
  ASSERT_LE(0, row);
  list->tableView()->tapRowAtIndexPath(platform::IndexPath::forRowInSection(row, 0));
  harness_->drain();
  auto* nav = qobject_cast<platform::NavigationController*>(list->navigationController());
  auto* browser =
      qobject_cast<screens::QuDirectoryBrowserViewController*>(nav->topViewController());
  ASSERT_NE(nullptr, browser);
  const QDeadlineTimer listed(30000);
  while ((!browser->fileMetas || browser->fileMetas->empty() ||
          browser->folderState() != ERR_PERMISSION_DENY) &&
         !listed.hasExpired()) {
    harness_->drain(300);
  }
  // a.txt, and the folder mounted when it is one in the sync's.
  ASSERT_TRUE(browser->fileMetas && browser->fileMetas->size() == (pictures ? 1u : 2u));
  int at = -1;
  for (size_t i = 0; i < browser->fileMetas->size(); ++i) {
    if ((*browser->fileMetas)[i].name == QStringLiteral("a.txt")) at = static_cast<int>(i);
  }
  ASSERT_LE(0, at);
  const shell::FileMetaIOS& entry = (*browser->fileMetas)[at];
  ASSERT_TRUE(entry.isFavourited);
  platform::TableViewCell* cell = browser->tableView()->cellForRowAtIndexPath({0, at});
  ASSERT_NE(nullptr, cell);
  auto* tip = cell->findChild<QLabel*>(QStringLiteral("browseDownloadingTip"));
  ASSERT_NE(nullptr, tip);
  EXPECT_TRUE(tip->isVisible());
  EXPECT_EQ(kNoAccess, platform::FullText(tip));
  if (pictures) harness_->screenshot(QStringLiteral("launch-read-only-folder-favourite"));
  nav->popViewControllerAnimated(false);
  harness_->drain();

  read_only.reset();
  EXPECT_TRUE(wait_for(counts_devices)) << "the folder can be written again and its row reads "
                                        << RowText(list, QStringLiteral("photos")).toStdString();
  harness_->window().setRootViewController(nullptr);
  harness_->drain();
  delegate_.reset();
}

TEST_F(LaunchTest, RealCoreReadOnlyFolderIsSaidInItsRowAndItsFavourites) {
  ReadOnlyFolderIsSaidInItsRowAndItsFavourites(QString());
}

TEST_F(LaunchTest, RealCoreReadOnlyFolderInsideTheSyncIsSaidInItsRowAndItsFavourites) {
  ReadOnlyFolderIsSaidInItsRowAndItsFavourites(QStringLiteral("/album"));
}

// A failure screen has nothing to restore: the screens the user left before it come back once the
// core starts again.
TEST_F(LaunchTest, RealCoreFailureScreenKeepsTheRestorationArchive) {
  MakeAccount("archive1");
  auto launch = [this] {
    harness_->window().setRootViewController(nullptr);
    delegate_ = std::make_unique<shell::QuAppDelegate>();
    delegate_->setWindow(&harness_->window(), false);
    LaunchProgram(*delegate_);
    WaitForTheFirstScreen();
  };
  auto quit = [this] {
    harness_->background();
    harness_->window().setPreservesState(false);
    harness_->window().setRootViewController(nullptr);
    harness_->drain();
    delegate_.reset();
    platform::WorkPool::Global().WaitIdle(20000);
    shell::QuKernel::ResetForTesting();
    platform::Lifecycle::Instance().ResetForTesting();
  };
  launch();
  auto* tabs = qobject_cast<screens::QuTabBarViewController*>(Root());
  ASSERT_NE(nullptr, tabs);
  ASSERT_TRUE(harness_->tap(QStringLiteral("tab2")));
  ASSERT_EQ(2, tabs->selectedIndex());
  quit();
  const QStringList saved = platform::RestorationArchive::Paths();
  ASSERT_FALSE(saved.isEmpty());
  // A start the core refuses, and the program quits on its screen.
  const QString data = shell::QuKernel::getAppDocumentPath();
  auto bind = std::make_unique<test::ReadOnlyBind>(data.toStdString());
  ASSERT_TRUE(bind->ok());
  launch();
  ASSERT_FALSE(OnTabBar());
  quit();
  EXPECT_EQ(saved.join(QLatin1Char(' ')).toStdString(),
            platform::RestorationArchive::Paths().join(QLatin1Char(' ')).toStdString());
  bind.reset();
  launch();
  tabs = qobject_cast<screens::QuTabBarViewController*>(Root());
  ASSERT_NE(nullptr, tabs);
  EXPECT_EQ(2, tabs->selectedIndex());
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
