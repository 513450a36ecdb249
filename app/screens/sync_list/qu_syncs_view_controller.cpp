/*
 * Drives the sync list: a table with a row for each sync and at most one action row, opened under
 * the sync it acts on. A load queries and sorts on a background queue, then compares the result
 * with syncdirs_ on the main queue and animates the differences. rowSelectedForEidting is the
 * table row of the action row, hence its sync's list index plus one, and 0 while none is open. It
 * and syncdirs_ change before a table batch runs, since the row callbacks read both.
 * local_changes_ counts deletes and favourites made here, so that an older query result is not
 * applied over them.
 */
#include "app/screens/sync_list/qu_syncs_view_controller.h"

#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>

#include "app/platform/analytics.h"
#include "app/platform/bar_items.h"
#include "app/platform/device.h"
#include "app/platform/dispatch.h"
#include "app/platform/images.h"
#include "app/platform/notification_center.h"
#include "app/platform/plain_text.h"
#include "app/platform/refresh_control.h"
#include "app/platform/storyboard.h"
#include "app/platform/tab_bar_controller.h"
#include "app/platform/window.h"
#include "app/screens/browser/qu_directory_browser_view_controller.h"
#include "app/screens/devices/device_list_table_view_controller.h"
#include "app/screens/qr/scan_sync_view_controller.h"
#include "app/screens/sync_list/qu_empty_view.h"
#include "app/screens/sync_list/qu_naviation_titleview.h"
#include "app/screens/sync_list/sync_cell.h"
#include "app/shell/platform_log.h"
#include "app/shell/qu_debug_utils.h"
#include "app/shell/qu_error_words.h"
#include "app/shell/qu_kernel.h"
#include "app/shell/qu_kernel_event_listener.h"
#include "app/shell/qu_sync_manager.h"
#include "core/foundation/base/errors.h"

namespace qv::screens {

using platform::IndexPath;
using platform::RowAnimation;
using shell::SyncInfoIOS;
using shell::TreeInfoIOS;

namespace {

// The two archive keys are shared by the encode and decode methods below; changing one makes state
// saved under the old key unreadable.
const QString kEditingIndexKey = QStringLiteral("kPreservationArchiveKeyEditingIndex");
const QString kSyncsKey = QStringLiteral("kPreservationArchiveKeySyncs");
const QString kScanSegue = QStringLiteral("AddSyncdirButtonItemPressed");
const QString kShareSegue = QStringLiteral("ShareSyncdir");

// Finds a sync by identity (isSameSync), not by content, and returns its index or -1.
// checkDiffForFiles relies on the difference: a sync that is found but not isEqual has changed,
// one that is not found was added or removed.
int SyncsContain(const std::vector<SyncInfoIOS>& list, const SyncInfoIOS& sync) {
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i].isSameSync(sync)) return static_cast<int>(i);
  }
  return -1;
}

// The result points into the given vector, so it holds only while that vector lives and is not
// changed.
const TreeInfoIOS* LocalTreeFromList(const std::vector<TreeInfoIOS>& trees) {
  for (const TreeInfoIOS& tree : trees) {
    if (tree.is_local) return &tree;
  }
  return nullptr;
}

IndexPath Row(qint64 row) { return IndexPath::forRowInSection(static_cast<int>(row), 0); }

// The table cell that encloses the view, or nullptr.
template <class Cell>
Cell* EnclosingCell(QWidget* view) {
  // The walk starts at the view itself and goes up through its parents, which lets a button inside
  // a cell lead to the cell and from there to its current row.
  for (QWidget* w = view; w != nullptr; w = w->parentWidget()) {
    if (auto* cell = qobject_cast<Cell*>(w)) return cell;
  }
  return nullptr;
}

}  // namespace

QuSyncsViewController::QuSyncsViewController(QObject* parent)
    : QuDirHierTableViewController(parent) {
  setRestorationIdentifier(QStringLiteral("QuSyncsViewController"));
}

QuSyncsViewController::~QuSyncsViewController() {
  // The observers registered here capture a bare this, so they have to go before the object does.
  platform::NotificationCenter::Default().RemoveObserver(this);
  // While the list is not empty the empty view belongs to nobody.
  if (emptyView_ && emptyView_->parentWidget() == nullptr) delete emptyView_.data();
}

// Looks the sync up by its id on each call instead of keeping a pointer, because a load replaces
// the whole list. It gives nullptr once the selected sync has left the list, and the pointer it
// returns lasts until the list next changes.
const SyncInfoIOS* QuSyncsViewController::selectedSync() const {
  if (!selected_sync_id_ || !syncdirs_) return nullptr;
  for (const SyncInfoIOS& sync : *syncdirs_) {
    if (sync.sync_id == *selected_sync_id_) return &sync;
  }
  return nullptr;
}

// ---- Life cycle ----

