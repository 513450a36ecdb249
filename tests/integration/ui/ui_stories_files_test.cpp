// Stories of the file screens over the real core, with a second device (a qvnode process) on a
// small network of namespaces: browsing a peer's sync, keeping favourites, and previewing files
// after a single-file download. main() builds the network and moves this process into node 0's
// namespace before any thread exists; the peer runs in node 1. Screenshots land in the artifacts
// folder of the build tree.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QLabel>
#include <QRegularExpression>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QThread>
#include <QToolButton>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>

#include "app/platform/animator.h"
#include "app/platform/navigation_controller.h"
#include "app/platform/testing/ui_test_harness.h"
#include "app/platform/toast.h"
#include "app/platform/window.h"
#include "app/platform/work_pool.h"
#include "app/screens/browser/browse_cell.h"
#include "app/screens/browser/qu_directory_browser_view_controller.h"
#include "app/screens/preview/download_view_in_preview.h"
#include "app/screens/preview/qu_ql_preview_controller.h"
#include "app/screens/preview/qu_ql_preview_download_controller.h"
#include "app/screens/preview/ring.h"
#include "app/screens/tabbar/qu_tab_bar_view_controller.h"
#include "app/shell/qu_kernel.h"
#include "app/shell/qu_sync_manager.h"
#include "tests/integration/ui/story_peer.h"

#if defined(QV_NODE)
#define QV_STORY_LAN 1
#else
#define QV_STORY_LAN 0
#endif

