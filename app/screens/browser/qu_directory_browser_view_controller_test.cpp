// The directory browser over a fake core: order and merge diff, listings shown and dropped,
// thumbnails of local files, taps to a deeper browser and to both previews, the star with its
// toast, the batch favourite, the title, the empty folder, restoration and memory warnings.
#include "app/screens/browser/qu_directory_browser_view_controller.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QLabel>
#include <QScrollBar>
#include <QTest>
#include <QToolButton>
#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "app/platform/analytics.h"
#include "app/platform/animator.h"
#include "app/platform/coder.h"
#include "app/platform/navigation_controller.h"
#include "app/platform/tab_bar_controller.h"
#include "app/platform/testing/ui_test_harness.h"
#include "app/platform/toast.h"
#include "app/platform/window.h"
#include "app/screens/browser/browse_cell.h"
#include "app/screens/browser/thumbnail_cache.h"
#include "app/screens/preview/qu_ql_preview_controller.h"
#include "app/screens/preview/qu_ql_preview_download_controller.h"
#include "app/shell/platform_log.h"
#include "app/shell/qu_kernel.h"
#include "app/shell/qu_kernel_event_listener.h"
#include "app/shell/qu_sync_manager.h"
#include "core/foundation/base/errors.h"
#include "tests/support/app/fake_kernel.h"

