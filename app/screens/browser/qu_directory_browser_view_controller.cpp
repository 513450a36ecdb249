/*
 * Shows one folder of a sync as a table of entries and keeps it in step with the core. A listing
 * pass copies the screen's state, reads and sorts the entries and makes thumbnails on a background
 * queue, then comes back to the main thread to apply the difference to the rows shown. Toggling a
 * favourite raises a counter, and a pass that began before the toggle lists again instead of
 * undoing the mark. Passes hold the screen weakly and the thumbnail cache by shared pointer, so
 * they may outlive the screen. Taps push a deeper folder or a preview.
 */
#include "app/screens/browser/qu_directory_browser_view_controller.h"

#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <string>
#include <string_view>

#include "app/platform/analytics.h"
#include "app/platform/bar_items.h"
#include "app/platform/coder.h"
#include "app/platform/dispatch.h"
#include "app/platform/lifecycle.h"
#include "app/platform/navigation_controller.h"
#include "app/platform/notification_center.h"
#include "app/platform/refresh_control.h"
#include "app/platform/restoration_archive.h"
#include "app/platform/storyboard.h"
#include "app/platform/toast.h"
#include "app/platform/window.h"
#include "app/screens/backup/qu_local_album_choose_vc.h"
#include "app/screens/browser/browse_cell.h"
#include "app/screens/browser/thumbnail_cache.h"
#include "app/screens/preview/qu_ql_preview_controller.h"
#include "app/screens/preview/qu_ql_preview_download_controller.h"
#include "app/shell/image_with_type.h"
#include "app/shell/platform_log.h"
#include "app/shell/qu_debug_utils.h"
#include "app/shell/qu_kernel.h"
#include "app/shell/qu_kernel_event_listener.h"
#include "app/shell/qu_sync_manager.h"
#include "core/foundation/base/errors.h"

namespace qv::screens {

using platform::NotificationCenter;
using shell::FileMetaIOS;
using shell::LocalFolderState;
using shell::QuKernel;
using shell::QuSyncManager;
using shell::SyncInfoIOS;
using shell::TreeInfoIOS;

namespace {

// These strings key the saved state: encodeRestorableStateWithCoder writes under them and
// decodeRestorableStateWithCoder reads them back, so a changed value leaves state that was already
// saved unread.
const QString kKeySync = QStringLiteral("kPreservationArchiveKeySync");
const QString kKeyTree = QStringLiteral("kPreservationArchiveKeyTree");
const QString kKeyRoot = QStringLiteral("kPreservationArchiveKeyRoot");
const QString kKeyFilemetas = QStringLiteral("kPreservationArchiveKeyFilemetas");
const QString kFavouriteToast = QStringLiteral("请先取消收藏父目录！");

// A regular file that is really there, not reached through a final link.
bool IsLocalFile(const QString& path) {
  // An empty path is how the tree's path joins refuse an entry, so it counts as no file. The link
  // test is needed beside isFile(), which follows a link and would accept one that points to a
  // regular file.
  if (path.isEmpty()) return false;
  const QFileInfo info(path);
  return !info.isSymLink() && info.isFile();
}

// sortComparator's order as one key per entry, so that sorting a listing folds each path once
// instead of twice per comparison: folders first, then the path's UTF-16 units folded as
// QString's case-insensitive comparison folds them, where a low surrogate after a high one
// stands for the folded code point of the pair. Keys compare as sortComparator does.
void AppendSortKey(const FileMetaIOS& entry, std::u32string& keys) {
  // The leading 0 or 1 outranks the path: folder "/b" gives 0,'/','b' and file "/a" gives
  // 1,'/','a', so the folder sorts first although its path is the later one.
  keys.push_back(entry.type == 1 ? 0 : 1);
  char32_t last = 0;
  for (QChar c : entry.path) {
    const char32_t unit = c.unicode();
    char32_t code = unit;
    if (QChar::isLowSurrogate(unit) && QChar::isHighSurrogate(last)) {
      code = QChar::surrogateToUcs4(static_cast<char16_t>(last), static_cast<char16_t>(unit));
    }
    last = unit;
    // One value goes in per UTF-16 unit, pairs included: the high surrogate is pushed as it is,
    // and the low one as the folded code point. An entry's key is therefore path.size() + 1 long,
    // the size sortForDisplay reserves.
    keys.push_back(QChar::toCaseFolded(code));
  }
}

}  // namespace

// The cache, its mutex and the low-memory flag live in shared_, which background passes hold too,
// so a pass still running when the screen is deleted has valid state to work on.
QuDirectoryBrowserViewController::QuDirectoryBrowserViewController(QObject* parent)
    : QuDirHierTableViewController(parent), shared_(std::make_shared<Shared>()) {
  setRestorationIdentifier(kIdentifier);
}

QuDirectoryBrowserViewController::~QuDirectoryBrowserViewController() = default;

void QuDirectoryBrowserViewController::registerScenes() {
  platform::Storyboard::registerScene(kStoryboard, kIdentifier,
                                      [] { return new QuDirectoryBrowserViewController; });
  platform::RestorationArchive::RegisterRestorationClass(
      kIdentifier, [](const QStringList& path, const platform::Coder& coder) {
        return viewControllerWithRestorationIdentifierPath(path, coder);
      });
}

// Makes the screen for one folder of a tree. If the storyboard has no such scene yet, the scenes
// are registered and it is asked once more; a result of another type is deleted and a plain
// controller takes its place, so the caller gets a non-null screen that it must push or delete.
// The parent's onWillDisappear is handed down, so deeper screens report to the same handler.
QuDirectoryBrowserViewController* QuDirectoryBrowserViewController::getVcForSync(
    const SyncInfoIOS& sync, const TreeInfoIOS& tree, const QString& relative_path,
    QuDirectoryBrowserViewController* super_vc) {
  platform::ViewController* made =
      platform::Storyboard::instantiateViewController(kStoryboard, kIdentifier);
  if (made == nullptr) {
    registerScenes();
    made = platform::Storyboard::instantiateViewController(kStoryboard, kIdentifier);
  }
  auto* vc = qobject_cast<QuDirectoryBrowserViewController*>(made);
  if (vc == nullptr) {
    delete made;
    vc = new QuDirectoryBrowserViewController;
  }
  vc->sync = sync;
  vc->tree = tree;
  vc->root = relative_path;
  vc->onWillDisappear = super_vc != nullptr ? super_vc->onWillDisappear : nullptr;
  return vc;
}

// Recreates an empty screen during state restoration. Path and coder are ignored here: sync, tree,
// root and the rows are filled in by decodeRestorableStateWithCoder.
QuDirectoryBrowserViewController*
QuDirectoryBrowserViewController::viewControllerWithRestorationIdentifierPath(
    const QStringList&, const platform::Coder&) {
  platform::ViewController* made =
      platform::Storyboard::instantiateViewController(kStoryboard, kIdentifier);
  auto* vc = qobject_cast<QuDirectoryBrowserViewController*>(made);
  if (vc == nullptr) {
    delete made;
    vc = new QuDirectoryBrowserViewController;
  }
  vc->setRestorationIdentifier(kIdentifier);
  return vc;
}

// Returns a counted reference taken under the lock, because a listing pass may drop the shared one
// at any moment after a memory warning. Hold the result for as long as the raw cache pointer is in
// use. It is null before viewDidLoad and after the cache was dropped.
std::shared_ptr<ThumbnailCache> QuDirectoryBrowserViewController::thumbNailCache() const {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  return shared_->cache;
}

bool QuDirectoryBrowserViewController::lowMemoryWarned() const {
  return shared_->low_memory.load();
}

// Builds what the screen needs once: cell factory, refresh control, thumbnail cache, empty view
// and toolbar items. No listing starts here; the first one comes with viewWillAppear.
void QuDirectoryBrowserViewController::viewDidLoad() {
  QuDirHierTableViewController::viewDidLoad();
  setRestorationIdentifier(kIdentifier);
  platform::TableView* table = tableView();
  table->registerCellFactory(BrowseCell::kReuseIdentifier, [] { return new BrowseCell; });
  table->setAllowsSelection(true);
  auto* refresh = new platform::RefreshControl;
  connect(refresh, &platform::RefreshControl::valueChanged, this,
          &QuDirectoryBrowserViewController::forceReload);
  setRefreshControl(refresh);
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->cache = std::make_shared<ThumbnailCache>();
  }
  emptyView = makeEmptyView();