void QuSyncsViewController::viewDidLoad() {
  QuDirHierTableViewController::viewDidLoad();
  setRestorationIdentifier(QStringLiteral("QuSyncsViewController"));
  platform::TableView* table = tableView();
  unfavored_ = platform::Images::PixmapNamed("icon-button-cell-favor-nonfavor");
  favored_ = platform::Images::PixmapNamed("icon-button-cell-favor-favored");
  devListIcon_ = platform::Images::PixmapNamed("icon-button-device-normal");
  devListIconHightlight_ = platform::Images::PixmapNamed("icon-button-device-hightlight");
  // The factories are registered under the identifiers that the row code dequeues with; that code
  // casts the cells statically, so identifier and cell type must stay paired.
  table->registerCellFactory(QStringLiteral("SyncCell"), [] { return new SyncCell; });
  table->registerCellFactory(QStringLiteral("EditCell"), [] { return new EditCell; });

  auto* refresh = new platform::RefreshControl;
  setRefreshControl(refresh);
  QObject::connect(refresh, &platform::RefreshControl::valueChanged, this,
                   [this] { issueRefreshingOperation(); });

  auto* title_view = new QuNaviationTitleview;
  if (navigationController() != nullptr && navigationController()->tabBarItem() != nullptr) {
    title_view->setTitle(navigationController()->tabBarItem()->title());
  }
  title_view_ = title_view;
  navigationItem()->setTitleView(title_view);
  if (navigationController() != nullptr) navigationController()->setDelegate(this);

  auto* scan = new platform::BarButtonItem(QStringLiteral("扫描"), [this] { qrScanSync(); });
  scan->setObjectName(QStringLiteral("syncListScan"));
  navigationItem()->setRightBarButtonItem(scan);

  QPointer<QuSyncsViewController> weak(this);
  // The check for a visible table runs on a later turn of the main queue, not while the pushed
  // screen is still disappearing. reloadUI then closes an action row if one is open.
  onReAppear_ = [weak] {
    platform::DispatchMainAsync([weak] {
      if (weak && weak->tableView()->isVisible()) weak->reloadUI();
    });
  };
  // The view may be nullptr when its nib holds nothing, which is why the empty-state methods test
  // it. It has no parent until showEmptySync puts it in a holder.
  emptyView_ = QuEmptyView::getView();
  // The hidden separators are as wide as the screen: a new width lays the open rows out again.
  platform::NotificationCenter::Default().AddObserver(
      this, platform::kApplicationDidChangeStatusBarOrientation,
      [this](const platform::Notification&) { reloadEditCell(); });
}

void QuSyncsViewController::viewWillAppear(bool animated) {
  QuDirHierTableViewController::viewWillAppear(animated);
  startObservingSyncModify();
  // The blocks run later from the main queue and may outlive the title view, so they hold a
  // QPointer; the cast of a cleared one gives nullptr and the block does nothing.
  QPointer<QWidget> title_view = title_view_;
  loadDataAsync(
      [title_view] {
        if (auto* view = qobject_cast<QuNaviationTitleview*>(title_view.data())) {
          view->showActivityIndicator();
        }
      },
      [title_view] {
        if (auto* view = qobject_cast<QuNaviationTitleview*>(title_view.data())) {
          view->hideActiviryIndicator();
        }
      });
}

// Drops the back button that setBackButton installed before a push, so that the title chosen for
// one pushed screen does not linger.
void QuSyncsViewController::viewDidAppear(bool) { navigationItem()->setBackBarButtonItem(nullptr); }

void QuSyncsViewController::viewWillDisappear(bool) { stopObservingSyncModify(); }

void QuSyncsViewController::startObservingSyncModify() {
  // Stopping first keeps a second start without a stop between from registering the observers
  // twice.
  stopObservingSyncModify();
  platform::NotificationCenter& center = platform::NotificationCenter::Default();
  // A sync starting or ending may follow a folder that came back, or find one gone.
  for (const QString& name :
       {shell::kNotificationKernelEventSyncModify, shell::kNotificationEventSyncStart,
        shell::kNotificationEventSyncFinish}) {
    center.AddObserver(this, name, [this](const platform::Notification&) { handleSyncChange(); });
  }
  // The timer is made once and then restarted; it polls through the same path as the
  // notifications, for changes that none of them announces.
  if (!status_timer_) {
    status_timer_ = new QTimer(this);
    QObject::connect(status_timer_, &QTimer::timeout, this, [this] { handleSyncChange(); });
  }
  status_timer_->start(kStatusPeriodMs);
}

// Removes the observers by name, not all at once, because the orientation observer from
// viewDidLoad has to stay while the list is off screen.
void QuSyncsViewController::stopObservingSyncModify() {
  platform::NotificationCenter& center = platform::NotificationCenter::Default();
  for (const QString& name :
       {shell::kNotificationKernelEventSyncModify, shell::kNotificationEventSyncStart,
        shell::kNotificationEventSyncFinish}) {
    center.RemoveObserver(this, name);
  }
  if (status_timer_) status_timer_->stop();
}

// ---- Loading ----

void QuSyncsViewController::loadDataAsync(Block before, Block after) {
  if (before) platform::DispatchMainAsync(before);
  QPointer<QuSyncsViewController> self(this);
  // Remembers the count of local changes at the moment the load is asked for; applyLoaded compares
  // it with the count when the answer arrives.
  const quint64 seen = local_changes_;
  platform::DispatchGlobalAsync([self, after, seen] {
    std::optional<std::vector<SyncInfoIOS>> fresh =
        shell::QuSyncManager::sharedQuSyncManager()->querySyncInfo();
    // No value means the query failed, and the rows on screen stay as they are. An empty vector is
    // a real answer and leads to the empty view.
    if (!fresh) {
      QU_DLOG("falied to querySyncInfo");
    } else if (fresh->size() >= 2) {
      std::sort(fresh->begin(), fresh->end(), &QuSyncsViewController::sortComparator);
    }
    if (fresh) {
      // The main queue's step sees and changes the list while this task waits for it.
      (void)platform::DispatchMainSync([self, &fresh, seen] {
        if (self) self->applyLoaded(std::move(fresh), seen);
      });
    }
    // Queued after the list has been applied, and also after a failed query, so a spinner or
    // pull-to-refresh started for this load is ended either way.
    if (after) platform::DispatchMainAsync(after);
  });
}

