// Times a TableView of 5,000 rows (icon, two labels, a button) against a QListView whose delegate
// paints the same rows, in one run on the offscreen platform: first display, one batch of 100
// reloads, 50 inserts and 50 deletes, and a scroll from top to bottom.
#include <QApplication>
#include <QElapsedTimer>
#include <QHBoxLayout>
#include <QLabel>
#include <QListView>
#include <QPainter>
#include <QPushButton>
#include <QScrollBar>
#include <QStandardItemModel>
#include <QStyledItemDelegate>
#include <QVBoxLayout>
#include <cstdio>

#include "app/platform/images.h"
#include "app/platform/refresh_control.h"
#include "app/platform/table_view.h"
#include "bench/bench_args.h"

using namespace qv::platform;

namespace {

constexpr int kRows = 5000;
constexpr int kRowHeight = 70;

class RowCell : public TableViewCell {
 public:
  // The identifier has to match the string Rows dequeues with, or a returned cell could not be
  // found again. The widgets are children of contentView(), which deletes them; texts has no
  // parent until addLayout hands it to row.
  RowCell() : TableViewCell(kStyleDefault, "RowCell") {
    auto* row = new QHBoxLayout(contentView());
    icon = new QLabel(contentView());
    icon->setFixedSize(40, 40);
    icon->setScaledContents(true);
    auto* texts = new QVBoxLayout;
    name = new QLabel(contentView());
    name->setTextFormat(Qt::PlainText);
    detail = new QLabel(contentView());
    detail->setTextFormat(Qt::PlainText);
    texts->addWidget(name);
    texts->addWidget(detail);
    button = new QPushButton("收藏", contentView());
    row->addWidget(icon);
    row->addLayout(texts, 1);
    row->addWidget(button);
  }
  QLabel* icon;
  QLabel* name;
  QLabel* detail;
  QPushButton* button;
};

class Rows : public ITableViewDataSource {
 public:
  QStringList names;
  QPixmap icon = Images::PixmapNamed("ios-folder");
  int tableViewNumberOfRowsInSection(TableView*, int) override { return names.size(); }
  // Cells are reused, so whatever depends on the row must be set again here, or a cell would show
  // its former row. The unchecked cast holds because RowCell is the one class made under this
  // identifier.
  TableViewCell* tableViewCellForRowAtIndexPath(TableView* table, const IndexPath& ip) override {
    auto* cell = static_cast<RowCell*>(table->dequeueReusableCellWithIdentifier("RowCell"));
    if (cell == nullptr) cell = new RowCell;
    cell->icon->setPixmap(icon);
    cell->name->setText(names[ip.row]);
    cell->detail->setText(QStringLiteral("%1个在线设备").arg(ip.row % 7));
    return cell;
  }
};

class RowDelegate : public QStyledItemDelegate {
 public:
  QPixmap icon = Images::PixmapNamed("ios-folder");
  // Draws the row by hand, with no widgets. In a row 320 wide starting at x 0, the icon spans 15
  // to 54, the text spans 65 to 244 and the button starts at 319 - 70 = 249.
  void paint(QPainter* p, const QStyleOptionViewItem& option,
             const QModelIndex& index) const override {
    const QRect r = option.rect;
    p->drawPixmap(QRect(r.left() + 15, r.top() + 15, 40, 40), icon);
    p->drawText(QRect(r.left() + 65, r.top() + 10, r.width() - 140, 25), Qt::AlignLeft,
                index.data().toString());
    p->drawText(QRect(r.left() + 65, r.top() + 35, r.width() - 140, 25), Qt::AlignLeft,
                QStringLiteral("%1个在线设备").arg(index.row() % 7));
    QStyleOptionButton button;
    button.rect = QRect(r.right() - 70, r.top() + 20, 60, 30);
    button.text = "收藏";
    QApplication::style()->drawControl(QStyle::CE_PushButton, &button, p);
    p->setPen(QColor(200, 199, 204));
    p->drawLine(r.left() + 15, r.bottom(), r.right(), r.bottom());
  }
  QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const override {
    return QSize(320, kRowHeight);
  }
};

// repaint() paints at once instead of queueing an update, and processEvents() then runs what was
// posted, so both costs fall inside the caller's timing. Pass the widget that receives the
// painting: for the list that is its viewport.
void Settle(QWidget* w) {
  w->repaint();
  QCoreApplication::processEvents();
}

double Ms(QElapsedTimer& t) { return t.nsecsElapsed() / 1e6; }

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  const int exit_code = qv::bench::ReadCounts(
      argc, argv,
      "usage: ui_bench [rounds]\n"
      "A TableView of 5,000 rows against a QListView with a delegate painting the same rows, on\n"
      "the offscreen platform: first display, a batch of reloads, inserts and deletes, a scroll;\n"
      "each figure is the mean over the rounds (default 5).\n",
      {&rounds});
  if (exit_code >= 0) return exit_code;
  // The platform plugin is chosen when QApplication is constructed, so the variable has to be set
  // before that. A value already in the environment wins.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);

