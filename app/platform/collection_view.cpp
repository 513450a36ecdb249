/*
 * Shows a vertically scrolling grid that displays widgets just for the items and headers on
 * screen. reloadData asks the data source for the counts, relayout turns them into section tops
 * and a scroll range, and layoutVisible compares what belongs on screen with visible_ and
 * headers_, pools what left and requests what is new. Scrolling and resizing after the first load
 * work from the cached counts_, so a changed number of items needs reloadData. Taps travel from a
 * cell through onCellTapped to tapItemAtIndexPath, which updates selected_ and then tells the
 * delegate.
 */
#include "app/platform/collection_view.h"

#include <QMouseEvent>
#include <QScrollBar>
#include <algorithm>

#include "app/platform/refresh_control.h"  // completes TableView, whose IndexPath the grid shares

namespace qv::platform {

namespace {
// Cells pass an empty kind, so a cell "photo" is pooled under "/photo" and a section header
// "photo" under "SectionHeader/photo". The pools stay apart, which the static_cast in the cell
// dequeue relies on.
QString PoolKey(const QString& kind, const QString& identifier) {
  return kind + QLatin1Char('/') + identifier;
}
}  // namespace

CollectionViewCell::CollectionViewCell(QWidget* parent) : CollectionReusableView(parent) {
  content_ = new QWidget(this);
  content_->setObjectName(QStringLiteral("contentView"));
}

void CollectionViewCell::setSelected(bool selected) {
  // layoutVisible sets the state of each cell on screen at every scroll step, so a repeated value
  // must cost nothing.
  if (selected_ == selected) return;
  selected_ = selected;
  if (selected_background_) selected_background_->setVisible(selected);
  update();
}

// The cell becomes the parent of the view, and a replaced view is deleted once control returns to
// the event loop. lower() puts the background behind the content, and it starts visible if the
// cell is already selected.
void CollectionViewCell::setSelectedBackgroundView(QWidget* view) {
  if (selected_background_ == view) return;
  if (selected_background_) selected_background_->deleteLater();
  selected_background_ = view;
  if (view != nullptr) {
    view->setParent(this);
    view->setGeometry(rect());
    view->lower();
    view->setVisible(selected_);
  }
}

void CollectionViewCell::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  content_->setGeometry(rect());
  if (selected_background_) selected_background_->setGeometry(rect());
}

// QWidget ignores a press by default and it would pass to the parent; accepting it makes the
// release arrive at this cell.
void CollectionViewCell::mousePressEvent(QMouseEvent* event) { event->accept(); }

void CollectionViewCell::mouseReleaseEvent(QMouseEvent* event) {
  // Dragging off the cell before letting go cancels the tap.
  if (rect().contains(event->position().toPoint())) emit tapped(this);
}

CollectionView::CollectionView(const CollectionViewFlowLayout& layout, QWidget* parent)
    : QAbstractScrollArea(parent), layout_(layout) {
  setObjectName(QStringLiteral("collectionView"));
  setFrameShape(QFrame::NoFrame);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  viewport()->setObjectName(QStringLiteral("collectionCanvas"));
  viewport()->setAutoFillBackground(true);
  verticalScrollBar()->setSingleStep(20);
}

CollectionView::~CollectionView() = default;

void CollectionView::setDataSource(ICollectionViewDataSource* source) {
  source_ = source;
  // The interface is no QObject itself, so the cast finds out whether the object behind it is one.
  // If it is, the QPointer turns null when that object dies, and source_is_object_ lets source()
  // tell this from a source that never was a QObject.
  source_object_ = dynamic_cast<QObject*>(source);
  source_is_object_ = source_object_ != nullptr;
}

void CollectionView::setDelegate(ICollectionViewDelegate* delegate) {
  delegate_ = delegate;
  delegate_object_ = dynamic_cast<QObject*>(delegate);
  delegate_is_object_ = delegate_object_ != nullptr;
}

ICollectionViewDataSource* CollectionView::source() const {
  return source_is_object_ && !source_object_ ? nullptr : source_;
}

ICollectionViewDelegate* CollectionView::delegate() const {
  return delegate_is_object_ && !delegate_object_ ? nullptr : delegate_;
}

void CollectionView::setCollectionViewLayout(const CollectionViewFlowLayout& layout) {
  layout_ = layout;
  // Before the first load there are no counts to lay out, so the layout is just stored.
  if (loaded_) {
    relayout();
    layoutVisible();
  }
}