  auto* upload = new platform::BarButtonItem(
      QStringLiteral("上传"), [this] { toolbarUploadButtonPressed(); }, this);
  upload->setObjectName(QStringLiteral("browserUpload"));
  auto* add = new platform::BarButtonItem(
      QStringLiteral("新建文件夹"), [this] { toolbarAddButtonPressed(); }, this);
  add->setObjectName(QStringLiteral("browserAdd"));
  auto* collect = new platform::BarButtonItem(
      QStringLiteral("收藏"), [this] { toolbarCollectButtonPressed(); }, this);
  collect->setObjectName(QStringLiteral("browserCollect"));
  setToolbarItems(QList<platform::BarButtonItem*>{upload, add, collect});

  // Covers the time until the screen first appears. startObservingForApplicationNotification
  // removes the observer of this name before it adds its own, so one event does not start two
  // listings.
  NotificationCenter::Default().AddObserver(
      this, shell::kNotificationKernelEventSyncModify,
      [this](const platform::Notification&) { handleSyncChangeKernelEvent(); });
}

// Starts a listing on each appearance, so a screen returned to catches up with changes made while
// it was covered. The callbacks hold the screen weakly, since it may be gone when they run, and
// check the window because the indicator belongs to it.
void QuDirectoryBrowserViewController::viewWillAppear(bool animated) {
  QuDirHierTableViewController::viewWillAppear(animated);
  QPointer<QuDirectoryBrowserViewController> self(this);
  doListSync(
      [self] {
        if (self && self->window()) self->window()->setNetworkActivityIndicatorVisible(true);
      },
      [self](bool) {
        platform::DispatchAfter(200, [self] {
          if (self && self->window()) self->window()->setNetworkActivityIndicatorVisible(false);
        });
      });
  startObservingForApplicationNotification();
  navigationItem()->setTitle(properNavigationTitle());
  setTitle(properNavigationTitle());
}

// Undoes what keeps a visible screen current: without the timer and the observers, a covered
// screen starts no further listings from them until viewWillAppear sets them up again.
void QuDirectoryBrowserViewController::viewWillDisappear(bool animated) {
  QuDirHierTableViewController::viewWillDisappear(animated);
  platform::Analytics::Instance().EndLogPageView(QStringLiteral("event_browse_sync"));
  removeTimer();
  stopObservingForApplicationNotification();
}

// The handler runs here, once the screen has gone, although its name speaks of the time before.
void QuDirectoryBrowserViewController::viewDidDisappear(bool animated) {
  QuDirHierTableViewController::viewDidDisappear(animated);
  if (onWillDisappear) onWillDisappear();
}

// Raises the flag and nothing else. The cache is dropped by the next listing pass, which checks
// the flag under the lock; from then on thumbNailCache() gives null and cells are set up without
// thumbnails.
void QuDirectoryBrowserViewController::didReceiveMemoryWarning() {
  QuDirHierTableViewController::didReceiveMemoryWarning();
  shared_->low_memory = true;
}

