// One folder of one tree of a sync as a table, folders first. A folder opens a deeper browser, a
// file opens for preview (the local copies of the folder's favourites, or a single-file download
// into a temporary path), and the star of each row adds or removes the entry as a favourite.
#ifndef QV_APP_SCREENS_BROWSER_QU_DIRECTORY_BROWSER_VIEW_CONTROLLER_H_
#define QV_APP_SCREENS_BROWSER_QU_DIRECTORY_BROWSER_VIEW_CONTROLLER_H_

#include <QList>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "app/screens/table/qu_dir_hier_table_view_controller.h"
#include "app/shell/sync_models.h"

class QTimer;

namespace qv::screens {

class ThumbnailCache;

// Thread contract: main thread, but for the listing pass, which runs on the global pool with
// copies of what it needs and makes its table changes in synchronous hops to the main thread, so
// fileMetas is replaced only on the main thread. What the pass shares with the screen lives in
// Shared: the thumbnail cache pointer under its mutex (the pass drops it after a memory
// warning), the cache itself under its own mutex.
class QuDirectoryBrowserViewController : public QuDirHierTableViewController {
  Q_OBJECT

 public:
  static inline const QString kStoryboard = QStringLiteral("Sync");
  static inline const QString kIdentifier = QStringLiteral("QuDirectoryBrowserViewController");
  static constexpr int kThumbnailSize = 42;

  // A new browser from the storyboard "Sync"; it runs the caller's onWillDisappear.
  static QuDirectoryBrowserViewController* getVcForSync(const shell::SyncInfoIOS& sync,
                                                        const shell::TreeInfoIOS& tree,
                                                        const QString& relative_path,
                                                        QuDirectoryBrowserViewController* super_vc);
  // Registers the browser's scene in the storyboard "Sync" (getVcForSync does when missing).
  static void registerScenes();
  static QuDirectoryBrowserViewController* viewControllerWithRestorationIdentifierPath(
      const QStringList& path, const platform::Coder& coder);

  explicit QuDirectoryBrowserViewController(QObject* parent = nullptr);
  ~QuDirectoryBrowserViewController() override;

  shell::SyncInfoIOS sync;
  shell::TreeInfoIOS tree;
  // The rows in display order; none before the first listing was shown.
  std::optional<std::vector<shell::FileMetaIOS>> fileMetas;
  std::function<void()> onWillDisappear;
  QPointer<QWidget> emptyView;

  // Null once a listing pass after a memory warning dropped it.
  std::shared_ptr<ThumbnailCache> thumbNailCache() const;
  bool lowMemoryWarned() const;

  // The order of the rows: folders first, then the path compared case-insensitively. <0, 0, >0.
  static int sortComparator(const shell::FileMetaIOS& a, const shell::FileMetaIOS& b);
  // Puts a listing in that order, keeping the order of rows that compare equal.
  static void sortForDisplay(std::vector<shell::FileMetaIOS>& list);
  struct Diff {
    QList<IndexPath> insert;  // new positions
    QList<IndexPath> remove;  // old positions
    QList<IndexPath> update;  // old positions
  };
  // The merge of the shown rows with the new sorted list; new positions whose thumbnails were
  // made in this pass reload their paired old rows.
  static Diff checkDiffForFiles(const std::vector<shell::FileMetaIOS>& old_list,
                                const std::vector<shell::FileMetaIOS>& new_list,
                                const std::set<int>& thumbnails_made);

  // Table.
  int tableViewNumberOfRowsInSection(platform::TableView*, int) override;
  platform::TableViewCell* tableViewCellForRowAtIndexPath(platform::TableView* table,
                                                          const IndexPath& ip) override;
  platform::EditingStyle tableViewEditingStyleForRowAtIndexPath(platform::TableView*,
                                                                const IndexPath&) override {
    return platform::EditingStyle::kNone;
  }
  void tableViewDidSelectRowAtIndexPath(platform::TableView* table, const IndexPath& ip) override;