void CollectionView::registerClassForCellWithReuseIdentifier(
    std::function<CollectionViewCell*()> factory, const QString& identifier) {
  cell_factories_.insert(identifier, std::move(factory));
}

void CollectionView::registerClassForSupplementaryViewOfKindWithReuseIdentifier(
    std::function<CollectionReusableView*()> factory, const QString& kind,
    const QString& identifier) {
  view_factories_.insert(PoolKey(kind, identifier), std::move(factory));
}

CollectionViewCell* CollectionView::dequeueReusableCellWithReuseIdentifierForIndexPath(
    const QString& identifier, const IndexPath&) {
  // A pooled cell is still a hidden child of the viewport; layoutVisible places and shows it after
  // the data source has filled it.
  QList<CollectionReusableView*>& pool = pool_[PoolKey(QString(), identifier)];
  if (!pool.isEmpty()) {
    auto* cell = static_cast<CollectionViewCell*>(pool.takeLast());
    cell->prepareForReuse();
    return cell;
  }
  auto it = cell_factories_.constFind(identifier);
  if (it == cell_factories_.constEnd()) return nullptr;
  CollectionViewCell* cell = (*it)();
  if (cell != nullptr) {
    // enqueueCell files the cell under this identifier when it leaves the screen.
    cell->reuse_identifier_ = identifier;
    cell->setParent(viewport());
  }
  return cell;
}

CollectionReusableView*
CollectionView::dequeueReusableSupplementaryViewOfKindWithReuseIdentifierForIndexPath(
    const QString& kind, const QString& identifier, const IndexPath&) {
  const QString key = PoolKey(kind, identifier);
  QList<CollectionReusableView*>& pool = pool_[key];
  if (!pool.isEmpty()) {
    CollectionReusableView* view = pool.takeLast();
    view->prepareForReuse();
    return view;
  }
  auto it = view_factories_.constFind(key);
  if (it == view_factories_.constEnd()) return nullptr;
  CollectionReusableView* view = (*it)();
  if (view != nullptr) {
    view->reuse_identifier_ = identifier;
    view->kind_ = kind;
    view->setParent(viewport());
  }
  return view;
}

int CollectionView::columns() const {
  const int w = layout_.itemSize.width();
  if (w <= 0) return 1;
  const int spacing = std::max(layout_.minimumInteritemSpacing, 0);
  // The last column has no spacing after it, so one spacing is added to the width first: a 320
  // wide viewport with items of 100 and spacing 10 gives 330 / 110 = 3 columns, while 320 / 110
  // would give 2. At least 1 is returned, as callers divide by the result.
  return std::max(1, (viewport()->width() + spacing) / (w + spacing));
}

void CollectionView::relayout() {
  const int cols = columns();
  const int line = std::max(layout_.minimumLineSpacing, 0);
  tops_.assign(counts_.size(), 0);
  int y = 0;
  for (size_t s = 0; s < counts_.size(); ++s) {
    tops_[s] = y;
    y += layout_.headerReferenceSize.height();
    // Rounds up to count a partly filled row: 7 items in 3 columns make (7 + 2) / 3 = 3 rows. With
    // a header of 30, items 50 high and a line spacing of 10, the section takes 30 + 3 * 50 + 2 *
    // 10 = 200. An empty section still takes its header's height.
    const int rows = (counts_[s] + cols - 1) / cols;
    if (rows > 0) y += rows * layout_.itemSize.height() + (rows - 1) * line;
  }
  content_height_ = y;
  QScrollBar* bar = verticalScrollBar();
  bar->setPageStep(viewport()->height());
  // A shorter range can move the bar's value and so enter layoutVisible through scrollContentsBy;
  // tops_ must be complete by now.
  bar->setRange(0, std::max(0, y - viewport()->height()));
}

QRect CollectionView::layoutFrameForHeaderInSection(int section) const {
  if (section < 0 || section >= numberOfSections()) return {};
  return QRect(0, tops_[section], viewport()->width(), layout_.headerReferenceSize.height());
}