void QuDirectoryBrowserViewController::startObservingForApplicationNotification() {
  NotificationCenter& center = NotificationCenter::Default();
  // Clearing first makes the method repeatable: viewWillAppear may call it again without an
  // intervening stop, and an observer left in place would handle each event twice.
  stopObservingForApplicationNotification();
  center.AddObserver(this, platform::kApplicationDidEnterBackground,
                     [this](const platform::Notification&) { removeTimer(); });
  center.AddObserver(this, platform::kApplicationWillEnterForeground,
                     [this](const platform::Notification&) { addTimer(); });
  center.AddObserver(this, shell::kNotificationKernelEventSyncModify,
                     [this](const platform::Notification&) { handleSyncChangeKernelEvent(); });
}

void QuDirectoryBrowserViewController::stopObservingForApplicationNotification() {
  NotificationCenter& center = NotificationCenter::Default();
  center.RemoveObserver(this, platform::kApplicationDidEnterBackground);
  center.RemoveObserver(this, platform::kApplicationWillEnterForeground);
  center.RemoveObserver(this, shell::kNotificationKernelEventSyncModify);
}

// May be called with no timer running. The timer is stopped at once but deleted later, so that a
// call from within its own timeout does not destroy it while it is still emitting.
void QuDirectoryBrowserViewController::removeTimer() {
  if (reloadTimer != nullptr) {
    reloadTimer->stop();
    reloadTimer->deleteLater();
  }
  reloadTimer = nullptr;
}

// ---- Table ----

int QuDirectoryBrowserViewController::tableViewNumberOfRowsInSection(platform::TableView*, int) {
  // fileMetas has no value until a listing is applied or a saved state is decoded; until then the
  // table has no rows.
  return fileMetas ? static_cast<int>(fileMetas->size()) : 0;
}

platform::TableViewCell* QuDirectoryBrowserViewController::tableViewCellForRowAtIndexPath(
    platform::TableView* table, const IndexPath& ip) {
  auto* cell = qobject_cast<BrowseCell*>(
      table->dequeueReusableCellWithIdentifier(BrowseCell::kReuseIdentifier));
  if (cell == nullptr) {
    cell = new BrowseCell;
    cell->awakeFromNib();
  }
  if (fileMetas && ip.row >= 0 && ip.row < static_cast<int>(fileMetas->size())) {
    // The local shared pointer keeps the cache alive during setupWith, even if a background pass
    // drops the shared one meanwhile.
    std::shared_ptr<ThumbnailCache> thumbs = thumbNailCache();
    // Must come before setupWith, which chooses the tip under the name from the folder state set
    // here. The state is taken for this entry's path, as a folder inside the sync may be in a
    // state of its own.
    cell->setFolderState(folderState_.at((*fileMetas)[ip.row].path));
    cell->setupWith((*fileMetas)[ip.row], thumbs.get());
  }
  // Cells are reused for other rows. Connecting again on each reuse would add up, and one tap on
  // the star would then toggle the favourite several times.
  if (!cell->actionInstalled) {
    QPointer<QWidget> star(cell->favor);
    connect(cell->favor, &QToolButton::clicked, this, [this, star] {
      if (star) editButtonPressedInCell(star);
    });
    cell->actionInstalled = true;
  }
  return cell;
}

// Climbs from the star to the cell that holds it and asks the table for that cell's present row.
// The row can't be fixed when the action is installed, because the cell moves and is reused. A
// cell that is in no row any more is ignored.
void QuDirectoryBrowserViewController::editButtonPressedInCell(QWidget* sender) {
  for (QWidget* w = sender; w != nullptr; w = w->parentWidget()) {
    if (auto* cell = qobject_cast<platform::TableViewCell*>(w)) {
      std::optional<IndexPath> ip = tableView()->indexPathForCell(cell);
      if (ip) toggleCollect(*ip, false, {});
      return;
    }
  }
}

void QuDirectoryBrowserViewController::toggleCollect(const IndexPath& ip, bool batch_mode) {
  toggleCollect(ip, batch_mode, {});
}

// Toggles one row and shows the outcome: the row is redrawn on success, a toast explains a
// failure. In batch mode neither happens and complete is not called. Nor is it called when the
// toggle ends early, for a row out of range or an entry whose state the sync manager can't tell,
// so callers must not count on it.
void QuDirectoryBrowserViewController::toggleCollect(const IndexPath& ip, bool batch_mode,
                                                     std::function<void(bool)> complete) {
  QPointer<QuDirectoryBrowserViewController> self(this);
  toggleFavorateForIndexpath(ip, [self, ip, batch_mode, complete](bool success) {
    if (batch_mode) return;
    if (success) {
      platform::DispatchMainAsync([self, ip] {
        if (self) self->reloadRows({ip});
      });
    } else if (self) {
      platform::Toast::show(self->window(), kFavouriteToast);
    }
    if (complete) complete(success);
  });
}

// Asks the sync manager for the present state and has the core switch it. Without a known state
// (-1) it returns nothing and leaves now_favourite unset. Otherwise it returns the core's code,
// and now_favourite holds the state aimed at even if the call failed, so check the code first. It
// works on its arguments alone, which lets the toolbar action run it off the main thread.
std::optional<int> QuDirectoryBrowserViewController::toggleFavourite(const TreeInfoIOS& tree,
                                                                     const FileMetaIOS& entry,
                                                                     bool* now_favourite) {
  const int status = QuSyncManager::sharedQuSyncManager()->isFavorateFile(entry.path, tree);
  if (status == -1) return std::nullopt;
  QuKernel* kernel = QuKernel::singleInstance();
  // A named copy, because constData() points into it and has to stay valid through the core call
  // below.
  const QByteArray path = entry.path.toUtf8();
  int rc;
  if (status == 1) {
    platform::Analytics::Instance().Event(QStringLiteral("event_remove_favorite"));
    rc = kernel->DelFavorite(tree.tree_id, path.constData());
    if (rc != 0) {
      QU_UI_LOG("DelFavorate result: %s", {std::string(quorvel_strerror(static_cast<err_t>(rc)))});
    }
  } else {
    platform::Analytics::Instance().Event(QStringLiteral("event_add_favorite"));
    rc = kernel->AddFavorite(tree.tree_id, path.constData());
    if (rc != 0) {
      QU_UI_LOG("AddFavorite result: %s", {std::string(quorvel_strerror(static_cast<err_t>(rc)))});
    }
  }
  *now_favourite = status != 1;
  return rc;
}

