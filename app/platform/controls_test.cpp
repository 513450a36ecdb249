/*
 * Exercises table views, alerts, action sheets, toasts, plain-text labels, keyboard notices, the
 * animator and the toolkit's dialogs in a harness window. A table pulls its rows from a data
 * source such as TextRows and reports taps to a delegate, while alerts and sheets answer through
 * small recording delegates; the tests compare what was recorded with what the widgets show. Data
 * sources and delegates live on the test's stack, so a test that builds a table unhooks its source
 * at the end. The animator is a single shared instance, and finishAll brings its animations to
 * their end before settled values are read.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QHeaderView>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QTranslator>
#include <QTreeView>
#include <algorithm>
#include <memory>

#include "app/platform/action_sheet.h"
#include "app/platform/alert_view.h"
#include "app/platform/animator.h"
#include "app/platform/file_dialog.h"
#include "app/platform/keyboard.h"
#include "app/platform/navigation_controller.h"
#include "app/platform/plain_text.h"
#include "app/platform/refresh_control.h"
#include "app/platform/table_view.h"
#include "app/platform/table_view_controller.h"
#include "app/platform/testing/ui_test_harness.h"
#include "app/platform/toast.h"
#include "app/platform/toolkit_translations.h"
#include "app/platform/window.h"

namespace qv::platform {
namespace {

using testing::UiTestHarness;

// Rows are texts; each cell shows the text of its row when it is made and is not updated after,
// so a surviving cell that the table moved to the wrong row shows the wrong text.
class TextRows : public ITableViewDataSource, public ITableViewDelegate {
 public:
  QStringList rows;
  // Counts requests for a cell, whether the cell was new or reused, not the cells constructed.
  int cells_made = 0;
  QList<IndexPath> selected;

  int tableViewNumberOfRowsInSection(TableView*, int) override { return rows.size(); }
  // Asks the table for a spare cell first and makes one only if there is none. Reuse depends on
  // both calls giving the same identifier.
  TableViewCell* tableViewCellForRowAtIndexPath(TableView* table, const IndexPath& ip) override {
    TableViewCell* cell = table->dequeueReusableCellWithIdentifier("Cell");
    if (cell == nullptr) cell = new TableViewCell(TableViewCell::kStyleDefault, "Cell");
    cell->textLabel()->setText(rows[ip.row]);
    ++cells_made;
    return cell;
  }
  void tableViewDidSelectRowAtIndexPath(TableView*, const IndexPath& ip) override {
    selected.append(ip);
  }
};

QStringList Shown(TableView* table) {
  QStringList out;
  for (int r = 0; r < table->numberOfRowsInSection(0); ++r) {
    TableViewCell* cell = table->cellForRowAtIndexPath({0, r});
    out.append(cell ? cell->textLabel()->text() : QStringLiteral("<none>"));
  }
  return out;
}

// All paths are in section 0. Duplicates and order are kept, which the case of a row deleted twice
// relies on.
QList<IndexPath> Rows(std::initializer_list<int> rows) {
  QList<IndexPath> out;
  for (int r : rows) out.append({0, r});
  return out;
}

TEST(TableViewTest, BatchDeletesAndReloadsCountBeforeInsertsAfterAndInconsistentOnesAreRefused) {
  struct Case {
    const char* name;
    QStringList after;  // the data source's rows when the batch ends
    // Deletes and reloads name rows of the old list, inserts rows of the new one. In "delete,
    // reload and insert", old row 1 goes, so reloaded old row 4 lands at new index 3 as "r4*", and
    // the insert at 4 puts "new" right after it.
    QList<IndexPath> deletes, reloads, inserts;
    // Old count less deletes plus inserts must equal the new count: 8 - 1 = 7 is refused when the
    // source still holds 8. The other refused cases have a fitting count for the distinct rows and
    // fail on the index or the duplicate: with 9 rows the last valid insert is 8, and the old rows
    // end at 7.
    bool accepted;
  };
  const QStringList before = {"r0", "r1", "r2", "r3", "r4", "r5", "r6", "r7"};
  const Case cases[] = {
      {"delete two", {"r0", "r1", "r3", "r4", "r6", "r7"}, Rows({2, 5}), {}, {}, true},
      {"insert two",
       {"n0", "r0", "r1", "n3", "r2", "r3", "r4", "r5", "r6", "r7"},
       {},
       {},
       Rows({0, 3}),
       true},
      {"delete, reload and insert",
       {"r0", "r2", "r3", "r4*", "new", "r5", "r6", "r7"},
       Rows({1}),
       Rows({4}),
       Rows({4}),
       true},
      {"delete last, insert first",
       {"new", "r0", "r1", "r2", "r3", "r4", "r5", "r6"},
       Rows({7}),
       {},
       Rows({0}),
       true},
      {"delete all", {}, Rows({0, 1, 2, 3, 4, 5, 6, 7}), {}, {}, true},
      {"reload only", {"r0", "R1", "r2", "r3", "r4", "r5", "r6", "R7"}, {}, Rows({1, 7}), {}, true},
      {"count does not add up", before, Rows({1}), {}, {}, false},
      {"insert beyond the new end",
       {"r0", "r1", "r2", "r3", "r4", "r5", "r6", "r7", "x"},
       {},
       {},
       Rows({9}),
       false},
      {"delete beyond the old end",
       {"r0", "r1", "r2", "r3", "r4", "r5", "r6"},
       Rows({8}),
       {},
       {},
       false},
      {"deleted and reloaded",
       {"r0", "r2", "r3", "r4", "r5", "r6", "r7"},
       Rows({1}),
       Rows({1}),
       {},
       false},
      {"a row deleted twice",
       {"r0", "r2", "r3", "r4", "r5", "r6", "r7"},
       Rows({1, 1}),
       {},
       {},
       false},
  };
  UiTestHarness ui;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TextRows model;
    model.rows = before;
    auto* table = new TableView(ui.window().content());
    table->setGeometry(ui.window().content()->rect());
    table->setDataSource(&model);
    table->show();
    table->reloadData();
    ASSERT_EQ(Shown(table), before);
    QList<TableViewCell*> cells_before;
    for (int r = 0; r < before.size(); ++r)
      cells_before.append(table->cellForRowAtIndexPath({0, r}));

    // The source changes before the batch begins, so the table has to work from the count it
    // remembered, not from asking for the old one.
    model.rows = c.after;
    const int made_before = model.cells_made;
    table->beginUpdates();
    if (!c.deletes.isEmpty()) table->deleteRowsAtIndexPaths(c.deletes, RowAnimation::kFade);
    if (!c.reloads.isEmpty()) table->reloadRowsAtIndexPaths(c.reloads, RowAnimation::kFade);
    if (!c.inserts.isEmpty()) table->insertRowsAtIndexPaths(c.inserts, RowAnimation::kFade);
    EXPECT_EQ(table->endUpdates(), c.accepted);
    // Ends the row fades at once, so the cells are read in their final state.
    Animator::instance().finishAll();
    // Accepted or refused, the table ends up showing what the data source holds.
    EXPECT_EQ(Shown(table), c.after);
    if (c.accepted) {
      // Only inserted and reloaded rows asked for new cells; the others kept theirs.
      EXPECT_EQ(model.cells_made - made_before, c.inserts.size() + c.reloads.size());
    }
    // Unhooked before the table is deleted; the model goes at the end of this round, and the next
    // case starts with a new table.
    table->setDataSource(nullptr);
    delete table;
  }
}

TEST(TableViewTest, ReusesCellsWhileScrollingAndSelectsByTap) {
  UiTestHarness ui;
  TextRows model;
  for (int i = 0; i < 1000; ++i) model.rows.append(QStringLiteral("row %1").arg(i));
  auto* table = new TableView(ui.window().content());
  table->setGeometry(ui.window().content()->rect());
  table->setDataSource(&model);
  table->setDelegate(&model);
  table->setRowHeight(70);
  table->show();
  table->reloadData();
  const int on_screen = table->indexPathsForVisibleRows().size();
  EXPECT_LE(on_screen, 9);  // 548 points of 70-point rows
  // Not animated, so the cells for the new position can be checked right after the call.
  table->scrollToRowAtIndexPath({0, 999}, ScrollPosition::kBottom, false);
  ASSERT_NE(table->cellForRowAtIndexPath({0, 999}), nullptr);
  EXPECT_EQ(table->cellForRowAtIndexPath({0, 999})->textLabel()->text(), "row 999");
  // A row scrolled out of sight has given up its cell, and asking for it returns null rather than
  // making one.
  EXPECT_EQ(table->cellForRowAtIndexPath({0, 0}), nullptr);
  EXPECT_EQ(table->indexPathsForVisibleRows().last().row, 999);
  // Scrolling made only a screenful of cells plus the reused ones: far fewer than the rows.
  EXPECT_LT(table->canvas()->findChildren<TableViewCell*>().size(), 2 * on_screen + 2);

  ASSERT_TRUE(ui.tap(table->cellForRowAtIndexPath({0, 998})));
  ASSERT_EQ(model.selected.size(), 1);
  EXPECT_EQ(model.selected[0].row, 998);
  EXPECT_TRUE(table->cellForRowAtIndexPath({0, 998})->isSelected());
  table->setEditingAnimated(true, false);
  table->setAllowsMultipleSelectionDuringEditing(true);
  table->tapRowAtIndexPath({0, 997});
  table->tapRowAtIndexPath({0, 996});
  // Two and not three: row 998, selected before editing began, is no longer among the selected
  // rows.
  EXPECT_EQ(table->indexPathsForSelectedRows().size(), 2);

  // Pull to refresh: the control refreshes until its owner ends it.
  auto* refresh = new RefreshControl;
  int pulls = 0;
  QObject::connect(refresh, &RefreshControl::valueChanged, [&] { ++pulls; });
  table->setRefreshControl(refresh);
  refresh->pull();
  EXPECT_TRUE(refresh->isRefreshing());
  // A pull while the control is already refreshing does not signal again, so pulls stays at 1.
  refresh->pull();
  EXPECT_EQ(pulls, 1);
  refresh->endRefreshing();
  EXPECT_FALSE(refresh->isRefreshing());
  table->setDataSource(nullptr);
  table->setDelegate(nullptr);
}

// A form grows one of its rows by an update that changes no row: the row takes its new height at
// once, and the field the user types in stays where it is, with the focus.
TEST(TableViewTest, AnUpdateOfNoRowTakesTheNewHeightsAndKeepsTheCells) {
  UiTestHarness ui;
  // Adds heights to the text model: row 1 takes the value the test sets, the other rows a fixed
  // 44. Inside this test the struct hides the helper function of the same name.
  struct Rows : TextRows {
    int second_height = 60;
    int tableViewHeightForRowAtIndexPath(TableView*, const IndexPath& ip) override {
      return ip.row == 1 ? second_height : 44;
    }
  } model;
  model.rows = {QStringLiteral("first"), QStringLiteral("second"), QStringLiteral("third")};
  auto* table = new TableView(ui.window().content());
  table->setGeometry(ui.window().content()->rect());
  table->setDataSource(&model);
  table->setDelegate(&model);
  table->show();
  table->reloadData();
  TableViewCell* second = table->cellForRowAtIndexPath({0, 1});
  ASSERT_NE(nullptr, second);
  // The field lives inside the cell's content view, so remaking or reusing the cell would cost it
  // its place or its focus.
  auto* field = new QLineEdit(second->contentView());
  field->show();
  field->setFocus();
  ui.drain();
  ASSERT_TRUE(field->hasFocus());
  const int cells_made = model.cells_made;
  // One height above the starting 60 and one below it, so both growing and shrinking are covered.
  for (const int height : {200, 30}) {
    SCOPED_TRACE(height);
    model.second_height = height;
    // An empty batch is the request to measure again: no row is named, yet the table must ask for
    // heights anew.
    table->beginUpdates();
    table->endUpdates();
    EXPECT_EQ(height, table->rectForRowAtIndexPath({0, 1}).height());
    // Row 2 starts below row 0 and the changed row 1: 44 + 200 = 244, then 44 + 30 = 74. The
    // checks on the cells hold the widgets to the same numbers as the computed rectangles.
    EXPECT_EQ(44 + height, table->rectForRowAtIndexPath({0, 2}).top());
    EXPECT_EQ(height, second->height()) << "the cell on screen";
    EXPECT_EQ(44 + height, table->cellForRowAtIndexPath({0, 2})->y());
    // The same pointer as before, so the row kept its cell and was not given an equal new one.
    EXPECT_EQ(second, table->cellForRowAtIndexPath({0, 1}));
    EXPECT_TRUE(field->hasFocus());
  }
  EXPECT_EQ(cells_made, model.cells_made) << "no row was made anew";
  table->setDataSource(nullptr);
  table->setDelegate(nullptr);
}

// A table that grows for a moment (a bar below it hides, then shows again) and shrinks back is
// where the user left it; a scroll of the user's own in between is kept instead.
TEST(TableViewTest, AGrowthAndShrinkOfTheTableKeepsItsPlace) {
  UiTestHarness ui;
  TextRows model;
  for (int i = 0; i < 40; ++i) model.rows.append(QStringLiteral("row %1").arg(i));
  auto* table = new TableView(ui.window().content());
  table->setGeometry(0, 0, 320, 400);
  table->setDataSource(&model);
  table->setRowHeight(44);
  table->show();
  table->reloadData();
  QScrollBar* bar = table->verticalScrollBar();
  // 40 rows of 44 make 1760, so at a height of 400 the bar ends at 1360, and at 450 already at
  // 1310. A list left at 1360 or at 1330 is pushed up to 1310 by the growth, and shrinking must
  // bring it back. 1360 above the end is the top, which the growth does not move.
  const struct {
    const char* name;
    int from_end;     // where the user left the list: this far above its end
    int user_scroll;  // where the user scrolls while the table is tall; -1: no scroll
  } cases[] = {{"at the end", 0, -1},
               {"near the end", 30, -1},
               {"at the top", 1360, -1},
               {"scrolled while tall", 0, 100}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case sets its own starting place, since all of them share one table.
    bar->setValue(std::max(bar->maximum() - c.from_end, 0));
    const int left_at = bar->value();
    table->resize(320, 450);
    // The sentinel is -1 because 0 would be a real place to scroll to.
    if (c.user_scroll >= 0) bar->setValue(c.user_scroll);
    table->resize(320, 400);
    EXPECT_EQ(c.user_scroll >= 0 ? c.user_scroll : left_at, bar->value());
  }
  table->setDataSource(nullptr);
}

TEST(TableViewTest, SelfSizedRowsStaticTablesHeadersAndBackground) {
  UiTestHarness ui;
  // Here the cells are built by the test and handed over in sections, instead of being made when
  // the table asks.
  StaticTableDataSource source;
  auto* tall = new TableViewCell;
  tall->textLabel()->setWordWrap(true);
  tall->textLabel()->setText(QString("很长的文字 ").repeated(40));
  auto* short_cell = new TableViewCell;
  short_cell->textLabel()->setText("短");
  // Each section is a header text and its cells; the second has an empty header.
  source.setSections({{"第一节", {tall}}, {"", {short_cell}}});
  auto* table = new TableView(ui.window().content());
  table->setGeometry(ui.window().content()->rect());
  // Heights now come from the content, so the wrapped text repeated 40 times must give a taller
  // row than the single character.
  table->setRowHeight(TableView::kAutomaticDimension);
  table->setDataSource(&source);
  table->show();
  table->reloadData();
  EXPECT_EQ(table->numberOfSections(), 2);
  EXPECT_GT(table->rectForRowAtIndexPath({0, 0}).height(),
            table->rectForRowAtIndexPath({1, 0}).height());
  // The table shows the very cell that was put into the source, not a copy or a reused one.
  EXPECT_EQ(table->cellForRowAtIndexPath({0, 0}), tall);
  auto* header = table->canvas()->findChild<QLabel*>("sectionHeader0");
  ASSERT_NE(header, nullptr);
  EXPECT_EQ(header->text(), "第一节");
  auto* empty = new QLabel("空");
  table->setBackgroundView(empty);
  table->setSeparatorStyle(SeparatorStyle::kNone);
  EXPECT_EQ(table->backgroundView(), empty);
  // The label was not shown by the test; the table does that when it takes it as background.
  EXPECT_TRUE(empty->isVisible());
  table->setDataSource(nullptr);
  delete table;
}

TEST(TableViewTest, AHiddenSeparatorLeavesNoPixelAtAnyWidth) {
  UiTestHarness ui;
  // Insets of half the width each (an odd width's halves rounded up) hide the separator; the
  // default inset draws it to the edge.
  for (int width : {320, 375, 376, 1000, 1001}) {
    SCOPED_TRACE(width);
    TableViewCell cell;
    cell.resize(width, 70);
    struct Case {
      QMargins inset;
      int first;  // the first and last pixel drawn, -1 for none
      int last;
    } cases[] = {{QMargins((width + 1) / 2, 0, (width + 1) / 2, 0), -1, -1},
                 {QMargins(15, 0, 0, 0), 15, width - 1}};
    for (const Case& c : cases) {
      cell.setSeparatorInset(c.inset);
      // Empty when the insets leave no room, so callers need not test for a line of negative
      // length.
      const std::optional<QLine> line = cell.separatorLine();
      EXPECT_EQ(line.has_value(), c.first >= 0);
      if (line) {
        EXPECT_EQ(line->x1(), c.first);
        EXPECT_EQ(line->x2(), c.last);
        // The cell is 70 high, so its bottom row is 69.
        EXPECT_EQ(line->y1(), 69);
      }
      // What is drawn: the separator's grey on the bottom row, nowhere else.
      QImage image(cell.size(), QImage::Format_RGB32);
      // White is the reference for the scan below. Rendering with DrawChildren alone leaves out
      // the cell's own window background, which would otherwise paint over it.
      image.fill(Qt::white);
      cell.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
      int first = -1;
      int last = -1;
      // Walks the bottom row once; first keeps the earliest pixel that is not white and last the
      // latest, and both stay -1 if there is none.
      for (int x = 0; x < width; ++x) {
        if (image.pixelColor(x, 69) != Qt::white) {
          if (first < 0) first = x;
          last = x;
        }
      }
      EXPECT_EQ(first, c.first);
      EXPECT_EQ(last, c.last);
    }
  }
}

// Records what an alert reports and lets the first other button work only from four characters on.
// An alert without a text field has nothing to check, so its button is enabled.
class PortAlertDelegate : public IAlertViewDelegate {
 public:
  QList<int> clicked, dismissed;
  QString text_at_click;
  bool alertViewShouldEnableFirstOtherButton(AlertView* alert) override {
    QLineEdit* field = alert->textFieldAtIndex(0);
    return field == nullptr || field->text().size() >= 4;
  }
  void alertViewClickedButtonAtIndex(AlertView* alert, int index) override {
    clicked.append(index);
    // The text is copied at the click, while the field still exists; the alert deletes itself
    // after it is answered.
    if (QLineEdit* field = alert->textFieldAtIndex(0)) text_at_click = field->text();
  }
  void alertViewDidDismissWithButtonIndex(AlertView*, int index) override {
    dismissed.append(index);
  }
};

TEST(AlertViewTest, ConfirmFollowsItsCheckAndIsClickedByObjectName) {
  UiTestHarness ui;
  PortAlertDelegate delegate;
  auto* alert = new AlertView("端口 80 不可用", "<b>请输入</b> 81", &delegate, "取消", {"确定"});
  // Set before show, so the field exists when the alert first asks whether its button may be
  // enabled.
  alert->setAlertViewStyle(AlertView::kPlainTextInput);
  alert->setTag(7);
  alert->show();
  ui.drain();
  // The cancel button takes index 0 and the others follow from 1, which is also the number in the
  // object names.
  EXPECT_EQ(alert->cancelButtonIndex(), 0);
  EXPECT_EQ(alert->firstOtherButtonIndex(), 1);
  EXPECT_EQ(alert->buttonTitleAtIndex(1), "确定");
  auto* confirm = ui.find<QPushButton>("alertButton1");
  ASSERT_NE(confirm, nullptr);
  EXPECT_EQ(confirm->text(), "确定");
  // The field is still empty, and 0 characters are fewer than the 4 the delegate asks for.
  EXPECT_FALSE(confirm->isEnabled());
  auto* message = ui.find<QLabel>("alertMessage");
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(message->textFormat(), Qt::PlainText);
  // The tags must appear as typed characters: the message is text, not markup.
  EXPECT_EQ(message->text(), "<b>请输入</b> 81");

  ASSERT_TRUE(ui.type("alertTextField0", "900"));
  EXPECT_FALSE(confirm->isEnabled());
  EXPECT_FALSE(ui.tap("alertButton1"));  // disabled: the tap does nothing
  // Typing adds to what is there: "900" has three characters and is refused, "9000" has four and
  // enables the button.
  ASSERT_TRUE(ui.type("alertTextField0", "0"));
  EXPECT_TRUE(confirm->isEnabled());
  const QString shot = ui.screenshot("platform_alert_zh");
  EXPECT_FALSE(shot.isEmpty());
  ASSERT_TRUE(ui.answerAlert("alertButton1"));
  EXPECT_EQ(delegate.clicked, QList<int>{1});
  EXPECT_EQ(delegate.dismissed, QList<int>{1});
  EXPECT_EQ(delegate.text_at_click, "9000");
  EXPECT_EQ(ui.find("alertButton1"), nullptr);  // the alert deleted itself

  // The cancel button by its text; no check applies to it.
  auto* second = new AlertView("删除提醒", "是否确定删除同步文件", &delegate, "取消", {"确定"});
  second->show();
  ASSERT_TRUE(ui.answerAlert("取消"));
  // The delegate is the one from the first alert and still holds its 1, so only the last entry
  // belongs to this alert.
  EXPECT_EQ(delegate.dismissed.last(), 0);
}

TEST(AlertViewTest, EscCancelsAndReturnConfirmsWhereTheKeyboardIs) {
  UiTestHarness ui;
  struct Case {
    const char* what;
    bool field;        // a text field, as the port dialog has
    QString typed;     // typed into it first
    bool with_cancel;  // a cancel button besides "确定"
    Qt::Key key;
    // Also the expected list of dismissals. An empty list means the key does nothing and the alert
    // stays open.
    QList<int> clicked;  // what the delegate hears
  } cases[] = {
      {"Return confirms from the field", true, "9000", true, Qt::Key_Return, {1}},
      {"Enter confirms from the field", true, "9000", true, Qt::Key_Enter, {1}},
      {"Return does nothing while confirm is disabled", true, "90", true, Qt::Key_Return, {}},
      {"Esc cancels from the field", true, "9000", true, Qt::Key_Escape, {0}},
      {"Esc cancels a plain alert", false, "", true, Qt::Key_Escape, {0}},
      {"Return confirms a plain alert", false, "", true, Qt::Key_Return, {1}},
      {"Return takes the only button", false, "", false, Qt::Key_Return, {0}},
      {"Esc takes the only button", false, "", false, Qt::Key_Escape, {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A widget beneath that had the keyboard before the alert came.
    auto* beneath = new QLineEdit(ui.window().content());
    beneath->show();
    beneath->setFocus();
    PortAlertDelegate delegate;
    // An empty cancel title gives an alert without a cancel button. "确定" then has index 0, which
    // is why both keys report 0 in the last two cases.
    auto* alert = c.with_cancel ? new AlertView("设置数据传输端口", "", &delegate, "取消", {"确定"})
                                : new AlertView("端口冲突", "", &delegate, "", {"确定"});
    if (c.field) alert->setAlertViewStyle(AlertView::kPlainTextInput);
    alert->show();
    ui.drain();
    if (c.field) {
      ASSERT_TRUE(ui.type("alertTextField0", c.typed));
    }
    // The key goes to whichever widget holds the focus, as it would for a user, so the test also
    // fails if the alert leaves the focus beneath.
    QWidget* keyboard = ui.window().focusWidget();
    ASSERT_NE(keyboard, nullptr);
    ASSERT_NE(keyboard, beneath) << "the alert takes the keyboard";
    QTest::keyClick(keyboard, c.key);
    ui.drain();
    EXPECT_EQ(delegate.clicked, c.clicked);
    // Keys pressed while the alert is up must not end as input in the widget below.
    EXPECT_EQ(beneath->text(), QString());
    // The alert is still up here, so it is answered by hand; otherwise the next case would open on
    // top of it.
    if (c.clicked.isEmpty()) {
      EXPECT_TRUE(alert->isVisible());
      ASSERT_TRUE(ui.answerAlert("取消"));
    } else {
      EXPECT_EQ(delegate.dismissed, c.clicked);
      EXPECT_EQ(ui.find("alertButton0"), nullptr);
    }
    // Removes the field so that it cannot hold the focus when the next case begins.
    delete beneath;
  }
}

class SheetDelegate : public IActionSheetDelegate {
 public:
  QList<int> will_dismiss;
  void actionSheetWillDismissWithButtonIndex(ActionSheet*, int index) override {
    will_dismiss.append(index);
  }
};

TEST(ControlsTest, ActionSheetToastPlainTextKeyboardAndAnimations) {
  UiTestHarness ui;
  SheetDelegate delegate;
  // Indexes run from the destructive button at 0 through the others, here 1 and 2, to cancel at
  // the end with 3. This differs from an alert, where cancel comes first.
  auto* sheet = new ActionSheet("<i>分享</i>", &delegate, "取消", "删除", {"二维码", "链接"});
  EXPECT_EQ(sheet->destructiveButtonIndex(), 0);
  EXPECT_EQ(sheet->cancelButtonIndex(), 3);
  sheet->showInView(&ui.window());
  ASSERT_TRUE(ui.answerAlert("二维码"));
  EXPECT_EQ(delegate.will_dismiss, QList<int>{1});

  Toast::show(&ui.window(), "<a href='x'>已复制</a>");
  auto* toast = ui.find<QLabel>("toast");
  ASSERT_NE(toast, nullptr);
  EXPECT_EQ(toast->textFormat(), Qt::PlainText);
  // The text comes back with its tags, so nothing was stripped or escaped on the way to the label.
  EXPECT_EQ(Toast::currentText(), "<a href='x'>已复制</a>");

  QLabel label(ui.window().content());
  SetPlainText(&label, "<img src=x>");
  EXPECT_EQ(label.textFormat(), Qt::PlainText);
  // Arguments are escaped and then filled in one pass: the "%2" inside the first argument stays as
  // it is instead of being replaced by the second.
  EXPECT_EQ(EscapedRichText("<b>%1</b> %2", {"<x>%2", "&"}), "<b>&lt;x&gt;%2</b> &amp;");

  ui.fakeKeyboard(216);
  auto shown = ui.waitForNotification(kKeyboardWillShow);
  ASSERT_TRUE(shown.has_value());
  // The frame is in the content's coordinates and sits at its bottom edge, 216 high over the full
  // width of 320.
  EXPECT_EQ(shown->user_info.value(kKeyboardFrameEndKey).toRect(),
            QRect(0, ui.window().content()->height() - 216, 320, 216));
  ui.hideKeyboard();
  EXPECT_TRUE(ui.waitForNotification(kKeyboardWillHide).has_value());

  // A second animation of the same value starts where the first one is on screen.
  QObject owner;
  double value = 0;
  // Starts as true, so finding it false later shows that the completion ran and reported an
  // interruption.
  bool first_finished = true;
  // An animation is known by its owner and its key, so a later one with the same pair replaces it.
  // Linear from 0 to 100 over 10 s makes about 10 a second, which leaves the value well short of
  // 100 even after the 5 s wait.
  Animator::instance().animate(
      &owner, "endAngle", 0.0, 100.0, 10000, [&](const QVariant& v) { value = v.toDouble(); },
      [&](bool finished) { first_finished = finished; }, QEasingCurve::Linear);
  // A loaded machine may let the animation's first frame come late: wait for it, well within
  // the animation's 10 s.
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return Animator::instance().currentValue(&owner, "endAngle").toDouble() > 0.0; },
      5000));
  const double on_screen = Animator::instance().currentValue(&owner, "endAngle").toDouble();
  EXPECT_GT(on_screen, 0.0);
  EXPECT_LT(on_screen, 100.0);
  // The start of 0.0 given here is overridden: the new animation takes over from the value on
  // screen, so nothing jumps back.
  Animator::instance().animate(&owner, "endAngle", 0.0, 200.0, 10000,
                               [&](const QVariant& v) { value = v.toDouble(); });
  EXPECT_FALSE(first_finished);
  EXPECT_GE(value, on_screen);
  EXPECT_LT(value, 100.0);
  Animator::instance().finishAll();
  // finishAll brings the animation to its end value, not to wherever it had got to.
  EXPECT_EQ(value, 200.0);
  EXPECT_EQ(Animator::instance().runningCount(), 0);
}

TEST(ControlsTest, LongNamesAreCutWithAnEllipsisThatFollowsTheLabelsWidth) {
  UiTestHarness ui;
  const QString name =
      QStringLiteral("一个非常非常长的同步目录名字_with_a_long_latin_tail_2024.txt");
  const QString path =
      QStringLiteral("/home/user/local_sync_dir/uuid-1234/照片/2024/假期/海边.png");
  struct Case {
    QString text;
    Qt::TextElideMode mode;
  };
  // A name is cut at its end, a path in its middle, so that its file name stays readable.
  for (const Case& c : {Case{name, Qt::ElideRight}, Case{path, Qt::ElideMiddle}}) {
    SCOPED_TRACE(c.text.toStdString());
    QWidget holder(&ui.window());
    auto* label = new QLabel(&holder);
    label->setGeometry(0, 0, 120, 20);
    holder.show();
    SetElidedPlainText(label, c.text, c.mode);
    ui.drain();
    const QString shown = label->text();
    EXPECT_TRUE(shown.contains(QChar(0x2026)));
    // The text the label holds must fit by itself; nothing is left for the label to clip.
    EXPECT_LE(label->fontMetrics().horizontalAdvance(shown), label->contentsRect().width());
    if (c.mode == Qt::ElideRight) {
      EXPECT_TRUE(shown.endsWith(QChar(0x2026)));
      EXPECT_TRUE(c.text.startsWith(shown.chopped(1)));
    } else {
      // Both ends of a path stay: where it lives and which file it is.
      const qsizetype cut = shown.indexOf(QChar(0x2026));
      EXPECT_GT(cut, 0);
      EXPECT_LT(cut, shown.size() - 1);
      EXPECT_TRUE(c.text.startsWith(shown.left(cut)));
      EXPECT_TRUE(c.text.endsWith(shown.mid(cut + 1)));
    }
    // The label keeps the whole text apart from what it shows; without it, widening could not
    // bring the missing part back.
    EXPECT_EQ(FullText(label), c.text);
    EXPECT_EQ(label->toolTip(), c.text);
    // Wide enough again: the whole text, no tooltip.
    label->resize(2000, 20);
    EXPECT_EQ(label->text(), c.text);
    EXPECT_TRUE(label->toolTip().isEmpty());
    // Narrowing again after the whole text was shown checks that the label goes on following its
    // width, not just the first change.
    label->resize(60, 20);
    EXPECT_LT(label->text().size(), c.text.size());
  }
}

TEST(ControlsTest, TheToolkitsDialogsSpeakTheScreensLanguage) {
  UiTestHarness ui;
  // The translator stays installed for the whole application, so the test removes and deletes it
  // at the end.
  QTranslator* translator = InstallToolkitTranslations(QCoreApplication::instance());
  ASSERT_NE(translator, nullptr) << "the toolkit's translations are not installed";
  // Built after the translator is installed, because the buttons take their words when they are
  // made.
  QDialogButtonBox box(QDialogButtonBox::Cancel | QDialogButtonBox::Open);
  // Only checks that the English word is gone; the exact wording is left to the toolkit's
  // catalogue.
  EXPECT_NE(box.button(QDialogButtonBox::Cancel)->text(), QStringLiteral("Cancel"));
  EXPECT_NE(box.button(QDialogButtonBox::Open)->text(), QStringLiteral("Open"));
  EXPECT_NE(QCoreApplication::translate("QFileDialog", "File &name:"),
            QStringLiteral("File &name:"));
  // The words the toolkit's catalogue lacks are there too.
  EXPECT_EQ(QCoreApplication::translate("QAbstractFileIconProvider", "Folder"),
            QStringLiteral("文件夹"));

  // The file dialog opens in the home folder, wherever the program was started, and words a
  // folder's kind and date in the same language.
  ASSERT_TRUE(QDir().mkpath(ui.home() + QStringLiteral("/照片")));
  const QString long_name = QStringLiteral("二零二六年春节全家福合影_客厅沙发前_第二次拍摄.png");
  {
    QFile picture(ui.home() + QLatin1Char('/') + long_name);
    ASSERT_TRUE(picture.open(QIODevice::WriteOnly));
  }
  const QString started_in = QDir::currentPath();
  // Moves the working directory away from the home folder, so a dialog that simply opened there
  // would be noticed. It is put back as soon as the dialog is made.
  ASSERT_TRUE(QDir::setCurrent(QDir::tempPath()));
  std::unique_ptr<QFileDialog> dialog(
      MakeOpenFileDialog(nullptr, QStringLiteral("选择"), QStringLiteral("图片 (*.png)")));
  QDir::setCurrent(started_in);
  EXPECT_EQ(dialog->directory().absolutePath(), QDir(ui.home()).absolutePath());
  dialog->show();
  // This is the list inside the toolkit's own dialog; a native one would have no such child.
  auto* view = dialog->findChild<QTreeView*>(QStringLiteral("treeView"));
  ASSERT_NE(view, nullptr);
  QModelIndex row;
  // The file model reads folders in the background, so the rows come late. The root index is
  // fetched anew on each try, as it may change while loading.
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        const QModelIndex root = view->rootIndex();
        for (int r = 0; r < view->model()->rowCount(root); ++r) {
          const QModelIndex name = view->model()->index(r, 0, root);
          if (name.data().toString() == QStringLiteral("照片")) row = name;
        }
        return row.isValid();
      },
      10000));
  // The columns of the file model are name, size, kind and date, so 2 is the kind and 3 the date
  // below.
  EXPECT_EQ(view->model()->index(row.row(), 2, row.parent()).data().toString(),
            QStringLiteral("文件夹"));
  const QDateTime made = QFileInfo(ui.home() + QStringLiteral("/照片")).lastModified();
  EXPECT_EQ(view->model()->index(row.row(), 3, row.parent()).data().toString(),
            QLocale(QLocale::Chinese, QLocale::China).toString(made, QLocale::ShortFormat));
  // The long name must be listed before any width is measured, since the widths are fitted to the
  // rows.
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        const QModelIndex root = view->rootIndex();
        for (int r = 0; r < view->model()->rowCount(root); ++r) {
          if (view->model()->index(r, 0, root).data().toString() == long_name) return true;
        }
        return false;
      },
      10000));
  // Every column shows its text whole (no ellipsis in the date), at the dialog's first size and
  // widened; the columns fill the list's width, and the room a wider dialog gives goes to the
  // names, so a long one that was cut shows whole.
  for (const int width : {0, 900}) {
    SCOPED_TRACE(width);
    if (width > 0) dialog->resize(width, dialog->height());
    ui.drain();
    // Goes through the base class because sizeHintForColumn is public there but protected in
    // QTreeView.
    const QAbstractItemView* items = view;  // what the rows need, as the view measures it
    // Starts after the names: at the first size a long name may be cut, so column 0 is checked
    // only once the dialog is wide.
    for (int column = 1; column < view->model()->columnCount(view->rootIndex()); ++column) {
      if (view->isColumnHidden(column)) continue;
      EXPECT_GE(view->columnWidth(column), items->sizeHintForColumn(column)) << "column " << column;
    }
    EXPECT_GE(view->header()->length(), view->viewport()->width()) << "blank right of the dates";
    if (width > 0) {
      EXPECT_GE(view->columnWidth(0), items->sizeHintForColumn(0)) << "a long name is cut";
    }
  }
  // The dialog goes first, while its translator is still installed; the translator is then removed
  // before it is deleted.
  dialog.reset();
  QCoreApplication::removeTranslator(translator);
  delete translator;
  // The default locale belongs to the whole process, so it is set to the system's for whatever
  // test runs next.
  QLocale::setDefault(QLocale::system());
}

}  // namespace
}  // namespace qv::platform
