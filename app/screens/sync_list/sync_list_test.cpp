// The sync list over a fake core: the change test and the two-pass diff with an open action row,
// applied as one batch; the empty state; row texts; the action row's zones and actions; delete;
// restoration; the device list and the scanner reached from the list.
#include <gtest/gtest.h>

#include <QLabel>
#include <QTextLayout>
#include <QToolButton>
#include <cmath>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "app/platform/alert_view.h"
#include "app/platform/analytics.h"
#include "app/platform/coder.h"
#include "app/platform/navigation_controller.h"
#include "app/platform/notification_center.h"
#include "app/platform/plain_text.h"
#include "app/platform/refresh_control.h"
#include "app/platform/storyboard.h"
#include "app/platform/testing/ui_test_harness.h"
#include "app/platform/window.h"
#include "app/screens/devices/device_list_table_view_controller.h"
#include "app/screens/qr/scan_sync_view_controller.h"
#include "app/screens/sync_list/qu_empty_view.h"
#include "app/screens/sync_list/qu_syncs_view_controller.h"
#include "app/screens/sync_list/sync_cell.h"
#include "app/screens/sync_list/sync_scenes.h"
#include "app/shell/platform_log.h"
#include "app/shell/qu_appearance_utils.h"
#include "app/shell/qu_kernel.h"
#include "app/shell/qu_kernel_event_listener.h"
#include "app/shell/qu_sync_manager.h"
#include "core/foundation/base/errors.h"
#include "tests/support/app/fake_kernel.h"

namespace qv::screens {
namespace {

using platform::IndexPath;
using platform::testing::UiTestHarness;
using shell::testing::FakeKernel;
using shell::testing::MakeTree;

// The fake core with the favourite and delete answers a test chooses, and the calls it saw.
class ListKernel : public FakeKernel {
 public:
  int add_rc = 0;
  int del_rc = 0;
  int destroy_rc = 0;
  std::vector<std::string> calls;  // guarded by mutex

  int AddFavorite(int tree_id, const char* path) override {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back("add " + std::to_string(tree_id) + " " + path);
    return add_rc;
  }
  int DelFavorite(int tree_id, const char* path) override {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back("del " + std::to_string(tree_id) + " " + path);
    return del_rc;
  }
  int DestroySync(int sync_id) override {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back("destroy " + std::to_string(sync_id));
    return destroy_rc;
  }
  // When set, the next query holds the list it read until the test lets it go (guarded by
  // mutex): a load that read the core before something the user does on screen.
  std::shared_future<void> hold;
  std::promise<void> held;  // set once a query holds

  int QuerySyncInfo(QuerySyncInfoResult* result) override {
    const int rc = FakeKernel::QuerySyncInfo(result);
    std::shared_future<void> gate;
    {
      std::lock_guard<std::mutex> lock(mutex);
      gate = std::exchange(hold, {});
      if (gate.valid()) held.set_value();
    }
    if (gate.valid()) gate.wait();
    return rc;
  }
};

// A sync with a local tree and `others` trees on other devices.
SyncInfo Sync(int id, const std::string& name, int others = 1) {
  SyncInfo sync;
  sync.sync_id = id;
  sync.sync_uuid = "1a2b3c4d-0000-4000-8000-00000000000" + std::to_string(id % 10);
  sync.sync_name = name;
  sync.sync_perm = 3;
  sync.creator.device_id = 1;
  sync.trees.push_back(MakeTree(100 + id,
                                "aaaaaaaa-0000-4000-8000-00000000010" + std::to_string(id % 10),
                                "/tmp/local" + std::to_string(id), 0, true));
  for (int i = 0; i < others; ++i) {
    sync.trees.push_back(
        MakeTree(200 + 10 * id + i,
                 "bbbbbbbb-0000-4000-8000-0000000002" + std::to_string(id % 10) + std::to_string(i),
                 "/remote/" + std::to_string(i), 1 + i, false));
  }
  return sync;
}

// Collects the table's refusals of inconsistent batches.
QStringList* g_warnings = nullptr;
void CaptureWarnings(QtMsgType type, const QMessageLogContext&, const QString& text) {
  if (type == QtWarningMsg && g_warnings != nullptr) g_warnings->append(text);
}

class SyncListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    harness_ = std::make_unique<UiTestHarness>();
    shell::QuKernel::ResetForTesting();
    shell::QuKernel::UseCoreForTesting(&fake_);
    platform::Analytics::Instance().Clear();
    g_warnings = &warnings_;
    previous_handler_ = qInstallMessageHandler(&CaptureWarnings);
    RegisterSyncScenes();
  }
  void TearDown() override {
    qInstallMessageHandler(previous_handler_);
    g_warnings = nullptr;
    harness_->window().setRootViewController(nullptr);
    harness_->drain();
    shell::QuKernel::ResetForTesting();
    harness_.reset();
  }