namespace qv::screens {
namespace {

using platform::testing::UiTestHarness;
using shell::FileMetaIOS;
using shell::QuKernel;
using shell::QuSyncManager;
using shell::SyncInfoIOS;
using shell::TreeInfoIOS;

constexpr char kAccount[] = "storyaccount";
bool g_in_lan = false;
using PeerNode = story::StoryPeer;

class FilesStoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!QV_STORY_LAN) GTEST_SKIP() << "needs tools/qvnode and the Lan fixture";
    ASSERT_TRUE(g_in_lan) << "the story's network could not be built";
    harness_ = std::make_unique<UiTestHarness>();
    QuKernel::ResetForTesting();
    story::UseStoryTimers();
    folder_ = peer_dir_.path() + QStringLiteral("/photos");
  }
  void TearDown() override {
    platform::Animator::instance().finishAll();
    // The screens go first: their polls and listing passes would otherwise reach for the core
    // after it stopped, start it again, and leave it running as the process ends.
    if (harness_) {
      harness_->window().setRootViewController(nullptr);
      harness_->drain(10000);
    }
    platform::WorkPool::Global().WaitIdle(10000);
    QuKernel::ResetForTesting();
    harness_.reset();
  }

  void Write(const QString& relative, const QByteArray& bytes) {
    const QString path = folder_ + relative;
    ASSERT_TRUE(QDir().mkpath(QFileInfo(path).path()));
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
  }
  void WriteImage(const QString& relative, int w, int h) {
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(QColor(40, 120, 200));
    ASSERT_TRUE(QDir().mkpath(QFileInfo(folder_ + relative).path()));
    ASSERT_TRUE(image.save(folder_ + relative, "PNG"));
  }

  // The peer holds a sync over folder_ and keeps its root as favourite, so it offers its files.
  void PeerWithSync(PeerNode& peer, const std::string& name) {
    ASSERT_EQ(
        0, PeerNode::Field(peer.Call(std::string("Initialize ") + kAccount + " plumkite"), "rc"));
    ASSERT_EQ(0, PeerNode::Field(peer.Call("Startup"), "rc"));
    const std::string created = peer.Call("CreateSync \"" + name + "\"");
    ASSERT_EQ(0, PeerNode::Field(created, "rc")) << created;
    const int sync_id = PeerNode::Field(created, "sync_id");
    const std::string tree =
        peer.Call("CreateTree " + std::to_string(sync_id) + " \"" + folder_.toStdString() + "\"");
    ASSERT_EQ(0, PeerNode::Field(tree, "rc")) << tree;
    const int tree_id = PeerNode::Field(tree, "tree_id");
    ASSERT_EQ(0, PeerNode::Field(peer.Call("AddFavorite " + std::to_string(tree_id) + " /"), "rc"));
  }

  void FirstRun() {
    QuKernel* kernel = QuKernel::singleInstance();
    ASSERT_EQ(3, kernel->startupError());
    ASSERT_TRUE(kernel->InitializeKernelWithAccount(QString::fromLatin1(kAccount), QString()));
    ASSERT_EQ(shell::kQuKernelRunning, kernel->status());
  }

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

  std::optional<SyncInfoIOS> WaitForSync(const QString& name) {
    std::optional<SyncInfoIOS> found;
    WaitUntil([&] {
      if (auto syncs = QuSyncManager::sharedQuSyncManager()->querySyncInfo()) {
        for (const SyncInfoIOS& sync : *syncs) {
          if (sync.sync_name == name) found = sync;
        }
      }
      return found.has_value();
    });
    return found;
  }

  static const TreeInfoIOS* LocalTree(const SyncInfoIOS& sync) {
    for (const TreeInfoIOS& tree : sync.trees) {
      if (tree.is_local) return &tree;
    }
    return nullptr;
  }

  // The phone's screens: the tab bar over a navigation stack, the browser of the sync on top.
  // With program_tabs the tab bar is the program's own, its three tabs and its speed bar driven
  // by the syncs that start and finish.
  QuDirectoryBrowserViewController* OpenSync(const QString& name, bool program_tabs = false) {
    FirstRun();
    if (HasFatalFailure()) return nullptr;
    std::optional<SyncInfoIOS> sync = WaitForSync(name);
    EXPECT_TRUE(sync.has_value()) << "the peer's sync never listed";
    if (!sync) return nullptr;
    sync_ = *sync;
    const TreeInfoIOS* local = LocalTree(sync_);
    EXPECT_NE(nullptr, local);
    if (local == nullptr) return nullptr;
    tree_ = *local;
    tabs_ = new QuTabBarViewController;
    if (program_tabs) {
      tabs_->awakeFromNib();
      nav_ = qobject_cast<platform::NavigationController*>(tabs_->viewControllers().value(0));
      EXPECT_NE(nullptr, nav_);
      if (nav_ == nullptr) return nullptr;
    } else {
      nav_ = new platform::NavigationController(new platform::ViewController);
      tabs_->setViewControllers({nav_});
    }
    harness_->window().setRootViewController(tabs_);
    harness_->drain();
    tabs_->unForbidSpeedBar();
    auto* browser = QuDirectoryBrowserViewController::getVcForSync(sync_, tree_, "/", nullptr);
    nav_->pushViewControllerAnimated(browser, true);
    harness_->drain();
    return browser;
  }

  static QStringList Names(const QuDirectoryBrowserViewController* vc) {
    QStringList names;
    if (vc->fileMetas) {
      for (const FileMetaIOS& m : *vc->fileMetas) names.append(m.name);
    }
    return names;
  }
  static int RowOf(const QuDirectoryBrowserViewController* vc, const QString& name) {
    return static_cast<int>(Names(vc).indexOf(name));
  }
  static const FileMetaIOS* EntryOf(const QuDirectoryBrowserViewController* vc,
                                    const QString& name) {
    const int row = RowOf(vc, name);
    return row < 0 ? nullptr : &(*vc->fileMetas)[row];
  }
  static BrowseCell* CellOf(QuDirectoryBrowserViewController* vc, const QString& name) {
    const int row = RowOf(vc, name);
    if (row < 0) return nullptr;
    vc->tableView()->scrollToRowAtIndexPath(IndexPath::forRowInSection(row, 0),
                                            platform::ScrollPosition::kNone, false);
    return qobject_cast<BrowseCell*>(
        vc->tableView()->cellForRowAtIndexPath(IndexPath::forRowInSection(row, 0)));
  }
  // Lists again (as a pull does) until the browser shows every name.
  bool WaitForNames(QuDirectoryBrowserViewController* vc, const QStringList& names) {
    return WaitUntil(
        [&] {
          for (const QString& n : names) {
            if (!Names(vc).contains(n)) return false;
          }
          return true;
        },
        90000, [vc] { vc->forceReload(); });
  }
  void Tap(QuDirectoryBrowserViewController* vc, const QString& name) {
    const int row = RowOf(vc, name);
    ASSERT_GE(row, 0) << name.toStdString();
    vc->tableView()->tapRowAtIndexPath(IndexPath::forRowInSection(row, 0));
    harness_->drain();
  }

  // A screenshot once rows have faded in and the ring has reached what it shows.
  void Shot(const QString& name) {
    platform::Animator::instance().finishAll();
    if (auto* preview = qobject_cast<QuQLPreviewDownloadController*>(
            nav_ != nullptr ? nav_->topViewController() : nullptr)) {
      if (preview->downloadView != nullptr) {
        RingLayer* ring = preview->downloadView->progressIndicator->animLayer();
        if (ring != nullptr) ring->animation()->setCurrentTime(RingLayer::kAnimationMs);
      }
    }
    harness_->drain();
    harness_->screenshot(name);
  }

  std::unique_ptr<UiTestHarness> harness_;
  QTemporaryDir peer_dir_;
  QString folder_;
  SyncInfoIOS sync_;
  TreeInfoIOS tree_;
  QuTabBarViewController* tabs_ = nullptr;
  platform::NavigationController* nav_ = nullptr;
};

