// The syncs and folder entries as the screens see them, and where each sync lives on this
// device: a local root in "local_sync_dir" named after the sync's uuid and name. A sync that only
// other devices hold gets a local tree there the first time it is listed.
#ifndef QV_APP_SHELL_QU_SYNC_MANAGER_H_
#define QV_APP_SHELL_QU_SYNC_MANAGER_H_

#include <QString>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "app/shell/sync_models.h"

namespace qv::shell {

// Favourite status as the screens use it: 0 no, 1 yes, -1 unknown; from the core's answer.
int FavouriteStatusFromCore(int core_status);

// The name part of a sync's local root: one path component. "/", "\\", NUL and control
// characters become "_"; "", "." and ".." are refused (a null QString).
QString SyncFolderComponent(const QString& text);

// Thread contract: any thread; the screens call it on the main thread and on global queues. Each
// call reaches the core on the caller's thread. mutex_ covers the whole making of a local tree
// (folder and core call) and created_; it is recursive because the bridge takes it again for the
// folder.
class QuSyncManager {
 public:
  static QuSyncManager* sharedQuSyncManager();

  QuSyncManager(const QuSyncManager&) = delete;
  QuSyncManager& operator=(const QuSyncManager&) = delete;

  // The listed syncs with their local trees made; nothing when the core's query fails.
  std::optional<std::vector<SyncInfoIOS>> querySyncInfo();
  // The entries of a folder ("/" the root) of the sync, in the core's order; nothing when the
  // core's listing fails.
  std::optional<std::vector<FileMetaIOS>> listFilesForSync(const SyncInfoIOS& sync,
                                                           const TreeInfoIOS& tree,
                                                           const QString& path);
  // The sync's local root; a null QString when none can be composed.
  QString treeRootForSync(const SyncInfoIOS& sync);
  int isFavorateFile(const QString& path, const TreeInfoIOS& tree);
  int isFavorateFile(const QString& path, const SyncInfoIOS& sync);
  void updateTreeRoot(TreeInfoIOS& tree, const SyncInfoIOS& sync);
  // The local root joined with the folder and the entry's path; null when that leaves the root.
  QString fsPathForFile(const FileMetaIOS& meta, const QString& relative_path,
                        const SyncInfoIOS& sync);

  // Makes the sync's local tree once: a listing that overlaps another one that made it takes
  // that tree instead of asking the core again.
  std::optional<TreeInfoIOS> createLocalTree(const SyncInfoIOS& sync);
  // The core lists the sync with its local tree now; the tree made here is forgotten.
  void forgetCreatedTree(const QString& sync_uuid);

  // The lock on the manager that the bridge takes while it makes a root folder.
  std::recursive_mutex& mutex() { return mutex_; }

  static void ResetForTesting();

 private:
  QuSyncManager() = default;
  void Initialize() {}

  std::recursive_mutex mutex_;
  std::map<QString, TreeInfoIOS> created_;  // by sync uuid; guarded by mutex_
};

}  // namespace qv::shell

#endif  // QV_APP_SHELL_QU_SYNC_MANAGER_H_