QRect CollectionView::layoutFrameForItemAtIndexPath(const IndexPath& ip) const {
  if (!validItem(ip)) return {};
  const int cols = columns();
  const int spacing = std::max(layout_.minimumInteritemSpacing, 0);
  const int line = std::max(layout_.minimumLineSpacing, 0);
  // Item 7 in 3 columns is at column 1 of row 2. With items of 100 by 50, both spacings 10 and a
  // header of 30, its x is 110 and its y is the section top + 30 + 2 * 60 = 150 below that top.
  const int col = ip.row % cols;
  const int row = ip.row / cols;
  const int y = tops_[ip.section] + layout_.headerReferenceSize.height() +
                row * (layout_.itemSize.height() + line);
  return QRect(col * (layout_.itemSize.width() + spacing), y, layout_.itemSize.width(),
               layout_.itemSize.height());
}

bool CollectionView::validItem(const IndexPath& ip) const {
  return ip.section >= 0 && ip.section < numberOfSections() && ip.row >= 0 &&
         ip.row < counts_[ip.section];
}

void CollectionView::reloadData() {
  // The old widgets go to the pool first, so the data source can dequeue them again during this
  // same reload. The selection is dropped without telling the delegate.
  for (auto& [ip, cell] : visible_) enqueueCell(cell);
  visible_.clear();
  for (auto& [s, header] : headers_) enqueueHeader(header);
  headers_.clear();
  selected_.clear();
  loaded_ = true;
  counts_.clear();
  if (ICollectionViewDataSource* src = source()) {
    const int sections = std::max(src->numberOfSectionsInCollectionView(this), 0);
    for (int s = 0; s < sections; ++s) {
      counts_.push_back(std::max(src->collectionViewNumberOfItemsInSection(this, s), 0));
    }
  }
  relayout();
  layoutVisible();
}

// Takes the listed cells off the grid so that layoutVisible requests them again. Counts and
// selection stay as they are. Items off screen are skipped, since their cells are requested anyway
// when they scroll in.
void CollectionView::reloadItemsAtIndexPaths(const QList<IndexPath>& items) {
  if (!loaded_) return reloadData();
  for (const IndexPath& ip : items) {
    auto it = visible_.find(ip);
    if (it == visible_.end()) continue;
    enqueueCell(it->second);
    visible_.erase(it);
  }
  layoutVisible();
}

void CollectionView::enqueueCell(CollectionViewCell* cell) {
  cell->hide();
  // Clears the look before the cell serves another item. selected_ keeps the index path, and
  // layoutVisible restores the state when that item returns.
  cell->setSelected(false);
  if (!cell->reuseIdentifier().isEmpty()) {
    pool_[PoolKey(QString(), cell->reuseIdentifier())].append(cell);
  }
}

void CollectionView::enqueueHeader(CollectionReusableView* header) {
  header->hide();
  if (!header->reuseIdentifier().isEmpty()) {
    pool_[PoolKey(header->kind_, header->reuseIdentifier())].append(header);
  }
}