void QuSyncsViewController::applyLoaded(std::optional<std::vector<SyncInfoIOS>> fresh,
                                        quint64 seen) {
  // A result that arrives while the table is hidden is dropped; viewWillAppear starts a new load
  // when the list returns.
  if (!fresh || !isViewLoaded() || !tableView()->isVisible()) return;
  // Read before a delete or a favourite made here: applied, it would bring back a deleted row
  // (or an old mark) until the next load. Ask again instead.
  if (seen != local_changes_) {
    // The new load takes the current count as its own, so the asking ends as soon as one load runs
    // without a local change in between. For example, a load begun at count 3 is discarded if a
    // delete made it 4, and the next one starts from 4.
    handleSyncChange();
    return;
  }
  if (!shouldUpdateTableView(*fresh)) return;
  // The diff has to come before updateDataSource, since it compares with the old syncdirs_. It
  // also moves rowSelectedForEidting to where the action row will be after the update.
  const Diff diff = checkDiffForFiles(*fresh);
  updateDataSource(*fresh, diff);
  if (fresh->empty()) {
    showEmptySync();
  } else {
    hideEmptySync();
  }
}

void QuSyncsViewController::handleSyncChange() { loadDataAsync({}, {}); }

void QuSyncsViewController::issueRefreshingOperation() {
  QPointer<QuSyncsViewController> self(this);
  // Runs whether or not the query succeeded; the control is asked first because it may have
  // stopped refreshing by then.
  loadDataAsync({}, [self] {
    if (self && self->refreshControl() != nullptr && self->refreshControl()->isRefreshing()) {
      self->refreshControl()->endRefreshing();
    }
  });
}

bool QuSyncsViewController::sortComparator(const SyncInfoIOS& a, const SyncInfoIOS& b) {
  // Plain literal comparison, no locale: the UTF-16 code units in order.
  return QString::compare(a.sync_name, b.sync_name, Qt::CaseSensitive) < 0;
}

// The first load counts as a change even when it is empty, and so does an empty result while the
// empty view is not up. The latter covers a delete of the last row here: the list is already
// empty, so old and new are equal, yet the empty view still has to appear. Otherwise the lists are
// compared position by position.
bool QuSyncsViewController::shouldUpdateTableView(const std::vector<SyncInfoIOS>& fresh) {
  bool change =
      !syncdirs_ || fresh.size() != syncdirs_->size() || (fresh.empty() && !isEmptyShown());
  if (!change) {
    for (size_t i = 0; i < fresh.size(); ++i) {
      if (!fresh[i].isEqual((*syncdirs_)[i])) {
        change = true;
        break;
      }
    }
  }
  if (change) QU_DLOG("Update table view due to sync changed");
  return change;
}

// Remove and reload rows are counted in the table as it was, insert rows in the table as it will
// be. Take A, B, C with the action row under B (rows A 0, B 1, action 2, C 3) and a result of B,
// changed C, D. A gives remove 0 and moves the action row to 1, C gives reload 3, and D gives
// insert 3. The new rows are B 0, action 1, C 2, D 3.
QuSyncsViewController::Diff QuSyncsViewController::checkDiffForFiles(
    const std::vector<SyncInfoIOS>& fresh) {
  Diff diff;
  const std::vector<SyncInfoIOS> old = syncdirs_.value_or(std::vector<SyncInfoIOS>{});
  // The first loop compares with this copy because its rows belong to the old table, while the
  // member already shifts with each removal above the open sync.
  const qint64 c = rowSelectedForEidting;
  for (size_t idx = 0; idx < old.size(); ++idx) {
    const qint64 i = static_cast<qint64>(idx);
    const int j = SyncsContain(fresh, old[idx]);
    if (j != -1) {
      if (fresh[j].isEqual(old[idx])) continue;
      if (c == 0 || i < c - 1) {
        diff.reload << Row(i);
      } else if (i == c - 1) {
        // The action row shows the same sync's favourite mark and device button, so it is reloaded
        // together with the sync's own row.
        diff.reload << Row(c - 1) << Row(c);
      } else {
        diff.reload << Row(i + 1);
      }
    } else if (c == 0) {
      diff.remove << Row(i);
    } else if (i < c - 1) {
      diff.remove << Row(i);
      --rowSelectedForEidting;
    } else if (i == c - 1) {
      // The open sync itself is gone: its action row goes with it, and the 0 makes the insert loop
      // below count rows without one.
      diff.remove << Row(c - 1) << Row(c);
      rowSelectedForEidting = 0;
    } else {
      diff.remove << Row(i + 1);
    }
  }
  for (size_t idx = 0; idx < fresh.size(); ++idx) {
    const qint64 i = static_cast<qint64>(idx);
    if (SyncsContain(old, fresh[idx]) != -1) continue;
    // Read afresh for each new sync, because an insert above the open sync pushes the action row
    // down. With the action row at 1, a new sync at index 0 is inserted at row 0 and the action
    // row becomes 2; one at index 1 would go to row 2, past the action row.
    const qint64 e = rowSelectedForEidting;
    if (e == 0) {
      diff.insert << Row(i);
    } else if (e - 1 < i) {
      diff.insert << Row(i + 1);
    } else {
      diff.insert << Row(i);
      ++rowSelectedForEidting;
    }
  }
  return diff;
}