namespace qv::screens {
namespace {

using platform::testing::UiTestHarness;
using shell::FileMetaIOS;

// Builds a row by hand for the comparator and merge tests. The name is what follows the last
// slash, so "/d/a.txt" gives "a.txt" and a bare "/" gives an empty name. Type 1 stands for a
// folder and 0 for a file.
FileMetaIOS Meta(const QString& path, int type = 0, bool favourite = false, bool local = false) {
  FileMetaIOS meta;
  meta.path = path;
  meta.name = path.section(QLatin1Char('/'), -1);
  meta.type = type;
  meta.isFavourited = favourite;
  meta.is_local = local;
  return meta;
}

// Row numbers in section 0, the one section these tests use, as the index path lists that Diff
// holds.
QList<IndexPath> Rows(std::initializer_list<int> rows) {
  QList<IndexPath> list;
  for (int r : rows) list.append(IndexPath::forRowInSection(r, 0));
  return list;
}

TEST(BrowserDiffTest, FoldersComeFirstThenPathsWithoutCase) {
  using B = QuDirectoryBrowserViewController;
  // The type is compared before the path: the folder wins although "zeta" sorts after "alpha". The
  // swapped call below checks that the sign turns with the arguments.
  EXPECT_LT(B::sortComparator(Meta("/zeta", 1), Meta("/alpha.txt")), 0);
  EXPECT_GT(B::sortComparator(Meta("/alpha.txt"), Meta("/zeta", 1)), 0);
  // By plain code units "B" (0x42) would come before "a" (0x61), so this order holds just when
  // case is ignored.
  EXPECT_LT(B::sortComparator(Meta("/a.txt"), Meta("/B.txt")), 0);
  // Zero for two different paths means the comparator alone does not fix their order;
  // sortForDisplay has to keep the order in which they came.
  EXPECT_EQ(0, B::sortComparator(Meta("/Read.me"), Meta("/read.ME")));
}

// Uses std::stable_sort with sortComparator as the yardstick for sortForDisplay, so the two cannot
// drift apart. checkDiffForFiles merges sorted lists, and a listing sorted by another rule than
// the comparator's would pair the wrong rows.
TEST(BrowserDiffTest, SortingForDisplayKeepsTheComparatorsOrderAndTies) {
  using B = QuDirectoryBrowserViewController;
  // Names whose case folding is not plain ASCII: sharp s, final sigma, the Kelvin and ohm signs,
  // dotted and dotless i, titlecase digraphs, a ligature, surrogate pairs that fold, lone
  // surrogates, decomposed accents and full-width letters; and names equal without case.
  QStringList names = QStringLiteral(
                          u"a|A|b|B.txt|a.txt|\u00df|ss|SS|\u1e9e|\u03c3|\u03c2|\u03a3|\u212a|k|K|"
                          u"\u0130|i|\u0131|I|\U00010400|\U00010428|\U0001f600|\u01c5|\u01c4|"
                          u"\u01c6|\ufb00|ff|\u0390|\u2126|\u03c9|\u03a9|\uff21|\uff41|\u00e9|"
                          u"\u00c9|e\u0301|\u4e2d\u6587|a b|a~||Read.me|read.ME")
                          .split(QLatin1Char('|'));
  names << QString(QChar(0xD801)) << QString(QChar(0xDC00)) << QString(QChar(0xFFFF))
        << QString(QChar(0xD801)) + QStringLiteral("x")
        << QString(QChar(0xD801)) + QChar(0xDC28) + QStringLiteral("y");
  std::vector<FileMetaIOS> all;
  for (const QString& name : names) {
    // Each name goes in as a file and as a folder. The list therefore has both equal paths of
    // different type, which must be split, and paths of one type that are equal without case, such
    // as "/a" and "/A", which must keep their order.
    all.push_back(Meta("/" + name));
    all.push_back(Meta("/" + name, 1));
  }
  auto expected = [](std::vector<FileMetaIOS> list) {
    std::stable_sort(list.begin(), list.end(), [](const FileMetaIOS& a, const FileMetaIOS& b) {
      return B::sortComparator(a, b) < 0;
    });
    return list;
  };
  auto paths = [](const std::vector<FileMetaIOS>& list) {
    QStringList out;
    // The type goes in front of the path, so the file "/a" reads "0/a" and the folder "1/a";
    // without it two rows swapped between the types would compare as equal lists.
    for (const FileMetaIOS& m : list) out.append(QString::number(m.type) + m.path);
    return out;
  };
  // Every pair in both orders, then whole shuffled listings.
  for (const FileMetaIOS& a : all) {
    for (const FileMetaIOS& b : all) {
      // Both loops run over the full list, so a tie is tried as {a, b} and as {b, a}. A sort that
      // put ties in an order of its own would fail one of the two.
      std::vector<FileMetaIOS> pair = {a, b};
      const std::vector<FileMetaIOS> want = expected(pair);
      B::sortForDisplay(pair);
      ASSERT_EQ(paths(want), paths(pair));
    }
  }
  // The fixed seed gives the generator the same sequence in each run, so a failing shuffle can be
  // met again.
  std::mt19937 random(7);
  for (int round = 0; round < 20; ++round) {
    std::vector<FileMetaIOS> list = all;
    std::shuffle(list.begin(), list.end(), random);
    const std::vector<FileMetaIOS> want = expected(list);
    B::sortForDisplay(list);
    EXPECT_EQ(paths(want), paths(list));
  }
}

TEST(BrowserDiffTest, TheMergeOfShownAndNewRows) {
  using B = QuDirectoryBrowserViewController;
  // One table row is one merge: the shown rows, the new sorted rows, the new positions whose
  // thumbnails were just made, and the three lists expected. Both inputs must already be in
  // display order, since the merge walks them side by side.
  const struct {
    const char* what;
    std::vector<FileMetaIOS> old_list, new_list;
    // Positions in new_list, while update holds positions in old_list. With "/b.png" shown at 0
    // and "/a.txt" inserted before it, the thumbnail is made for new row 1 and the reload expected
    // is old row 0.
    std::set<int> made;
    // insert counts in the new list, remove and update in the old one. For d, a, c, e becoming a,
    // b, e, f, the old rows 0 (d) and 2 (c) go, and the new rows 1 (b) and 3 (f) come; a and e are
    // paired and stay untouched.
    QList<IndexPath> insert, remove, update;
  } cases[] = {
      {"same rows", {Meta("/d", 1), Meta("/a")}, {Meta("/d", 1), Meta("/a")}, {}, {}, {}, {}},
      {"one favourite flag changed",
       {Meta("/a"), Meta("/b"), Meta("/c")},
       {Meta("/a"), Meta("/b", 0, true), Meta("/c")},
       {},
       {},
       {},
       Rows({1})},
      {"insert before an image whose thumbnail appeared",
       {Meta("/b.png")},
       {Meta("/a.txt"), Meta("/b.png")},
       {1},
       Rows({0}),
       {},
       Rows({0})},
      {"a thumbnail of an inserted row reloads nothing",
       {Meta("/b.png")},
       {Meta("/a.png"), Meta("/b.png")},
       {0},
       Rows({0}),
       {},
       {}},
      {"a changed row whose thumbnail appeared is reloaded once",
       {Meta("/b.png")},
       {Meta("/b.png", 0, true)},
       {0},
       {},
       {},
       Rows({0})},
      {"paths that differ only in case are paired",
       {Meta("/A.txt"), Meta("/b.txt")},
       {Meta("/a.TXT"), Meta("/B.txt")},
       {},
       {},
       {},
       {}},
      {"a folder replaces a file of the same name",
       {Meta("/x")},
       {Meta("/x", 1)},
       {},
       Rows({0}),
       Rows({0}),
       {}},
      {"deletes and inserts on both sides",
       {Meta("/d", 1), Meta("/a"), Meta("/c"), Meta("/e")},
       {Meta("/a"), Meta("/b"), Meta("/e"), Meta("/f")},
       {},
       Rows({1, 3}),
       Rows({0, 2}),
       {}},
      {"everything new", {}, {Meta("/a"), Meta("/b")}, {0, 1}, Rows({0, 1}), {}, {}},
      {"everything gone", {Meta("/a"), Meta("/b")}, {}, {}, {}, Rows({0, 1}), {}},
  };
  for (const auto& c : cases) {
    const B::Diff diff = B::checkDiffForFiles(c.old_list, c.new_list, c.made);
    EXPECT_EQ(c.insert, diff.insert) << c.what;
    EXPECT_EQ(c.remove, diff.remove) << c.what;
    EXPECT_EQ(c.update, diff.update) << c.what;
  }
}

// A core that records favourite changes and can fail them.
class BrowserCore : public shell::testing::FakeKernel {
 public:
  // What the next favourite calls return. With a value other than 0 they record nothing and leave
  // favourite_status as it was, like a core that refused the change.
  int favourite_rc = 0;
  std::vector<std::string> added, removed;
  int AddFavorite(int, const char* path) override {
    // Changes can come from pool threads, as in the batch favourite, while a listing reads the
    // same fake, so the lists and the status map are touched under the mutex.
    std::lock_guard<std::mutex> lock(mutex);
    if (favourite_rc == 0) {
      added.push_back(path);
      // The status map follows the change, so a later status query or listing sees the new
      // favourite without the test setting it.
      favourite_status[path] = 1;
    }
    return favourite_rc;
  }
  int DelFavorite(int, const char* path) override {
    std::lock_guard<std::mutex> lock(mutex);
    if (favourite_rc == 0) {
      removed.push_back(path);
      favourite_status[path] = 0;
    }
    return favourite_rc;
  }
  // When set, the next listing that asks for hold_path's status holds the answer it read until
  // the test lets it go (guarded by mutex): a listing that read the core before a tap on screen.
  std::string hold_path;
  // Valid while armed. The call that takes it leaves it empty, so one arming holds one listing and
  // later queries for the same path pass straight through.
  std::shared_future<void> hold;
  // A promise can be fulfilled once, so a test can hold a single listing with one fixture; arming
  // hold a second time would make set_value throw.
  std::promise<void> held;  // set once a listing holds
  int GetFavoriteStatus(int tree_id, const char* path) override {
    // The answer is read before the wait. That makes it old by the time it is returned: a
    // favourite added while the call is held is not in it.
    const int status = FakeKernel::GetFavoriteStatus(tree_id, path);
    std::shared_future<void> gate;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (hold.valid() && hold_path == path) {
        // Emptying hold under the lock matters for the tap in the test: it asks for the status of
        // the same path on the main thread, and would otherwise wait for a gate which that very
        // thread has yet to open.
        gate = std::exchange(hold, {});
        held.set_value();
      }
    }
    // Waits after the lock's scope has ended. AddFavorite needs the same mutex, so waiting inside
    // would block the tap that is meant to happen during the hold.
    if (gate.valid()) gate.wait();
    return status;
  }
};

constexpr char kTreeUuid[] = "eeeeeeee-0000-4000-8000-000000000001";

class BrowserTest : public ::testing::Test {
 protected:
  // Order matters here: the kernel is reset and given the fake core before the sync manager is
  // first asked for anything. A failed ASSERT in this method makes the test framework skip the
  // test body.
  void SetUp() override {
    // One hour, so the preview's polling does not come due during a test and change what is on
    // screen.
    QuQLPreviewDownloadController::setPollIntervalForTesting(3600 * 1000);
    shell::QuKernel::ResetForTesting();
    shell::QuKernel::UseCoreForTesting(&core_);
    SyncInfo held;
    held.sync_id = 3;
    held.sync_uuid = "1a2b3c4d-0000-4000-8000-00000000000a";
    held.sync_name = "照片";
    held.sync_perm = 3;
    held.trees.push_back(shell::testing::MakeTree(11, "aaaaaaaa-0000-4000-8000-000000000001",
                                                  "/remote/one", 1, false));
    held.trees.push_back(shell::testing::MakeTree(13, kTreeUuid, "/unused", 0, true));
    core_.syncs = {held};
    auto syncs = shell::QuSyncManager::sharedQuSyncManager()->querySyncInfo();
    ASSERT_TRUE(syncs && syncs->size() == 1);
    sync_ = (*syncs)[0];
    // The tree pushed last, number 13. Its uuid also names the temporary folder, so files written
    // under tmp_ are found as this tree's temporary copies.
    tree_ = sync_.trees.back();
    root_ = shell::QuSyncManager::sharedQuSyncManager()->treeRootForSync(sync_);
    // The browser is opened with the folder the sync manager gives for this sync, so local copies
    // that tests write under root_ are the ones it looks for.
    tree_.tree_root = root_;
    ASSERT_TRUE(QDir().mkpath(root_));
    // Just the path; the folder is not made here. Tests that put a temporary copy into it create
    // it first.
    tmp_ = shell::QuKernel::getAppTmpPathRoot() + QLatin1Char('/') + QString::fromLatin1(kTreeUuid);
    // The stack starts with a plain controller, so a browser pushed by Open has something beneath
    // it and can be covered and uncovered like a real screen.
    nav_ = new platform::NavigationController(new platform::ViewController);
    ui_.window().setRootViewController(nav_);
    ui_.drain();
  }
  void TearDown() override {
    // Lets listing passes still on the pool finish while the fake core is in place, before the
    // kernel is reset.
    ui_.drain();
    shell::QuKernel::ResetForTesting();
    // The interval is a static setting that outlives the fixture, so the usual value is put back
    // for whatever test runs next.
    QuQLPreviewDownloadController::setPollIntervalForTesting(
        QuQLPreviewDownloadController::kPollMs);
  }
  // Replaces the whole listing under the core's mutex, because a pass may be reading it on the
  // pool. The entries carry names without a folder, and a browser opened on "/d" or "/sub" is
  // given them as its own content too.
  void SetFiles(std::initializer_list<std::pair<const char*, int>> files) {
    std::lock_guard<std::mutex> lock(core_.mutex);
    core_.files.clear();
    for (const auto& [name, type] : files) {
      FileMeta meta;
      meta.name = name;
      meta.type = type;
      core_.files.push_back(meta);
    }
  }
  // Pushes a browser and drains, so on return its first listing has been made and shown. Tests can
  // compare rows and count passes from there.
  QuDirectoryBrowserViewController* Open(const QString& path = QStringLiteral("/")) {
    auto* vc = QuDirectoryBrowserViewController::getVcForSync(sync_, tree_, path, nullptr);
    nav_->pushViewControllerAnimated(vc, true);
    ui_.drain();
    return vc;
  }
  // An empty result stands both for an empty folder and for no listing shown yet; tests that need
  // to tell them apart look at fileMetas or the empty view.
  static QStringList Names(const QuDirectoryBrowserViewController* vc) {
    QStringList names;
    if (vc->fileMetas) {
      for (const FileMetaIOS& m : *vc->fileMetas) names.append(m.name);
    }
    return names;
  }
  // The widget now showing that row, or null when there is none or it is of another class. It is
  // looked up anew after a reload, since the row may then have another cell.
  BrowseCell* Cell(QuDirectoryBrowserViewController* vc, int row) {
    return qobject_cast<BrowseCell*>(
        vc->tableView()->cellForRowAtIndexPath(IndexPath::forRowInSection(row, 0)));
  }
  // Makes the parent folders first, as saving does not create them. The ASSERT returns from this
  // helper alone; the calling test runs on, though it is marked as failed.
  void WriteImage(const QString& path, int w, int h) {
    QDir().mkpath(QFileInfo(path).path());
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(Qt::darkGreen);
    ASSERT_TRUE(image.save(path, "PNG"));
  }