TEST_F(FilesStoryTest, BrowseAPeersSyncFoldersFirstAndNewFilesAsInsertedRows) {
  Write("/a.txt", "story");
  WriteImage("/B.png", 84, 60);
  Write("/sub/b.txt", "inside");
  Write("/zdir/z.txt", "inside");
  PeerNode peer(peer_dir_.path());
  PeerWithSync(peer, "照片");
  if (HasFatalFailure()) return;
  QuDirectoryBrowserViewController* browser = OpenSync(QStringLiteral("照片"));
  ASSERT_NE(nullptr, browser);
  ASSERT_TRUE(WaitForNames(browser, {"a.txt", "B.png", "sub", "zdir"}))
      << Names(browser).join(',').toStdString();
  EXPECT_EQ(QStringLiteral("照片"), browser->title());
  EXPECT_EQ((QStringList{"sub", "zdir", "a.txt", "B.png"}), Names(browser));
  Shot(QStringLiteral("story-browse-root"));

  Tap(browser, QStringLiteral("sub"));
  auto* deeper = qobject_cast<QuDirectoryBrowserViewController*>(nav_->topViewController());
  ASSERT_NE(nullptr, deeper);
  EXPECT_EQ(QStringLiteral("sub"), deeper->title());
  ASSERT_TRUE(WaitForNames(deeper, {"b.txt"}));
  Shot(QStringLiteral("story-browse-folder"));
  nav_->popViewControllerAnimated(true);
  harness_->drain();

  // A file added on the peer arrives with the next listing as one inserted row.
  const int full_reloads = browser->fullReloads();
  const int inserted = browser->rowsInserted();
  const int deleted = browser->rowsDeleted();
  Write("/c.txt", "late");
  ASSERT_TRUE(WaitForNames(browser, {"c.txt"}));
  EXPECT_EQ(full_reloads, browser->fullReloads());
  EXPECT_EQ(inserted + 1, browser->rowsInserted());
  EXPECT_EQ(deleted, browser->rowsDeleted());
  EXPECT_EQ((QStringList{"sub", "zdir", "a.txt", "B.png", "c.txt"}), Names(browser));
}

