/*
 * Lays out section headers and rows in a scrolling viewport and holds cells for the rows in view.
 * Row heights are stored in sections_; relayoutPositions turns them into content positions and a
 * scroll range, and layoutVisible then fetches, measures and places cells for the current offset,
 * so the two run in that order after a change. Cells that leave the view go to pool_ under their
 * reuse identifier and come back through dequeueReusableCellWithIdentifier. visible_ and selected_
 * are keyed by index path, so a batch update has to renumber both.
 */
#include "app/platform/table_view.h"

#include <QDebug>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QScrollBar>
#include <QWheelEvent>
#include <algorithm>

#include "app/platform/animator.h"
#include "app/platform/refresh_control.h"

namespace qv::platform {

TableView::TableView(QWidget* parent) : QAbstractScrollArea(parent) {
  setObjectName(QStringLiteral("tableView"));
  setFrameShape(QFrame::NoFrame);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  canvas_ = viewport();
  canvas_->setObjectName(QStringLiteral("tableCanvas"));
  viewport()->setAutoFillBackground(true);
  verticalScrollBar()->setSingleStep(20);
  // Drags are reported from the scroll bar's slider. It stops where it is let go, so the end of a
  // drag is reported without deceleration.
  connect(verticalScrollBar(), &QScrollBar::sliderPressed, this, [this] {
    if (ITableViewDelegate* d = delegate()) d->scrollViewWillBeginDragging(this);
  });
  connect(verticalScrollBar(), &QScrollBar::sliderReleased, this, [this] {
    if (ITableViewDelegate* d = delegate()) d->scrollViewDidEndDraggingWillDecelerate(this, false);
  });
}

TableView::~TableView() = default;

void TableView::setDataSource(ITableViewDataSource* source) {
  source_ = source;
  source_object_ = dynamic_cast<QObject*>(source);
  // Lets source() tell a destroyed QObject, for which it returns null, from a source that is no
  // QObject. The latter is used as it stands and must be replaced before it is destroyed. The
  // delegate follows the same rule.
  source_is_object_ = source_object_ != nullptr;
}

void TableView::setDelegate(ITableViewDelegate* delegate) {
  delegate_ = delegate;
  delegate_object_ = dynamic_cast<QObject*>(delegate);
  delegate_is_object_ = delegate_object_ != nullptr;
}

ITableViewDataSource* TableView::source() const {
  return source_is_object_ && !source_object_ ? nullptr : source_;
}

ITableViewDelegate* TableView::delegate() const {
  return delegate_is_object_ && !delegate_object_ ? nullptr : delegate_;
}

void TableView::onCellTapped(TableViewCell* cell) {
  // The row is looked up at the time of the tap, because a batch may have renumbered it since the
  // cell was connected. A cell no longer in visible_ has no row, and its tap is dropped.
  if (auto ip = indexPathForCell(cell)) tapRowAtIndexPath(*ip);
}

// Moves the rows when refreshInset() has changed, without asking the data source for anything but
// cells that newly come into view.
void TableView::updateContentInset() {
  relayoutPositions();
  for (auto& [ip, cell] : visible_) placeCell(cell, ip);
  layoutVisible();
}

void TableView::setRowHeight(int height) {
  row_height_ = height;
  // Before the first load the value is just stored; the first reloadData picks it up.
  if (loaded_) reloadData();
}

void TableView::registerCellFactory(const QString& identifier,
                                    std::function<TableViewCell*()> factory) {
  factories_.insert(identifier, std::move(factory));
}

// Pooled cells come first and get prepareForReuse; a cell from the factory gets awakeFromNib
// instead, once in its life. The result is null when the pool is empty and no factory is
// registered, or when the factory returns null.
TableViewCell* TableView::dequeueReusableCellWithIdentifier(const QString& identifier) {
  QList<TableViewCell*>& pool = pool_[identifier];
  if (!pool.isEmpty()) {
    TableViewCell* cell = pool.takeLast();
    cell->prepareForReuse();
    return cell;
  }
  auto it = factories_.constFind(identifier);
  if (it == factories_.constEnd()) return nullptr;
  TableViewCell* cell = (*it)();
  if (cell != nullptr) {
    cell->setParent(canvas_);
    cell->awakeFromNib();
  }
  return cell;
}

// A height of 0 or more from the delegate wins, then row_height_; -1 means the row is sized by its
// cell. If the delegate answers -1 and row_height_ is 44, the row is 44 high; with
// kAutomaticDimension in its place the result is -1 and layoutVisible measures the cell.
int TableView::rowHeightFor(const IndexPath& ip) const {
  if (ITableViewDelegate* d = delegate()) {
    int h = d->tableViewHeightForRowAtIndexPath(const_cast<TableView*>(this), ip);
    if (h >= 0) return h;
  }
  return row_height_ == kAutomaticDimension ? -1 : row_height_;
}

void TableView::buildHeader(int s) {
  Section& section = sections_[s];
  if (section.header) section.header->deleteLater();
  section.header = nullptr;
  section.header_height = 0;
  ITableViewDelegate* d = delegate();
  // The delegate's view takes precedence; the data source's title is asked for when there is none.
  QWidget* header = d ? d->tableViewViewForHeaderInSection(this, s) : nullptr;
  if (header == nullptr && source() != nullptr) {
    const QString title = source()->tableViewTitleForHeaderInSection(this, s);
    if (!title.isEmpty()) {
      auto* label = new QLabel;
      // A title containing markup is shown literally.
      label->setTextFormat(Qt::PlainText);
      label->setText(title);
      label->setContentsMargins(15, 4, 15, 4);
      label->setObjectName(QStringLiteral("sectionHeader%1").arg(s));
      header = label;
    }
  }
  int h = d ? d->tableViewHeightForHeaderInSection(this, s) : -1;
  if (header != nullptr) {
    header->setParent(canvas_);
    header->show();
    // Applies when the delegate gives no height: a size hint of 22 becomes 28, one of 40 stays 40.
    // Without a header view a negative height ends as 0, while a height of 0 or more from the
    // delegate is kept as empty space.
    if (h < 0) h = std::max(header->sizeHint().height(), 28);
  }
  section.header = header;
  section.header_height = std::max(h, 0);
}

// Takes counts, heights and headers afresh from the source and delegate; negative counts become 0.
// Old headers are released first, since the new sections start without one. Callers must have
// emptied visible_, whose paths refer to the old sections.
void TableView::rebuildSections() {
  for (Section& s : sections_) {
    if (s.header) s.header->deleteLater();
  }
  sections_.clear();
  ITableViewDataSource* src = source();
  const int count = src ? std::max(src->numberOfSectionsInTableView(this), 0) : 0;
  sections_.resize(count);
  for (int s = 0; s < count; ++s) {
    const int rows = std::max(src->tableViewNumberOfRowsInSection(this, s), 0);
    sections_[s].heights.resize(rows);
    for (int r = 0; r < rows; ++r) {
      const int h = rowHeightFor({s, r});
      // A self-sized row starts with the estimate until layoutVisible has measured its cell.
      sections_[s].heights[r] = h >= 0 ? h : estimated_row_height_;
    }
    buildHeader(s);
  }
}

int TableView::refreshInset() const {
  return refresh_ && refresh_->isRefreshing() ? refresh_->height() : 0;
}

// Computes tops in content coordinates, which do not depend on the scroll offset. With no refresh
// inset, a header of 28 and rows of 44 and 60, the rows start at 28 and 72 and the content ends at
// 132; a viewport of 100 can then scroll from 0 to 32.
void TableView::relayoutPositions() {
  int y = refreshInset();
  for (Section& s : sections_) {
    s.top = y;
    y += s.header_height;
    s.tops.resize(s.heights.size());
    for (size_t r = 0; r < s.heights.size(); ++r) {
      s.tops[r] = y;
      y += s.heights[r];
    }
  }
  QScrollBar* bar = verticalScrollBar();
  bar->setPageStep(viewport()->height());
  // Comes after the tops are filled in: a smaller range can pull the offset back, which calls
  // scrollContentsBy and places cells at once.
  bar->setRange(0, std::max(0, y - viewport()->height()));
  placeChrome();
}

// Headers and the refresh control are moved by hand, from content to viewport coordinates, because
// scrollContentsBy does not shift the viewport's children.
void TableView::placeChrome() {
  const int offset = verticalScrollBar()->value();
  for (Section& s : sections_) {
    if (s.header) s.header->setGeometry(0, s.top - offset, viewport()->width(), s.header_height);
  }
  if (refresh_) refresh_->setGeometry(0, -offset, viewport()->width(), refresh_->height());
}

void TableView::scrollContentsBy(int, int) {
  // A scroll that does not come from resizeEvent gives up the offset remembered there.
  if (!resizing_) kept_offset_ = -1;
  placeChrome();
  for (auto& [ip, cell] : visible_) placeCell(cell, ip);
  layoutVisible();
  if (ITableViewDelegate* d = delegate()) d->scrollViewDidScroll(this);
}

// Adds up the stored heights, not the tops, so it is right even before relayoutPositions has run.
int TableView::contentHeight() const {
  int y = refreshInset();
  for (const Section& s : sections_) {
    y += s.header_height;
    for (int h : s.heights) y += h;
  }
  return y;
}

void TableView::reloadData() {
  // Cells go back to the pool first, so that layoutVisible below can dequeue them for the new
  // rows.
  for (auto& [ip, cell] : visible_) enqueue(cell);
  visible_.clear();
  selected_.clear();
  fade_pending_.clear();
  pending_ = Batch{};
  // An open update group is abandoned together with its recorded rows; the endUpdates that was to
  // close it finds depth 0 and returns true.
  update_depth_ = 0;
  loaded_ = true;
  rebuildSections();
  relayoutPositions();
  layoutVisible();
}

// Strips selection and fade from the cell, so its next row does not inherit them. The animation is
// cancelled before the effect it drives is removed. A cell without a reuse identifier is hidden
// but not pooled.
void TableView::enqueue(TableViewCell* cell) {
  cell->hide();
  cell->setSelectedAnimated(false, false);
  Animator::instance().cancel(cell, QStringLiteral("opacity"));
  cell->setGraphicsEffect(nullptr);
  if (!cell->reuseIdentifier().isEmpty()) pool_[cell->reuseIdentifier()].append(cell);
}

// The path must lie within sections_ and the tops must be current, as neither is checked here.
void TableView::placeCell(TableViewCell* cell, const IndexPath& ip) {
  const Section& s = sections_[ip.section];
  // Reparenting hides a widget and is costly: only a new cell needs it.
  if (cell->parentWidget() != canvas_) cell->setParent(canvas_);
  cell->setSeparatorVisible(separator_style_ == SeparatorStyle::kSingleLine);
  const QRect frame(0, s.tops[ip.row] - verticalScrollBar()->value(), viewport()->width(),
                    s.heights[ip.row]);
  if (cell->geometry() != frame) cell->setGeometry(frame);
  if (cell->isHidden()) cell->show();
}

void TableView::fadeIn(TableViewCell* cell) {
  auto* effect = new QGraphicsOpacityEffect(cell);
  effect->setOpacity(0.0);
  cell->setGraphicsEffect(effect);
  // The cell may be destroyed, or lose its effect through enqueue, before the animation ends, so
  // both are tested in the callbacks. Removing the effect at the end lets the cell paint directly
  // again.
  QPointer<TableViewCell> weak = cell;
  Animator::instance().animate(
      cell, QStringLiteral("opacity"), 0.0, 1.0, 250,
      [weak](const QVariant& v) {
        if (weak && weak->graphicsEffect()) {
          static_cast<QGraphicsOpacityEffect*>(weak->graphicsEffect())->setOpacity(v.toDouble());
        }
      },
      [weak](bool) {
        if (weak) weak->setGraphicsEffect(nullptr);
      });
}

void TableView::applySelection(TableViewCell* cell, const IndexPath& ip) {
  cell->setSelectedAnimated(selected_.count(ip) > 0, false);
}

void TableView::layoutVisible() {
  // Delegate and source calls, and changes of the scroll range, can lead back here in the middle
  // of a pass; the flag turns such calls away while visible_ is being changed.
  if (laying_out_ || !loaded_) return;
  laying_out_ = true;
  ITableViewDataSource* src = source();
  // Self-sized rows change the positions once measured, so the pass repeats a few times.
  for (int pass = 0; pass < 4; ++pass) {
    const int top = verticalScrollBar()->value();
    const int bottom = top + viewport()->height();
    std::set<IndexPath> wanted;
    for (int si = 0; si < static_cast<int>(sections_.size()); ++si) {
      const Section& s = sections_[si];
      if (s.tops.empty()) continue;
      // Finds the first row that starts below the top edge and steps back one. With tops 0, 44, 88
      // and an edge at 50 it finds row 2 and starts at row 1. If the whole section starts below
      // the edge, the step gives -1, which is raised to 0.
      auto first = std::upper_bound(s.tops.begin(), s.tops.end(), top);
      int r = static_cast<int>(first - s.tops.begin()) - 1;
      r = std::max(r, 0);
      for (; r < static_cast<int>(s.tops.size()) && s.tops[r] < bottom; ++r) {
        // Drops the row stepped back to when it ends above the edge, as the last row of a section
        // scrolled past does.
        if (s.tops[r] + s.heights[r] > top) wanted.insert({si, r});
      }
    }
    // Rows leaving the view give up their cells before new ones are fetched, so the same cells can
    // serve the rows coming in.
    for (auto it = visible_.begin(); it != visible_.end();) {
      if (wanted.count(it->first) == 0) {
        enqueue(it->second);
        it = visible_.erase(it);
      } else {
        ++it;
      }
    }
    bool remeasured = false;
    for (const IndexPath& ip : wanted) {
      auto found = visible_.find(ip);
      TableViewCell* cell = found != visible_.end() ? found->second : nullptr;
      const bool fresh = cell == nullptr;
      if (fresh) {
        if (src == nullptr) continue;
        cell = src->tableViewCellForRowAtIndexPath(this, ip);
        if (cell == nullptr) continue;
        // Entered before the delegate is told, so cellForRowAtIndexPath and indexPathForCell
        // already find the cell during that call.
        visible_[ip] = cell;
        // A reused cell is still connected from earlier; the unique connection keeps one tap from
        // being handled twice.
        connect(cell, &TableViewCell::tapped, this, &TableView::onCellTapped, Qt::UniqueConnection);
        if (ITableViewDelegate* d = delegate()) {
          d->tableViewWillDisplayCellForRowAtIndexPath(this, cell, ip);
        }
        if (fade_pending_.erase(ip) > 0) fadeIn(cell);
      }
      applySelection(cell, ip);
      if (rowHeightFor(ip) < 0) {
        QWidget* content = cell->contentView();
        const int w = viewport()->width();
        // Content whose height depends on its width is measured at the table's width; the rest
        // uses its size hint. The result is at least 1.
        int h = content->hasHeightForWidth() ? content->heightForWidth(w)
                                             : content->sizeHint().height();
        h = std::max(h, 1);
        int& stored = sections_[ip.section].heights[ip.row];
        if (stored != h) {
          stored = h;
          remeasured = true;
        }
      }
      placeCell(cell, ip);
    }
    // New heights can bring more rows into view. With a viewport of 100, estimates of 50 and real
    // heights of 20, the first pass measures rows 0 and 1, the second rows 2 and 3, the third row
    // 4, and the fourth finds nothing to change.
    if (!remeasured) break;
    relayoutPositions();
    for (auto& [ip, cell] : visible_) placeCell(cell, ip);
  }
  laying_out_ = false;
}

void TableView::beginUpdates() { ++update_depth_; }

// Applies the recorded rows when the outermost group closes. Inner calls return true because
// nothing has been checked yet, and so does a call without a matching beginUpdates; false means
// the batch was refused.
bool TableView::endUpdates() {
  if (update_depth_ == 0) return true;
  if (--update_depth_ > 0) return true;
  // Emptied before applying, so updates started from callbacks are recorded in a fresh batch.
  Batch batch = std::move(pending_);
  pending_ = Batch{};
  return applyBatch(batch);
}

bool TableView::performBatchUpdates(const std::function<void()>& updates) {
  beginUpdates();
  if (updates) updates();
  return endUpdates();
}

namespace {
void Record(std::map<int, std::set<int>>& into, const QList<IndexPath>& rows, bool* duplicate) {
  for (const IndexPath& ip : rows) {
    // Inserting into a set fails for a row already there, which is how a row named twice is
    // noticed.
    if (!into[ip.section].insert(ip.row).second) *duplicate = true;
  }
}
}  // namespace

// Inserts name rows as numbered after the batch; deletes and reloads name rows as numbered before
// it. The begin and end pair makes a lone call a batch of its own, while inside an open group it
// just records.
void TableView::insertRowsAtIndexPaths(const QList<IndexPath>& rows, RowAnimation animation) {
  beginUpdates();
  bool dup = false;
  Record(pending_.inserts, rows, &dup);
  if (dup) pending_.inserts[-1].insert(-1);  // marks the batch as inconsistent
  // One animation serves the whole batch: the last one given that is not kNone.
  if (animation != RowAnimation::kNone) pending_.animation = animation;
  endUpdates();
}

void TableView::deleteRowsAtIndexPaths(const QList<IndexPath>& rows, RowAnimation animation) {
  beginUpdates();
  bool dup = false;
  Record(pending_.deletes, rows, &dup);
  if (dup) pending_.deletes[-1].insert(-1);
  if (animation != RowAnimation::kNone) pending_.animation = animation;
  endUpdates();
}

void TableView::reloadRowsAtIndexPaths(const QList<IndexPath>& rows, RowAnimation animation) {
  beginUpdates();
  bool dup = false;
  Record(pending_.reloads, rows, &dup);
  if (dup) pending_.reloads[-1].insert(-1);
  if (animation != RowAnimation::kNone) pending_.animation = animation;
  endUpdates();
}

// Falls back to a full reload, which brings the table in line with the source again at the price
// of the selection.
void TableView::refuse(const QString& why) {
  qWarning().noquote() << "table batch refused:" << why;
  reloadData();
}

// Checks the batch against the source before touching a row, then works out where the surviving
// rows went. After a false result the table has already been reloaded by refuse(), so callers need
// not do it. The data source must hold the new contents by the time this runs.
bool TableView::applyBatch(Batch& batch) {
  if (batch.inserts.empty() && batch.deletes.empty() && batch.reloads.empty()) {
    // An update that changes no row still takes the rows' heights anew, as a phone's table
    // does: a screen grows or shrinks a row this way while its cell keeps the user's focus.
    if (loaded_) remeasureFixedRows();
    return true;
  }
  // The first load reads the source as it is now, with the changes already in it.
  if (!loaded_) {
    reloadData();
    return true;
  }
  for (auto* m : {&batch.inserts, &batch.deletes, &batch.reloads}) {
    // Section -1 is the mark left for duplicates, so a caller's own path with section -1 is
    // refused here with the same message.
    if (m->count(-1) > 0) {
      refuse(QStringLiteral("a row is named twice"));
      return false;
    }
  }
  ITableViewDataSource* src = source();
  if (src == nullptr) {
    refuse(QStringLiteral("no data source"));
    return false;
  }
  const int section_count = src->numberOfSectionsInTableView(this);
  if (section_count != static_cast<int>(sections_.size())) {
    refuse(QStringLiteral("the number of sections changed from %1 to %2")
               .arg(sections_.size())
               .arg(section_count));
    return false;
  }
  std::vector<int> new_counts(section_count);
  for (int s = 0; s < section_count; ++s) {
    const int old_count = static_cast<int>(sections_[s].heights.size());
    const int new_count = src->tableViewNumberOfRowsInSection(this, s);
    // Indexing adds an empty set for a section the batch does not name, so the code below needs no
    // lookup test. These empty sets are why the section check further down looks at rows.empty().
    const std::set<int>& ins = batch.inserts[s];
    const std::set<int>& del = batch.deletes[s];
    const std::set<int>& rel = batch.reloads[s];
    // Five rows with two deleted and one inserted must leave four. Reloads do not change the
    // count.
    const int expected = old_count - static_cast<int>(del.size()) + static_cast<int>(ins.size());
    if (new_count != expected) {
      refuse(QStringLiteral("section %1 has %2 rows; %3 before, %4 deleted, %5 inserted")
                 .arg(s)
                 .arg(new_count)
                 .arg(old_count)
                 .arg(del.size())
                 .arg(ins.size()));
      return false;
    }
    for (int r : del) {
      if (r < 0 || r >= old_count || rel.count(r)) {
        refuse(QStringLiteral("deleted row %1 of section %2 is out of range or also reloaded")
                   .arg(r)
                   .arg(s));
        return false;
      }
    }
    for (int r : rel) {
      if (r < 0 || r >= old_count) {
        refuse(QStringLiteral("reloaded row %1 of section %2 is out of range").arg(r).arg(s));
        return false;
      }
    }
    for (int r : ins) {
      if (r < 0 || r >= new_count) {
        refuse(QStringLiteral("inserted row %1 of section %2 is out of range").arg(r).arg(s));
        return false;
      }
    }
    new_counts[s] = new_count;
  }
  // The loop above visits existing sections, so rows named in other sections surface here.
  for (const auto* m : {&batch.inserts, &batch.deletes, &batch.reloads}) {
    for (const auto& [s, rows] : *m) {
      if (!rows.empty() && (s < 0 || s >= section_count)) {
        refuse(QStringLiteral("section %1 does not exist").arg(s));
        return false;
      }
    }
  }

  // Old rows that survive keep their order and fill the new rows that were not inserted.
  std::map<IndexPath, TableViewCell*> visible;
  std::set<IndexPath> selected;
  const bool fade = batch.animation != RowAnimation::kNone;
  for (int s = 0; s < section_count; ++s) {
    Section& section = sections_[s];
    const std::set<int>& ins = batch.inserts[s];
    const std::set<int>& del = batch.deletes[s];
    const std::set<int>& rel = batch.reloads[s];
    const int old_count = static_cast<int>(section.heights.size());
    // Maps old rows to new ones, with -1 for deleted rows. For old rows A, B, C, D with row 1
    // deleted and a row inserted at 0, new row 0 is the insert and A, C, D follow at 1, 2, 3,
    // which gives {1, -1, 2, 3}.
    std::vector<int> new_of_old(old_count, -1);
    std::vector<int> heights(new_counts[s]);
    int old_row = 0;
    for (int new_row = 0; new_row < new_counts[s]; ++new_row) {
      const int fixed = rowHeightFor({s, new_row});
      if (ins.count(new_row)) {
        heights[new_row] = fixed >= 0 ? fixed : estimated_row_height_;
        if (fade) fade_pending_.insert({s, new_row});
        continue;
      }
      while (old_row < old_count && del.count(old_row)) ++old_row;
      // Stays in range because of the count check: there are as many surviving old rows as new
      // rows that were not inserted.
      new_of_old[old_row] = new_row;
      // A self-sized row that survives keeps its measured height, not the estimate, so the rows
      // below do not jump.
      heights[new_row] = fixed >= 0 ? fixed : section.heights[old_row];
      if (rel.count(old_row) && fade) fade_pending_.insert({s, new_row});
      ++old_row;
    }
    for (auto& [ip, cell] : visible_) {
      if (ip.section != s) continue;
      const int to = new_of_old[ip.row];
      // Reloaded rows give up their cells like deleted ones, which makes layoutVisible ask the
      // source for them again.
      if (to < 0 || rel.count(ip.row)) {
        enqueue(cell);
      } else {
        visible[{s, to}] = cell;
      }
    }
    for (const IndexPath& ip : selected_) {
      if (ip.section != s) continue;
      const int to = new_of_old[ip.row];
      // Selection follows a row to its new number and is lost when the row is deleted or reloaded.
      if (to >= 0 && !rel.count(ip.row)) selected.insert({s, to});
    }
    section.heights = std::move(heights);
  }
  // Both maps are replaced before relayoutPositions, which may scroll and so place cells by the
  // new numbering.
  visible_ = std::move(visible);
  selected_ = std::move(selected);
  relayoutPositions();
  layoutVisible();
  for (auto it = fade_pending_.begin(); it != fade_pending_.end();) {
    // Rows off screen get no animation when they come into view later.
    if (visible_.count(*it) == 0) {
      it = fade_pending_.erase(it);
    } else {
      ++it;
    }
  }
  fade_pending_.clear();
  return true;
}

void TableView::remeasureFixedRows() {
  ITableViewDataSource* src = source();
  // Heights are matched to rows by number, so the section count, and below the row counts, must
  // agree with the source.
  if (src == nullptr || src->numberOfSectionsInTableView(this) != numberOfSections()) return;
  bool changed = false;
  for (int s = 0; s < numberOfSections(); ++s) {
    std::vector<int>& heights = sections_[s].heights;
    if (src->tableViewNumberOfRowsInSection(this, s) != static_cast<int>(heights.size())) return;
    for (int r = 0; r < static_cast<int>(heights.size()); ++r) {
      // Self-sized rows keep what their cells measured.
      const int fixed = rowHeightFor({s, r});
      if (fixed >= 0 && fixed != heights[r]) {
        heights[r] = fixed;
        changed = true;
      }
    }
  }
  if (!changed) return;
  relayoutPositions();
  for (auto& [ip, cell] : visible_) placeCell(cell, ip);
  layoutVisible();
}

int TableView::numberOfRowsInSection(int section) const {
  if (section < 0 || section >= static_cast<int>(sections_.size())) return 0;
  return static_cast<int>(sections_[section].heights.size());
}

// Null for a row that exists but is out of view.
TableViewCell* TableView::cellForRowAtIndexPath(const IndexPath& ip) const {
  auto it = visible_.find(ip);
  return it != visible_.end() ? it->second : nullptr;
}

std::optional<IndexPath> TableView::indexPathForCell(const TableViewCell* cell) const {
  for (const auto& [ip, c] : visible_) {
    if (c == cell) return ip;
  }
  return std::nullopt;
}

QList<IndexPath> TableView::indexPathsForVisibleRows() const {
  QList<IndexPath> out;
  for (const auto& [ip, cell] : visible_) out.append(ip);
  return out;
}

QList<TableViewCell*> TableView::visibleCells() const {
  QList<TableViewCell*> out;
  for (const auto& [ip, cell] : visible_) out.append(cell);
  return out;
}

// In content coordinates: subtract the scroll offset for the place in the viewport. A path outside
// the table gives a null rectangle, which scrollToRowAtIndexPath takes as the sign to do nothing.
QRect TableView::rectForRowAtIndexPath(const IndexPath& ip) const {
  if (ip.section < 0 || ip.section >= static_cast<int>(sections_.size())) return {};
  const Section& s = sections_[ip.section];
  if (ip.row < 0 || ip.row >= static_cast<int>(s.tops.size())) return {};
  return QRect(0, s.tops[ip.row], viewport()->width(), s.heights[ip.row]);
}

void TableView::scrollToRowAtIndexPath(const IndexPath& ip, ScrollPosition position, bool) {
  const QRect r = rectForRowAtIndexPath(ip);
  if (r.isNull()) return;
  const int vh = viewport()->height();
  const int current = verticalScrollBar()->value();
  int target = current;
  switch (position) {
    case ScrollPosition::kTop:
      target = r.top();
      break;
    case ScrollPosition::kMiddle:
      target = r.center().y() - vh / 2;
      break;
    case ScrollPosition::kBottom:
      // QRect::bottom() is the last pixel inside, hence the 1. A row at 100 with height 50 has its
      // bottom at 149; in a viewport of 120 the target is 30.
      target = r.bottom() + 1 - vh;
      break;
    case ScrollPosition::kNone:
      // Scrolls as little as needed, and not at all when the row is fully in view.
      if (r.top() < current)
        target = r.top();
      else if (r.bottom() + 1 > current + vh)
        target = r.bottom() + 1 - vh;
      break;
  }
  verticalScrollBar()->setValue(std::clamp(target, 0, verticalScrollBar()->maximum()));
  // Setting an unchanged value causes no scroll, so the layout is asked for explicitly.
  layoutVisible();
}

// A change of mode clears the selection without telling the delegate.
void TableView::setEditingAnimated(bool editing, bool) {
  if (editing_ == editing) return;
  editing_ = editing;
  for (auto& [ip, cell] : visible_) cell->setSelectedAnimated(false, false);
  selected_.clear();
}

// Selection by code: the delegate hears nothing, as tapRowAtIndexPath makes those calls itself. A
// path outside the table is ignored.
void TableView::selectRowAtIndexPath(const IndexPath& ip, bool animated, ScrollPosition position) {
  if (ip.section < 0 || ip.section >= numberOfSections() || ip.row < 0 ||
      ip.row >= numberOfRowsInSection(ip.section)) {
    return;
  }
  const bool multiple = allows_multiple_ || (editing_ && allows_multiple_editing_);
  if (!multiple) {
    for (const IndexPath& old : selected_) {
      if (TableViewCell* c = cellForRowAtIndexPath(old)) c->setSelectedAnimated(false, animated);
    }
    selected_.clear();
  }
  selected_.insert(ip);
  if (TableViewCell* c = cellForRowAtIndexPath(ip)) c->setSelectedAnimated(true, animated);
  if (position != ScrollPosition::kNone) scrollToRowAtIndexPath(ip, position, animated);
}

void TableView::deselectRowAtIndexPathAnimated(const IndexPath& ip, bool animated) {
  selected_.erase(ip);
  if (TableViewCell* c = cellForRowAtIndexPath(ip)) c->setSelectedAnimated(false, animated);
}

std::optional<IndexPath> TableView::indexPathForSelectedRow() const {
  // With several rows selected, the result is the first in index path order, not the one chosen
  // last.
  if (selected_.empty()) return std::nullopt;
  return *selected_.begin();
}

QList<IndexPath> TableView::indexPathsForSelectedRows() const {
  return QList<IndexPath>(selected_.begin(), selected_.end());
}

// Handles a tap with its delegate calls. Where several rows may be selected, tapping a selected
// row deselects it; otherwise the other rows are deselected first, and tapping the selected row
// again reports another selection. While editing, taps count even if selection is turned off.
void TableView::tapRowAtIndexPath(const IndexPath& ip) {
  if (!allows_selection_ && !editing_) return;
  const bool multiple = allows_multiple_ || (editing_ && allows_multiple_editing_);
  ITableViewDelegate* d = delegate();
  if (multiple && selected_.count(ip)) {
    deselectRowAtIndexPathAnimated(ip, true);
    if (d) d->tableViewDidDeselectRowAtIndexPath(this, ip);
    return;
  }
  if (!multiple) {
    // A copy, because deselecting erases from selected_ during the loop and the delegate may
    // change it too.
    const std::set<IndexPath> previous = selected_;
    for (const IndexPath& old : previous) {
      if (old == ip) continue;
      deselectRowAtIndexPathAnimated(old, false);
      if (d) d->tableViewDidDeselectRowAtIndexPath(this, old);
    }
  }
  selectRowAtIndexPath(ip, true, ScrollPosition::kNone);
  if (d) d->tableViewDidSelectRowAtIndexPath(this, ip);
}

void TableView::setBackgroundView(QWidget* view) {
  if (background_ == view) return;
  // The table owns its background view and deletes the one it replaces. Setting the same view
  // again returns above, before it could be deleted.
  if (background_) background_->deleteLater();
  background_ = view;
  if (view != nullptr) {
    view->setParent(viewport());
    view->setGeometry(viewport()->rect());
    // Rows share the viewport as parent, so the background has to go beneath them.
    view->lower();
    view->show();
  }
}

void TableView::setSeparatorStyle(SeparatorStyle style) {
  separator_style_ = style;
  for (auto& [ip, cell] : visible_) cell->setSeparatorVisible(style == SeparatorStyle::kSingleLine);
}

void TableView::setRefreshControl(RefreshControl* control) {
  if (refresh_ == control) return;
  if (refresh_) refresh_->deleteLater();
  refresh_ = control;
  if (control != nullptr) {
    control->setParent(canvas_);
    control->attach(this);
  }
  // A control that is already refreshing takes up room at the top, so the rows are moved at once.
  relayoutPositions();
  layoutVisible();
}

void TableView::resizeEvent(QResizeEvent* event) {
  QAbstractScrollArea::resizeEvent(event);
  if (background_) background_->setGeometry(viewport()->rect());
  // With a source set, the first resize does the first load, when the viewport has a size to fill.
  if (!loaded_ && source() != nullptr) {
    reloadData();
    return;
  }
  // A taller table can scroll less far, and the scroll bar gives up the part of the offset it no
  // longer has room for. The table keeps the place the user left it at instead, and goes back
  // to it as it shrinks again (a bar below that hides for a moment, a page shown for a moment
  // in a larger room), as a phone's list keeps its offset; any other scroll forgets it.
  QScrollBar* bar = verticalScrollBar();
  // Take content of 1000 in a viewport of 400, scrolled to 600. Growing to 500 limits the offset
  // to 500 and 600 is remembered; shrinking back to 400 allows 600 again, so the table returns
  // there and the memory is cleared.
  const int wanted = kept_offset_ >= 0 ? kept_offset_ : bar->value();
  // Keeps scrollContentsBy from taking the range change below for a scroll by the user and
  // dropping kept_offset_.
  resizing_ = true;
  relayoutPositions();
  if (bar->value() < wanted) bar->setValue(std::min(wanted, bar->maximum()));
  resizing_ = false;
  kept_offset_ = bar->value() < wanted ? wanted : -1;
  for (auto& [ip, cell] : visible_) placeCell(cell, ip);
  layoutVisible();
}

void TableView::wheelEvent(QWheelEvent* event) {
  // A pull past the top starts the refresh control, as a drag down would on a phone.
  if (refresh_ && verticalScrollBar()->value() == 0 && event->angleDelta().y() > 0) {
    refresh_->pull();
    event->accept();
    return;
  }
  QAbstractScrollArea::wheelEvent(event);
}

}  // namespace qv::platform