  UiTestHarness ui_;
  BrowserCore core_;
  shell::SyncInfoIOS sync_;
  shell::TreeInfoIOS tree_;
  QString root_;
  QString tmp_;
  // Open pushes onto this stack. A test that gives the window another root has to point nav_ at
  // the new stack before it calls Open.
  platform::NavigationController* nav_ = nullptr;
};

TEST_F(BrowserTest, ListsFoldersFirstTitledWithTheSyncOrTheFolder) {
  // Given out of order on purpose: by code units "Zed" would precede "alpha" and "A.txt" both
  // folders, so the expected order needs both the folder rule and the comparison without case.
  SetFiles({{"b.txt", 0}, {"Zed", 1}, {"A.txt", 0}, {"alpha", 1}});
  QuDirectoryBrowserViewController* vc = Open();
  EXPECT_EQ((QStringList{"alpha", "Zed", "A.txt", "b.txt"}), Names(vc));
  EXPECT_EQ(4, vc->tableView()->numberOfRowsInSection(0));
  EXPECT_EQ(QStringLiteral("照片"), vc->title());
  EXPECT_EQ(70, vc->tableView()->rowHeight());
  EXPECT_EQ(vc->restorationIdentifier(), QStringLiteral("QuDirectoryBrowserViewController"));
  BrowseCell* cell = Cell(vc, 0);
  ASSERT_NE(nullptr, cell);
  EXPECT_EQ(QStringLiteral("alpha"), cell->filename->text());
  EXPECT_TRUE(cell->actionInstalled);
  ui_.screenshot(QStringLiteral("browser-unit-root"));

  // A tap on a folder opens a browser of that folder.
  vc->tableView()->tapRowAtIndexPath(IndexPath::forRowInSection(1, 0));
  ui_.drain();
  auto* deeper = qobject_cast<QuDirectoryBrowserViewController*>(nav_->topViewController());
  ASSERT_NE(nullptr, deeper);
  EXPECT_EQ(QStringLiteral("/Zed"), deeper->root);
  EXPECT_EQ(QStringLiteral("Zed"), deeper->title());
}

TEST_F(BrowserTest, AnEmptyOrFailedListingShowsTheEmptyFolder) {
  SetFiles({});
  QuDirectoryBrowserViewController* vc = Open();
  ASSERT_NE(nullptr, vc->tableView()->backgroundView());
  auto* label = vc->tableView()->backgroundView()->findChild<QLabel*>();
  ASSERT_NE(nullptr, label);
  EXPECT_EQ(QStringLiteral("空文件夹"), label->text());
  EXPECT_EQ(platform::SeparatorStyle::kNone, vc->tableView()->separatorStyle());
  SetFiles({{"a", 0}});
  vc->forceReload();
  ui_.drain();
  EXPECT_EQ(nullptr, vc->tableView()->backgroundView());
  EXPECT_EQ(1, vc->tableView()->numberOfRowsInSection(0));
  // The fake still has the file "a", but the listing now fails. The row shown before must go and
  // the empty view come back, so a failure does not leave old rows behind.
  core_.list_rc = 9;
  vc->handleSyncChangeKernelEvent();
  ui_.drain();
  EXPECT_NE(nullptr, vc->tableView()->backgroundView());
  EXPECT_EQ(0, vc->tableView()->numberOfRowsInSection(0));
}

// An empty listing of a sync whose folder here cannot sync says why, as the sync list's row does,
// and follows the core's answer at the next listing.
TEST_F(BrowserTest, AnEmptyListingOfAFolderThatWaitsOrIsMissingSaysSo) {
  // The first state is met on opening, the others by the same browser at later listings. The last
  // is 0, which shows that the ordinary text returns once the folder can sync again.
  const struct {
    int state;
    const char* text;
  } cases[] = {
      {ERR_TREE_AWAITING_COPY, "目录正在等待其他设备送回它的记录"},
      {ERR_FOLDER_NOT_MOUNTED, "同步目录不在或所在的磁盘没有挂载"},
      {ERR_PERMISSION_DENY,
       "这台设备不能读写同步目录：请检查它所在的磁盘是否只读，以及目录和文件的权限"},
      {0, "空文件夹"},
  };
  SetFiles({});
  QuDirectoryBrowserViewController* vc = nullptr;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    {
      std::lock_guard<std::mutex> lock(core_.mutex);
      // Keyed by the tree's id, so it is the state of this device's own tree that the listing
      // picks up.
      core_.tree_status_rc[tree_.tree_id] = c.state;
    }
    if (vc == nullptr) {
      vc = Open();
    } else {
      vc->handleSyncChangeKernelEvent();
      ui_.drain();
    }
    ASSERT_NE(nullptr, vc->tableView()->backgroundView());
    auto* label = vc->tableView()->backgroundView()->findChild<QLabel*>();
    ASSERT_NE(nullptr, label);
    EXPECT_EQ(QString::fromUtf8(c.text), label->text());
    EXPECT_TRUE(label->isVisible());
  }
}