// Toggles the entry of one row on the calling thread and updates its flag in fileMetas. The
// completion runs before this method returns, and is skipped when the row is out of range or the
// state is unknown.
void QuDirectoryBrowserViewController::toggleFavorateForIndexpath(
    const IndexPath& ip, std::function<void(bool)> completion) {
  if (!fileMetas || ip.row < 0 || ip.row >= static_cast<int>(fileMetas->size())) return;
  // A copy, not a reference: the core is called in between, and the row is compared with this path
  // again before its flag is changed.
  const FileMetaIOS entry = (*fileMetas)[ip.row];
  bool now_favourite = false;
  std::optional<int> rc = toggleFavourite(tree, entry, &now_favourite);
  if (!rc) return;
  // Marks listings already under way as outdated: doListSync remembered the earlier count and
  // lists again when the two differ.
  if (*rc == 0) ++local_changes_;
  if (*rc == 0 && fileMetas && ip.row < static_cast<int>(fileMetas->size()) &&
      (*fileMetas)[ip.row].path == entry.path) {
    (*fileMetas)[ip.row].isFavourited = now_favourite;
  }
  if (completion) completion(*rc == 0);
}

// Toggles the selected entries one after another in the background. Each is switched from its own
// state, so a mixed selection stays mixed: favourites lose the mark and the others gain it.
void QuDirectoryBrowserViewController::toolbarCollectButtonPressed() {
  // The selected entries are copied here, on the main thread, which alone replaces fileMetas.
  QList<QPair<IndexPath, FileMetaIOS>> chosen;
  for (const IndexPath& ip : tableView()->indexPathsForSelectedRows()) {
    if (fileMetas && ip.row >= 0 && ip.row < static_cast<int>(fileMetas->size())) {
      chosen.append({ip, (*fileMetas)[ip.row]});
    }
  }
  if (chosen.isEmpty()) return;
  QPointer<QuDirectoryBrowserViewController> self(this);
  const TreeInfoIOS tree_copy = tree;
  platform::DispatchGlobalAsync([self, chosen, tree_copy] {
    for (const auto& [ip, entry] : chosen) {
      bool now_favourite = false;
      // The core call runs here with the copy; only the row's flag and look change on the main
      // thread, and only while the row still shows that entry.
      std::optional<int> rc = toggleFavourite(tree_copy, entry, &now_favourite);
      // The state of this entry is unknown, so nothing was changed for it; the rest of the
      // selection still gets its turn.
      if (!rc) continue;
      const bool success = *rc == 0;
      const IndexPath row = ip;
      const QString path = entry.path;
      platform::DispatchMainAsync([self, row, path, success, now_favourite] {
        if (!self) return;
        if (!success) {
          platform::Toast::show(self->window(), kFavouriteToast);
          return;
        }
        // Counted on the main thread, where doListSync reads the counter, and before the row is
        // checked: the core has changed even if the row has since moved, so an older listing must
        // be discarded either way.
        ++self->local_changes_;
        if (self->fileMetas && row.row < static_cast<int>(self->fileMetas->size()) &&
            (*self->fileMetas)[row.row].path == path) {
          (*self->fileMetas)[row.row].isFavourited = now_favourite;
          self->reloadRows({row});
        }
      });
    }
  });
}

// Pull to refresh. The control is released by doListSync's completion, which follows the queueing
// of the pass and does not wait for new rows.
void QuDirectoryBrowserViewController::forceReload() {
  QPointer<QuDirectoryBrowserViewController> self(this);
  doListSync({}, [self](bool) {
    if (self) self->stopRefreshControl(nullptr);
  });
}

void QuDirectoryBrowserViewController::handleSyncChangeKernelEvent() { doListSync({}, {}); }

void QuDirectoryBrowserViewController::reloadRows(const QList<IndexPath>& rows) {
  if (rows.isEmpty()) return;
  tableView()->reloadRowsAtIndexPaths(rows, platform::RowAnimation::kFade);
}

// ---- Listing ----

int QuDirectoryBrowserViewController::sortComparator(const FileMetaIOS& a, const FileMetaIOS& b) {
  // Negative when a comes first, zero for equal rank, positive otherwise. Folders precede
  // everything else; within a group the whole path decides, ignoring case, so two paths differing
  // only in case compare as 0. checkDiffForFiles walks its lists by this order and AppendSortKey
  // encodes the same one, so the two have to change together.
  const bool a_folder = a.type == 1;
  const bool b_folder = b.type == 1;
  if (a_folder != b_folder) return a_folder ? -1 : 1;
  return a.path.compare(b.path, Qt::CaseInsensitive);
}

