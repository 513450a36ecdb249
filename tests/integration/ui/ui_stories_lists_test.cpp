// Stories of the sync list, the device list, the QR screens and the settings family over the real
// core, with a second device (a qvnode process) on a small network of namespaces. main() builds
// the network and moves this process into node 0's namespace before any thread exists; the peer
// runs in node 1. The application is the desktop program's: every scene registered, the tab bar
// as the window's root. Screenshots land in the artifacts folder of the build tree.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <QApplication>
#include <QCoreApplication>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPointer>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTextEdit>
#include <QThread>
#include <QTimer>
#include <QToolButton>
#include <QTreeView>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "app/desktop/scenes.h"
#include "app/platform/activity_indicator.h"
#include "app/platform/navigation_controller.h"
#include "app/platform/plain_text.h"
#include "app/platform/qr_code.h"
#include "app/platform/restoration_archive.h"
#include "app/platform/secure_text_field.h"
#include "app/platform/storyboard.h"
#include "app/platform/testing/ui_test_harness.h"
#include "app/platform/toolkit_translations.h"
#include "app/platform/window.h"
#include "app/screens/browser/qu_directory_browser_view_controller.h"
#include "app/screens/devices/device_list_cell.h"
#include "app/screens/devices/device_list_table_view_controller.h"
#include "app/screens/qr/qu_scanning_view.h"
#include "app/screens/qr/scan_sync_view_controller.h"
#include "app/screens/qr/share_sync_view_controller.h"
#include "app/screens/settings/qu_about.h"
#include "app/screens/settings/qu_feedback_view_controller.h"
#include "app/screens/settings/qu_set_token_view_controller.h"
#include "app/screens/settings/qu_settings_view_controller.h"
#include "app/screens/settings/support_settings.h"
#include "app/screens/sync_list/qu_empty_view.h"
#include "app/screens/sync_list/qu_naviation_titleview.h"
#include "app/screens/sync_list/qu_syncs_view_controller.h"
#include "app/screens/sync_list/sync_cell.h"
#include "app/screens/tabbar/qu_tab_bar_view_controller.h"
#include "app/shell/platform_log.h"
#include "app/shell/qu_app_delegate.h"
#include "app/shell/qu_global_persist.h"
#include "app/shell/qu_kernel.h"
#include "app/shell/qu_navigation_controller.h"
#include "core/foundation/base/errors.h"
#include "tests/integration/ui/story_peer.h"
#include "tests/support/http_capture_server.h"
#include "tests/support/small_disk.h"

#if defined(QV_NODE)
#define QV_STORY_LAN 1
#include "tests/support/node_process.h"
#else
#define QV_STORY_LAN 0
#endif

namespace qv::screens {
namespace {

using platform::testing::UiTestHarness;
using shell::QuKernel;

constexpr char kAccount[] = "storyaccount";
bool g_in_lan = false;

class ListsStoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!QV_STORY_LAN) GTEST_SKIP() << "needs tools/qvnode and the Lan fixture";
    ASSERT_TRUE(g_in_lan) << "the story's network could not be built";
    harness_ = std::make_unique<UiTestHarness>();
    QuKernel::ResetForTesting();
    story::UseStoryTimers();
    desktop::RegisterScenes();
    shell::StartCapturingPlatformLog();
  }
  void TearDown() override {
    if (!bound_.empty()) umount2(bound_.c_str(), MNT_DETACH);
    shell::StopCapturingPlatformLog();
    if (harness_) {
      harness_->window().setRootViewController(nullptr);
      harness_->drain(2000);
    }
    app_.reset();
    QuKernel::ResetForTesting();
    harness_.reset();
  }

  // The phone's first run, then the tab bar as the application shows it.
  void Launch() {
    QuKernel* kernel = QuKernel::singleInstance();
    ASSERT_EQ(3, kernel->startupError());
    ASSERT_TRUE(kernel->InitializeKernelWithAccount(QString::fromLatin1(kAccount), QString()));
    ASSERT_EQ(shell::kQuKernelRunning, kernel->status());
    app_ = std::make_unique<shell::QuAppDelegate>();
    app_->setWindow(&harness_->window(), false);
    tabs_ = qobject_cast<QuTabBarViewController*>(
        platform::Storyboard::instantiateViewController("Sync", "QuTabBarViewController"));
    ASSERT_NE(nullptr, tabs_);
    harness_->window().setRootViewController(tabs_);
    harness_->drain();
    nav_ = qobject_cast<platform::NavigationController*>(tabs_->viewControllers().value(0));
    ASSERT_NE(nullptr, nav_);
    list_ = qobject_cast<QuSyncsViewController*>(nav_->topViewController());
    ASSERT_NE(nullptr, list_) << "the first tab's root is the sync list";
  }

#if QV_STORY_LAN
  // A peer of the same account with a sync over a folder it keeps as favourite (so it offers its
  // files); the folder holds a/b/c three levels deep.
  std::unique_ptr<test::NodeProcess> PeerWithSync(const std::string& name) {
    const QString folder = peer_dir_.path() + QStringLiteral("/photos");
    EXPECT_TRUE(QDir().mkpath(folder + QStringLiteral("/a/b/c")));
    QFile file(folder + QStringLiteral("/a/b/c/deep.txt"));
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("story");
    file.close();
    auto peer = std::make_unique<test::NodeProcess>(
        QV_NODE, story::PeerNamespace(), (peer_dir_.path() + "/data").toStdString(),
        (peer_dir_.path() + "/node.log").toStdString(),
        std::vector<std::string>{"--refresh-period-ms", "1000", "--device-info-period-ms", "2000",
                                 "--device-info-gate-s", "0"});
    EXPECT_EQ(0, peer->Rc(std::string("Initialize ") + kAccount + " plumkite"));
    EXPECT_EQ(0, peer->Rc("Startup"));
    const node::JsonValue sync = peer->Call("CreateSync \"" + name + "\"");
    EXPECT_EQ(0, sync["rc"].Int()) << peer->Transcript();
    const int sync_id = static_cast<int>(sync["info"]["sync_id"].Int());
    const node::JsonValue tree =
        peer->Call("CreateTree " + std::to_string(sync_id) + " \"" + folder.toStdString() + "\"");
    EXPECT_EQ(0, tree["rc"].Int()) << peer->Transcript();
    const int tree_id = static_cast<int>(tree["info"]["tree_id"].Int());
    EXPECT_EQ(0, peer->Rc("AddFavorite " + std::to_string(tree_id) + " /"));
    return peer;
  }
