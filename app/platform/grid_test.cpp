/*
 * Checks a collection view and a password field through the UI test harness. A data source built
 * from plain lists supplies cells and headers whose labels say which item or day they were made
 * for, so layout, reuse and scrolling are checked by comparing labels and rectangles. The same
 * object is the delegate and records selections and deselections. Each grid test fills the lists
 * first and then calls reloadData, which makes the view take up the new counts. The last test
 * drives the password field by typing, copying and toggling.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QScrollBar>
#include <QVBoxLayout>

#include "app/platform/collection_view.h"
#include "app/platform/refresh_control.h"
#include "app/platform/secure_text_field.h"
#include "app/platform/testing/ui_test_harness.h"
#include "app/platform/window.h"

namespace qv::platform {
namespace {

using testing::UiTestHarness;

// Cell with one label on its content view. The label is a Qt child, so it goes away with the cell,
// and its fixed 80 by 80 geometry matches the item size the fixture sets.
class TextCell : public CollectionViewCell {
 public:
  TextCell() {
    label = new QLabel(contentView());
    // QLabel guesses the format by default and would render tags as rich text; plain text shows
    // them literally.
    label->setTextFormat(Qt::PlainText);
    label->setGeometry(0, 0, 80, 80);
  }
  QLabel* label;
};

// Header with one label that follows the header's size, because the layout and not this class
// decides how wide a header gets.
class TextHeader : public CollectionReusableView {
 public:
  TextHeader() {
    label = new QLabel(this);
    label->setTextFormat(Qt::PlainText);
    label->setObjectName(QStringLiteral("headerLabel"));
  }
  // The constructor runs before the header has its final size, so the label is stretched on each
  // resize instead.
  void resizeEvent(QResizeEvent*) override { label->setGeometry(rect()); }
  QLabel* label;
};

// Items named "s<section>i<item>"; each cell shows the name it was handed out for, so a cell
// left at the wrong place after reuse shows the wrong name.
class Days : public ICollectionViewDataSource, public ICollectionViewDelegate {
 public:
  // One entry per section. The string list beside it needs at least as many entries, since the
  // header callback indexes it by section without a check.
  std::vector<int> counts;
  QStringList days;
  // Counts requests for cells, not widgets made: a recycled cell raises it too. The tests compare
  // it with the widget count to tell reuse from creation.
  int cells_asked = 0;
  QList<IndexPath> selected, deselected;

  int numberOfSectionsInCollectionView(CollectionView*) override {
    return static_cast<int>(counts.size());
  }
  // Indexes without a bounds check, so the section must be below the count reported just above.
  int collectionViewNumberOfItemsInSection(CollectionView*, int s) override { return counts[s]; }
  CollectionViewCell* collectionViewCellForItemAtIndexPath(CollectionView* view,
                                                           const IndexPath& ip) override {
    ++cells_asked;
    // The cast holds because the fixture registers a TextCell factory under this same identifier.
    // A change to one string needs the same change in the other.
    auto* cell = static_cast<TextCell*>(
        view->dequeueReusableCellWithReuseIdentifierForIndexPath("kCollectionViewCell", ip));
    // Set on every request, because a recycled cell still carries the name of its former item.
    // Section 2, row 5 becomes "s2i5".
    cell->label->setText(QStringLiteral("s%1i%2").arg(ip.section).arg(ip.row));
    return cell;
  }
  CollectionReusableView* collectionViewViewForSupplementaryElementOfKindAtIndexPath(
      CollectionView* view, const QString& kind, const IndexPath& ip) override {
    // Only section headers are supplied; another kind of supplementary element gets none.
    if (kind != kCollectionElementKindSectionHeader) return nullptr;
    auto* header = static_cast<TextHeader*>(
        view->dequeueReusableSupplementaryViewOfKindWithReuseIdentifierForIndexPath(
            kind, "collectviewHeader", ip));
    header->label->setText(days[ip.section]);
    return header;
  }
  void collectionViewDidSelectItemAtIndexPath(CollectionView*, const IndexPath& ip) override {
    selected.append(ip);
  }
  void collectionViewDidDeselectItemAtIndexPath(CollectionView*, const IndexPath& ip) override {
    deselected.append(ip);
  }
};

// Returns the label text of the cell now on screen for an item, or a marker that no real item name
// equals when the view has no cell there. A failed comparison then prints readable text instead of
// crashing on null.
QString Shown(CollectionView* view, const IndexPath& ip) {
  auto* cell = static_cast<TextCell*>(view->cellForItemAtIndexPath(ip));
  return cell ? cell->label->text() : QStringLiteral("<none>");
}

// Builds a 320 by 500 view wired to its own model. Declare it after the harness: it is then
// destroyed first, while the window content that owns the view still exists and the destructor can
// still use the view pointer.
struct Grid {
  explicit Grid(UiTestHarness& ui) {
    CollectionViewFlowLayout layout;
    layout.itemSize = QSize(80, 80);
    // With no spacing, exactly 320 / 80 = 4 items fit in a row, which keeps the expected
    // rectangles in the tests simple sums.
    layout.minimumInteritemSpacing = 0;
    layout.minimumLineSpacing = 0;
    // Only the height of 20 shows in the result: the tests expect headers as wide as the view,
    // 320, not 20.
    layout.headerReferenceSize = QSize(20, 20);
    view = new CollectionView(layout, ui.window().content());
    view->setGeometry(0, 0, 320, 500);
    // The factories are registered before the data source is set, so that a dequeue triggered by
    // the data source already finds them.
    view->registerClassForCellWithReuseIdentifier([] { return new TextCell; },
                                                  "kCollectionViewCell");
    view->registerClassForSupplementaryViewOfKindWithReuseIdentifier(
        [] { return new TextHeader; }, kCollectionElementKindSectionHeader, "collectviewHeader");
    view->setDataSource(&model);
    view->setDelegate(&model);
    view->show();
  }
  ~Grid() {
    // The view belongs to the window content and outlives this struct, while the model dies with
    // it. Without these two calls the view would keep pointers to a destroyed model.
    view->setDataSource(nullptr);
    view->setDelegate(nullptr);
  }
  Days model;
  CollectionView* view;
};

// Lays out three sections, the middle one empty. From the top: header 0 to 20, rows to 100 and
// 180, empty section's header to 200, last header to 220, one row to 300.
TEST(GridTest, SectionsHeadersAndItemsFlowInFixedSizeRows) {
  UiTestHarness ui;
  Grid grid(ui);
  grid.model.counts = {6, 0, 3};
  // The last day contains tags, to show that header text reaches the label unchanged and is not
  // treated as markup.
  grid.model.days = {"12 月 01 日, 2026 年", "11 月 30 日, 2026 年", "<b>11 月 29 日</b>"};
  grid.view->reloadData();

  ASSERT_EQ(grid.view->numberOfSections(), 3);
  EXPECT_EQ(grid.view->numberOfItemsInSection(0), 6);
  EXPECT_EQ(grid.view->numberOfItemsInSection(1), 0);
  EXPECT_EQ(grid.view->numberOfItemsInSection(2), 3);
  // The content is 300 high in a view of 500, so all 6 + 0 + 3 items are visible without
  // scrolling.
  EXPECT_EQ(grid.view->indexPathsForVisibleItems().size(), 9);
  // Four 80-point items to a 320-point row: section 0 takes two rows, the empty section only
  // its header.
  EXPECT_EQ(grid.view->layoutFrameForItemAtIndexPath({0, 3}), QRect(240, 20, 80, 80));
  // The fifth item no longer fits beside the first four and starts the second row at 20 + 80 =
  // 100.
  EXPECT_EQ(grid.view->layoutFrameForItemAtIndexPath({0, 4}), QRect(0, 100, 80, 80));
  EXPECT_EQ(grid.view->layoutFrameForHeaderInSection(1), QRect(0, 180, 320, 20));
  EXPECT_EQ(grid.view->layoutFrameForItemAtIndexPath({2, 0}), QRect(0, 220, 80, 80));
  EXPECT_EQ(grid.view->contentHeight(), 300);
  // Nothing is scrolled, so the widget's position equals its layout frame: third column, x = 2 *
  // 80 = 160.
  EXPECT_EQ(grid.view->cellForItemAtIndexPath({2, 2})->geometry(), QRect(160, 220, 80, 80));
  EXPECT_EQ(Shown(grid.view, {2, 2}), "s2i2");
  for (int s = 0; s < 3; ++s) {
    CollectionReusableView* header = grid.view->headerForSection(s);
    // Fatal on purpose, since the next lines dereference the header.
    ASSERT_NE(header, nullptr) << s;
    EXPECT_EQ(static_cast<TextHeader*>(header)->label->text(), grid.model.days[s]);
    EXPECT_EQ(header->geometry(), grid.view->layoutFrameForHeaderInSection(s));
  }
  EXPECT_EQ(static_cast<TextHeader*>(grid.view->headerForSection(2))->label->textFormat(),
            Qt::PlainText);
  // Section 1 has no items, so even its first path is out of range and yields an invalid
  // rectangle.
  EXPECT_FALSE(grid.view->layoutFrameForItemAtIndexPath({1, 0}).isValid());

  // Fewer days after a reload: the spare headers and cells go back to the pools, not away.
  const int widgets = grid.view->canvas()->findChildren<CollectionReusableView*>().size();
  // Going from three sections to one leaves spare widgets. They must stay children of the canvas,
  // which is why the count taken above has to match after the reload.
  grid.model.counts = {1};
  grid.model.days = {"new"};
  grid.view->reloadData();
  EXPECT_EQ(grid.view->indexPathsForVisibleItems().size(), 1);
  EXPECT_EQ(grid.view->headerForSection(1), nullptr);
  EXPECT_EQ(grid.view->canvas()->findChildren<CollectionReusableView*>().size(), widgets);
  ui.screenshot("grid_sections");
}

// Scrolls through 1200 items and checks that a small set of widgets serves them all. Each section
// is 20 + 100 * 80 = 8020 high, so the content is 24060 high.
TEST(GridTest, ReusesCellsAndHeadersByIdentifierWhileScrolling) {
  UiTestHarness ui;
  Grid grid(ui);
  grid.model.counts = {400, 400, 400};
  grid.model.days = {"a", "b", "c"};
  grid.view->reloadData();
  const int on_screen = grid.view->indexPathsForVisibleItems().size();
  // At the top, 480 points remain under the header, which is six rows or 24 items; the limit of 28
  // leaves room for one more row.
  EXPECT_LE(on_screen, 4 * 7);  // 500 points of 80-point rows under a header

  grid.view->scrollToItemAtIndexPath({2, 399});
  EXPECT_EQ(Shown(grid.view, {2, 399}), "s2i399");
  // Items 396 to 399 form the last row, so these two checks cover both of its ends.
  EXPECT_EQ(Shown(grid.view, {2, 396}), "s2i396");
  // Items and headers that scrolled out of view have no widget, and the lookup gives null instead
  // of making one.
  EXPECT_EQ(grid.view->cellForItemAtIndexPath({0, 0}), nullptr);
  EXPECT_EQ(grid.view->headerForSection(0), nullptr);
  // Every shown cell sits where its item is laid out and shows that item.
  const int offset = grid.view->layoutFrameForItemAtIndexPath({2, 399}).top() -
                     grid.view->cellForItemAtIndexPath({2, 399})->geometry().top();
  // Layout frames count from the top of the content, widget positions from the top of the visible
  // area. The difference measured on the last item must hold for every other visible cell, so one
  // cell left behind after reuse fails here.
  for (const IndexPath& ip : grid.view->indexPathsForVisibleItems()) {
    EXPECT_EQ(Shown(grid.view, ip), QStringLiteral("s%1i%2").arg(ip.section).arg(ip.row));
    EXPECT_EQ(grid.view->cellForItemAtIndexPath(ip)->geometry(),
              grid.view->layoutFrameForItemAtIndexPath(ip).translated(0, -offset));
  }

  // Walking the whole grid a screen at a time passes every header and keeps the widgets to
  // about two screenfuls.
  grid.view->scrollToItemAtIndexPath({0, 0});
  QStringList headers_seen;
  // A step of 400 is less than the view height of 500, so neighbouring stops overlap by 100 and no
  // header can fall between them.
  for (int y = 0; y <= grid.view->contentHeight(); y += 400) {
    grid.view->verticalScrollBar()->setValue(y);
    for (int s = 0; s < 3; ++s) {
      // A header that is off screen is null and skipped. Names are recorded at first sight, so the
      // final list also proves the order of the sections.
      if (auto* h = static_cast<TextHeader*>(grid.view->headerForSection(s))) {
        if (!headers_seen.contains(h->label->text())) headers_seen.append(h->label->text());
      }
    }
  }
  EXPECT_EQ(headers_seen, QStringList({"a", "b", "c"}));
  // Each stop brings in about five new rows of four, and some sixty stops add up to about 1200
  // requests. A count above 1000 shows that cells were really asked for along the way.
  EXPECT_GT(grid.model.cells_asked, 1000);
  // With 24 items on screen the limit is 56 widgets, far below the number of requests; cells that
  // were created afresh each time would exceed it.
  EXPECT_LT(grid.view->canvas()->findChildren<CollectionViewCell*>().size(), 2 * on_screen + 8);
  int header_widgets = 0;
  for (auto* v : grid.view->canvas()->findChildren<CollectionReusableView*>()) {
    // The search is by base class, so the cast picks out the headers from the other reusable views
    // on the canvas.
    if (dynamic_cast<TextHeader*>(v) != nullptr) ++header_widgets;
  }
  EXPECT_LE(header_widgets, 3);
}

// All twelve items fit on screen, so every cell tapped here exists as a widget. Some taps go
// through the harness to the widget, others name the item to the view directly.
TEST(GridTest, TapsReachTheDelegateAndSelectionFollowsTheMode) {
  UiTestHarness ui;
  Grid grid(ui);
  grid.model.counts = {8, 4};
  grid.model.days = {"a", "b"};
  grid.view->reloadData();

  ASSERT_TRUE(ui.tap(grid.view->cellForItemAtIndexPath({1, 2})));
  // Fatal, because the next line reads the first element.
  ASSERT_EQ(grid.model.selected.size(), 1);
  EXPECT_EQ(grid.model.selected[0], (IndexPath{1, 2}));
  EXPECT_TRUE(grid.view->cellForItemAtIndexPath({1, 2})->isSelected());
  // Single selection: the next tap moves it.
  ASSERT_TRUE(ui.tap(grid.view->cellForItemAtIndexPath({0, 5})));
  EXPECT_EQ(grid.view->indexPathsForSelectedItems(), QList<IndexPath>({{0, 5}}));
  // Moving the selection tells the delegate about the item that lost it, not just the one that
  // gained it.
  EXPECT_EQ(grid.model.deselected, QList<IndexPath>({{1, 2}}));
  EXPECT_FALSE(grid.view->cellForItemAtIndexPath({1, 2})->isSelected());

  // Multiple selection: taps add, a second tap takes the item out again.
  grid.view->setAllowsMultipleSelection(true);
  grid.view->tapItemAtIndexPath({0, 1});
  grid.view->tapItemAtIndexPath({1, 3});
  // Item 5 of section 0 is still selected from the single mode, so two more taps make three.
  EXPECT_EQ(grid.view->indexPathsForSelectedItems().size(), 3);
  grid.view->tapItemAtIndexPath({0, 1});
  EXPECT_EQ(grid.view->indexPathsForSelectedItems(), QList<IndexPath>({{0, 5}, {1, 3}}));
  grid.view->setAllowsMultipleSelection(false);
  // Leaving multiple mode drops the whole selection; none of the two remaining items is kept.
  EXPECT_TRUE(grid.view->indexPathsForSelectedItems().isEmpty());

  // Reloading one item asks the data source for that item only.
  const int asked = grid.model.cells_asked;
  grid.view->reloadItemsAtIndexPaths({{0, 2}});
  // Exactly one more request: a full reload would ask again for all twelve visible items.
  EXPECT_EQ(grid.model.cells_asked, asked + 1);
  EXPECT_EQ(Shown(grid.view, {0, 2}), "s0i2");

  // With selection off a tap does nothing; items out of range are ignored.
  const int taps = grid.model.selected.size();
  grid.view->setAllowsSelection(false);
  // The tap itself must be delivered, otherwise an unchanged count would prove nothing about the
  // selection switch.
  ASSERT_TRUE(ui.tap(grid.view->cellForItemAtIndexPath({0, 0})));
  // Selection goes back on before the next two taps, so that only their range can be the reason
  // they are ignored. Section 1 ends at item 3, and there is no section 2.
  grid.view->setAllowsSelection(true);
  grid.view->tapItemAtIndexPath({1, 4});
  grid.view->tapItemAtIndexPath({2, 0});
  EXPECT_EQ(grid.model.selected.size(), taps);
}

// Follows one secret through typing, a copy attempt and two toggles, then tries the free functions
// on an ordinary line edit and on null.
TEST(SecureTextFieldTest, HidesTheTextUntilToggledAndKeepsItPlain) {
  UiTestHarness ui;
  auto* box = new QWidget(ui.window().content());
  auto* layout = new QVBoxLayout(box);
  auto* field = new SecureTextField(box);
  // The harness finds the field by this name when it types.
  field->setObjectName(QStringLiteral("pw"));
  field->setPlaceholder(QStringLiteral("同步口令"));
  layout->addWidget(field);
  box->show();

  EXPECT_TRUE(field->isSecureTextEntry());
  EXPECT_EQ(field->echoMode(), QLineEdit::Password);
  EXPECT_TRUE(field->inputMethodHints() & Qt::ImhSensitiveData);
  EXPECT_EQ(field->text(), "");
  EXPECT_EQ(field->placeholder(), "同步口令");

  ASSERT_TRUE(ui.type(QStringLiteral("pw"), QStringLiteral("<b>s3cret</b>")));
  EXPECT_EQ(field->text(), "<b>s3cret</b>");
  // While hidden, the displayed text consists of mask characters and so differs from the stored
  // text.
  EXPECT_NE(field->displayText(), field->text());
  // A hidden secret cannot be copied out of the field.
  QApplication::clipboard()->setText(QStringLiteral("before"));
  // Without a selection, copy would leave the clipboard alone in any field and the check below
  // would pass for the wrong reason.
  field->selectAll();
  field->copy();
  EXPECT_EQ(QApplication::clipboard()->text(), "before");

  // Position 3 lies inside the 13 characters, so a toggle that moved the cursor to either end
  // would be noticed.
  field->setCursorPosition(3);
  field->toggleSecureTextEntry();
  EXPECT_FALSE(field->isSecureTextEntry());
  EXPECT_EQ(field->echoMode(), QLineEdit::Normal);
  // The input method hint has to change together with the echo mode, in both directions.
  EXPECT_FALSE(field->inputMethodHints() & Qt::ImhSensitiveData);
  EXPECT_EQ(field->displayText(), "<b>s3cret</b>");
  EXPECT_EQ(field->cursorPosition(), 3);
  field->toggleSecureTextEntry();
  EXPECT_TRUE(field->isSecureTextEntry());
  // Hiding the field again must not clear what was typed.
  EXPECT_EQ(field->text(), "<b>s3cret</b>");

  // The same switch on a field made elsewhere.
  QLineEdit plain;
  EXPECT_FALSE(IsSecureTextEntry(&plain));
  SetSecureTextEntry(&plain, true);
  EXPECT_TRUE(IsSecureTextEntry(&plain));
  // Null is accepted by both functions: setting does nothing and asking answers false.
  SetSecureTextEntry(nullptr, true);
  EXPECT_FALSE(IsSecureTextEntry(nullptr));
}

}  // namespace
}  // namespace qv::platform