void CollectionView::layoutVisible() {
  // The data source is called below and may scroll or resize the grid from there. A nested pass
  // would change visible_ and headers_ under the running one, so it is dropped.
  if (laying_out_ || !loaded_) return;
  laying_out_ = true;
  ICollectionViewDataSource* src = source();
  const int offset = verticalScrollBar()->value();
  const QRect screen(0, offset, viewport()->width(), viewport()->height());
  const int cols = columns();
  const int line = std::max(layout_.minimumLineSpacing, 0);
  const int row_step = layout_.itemSize.height() + line;

  std::set<IndexPath> wanted;
  std::set<int> wanted_headers;
  for (int s = 0; s < numberOfSections(); ++s) {
    const QRect header = layoutFrameForHeaderInSection(s);
    if (header.height() > 0 && header.intersects(screen)) wanted_headers.insert(s);
    const int items_top = tops_[s] + layout_.headerReferenceSize.height();
    if (counts_[s] == 0 || row_step <= 0) continue;
    const int rows = (counts_[s] + cols - 1) / cols;
    // Skips the rows above the screen, less one as a margin. With the screen at 500, items from 30
    // and a step of 60, 470 / 60 - 1 = 6 is the first row tried; the intersects test below then
    // drops those that end above the screen. For a section that starts lower, the result is
    // negative and becomes 0.
    const int first_row = std::max(0, (screen.top() - items_top) / row_step - 1);
    for (int r = first_row; r < rows; ++r) {
      // QRect's bottom() is the last pixel inside, so a screen of 400 at offset 500 has bottom
      // 899, and a row starting at 900 is already out of sight.
      if (items_top + r * row_step >= screen.bottom() + 1) break;
      for (int c = 0; c < cols; ++c) {
        const IndexPath ip{s, r * cols + c};
        if (ip.row >= counts_[s]) break;
        if (layoutFrameForItemAtIndexPath(ip).intersects(screen)) wanted.insert(ip);
      }
    }
  }

  // Pooling what left comes before requesting what is new, so a scroll can reuse the cells it has
  // just pushed out.
  for (auto it = visible_.begin(); it != visible_.end();) {
    if (wanted.count(it->first) == 0) {
      enqueueCell(it->second);
      it = visible_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto it = headers_.begin(); it != headers_.end();) {
    if (wanted_headers.count(it->first) == 0) {
      enqueueHeader(it->second);
      it = headers_.erase(it);
    } else {
      ++it;
    }
  }

  for (int s : wanted_headers) {
    CollectionReusableView* header = nullptr;
    auto found = headers_.find(s);
    if (found != headers_.end()) {
      header = found->second;
    } else if (src != nullptr) {
      header = src->collectionViewViewForSupplementaryElementOfKindAtIndexPath(
          this, kCollectionElementKindSectionHeader, IndexPath{s, 0});
      // Nothing is stored for a missing header, so the data source is asked again at the next
      // pass.
      if (header == nullptr) continue;
      if (header->parentWidget() != viewport()) header->setParent(viewport());
      headers_[s] = header;
    }
    if (header == nullptr) continue;
    // Frames are in content coordinates while children sit in viewport coordinates: a top of 510
    // at offset 500 becomes 10.
    header->setGeometry(layoutFrameForHeaderInSection(s).translated(0, -offset));
    // isHidden reads the widget's own state; isVisible would also be false while the grid itself
    // is not shown.
    if (header->isHidden()) header->show();
  }

  for (const IndexPath& ip : wanted) {
    CollectionViewCell* cell = nullptr;
    auto found = visible_.find(ip);
    if (found != visible_.end()) {
      cell = found->second;
    } else if (src != nullptr) {
      cell = src->collectionViewCellForItemAtIndexPath(this, ip);
      if (cell == nullptr) continue;
      if (cell->parentWidget() != viewport()) cell->setParent(viewport());
      // A reused cell passes here again for each item it serves. Without UniqueConnection, one tap
      // would then call the slot several times.
      connect(cell, &CollectionViewCell::tapped, this, &CollectionView::onCellTapped,
              Qt::UniqueConnection);
      visible_[ip] = cell;
    }
    if (cell == nullptr) continue;
    // Applied to cells that stayed as well as new ones, since the dequeued cell arrives unselected
    // and selected_ is what counts.
    cell->setSelected(selected_.count(ip) > 0);
    const QRect frame = layoutFrameForItemAtIndexPath(ip).translated(0, -offset);
    if (cell->geometry() != frame) cell->setGeometry(frame);
    if (cell->isHidden()) cell->show();
  }
  laying_out_ = false;
}

int CollectionView::numberOfItemsInSection(int section) const {
  if (section < 0 || section >= numberOfSections()) return 0;
  return counts_[section];
}

CollectionViewCell* CollectionView::cellForItemAtIndexPath(const IndexPath& ip) const {
  auto it = visible_.find(ip);
  return it != visible_.end() ? it->second : nullptr;
}

std::optional<IndexPath> CollectionView::indexPathForCell(const CollectionViewCell* cell) const {
  for (const auto& [ip, c] : visible_) {
    if (c == cell) return ip;
  }
  return std::nullopt;
}

QList<IndexPath> CollectionView::indexPathsForVisibleItems() const {
  QList<IndexPath> out;
  for (const auto& [ip, cell] : visible_) out.append(ip);
  return out;
}

QList<CollectionViewCell*> CollectionView::visibleCells() const {
  QList<CollectionViewCell*> out;
  for (const auto& [ip, cell] : visible_) out.append(cell);
  return out;
}

CollectionReusableView* CollectionView::headerForSection(int section) const {
  auto it = headers_.find(section);
  return it != headers_.end() ? it->second : nullptr;
}

// Scrolls no further than needed to bring the item fully into view: in a viewport 400 high at
// offset 0, an item from 450 to 500 gives 500 - 400 = 100. An item already in view leaves the
// offset alone, and an invalid index path does nothing.
void CollectionView::scrollToItemAtIndexPath(const IndexPath& ip) {
  const QRect r = layoutFrameForItemAtIndexPath(ip);
  if (r.isNull()) return;
  const int current = verticalScrollBar()->value();
  const int vh = viewport()->height();
  int target = current;
  if (r.top() < current) {
    target = r.top();
  } else if (r.bottom() + 1 > current + vh) {
    target = r.bottom() + 1 - vh;
  }
  verticalScrollBar()->setValue(std::clamp(target, 0, verticalScrollBar()->maximum()));
  layoutVisible();
}

void CollectionView::setShowsVerticalScrollIndicator(bool shows) {
  setVerticalScrollBarPolicy(shows ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
}

void CollectionView::setAllowsMultipleSelection(bool allows) {
  allows_multiple_ = allows;
  // A single selected item is valid in both modes and survives the switch.
  if (allows || selected_.size() <= 1) return;
  // Leaving multiple selection keeps none, as switching the mode off does on a phone.
  for (const IndexPath& ip : selected_) {
    if (CollectionViewCell* c = cellForItemAtIndexPath(ip)) c->setSelected(false);
  }
  selected_.clear();
}

// Selection from code: it ignores allows_selection_ and does not call the delegate, unlike a tap.
// Cells off screen need no update, as layoutVisible reads selected_ when they appear.
void CollectionView::selectItemAtIndexPath(const IndexPath& ip) {
  if (!validItem(ip)) return;
  if (!allows_multiple_) {
    for (const IndexPath& old : selected_) {
      if (CollectionViewCell* c = cellForItemAtIndexPath(old)) c->setSelected(false);
    }
    selected_.clear();
  }
  selected_.insert(ip);
  if (CollectionViewCell* c = cellForItemAtIndexPath(ip)) c->setSelected(true);
}

void CollectionView::deselectItemAtIndexPath(const IndexPath& ip) {
  selected_.erase(ip);
  if (CollectionViewCell* c = cellForItemAtIndexPath(ip)) c->setSelected(false);
}

QList<IndexPath> CollectionView::indexPathsForSelectedItems() const {
  return QList<IndexPath>(selected_.begin(), selected_.end());
}

void CollectionView::tapItemAtIndexPath(const IndexPath& ip) {
  if (!allows_selection_ || !validItem(ip)) return;
  ICollectionViewDelegate* d = delegate();
  // In multiple mode a second tap on an item takes it out of the selection. In single mode the
  // item stays selected and the delegate hears of the selection again.
  if (allows_multiple_ && selected_.count(ip)) {
    deselectItemAtIndexPath(ip);
    if (d) d->collectionViewDidDeselectItemAtIndexPath(this, ip);
    return;
  }
  if (!allows_multiple_) {
    // Works on a copy because deselectItemAtIndexPath erases from selected_ and the delegate may
    // change it too. The delegate hears of the deselected items before the new one.
    const std::set<IndexPath> previous = selected_;
    for (const IndexPath& old : previous) {
      if (old == ip) continue;
      deselectItemAtIndexPath(old);
      if (d) d->collectionViewDidDeselectItemAtIndexPath(this, old);
    }
  }
  selectItemAtIndexPath(ip);
  if (d) d->collectionViewDidSelectItemAtIndexPath(this, ip);
}

void CollectionView::onCellTapped(CollectionViewCell* cell) {
  // A cell that has left visible_ has no index path, so its tap is dropped.
  if (auto ip = indexPathForCell(cell)) tapItemAtIndexPath(*ip);
}

// layoutVisible computes each position from the bar's value, so the pixel deltas are not needed.
void CollectionView::scrollContentsBy(int, int) { layoutVisible(); }

void CollectionView::resizeEvent(QResizeEvent* event) {
  QAbstractScrollArea::resizeEvent(event);
  // With a source set, the first resize does the initial load, when the viewport has a width to
  // compute columns from. Later ones recompute the section tops too, because a new width can
  // change the number of columns and so the rows.
  if (!loaded_ && source() != nullptr) {
    reloadData();
    return;
  }
  relayout();
  layoutVisible();
}

}  // namespace qv::platform