#endif

  // Runs the loop until the condition holds, at most timeout_ms; every round may act first.
  bool WaitUntil(const std::function<bool()>& done, int timeout_ms = 90000,
                 const std::function<void()>& each = {}) {
    QDeadlineTimer deadline(timeout_ms);
    while (!deadline.hasExpired()) {
      if (each) each();
      harness_->drain(500);
      if (done()) return true;
      QThread::msleep(200);
    }
    return done();
  }

  SyncCell* SyncRow(int row) {
    return qobject_cast<SyncCell*>(list_->tableView()->cellForRowAtIndexPath({0, row}));
  }
  EditCell* ActionRow() {
    return qobject_cast<EditCell*>(list_->tableView()->cellForRowAtIndexPath(
        {0, static_cast<int>(list_->rowSelectedForEidting)}));
  }
  // Waits until the list shows the sync's row, loading again as a pull does.
  bool WaitForRow(const QString& name, const QString& devices) {
    return WaitUntil(
        [&] {
          SyncCell* cell = SyncRow(0);
          return cell != nullptr && platform::FullText(cell->syncname) == name &&
                 cell->devcnt->text() == devices;
        },
        90000, [this] { list_->handleSyncChange(); });
  }

  QString Log() { return shell::CapturedPlatformLog().join("\n"); }

  // A screenshot once the rows' fades (a quarter second) have run.
  void Shot(const QString& name) {
    QTest::qWait(400);
    harness_->screenshot(name);
  }

  std::unique_ptr<UiTestHarness> harness_;
  std::unique_ptr<shell::QuAppDelegate> app_;
  QTemporaryDir peer_dir_;
  std::string bound_;  // a folder a story bound a disk onto, taken away at the end
  QuTabBarViewController* tabs_ = nullptr;
  platform::NavigationController* nav_ = nullptr;
  QuSyncsViewController* list_ = nullptr;
};

TEST_F(ListsStoryTest, SyncListActionRowDevicesAndDelete) {
  Launch();
  if (HasFatalFailure()) return;
  // No sync yet: the empty view lies behind the table.
  ASSERT_TRUE(WaitUntil([this] { return list_->isEmptyShown(); }, 10000));
  EXPECT_TRUE(list_->emptyView()->isVisible());
  EXPECT_TRUE(WaitUntil([this] { return list_->emptyView()->alpha() == 1.0; }, 10000));
  Shot(QStringLiteral("lists-1-empty"));

#if QV_STORY_LAN
  std::unique_ptr<test::NodeProcess> peer = PeerWithSync("照片");
  if (HasFailure()) return;
  ASSERT_TRUE(WaitForRow(QStringLiteral("照片"), QStringLiteral("1个在线设备")))
      << "the peer's sync never listed";
  EXPECT_FALSE(list_->isEmptyShown());
  Shot(QStringLiteral("lists-2-sync-row"));

  // The fold arrow opens the action row; its "收藏" makes the sync a favourite.
  ASSERT_TRUE(harness_->tap(SyncRow(0)->favor));
  ASSERT_EQ(1, list_->rowSelectedForEidting);
  ASSERT_NE(nullptr, ActionRow());
  EXPECT_EQ(QStringLiteral("收藏"), ActionRow()->favorLabel->text());
  // The cross is about as tall as its neighbours' images.
  EXPECT_GE(ActionRow()->del->fontMetrics().tightBoundingRect(QStringLiteral("✕")).height(),
            ActionRow()->favor->iconSize().height() / 2);
  Shot(QStringLiteral("lists-3-action-row"));
  ASSERT_TRUE(harness_->tap(ActionRow()->favor));
  EXPECT_EQ(0, list_->rowSelectedForEidting);
  ASSERT_TRUE(list_->syncdirs().has_value());
  EXPECT_TRUE(list_->syncdirs()->at(0).isFavourite);
  EXPECT_TRUE(SyncRow(0)->favorMark->isVisibleTo(SyncRow(0)));

  // The device list: both sections, the peer as creator among this account's devices.
  ASSERT_TRUE(harness_->tap(SyncRow(0)->favor));
  ASSERT_NE(nullptr, ActionRow());
  ASSERT_TRUE(harness_->tap(ActionRow()->devlist));
  auto* devices = qobject_cast<DeviceListTableViewController*>(nav_->topViewController());
  ASSERT_NE(nullptr, devices);
  EXPECT_FALSE(tabs_->shouldShowDownloading());
  EXPECT_EQ(1u, devices->deviceTables()[0].size());
  EXPECT_TRUE(devices->deviceTables()[1].empty());
  auto* peer_row =
      qobject_cast<DeviceListCell*>(devices->tableView()->cellForRowAtIndexPath({0, 0}));
  ASSERT_NE(nullptr, peer_row);
  EXPECT_EQ(QStringLiteral("创建者"), peer_row->rightLabel->text());
  EXPECT_EQ(QStringLiteral("照片"), devices->headerView()->label1->text());
  EXPECT_NE(nullptr, harness_->find(QStringLiteral("sectionMine")));
  EXPECT_NE(nullptr, harness_->find(QStringLiteral("sectionOthers")));
  // The section titles start where the rows' icons do.
  for (const char* section : {"sectionMine", "sectionOthers"}) {
    QWidget* header = harness_->find(QString::fromLatin1(section));
    ASSERT_NE(nullptr, header);
    QLabel* title = header->findChild<QLabel*>();
    ASSERT_NE(nullptr, title);
    EXPECT_EQ(peer_row->iconImageView->x(), title->x()) << section;
    EXPECT_GT(title->x(), 0) << section;
  }
  Shot(QStringLiteral("lists-4-device-list"));
  nav_->popViewControllerAnimated(true);
  harness_->drain();
  EXPECT_TRUE(tabs_->shouldShowDownloading());

  // Delete, confirm: the row goes and the empty view returns. The peer leaves first: while it
  // is online its next device-information pass hands this device the sync again.
  peer->Stop(30000);
  ASSERT_TRUE(WaitUntil([this] { return SyncRow(0) != nullptr; }, 10000));
  if (list_->rowSelectedForEidting == 0) {
    ASSERT_TRUE(harness_->tap(SyncRow(0)->favor));
  }
  ASSERT_NE(nullptr, ActionRow());
  ASSERT_TRUE(harness_->tap(ActionRow()->del));
  ASSERT_TRUE(harness_->answerAlert(QStringLiteral("确定")));
  EXPECT_EQ(0, list_->tableView()->numberOfRowsInSection(0));
  EXPECT_TRUE(WaitUntil([this] { return list_->isEmptyShown(); }, 30000,
                        [this] { list_->handleSyncChange(); }));
  Shot(QStringLiteral("lists-5-deleted"));
#endif
}

// Whether the label shows its whole text, or its text cut with exactly one ellipsis where the
// mode says, drawn within the label and the label within its parent: no glyph is cut.
void ExpectWholeOrOneEllipsis(const QLabel* label, const QString& full, Qt::TextElideMode mode) {
  const QString shown = label->text();
  const QChar ellipsis(0x2026);
  EXPECT_LE(label->fontMetrics().horizontalAdvance(shown), label->contentsRect().width())
      << shown.toStdString();
  EXPECT_GE(label->x(), 0);
  EXPECT_LE(label->geometry().right(), label->parentWidget()->width() - 1);
  // And within the window: a screen wider than the window would cut it at the window's edge.
  const QRect in_window(label->mapTo(label->window(), QPoint(0, 0)), label->size());
  EXPECT_GE(in_window.left(), 0);
  EXPECT_LE(in_window.right(), label->window()->width() - 1);
  if (shown == full) return;
  ASSERT_EQ(1, shown.count(ellipsis)) << shown.toStdString();
  const qsizetype cut = shown.indexOf(ellipsis);
  EXPECT_TRUE(full.startsWith(shown.left(cut))) << shown.toStdString();
  EXPECT_TRUE(full.endsWith(shown.mid(cut + 1))) << shown.toStdString();
  if (mode == Qt::ElideRight) {
    EXPECT_EQ(shown.size() - 1, cut) << shown.toStdString();
  }
  if (mode == Qt::ElideMiddle) {
    EXPECT_GT(cut, 0);
    EXPECT_LT(cut, shown.size() - 1);
  }
}