// Sorts positions by precomputed keys and moves the entries once at the end. For file "/b" and
// folder "/a" the buffer holds 1,'/','b',0,'/','a' and starts is 0, 3, 6; key(1) begins with 0, so
// order becomes 1, 0 and the folder comes first.
void QuDirectoryBrowserViewController::sortForDisplay(std::vector<FileMetaIOS>& list) {
  // The keys of all entries in one buffer, entry k's from starts[k] to starts[k + 1].
  std::u32string keys;
  std::vector<size_t> starts;
  starts.reserve(list.size() + 1);
  size_t total = 0;
  for (const FileMetaIOS& entry : list) total += static_cast<size_t>(entry.path.size()) + 1;
  keys.reserve(total);
  for (const FileMetaIOS& entry : list) {
    starts.push_back(keys.size());
    AppendSortKey(entry, keys);
  }
  // The closing bound, without which the last entry's key would have no end in key().
  starts.push_back(keys.size());
  // Taken only after the buffer is complete, because a view does not follow a string that
  // reallocates.
  const std::u32string_view all(keys);
  auto key = [&](size_t k) { return all.substr(starts[k], starts[k + 1] - starts[k]); };
  // Equal keys keep their order through the index.
  auto before = [&](size_t a, size_t b) {
    const int order = key(a).compare(key(b));
    return order < 0 || (order == 0 && a < b);
  };
  std::vector<size_t> order(list.size());
  for (size_t k = 0; k < order.size(); ++k) order[k] = k;
  // A list that arrives in order is left alone, which saves moving all the entries on a pass over
  // an unchanged folder.
  if (std::is_sorted(order.begin(), order.end(), before)) return;
  std::sort(order.begin(), order.end(), before);
  std::vector<FileMetaIOS> sorted;
  sorted.reserve(list.size());
  // order names each position exactly once, so no entry is moved from twice.
  for (size_t k : order) sorted.push_back(std::move(list[k]));
  list = std::move(sorted);
}

// Walks both lists in step to find what changed; both must already be in sortComparator's order.
// Removals and updates carry positions in the old list, insertions positions in the new one.
// Example: old a, c and new a, b, c with a thumbnail made for new position 2 gives insert 1, and
// update 1, the old position of c. A path that turned from file to folder ranks differently and
// becomes a removal plus an insertion.
QuDirectoryBrowserViewController::Diff QuDirectoryBrowserViewController::checkDiffForFiles(
    const std::vector<FileMetaIOS>& old_list, const std::vector<FileMetaIOS>& new_list,
    const std::set<int>& thumbnails_made) {
  Diff diff;
  std::vector<int> paired(new_list.size(), -1);  // new position -> old position, -1 inserted
  size_t i = 0;
  size_t j = 0;
  while (i < old_list.size() && j < new_list.size()) {
    // The same row in both lists needs no case folding: the usual pass changes nothing.
    const bool same = old_list[i].type == new_list[j].type && old_list[i].path == new_list[j].path;
    const int order = same ? 0 : sortComparator(old_list[i], new_list[j]);
    if (order < 0) {
      diff.remove.append(IndexPath::forRowInSection(static_cast<int>(i), 0));
      ++i;
    } else if (order > 0) {
      diff.insert.append(IndexPath::forRowInSection(static_cast<int>(j), 0));
      ++j;
    } else {
      if (old_list[i].shouldUpdateWith(new_list[j])) {
        diff.update.append(IndexPath::forRowInSection(static_cast<int>(i), 0));
      }
      // Remembered so that thumbnail positions, which count in the new list, can be turned into
      // old rows below.
      paired[j] = static_cast<int>(i);
      ++i;
      ++j;
    }
  }
  for (; i < old_list.size(); ++i) {
    diff.remove.append(IndexPath::forRowInSection(static_cast<int>(i), 0));
  }
  for (; j < new_list.size(); ++j) {
    diff.insert.append(IndexPath::forRowInSection(static_cast<int>(j), 0));
  }
  for (int made : thumbnails_made) {
    // A position left at -1 is an inserted row, which is drawn fresh with its thumbnail anyway and
    // has no old row to update.
    if (made < 0 || made >= static_cast<int>(paired.size()) || paired[made] < 0) continue;
    const IndexPath old_row = IndexPath::forRowInSection(paired[made], 0);
    // A row may have changed and got a thumbnail in the same pass; it must be listed for reloading
    // just once.
    if (!diff.update.contains(old_row)) diff.update.append(old_row);
  }
  return diff;
}

// Makes the thumbnails the cache lacks for images and videos, and returns the positions in list it
// worked on, so that their rows are redrawn. It reads and decodes files, which is why doListSync
// calls it on the background queue. Folders, other kinds of file, cached paths and entries without
// a local file are passed over.
std::set<int> QuDirectoryBrowserViewController::updateThumbnailCache(
    const TreeInfoIOS& tree, const std::vector<FileMetaIOS>& list, ThumbnailCache& cache) {
  std::set<int> made;
  const QSize size(kThumbnailSize, kThumbnailSize);
  for (size_t k = 0; k < list.size(); ++k) {
    const FileMetaIOS& entry = list[k];
    if (entry.type != 0) continue;
    const shell::ImageWithType::Media media = shell::ImageWithType::mediaForFile(entry.path);
    if (media == shell::ImageWithType::Media::kNone || cache.contains(entry.path)) continue;
    const bool image = media == shell::ImageWithType::Media::kImage;
    // Only local files: the temporary copy or the copy under the local root, both joined safely.
    QString candidate = tree.queryTempPathFor(entry);
    // The temporary copy is preferred; the copy under the local root is tried only when there is
    // none.
    if (!IsLocalFile(candidate)) candidate = tree.queryFullPathFor(entry);
    if (!IsLocalFile(candidate)) continue;
    made.insert(static_cast<int>(k));
    shell::Thumbnail thumb;
    if (image) {
      thumb = shell::ImageWithType::imageWithImage(candidate, size);
    } else {
      thumb.image = shell::ImageWithType::imageWithVideo(candidate, size);
    }
    if (!thumb.isNull()) cache.insert(entry.path, thumb);
  }
  return made;
}

