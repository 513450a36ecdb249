// The table base: its fresh state, the rename alert and its hook, row ranges, renames on disk
// within the folder, and the view-tree tests.
#include "app/screens/table/qu_dir_hier_table_view_controller.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>

#include "app/platform/images.h"
#include "app/platform/table_view_cell.h"
#include "app/platform/testing/ui_test_harness.h"
#include "app/platform/window.h"
#include "app/shell/platform_log.h"

namespace qv::screens {
namespace {

using platform::testing::UiTestHarness;

// Items with an inline row below the open one, and the hook's calls.
class Listing : public QuDirHierTableViewController {
 public:
  QList<QPair<QString, IndexPath>> renames;
  int tableViewNumberOfRowsInSection(platform::TableView*, int) override {
    // Counts the inline row as well: three files give 3 rows while it is closed and 4 while it is
    // open. The base class relies on this count following rowSelectedForEidting when it deletes
    // the row.
    return files.size() + (rowSelectedForEidting > 0 ? 1 : 0);
  }
  platform::TableViewCell* tableViewCellForRowAtIndexPath(platform::TableView*,
                                                          const IndexPath& ip) override {
    auto* cell = new platform::TableViewCell;
    cell->textLabel()->setText(QString::number(ip.row));
    return cell;
  }
  void renameItemNameWith(const QString& name, const IndexPath& ip) override {
    renames.append({name, ip});
  }
};

// Shows a three-item Listing in the harness window. The drain in SetUp lets pending events run
// before the test body starts. The controller is handed to the window, and no test deletes it.
class TableBaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vc_ = new Listing;
    vc_->files = {QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")};
    ui_.window().setRootViewController(vc_);
    ui_.drain();
  }
  // Opens the inline row below item 1 (table row 2).
  void OpenInlineRow() {
    // Set before the insertion, so a row count asked for during it already includes the new row.
    vc_->rowSelectedForEidting = 2;
    vc_->tableView()->insertRowsAtIndexPaths({IndexPath::forRowInSection(2, 0)},
                                             platform::RowAnimation::kNone);
  }
  UiTestHarness ui_;
  Listing* vc_ = nullptr;
};

TEST_F(TableBaseTest, AFreshScreenHas70PointRowsNoInlineRowAndBothArrows) {
  EXPECT_EQ(70, vc_->tableView()->rowHeight());
  EXPECT_EQ(0, vc_->rowSelectedForEidting);
  // Compared as images, by content, so it does not matter whether both sides share one pixmap.
  EXPECT_EQ(platform::Images::PixmapNamed(QStringLiteral("ios-unfold-closed")).toImage(),
            vc_->downarrow.toImage());
  EXPECT_EQ(platform::Images::PixmapNamed(QStringLiteral("ios-unfold-opened")).toImage(),
            vc_->uparrow.toImage());
  EXPECT_FALSE(vc_->shouldAutorotate());  // a phone
  EXPECT_EQ(1, vc_->numberOfSectionsInTableView(vc_->tableView()));
  // Arrows set before the view loads are kept.
  auto* custom = new Listing;
  QPixmap mine(3, 3);
  mine.fill(Qt::green);
  custom->downarrow = mine;
  // Asking for the view loads it without a window, which runs viewDidLoad and its null checks on
  // the arrows.
  custom->view();
  // Equal cache keys show that the very same pixmap was kept, not one that merely looks alike.
  EXPECT_EQ(mine.cacheKey(), custom->downarrow.cacheKey());
  // This controller was never given to a window, so the test deletes it.
  delete custom;
}

TEST_F(TableBaseTest, TheRenameAlertConfirmedEmptyAndCancelled) {
  // Neither the confirming button nor a typed name is enough alone; the third case has both and is
  // the one that renames.
  const struct {
    const char* typed;
    const char* button;
    bool renamed;
  } cases[] = {{"", "确定", false}, {"new", "取消", false}, {"new", "确定", true}};
  for (const auto& c : cases) {
    OpenInlineRow();
    vc_->renames.clear();
    vc_->renameButton(nullptr);
    ui_.drain();
    ASSERT_NE(nullptr, vc_->renameAlert.data());
    EXPECT_EQ(QStringLiteral("重命名"), vc_->renameAlert->title());
    EXPECT_EQ(QStringLiteral("message content"), vc_->renameAlert->message());
    // The empty case leaves the text field as the alert opened it.
    if (*c.typed != '\0') {
      ASSERT_TRUE(ui_.type("alertTextField0", QString::fromUtf8(c.typed)));
    }
    ASSERT_TRUE(ui_.answerAlert(QString::fromUtf8(c.button))) << c.button;
    ui_.drain();
    if (c.renamed) {
      ASSERT_EQ(1, vc_->renames.size());
      EXPECT_EQ(QStringLiteral("new"), vc_->renames[0].first);
      // The open row was 2, so the hook receives row 1, which is item "b".
      EXPECT_EQ(IndexPath::forRowInSection(1, 0), vc_->renames[0].second);
      EXPECT_EQ(0, vc_->rowSelectedForEidting);
      EXPECT_EQ(3, vc_->tableView()->numberOfRowsInSection(0));  // the inline row is gone
    } else {
      EXPECT_TRUE(vc_->renames.isEmpty()) << c.typed << c.button;
      EXPECT_EQ(2, vc_->rowSelectedForEidting);
      EXPECT_EQ(4, vc_->tableView()->numberOfRowsInSection(0));
      // An unanswered or refused rename leaves the inline row open. It is closed by hand, so that
      // the next pass inserts into a table of three rows again.
      vc_->rowSelectedForEidting = 0;
      vc_->tableView()->reloadData();
    }
  }
  // Confirmed while no inline row is open: nothing.
  vc_->renames.clear();
  // The last case left the row number at 0, and text is typed here, so the missing inline row is
  // the one reason left to do nothing.
  vc_->renameButton(nullptr);
  ui_.drain();
  ASSERT_TRUE(ui_.type("alertTextField0", QStringLiteral("x")));
  ASSERT_TRUE(ui_.answerAlert(QStringLiteral("确定")));
  EXPECT_TRUE(vc_->renames.isEmpty());
}

TEST(TableBaseRowsTest, IndexPathsBetweenRows) {
  using R = QuDirHierTableViewController;
  const auto at = [](int row, int section) { return IndexPath::forRowInSection(row, section); };
  // The extra parentheses keep the macro from splitting the braced list at its commas.
  EXPECT_EQ((QList<IndexPath>{at(2, 0), at(3, 0), at(4, 0), at(5, 0)}),
            R::indexPathsBetween(at(2, 0), at(5, 0)));
  EXPECT_EQ((QList<IndexPath>{at(4, 1)}), R::indexPathsBetween(at(4, 1), at(4, 1)));
  EXPECT_TRUE(R::indexPathsBetween(at(5, 0), at(2, 0)).isEmpty());
  EXPECT_TRUE(R::indexPathsBetween(at(2, 0), at(5, 1)).isEmpty());
  EXPECT_TRUE(R::indexPathsBetween(std::nullopt, at(5, 0)).isEmpty());
  EXPECT_TRUE(R::indexPathsBetween(at(2, 0), std::nullopt).isEmpty());
}

TEST_F(TableBaseTest, RenamesStayWithinTheFolderAndTakeOneComponent) {
  QTemporaryDir dir;
  QDir().mkpath(dir.path() + QStringLiteral("/root"));
  // Opening for writing creates an empty file, and the temporary closes it at the end of the
  // statement.
  QFile(dir.path() + QStringLiteral("/root/b")).open(QIODevice::WriteOnly);
  vc_->root = dir.path() + QStringLiteral("/root");
  vc_->rowSelectedForEidting = 2;  // item "b"
  shell::StartCapturingPlatformLog();
  // The first two names fail on their slash and the last on being empty. "." and ".." pass the
  // component test, so they are left to the join and the comparison with root.
  for (const char* bad : {"../outside", "x/y", "..", ".", ""}) {
    EXPECT_FALSE(vc_->renamePathNameWith(QString::fromLatin1(bad))) << bad;
  }
  const QStringList log = shell::CapturedPlatformLog();
  shell::StopCapturingPlatformLog();
  // One line for each refused name. Refusal comes before the list is written, so item 1 is still
  // "b".
  EXPECT_EQ(5, log.size());
  EXPECT_EQ(QStringLiteral("b"), vc_->files[1]);
  EXPECT_TRUE(QFileInfo::exists(dir.path() + QStringLiteral("/root/b")));
  EXPECT_FALSE(QFileInfo::exists(dir.path() + QStringLiteral("/outside")));
  // The row number is unchanged by a rename, so item 1 is still the target.
  EXPECT_TRUE(vc_->renamePathNameWith(QStringLiteral("renamed")));
  EXPECT_EQ(QStringLiteral("renamed"), vc_->files[1]);
  EXPECT_TRUE(QFileInfo::exists(dir.path() + QStringLiteral("/root/renamed")));
  EXPECT_FALSE(QFileInfo::exists(dir.path() + QStringLiteral("/root/b")));
  EXPECT_TRUE(QuDirHierTableViewController::fileIsDir(QStringLiteral("root"), dir.path()));
  EXPECT_FALSE(QuDirHierTableViewController::fileIsDir(QStringLiteral("renamed"), vc_->root));
  // A folder path that is not absolute (the browser's tree-relative root) renames nothing.
  vc_->root = QStringLiteral("/");
  vc_->root = QStringLiteral("relative");
  EXPECT_FALSE(vc_->renamePathNameWith(QStringLiteral("z")));
}

TEST_F(TableBaseTest, ViewTreeTestsAndTheEditedCell) {
  QWidget top;
  auto* left = new QWidget(&top);
  // An unnamed widget sits between left and deep, so deep is three levels below top and the search
  // has to recurse. Top owns them all and deletes them when it goes out of scope.
  auto* deep = new QWidget(new QWidget(left));
  auto* right = new QWidget(&top);
  using R = QuDirHierTableViewController;
  EXPECT_TRUE(R::viewIsAncestorViewOf(&top, deep));
  EXPECT_FALSE(R::viewIsAncestorViewOf(right, deep));
  EXPECT_FALSE(R::viewIsAncestorViewOf(&top, nullptr));
  EXPECT_TRUE(R::viewHasCommonAncestorWithView(right, deep));  // through top
  // The same view on both sides matches at the first step, without a search.
  EXPECT_TRUE(R::viewHasCommonAncestorWithView(deep, deep));
  EXPECT_FALSE(R::viewHasCommonAncestorWithView(nullptr, deep));
  QWidget elsewhere;
  // The climb from deep ends at top, which has no parent, and elsewhere is in none of the subtrees
  // searched.
  EXPECT_FALSE(R::viewHasCommonAncestorWithView(deep, &elsewhere));

  // No inline row is open here, so row 2 is the cell of an ordinary item. The helper still answers
  // the row above, since it goes by position and does not look at rowSelectedForEidting.
  platform::TableViewCell* cell =
      vc_->tableView()->cellForRowAtIndexPath(IndexPath::forRowInSection(2, 0));
  ASSERT_NE(nullptr, cell);
  auto* button = new QPushButton(cell->contentView());
  // The fallback path {9, 9} makes a missing result fail the comparison instead of reading an
  // empty optional.
  EXPECT_EQ(IndexPath::forRowInSection(1, 0),
            vc_->searchCellCurrentlyBeingEditedFromSubview(button).value_or(IndexPath{9, 9}));
  EXPECT_FALSE(vc_->searchCellCurrentlyBeingEditedFromSubview(&elsewhere).has_value());
}

}  // namespace
}  // namespace qv::screens