// The smallest window the program allows and a large one: every screen is laid out for the
// width it has, also when the window changes under a screen already shown.
TEST_F(ListsStoryTest, ScreensFitTheSmallestAndALargeWindow) {
  Launch();
  if (HasFatalFailure()) return;
#if QV_STORY_LAN
  const QString name = QStringLiteral("二零二四年全家福照片与旅行视频的完整备份_with_a_long_tail");
  const QString folder =
      QStringLiteral("一个名字很长很长的文件夹_with_a_rather_long_latin_name_as_well");
  ASSERT_TRUE(QDir().mkpath(peer_dir_.path() + QStringLiteral("/photos/") + folder + "/x"));
  std::unique_ptr<test::NodeProcess> peer = PeerWithSync(name.toStdString());
  if (HasFailure()) return;
  ASSERT_TRUE(WaitForRow(name, QStringLiteral("1个在线设备")));
  const QSize sizes[] = {platform::Window::kMinimumSize.expandedTo(QSize(320, 568)),
                         QSize(1000, 700)};
  auto* title_view = qobject_cast<QuNaviationTitleview*>(list_->navigationItem()->titleView());
  ASSERT_NE(nullptr, title_view);
  for (const QSize& size : sizes) {
    SCOPED_TRACE(std::to_string(size.width()) + "x" + std::to_string(size.height()));
    harness_->window().resize(size);
    harness_->drain();
    // The list's title view and its spinner stay inside the bar; a long title loses its middle.
    title_view->setTitle(name);
    harness_->drain();
    ExpectWholeOrOneEllipsis(title_view->titleLabel(), name, Qt::ElideMiddle);
    EXPECT_GE(title_view->activityIndicator()->x(), 0);
    title_view->setTitle(QStringLiteral("我的同步"));
    harness_->drain();
    EXPECT_EQ(QStringLiteral("我的同步"), title_view->titleLabel()->text());
    // The action row open: neither it nor the sync row above it shows any separator.
    if (list_->rowSelectedForEidting == 0) {
      ASSERT_TRUE(harness_->tap(SyncRow(0)->favor));
    }
    ASSERT_NE(nullptr, ActionRow());
    EXPECT_FALSE(SyncRow(0)->separatorLine().has_value());
    EXPECT_FALSE(ActionRow()->separatorLine().has_value());
    EXPECT_EQ(size.width(), ActionRow()->width());
    Shot(QStringLiteral("layout-%1-action-row").arg(size.width()));
  }
  // The window changes under the open action row: the hidden separators follow.
  for (const QSize& size : {sizes[0], sizes[1]}) {
    SCOPED_TRACE("resized to " + std::to_string(size.width()));
    harness_->window().resize(size);
    harness_->drain();
    ASSERT_NE(nullptr, ActionRow());
    EXPECT_FALSE(SyncRow(0)->separatorLine().has_value());
    EXPECT_FALSE(ActionRow()->separatorLine().has_value());
  }

  // The device list, opened in the large window and then shown in the small one.
  ASSERT_TRUE(harness_->tap(ActionRow()->devlist));
  auto* devices = qobject_cast<DeviceListTableViewController*>(nav_->topViewController());
  ASSERT_NE(nullptr, devices);
  for (const QSize& size : {sizes[1], sizes[0], sizes[1]}) {
    SCOPED_TRACE("device list at " + std::to_string(size.width()));
    harness_->window().resize(size);
    harness_->drain();
    auto* row = qobject_cast<DeviceListCell*>(devices->tableView()->cellForRowAtIndexPath({0, 0}));
    ASSERT_NE(nullptr, row);
    EXPECT_EQ(QStringLiteral("创建者"), row->rightLabel->text());
    // "创建者" sits at the row's right edge, right-aligned in its label.
    const QRect right = row->rightLabel->geometry();
    EXPECT_LE(right.right(), row->contentView()->width() - 1);
    EXPECT_GE(right.right(), row->contentView()->width() - 40);
    EXPECT_LE(row->rightLabel->fontMetrics().horizontalAdvance(row->rightLabel->text()),
              right.width());
    EXPECT_LE(row->midUpLabel->geometry().right(), right.left());
    // The header's three lines, one below the other with space between, inside the header.
    DeviceListTableHeaderView* header = devices->headerView();
    ASSERT_NE(nullptr, header);
    const QLabel* lines[] = {header->label1, header->label2, header->label3};
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE(i);
      EXPECT_GE(lines[i]->y(), 0);
      EXPECT_LE(lines[i]->geometry().bottom(), header->height() - 1);
      EXPECT_LE(lines[i]->geometry().right(), header->width() - 1);
      // A line of air at least between two lines, so that the large name does not touch.
      if (i > 0) {
        EXPECT_GE(lines[i]->y() - lines[i - 1]->geometry().bottom() - 1, 2);
      }
    }
    ExpectWholeOrOneEllipsis(header->label1, name, Qt::ElideRight);
    Shot(QStringLiteral("layout-%1-device-list").arg(size.width()));
  }
  nav_->popViewControllerAnimated(false);
  harness_->drain();

  // Into the sync and its long folder: the bar's title ends in one ellipsis, whole glyphs only.
  if (list_->rowSelectedForEidting != 0) {
    ASSERT_TRUE(harness_->tap(SyncRow(0)->favor));
  }
  list_->tableView()->tapRowAtIndexPath({0, 0});
  harness_->drain();
  auto* root = qobject_cast<QuDirectoryBrowserViewController*>(nav_->topViewController());
  ASSERT_NE(nullptr, root);
  int row = -1;
  ASSERT_TRUE(WaitUntil(
      [&] {
        row = -1;
        for (size_t i = 0; root->fileMetas && i < root->fileMetas->size(); ++i) {
          if ((*root->fileMetas)[i].name == folder) row = static_cast<int>(i);
        }
        return row >= 0;
      },
      90000, [root] { root->forceReload(); }));
  auto* bar_title = harness_->find<QLabel>(QStringLiteral("navTitle"));
  ASSERT_NE(nullptr, bar_title);
  root->tableView()->tapRowAtIndexPath({0, row});
  harness_->drain();
  ASSERT_NE(root, nav_->topViewController());
  for (const QSize& size : sizes) {
    SCOPED_TRACE("browser at " + std::to_string(size.width()));
    harness_->window().resize(size);
    harness_->drain();
    EXPECT_EQ(folder, platform::FullText(bar_title));
    ExpectWholeOrOneEllipsis(bar_title, folder, Qt::ElideRight);
    auto* back = harness_->find<QToolButton>(QStringLiteral("navBack"));
    ASSERT_NE(nullptr, back);
    EXPECT_LE(back->fontMetrics().horizontalAdvance(back->text()), back->contentsRect().width());
    EXPECT_LE(back->mapTo(nav_->navigationBar(), QPoint(back->width(), 0)).x(), bar_title->x());
    Shot(QStringLiteral("layout-%1-long-folder").arg(size.width()));
  }
  // Its empty folder "x", opened in the large window: "空文件夹" stays centred as it narrows.
  auto* long_folder = qobject_cast<QuDirectoryBrowserViewController*>(nav_->topViewController());
  ASSERT_NE(nullptr, long_folder);
  ASSERT_TRUE(WaitUntil(
      [long_folder] { return long_folder->fileMetas && !long_folder->fileMetas->empty(); }, 90000,
      [long_folder] { long_folder->forceReload(); }));
  long_folder->tableView()->tapRowAtIndexPath({0, 0});
  harness_->drain();
  ASSERT_NE(long_folder, nav_->topViewController());
  for (const QSize& size : {sizes[1], sizes[0]}) {
    SCOPED_TRACE("empty folder at " + std::to_string(size.width()));
    harness_->window().resize(size);
    harness_->drain();
    auto* empty = harness_->find<QLabel>(QStringLiteral("browserEmptyLabel"));
    ASSERT_NE(nullptr, empty);
    ASSERT_TRUE(empty->isVisible());
    const QRect in_window(empty->mapTo(empty->window(), QPoint(0, 0)), empty->size());
    const int text = empty->fontMetrics().horizontalAdvance(empty->text());
    const int text_left = in_window.center().x() - text / 2;
    EXPECT_GE(text_left, 0);
    EXPECT_LE(text_left + text, size.width());
    EXPECT_NEAR(in_window.center().x(), size.width() / 2, 2);
  }
  for (int i = 0; i < 3; ++i) nav_->popViewControllerAnimated(false);
  harness_->drain();