// Runs one listing pass. The background block lists and sorts, visits the main thread to set the
// folder state and the empty view, makes thumbnails, then returns to the main thread to diff and
// apply. start and complete are both queued on the main thread; complete follows the queueing of
// the pass, not its end, and its argument is always true. Call it on the main thread, as it reads
// the screen's members.
void QuDirectoryBrowserViewController::doListSync(std::function<void()> start,
                                                  std::function<void(bool)> complete) {
  if (start) platform::DispatchMainAsync(start);
  QPointer<QuDirectoryBrowserViewController> self(this);
  // The background block works on copies, because the members belong to the main thread and the
  // screen may be deleted during the pass.
  const SyncInfoIOS sync_copy = sync;
  const TreeInfoIOS tree_copy = tree;
  const QString root_copy = root;
  std::shared_ptr<Shared> shared = shared_;
  // The count of favourite changes this pass knows of. If it has grown by the time the result is
  // applied, the listing may predate a change.
  const quint64 seen = local_changes_;
  platform::DispatchGlobalAsync([self, sync_copy, tree_copy, root_copy, shared, seen] {
    std::optional<std::vector<FileMetaIOS>> listed =
        QuSyncManager::sharedQuSyncManager()->listFilesForSync(sync_copy, tree_copy, root_copy);
    // A listing that gave no result goes on as an empty one: the empty view is shown with the
    // folder's state, and the rows go when the diff is applied.
    std::vector<FileMetaIOS> list = listed ? std::move(*listed) : std::vector<FileMetaIOS>();
    sortForDisplay(list);
    const bool has_entries = !list.empty();
    // A folder that waits for its records, is not there or cannot be read or written: an empty
    // listing says so (its files are not "empty", the core cannot list them yet), and so do the
    // favourites listed without their local copies (nothing downloads into a folder that is not
    // there), or all of them when none can be kept in step.
    const LocalFolderState folder_state = sync_copy.localFolderNow();
    // Done before the thumbnails, so that an empty or unavailable folder is shown as such without
    // waiting for files to be decoded. If the dispatch reports false, the pass ends here.
    if (!platform::DispatchMainSync([self, has_entries, folder_state, root_copy] {
          if (!self) return;
          self->setFolderState(folder_state);
          if (has_entries) {
            self->hideEmptySync();
          } else {
            self->showEmptySync(folder_state.at(root_copy));
          }
        })) {
      return;
    }
    std::set<int> made;
    std::shared_ptr<ThumbnailCache> cache;
    {
      // The lock covers only the choice of the pointer. Decoding happens after it is released, so
      // thumbNailCache() on the main thread is not held up by it.
      std::lock_guard<std::mutex> lock(shared->mutex);
      // After a memory warning the shared reference goes and cache stays null, so this pass makes
      // no thumbnails and made stays empty.
      if (shared->low_memory) {
        shared->cache.reset();
      } else {
        if (shared->cache == nullptr) shared->cache = std::make_shared<ThumbnailCache>();
        cache = shared->cache;
      }
    }
    if (cache != nullptr) made = updateThumbnailCache(tree_copy, list, *cache);
    (void)platform::DispatchMainSync([self, list = std::move(list), made, seen]() mutable {
      if (!self) return;
      // Read before a favourite was changed here: applied, it would take the new mark back until
      // the next listing. List again instead.
      if (seen != self->local_changes_) {
        self->doListSync({}, {});
        return;
      }
      static const std::vector<FileMetaIOS> kNone;
      // Compared here on the main thread, with the rows as they are now and not as they were when
      // the pass began: another pass may have been applied since. It must also come before list is
      // moved away.
      const Diff diff = checkDiffForFiles(self->fileMetas ? *self->fileMetas : kNone, list, made);
      self->reloadTableViewWith(std::move(list), diff);
      // A table that is not visible gets no timer from a finished pass, so a screen left during
      // the pass does not resume refreshing.
      if (self->tableView()->isVisible()) self->addTimer();
    });
  });
  if (complete) {
    platform::DispatchMainAsync([complete] { complete(true); });
  }
}

// Applies a sorted listing with the diff computed against the present fileMetas; a diff against
// any other list would name the wrong rows.
void QuDirectoryBrowserViewController::reloadTableViewWith(std::vector<FileMetaIOS> list,
                                                           const Diff& diff) {
  // A listing for a screen that is not shown is dropped: the next one diffs against what the
  // table shows.
  if (!isViewInWindow()) return;
  const bool first = !fileMetas.has_value();
  // Replaced before the table is touched, because the table asks tableViewNumberOfRowsInSection
  // and the cell method for the new content while it updates.
  fileMetas = std::move(list);
  ++applied_passes_;
  platform::TableView* table = tableView();
  // With no earlier rows there is nothing to animate from, so the table loads everything at once.
  if (first) {
    ++full_reloads_;
    table->reloadData();
    return;
  }
  if (diff.insert.isEmpty() && diff.remove.isEmpty() && diff.update.isEmpty()) return;
  rows_inserted_ += diff.insert.size();
  rows_deleted_ += diff.remove.size();
  // One batch for all three calls: updates and removals count in the old rows, insertions in the
  // new ones. Applied one by one, the first removal would shift the positions that follow.
  table->beginUpdates();
  table->reloadRowsAtIndexPaths(diff.update, platform::RowAnimation::kFade);
  table->deleteRowsAtIndexPaths(diff.remove, platform::RowAnimation::kFade);
  table->insertRowsAtIndexPaths(diff.insert, platform::RowAnimation::kFade);
  table->endUpdates();
}