// While a folder inside the synced folder waits for its disk, what lies at or below it says so,
// naming it, where the whole folder's state is said otherwise (a favourite without its local
// copy, an empty listing); what lies outside it syncs and reads as ever, a name that only begins
// like it included. Once the core says nothing waits, the rows read as ever.
TEST_F(BrowserTest, EntriesAtOrBelowAFolderWaitingForItsDiskNameItAndTheRestSync) {
  const QString waits = QStringLiteral("文件夹“sub”所在的磁盘没有挂载，其余文件照常同步");
  const QString downloading = QStringLiteral("正在下载中");
  {
    std::lock_guard<std::mutex> lock(core_.mutex);
    // Two folders wait, but "/deep/disk" lies above none of the rows, so the text must name "sub",
    // the one that concerns them.
    core_.folders_waiting_for_disk[tree_.tree_id] = {"/sub", "/deep/disk"};
    // The three are favourites without local copies, as the reason is shown on such rows.
    // "/subway.txt" shares its first letters with "/sub" but does not lie below it, so a bare
    // prefix comparison would give it the wrong text.
    core_.favourite_status = {{"/sub", 1}, {"/subway.txt", 1}, {"/other.txt", 1}};
  }
  SetFiles({{"sub", 1}, {"subway.txt", 0}, {"other.txt", 0}});
  QuDirectoryBrowserViewController* vc = Open();
  ASSERT_EQ((QStringList{"sub", "other.txt", "subway.txt"}), Names(vc));
  const struct {
    int row;
    // A reference to one of the two strings above, which outlive the table.
    const QString& tip;
  } root_rows[] = {{0, waits}, {1, downloading}, {2, downloading}};
  for (const auto& r : root_rows) {
    SCOPED_TRACE(r.row);
    ASSERT_NE(nullptr, Cell(vc, r.row));
    EXPECT_TRUE(Cell(vc, r.row)->isDownloading());
    EXPECT_EQ(r.tip, platform::FullText(Cell(vc, r.row)->downloadingTip));
  }
  // Inside the folder: a favourite there, and the folder's empty listing.
  {
    std::lock_guard<std::mutex> lock(core_.mutex);
    // Just the folder is marked here. The file "/sub/a.txt" has no entry of its own, yet its row
    // is expected to carry the text.
    core_.favourite_status = {{"/sub", 1}};
  }
  SetFiles({{"a.txt", 0}});
  QuDirectoryBrowserViewController* inside = Open(QStringLiteral("/sub"));
  ASSERT_EQ((QStringList{"a.txt"}), Names(inside));
  EXPECT_EQ(waits, platform::FullText(Cell(inside, 0)->downloadingTip));
  // With no rows left to carry the reason, the empty view has to give it, because the browser's
  // own root is the waiting folder.
  SetFiles({});
  inside->handleSyncChangeKernelEvent();
  ui_.drain();
  ASSERT_NE(nullptr, inside->tableView()->backgroundView());
  auto* label = inside->tableView()->backgroundView()->findChild<QLabel*>();
  ASSERT_NE(nullptr, label);
  EXPECT_EQ(waits, label->text());
  // The disk back.
  {
    std::lock_guard<std::mutex> lock(core_.mutex);
    core_.folders_waiting_for_disk.clear();
  }
  SetFiles({{"a.txt", 0}});
  inside->handleSyncChangeKernelEvent();
  ui_.drain();
  ASSERT_EQ((QStringList{"a.txt"}), Names(inside));
  EXPECT_EQ(downloading, platform::FullText(Cell(inside, 0)->downloadingTip));
}