#endif
}

TEST_F(ListsStoryTest, SyncListOpensTheBrowserAndCountsOnePageView) {
  Launch();
  if (HasFatalFailure()) return;
#if QV_STORY_LAN
  std::unique_ptr<test::NodeProcess> peer = PeerWithSync("照片");
  if (HasFailure()) return;
  ASSERT_TRUE(WaitForRow(QStringLiteral("照片"), QStringLiteral("1个在线设备")));
  list_->tableView()->tapRowAtIndexPath({0, 0});
  harness_->drain();
  auto* browser = qobject_cast<QuDirectoryBrowserViewController*>(nav_->topViewController());
  ASSERT_NE(nullptr, browser) << "a tap opens the browser";
  EXPECT_EQ(QStringLiteral("返回"), nav_->backButtonTitle());
  // Three folders deep: a, b, c.
  for (const char* name : {"a", "b", "c"}) {
    SCOPED_TRACE(name);
    auto* top = qobject_cast<QuDirectoryBrowserViewController*>(nav_->topViewController());
    ASSERT_NE(nullptr, top);
    int row = -1;
    ASSERT_TRUE(WaitUntil(
        [&] {
          row = -1;
          if (!top->fileMetas) return false;
          for (size_t i = 0; i < top->fileMetas->size(); ++i) {
            if ((*top->fileMetas)[i].name == QString::fromLatin1(name)) row = static_cast<int>(i);
          }
          return row >= 0;
        },
        90000, [top] { top->forceReload(); }));
    top->tableView()->tapRowAtIndexPath({0, row});
    harness_->drain();
    ASSERT_NE(top, nav_->topViewController());
  }
  QStringList stack;
  for (platform::ViewController* vc : nav_->viewControllers()) {
    auto* b = qobject_cast<QuDirectoryBrowserViewController*>(vc);
    stack << (b != nullptr ? b->root : QString::fromLatin1(vc->metaObject()->className()));
  }
  EXPECT_EQ(5, nav_->viewControllers().size()) << stack.join(" | ").toStdString();
  // And back to the list.
  for (int i = 0; i < 4; ++i) {
    nav_->popViewControllerAnimated(true);
    harness_->drain();
  }
  ASSERT_EQ(list_, nav_->topViewController());
  // The visit is one page view: begun once when the first browser went over the list, and
  // closed when the list is back on top. (Each browser also ends the page view as it
  // disappears, so the recorder holds more "end" lines than visits; a client ignores an end
  // without a begun page.)
  ASSERT_TRUE(WaitUntil(
      [this] { return harness_->analyticsLog().count("end event_browse_sync") >= 1; }, 10000));
  const QStringList log = harness_->analyticsLog();
  EXPECT_EQ(1, log.count("begin event_browse_sync")) << log.join(" | ").toStdString();
  int opened = 0;
  int closed = 0;
  bool open = false;
  for (const QString& line : log) {
    if (line == QStringLiteral("begin event_browse_sync") && !open) {
      open = true;
      ++opened;
    } else if (line == QStringLiteral("end event_browse_sync") && open) {
      open = false;
      ++closed;
    }
  }
  EXPECT_EQ(1, opened);
  EXPECT_EQ(1, closed);
  EXPECT_FALSE(open);
  EXPECT_EQ(QStringLiteral("end event_browse_sync"), log.last());
  EXPECT_EQ(0, list_->rowSelectedForEidting);
#endif
}