void QuSyncsViewController::updateDataSource(const std::vector<SyncInfoIOS>& fresh,
                                             const Diff& diff) {
  const bool was_absent = !syncdirs_.has_value();
  syncdirs_ = fresh;
  platform::TableView* table = tableView();
  // Before the first load there were no rows to animate from, so the table is simply filled and
  // the diff is not used.
  if (was_absent) {
    table->reloadData();
    return;
  }
  // The diff must account for the whole change in the row count: 3 syncs and an action row make 4
  // rows, and one removal with one insertion leaves 4, which is what the row count callback
  // reports from the new list.
  table->beginUpdates();
  table->deleteRowsAtIndexPaths(diff.remove, RowAnimation::kFade);
  table->reloadRowsAtIndexPaths(diff.reload, RowAnimation::kFade);
  table->insertRowsAtIndexPaths(diff.insert, RowAnimation::kFade);
  table->endUpdates();
}

// Reads the state from the widget tree instead of a flag: the empty view counts as shown when its
// parent is the table's present background. The const_cast is there only to reach tableView() from
// a const method.
bool QuSyncsViewController::isEmptyShown() const {
  if (!emptyView_ || !isViewLoaded()) return false;
  QWidget* background = const_cast<QuSyncsViewController*>(this)->tableView()->backgroundView();
  return background != nullptr && emptyView_->parentWidget() == background;
}

void QuSyncsViewController::showEmptySync() {
  if (isEmptyShown()) return;
  platform::TableView* table = tableView();
  table->setSeparatorStyle(platform::SeparatorStyle::kNone);
  if (emptyView_) {
    // The table deletes a background view it lets go, so the empty view sits in a holder of its
    // own and survives the empty state's end.
    auto* holder = new QWidget;
    holder->setObjectName(QStringLiteral("emptyHolder"));
    auto* layout = new QVBoxLayout(holder);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(emptyView_);
    table->setBackgroundView(holder);
    // Needed from the second time on: hideEmptySync hid the view explicitly, and a widget hidden
    // that way does not reappear with its new parent.
    emptyView_->show();
  }
  table->reloadData();
}

void QuSyncsViewController::hideEmptySync() {
  if (!isEmptyShown()) return;
  platform::TableView* table = tableView();
  table->setSeparatorStyle(platform::SeparatorStyle::kSingleLine);
  emptyView_->stopAllAnimations();
  emptyView_->hide();
  // The empty view leaves its holder before the table lets the holder go; the other way round it
  // would be deleted with it, and the next empty list would have nothing to show.
  emptyView_->setParent(nullptr);
  table->setBackgroundView(nullptr);
  if (auto* view = qobject_cast<QuNaviationTitleview*>(title_view_.data())) {
    if (navigationController() != nullptr && navigationController()->tabBarItem() != nullptr) {
      view->setTitle(navigationController()->tabBarItem()->title());
    }
  }
  table->reloadData();
}

// ---- Rows ----

int QuSyncsViewController::tableViewNumberOfRowsInSection(platform::TableView*, int) {
  if (!syncdirs_) return 0;
  return static_cast<int>(syncdirs_->size()) + (rowSelectedForEidting > 0 ? 1 : 0);
}

// Turns a table row into a list index, with -1 for the action row. With the action row at 2, row 1
// gives 1, row 2 gives -1 and row 3 gives 2. Rows above the action row need no change, so a sync
// whose action row is e sits at both row and index e - 1.
int QuSyncsViewController::dataIndexForRow(int row) const {
  if (rowSelectedForEidting > 0) {
    if (row == rowSelectedForEidting) return -1;
    if (row > rowSelectedForEidting) return row - 1;
  }
  return row;
}

platform::TableViewCell* QuSyncsViewController::tableViewCellForRowAtIndexPath(
    platform::TableView* table, const IndexPath& ip) {
  // Tested first, because the action row has no list index of its own and uses another kind of
  // cell.
  if (rowSelectedForEidting > 0 && ip.row == rowSelectedForEidting) return getEditCell();
  const int index = dataIndexForRow(ip.row);
  auto* cell = static_cast<SyncCell*>(table->dequeueReusableCellWithIdentifier("SyncCell"));
  if (cell == nullptr || !syncdirs_ || index < 0 || index >= static_cast<int>(syncdirs_->size())) {
    return cell;
  }
  setupCellForSync(cell, index, (*syncdirs_)[index]);
  return cell;
}