TEST_F(BrowserTest, AListingForAScreenNotShownIsDropped) {
  SetFiles({{"a", 0}});
  QuDirectoryBrowserViewController* vc = Open();
  ASSERT_EQ(1, vc->appliedPasses());
  // Another screen covers it.
  nav_->pushViewControllerAnimated(new platform::ViewController, true);
  ui_.drain();
  SetFiles({{"a", 0}, {"b", 0}});
  vc->handleSyncChangeKernelEvent();
  ui_.drain();
  // The count of applied passes is checked besides the names: it shows that the pass was dropped
  // before it reached the table.
  EXPECT_EQ(1, vc->appliedPasses());
  EXPECT_EQ((QStringList{"a"}), Names(vc));
  // Back on screen, the next listing diffs against what was shown: one inserted row.
  nav_->popViewControllerAnimated(true);
  ui_.drain();
  // No event was sent after the pop, so it is the browser's return to the screen that lists the
  // folder again.
  EXPECT_EQ((QStringList{"a", "b"}), Names(vc));
  EXPECT_EQ(2, vc->tableView()->numberOfRowsInSection(0));
}

TEST_F(BrowserTest, TheSyncModifyNotificationListsAgainWhileShown) {
  SetFiles({{"a", 0}});
  QuDirectoryBrowserViewController* vc = Open();
  // Kept across the update on purpose: getting the same widget afterwards shows that the new row
  // came in as an insert beside it and not through a reload of the table.
  BrowseCell* first = Cell(vc, 0);
  SetFiles({{"a", 0}, {"b", 0}});
  // Posted through the notification center instead of calling the handler, so the test also covers
  // that the browser observes it while shown.
  platform::NotificationCenter::Default().Post(shell::kNotificationKernelEventSyncModify);
  ui_.drain();
  EXPECT_EQ((QStringList{"a", "b"}), Names(vc));
  EXPECT_EQ(first, Cell(vc, 0)) << "the first row was not reloaded";
}