TEST_F(ListsStoryTest, ALongNameEndsInAnEllipsisAndARelaunchReopensTheOpenFolder) {
  Launch();
  if (HasFatalFailure()) return;
#if QV_STORY_LAN
  const QString name = QStringLiteral("二零二四年全家福照片与旅行视频的完整备份_with_a_long_tail");
  std::unique_ptr<test::NodeProcess> peer = PeerWithSync(name.toStdString());
  if (HasFailure()) return;
  ASSERT_TRUE(WaitForRow(name, QStringLiteral("1个在线设备")));
  // The row shows the beginning of the name and an ellipsis, inside the row.
  SyncCell* row = SyncRow(0);
  const QString shown = row->syncname->text();
  EXPECT_TRUE(shown.endsWith(QChar(0x2026))) << shown.toStdString();
  EXPECT_TRUE(name.startsWith(shown.chopped(1)));
  EXPECT_LE(row->syncname->fontMetrics().horizontalAdvance(shown), row->syncname->width());
  EXPECT_LE(row->syncname->geometry().right(), row->favor->geometry().left());
  Shot(QStringLiteral("lists-long-name"));

  // Into the sync and its folder "a".
  list_->tableView()->tapRowAtIndexPath({0, 0});
  harness_->drain();
  auto* browser = qobject_cast<QuDirectoryBrowserViewController*>(nav_->topViewController());
  ASSERT_NE(nullptr, browser);
  ASSERT_TRUE(WaitUntil([browser] { return browser->fileMetas && !browser->fileMetas->empty(); },
                        90000, [browser] { browser->forceReload(); }));
  browser->tableView()->tapRowAtIndexPath({0, 0});
  harness_->drain();
  auto* folder = qobject_cast<QuDirectoryBrowserViewController*>(nav_->topViewController());
  ASSERT_NE(nullptr, folder);
  ASSERT_NE(browser, folder);
  const QString open_root = folder->root;
  EXPECT_EQ(QStringLiteral("a"), folder->title());

  // The application goes away with the folder open and is started again: the archive brings
  // back the stack, the folder on top, listing its content.
  ASSERT_TRUE(platform::RestorationArchive::Save(tabs_));
  harness_->window().setRootViewController(nullptr);
  harness_->drain();
  tabs_ = qobject_cast<QuTabBarViewController*>(
      platform::Storyboard::instantiateViewController("Sync", "QuTabBarViewController"));
  ASSERT_NE(nullptr, tabs_);
  harness_->window().setRootViewController(tabs_);
  harness_->drain();
  EXPECT_GE(platform::RestorationArchive::Restore(tabs_), 4);
  harness_->drain();
  nav_ = qobject_cast<platform::NavigationController*>(tabs_->viewControllers().value(0));
  ASSERT_NE(nullptr, nav_);
  ASSERT_EQ(3, nav_->viewControllers().size());
  auto* reopened = qobject_cast<QuDirectoryBrowserViewController*>(nav_->topViewController());
  ASSERT_NE(nullptr, reopened) << "the folder that was open is open again";
  EXPECT_EQ(open_root, reopened->root);
  EXPECT_EQ(name, reopened->sync.sync_name);
  EXPECT_EQ(QStringLiteral("a"), reopened->title());
  EXPECT_TRUE(reopened->view()->isVisible());
  ASSERT_TRUE(WaitUntil(
      [reopened] {
        return reopened->fileMetas && !reopened->fileMetas->empty() &&
               reopened->fileMetas->front().name == QStringLiteral("b");
      },
      90000, [reopened] { reopened->forceReload(); }));
  Shot(QStringLiteral("lists-relaunch-reopens-folder"));
  // The folder's back button names the sync: whole in a wide window, cut with one ellipsis in a
  // phone's, and never over the title.
  const QSize sizes[] = {QSize(375, 667), QSize(1000, 700)};
  for (const QSize& size : sizes) {
    SCOPED_TRACE("folder at " + std::to_string(size.width()));
    harness_->window().resize(size);
    harness_->drain();
    auto* back = harness_->find<QToolButton>(QStringLiteral("navBack"));
    auto* bar_title = harness_->find<QLabel>(QStringLiteral("navTitle"));
    ASSERT_NE(nullptr, back);
    ASSERT_NE(nullptr, bar_title);
    if (size.width() >= 1000) {
      EXPECT_EQ(QStringLiteral("‹ ") + name, back->text()) << "the wide bar has room for it";
      EXPECT_TRUE(back->toolTip().isEmpty());
    } else {
      EXPECT_TRUE(back->text().endsWith(QChar(0x2026))) << back->text().toStdString();
      EXPECT_EQ(name, back->toolTip());
    }
    EXPECT_LE(back->fontMetrics().horizontalAdvance(back->text()), back->contentsRect().width());
    const int title_text = bar_title->fontMetrics().horizontalAdvance(bar_title->text());
    EXPECT_LE(back->mapTo(nav_->navigationBar(), QPoint(back->width(), 0)).x(),
              bar_title->x() + (bar_title->width() - title_text) / 2);
    Shot(QStringLiteral("lists-relaunch-folder-back-%1").arg(size.width()));
  }
  // Back goes to the sync's root, whose back button speaks Chinese though no tap on the list
  // set one this launch, then to the list.
  nav_->popViewControllerAnimated(false);
  harness_->drain();
  auto* sync_root = qobject_cast<QuDirectoryBrowserViewController*>(nav_->topViewController());
  ASSERT_NE(nullptr, sync_root);
  EXPECT_EQ(name, sync_root->title());
  for (const QSize& size : sizes) {
    SCOPED_TRACE("sync root at " + std::to_string(size.width()));
    harness_->window().resize(size);
    harness_->drain();
    auto* back = harness_->find<QToolButton>(QStringLiteral("navBack"));
    ASSERT_NE(nullptr, back);
    EXPECT_EQ(QStringLiteral("‹ 返回"), back->text());
  }
  nav_->popViewControllerAnimated(false);
  harness_->drain();
  EXPECT_NE(nullptr, qobject_cast<QuSyncsViewController*>(nav_->topViewController()));
#endif
}

// A folder inside this device's synced folder is a disk of its own (a folder of a tmpfs bound
// there, in this process's own mounts), and the disk goes: once the core answers 71 for it, the
// sync's row names the folder, in red, while the rest of the synced folder syncs. The disk
// mounted again: once the core's status is 0, the row shows the devices again, without a pull.
TEST_F(ListsStoryTest, TheRowNamesAFolderWhoseDiskIsAwayAndReadsAsEverOnceItIsBack) {
  Launch();
  if (HasFatalFailure()) return;
#if QV_STORY_LAN
  ASSERT_TRUE(story::HaveOwnMounts()) << "the story's process has no mounts of its own";
  std::unique_ptr<test::NodeProcess> peer = PeerWithSync("照片");
  if (HasFailure()) return;
  const QString devices = QStringLiteral("1个在线设备");
  ASSERT_TRUE(WaitForRow(QStringLiteral("照片"), devices)) << "the peer's sync never listed";
  ASSERT_TRUE(list_->syncdirs().has_value());
  const shell::TreeInfoIOS* local = nullptr;
  for (const shell::TreeInfoIOS& tree : list_->syncdirs()->at(0).trees) {
    if (tree.is_local) local = &tree;
  }
  ASSERT_NE(nullptr, local);
  const int tree_id = local->tree_id;
  const std::string root = local->tree_root.toStdString();
  ASSERT_TRUE(QDir().mkpath(local->tree_root));

  // The disk: a folder of a tmpfs outside the synced folder, bound onto its "sub" with a file.
  QTemporaryDir disk_dir;
  test::SmallDisk disk(disk_dir.path().toStdString() + "/disk", 4);
  ASSERT_TRUE(disk.ok()) << "cannot mount a tmpfs here";
  const std::string content = disk_dir.path().toStdString() + "/disk/content";
  const std::string sub = root + "/sub";
  ASSERT_TRUE(QDir().mkpath(QString::fromStdString(content)));
  ASSERT_TRUE(QDir().mkpath(QString::fromStdString(sub)));
  { std::ofstream(content + "/on-disk.txt") << "the disk's own file"; }
  auto bind = [&] { return mount(content.c_str(), sub.c_str(), nullptr, MS_BIND, nullptr) == 0; };
  ASSERT_TRUE(bind());
  bound_ = sub;
  // The core has scanned the disk, and so knows the folder for a mount of its own, once its
  // listing holds the disk's file.
  const int sync_id = list_->syncdirs()->at(0).sync_id;
  auto listed = [sync_id] {
    ListSyncResult listing;
    if (shell::QuKernel::sharedQuKernel()->ListSync(sync_id, "/sub", &listing) != 0) return false;
    for (const FileMeta& file : listing.files) {
      if (file.name == "on-disk.txt") return true;
    }
    return false;
  };
  ASSERT_TRUE(WaitUntil(listed)) << "the core never listed the disk's file";
  auto status = [tree_id] {
    TreeStatus figures;
    return shell::QuKernel::sharedQuKernel()->QueryTreeStatus(tree_id, &figures);
  };
  ASSERT_TRUE(WaitUntil([&] { return status() == 0; }));
  ASSERT_TRUE(WaitUntil([&] { return SyncRow(0)->devcnt->text() == devices; }));

  // The disk goes.
  ASSERT_EQ(0, umount2(sub.c_str(), MNT_DETACH));
  bound_.clear();
  ASSERT_TRUE(WaitUntil([&] { return status() == ERR_FOLDER_NOT_MOUNTED; }))
      << "the core never said the folder waits for its disk";
  const QString waits = QStringLiteral("文件夹“sub”所在的磁盘没有挂载，其余文件照常同步");
  // The list asks the core again every few seconds on its own.
  ASSERT_TRUE(WaitUntil([&] { return platform::FullText(SyncRow(0)->devcnt) == waits; }, 60000))
      << "the row says: " << platform::FullText(SyncRow(0)->devcnt).toStdString();
  EXPECT_TRUE(SyncRow(0)->devcnt->styleSheet().contains("red"));
  EXPECT_EQ(ERR_FOLDER_NOT_MOUNTED, status()) << "the disk came back by itself";
  Shot(QStringLiteral("lists-folder-disk-away"));
  // A large window shows it whole.
  const QSize phone = harness_->window().size();
  harness_->window().resize(1280, 800);
  harness_->drain();
  EXPECT_EQ(waits, SyncRow(0)->devcnt->text());
  Shot(QStringLiteral("lists-folder-disk-away-wide"));
  harness_->window().resize(phone);
  harness_->drain();
  EXPECT_TRUE(listed()) << "the disk's file was taken as deleted";

  // The same disk back.
  ASSERT_TRUE(bind());
  bound_ = sub;
  ASSERT_TRUE(WaitUntil([&] { return status() == 0; })) << "the core never said the disk is back";
  ASSERT_TRUE(WaitUntil([&] { return SyncRow(0)->devcnt->text() == devices; }, 60000))
      << "the row says: " << platform::FullText(SyncRow(0)->devcnt).toStdString();
  EXPECT_TRUE(SyncRow(0)->devcnt->styleSheet().contains("gray"));
  Shot(QStringLiteral("lists-folder-disk-back"));
#endif
}