TEST_F(FilesStoryTest, FavouritesDownloadAndAnInheritedOneCannotBeRemovedHere) {
  Write("/a.txt", "favourite me");
  Write("/sub/b.txt", "inside");
  PeerNode peer(peer_dir_.path());
  PeerWithSync(peer, "文档");
  if (HasFatalFailure()) return;
  QuDirectoryBrowserViewController* browser = OpenSync(QStringLiteral("文档"));
  ASSERT_NE(nullptr, browser);
  ASSERT_TRUE(WaitForNames(browser, {"a.txt", "sub"}));

  BrowseCell* cell = CellOf(browser, QStringLiteral("a.txt"));
  ASSERT_NE(nullptr, cell);
  ASSERT_TRUE(harness_->tap(cell->favor));
  cell = CellOf(browser, QStringLiteral("a.txt"));
  EXPECT_EQ(QStringLiteral("已收藏"), cell->favorTitle->text());
  EXPECT_TRUE(EntryOf(browser, QStringLiteral("a.txt"))->isFavourited);
  if (!EntryOf(browser, QStringLiteral("a.txt"))->is_local) {
    EXPECT_TRUE(cell->isDownloading());
    EXPECT_EQ(QStringLiteral("正在下载中"), cell->downloadingTip->text());
  }
  Shot(QStringLiteral("story-favourite-downloading"));

  // Once synced, a listing shows the tip gone and the file in the sync's local folder.
  ASSERT_TRUE(WaitUntil(
      [&] {
        const FileMetaIOS* e = EntryOf(browser, QStringLiteral("a.txt"));
        return e != nullptr && e->is_local;
      },
      90000, [browser] { browser->forceReload(); }));
  EXPECT_FALSE(CellOf(browser, QStringLiteral("a.txt"))->isDownloading());
  const QString local_copy = tree_.tree_root + QStringLiteral("/a.txt");
  EXPECT_TRUE(local_copy.startsWith(QuKernel::getAppSyncdirRootPath() + QLatin1Char('/')));
  QFile copy(local_copy);
  ASSERT_TRUE(copy.open(QIODevice::ReadOnly));
  EXPECT_EQ(QByteArray("favourite me"), copy.readAll());

  // The folder becomes a favourite; its file cannot lose a favourite it inherits.
  ASSERT_TRUE(harness_->tap(CellOf(browser, QStringLiteral("sub"))->favor));
  EXPECT_TRUE(EntryOf(browser, QStringLiteral("sub"))->isFavourited);
  Tap(browser, QStringLiteral("sub"));
  auto* deeper = qobject_cast<QuDirectoryBrowserViewController*>(nav_->topViewController());
  ASSERT_NE(nullptr, deeper);
  ASSERT_TRUE(WaitForNames(deeper, {"b.txt"}));
  EXPECT_TRUE(EntryOf(deeper, QStringLiteral("b.txt"))->isFavourited);
  ASSERT_TRUE(harness_->tap(CellOf(deeper, QStringLiteral("b.txt"))->favor));
  EXPECT_EQ(QStringLiteral("请先取消收藏父目录！"), platform::Toast::currentText());
  EXPECT_TRUE(EntryOf(deeper, QStringLiteral("b.txt"))->isFavourited);
  Shot(QStringLiteral("story-favourite-inherited-toast"));
}