TEST_F(BrowserTest, ThumbnailsAreMadeOfLocalFilesOnceAndDroppedAfterAMemoryWarning) {
  // One image in the synced folder, one in the temporary folder, one with no copy here yet, a file
  // that is no image, and a refused name. Two thumbnails are therefore expected at first.
  SetFiles({{"wide.png", 0}, {"tmp.png", 0}, {"far.png", 0}, {"notes.txt", 0}, {"..", 0}});
  WriteImage(root_ + QStringLiteral("/wide.png"), 84, 60);
  WriteImage(tmp_ + QStringLiteral("/tmp.png"), 30, 20);
  QuDirectoryBrowserViewController* vc = Open();
  std::shared_ptr<ThumbnailCache> cache = vc->thumbNailCache();
  ASSERT_NE(nullptr, cache);
  EXPECT_EQ(2, cache->size());
  // The longer side is brought down to 42 and the shape kept: 84 by 60 is halved to 42 by 30. The
  // 30 by 20 image below already fits and is not enlarged.
  EXPECT_EQ(QSize(42, 30), cache->lookup(QStringLiteral("/wide.png"))->image.size());
  EXPECT_EQ(QSize(30, 20), cache->lookup(QStringLiteral("/tmp.png"))->image.size());
  EXPECT_FALSE(cache->contains(QStringLiteral("/far.png")));
  // The far file arrives: its row gets its thumbnail at the next listing.
  WriteImage(root_ + QStringLiteral("/far.png"), 50, 50);
  vc->handleSyncChangeKernelEvent();
  ui_.drain();
  EXPECT_EQ(3, cache->size());
  BrowseCell* cell = Cell(vc, 1);  // after ".."
  ASSERT_NE(nullptr, cell);
  // The 50 by 50 image scaled to 42 by 42. The row was on screen before its file arrived, so the
  // listing had to reload it to show this.
  EXPECT_EQ(QSize(42, 42), cell->icon->pixmap().size());
  ui_.memoryWarning();
  ui_.drain();
  // The warning sets the flag; the cache goes with the next listing pass, which is why another
  // event is sent before the pointer is checked.
  EXPECT_TRUE(vc->lowMemoryWarned());
  vc->handleSyncChangeKernelEvent();
  ui_.drain();
  EXPECT_EQ(nullptr, vc->thumbNailCache());
  vc->tableView()->reloadData();
  // Without a cache the row falls back to the icon for its file name. Compared as images, since
  // QPixmap has no equality operator.
  EXPECT_EQ(shell::ImageWithType::iconForFilename(QStringLiteral("far.png")).toImage(),
            Cell(vc, 1)->icon->pixmap().toImage());
}

TEST_F(BrowserTest, TheStarAddsAndRemovesFavouritesOrShowsTheToast) {
  SetFiles({{"a.txt", 0}});
  QuDirectoryBrowserViewController* vc = Open();
  // Events logged while the browser opened are cleared, so the check below is met by the tap.
  platform::Analytics::Instance().Clear();
  ASSERT_TRUE(ui_.tap(Cell(vc, 0)->favor));
  ui_.drain();
  EXPECT_EQ(std::vector<std::string>{"/a.txt"}, core_.added);
  EXPECT_TRUE((*vc->fileMetas)[0].isFavourited);
  EXPECT_EQ(QStringLiteral("已收藏"), Cell(vc, 0)->favorTitle->text());
  EXPECT_TRUE(Cell(vc, 0)->isDownloading());
  EXPECT_TRUE(
      platform::Analytics::Instance().Log().contains(QStringLiteral("event event_add_favorite")));
  ASSERT_TRUE(ui_.tap(Cell(vc, 0)->favor));
  ui_.drain();
  EXPECT_EQ(std::vector<std::string>{"/a.txt"}, core_.removed);
  EXPECT_FALSE((*vc->fileMetas)[0].isFavourited);
  // A favourite through its folder cannot be removed here.
  core_.favourite_status["/a.txt"] = 1;
  core_.favourite_rc = 23;
  ASSERT_TRUE(ui_.tap(Cell(vc, 0)->favor));
  ui_.drain();
  EXPECT_EQ(QStringLiteral("请先取消收藏父目录！"), platform::Toast::currentText());
  EXPECT_FALSE((*vc->fileMetas)[0].isFavourited);
  // An unknown status does nothing.
  core_.favourite_rc = 0;
  core_.favourite_status["/a.txt"] = -1;
  bool called = false;
  // Captures a local by reference, so the drain must come before the test returns. For an unknown
  // status the completion is not run at all, not even with false.
  vc->toggleCollect(IndexPath::forRowInSection(0, 0), false, [&called](bool) { called = true; });
  ui_.drain();
  EXPECT_FALSE(called);
}

// A listing that read the core before the star was tapped is not applied over the tap: the row
// stays a favourite, and the folder is listed again instead.
TEST_F(BrowserTest, AListingReadBeforeTheStarDoesNotTakeTheFavouriteBack) {
  SetFiles({{"a.txt", 0}, {"sub", 1}});
  QuDirectoryBrowserViewController* vc = Open();
  ASSERT_EQ((QStringList{"sub", "a.txt"}), Names(vc));
  // If an ASSERT below ends the test early, destroying this promise also makes the shared future
  // ready, so the held listing wakes and the drain in TearDown can finish.
  std::promise<void> release;
  {
    std::lock_guard<std::mutex> lock(core_.mutex);
    core_.hold_path = "/sub";
    core_.hold = release.get_future().share();
  }
  std::future<void> held = core_.held.get_future();
  vc->forceReload();
  // Waits until the listing has read "/sub" as no favourite and stands still. The time limit turns
  // a listing that never asks into a failure instead of a hang.
  ASSERT_EQ(std::future_status::ready, held.wait_for(std::chrono::seconds(30)));
  // Clicked without draining, which would wait for the held listing.
  QTest::mouseClick(Cell(vc, 0)->favor, Qt::LeftButton);
  // Checked without a drain: the core call for a single star is made on the main thread within the
  // click, so the change is in place before the old listing is let go.
  EXPECT_EQ(std::vector<std::string>{"/sub"}, core_.added);
  release.set_value();
  ui_.drain();
  ASSERT_EQ((QStringList{"sub", "a.txt"}), Names(vc));
  EXPECT_TRUE((*vc->fileMetas)[0].isFavourited);
  EXPECT_EQ(QStringLiteral("已收藏"), Cell(vc, 0)->favorTitle->text());
}