TEST_F(ListsStoryTest, SettingsRowsPortAndPassphrase) {
  Launch();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(harness_->tap(QStringLiteral("tab2")));
  auto* settings_nav =
      qobject_cast<platform::NavigationController*>(tabs_->viewControllers().value(2));
  ASSERT_NE(nullptr, settings_nav);
  auto* settings = qobject_cast<QuSettingsViewController*>(settings_nav->topViewController());
  ASSERT_NE(nullptr, settings) << "the third tab's root is the settings screen";
  QuKernel* kernel = QuKernel::singleInstance();
  EXPECT_EQ(QString::fromStdString(kernel->GetDeviceName()), settings->deviceName()->text());
  EXPECT_EQ(QStringLiteral("10.78.0.1"), settings->deviceIp()->text());
  EXPECT_EQ(QString::number(kernel->GetRoutePort()), settings->deviceRoutePort()->text());
  EXPECT_EQ(QString::number(kernel->GetDataPort()), settings->deviceDataPort()->text());
  EXPECT_EQ(QString::number(kernel->GetDiscoverPort()), settings->deviceDiscoverPort()->text());
  EXPECT_EQ(QString::fromLatin1(kAccount), settings->deviceToken()->text());
  EXPECT_EQ(QLineEdit::Password, settings->deviceToken()->echoMode());
  Shot(QStringLiteral("settings-1-rows"));

  // The data-port dialog: 9600 sets the label.
  settings->tableView()->tapRowAtIndexPath(settings->indexPathOf("PubPortSettingCell"));
  harness_->drain();
  ASSERT_TRUE(harness_->type(QStringLiteral("alertTextField0"), QStringLiteral("9600")));
  Shot(QStringLiteral("settings-2-data-port"));
  ASSERT_TRUE(harness_->answerAlert(QStringLiteral("确定")));
  EXPECT_EQ(9600, kernel->GetDataPort());
  EXPECT_EQ(QStringLiteral("9600"), settings->deviceDataPort()->text());

  // The keyboard, as a desktop user answers a dialog: Esc cancels, Return confirms.
  const int discover_port = kernel->GetDiscoverPort();
  settings->tableView()->tapRowAtIndexPath(settings->indexPathOf("DiscoverPortSettingCell"));
  harness_->drain();
  ASSERT_TRUE(harness_->type(QStringLiteral("alertTextField0"), QStringLiteral("9700")));
  QTest::keyClick(harness_->find(QStringLiteral("alertTextField0")), Qt::Key_Escape);
  harness_->drain();
  EXPECT_EQ(nullptr, harness_->find(QStringLiteral("alertTextField0"))) << "Esc closes the dialog";
  EXPECT_EQ(discover_port, kernel->GetDiscoverPort());
  settings->tableView()->tapRowAtIndexPath(settings->indexPathOf("PubPortSettingCell"));
  harness_->drain();
  ASSERT_TRUE(harness_->type(QStringLiteral("alertTextField0"), QStringLiteral("9601")));
  QTest::keyClick(harness_->find(QStringLiteral("alertTextField0")), Qt::Key_Return);
  harness_->drain();
  EXPECT_EQ(nullptr, harness_->find(QStringLiteral("alertTextField0"))) << "Return closes it";
  EXPECT_EQ(9601, kernel->GetDataPort());
  EXPECT_EQ(QStringLiteral("9601"), settings->deviceDataPort()->text());

  // A passphrase change changes the account name.
  settings->tableView()->tapRowAtIndexPath(settings->indexPathOf("DeviceTokenSettingCell"));
  harness_->drain();
  auto* token = qobject_cast<QuSetTokenViewController*>(settings_nav->topViewController());
  ASSERT_NE(nullptr, token);
  token->textField()->clear();
  ASSERT_TRUE(harness_->type(token->textField(), QStringLiteral("newstory2026")));
  // "确定" held down looks pressed as the back button does, also while the screen's checker
  // goes over the text (every half second), and its release commits.
  QPointer<QToolButton> commit = harness_->find<QToolButton>(QStringLiteral("tokenCommit"));
  ASSERT_FALSE(commit.isNull());
  ASSERT_TRUE(commit->isEnabled());
  QTest::mousePress(commit, Qt::LeftButton, {}, commit->rect().center());
  QTest::qWait(1200);
  harness_->drain();
  ASSERT_FALSE(commit.isNull()) << "the bar made its buttons anew under the press";
  EXPECT_TRUE(commit->isDown());
  Shot(QStringLiteral("settings-2b-commit-pressed"));
  QTest::mouseRelease(commit, Qt::LeftButton, {}, commit->rect().center());
  harness_->drain();
  EXPECT_EQ(settings, settings_nav->topViewController());
  EXPECT_EQ("newstory2026", kernel->GetAccountName());
  harness_->drain();
  EXPECT_EQ(QStringLiteral("newstory2026"), settings->deviceToken()->text());
  EXPECT_FALSE(Log().contains("newstory2026"));
}