// While a favourite downloads, the speed bar lies over the bottom of the screen: the list ends at
// its top, so its last row, with "已收藏" and "正在下载中", and the scroll bar's end can be
// scrolled above it, in the smallest window and in a large one.
TEST_F(FilesStoryTest, WhileAFavouriteDownloadsTheLastRowScrollsAboveTheSpeedBar) {
  // More rows than the large window shows, and a large file that sorts last and crosses a slow
  // link (about 20 s at 40 Mbit/s).
  for (int i = 0; i < 24; ++i) Write(QString::asprintf("/note%02d.txt", i), "row");
  {
    QFile big(folder_ + QStringLiteral("/zz_large.bin"));
    ASSERT_TRUE(big.open(QIODevice::WriteOnly));
    QByteArray chunk(1 << 20, 'q');
    for (int i = 0; i < 96; ++i) {
      chunk[0] = static_cast<char>(i);
      ASSERT_EQ(chunk.size(), big.write(chunk));
    }
  }
  PeerNode peer(peer_dir_.path());
  PeerWithSync(peer, "长列表");
  if (HasFatalFailure()) return;
  QuDirectoryBrowserViewController* browser = OpenSync(QStringLiteral("长列表"), true);
  ASSERT_NE(nullptr, browser);
  ASSERT_TRUE(WaitForNames(browser, {"note00.txt", "note23.txt", "zz_large.bin"}));
  const QString last = QStringLiteral("zz_large.bin");
  const int last_row = RowOf(browser, last);
  ASSERT_EQ(static_cast<int>(browser->fileMetas->size()) - 1, last_row);
  ASSERT_TRUE(story::LimitPeerRate("40mbit"));
  ASSERT_TRUE(harness_->tap(CellOf(browser, last)->favor));
  ASSERT_TRUE(EntryOf(browser, last)->isFavourited);

  auto bar_shown = [this] {
    QLabel* bar = tabs_->speedPanel();
    return bar != nullptr && bar->isVisible() && bar->text().startsWith(QStringLiteral("下载："));
  };
  // In the window's coordinates.
  auto in_window = [this](const QWidget* w) {
    return QRect(w->mapTo(&harness_->window(), QPoint(0, 0)), w->size());
  };
  const QSize sizes[] = {platform::Window::kMinimumSize.expandedTo(QSize(320, 568)),
                         QSize(1000, 700)};
  for (const QSize& size : sizes) {
    SCOPED_TRACE(std::to_string(size.width()) + "x" + std::to_string(size.height()));
    harness_->window().resize(size);
    harness_->drain();
    ASSERT_TRUE(WaitUntil(bar_shown, 120000)) << "no download speed while the favourite arrives";
    // To the end of the list, as the scroll bar's end takes it; nothing runs the loop from here
    // on, so the bar stays as it was found.
    platform::TableView* table = browser->tableView();
    table->verticalScrollBar()->setValue(table->verticalScrollBar()->maximum());
    ASSERT_GT(table->verticalScrollBar()->maximum(), 0) << "the rows fill the window";
    auto* cell = qobject_cast<BrowseCell*>(
        table->cellForRowAtIndexPath(IndexPath::forRowInSection(last_row, 0)));
    ASSERT_NE(nullptr, cell);
    const QRect bar = in_window(tabs_->speedPanel());
    EXPECT_EQ(in_window(tabs_->tabBar()).top(), bar.bottom() + 1) << "the bar lies on the tabs";
    EXPECT_LT(in_window(cell).bottom(), bar.top());
    EXPECT_LE(in_window(cell).bottom(), in_window(table->viewport()).bottom());
    EXPECT_LT(in_window(table->viewport()).bottom(), bar.top());
    if (table->verticalScrollBar()->isVisible()) {
      EXPECT_LT(in_window(table->verticalScrollBar()).bottom(), bar.top());
    }
    ASSERT_TRUE(cell->favorTitle->isVisible());
    EXPECT_EQ(QStringLiteral("已收藏"), cell->favorTitle->text());
    EXPECT_LT(in_window(cell->favorTitle).bottom(), bar.top());
    if (cell->isDownloading()) {
      ASSERT_TRUE(cell->downloadingTip->isVisible());
      EXPECT_EQ(QStringLiteral("正在下载中"), cell->downloadingTip->text());
      EXPECT_LT(in_window(cell->downloadingTip).bottom(), bar.top());
    }
    Shot(QStringLiteral("story-speed-bar-last-row-%1").arg(size.width()));
  }
}