  double t_display = 0, t_batch = 0, t_scroll = 0, l_display = 0, l_batch = 0, l_scroll = 0;
  for (int round = 0; round < rounds; ++round) {
    // TableView.
    {
      Rows rows;
      for (int i = 0; i < kRows; ++i) rows.names << QStringLiteral("同步目录 %1").arg(i);
      QElapsedTimer t;
      t.start();
      TableView table;
      table.resize(320, 548);
      table.setRowHeight(kRowHeight);
      table.setDataSource(&rows);
      table.show();
      table.reloadData();
      Settle(&table);
      t_display += Ms(t);

      t.restart();
      for (int i = 0; i < 100; ++i) rows.names[i * 40] += "*";
      QList<IndexPath> reloads, deletes, inserts;
      for (int i = 0; i < 100; ++i) reloads << IndexPath{0, i * 40};
      // Reloaded rows are 0, 40, ... 3960 and deleted rows are 1, 41, ... 1961, both numbered as
      // before the batch, so no row is in both lists.
      for (int i = 0; i < 50; ++i) deletes << IndexPath{0, i * 40 + 1};
      // Deletes first (old rows), then the inserts at new rows.
      for (int i = 49; i >= 0; --i) rows.names.removeAt(i * 40 + 1);
      // Going upwards, each insert lands below the ones before it, so 5, 35, ... 1475 are also the
      // final row numbers.
      for (int i = 0; i < 50; ++i) {
        rows.names.insert(i * 30 + 5, QStringLiteral("新 %1").arg(i));
        inserts << IndexPath{0, i * 30 + 5};
      }
      // By now names holds the end state of 5000 - 50 + 50 rows, so the table must be told of the
      // same changes before it asks for cells again. A refused batch is reported, yet its time is
      // still counted.
      table.beginUpdates();
      table.deleteRowsAtIndexPaths(deletes, RowAnimation::kFade);
      table.reloadRowsAtIndexPaths(reloads, RowAnimation::kFade);
      table.insertRowsAtIndexPaths(inserts, RowAnimation::kFade);
      if (!table.endUpdates()) std::fprintf(stderr, "batch refused\n");
      Settle(&table);
      t_batch += Ms(t);

      t.restart();
      QScrollBar* bar = table.verticalScrollBar();
      for (int y = 0; y <= bar->maximum(); y += 548) {
        bar->setValue(y);
        Settle(&table);
      }
      t_scroll += Ms(t);
      table.setDataSource(nullptr);
    }
    // QListView with a delegate.
    {
      QElapsedTimer t;
      t.start();
      QStandardItemModel model;
      for (int i = 0; i < kRows; ++i)
        model.appendRow(new QStandardItem(QStringLiteral("同步目录 %1").arg(i)));
      QListView list;
      RowDelegate delegate;
      list.setItemDelegate(&delegate);
      // Lets the view take one size hint for the whole list instead of asking the delegate about
      // 5,000 rows.
      list.setUniformItemSizes(true);
      list.resize(320, 548);
      list.setModel(&model);
      list.show();
      Settle(list.viewport());
      l_display += Ms(t);

      t.restart();
      // The model signals the view at each of these calls, with no batch around them. Row numbers
      // and order match the TableView half, so both end with the same names.
      for (int i = 0; i < 100; ++i) {
        QStandardItem* item = model.item(i * 40);
        item->setText(item->text() + "*");
      }
      // Runs from the bottom up, as removing row 1961 first leaves row 1921 and those above it
      // where they were.
      for (int i = 49; i >= 0; --i) model.removeRow(i * 40 + 1);
      for (int i = 0; i < 50; ++i) {
        model.insertRow(i * 30 + 5, new QStandardItem(QStringLiteral("新 %1").arg(i)));
      }
      Settle(list.viewport());
      l_batch += Ms(t);

      t.restart();
      QScrollBar* bar = list.verticalScrollBar();
      for (int y = 0; y <= bar->maximum(); y += 548) {
        bar->setValue(y);
        Settle(list.viewport());
      }
      l_scroll += Ms(t);
    }
  }
  std::printf("rows %d, %d rounds, mean ms per round\n", kRows, rounds);
  std::printf("%-14s %10s %10s %8s\n", "step", "TableView", "QListView", "ratio");
  // Takes totals over the rounds. Totals of 30 and 20 ms in 5 rounds print as 6.00, 4.00 and 1.50;
  // a ratio above 1 means TableView was slower.
  auto line = [&](const char* name, double a, double b) {
    std::printf("%-14s %10.2f %10.2f %8.2f\n", name, a / rounds, b / rounds, a / b);
  };
  line("first display", t_display, l_display);
  line("batch", t_batch, l_batch);
  line("scroll", t_scroll, l_scroll);
  return 0;
}