// Fills a cell that may have shown another sync before, so mark, status, colour, icon and inset
// are set on each pass. The status takes the first case that applies: the permission message, then
// the local folder's error, then the device count.
void QuSyncsViewController::setupCellForSync(SyncCell* cell, int data_index,
                                             const SyncInfoIOS& sync) {
  platform::SetElidedPlainText(cell->syncname, sync.sync_name);
  cell->favorMark->setVisible(sync.isFavourite);
  // The status ends in "…" where the row is too narrow for it (a phone's 320 px).
  if (sync.sync_perm == 4) {
    platform::SetElidedPlainText(cell->devcnt,
                                 QStringLiteral("与创建者同步口令不一致，暂时不可用"));
    cell->devcnt->setStyleSheet(QStringLiteral("color: red"));
  } else if (sync.local_folder.code != 0) {
    // Neither empty nor in step: the folder, or a folder inside it, cannot sync, and the row says
    // which and why.
    platform::SetElidedPlainText(cell->devcnt, sync.local_folder.words());
    cell->devcnt->setStyleSheet(sync.local_folder.code == ERR_TREE_AWAITING_COPY
                                    ? QStringLiteral("color: darkorange")
                                    : QStringLiteral("color: red"));
  } else {
    // One is taken off the count, and the max keeps a count of 0 from showing as -1: 3 devices
    // read as 2, while 1 and 0 both read as 0.
    const int n = std::max(0, sync.deviceCount() - 1);
    platform::SetElidedPlainText(cell->devcnt, QStringLiteral("%1个在线设备").arg(n));
    cell->devcnt->setStyleSheet(QStringLiteral("color: gray"));
  }
  cell->layoutLabels();
  // A cell is recycled for other rows, so its button is connected once; a connection per pass
  // would run the handler several times for one click. The handler is given the button and not the
  // row, which is looked up when the click comes.
  if (!cell->isReused) {
    cell->isReused = true;
    QToolButton* button = cell->favor;
    QObject::connect(button, &QToolButton::clicked, this,
                     [this, button] { editButtonPressedInCell(button); });
  }
  const bool open = rowSelectedForEidting == data_index + 1;
  cell->favor->setIcon(QIcon(open ? uparrow : downarrow));
  if (open) {
    clearSeperatorInsetForCell(cell);
  } else {
    restoreSeperatorInsetForCell(cell);
  }
}

void QuSyncsViewController::clearSeperatorInsetForCell(platform::TableViewCell* cell) {
  if (cell == nullptr) return;
  // Halves of an odd width rounded up, so that together they leave no pixel.
  const int half = (platform::Device::ScreenSize().width() + 1) / 2;
  cell->setSeparatorInset(QMargins(half, 0, half, 0));
}

void QuSyncsViewController::restoreSeperatorInsetForCell(platform::TableViewCell* cell) {
  if (cell != nullptr) cell->setSeparatorInset(QMargins(15, 0, 0, 0));
}

void QuSyncsViewController::editButtonPressedInCell(QToolButton* button) {
  auto* cell = EnclosingCell<platform::TableViewCell>(button);
  if (cell == nullptr) return;
  const std::optional<IndexPath> ip = tableView()->indexPathForCell(cell);
  if (!ip) return;
  // While an action row is open, a press on any sync's arrow only closes it; opening another takes
  // a second press.
  if (rowSelectedForEidting > 0) {
    hideEditCell();
    return;
  }
  QPointer<QuSyncsViewController> self(this);
  QPointer<QToolButton> pressed(button);
  QPointer<platform::TableViewCell> pressed_cell(cell);
  const int row = ip->row;
  platform::DispatchMainAsync([self, pressed, pressed_cell, row] {
    // Checked again because two presses may both have been queued before the first one opened its
    // row; the second then does nothing.
    if (!self || self->rowSelectedForEidting > 0) return;
    if (pressed) pressed->setIcon(QIcon(self->uparrow));
    self->clearSeperatorInsetForCell(pressed_cell);
    // Set before the insert, since the row count callback adds the action row only when this is
    // above 0. No action row was open, so the pressed row is also the list index and the new row
    // comes right below it.
    self->rowSelectedForEidting = row + 1;
    platform::TableView* table = self->tableView();
    table->beginUpdates();
    table->insertRowsAtIndexPaths({Row(row + 1)}, RowAnimation::kFade);
    table->endUpdates();
    self->scrollToThisIndexIfNecessary(Row(row + 1));
  });
}

// True for a row at or below the second-lowest visible one. With rows 3 to 9 visible the limit is
// 8, so 8 and 9 pass, and so does a row 10 still below the edge. With fewer than two visible rows
// the limit is -1 and row 5, say, passes.
bool QuSyncsViewController::isIndexpathWithinTopTwoAmong(const IndexPath& ip,
                                                         const QList<IndexPath>& visible) const {
  QList<int> rows;
  for (const IndexPath& v : visible) rows << v.row;
  std::sort(rows.begin(), rows.end());
  const int second_largest = rows.size() < 2 ? -1 : rows[rows.size() - 2];
  return ip.row >= second_largest;
}

void QuSyncsViewController::scrollToThisIndexIfNecessary(const IndexPath& ip) {
  platform::TableView* table = tableView();
  if (isIndexpathWithinTopTwoAmong(ip, table->indexPathsForVisibleRows())) {
    table->scrollToRowAtIndexPath(ip, platform::ScrollPosition::kBottom, true);
  }
}

// Scrolls only when the sync row above the action row is the topmost visible row. The scroll waits
// for the main queue because getEditCell calls this while the table is still asking for that cell,
// and the row is compared again in case the action row has closed or moved by then.
void QuSyncsViewController::isNearLastVisibleCell(const IndexPath& edit_row) {
  const QList<IndexPath> visible = tableView()->indexPathsForVisibleRows();
  if (visible.isEmpty()) return;
  int topmost = visible.first().row;
  for (const IndexPath& v : visible) topmost = std::min(topmost, v.row);
  if (edit_row.row - 1 != topmost) return;
  QPointer<QuSyncsViewController> self(this);
  platform::DispatchMainAsync([self, edit_row] {
    if (self && self->rowSelectedForEidting == edit_row.row) {
      self->tableView()->scrollToRowAtIndexPath(edit_row, platform::ScrollPosition::kBottom, true);
    }
  });
}