// A preview's download stalls: the peer's link goes down midway. The speed falls to 0, and the
// size still missing stays on the screen, true, never 0 while most of the file is missing.
TEST_F(FilesStoryTest, AStalledPreviewDownloadKeepsTheSizeStillMissing) {
  {
    ASSERT_TRUE(QDir().mkpath(folder_));
    QFile big(folder_ + QStringLiteral("/stall.bin"));
    ASSERT_TRUE(big.open(QIODevice::WriteOnly));
    QByteArray chunk(1 << 20, 's');
    for (int i = 0; i < 48; ++i) {
      chunk[0] = static_cast<char>(i);
      ASSERT_EQ(chunk.size(), big.write(chunk));
    }
  }
  PeerNode peer(peer_dir_.path());
  PeerWithSync(peer, "停顿");
  if (HasFatalFailure()) return;
  QuDirectoryBrowserViewController* browser = OpenSync(QStringLiteral("停顿"));
  ASSERT_NE(nullptr, browser);
  ASSERT_TRUE(WaitForNames(browser, {"stall.bin"}));
  ASSERT_TRUE(story::LimitPeerRate("8mbit"));  // about 1 MiB a second: the file takes ~48 s
  Tap(browser, QStringLiteral("stall.bin"));
  auto* preview = qobject_cast<QuQLPreviewDownloadController*>(nav_->topViewController());
  ASSERT_NE(nullptr, preview);
  ASSERT_NE(nullptr, preview->downloadView.data());
  constexpr double kMb = 1024 * 1024;
  ASSERT_TRUE(WaitUntil([&] { return preview->progressInBytes > 2 * kMb; }, 90000))
      << "percent " << preview->downloadView->progress->text().toStdString();
  ASSERT_TRUE(story::SetPeerLinkUp(false));
  QLabel* speed = preview->downloadView->speed;
  QLabel* remained = preview->downloadView->bytesRemained;
  const bool stalled =
      WaitUntil([&] { return speed->text() == QStringLiteral("速度：0.00 MB/s"); }, 60000);
  const QString shown = remained->text();
  const double missing = preview->totalBytes - preview->progressInBytes;
  Shot(QStringLiteral("story-preview-stalled"));
  ASSERT_TRUE(story::SetPeerLinkUp(true));
  ASSERT_TRUE(stalled) << "speed " << speed->text().toStdString();
  EXPECT_FALSE(preview->downloadRanAndStopped);
  const QRegularExpressionMatch match =
      QRegularExpression(QStringLiteral("^剩余：([0-9.]+) MB  $")).match(shown);
  ASSERT_TRUE(match.hasMatch()) << shown.toStdString();
  EXPECT_GT(missing, 10 * kMb);
  EXPECT_NEAR(missing / kMb, match.captured(1).toDouble(), 0.01) << shown.toStdString();
  // Leaving cancels the download.
  nav_->popViewControllerAnimated(true);
  harness_->drain();
}