  void SetSyncs(std::vector<SyncInfo> syncs) {
    std::lock_guard<std::mutex> lock(fake_.mutex);
    fake_.syncs = std::move(syncs);
  }

  // The list as the root of a navigation controller in the window, loaded once.
  void Show(std::vector<SyncInfo> syncs) {
    SetSyncs(std::move(syncs));
    list_ = qobject_cast<QuSyncsViewController*>(platform::Storyboard::instantiateViewController(
        QStringLiteral("Sync"), QStringLiteral("QuSyncsViewController")));
    ASSERT_NE(nullptr, list_);
    nav_ = new platform::NavigationController(list_);
    nav_->setTabBarItem(new platform::TabBarItem(QStringLiteral("我的同步"), {}, {}, nav_));
    harness_->window().setRootViewController(nav_);
    harness_->drain();
  }

  // Loads again, as the core's change notification does.
  void Reload(std::vector<SyncInfo> syncs) {
    SetSyncs(std::move(syncs));
    list_->handleSyncChange();
    harness_->drain();
  }

  platform::TableView* Table() { return list_->tableView(); }

  // What each row shows: the sync's name, or "+" for the action row.
  QStringList Rows() {
    QStringList rows;
    platform::TableView* table = Table();
    for (int r = 0; r < table->numberOfRowsInSection(0); ++r) {
      platform::TableViewCell* cell = table->cellForRowAtIndexPath({0, r});
      if (auto* sync = qobject_cast<SyncCell*>(cell)) {
        rows << sync->syncname->text();
      } else if (qobject_cast<EditCell*>(cell) != nullptr) {
        rows << QStringLiteral("+");
      } else {
        rows << QStringLiteral("?");
      }
    }
    return rows;
  }

  SyncCell* SyncRow(int row) {
    return qobject_cast<SyncCell*>(Table()->cellForRowAtIndexPath({0, row}));
  }
  EditCell* ActionRow() {
    return qobject_cast<EditCell*>(
        Table()->cellForRowAtIndexPath({0, static_cast<int>(list_->rowSelectedForEidting)}));
  }

  // Opens the action row below the sync at the table row with its fold arrow.
  void OpenActionRow(int row) {
    SyncCell* cell = SyncRow(row);
    ASSERT_NE(nullptr, cell);
    ASSERT_TRUE(harness_->tap(cell->favor));
    ASSERT_EQ(row + 1, list_->rowSelectedForEidting);
  }

  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(fake_.mutex);
    return fake_.calls;
  }

  ListKernel fake_;
  std::unique_ptr<UiTestHarness> harness_;
  QuSyncsViewController* list_ = nullptr;
  platform::NavigationController* nav_ = nullptr;
  QStringList warnings_;
  QtMessageHandler previous_handler_ = nullptr;
};

TEST_F(SyncListTest, FirstLoadWithoutSyncsShowsTheEmptyView) {
  Show({});
  EXPECT_TRUE(list_->isEmptyShown());
  ASSERT_NE(nullptr, list_->emptyView());
  EXPECT_TRUE(list_->emptyView()->isVisible());
  EXPECT_EQ(platform::SeparatorStyle::kNone, Table()->separatorStyle());
  EXPECT_EQ(0, Table()->numberOfRowsInSection(0));
  // The first sync takes the empty view away and brings the separators back.
  Reload({Sync(1, "A")});
  EXPECT_FALSE(list_->isEmptyShown());
  EXPECT_EQ(platform::SeparatorStyle::kSingleLine, Table()->separatorStyle());
  EXPECT_EQ(QStringList{"A"}, Rows());
  // The list sorts by name, code unit by code unit.
  Reload({Sync(3, "b"), Sync(1, "A"), Sync(2, "B")});
  EXPECT_EQ((QStringList{"A", "B", "b"}), Rows());
  EXPECT_TRUE(warnings_.isEmpty()) << warnings_.join("\n").toStdString();
}