// Resets the sync row's inset and arrow directly, since the batch below deletes only the action
// row and does not rebuild the one above it. That cell may be missing, hence the test. The old row
// is kept in e because the member has to be 0 before the table counts its rows.
void QuSyncsViewController::hideEditCell() {
  if (rowSelectedForEidting <= 0) return;
  const qint64 e = rowSelectedForEidting;
  platform::TableView* table = tableView();
  if (auto* cell = qobject_cast<SyncCell*>(table->cellForRowAtIndexPath(Row(e - 1)))) {
    restoreSeperatorInsetForCell(cell);
    cell->favor->setIcon(QIcon(downarrow));
  }
  rowSelectedForEidting = 0;
  table->beginUpdates();
  table->deleteRowsAtIndexPaths({Row(e)}, RowAnimation::kFade);
  table->endUpdates();
}

// Closes the action row as hideEditCell does, but also reloads the sync's row instead of adjusting
// its icon, and may be called from another thread, in which case it queues itself on the main one.
void QuSyncsViewController::reloadUI() {
  if (!platform::IsMainThread()) {
    QPointer<QuSyncsViewController> self(this);
    platform::DispatchMainAsync([self] {
      if (self) self->reloadUI();
    });
    return;
  }
  if (rowSelectedForEidting <= 0) return;
  const qint64 e = rowSelectedForEidting;
  rowSelectedForEidting = 0;
  platform::TableView* table = tableView();
  table->beginUpdates();
  restoreSeperatorInsetForCell(table->cellForRowAtIndexPath(Row(e - 1)));
  table->deleteRowsAtIndexPaths({Row(e)}, RowAnimation::kFade);
  table->reloadRowsAtIndexPaths({Row(e - 1)}, RowAnimation::kFade);
  table->endUpdates();
}

void QuSyncsViewController::reloadEditCell() {
  if (rowSelectedForEidting <= 0) return;
  const qint64 e = rowSelectedForEidting;
  platform::TableView* table = tableView();
  table->beginUpdates();
  // Both rows are rebuilt because both carry insets computed from the screen's width. The row
  // count stays the same, so rowSelectedForEidting is left alone.
  table->reloadRowsAtIndexPaths({Row(e - 1), Row(e)}, RowAnimation::kFade);
  table->endUpdates();
}

EditCell* QuSyncsViewController::getEditCell() {
  auto* cell = static_cast<EditCell*>(tableView()->dequeueReusableCellWithIdentifier("EditCell"));
  if (cell == nullptr || !syncdirs_) return cell;
  const qint64 index = rowSelectedForEidting - 1;
  if (index < 0 || index >= static_cast<qint64>(syncdirs_->size())) return cell;
  const SyncInfoIOS& sync = (*syncdirs_)[index];
  cell->favor->setIcon(QIcon(sync.isFavourite ? favored_ : unfavored_));
  cell->favorLabel->setText(sync.isFavourite ? QStringLiteral("取消收藏") : QStringLiteral("收藏"));
  QIcon devices(devListIcon_);
  devices.addPixmap(devListIconHightlight_, QIcon::Active);
  cell->devlist->setIcon(devices);
  // With a single tree there is no other device to list, so the button is disabled and its label
  // greyed; both are set each time because the cell is reused.
  const bool one_tree = sync.trees.size() == 1;
  cell->devlist->setEnabled(!one_tree);
  cell->deviceListLabel->setStyleSheet(one_tree ? QStringLiteral("color: lightgray")
                                                : QStringLiteral("color: black"));
  // The property marks a reused cell whose buttons are already connected. The favourite and delete
  // handlers take their sync from rowSelectedForEidting at the moment of the click, so they follow
  // the action row wherever it has moved.
  if (!cell->property("qvWired").toBool()) {
    cell->setProperty("qvWired", true);
    QToolButton* devlist = cell->devlist;
    QObject::connect(cell->favor, &QToolButton::clicked, this, [this] { toggleFavor(); });
    QObject::connect(devlist, &QToolButton::clicked, this,
                     [this, devlist] { showDevices(devlist); });
    QObject::connect(cell->del, &QToolButton::clicked, this, [this] { deleteSync(); });
  }
  isNearLastVisibleCell(Row(rowSelectedForEidting));
  clearSeperatorInsetForCell(cell);
  return cell;
}

// Returns the sync's cell above the action row, not the action row's own cell.
platform::TableViewCell* QuSyncsViewController::cellBeingEdited() {
  if (rowSelectedForEidting <= 0) return nullptr;
  return tableView()->cellForRowAtIndexPath(Row(rowSelectedForEidting - 1));
}

// A tap on the action row only clears the highlight, a tap elsewhere while it is open only closes
// it, and with none open the tap opens the sync's folder browser.
void QuSyncsViewController::tableViewDidSelectRowAtIndexPath(platform::TableView* table,
                                                             const IndexPath& ip) {
  table->deselectRowAtIndexPathAnimated(ip, true);
  if (rowSelectedForEidting > 0 && ip.row == rowSelectedForEidting) {
    if (auto* cell = table->cellForRowAtIndexPath(ip)) cell->setSelectedAnimated(false, false);
    return;
  }
  if (rowSelectedForEidting > 0) {
    table->deselectRowAtIndexPathAnimated(ip, false);
    hideEditCell();
    return;
  }
  const int index = dataIndexForRow(ip.row);
  if (!syncdirs_ || index < 0 || index >= static_cast<int>(syncdirs_->size())) return;
  // Taken as a copy, so that the local tree found in it below does not point into a list that a
  // load may replace.
  const SyncInfoIOS sync = (*syncdirs_)[index];
  selected_sync_id_ = sync.sync_id;
  const TreeInfoIOS* local = LocalTreeFromList(sync.trees);
  if (navigationController() == nullptr) return;
  QuDirectoryBrowserViewController* browser = QuDirectoryBrowserViewController::getVcForSync(
      sync, local != nullptr ? *local : TreeInfoIOS(), QStringLiteral("/"), nullptr);
  if (browser == nullptr) return;
  browser->onWillDisappear = onReAppear_;
  setBackButton(QStringLiteral("返回"));
  navigationController()->pushViewControllerAnimated(browser, true);
}