TEST_F(ListsStoryTest, SettingsFeedbackAboutAndReset) {
  Launch();
  if (HasFatalFailure()) return;
  qApp->setProperty("CFBundleShortVersionString", QStringLiteral("1.2"));
  qApp->setProperty("CFBundleVersion", QStringLiteral("45"));
  ASSERT_TRUE(harness_->tap(QStringLiteral("tab2")));
  auto* settings_nav =
      qobject_cast<platform::NavigationController*>(tabs_->viewControllers().value(2));
  ASSERT_NE(nullptr, settings_nav);
  auto* settings = qobject_cast<QuSettingsViewController*>(settings_nav->topViewController());
  ASSERT_NE(nullptr, settings);

  // Feedback reaches a loopback server.
  test::HttpCaptureServer server;
  ASSERT_TRUE(server.ok());
  SupportSettings::setFeedbackBaseAddress(QString::fromStdString(server.base()) + "/app.php");
  settings->tableView()->tapRowAtIndexPath(settings->indexPathOf("SendFeecbackCell"));
  harness_->drain();
  auto* form = qobject_cast<QuFeedbackViewController*>(settings_nav->topViewController());
  ASSERT_NE(nullptr, form);
  // The form takes the keyboard as it appears: typing at once, without a click, fills its first
  // field, the contact; Tab goes on to the text, which loses its hint, and Shift+Tab back.
  EXPECT_EQ(QuFeedbackViewController::kPlaceholder, form->content()->toPlainText());
  harness_->typeAtKeyboard(QStringLiteral("me@example.org"));
  EXPECT_EQ(QStringLiteral("me@example.org"), form->mail()->text());
  EXPECT_FALSE(form->isSendEnabled());
  harness_->pressAtKeyboard(Qt::Key_Tab);
  harness_->typeAtKeyboard(QStringLiteral("fine"));
  EXPECT_EQ(QStringLiteral("fine"), form->content()->toPlainText());
  EXPECT_TRUE(form->isSendEnabled());
  // Back in a filled field its text is selected, as on any desktop form: End keeps it.
  harness_->pressAtKeyboard(Qt::Key_Backtab, Qt::ShiftModifier);
  harness_->pressAtKeyboard(Qt::Key_End);
  harness_->typeAtKeyboard(QStringLiteral(".cn"));
  EXPECT_EQ(QStringLiteral("me@example.org.cn"), form->mail()->text());
  EXPECT_EQ(QStringLiteral("fine"), form->content()->toPlainText());
  Shot(QStringLiteral("settings-2c-feedback-typed"));
  // A long text: the box ends above the tab bar, and the caret stays in sight line after line,
  // in the smallest window, a phone's and a wide one, also as the window changes under it.
  auto in_window = [this](const QWidget* w) {
    return QRect(w->mapTo(&harness_->window(), QPoint(0, 0)), w->size());
  };
  harness_->pressAtKeyboard(Qt::Key_Tab);
  ASSERT_TRUE(form->content()->hasFocus());
  harness_->pressAtKeyboard(Qt::Key_End, Qt::ControlModifier);
  for (const QSize& size : {QSize(320, 568), QSize(375, 667), QSize(1000, 700)}) {
    SCOPED_TRACE("feedback at " + std::to_string(size.width()));
    harness_->window().resize(size);
    harness_->drain();
    for (int line = 0; line < 40; ++line) {
      harness_->pressAtKeyboard(Qt::Key_Return);
      harness_->typeAtKeyboard(QStringLiteral("line %1 at %2").arg(line).arg(size.width()));
    }
    const QRect bar = in_window(tabs_->tabBar());
    const QRect form_area = in_window(form->tableView()->viewport());
    QTextEdit* box = form->content();
    const QRect caret(box->viewport()->mapTo(&harness_->window(), box->cursorRect().topLeft()),
                      box->cursorRect().size());
    ASSERT_TRUE(tabs_->tabBar()->isVisible());
    EXPECT_LT(form_area.bottom(), bar.top());
    EXPECT_LE(in_window(box).bottom(), form_area.bottom()) << "the box runs under the tab bar";
    EXPECT_LE(caret.bottom(), form_area.bottom()) << "the caret is out of sight";
    EXPECT_GE(caret.top(), form_area.top()) << "the caret is out of sight";
    Shot(QStringLiteral("settings-2d-feedback-long-%1").arg(size.width()));
  }
  harness_->window().resize(QSize(320, 568));
  harness_->drain();
  form->mail()->setText(QStringLiteral("me@example.org"));
  form->content()->setPlainText(QStringLiteral("很好用"));
  harness_->drain();
  ASSERT_TRUE(harness_->tap(QStringLiteral("feedbackSend")));
  ASSERT_TRUE(QTest::qWaitFor([&server] { return !server.RequestLines().empty(); }, 30000));
  const std::string uuid = QuKernel::singleInstance()->GetDeviceUuid();
  EXPECT_EQ("GET /app.php/feedback/" + uuid +
                "/iOS-1.2-Beta/%E5%BE%88%E5%A5%BD%E7%94%A8/me%40example.org HTTP/1.1",
            server.RequestLines()[0]);

  // About.
  settings->tableView()->tapRowAtIndexPath(settings->indexPathOf("AboutQuorvel"));
  harness_->drain();
  auto* about = qobject_cast<QuAbout*>(settings_nav->topViewController());
  ASSERT_NE(nullptr, about);
  EXPECT_TRUE(about->contentt()->toPlainText().contains(QStringLiteral("版本 1.2(45)")));
  // One look with the other screens: the content reaches the screen's edges with no frame round
  // it, and the strip above the bar is the one every screen has.
  for (const QSize& size : {QSize(375, 667), QSize(1000, 700)}) {
    SCOPED_TRACE("about at " + std::to_string(size.width()));
    harness_->window().resize(size);
    harness_->drain();
    QWidget* page = about->view();
    const QImage shot = harness_->window().grab().toImage();
    const QPoint top_left = page->mapTo(&harness_->window(), QPoint(0, 0));
    const int mid_y = top_left.y() + page->height() / 2;
    const int left = top_left.x();
    const int right = left + page->width() - 1;
    EXPECT_EQ(shot.pixelColor(left + 3, mid_y), shot.pixelColor(left, mid_y)) << "a left frame";
    EXPECT_EQ(shot.pixelColor(right - 3, mid_y), shot.pixelColor(right, mid_y)) << "a right frame";
    const int bottom = top_left.y() + page->height() - 1;
    EXPECT_EQ(shot.pixelColor(left + 3, bottom - 3), shot.pixelColor(left + 3, bottom))
        << "a bottom frame";
    settings_nav->popViewControllerAnimated(false);
    harness_->drain();
    const QImage under = harness_->window().grab().toImage();
    EXPECT_EQ(under.pixelColor(size.width() / 2, platform::Window::kStatusBarHeight / 2),
              shot.pixelColor(size.width() / 2, platform::Window::kStatusBarHeight / 2));
    settings->tableView()->tapRowAtIndexPath(settings->indexPathOf("AboutQuorvel"));
    harness_->drain();
    about = qobject_cast<QuAbout*>(settings_nav->topViewController());
    ASSERT_NE(nullptr, about);
  }
  harness_->window().resize(QSize(320, 568));
  harness_->drain();
  Shot(QStringLiteral("settings-3-about"));
  settings_nav->popViewControllerAnimated(true);
  harness_->drain();

  // Reset: the first-run screen, the data folder gone, the discovery port kept.
  const QString data = QuKernel::getAppDocumentPath();
  ASSERT_TRUE(QDir(data).exists());
  const QVariant port =
      shell::QuGlobalPersist::sharedQuGlobalPersist()->objectForKey(shell::kCurrentDiscoverPort);
  ASSERT_TRUE(port.isValid());
  settings->tableView()->tapRowAtIndexPath(settings->indexPathOf("ResetAllSettingsCell"));
  harness_->drain();
  ASSERT_TRUE(harness_->answerAlert(QStringLiteral("确定")));
  QuKernel::sharedQuKernel()->queue().Sync([] {});
  ASSERT_TRUE(WaitUntil(
      [this] {
        platform::ViewController* root = harness_->window().rootViewController();
        return root != nullptr && shell::IsKindOfClassNamed(root, "QuLoginViewController");
      },
      10000));
  EXPECT_FALSE(QDir(data).exists());
  EXPECT_EQ(port, shell::QuGlobalPersist::sharedQuGlobalPersist()->objectForKey(
                      shell::kCurrentDiscoverPort));
  // The new first-run screen has the keyboard: typing at once lands in its passphrase field.
  harness_->drain();
  harness_->typeAtKeyboard(QStringLiteral("again2026"));
  auto* field = harness_->find<QLineEdit>(QStringLiteral("acc"));
  ASSERT_NE(nullptr, field);
  EXPECT_EQ(QStringLiteral("again2026"), field->text());
  Shot(QStringLiteral("settings-4-after-reset"));
  qApp->setProperty("CFBundleShortVersionString", QVariant());
  qApp->setProperty("CFBundleVersion", QVariant());
}