// Builds the hidden page for a folder without entries. It belongs to the screen's view until
// showEmptySync hands it to the table as background. showEmptySync finds the label by its object
// name, so the two names must match.
QWidget* QuDirectoryBrowserViewController::makeEmptyView() {
  auto* empty = new QWidget;
  empty->setObjectName(QStringLiteral("browserEmptyView"));
  empty->setAutoFillBackground(true);
  QPalette palette = empty->palette();
  palette.setColor(QPalette::Window, Qt::white);
  empty->setPalette(palette);
  auto* layout = new QVBoxLayout(empty);
  auto* label = new QLabel(QStringLiteral("空文件夹"), empty);
  label->setObjectName(QStringLiteral("browserEmptyLabel"));
  label->setTextFormat(Qt::PlainText);
  label->setAlignment(Qt::AlignCenter);
  label->setWordWrap(true);
  // As wide as the empty view, which is as wide as the window: a fixed minimum taken from the
  // window's width when the view was made would push the text off centre once the window narrows.
  label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Expanding);
  layout->addWidget(label);
  empty->resize(view()->size());
  empty->hide();
  empty->setParent(view());
  return empty;
}

// Puts the empty page behind the table, with the folder's trouble in words when its code is not 0.
void QuDirectoryBrowserViewController::showEmptySync(const LocalFolderState& folder_state) {
  platform::TableView* table = tableView();
  if (emptyView == nullptr) emptyView = makeEmptyView();
  if (auto* label = emptyView->findChild<QLabel*>(QStringLiteral("browserEmptyLabel"))) {
    // Set before the early return below, so that a page already on show changes its words when the
    // folder's state changes while it stays empty.
    label->setText(folder_state.code != 0 ? folder_state.words() : QStringLiteral("空文件夹"));
  }
  if (table->backgroundView() == emptyView) return;
  table->setSeparatorStyle(platform::SeparatorStyle::kNone);
  table->setBackgroundView(emptyView);
  emptyView->show();
  table->reloadData();
}

// Called by each listing pass. An unchanged state returns at once, otherwise every pass would
// reload the whole table.
void QuDirectoryBrowserViewController::setFolderState(const LocalFolderState& state) {
  if (state == folderState_) return;
  folderState_ = state;
  // Every row shown says it again; a listing with no other change reloads no row by itself.
  if (fileMetas && isViewInWindow()) tableView()->reloadData();
}

// Takes the empty page away once there are entries; does nothing when it is not the table's
// background, which is the case on an ordinary pass.
void QuDirectoryBrowserViewController::hideEmptySync() {
  platform::TableView* table = tableView();
  if (emptyView == nullptr || table->backgroundView() != emptyView) return;
  table->setSeparatorStyle(platform::SeparatorStyle::kSingleLine);
  // The table deletes the background it lets go; the next empty folder gets a new one.
  table->setBackgroundView(nullptr);
  emptyView = nullptr;
  table->reloadData();
}

// ---- Taps ----

bool QuDirectoryBrowserViewController::shouldDrillDownAtIndexpath(const IndexPath& ip) const {
  return fileMetas && ip.row >= 0 && ip.row < static_cast<int>(fileMetas->size()) &&
         (*fileMetas)[ip.row].type == 1;
}

int QuDirectoryBrowserViewController::shouldPreviewItemAtIndexpath(const IndexPath& ip) const {
  // Sorts a tap into 0 for no such row or an entry that is not a file, 1 for a file that is no
  // favourite, 2 for a favourite without a local copy and 3 for one with it.
  // tableViewDidSelectRowAtIndexPath singles out 3; files of state 1 and 2 both open by way of the
  // temporary path.
  if (!fileMetas || ip.row < 0 || ip.row >= static_cast<int>(fileMetas->size())) return 0;
  const FileMetaIOS& entry = (*fileMetas)[ip.row];
  if (entry.type != 0) return 0;
  if (!entry.isFavourited) return 1;
  return entry.is_local ? 3 : 2;
}

// Lists the full paths of the favourite files in row order, for paging through them in the
// preview. Entries whose path the join refuses are left out, so a position here is not a row
// number.
QStringList QuDirectoryBrowserViewController::buildPreviewDataModel() const {
  QStringList paths;
  if (!fileMetas) return paths;
  for (const FileMetaIOS& entry : *fileMetas) {
    if (entry.type != 0 || !entry.isFavourited) continue;
    const QString full = tree.queryFullPathFor(entry);
    if (!full.isEmpty()) paths.append(full);
  }
  return paths;
}

// Opens what was tapped: a folder as a deeper screen, a favourite with its local copy in the pager
// over all favourites, any other file through its temporary copy, downloaded first if need be. The
// navigation controller takes over the pushed screen; without one the screen made here is deleted.
void QuDirectoryBrowserViewController::tableViewDidSelectRowAtIndexPath(platform::TableView* table,
                                                                        const IndexPath& ip) {
  table->deselectRowAtIndexPathAnimated(ip, true);
  platform::NavigationController* nav = navigationController();
  if (shouldDrillDownAtIndexpath(ip)) {
    const FileMetaIOS& entry = (*fileMetas)[ip.row];
    QuDirectoryBrowserViewController* deeper = getVcForSync(sync, tree, entry.path, this);
    if (nav != nullptr) {
      nav->pushViewControllerAnimated(deeper, true);
    } else {
      delete deeper;
    }
    return;
  }
  const int state = shouldPreviewItemAtIndexpath(ip);
  if (state == 3) {
    const QString full = tree.queryFullPathFor((*fileMetas)[ip.row]);
    if (full.isEmpty()) return;  // a refused entry is listed but does not open
    auto* preview = new QuQLPreviewController;
    preview->dataModel = buildPreviewDataModel();
    // The position is looked up by path because the model skips rows. indexOf gives -1 for a path
    // that is not there, and max turns that into the first item.
    preview->setCurrentPreviewItemIndex(std::max<int>(0, preview->dataModel.indexOf(full)));
    if (nav != nullptr) {
      nav->pushViewControllerAnimated(preview, true);
    } else {
      delete preview;
    }
    return;
  }
  if (!fileMetas || ip.row < 0 || ip.row >= static_cast<int>(fileMetas->size())) return;
  const FileMetaIOS entry = (*fileMetas)[ip.row];
  const QString tmp = tree.queryTempPathFor(entry);
  if (tmp.isEmpty()) return;  // refused and logged by the join; the row stays listed
  // The temporary path can include folders that don't exist yet; they are created before anything
  // is written there.
  QDir().mkpath(QFileInfo(tmp).path());
  QuQLPreviewDownloadController* preview;
  // A temporary copy already present is opened as it is. Otherwise the preview is also given the
  // sync and the path to fetch, and the row is redrawn when it completes, as a thumbnail may have
  // become possible.
  if (QFileInfo(tmp).isFile()) {
    preview = QuQLPreviewDownloadController::initWithTmpPath(tmp);
  } else {
    preview = QuQLPreviewDownloadController::initWithTmpPath(tmp, sync.sync_id, entry.path);
    QPointer<QuDirectoryBrowserViewController> self(this);
    preview->completeCallback = [self, ip] {
      if (self) self->reloadRows({ip});
    };
  }
  preview->setCurrentPreviewItemIndex(0);
  if (nav != nullptr) {
    nav->pushViewControllerAnimated(preview, true);
  } else {
    delete preview;
  }
}