bool QuSyncsViewController::tableViewCanEditRowAtIndexPath(platform::TableView*,
                                                           const IndexPath& ip) {
  return !(rowSelectedForEidting > 0 && ip.row == rowSelectedForEidting);
}

void QuSyncsViewController::setBackButton(const QString& title) {
  navigationItem()->setBackBarButtonItem(new platform::BarButtonItem(title));
}

// ---- Actions ----

void QuSyncsViewController::toggleFavor() {
  if (rowSelectedForEidting <= 0) return;
  // The sync's row lies above the action row, so its table row can serve as the list index that
  // toggleFavouriteAt expects.
  toggleFavouriteAt(Row(rowSelectedForEidting - 1), false);
}

// Asks the kernel first and flips the mark in the list only when it answers 0, so a failed call
// leaves the row as it was. Without a local tree the call is made with tree id -1.
void QuSyncsViewController::toggleFavouriteAt(const IndexPath& ip, bool batch_mode) {
  if (!syncdirs_ || ip.row < 0 || ip.row >= static_cast<int>(syncdirs_->size())) return;
  SyncInfoIOS& sync = (*syncdirs_)[ip.row];
  const TreeInfoIOS* tree = LocalTreeFromList(sync.trees);
  const int tree_id = tree != nullptr ? tree->tree_id : -1;
  shell::QuKernel* kernel = shell::QuKernel::singleInstance();
  int rc;
  if (sync.isFavourite) {
    platform::Analytics::Instance().Event(QStringLiteral("event_remove_favorite"));
    rc = kernel->DelFavorite(tree_id, "/");
    if (rc == 0) {
      sync.isFavourite = false;
    } else {
      QU_UI_LOG("DelFavorate result: %s", {quorvel_strerror(static_cast<err_t>(rc))});
    }
  } else {
    platform::Analytics::Instance().Event(QStringLiteral("event_add_favorite"));
    rc = kernel->AddFavorite(tree_id, "/");
    if (rc == 0) {
      sync.isFavourite = true;
    } else {
      QU_UI_LOG("AddFavorite result: %s", {quorvel_strerror(static_cast<err_t>(rc))});
    }
  }
  // A query that was already running may still carry the old mark; the higher count makes
  // applyLoaded discard it.
  if (rc == 0) ++local_changes_;
  if (rc != 0 || batch_mode) return;
  QPointer<QuSyncsViewController> self(this);
  // The sync's row is reloaded with its new mark and then the action row is closed. Row ip lies
  // above the action row, so closing does not change its number.
  platform::DispatchMainAsync([self, ip] {
    if (!self || self->isEditing()) return;
    platform::TableView* table = self->tableView();
    table->beginUpdates();
    table->reloadRowsAtIndexPaths({ip}, RowAnimation::kFade);
    table->endUpdates();
    self->hideEditCell();
  });
}

// Only asks; the deletion happens in alertViewDidDismissWithButtonIndex when a button other than
// cancel was pressed.
void QuSyncsViewController::deleteSync() {
  auto* alert =
      new platform::AlertView(QStringLiteral("删除提醒"), QStringLiteral("是否确定删除同步文件"),
                              this, QStringLiteral("取消"), {QStringLiteral("确定")});
  alert->show();
}

void QuSyncsViewController::alertViewDidDismissWithButtonIndex(platform::AlertView* alert,
                                                               int index) {
  if (index != alert->cancelButtonIndex()) handleDestroyTree();
}

void QuSyncsViewController::handleDestroyTree() {
  platform::Analytics::Instance().Event(QStringLiteral("event_remove_sync"));
  const qint64 e = rowSelectedForEidting;
  // The unsigned cast rejects a closed action row too: 0 - 1 becomes a huge number, beyond any
  // list size. That happens when a load removes the sync while the alert is still up.
  if (!syncdirs_ || static_cast<quint64>(e - 1) >= syncdirs_->size()) return;
  const SyncInfoIOS sync = (*syncdirs_)[e - 1];
  // Counted along with the erase, so that a query begun earlier cannot bring the deleted row back.
  ++local_changes_;
  syncdirs_->erase(syncdirs_->begin() + (e - 1));
  rowSelectedForEidting = 0;
  platform::TableView* table = tableView();
  table->beginUpdates();
  restoreSeperatorInsetForCell(table->cellForRowAtIndexPath(Row(e - 1)));
  table->deleteRowsAtIndexPaths({Row(e), Row(e - 1)}, RowAnimation::kFade);
  table->endUpdates();
  // The row is gone from the screen before the kernel is asked. A failure is only logged, and the
  // sync shows again if a later query still reports it. The copy taken above supplies the id,
  // since the list entry has been erased.
  if (shell::QuKernel::singleInstance()->DestroySync(sync.sync_id) != 0) {
    QU_UI_LOG("destroysync error");
  }
}