// The diff against the list on screen, with the action row open below one sync or closed.
TEST_F(SyncListTest, DiffMovesTheActionRowAndAppliesAsOneBatch) {
  struct Case {
    const char* name;
    int open_below;  // table row of the sync whose action row is open; -1 none
    std::vector<SyncInfo> next;
    QList<int> insert, remove, reload;
    qint64 rse_after;
    QStringList rows_after;
  };
  SyncInfo renamed_b = Sync(2, "B");
  renamed_b.sync_perm = 4;  // a changed field
  SyncInfo b_three_trees = Sync(2, "B", 2);
  const std::vector<SyncInfo> base = {Sync(1, "A"), Sync(2, "B"), Sync(3, "C")};
  const Case cases[] = {
      {"same syncs, row closed", -1, base, {}, {}, {}, 0, {"A", "B", "C"}},
      {"same syncs, row open", 1, base, {}, {}, {}, 2, {"A", "B", "+", "C"}},
      {"changed field, row closed",
       -1,
       {Sync(1, "A"), renamed_b, Sync(3, "C")},
       {},
       {},
       {1},
       0,
       {"A", "B", "C"}},
      {"changed field of the acted-on sync",
       1,
       {Sync(1, "A"), b_three_trees, Sync(3, "C")},
       {},
       {},
       {1, 2},
       2,
       {"A", "B", "+", "C"}},
      {"changed field below the row",
       0,
       {Sync(1, "A"), renamed_b, Sync(3, "C")},
       {},
       {},
       {2},
       1,
       {"A", "+", "B", "C"}},
      {"removal above the row", 1, {Sync(2, "B"), Sync(3, "C")}, {}, {0}, {}, 1, {"B", "+", "C"}},
      {"removal of the acted-on sync",
       1,
       {Sync(1, "A"), Sync(3, "C")},
       {},
       {1, 2},
       {},
       0,
       {"A", "C"}},
      {"removal below the row", 0, {Sync(1, "A"), Sync(2, "B")}, {}, {3}, {}, 1, {"A", "+", "B"}},
      {"insertion above the row",
       1,
       {Sync(1, "A"), Sync(4, "AA"), Sync(2, "B"), Sync(3, "C")},
       {1},
       {},
       {},
       3,
       {"A", "AA", "B", "+", "C"}},
      {"insertion at the row",
       1,
       {Sync(1, "A"), Sync(2, "B"), Sync(4, "BB"), Sync(3, "C")},
       {3},
       {},
       {},
       2,
       {"A", "B", "+", "BB", "C"}},
      {"insertion below the row",
       0,
       {Sync(1, "A"), Sync(2, "B"), Sync(3, "C"), Sync(4, "D")},
       {4},
       {},
       {},
       1,
       {"A", "+", "B", "C", "D"}},
      {"removal above and insertion below",
       1,
       {Sync(2, "B"), Sync(3, "C"), Sync(4, "D")},
       {3},
       {0},
       {},
       1,
       {"B", "+", "C", "D"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Show(base);
    if (c.open_below >= 0) OpenActionRow(c.open_below);
    if (HasFatalFailure()) return;
    // The diff alone: what the batch names, and where it moves the action row.
    std::vector<shell::SyncInfoIOS> next;
    for (const SyncInfo& s : c.next) next.push_back(shell::SyncInfoIOS::initWith(&s));
    std::sort(next.begin(), next.end(), &QuSyncsViewController::sortComparator);
    const qint64 before = list_->rowSelectedForEidting;
    const QuSyncsViewController::Diff diff = list_->checkDiffForFiles(next);
    auto rows_of = [](const QList<IndexPath>& ips) {
      QList<int> rows;
      for (const IndexPath& ip : ips) rows << ip.row;
      return rows;
    };
    EXPECT_EQ(c.insert, rows_of(diff.insert));
    EXPECT_EQ(c.remove, rows_of(diff.remove));
    EXPECT_EQ(c.reload, rows_of(diff.reload));
    EXPECT_EQ(c.rse_after, list_->rowSelectedForEidting);
    list_->rowSelectedForEidting = before;
    // The same load for real: the table takes the batch without refusing it.
    warnings_.clear();
    Reload(c.next);
    EXPECT_EQ(c.rse_after, list_->rowSelectedForEidting);
    EXPECT_EQ(c.rows_after, Rows());
    EXPECT_TRUE(warnings_.isEmpty()) << warnings_.join("\n").toStdString();
    harness_->window().setRootViewController(nullptr);
    harness_->drain();
  }
}

TEST_F(SyncListTest, ALoadWithoutChangeTouchesNothingAndAnEmptyResultShowsTheEmptyView) {
  Show({Sync(1, "A"), Sync(2, "B")});
  OpenActionRow(0);
  SyncCell* first = SyncRow(0);
  Reload({Sync(1, "A"), Sync(2, "B")});
  EXPECT_EQ(first, SyncRow(0));  // the same cell: nothing was reloaded
  EXPECT_EQ(1, list_->rowSelectedForEidting);
  Reload({});
  EXPECT_EQ(0, list_->rowSelectedForEidting);
  EXPECT_EQ(0, Table()->numberOfRowsInSection(0));
  EXPECT_TRUE(list_->isEmptyShown());
  EXPECT_TRUE(warnings_.isEmpty()) << warnings_.join("\n").toStdString();
}

TEST_F(SyncListTest, AFailedQueryKeepsTheScreen) {
  Show({Sync(1, "A")});
  {
    std::lock_guard<std::mutex> lock(fake_.mutex);
    fake_.query_rc = 5;
  }
  shell::StartCapturingPlatformLog();
  list_->handleSyncChange();
  harness_->drain();
  EXPECT_TRUE(shell::CapturedPlatformLog().join("\n").contains("falied to querySyncInfo"));
  shell::StopCapturingPlatformLog();
  EXPECT_EQ(QStringList{"A"}, Rows());
}

TEST_F(SyncListTest, RowTexts) {
  SyncInfo mismatch = Sync(1, "A");
  mismatch.sync_perm = 4;
  SyncInfo alone = Sync(2, "B", 0);
  SyncInfo three = Sync(3, "C", 2);
  Show({mismatch, alone, three});
  EXPECT_EQ(QStringLiteral("与创建者同步口令不一致，暂时不可用"),
            platform::FullText(SyncRow(0)->devcnt));
  EXPECT_TRUE(SyncRow(0)->devcnt->styleSheet().contains("red"));
  EXPECT_EQ(QStringLiteral("0个在线设备"), platform::FullText(SyncRow(1)->devcnt));
  EXPECT_EQ(QStringLiteral("2个在线设备"), platform::FullText(SyncRow(2)->devcnt));
  EXPECT_TRUE(SyncRow(2)->devcnt->styleSheet().contains("gray"));
  // One tree: the device-list button is disabled and its label light gray.
  OpenActionRow(1);
  EditCell* edit = ActionRow();
  ASSERT_NE(nullptr, edit);
  EXPECT_FALSE(edit->devlist->isEnabled());
  EXPECT_TRUE(edit->deviceListLabel->styleSheet().contains("lightgray"));
  EXPECT_EQ(QStringLiteral("收藏"), edit->favorLabel->text());
  list_->hideEditCell();
  OpenActionRow(2);
  edit = ActionRow();
  ASSERT_NE(nullptr, edit);
  EXPECT_TRUE(edit->devlist->isEnabled());
  EXPECT_TRUE(edit->deviceListLabel->styleSheet().contains("black"));
}

// A folder of this device that cannot sync is said in its row, not shown as a sync in step with
// its devices: one whose folder is missing or not mounted, one that waits for a copy of its
// records, one this device cannot read or write whole (with what to check, not the bare
// "没有权限"); when the core answers again, the row shows the devices again.
TEST_F(SyncListTest, RowsOfFoldersThatWaitOrAreNotMountedSaySo) {
  {
    std::lock_guard<std::mutex> lock(fake_.mutex);
    fake_.tree_status_rc = {
        {101, ERR_TREE_AWAITING_COPY}, {102, ERR_FOLDER_NOT_MOUNTED}, {104, ERR_PERMISSION_DENY}};
  }
  Show({Sync(1, "A"), Sync(2, "B"), Sync(3, "C"), Sync(4, "D")});
  EXPECT_EQ(QStringLiteral("目录正在等待其他设备送回它的记录"),
            platform::FullText(SyncRow(0)->devcnt));
  EXPECT_FALSE(SyncRow(0)->devcnt->styleSheet().contains("gray"));
  EXPECT_EQ(QStringLiteral("同步目录不在或所在的磁盘没有挂载"),
            platform::FullText(SyncRow(1)->devcnt));
  EXPECT_TRUE(SyncRow(1)->devcnt->styleSheet().contains("red"));
  EXPECT_EQ(QStringLiteral("1个在线设备"), platform::FullText(SyncRow(2)->devcnt));
  EXPECT_EQ(
      QStringLiteral("这台设备不能读写同步目录：请检查它所在的磁盘是否只读，以及目录和文件的权限"),
      platform::FullText(SyncRow(3)->devcnt));
  EXPECT_TRUE(SyncRow(3)->devcnt->styleSheet().contains("red"));
  {
    std::lock_guard<std::mutex> lock(fake_.mutex);
    fake_.tree_status_rc.clear();
  }
  Reload({Sync(1, "A"), Sync(2, "B"), Sync(3, "C"), Sync(4, "D")});
  EXPECT_EQ(QStringLiteral("1个在线设备"), platform::FullText(SyncRow(0)->devcnt));
  EXPECT_EQ(QStringLiteral("1个在线设备"), platform::FullText(SyncRow(1)->devcnt));
  EXPECT_EQ(QStringLiteral("1个在线设备"), platform::FullText(SyncRow(3)->devcnt));
}

// A folder inside the synced folder whose disk is away is named in the row, in red: the rest of
// the folder syncs, so it is not the synced folder that is missing. Two or more are named by the
// first and their number; a synced folder that is missing itself keeps its own words. In a
// phone's narrow row the text ends in "…" and the tooltip holds it whole; once the core says
// nothing waits, the row shows the devices again.
TEST_F(SyncListTest, ARowNamesTheFolderInsideThatWaitsForItsDisk) {
  {
    std::lock_guard<std::mutex> lock(fake_.mutex);
    fake_.folders_waiting_for_disk = {
        {101, {"/sub"}}, {102, {"/照片/2024", "/sub"}}, {104, {"/a", "/b", "/c"}}};
    fake_.tree_status_rc = {{103, ERR_FOLDER_NOT_MOUNTED}};
  }
  Show({Sync(1, "A"), Sync(2, "B"), Sync(3, "C"), Sync(4, "D"), Sync(5, "E")});
  const struct {
    int row;
    const char* text;
    bool red;
  } rows[] = {
      {0, "文件夹“sub”所在的磁盘没有挂载，其余文件照常同步", true},
      {1, "文件夹“照片/2024”等2个文件夹所在的磁盘没有挂载，其余文件照常同步", true},
      {2, "同步目录不在或所在的磁盘没有挂载", true},
      {3, "文件夹“a”等3个文件夹所在的磁盘没有挂载，其余文件照常同步", true},
      {4, "1个在线设备", false},
  };
  for (const int width : {1280, 320}) {
    harness_->window().resize(width, 667);
    harness_->drain();
    for (const auto& r : rows) {
      SCOPED_TRACE(testing::Message() << width << " px, row " << r.row);
      SyncCell* cell = SyncRow(r.row);
      ASSERT_NE(nullptr, cell);
      const QString full = QString::fromUtf8(r.text);
      EXPECT_EQ(full, platform::FullText(cell->devcnt));
      EXPECT_EQ(r.red, cell->devcnt->styleSheet().contains("red"));
      const QString shown = cell->devcnt->text();
      EXPECT_LE(cell->devcnt->fontMetrics().horizontalAdvance(shown), cell->devcnt->width());
      if (shown != full) {
        EXPECT_TRUE(shown.endsWith(QChar(0x2026))) << shown.toStdString();
        EXPECT_EQ(full, cell->devcnt->toolTip());
      }
    }
  }
  // The longest of them does not fit a phone's row.
  EXPECT_NE(platform::FullText(SyncRow(1)->devcnt), SyncRow(1)->devcnt->text());
  {
    std::lock_guard<std::mutex> lock(fake_.mutex);
    fake_.folders_waiting_for_disk.clear();
    fake_.tree_status_rc.clear();
  }
  Reload({Sync(1, "A"), Sync(2, "B"), Sync(3, "C"), Sync(4, "D"), Sync(5, "E")});
  for (int row = 0; row < 5; ++row) {
    SCOPED_TRACE(row);
    EXPECT_EQ(QStringLiteral("1个在线设备"), platform::FullText(SyncRow(row)->devcnt));
    EXPECT_TRUE(SyncRow(row)->devcnt->styleSheet().contains("gray"));
  }
}

// The height a label's line of text takes when drawn: the ascent and descent of the fonts that
// draw its characters (Chinese glyphs come from a fallback font whose line differs).
int DrawnLineHeight(const QLabel* label) {
  QTextLayout layout(label->text(), label->font());
  layout.beginLayout();
  const QTextLine line = layout.createLine();
  layout.endLayout();
  return static_cast<int>(std::ceil(line.height()));
}

// An underscore in a sync's name lies below the Chinese glyphs' baseline: the row's labels are as
// tall as their text's line, descent included, so nothing of it is cut, at a phone's widths and a
// large window's; and a long status elides rather than being cut.
TEST_F(SyncListTest, AnUnderscoreInTheNameShowsWhole) {
  {
    std::lock_guard<std::mutex> lock(fake_.mutex);
    fake_.tree_status_rc = {
        {101, ERR_PERMISSION_DENY}, {102, ERR_FOLDER_NOT_MOUNTED}, {103, ERR_TREE_AWAITING_COPY}};
  }
  Show({Sync(1, "工作_文档"), Sync(2, "照片_2024"), Sync(3, "备份_旧")});
  for (const int width : {320, 375, 1000}) {
    SCOPED_TRACE(width);
    harness_->window().resize(width, 667);
    harness_->drain();
    for (int row = 0; row < 3; ++row) {
      SyncCell* cell = SyncRow(row);
      ASSERT_NE(nullptr, cell);
      for (const QLabel* label : {cell->syncname, cell->devcnt}) {
        EXPECT_GE(label->height(), DrawnLineHeight(label))
            << label->text().toStdString() << " at " << label->font().pointSize() << " pt";
        EXPECT_EQ(platform::testing::UncutInkHeight(label), platform::testing::InkHeight(label))
            << label->text().toStdString() << " in a label " << label->height() << " px tall";
      }
      // The status ends in an ellipsis where the row is too narrow, never cut.
      const QString full = platform::FullText(cell->devcnt);
      EXPECT_LE(cell->devcnt->fontMetrics().horizontalAdvance(cell->devcnt->text()),
                cell->devcnt->width())
          << full.toStdString();
      if (cell->devcnt->text() != full) {
        EXPECT_TRUE(cell->devcnt->text().endsWith(QChar(0x2026))) << full.toStdString();
      }
    }
  }
}

TEST_F(SyncListTest, EditCellZonesPickAButtonByMidpoints) {
  EditCell cell;
  cell.resize(320, 70);
  cell.awakeFromNib();
  cell.show();
  QStringList pressed;
  for (auto [button, name] : {std::pair{cell.favor, "favor"}, std::pair{cell.devlist, "devlist"},
                              std::pair{cell.del, "del"}}) {
    QObject::connect(button, &QToolButton::clicked,
                     [&pressed, name = QString(name)] { pressed << name; });
  }
  const int cf = cell.favor->geometry().center().x();
  const int cd = cell.devlist->geometry().center().x();
  const int cx = cell.del->geometry().center().x();
  ASSERT_LT(cf, cd);
  ASSERT_LT(cd, cx);
  ASSERT_EQ(0, (cf + cd) % 2) << "the midpoint must be a whole point for the exact case";
  struct Zone {
    const char* name;
    int x;
    QString expected;
  } zones[] = {
      {"far left", 0, "favor"},
      {"far right", 319, "del"},
      {"between the midpoints", (cf + cd) / 2 + 3, "devlist"},
      {"just left of the first midpoint", (cf + cd) / 2 - 1, "favor"},
      {"exactly on the first midpoint", (cf + cd) / 2, "devlist"},
      {"exactly on the second midpoint", (cd + cx + 1) / 2, "del"},
  };
  for (const Zone& z : zones) {
    SCOPED_TRACE(z.name);
    pressed.clear();
    cell.touchesEndedAt(QPoint(z.x, 35));
    EXPECT_EQ(QStringList{z.expected}, pressed);
  }
  // A disabled button swallows the touch.
  cell.devlist->setEnabled(false);
  pressed.clear();
  EXPECT_EQ(cell.devlist, cell.touchesEndedAt(QPoint(cd, 35)));
  EXPECT_TRUE(pressed.isEmpty());
}

TEST_F(SyncListTest, EditCellScalesItsConstraintsWithTheScreenWidth) {
  shell::QuAppearanceUtils* appearance = shell::QuAppearanceUtils::getInstance();
  const QSizeF saved = appearance->scaleAgainstIphone5s();
  EditCell plain;
  const double c1 = plain.hscalable1.constant;
  const double c2 = plain.hscalable2.constant;
  appearance->setScaleAgainstIphone5s(QSizeF(1.0, 1.0));
  plain.awakeFromNib();
  EXPECT_DOUBLE_EQ(c1, plain.hscalable1.constant);
  EXPECT_DOUBLE_EQ(c2, plain.hscalable2.constant);
  EditCell wide;
  appearance->setScaleAgainstIphone5s(QSizeF(1.5, 1.2));
  wide.awakeFromNib();
  EXPECT_DOUBLE_EQ(c1 * 1.5, wide.hscalable1.constant);
  EXPECT_DOUBLE_EQ(c2 * 1.5, wide.hscalable2.constant);
  appearance->setScaleAgainstIphone5s(saved);
}

TEST_F(SyncListTest, ActionRowOpensClosesAndTapsOnlyCloseIt) {
  Show({Sync(1, "A"), Sync(2, "B"), Sync(3, "C")});
  OpenActionRow(0);
  EXPECT_EQ((QStringList{"A", "+", "B", "C"}), Rows());
  EXPECT_GT(SyncRow(0)->separatorInset().left(), 100);  // the acted-on row's separator is hidden
  // Tapping the action row changes nothing; tapping a sync row only closes it.
  Table()->tapRowAtIndexPath({0, 1});
  harness_->drain();
  EXPECT_EQ(1, list_->rowSelectedForEidting);
  Table()->tapRowAtIndexPath({0, 3});
  harness_->drain();
  EXPECT_EQ(0, list_->rowSelectedForEidting);
  EXPECT_EQ((QStringList{"A", "B", "C"}), Rows());
  EXPECT_EQ(1, nav_->viewControllers().size());  // no browser opened
  // Another sync's fold arrow only closes the open row.
  OpenActionRow(1);
  ASSERT_TRUE(harness_->tap(SyncRow(0)->favor));
  EXPECT_EQ(0, list_->rowSelectedForEidting);
  EXPECT_EQ((QStringList{"A", "B", "C"}), Rows());
  EXPECT_TRUE(warnings_.isEmpty()) << warnings_.join("\n").toStdString();
}

TEST_F(SyncListTest, FavouriteFromTheActionRow) {
  Show({Sync(1, "A"), Sync(2, "B")});
  OpenActionRow(0);
  // A refused favourite leaves the row open with its old texts.
  fake_.add_rc = 5;
  ASSERT_TRUE(harness_->tap(ActionRow()->favor));
  EXPECT_EQ(1, list_->rowSelectedForEidting);
  EXPECT_EQ(QStringLiteral("收藏"), ActionRow()->favorLabel->text());
  EXPECT_FALSE(list_->syncdirs()->at(0).isFavourite);
  // A successful one closes the row and marks the sync.
  fake_.add_rc = 0;
  ASSERT_TRUE(harness_->tap(ActionRow()->favor));
  EXPECT_EQ(0, list_->rowSelectedForEidting);
  EXPECT_TRUE(list_->syncdirs()->at(0).isFavourite);
  EXPECT_TRUE(SyncRow(0)->favorMark->isVisibleTo(SyncRow(0)));
  EXPECT_EQ((std::vector<std::string>{"add 101 /", "add 101 /"}), Calls());
  // The analytics event comes before the call, whatever its result.
  EXPECT_EQ(2, harness_->analyticsLog().count("event event_add_favorite"));
  OpenActionRow(0);
  EXPECT_EQ(QStringLiteral("取消收藏"), ActionRow()->favorLabel->text());
  ASSERT_TRUE(harness_->tap(ActionRow()->favor));
  EXPECT_FALSE(list_->syncdirs()->at(0).isFavourite);
  EXPECT_EQ("del 101 /", Calls().back());
  EXPECT_TRUE(warnings_.isEmpty()) << warnings_.join("\n").toStdString();
}

TEST_F(SyncListTest, DeleteConfirmedAndCancelled) {
  Show({Sync(1, "A"), Sync(2, "B")});
  OpenActionRow(1);
  ASSERT_TRUE(harness_->tap(ActionRow()->del));
  ASSERT_TRUE(harness_->answerAlert(QStringLiteral("取消")));
  EXPECT_EQ(2, list_->rowSelectedForEidting);
  EXPECT_TRUE(Calls().empty());
  ASSERT_TRUE(harness_->tap(ActionRow()->del));
  ASSERT_TRUE(harness_->answerAlert(QStringLiteral("确定")));
  EXPECT_EQ(0, list_->rowSelectedForEidting);
  EXPECT_EQ(QStringList{"A"}, Rows());
  EXPECT_EQ(std::vector<std::string>{"destroy 2"}, Calls());
  EXPECT_EQ(1, harness_->analyticsLog().count("event event_remove_sync"));
  // The core still reports the sync (the fake refused): the next load brings it back.
  Reload({Sync(1, "A"), Sync(2, "B")});
  EXPECT_EQ((QStringList{"A", "B"}), Rows());
  // Without an open row only the analytics event is recorded.
  list_->handleDestroyTree();
  EXPECT_EQ(1u, Calls().size());
  EXPECT_EQ(2, harness_->analyticsLog().count("event event_remove_sync"));
  // Deleting the last sync; the load that follows shows the empty view.
  Reload({Sync(1, "A")});
  OpenActionRow(0);
  ASSERT_TRUE(harness_->tap(ActionRow()->del));
  ASSERT_TRUE(harness_->answerAlert(QStringLiteral("确定")));
  EXPECT_EQ(0, Table()->numberOfRowsInSection(0));
  Reload({});
  EXPECT_TRUE(list_->isEmptyShown());
  EXPECT_TRUE(warnings_.isEmpty()) << warnings_.join("\n").toStdString();
}

// A load that read the core before a delete made on screen is not applied over it: the row
// stays gone, and the list is asked again instead.
TEST_F(SyncListTest, ALoadReadBeforeADeleteDoesNotBringTheRowBack) {
  Show({Sync(1, "A"), Sync(2, "B")});
  OpenActionRow(1);
  std::promise<void> release;
  {
    std::lock_guard<std::mutex> lock(fake_.mutex);
    fake_.hold = release.get_future().share();
  }
  std::future<void> held = fake_.held.get_future();
  list_->handleSyncChange();
  ASSERT_EQ(std::future_status::ready, held.wait_for(std::chrono::seconds(30)));
  ASSERT_TRUE(harness_->tap(ActionRow()->del));
  ASSERT_TRUE(harness_->answerAlert(QStringLiteral("确定")));
  SetSyncs({Sync(1, "A")});  // what the core says once the sync is gone
  release.set_value();
  harness_->drain();
  EXPECT_EQ(QStringList{"A"}, Rows());
  EXPECT_EQ(std::vector<std::string>{"destroy 2"}, Calls());
  EXPECT_TRUE(warnings_.isEmpty()) << warnings_.join("\n").toStdString();
}

TEST_F(SyncListTest, ResultsWhileNotInAWindowAreDropped) {
  Show({Sync(1, "A")});
  harness_->window().hide();
  Reload({Sync(1, "A"), Sync(2, "B")});
  EXPECT_EQ(1u, list_->syncdirs()->size());
  harness_->window().show();
  harness_->drain();
}

TEST_F(SyncListTest, RestorationKeepsTheActionRowBelowTheSameSync) {
  Show({Sync(1, "A"), Sync(2, "B"), Sync(3, "C")});
  OpenActionRow(1);
  platform::Coder coder;
  list_->encodeRestorableStateWithCoder(coder);
  EXPECT_EQ(2, coder.DecodeIntegerForKey("kPreservationArchiveKeyEditingIndex"));
  EXPECT_EQ(3u, coder.DecodeCoderList("kPreservationArchiveKeySyncs").size());

  auto* restored = new QuSyncsViewController;
  restored->decodeRestorableStateWithCoder(coder);
  EXPECT_EQ(2, restored->rowSelectedForEidting);
  // The local tree's root is computed again, not taken from the archive.
  EXPECT_EQ(
      shell::QuSyncManager::sharedQuSyncManager()->treeRootForSync(restored->syncdirs()->at(1)),
      restored->syncdirs()->at(1).trees[0].tree_root);
  auto* nav = new platform::NavigationController(restored);
  harness_->window().setRootViewController(nav);
  harness_->drain();
  list_ = restored;
  EXPECT_EQ((QStringList{"A", "B", "+", "C"}), Rows());

  platform::Coder empty;
  empty.EncodeInteger(2, "kPreservationArchiveKeyEditingIndex");
  empty.EncodeCodingList({}, "kPreservationArchiveKeySyncs");
  QuSyncsViewController other;
  other.decodeRestorableStateWithCoder(empty);
  EXPECT_EQ(0, other.rowSelectedForEidting);
}

TEST_F(SyncListTest, DeviceListAndScannerFromTheList) {
  Show({Sync(1, "A", 2), Sync(2, "B")});
  OpenActionRow(0);
  ASSERT_TRUE(harness_->tap(ActionRow()->devlist));
  auto* devices = qobject_cast<DeviceListTableViewController*>(nav_->topViewController());
  ASSERT_NE(nullptr, devices);
  EXPECT_EQ(1, devices->sync().sync_id);
  EXPECT_EQ(QStringLiteral("返回"), nav_->backButtonTitle());
  EXPECT_EQ(1, harness_->analyticsLog().count("event event_show_devicelist"));
  nav_->popViewControllerAnimated(false);
  harness_->drain();
  // Back from the device list the action row is still open (only a browser's return closes it),
  // and the first tap on a sync only closes it.
  EXPECT_EQ(1, list_->rowSelectedForEidting);
  EXPECT_EQ((QStringList{"A", "+", "B"}), Rows());
  Table()->tapRowAtIndexPath({0, 0});
  harness_->drain();
  EXPECT_EQ(0, list_->rowSelectedForEidting);
  EXPECT_EQ(1, nav_->viewControllers().size());

  list_->qrScanSync();
  harness_->drain();
  auto* scanner = qobject_cast<ScanSyncViewController*>(nav_->topViewController());
  ASSERT_NE(nullptr, scanner);
  EXPECT_EQ(QStringLiteral("请在电脑上选择：我的同步目录>共享>手机，然后扫描二维码"),
            scanner->promptTitleForQr());
  EXPECT_EQ(list_, scanner->answerTo());
}

TEST_F(SyncListTest, TheChangeNotificationLoadsOnlyWhileVisible) {
  Show({Sync(1, "A")});
  SetSyncs({Sync(1, "A"), Sync(2, "B")});
  platform::NotificationCenter::Default().Post(shell::kNotificationKernelEventSyncModify);
  harness_->drain();
  EXPECT_EQ((QStringList{"A", "B"}), Rows());
  // Covered by another screen, the list stops listening.
  nav_->pushViewControllerAnimated(new platform::ViewController, false);
  harness_->drain();
  EXPECT_EQ(0u, platform::NotificationCenter::Default().ObserverCount(
                    shell::kNotificationKernelEventSyncModify));
}

TEST_F(SyncListTest, PullToRefreshAndTheBrowsersReturnCloseWhatTheyShould) {
  Show({Sync(1, "A")});
  SetSyncs({Sync(1, "A"), Sync(2, "B")});
  platform::RefreshControl* refresh = list_->refreshControl();
  ASSERT_NE(nullptr, refresh);
  refresh->pull();
  EXPECT_TRUE(refresh->isRefreshing());
  harness_->drain();
  EXPECT_FALSE(refresh->isRefreshing());
  EXPECT_EQ((QStringList{"A", "B"}), Rows());
  // A browser that disappears runs onReAppear: an open action row closes, from any thread.
  OpenActionRow(1);
  std::function<void()> on_re_appear = list_->onReAppear();
  std::thread other([on_re_appear] { on_re_appear(); });
  other.join();
  harness_->drain();
  EXPECT_EQ(0, list_->rowSelectedForEidting);
  EXPECT_EQ((QStringList{"A", "B"}), Rows());
  EXPECT_TRUE(warnings_.isEmpty()) << warnings_.join("\n").toStdString();
}

}  // namespace
}  // namespace qv::screens