// ---- Toolbar and selection ----

void QuDirectoryBrowserViewController::toolbarUploadButtonPressed() {
  platform::NavigationController* nav = navigationController();
  // The chooser is created inside the call, after the check, so none is left without an owner when
  // there is no navigation controller.
  if (nav != nullptr) nav->presentViewControllerAnimatedCompletion(new QuLocalAlbumChooseVc, true);
}

void QuDirectoryBrowserViewController::toolbarAddButtonPressed() {
  // The alert is built at the first press and kept; later presses show the same one.
  if (mkdirAlert == nullptr) {
    auto* alert =
        new platform::AlertView(QStringLiteral("新建文件夹"), QStringLiteral("message content"),
                                this, QStringLiteral("取消"), {QStringLiteral("确定")});
    alert->setAlertViewStyle(platform::AlertView::kPlainTextInput);
    mkdirAlert = alert;
  }
  mkdirAlert->show();
}

// Goes through all sections and selects the rows the table may edit; the others stay as they are.
// deSelectAllCells uses the same test, so it covers the same rows.
void QuDirectoryBrowserViewController::selectAllCells() {
  platform::TableView* table = tableView();
  for (int s = 0; s < table->numberOfSections(); ++s) {
    for (int r = 0; r < table->numberOfRowsInSection(s); ++r) {
      const IndexPath ip = IndexPath::forRowInSection(r, s);
      if (tableViewCanEditRowAtIndexPath(table, ip)) {
        table->selectRowAtIndexPath(ip, true, platform::ScrollPosition::kNone);
      }
    }
  }
}

void QuDirectoryBrowserViewController::deSelectAllCells() {
  platform::TableView* table = tableView();
  for (int s = 0; s < table->numberOfSections(); ++s) {
    for (int r = 0; r < table->numberOfRowsInSection(s); ++r) {
      const IndexPath ip = IndexPath::forRowInSection(r, s);
      if (tableViewCanEditRowAtIndexPath(table, ip))
        table->deselectRowAtIndexPathAnimated(ip, true);
    }
  }
}

// ---- Title and restoration ----

QString QuDirectoryBrowserViewController::properNavigationTitle() const {
  // The title is the last part of the path: "/docs/trip" gives "trip". The root, an empty path and
  // one ending in a slash, such as "/docs/", have no last part and show the name of the sync.
  const QString last = root.section(QLatin1Char('/'), -1);
  if (root == QLatin1String("/") || root.isEmpty() || last.isEmpty()) return sync.sync_name;
  return last;
}

// Saves where the screen is and the rows it shows, so that a restored screen has content before
// its first listing.
void QuDirectoryBrowserViewController::encodeRestorableStateWithCoder(
    platform::Coder& coder) const {
  coder.EncodeCoding(sync, kKeySync);
  coder.EncodeCoding(tree, kKeyTree);
  coder.EncodeObject(root, kKeyRoot);
  std::vector<const platform::Coding*> metas;
  if (fileMetas) {
    // These are pointers into fileMetas, not copies, so the list must not change before
    // EncodeCodingList has run.
    for (const FileMetaIOS& meta : *fileMetas) metas.push_back(&meta);
  }
  coder.EncodeCodingList(metas, kKeyFilemetas);
  QuDirHierTableViewController::encodeRestorableStateWithCoder(coder);
}

// Refills a screen made by viewControllerWithRestorationIdentifierPath, reading what
// encodeRestorableStateWithCoder wrote.
void QuDirectoryBrowserViewController::decodeRestorableStateWithCoder(
    const platform::Coder& coder) {
  QuDirHierTableViewController::decodeRestorableStateWithCoder(coder);
  coder.DecodeCoding(kKeySync, sync);
  coder.DecodeCoding(kKeyTree, tree);
  root = coder.DecodeObjectForKey(kKeyRoot).toString();
  if (coder.ContainsValueForKey(kKeyFilemetas)) {
    std::vector<FileMetaIOS> metas;
    for (const platform::Coder& one : coder.DecodeCoderList(kKeyFilemetas)) {
      FileMetaIOS meta;
      meta.InitWithCoder(one);
      metas.push_back(meta);
    }
    // With a value set here, the next listing is applied as a diff against the restored rows and
    // not as a first full load.
    fileMetas = std::move(metas);
  }
  // Local roots follow where the sync lives on this device now.
  QuSyncManager* manager = QuSyncManager::sharedQuSyncManager();
  // Comes after sync and tree are decoded, since both are needed to find the new root. The
  // screen's own tree is updated in any case, the trees within sync only where they are local.
  manager->updateTreeRoot(tree, sync);
  for (TreeInfoIOS& t : sync.trees) {
    if (t.is_local) manager->updateTreeRoot(t, sync);
  }
}

}  // namespace qv::screens