TEST_F(ListsStoryTest, QrScannerAndShare) {
  Launch();
  if (HasFatalFailure()) return;
  // The scanner from the sync list's bar: no camera here, so the notice shows.
  ASSERT_TRUE(harness_->tap(QStringLiteral("syncListScan")));
  auto* scanner = qobject_cast<ScanSyncViewController*>(nav_->topViewController());
  ASSERT_NE(nullptr, scanner);
  ASSERT_NE(nullptr, scanner->cameraNotice());
  EXPECT_TRUE(scanner->cameraNotice()->isVisible());
  Shot(QStringLiteral("qr-1-scanner"));
  // A picture without a code: the scanning overlay ends and the screen says why.
  const QString blank = peer_dir_.filePath(QStringLiteral("blank.png"));
  QImage white(300, 300, QImage::Format_RGB32);
  white.fill(Qt::white);
  ASSERT_TRUE(white.save(blank));
  ScanSyncViewController::setImageChooser([blank](QWidget*) { return blank; });
  ASSERT_TRUE(harness_->tap(QStringLiteral("scanFromImage")));
  EXPECT_TRUE(WaitUntil(
      [scanner] { return scanner->lblStatus()->text() == QStringLiteral("图片中没有找到二维码"); },
      10000));
  EXPECT_TRUE(scanner->lblStatus()->isVisible());
  EXPECT_FALSE(scanner->isReading());
  EXPECT_EQ(nullptr, scanner->scanningView());
  EXPECT_TRUE(scanner->viewPreview()->findChildren<QuScanningView*>().isEmpty());
  EXPECT_FALSE(Log().contains("qrScannerFinishedWithData:"));
  Shot(QStringLiteral("qr-1b-picture-without-code"));
  // A picture of a code reaches the sync list, which writes its log line.
  const QString code = peer_dir_.filePath(QStringLiteral("code.png"));
  ASSERT_TRUE(platform::QrCode::encode(QStringLiteral("书房电脑;/data/照片"), 6).save(code));
  ScanSyncViewController::setImageChooser([code](QWidget*) { return code; });
  ASSERT_TRUE(harness_->tap(QStringLiteral("scanFromImage")));
  EXPECT_TRUE(WaitUntil([this] { return Log().contains("qrScannerFinishedWithData:"); }, 10000));
  ScanSyncViewController::setImageChooser({});
  // The toolkit's file dialog, as the program sets it up: Chinese throughout, the kind and date
  // of a folder included, and it opens in the home folder, not where the program was started.
  platform::InstallToolkitTranslations(QCoreApplication::instance());
  ASSERT_TRUE(QDir().mkpath(harness_->home() + QStringLiteral("/照片")));
  const QString started_in = QDir::currentPath();
  ASSERT_TRUE(QDir::setCurrent(peer_dir_.path()));
  struct Seen {
    QString folder, kind, date, cancel;
    bool found = false;
  } seen;
  QTimer::singleShot(0, [&seen, this] {
    QFileDialog* dialog = nullptr;
    QDeadlineTimer deadline(20000);
    while (dialog == nullptr && !deadline.hasExpired()) {
      dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
      if (dialog == nullptr) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    if (dialog == nullptr) return;
    seen.found = true;
    seen.folder = dialog->directory().absolutePath();
    auto* view = dialog->findChild<QTreeView*>(QStringLiteral("treeView"));
    QAbstractItemModel* model = view != nullptr ? view->model() : nullptr;
    QModelIndex row;
    QDeadlineTimer listed(20000);
    while (model != nullptr && !listed.hasExpired()) {
      const QModelIndex root = view->rootIndex();
      for (int r = 0; r < model->rowCount(root); ++r) {
        if (model->index(r, 0, root).data().toString() == QStringLiteral("照片")) {
          row = model->index(r, 0, root);
        }
      }
      if (row.isValid()) break;
      QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    if (row.isValid()) {
      seen.kind = model->index(row.row(), 2, row.parent()).data().toString();
      seen.date = model->index(row.row(), 3, row.parent()).data().toString();
    }
    if (auto* box = dialog->findChild<QDialogButtonBox*>()) {
      if (QPushButton* cancel = box->button(QDialogButtonBox::Cancel)) seen.cancel = cancel->text();
    }
    // The dialog is a window of its own: its picture beside the screenshots.
    const QString shots =
        QFileInfo(harness_->screenshot(QStringLiteral("qr-1c-file-dialog"))).path();
    dialog->grab().save(shots + QStringLiteral("/qr-1c-file-dialog-window.png"));
    dialog->reject();
  });
  ASSERT_TRUE(harness_->tap(QStringLiteral("scanFromImage")));
  QDir::setCurrent(started_in);
  ASSERT_TRUE(seen.found) << "no file dialog opened";
  EXPECT_EQ(QDir(harness_->home()).absolutePath(), seen.folder);
  EXPECT_EQ(QStringLiteral("文件夹"), seen.kind);
  const QDateTime made = QFileInfo(harness_->home() + QStringLiteral("/照片")).lastModified();
  EXPECT_EQ(QLocale(QLocale::Chinese, QLocale::China).toString(made, QLocale::ShortFormat),
            seen.date);
  EXPECT_EQ(QStringLiteral("取消"), seen.cancel);
  // Typing by hand starts in an empty box: the example entry is only a hint.
  ASSERT_TRUE(harness_->tap(QStringLiteral("scanSwitchInput")));
  QTextEdit* typed = scanner->userInputTextView();
  ASSERT_NE(nullptr, typed);
  EXPECT_TRUE(typed->toPlainText().isEmpty());
  EXPECT_EQ(scanner->placeHolderInTextview(), typed->placeholderText());
  EXPECT_FALSE(typed->placeholderText().isEmpty());
  ASSERT_TRUE(harness_->type(typed, QStringLiteral("desk;/data")));
  EXPECT_EQ(QStringLiteral("desk;/data"), typed->toPlainText());
  Shot(QStringLiteral("qr-1d-manual-input"));
  nav_->popViewControllerAnimated(true);
  harness_->drain();
  // The share screen, opened with nothing handed over, shows an empty image.
  ASSERT_TRUE(list_->performSegueWithIdentifierSender(QStringLiteral("ShareSyncdir"), nullptr));
  harness_->drain();
  auto* share = qobject_cast<ShareSyncViewController*>(nav_->topViewController());
  ASSERT_NE(nullptr, share);
  EXPECT_TRUE(share->image().isNull());
  EXPECT_TRUE(share->imageView()->pixmap().isNull());
  Shot(QStringLiteral("qr-2-share-empty"));
}

}  // namespace
}  // namespace qv::screens

int main(int argc, char** argv) {
  return qv::story::RunStories(argc, argv, "lists", &qv::screens::g_in_lan);
}