// Finds the action row through its cell; the sync is the row above it, so action row 3 belongs to
// index 2. Row 0 is refused because nothing lies above it.
void QuSyncsViewController::showDevices(QToolButton* button) {
  auto* cell = EnclosingCell<EditCell>(button);
  if (cell == nullptr || !syncdirs_) return;
  const std::optional<IndexPath> ip = tableView()->indexPathForCell(cell);
  if (!ip || ip->row < 1 || ip->row - 1 >= static_cast<int>(syncdirs_->size())) return;
  auto* devices =
      qobject_cast<DeviceListTableViewController*>(platform::Storyboard::instantiateViewController(
          QStringLiteral("Sync"), QStringLiteral("DeviceListTableViewController")));
  if (devices == nullptr) return;
  devices->setSync((*syncdirs_)[ip->row - 1]);
  setBackButton(QStringLiteral("返回"));
  // Without a navigation controller there is no stack to push on, so the device list is presented
  // over this screen.
  if (navigationController() != nullptr) {
    navigationController()->pushViewControllerAnimated(devices, true);
  } else {
    presentViewControllerAnimatedCompletion(devices, true);
  }
  platform::Analytics::Instance().Event(QStringLiteral("event_show_devicelist"));
}

void QuSyncsViewController::qrScanSync() {
  setBackButton(QString());
  performSegueWithIdentifierSender(kScanSegue, this);
}

void QuSyncsViewController::shareSyncdir() { performSegueWithIdentifierSender(kScanSegue, this); }

void QuSyncsViewController::prepareForSegueSender(platform::StoryboardSegue& segue, QObject*) {
  // Only the scan screen is prepared: it gets its prompt and this controller as the receiver of
  // its answer.
  if (segue.identifier == kScanSegue) {
    if (auto* scanner = qobject_cast<ScanSyncViewController*>(segue.destination)) {
      scanner->setPromptTitleForQr(
          QStringLiteral("请在电脑上选择：我的同步目录>共享>手机，然后扫描二维码"));
      scanner->setAnswerTo(this);
    }
  }
  // "ShareSyncdir": the share screen gets nothing; what it should encode is not settled.
}

void QuSyncsViewController::qrScannerFinishedWithData(const QString&) {
  QU_DLOG("qrScannerFinishedWithData:");
}

void QuSyncsViewController::actionSheetWillDismissWithButtonIndex(platform::ActionSheet*,
                                                                  int index) {
  if (index != 0) return;
  const std::optional<IndexPath> selected = tableView()->indexPathForSelectedRow();
  // The action row is not a sync and cannot be shared, so a selection there ends the request; with
  // no selection at all the segue runs with a null sender.
  if (selected && rowSelectedForEidting > 0 && selected->row == rowSelectedForEidting) return;
  QObject* sender = selected ? tableView()->cellForRowAtIndexPath(*selected) : nullptr;
  performSegueWithIdentifierSender(kShareSegue, sender);
}

// Matches the text anywhere in the name, ignoring case, and returns copies that stay valid when a
// load replaces the list.
QList<SyncInfoIOS> QuSyncsViewController::filterContentForSearchText(const QString& text,
                                                                     const QString&) const {
  QList<SyncInfoIOS> found;
  if (!syncdirs_) return found;
  for (const SyncInfoIOS& sync : *syncdirs_) {
    if (sync.sync_name.contains(text, Qt::CaseInsensitive)) found << sync;
  }
  return found;
}

// ---- Restoration ----

void QuSyncsViewController::encodeRestorableStateWithCoder(platform::Coder& coder) const {
  coder.EncodeInteger(rowSelectedForEidting, kEditingIndexKey);
  // The pointers refer straight into syncdirs_, which must not change until EncodeCodingList has
  // returned.
  std::vector<const platform::Coding*> objects;
  if (syncdirs_) {
    for (const SyncInfoIOS& sync : *syncdirs_) objects.push_back(&sync);
  }
  coder.EncodeCodingList(objects, kSyncsKey);
  QuDirHierTableViewController::encodeRestorableStateWithCoder(coder);
}

void QuSyncsViewController::decodeRestorableStateWithCoder(const platform::Coder& coder) {
  // State comes back into a loaded screen, whose set-up would otherwise close the action row.
  view();
  QuDirHierTableViewController::decodeRestorableStateWithCoder(coder);
  rowSelectedForEidting = coder.DecodeIntegerForKey(kEditingIndexKey);
  std::vector<SyncInfoIOS> restored;
  for (const platform::Coder& one : coder.DecodeCoderList(kSyncsKey)) {
    SyncInfoIOS sync;
    sync.InitWithCoder(one);
    restored.push_back(std::move(sync));
  }
  // An open row must belong to a restored sync: with 3 syncs, 1 to 3 are kept, 3 being the action
  // row under the last one, while 4 or a negative number closes it.
  if (restored.empty() || rowSelectedForEidting < 0 ||
      rowSelectedForEidting > static_cast<qint64>(restored.size())) {
    rowSelectedForEidting = 0;
  }
  // Only the first local tree of each sync gets its root refreshed, the same one that
  // LocalTreeFromList would pick when the sync is opened.
  for (SyncInfoIOS& sync : restored) {
    for (TreeInfoIOS& tree : sync.trees) {
      if (tree.is_local) {
        shell::QuSyncManager::sharedQuSyncManager()->updateTreeRoot(tree, sync);
        break;
      }
    }
  }
  // An archive without the key leaves the present list alone; one that has it replaces the list
  // even when it holds no syncs.
  if (coder.ContainsValueForKey(kSyncsKey)) syncdirs_ = std::move(restored);
  if (isViewLoaded()) tableView()->reloadData();
}

}  // namespace qv::screens