TEST_F(BrowserTest, TheBatchFavouriteWorksOnCopiesOfTheSelectedRows) {
  SetFiles({{"a", 0}, {"b", 0}, {"c", 0}});
  QuDirectoryBrowserViewController* vc = Open();
  vc->tableView()->setAllowsMultipleSelection(true);
  vc->tableView()->selectRowAtIndexPath(IndexPath::forRowInSection(0, 0), false,
                                        platform::ScrollPosition::kNone);
  vc->tableView()->selectRowAtIndexPath(IndexPath::forRowInSection(2, 0), false,
                                        platform::ScrollPosition::kNone);
  vc->toolbarCollectButtonPressed();
  // The list is replaced while the core calls run.
  SetFiles({{"0", 0}, {"a", 0}, {"b", 0}, {"c", 0}});
  // The new first row shifts the others down: rows 0 and 2 are now "0" and "b". Had the batch kept
  // positions instead of entries, these would be added in place of "a" and "c".
  vc->handleSyncChangeKernelEvent();
  ui_.drain();
  std::vector<std::string> added = core_.added;
  // Sorted because the order in which the batch reaches the core is not part of what is tested.
  std::sort(added.begin(), added.end());
  EXPECT_EQ((std::vector<std::string>{"/a", "/c"}), added);
}

TEST_F(BrowserTest, TapsOpenTheDownloadPreviewOrTheLocalPreview) {
  SetFiles({{"plain.txt", 0}, {"seen.txt", 0}, {"fav1.txt", 0}, {"fav2.txt", 0}, {"..", 0}});
  core_.favourite_status = {{"/fav1.txt", 1}, {"/fav2.txt", 1}};
  QDir().mkpath(tmp_);
  // An empty file is enough: what counts for both kinds of copy here is that the file exists.
  QFile seen(tmp_ + QStringLiteral("/seen.txt"));
  ASSERT_TRUE(seen.open(QIODevice::WriteOnly));
  seen.close();
  QFile local(root_ + QStringLiteral("/fav2.txt"));
  ASSERT_TRUE(local.open(QIODevice::WriteOnly));
  local.close();
  QuDirectoryBrowserViewController* vc = Open();
  ASSERT_EQ((QStringList{"..", "fav1.txt", "fav2.txt", "plain.txt", "seen.txt"}), Names(vc));
  // Row 9 lies past the five rows and gives 0. A stale position thus opens nothing.
  EXPECT_EQ(0, vc->shouldPreviewItemAtIndexpath(IndexPath::forRowInSection(9, 0)));
  EXPECT_EQ(2, vc->shouldPreviewItemAtIndexpath(IndexPath::forRowInSection(1, 0)));
  EXPECT_EQ(3, vc->shouldPreviewItemAtIndexpath(IndexPath::forRowInSection(2, 0)));
  EXPECT_EQ(1, vc->shouldPreviewItemAtIndexpath(IndexPath::forRowInSection(3, 0)));

  // A refused entry is listed but does not open.
  shell::StartCapturingPlatformLog();
  vc->tableView()->tapRowAtIndexPath(IndexPath::forRowInSection(0, 0));
  ui_.drain();
  EXPECT_EQ(1, shell::CapturedPlatformLog().size());
  shell::StopCapturingPlatformLog();
  EXPECT_EQ(vc, nav_->topViewController());

  // A favourite with a local copy: the local preview over every favourite of the folder.
  vc->tableView()->tapRowAtIndexPath(IndexPath::forRowInSection(2, 0));
  ui_.drain();
  auto* local_preview = qobject_cast<QuQLPreviewController*>(nav_->topViewController());
  ASSERT_NE(nullptr, local_preview);
  // The local preview pages through the folder's favourites, including "fav1.txt", which has no
  // copy yet, so the tapped "fav2.txt" is at index 1 although its table row is 2.
  EXPECT_EQ((QStringList{root_ + "/fav1.txt", root_ + "/fav2.txt"}), local_preview->dataModel);
  EXPECT_EQ(1, local_preview->currentPreviewItemIndex());
  nav_->popViewControllerAnimated(true);
  ui_.drain();

  // A temporary copy: shown at once.
  vc->tableView()->tapRowAtIndexPath(IndexPath::forRowInSection(4, 0));
  ui_.drain();
  auto* shown = qobject_cast<QuQLPreviewDownloadController*>(nav_->topViewController());
  ASSERT_NE(nullptr, shown);
  // The value -1 marks a preview with nothing to fetch; the count of downloads confirms that the
  // core was not asked.
  EXPECT_EQ(-1, shown->syncid);
  EXPECT_EQ(0, core_.downloads_started.load());
  nav_->popViewControllerAnimated(true);
  ui_.drain();

  // Not here yet: downloaded into the temporary folder first.
  vc->tableView()->tapRowAtIndexPath(IndexPath::forRowInSection(3, 0));
  ui_.drain();
  auto* fetch = qobject_cast<QuQLPreviewDownloadController*>(nav_->topViewController());
  ASSERT_NE(nullptr, fetch);
  EXPECT_EQ(3, fetch->syncid);
  EXPECT_EQ(QStringLiteral("/plain.txt"), fetch->relapath);
  EXPECT_EQ(tmp_ + QStringLiteral("/plain.txt"), fetch->tmpPath);
  EXPECT_EQ(1, core_.downloads_started.load());
  nav_->popViewControllerAnimated(true);
  ui_.drain();
}