TEST_F(FilesStoryTest, PreviewAfterDownloadThenAtOnceAndCancelOnLeaving) {
  WriteImage("/photo.png", 640, 480);
  {
    // A large file whose download is still running when the screen is left.
    QFile big(folder_ + QStringLiteral("/big.bin"));
    ASSERT_TRUE(big.open(QIODevice::WriteOnly));
    QByteArray chunk(1 << 20, 'q');
    for (int i = 0; i < 192; ++i) big.write(chunk);
  }
  Write("/fav1.txt", "one");
  Write("/fav2.txt", "two");
  // A file of no kind the preview shows, last changed long before it is opened.
  QByteArray bytes;
  for (int i = 0; i < 4096; ++i) bytes.append(static_cast<char>(i % 256));
  Write("/old.bin", bytes);
  const QDateTime changed(QDate(2026, 1, 2), QTime(3, 4));
  {
    QFile old(folder_ + QStringLiteral("/old.bin"));
    ASSERT_TRUE(old.open(QIODevice::ReadWrite));
    ASSERT_TRUE(old.setFileTime(changed, QFileDevice::FileModificationTime));
  }
  PeerNode peer(peer_dir_.path());
  PeerWithSync(peer, "预览");
  if (HasFatalFailure()) return;
  QuDirectoryBrowserViewController* browser = OpenSync(QStringLiteral("预览"));
  ASSERT_NE(nullptr, browser);
  ASSERT_TRUE(WaitForNames(browser, {"photo.png", "big.bin", "fav1.txt", "fav2.txt", "old.bin"}));

  // Its facts page, once downloaded, gives the file's own date, not the hour its copy arrived.
  Tap(browser, QStringLiteral("old.bin"));
  auto* facts = qobject_cast<QuQLPreviewDownloadController*>(nav_->topViewController());
  ASSERT_NE(nullptr, facts);
  ASSERT_TRUE(WaitUntil([&] { return facts->downloadRanAndStopped; }, 60000));
  platform::Animator::instance().finishAll();
  harness_->drain();
  EXPECT_EQ(platform::PreviewController::Kind::kFacts, facts->currentKind());
  QStringList shown;
  for (QLabel* label : harness_->find(QStringLiteral("previewPage"))->findChildren<QLabel*>()) {
    shown << label->text();
  }
  EXPECT_TRUE(shown.contains(QStringLiteral("2026-01-02 03:04")))
      << shown.join(" | ").toStdString();
  Shot(QStringLiteral("story-preview-facts"));
  nav_->popViewControllerAnimated(true);
  harness_->drain();

  // A non-favourite image: the overlay with ring and percent, then the image.
  Tap(browser, QStringLiteral("photo.png"));
  auto* preview = qobject_cast<QuQLPreviewDownloadController*>(nav_->topViewController());
  ASSERT_NE(nullptr, preview);
  EXPECT_GE(preview->syncid, 0);
  EXPECT_FALSE(tabs_->shouldShowDownloading()) << "the speed bar is off while previewing";
  if (preview->downloadView != nullptr) {
    EXPECT_NE(nullptr, preview->downloadView->progressIndicator);
    Shot(QStringLiteral("story-preview-downloading"));
  }
  ASSERT_TRUE(WaitUntil([&] { return preview->downloadRanAndStopped; }, 60000))
      << "the download never completed; percent "
      << (preview->downloadView ? preview->downloadView->progress->text().toStdString() : "");
  platform::Animator::instance().finishAll();
  harness_->drain();
  EXPECT_EQ(platform::PreviewController::Kind::kImage, preview->currentKind());
  const QString tmp = preview->tmpPath;
  EXPECT_TRUE(QFileInfo(tmp).isFile());
  {
    // The page fills the screen between the navigation bar and the paging bar; the 640x480
    // image is shown whole, as wide as the page allows, its aspect kept.
    QWidget* page = harness_->find(QStringLiteral("previewPage"));
    QWidget* next = harness_->find(QStringLiteral("previewNext"));
    auto* image = harness_->find<QLabel>(QStringLiteral("previewImage"));
    ASSERT_NE(nullptr, page);
    ASSERT_NE(nullptr, next);
    ASSERT_NE(nullptr, image);
    EXPECT_EQ(0, page->y());
    EXPECT_EQ(page->parentWidget()->width(), page->width());
    EXPECT_EQ(next->parentWidget()->y(), page->geometry().bottom() + 1);
    EXPECT_EQ(page->parentWidget()->height(), next->parentWidget()->geometry().bottom() + 1);
    const QSize room = image->contentsRect().size();
    const QSize shown = image->pixmap().size();
    const QSize expected = QSize(640, 480).scaled(room, Qt::KeepAspectRatio);
    EXPECT_NEAR(expected.width(), shown.width(), 1);
    EXPECT_NEAR(expected.height(), shown.height(), 1);
    EXPECT_GT(room.height(), page->height() / 2);
  }
  Shot(QStringLiteral("story-preview-image"));

  // Back: the row is reloaded and now knows its temporary copy; a second tap downloads nothing.
  nav_->popViewControllerAnimated(true);
  harness_->drain();
  EXPECT_TRUE(tabs_->shouldShowDownloading());
  ASSERT_TRUE(WaitUntil(
      [&] {
        const FileMetaIOS* e = EntryOf(browser, QStringLiteral("photo.png"));
        return e != nullptr && e->tmp_file_exist;
      },
      30000, [browser] { browser->forceReload(); }));
  Tap(browser, QStringLiteral("photo.png"));
  auto* again = qobject_cast<QuQLPreviewDownloadController*>(nav_->topViewController());
  ASSERT_NE(nullptr, again);
  EXPECT_EQ(-1, again->syncid);
  EXPECT_EQ(tmp, again->currentPath());
  nav_->popViewControllerAnimated(true);
  harness_->drain();

  // Leaving a large download cancels it in the core and deletes its temporary file.
  Tap(browser, QStringLiteral("big.bin"));
  auto* big = qobject_cast<QuQLPreviewDownloadController*>(nav_->topViewController());
  ASSERT_NE(nullptr, big);
  const int task = big->taskid;
  const QString big_tmp = big->tmpPath;
  EXPECT_GE(task, 0);
  nav_->popViewControllerAnimated(true);
  ASSERT_TRUE(WaitUntil([&] { return !QFileInfo::exists(big_tmp); }, 30000));
  EXPECT_FALSE(QuKernel::singleInstance()->QueryDownloadStatus(task).has_value())
      << "the task was shut down";
  QThread::msleep(1500);
  EXPECT_FALSE(QFileInfo::exists(big_tmp)) << "nothing wrote the file again";

  // Favourite local files open the local preview, paging through the folder's favourites.
  ASSERT_TRUE(harness_->tap(CellOf(browser, QStringLiteral("fav1.txt"))->favor));
  ASSERT_TRUE(harness_->tap(CellOf(browser, QStringLiteral("fav2.txt"))->favor));
  ASSERT_TRUE(WaitUntil(
      [&] {
        const FileMetaIOS* a = EntryOf(browser, QStringLiteral("fav1.txt"));
        const FileMetaIOS* b = EntryOf(browser, QStringLiteral("fav2.txt"));
        return a && b && a->is_local && b->is_local;
      },
      90000, [browser] { browser->forceReload(); }));
  Tap(browser, QStringLiteral("fav2.txt"));
  auto* local = qobject_cast<QuQLPreviewController*>(nav_->topViewController());
  ASSERT_NE(nullptr, local);
  EXPECT_EQ(2, local->dataModel.size());
  EXPECT_EQ(1, local->currentPreviewItemIndex());
  EXPECT_FALSE(tabs_->shouldShowDownloading());
  ASSERT_TRUE(harness_->tap(QStringLiteral("previewPrevious")));
  EXPECT_EQ(tree_.tree_root + QStringLiteral("/fav1.txt"), local->currentPath());
  // The text fills the page, which fills the screen above the paging bar.
  QWidget* text = harness_->find(QStringLiteral("previewText"));
  ASSERT_NE(nullptr, text);
  QWidget* bar = harness_->find(QStringLiteral("previewNext"))->parentWidget();
  EXPECT_GT(text->height(), bar->y() * 8 / 10);
  Shot(QStringLiteral("story-preview-local"));
  nav_->popViewControllerAnimated(true);
  harness_->drain();
  EXPECT_TRUE(tabs_->shouldShowDownloading());
}

}  // namespace
}  // namespace qv::screens

int main(int argc, char** argv) {
  return qv::story::RunStories(argc, argv, "filestory", &qv::screens::g_in_lan);
}