  // The star of the cell that holds sender.
  void editButtonPressedInCell(QWidget* sender);
  void toggleCollect(const IndexPath& ip, bool batch_mode) override;
  void toggleCollect(const IndexPath& ip, bool batch_mode, std::function<void(bool)> complete);
  // 1 a favourite, 0 not, -1 unknown; completion(success) after a core call, none for unknown.
  void toggleFavorateForIndexpath(const IndexPath& ip, std::function<void(bool)> completion);

  void forceReload();
  void handleSyncChangeKernelEvent();
  // A listing pass (see the class comment); start runs first on the main thread, complete is
  // queued on the main thread at once with true.
  void doListSync(std::function<void()> start, std::function<void(bool)> complete);
  void reloadRows(const QList<IndexPath>& rows);

  void toolbarUploadButtonPressed();
  void toolbarAddButtonPressed();
  void toolbarCollectButtonPressed();
  void editButtonPressed() {}
  void selectAllCells();
  void deSelectAllCells();

  bool shouldDrillDownAtIndexpath(const IndexPath& ip) const;
  // 0 none, 1 a file that is not a favourite, 2 a favourite without a local copy, 3 with one.
  int shouldPreviewItemAtIndexpath(const IndexPath& ip) const;
  QStringList buildPreviewDataModel() const;
  QString properNavigationTitle() const;
  // The empty state: "空文件夹", or, when this device's folder of the sync cannot sync where this
  // browser lists (folder_state as it concerns root: 71, 72 or 27, as the sync list's row says,
  // or a folder at or above root waiting for its disk), why.
  void showEmptySync(const shell::LocalFolderState& folder_state = {});
  void hideEmptySync();
  // The state of this device's folder of the sync, as the last listing found it; the rows of
  // favourites without their local copies say it as it concerns each of them (with 27, every
  // favourite; with folders inside waiting for their disk, those at or below one of them).
  void setFolderState(const shell::LocalFolderState& state);
  // Its code (0, 71, 72 or 27).
  int folderState() const { return folderState_.code; }

  void encodeRestorableStateWithCoder(platform::Coder& coder) const override;
  void decodeRestorableStateWithCoder(const platform::Coder& coder) override;

  // Tests and stories: listing passes whose results reached the table, how many of them reloaded
  // the whole table, and the rows that batches inserted and deleted in all.
  int appliedPasses() const { return applied_passes_; }
  int fullReloads() const { return full_reloads_; }
  int rowsInserted() const { return rows_inserted_; }
  int rowsDeleted() const { return rows_deleted_; }

 protected:
  void viewDidLoad() override;
  void viewWillAppear(bool animated) override;
  void viewWillDisappear(bool animated) override;
  void viewDidDisappear(bool animated) override;
  void didReceiveMemoryWarning() override;

 private:
  struct Shared {
    mutable std::mutex mutex;
    std::shared_ptr<ThumbnailCache> cache;  // guarded by mutex
    std::atomic<bool> low_memory{false};
  };
  // New positions whose thumbnails were made now.
  static std::set<int> updateThumbnailCache(const shell::TreeInfoIOS& tree,
                                            const std::vector<shell::FileMetaIOS>& list,
                                            ThumbnailCache& cache);
  void reloadTableViewWith(std::vector<shell::FileMetaIOS> list, const Diff& diff);
  // The core's answer for one entry: 0 success, else its code; nullopt for an unknown status.
  // Any thread: it reaches only the sync manager and the bridge.
  static std::optional<int> toggleFavourite(const shell::TreeInfoIOS& tree,
                                            const shell::FileMetaIOS& entry, bool* now_favourite);
  QWidget* makeEmptyView();
  void startObservingForApplicationNotification();
  void stopObservingForApplicationNotification();
  void addTimer() {}
  void removeTimer();

  std::shared_ptr<Shared> shared_;
  QPointer<QTimer> reloadTimer;
  int applied_passes_ = 0;
  // Counts the favourites changed on this screen, so that a listing that read the core before
  // one of them is not applied over it. Main thread only.
  quint64 local_changes_ = 0;
  int full_reloads_ = 0;
  int rows_inserted_ = 0;
  int rows_deleted_ = 0;
  shell::LocalFolderState folderState_;  // main thread
};

}  // namespace qv::screens

#endif  // QV_APP_SCREENS_BROWSER_QU_DIRECTORY_BROWSER_VIEW_CONTROLLER_H_