// Back from a preview, a folder scrolled to its end is where the user left it, in a phone's window
// and a wide one: the last row in the same place above the tab bar, so a tap there opens the
// same file again.
TEST_F(BrowserTest, BackFromAPreviewTheListIsWhereTheUserLeftIt) {
  {
    std::lock_guard<std::mutex> lock(core_.mutex);
    core_.files.clear();
    for (int i = 0; i < 40; ++i) {
      FileMeta meta;
      // The number is padded to two digits, so the order by path is the order by number and
      // "f39.txt" is the last row. At 70 a row, 40 rows need 2800, more than the tallest window
      // here.
      meta.name = QString::asprintf("f%02d.txt", i).toStdString();
      meta.type = 0;
      core_.files.push_back(meta);
    }
  }
  ASSERT_TRUE(QDir().mkpath(tmp_));
  const QString copy = tmp_ + QStringLiteral("/f39.txt");
  const QSize sizes[] = {QSize(320, 568), QSize(375, 667), QSize(1000, 700)};
  const struct {
    const char* name;
    bool copy_exists;
  } previews[] = {{"a download", false}, {"a temporary copy", true}};
  // Window coordinates, because a table that itself moved or changed size could keep its scroll
  // value and still show the row elsewhere.
  auto in_window = [this](const QWidget* w) {
    return QRect(w->mapTo(&ui_.window(), QPoint(0, 0)), w->size());
  };
  for (const QSize& size : sizes) {
    for (const auto& preview : previews) {
      SCOPED_TRACE(std::to_string(size.width()) + " " + preview.name);
      ui_.window().resize(size);
      ui_.drain();
      auto* tabs = new platform::TabBarController;
      nav_ = new platform::NavigationController(new platform::ViewController);
      tabs->setViewControllers(
          {nav_, new platform::NavigationController(new platform::ViewController)});
      ui_.window().setRootViewController(tabs);
      ui_.drain();
      // The round with a copy leaves its file behind, and the next size starts with the round that
      // must not find one.
      QFile::remove(copy);
      if (preview.copy_exists) {
        QFile file(copy);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("copy");
      }
      QuDirectoryBrowserViewController* vc = Open();
      ASSERT_EQ(40, Names(vc).size());
      QScrollBar* bar = vc->tableView()->verticalScrollBar();
      bar->setValue(bar->maximum());
      ui_.drain();
      // Guards the test itself: with nothing to scroll, the comparison after the return would hold
      // whatever the browser did.
      ASSERT_GT(bar->value(), 0) << "the rows fill the window";
      const int scrolled = bar->value();
      platform::TableViewCell* last = vc->tableView()->cellForRowAtIndexPath({0, 39});
      ASSERT_NE(nullptr, last);
      const QRect place = in_window(last);
      EXPECT_LT(place.bottom(), in_window(tabs->tabBar()).top());
      vc->tableView()->tapRowAtIndexPath({0, 39});
      ui_.drain();
      auto* shown = qobject_cast<QuQLPreviewDownloadController*>(nav_->topViewController());
      ASSERT_NE(nullptr, shown);
      EXPECT_EQ(preview.copy_exists ? -1 : 3, shown->syncid);
      EXPECT_FALSE(tabs->tabBar()->isVisible()) << "the preview covers the tabs";
      nav_->popViewControllerAnimated(true);
      ui_.drain();
      // Ends the pop's animation, so the row is measured at rest and not halfway through the
      // slide; the drain after it lets the final layout settle.
      platform::Animator::instance().finishAll();
      ui_.drain();
      ASSERT_EQ(vc, nav_->topViewController());
      EXPECT_TRUE(tabs->tabBar()->isVisible());
      EXPECT_EQ(scrolled, bar->value());
      last = vc->tableView()->cellForRowAtIndexPath({0, 39});
      ASSERT_NE(nullptr, last);
      EXPECT_EQ(place, in_window(last)) << "the last row moved";
      ui_.screenshot(QStringLiteral("browser-back-from-preview-%1-%2")
                         .arg(size.width())
                         .arg(preview.copy_exists ? "copy" : "download"));
      ui_.window().setRootViewController(nullptr);
      ui_.drain();
    }
  }
}

TEST_F(BrowserTest, RestorationKeepsTheFolderAndFollowsTheLocalRoot) {
  SetFiles({{"a", 0}, {"d", 1}});
  QuDirectoryBrowserViewController* vc = Open(QStringLiteral("/d"));
  platform::Coder coder;
  vc->encodeRestorableStateWithCoder(coder);
  for (const char* key : {"kPreservationArchiveKeySync", "kPreservationArchiveKeyTree",
                          "kPreservationArchiveKeyRoot", "kPreservationArchiveKeyFilemetas"}) {
    EXPECT_TRUE(coder.ContainsValueForKey(QString::fromLatin1(key))) << key;
  }
  // Restored into a fresh controller whose view is not loaded, so what is checked below comes from
  // the coder and not from a new listing.
  QuDirectoryBrowserViewController restored;
  restored.decodeRestorableStateWithCoder(coder);
  EXPECT_EQ(QStringLiteral("/d"), restored.root);
  EXPECT_EQ(sync_.sync_id, restored.sync.sync_id);
  EXPECT_EQ(root_, restored.tree.tree_root);
  ASSERT_TRUE(restored.fileMetas.has_value());
  EXPECT_EQ(2u, restored.fileMetas->size());
  // The local root has to be right in two places: the tree the browser shows and the copy of that
  // tree inside its sync.
  for (const shell::TreeInfoIOS& t : restored.sync.trees) {
    if (t.is_local) {
      EXPECT_EQ(root_, t.tree_root);
    }
  }
}

}  // namespace
}  // namespace qv::screens
