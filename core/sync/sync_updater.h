// Prepares one (local tree, remote tree) pair: loads and checks the trees and their sync, lines up
// the two File tables path by path, feeds every path to a new SyncFileTask and publishes the
// pair's statistics (files and bytes to download, to upload and already consistent). A sync run
// uses it before and after running the decisions; on its own it is the status dry run.
#ifndef QV_CORE_SYNC_SYNC_UPDATER_H_
#define QV_CORE_SYNC_SYNC_UPDATER_H_

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "core/syncbase/file_stat.h"

namespace qv {

class Device;
class ICursor2;
class Sync;
class SyncFileTask;
class Tree;

// Thread contract: made, used and destroyed on one thread (a sync worker, or the inner worker for
// the dry run). While SetSyncFileTask runs both tree databases are locked by its cursors, the
// lower tree id first.
class SyncUpdater {
 public:
  SyncUpdater(int local_tree_id, int remote_tree_id);
  ~SyncUpdater();
  SyncUpdater(const SyncUpdater&) = delete;
  SyncUpdater& operator=(const SyncUpdater&) = delete;

  // Loads and checks the pair; false (logged) when it cannot be synchronised. Nothing else may be
  // called after false.
  bool Initialize();
  // One decision pass over both File tables and the statistics. A sync run gives its first pass
  // the peer device (borrowed; it outlives the pass's task) and the address that answered it, so
  // push candidates are offered to the peer; other passes give none.
  void Update(const Device* remote_device = nullptr, const std::string& remote_ip = {});

  // The steps of Update.
  void SetSyncFileTask();
  void RemoteNewFile();
  void LocalNewFile();
  void UpdateFile();
  void UpdateTreePairStatus();

  const Tree* local_tree() const { return local_tree_.get(); }
  const Tree* remote_tree() const { return remote_tree_.get(); }
  const Sync* sync() const { return sync_.get(); }
  // The task of the last Update (null before the first).
  SyncFileTask* sync_file_task() { return sync_file_task_.get(); }
  const std::vector<std::string>& uuids() const { return uuids_; }
  const std::vector<int32_t>& index_map() const { return index_map_; }
  // Whether the last Update went through every path of both tables (no abort, no removal of the
  // pair, a slot layout found).
  bool last_pass_complete() const { return last_pass_complete_; }
  size_t num_kept_records() const { return kept_local_.size() + kept_remote_.size(); }

 private:
  // Reads the cursor's current row into *record (remapped for the remote side); false at the end.
  bool NextLocal();
  bool NextRemote();
  // Tells the statistics of both trees what their databases say of themselves; false (logged)
  // when either is damaged, so nothing is synced from or to it.
  bool CheckStores();
  // Builds the uuid list and the index map from the sync's Tree rows; false when the pair's
  // trees are not among them.
  bool BuildSlotLayout();

  int32_t local_tree_id_;
  int32_t remote_tree_id_;
  std::unique_ptr<Tree> local_tree_;
  std::unique_ptr<Tree> remote_tree_;
  std::unique_ptr<Sync> sync_;
  std::unique_ptr<SyncFileTask> sync_file_task_;
  std::vector<std::string> uuids_;
  std::unique_ptr<ICursor2> local_cursor_;
  std::unique_ptr<ICursor2> remote_cursor_;
  // The current rows; null once their cursor is used up.
  std::unique_ptr<FileStat> local_file_stat_;
  std::unique_ptr<FileStat> remote_file_stat_;
  // Every row a decision of the current task points to. Declared after the task, so they go
  // first.
  std::vector<std::unique_ptr<FileStat>> kept_local_;
  std::vector<std::unique_ptr<FileStat>> kept_remote_;
  std::vector<int32_t> index_map_;
  bool last_pass_complete_ = false;
};

}  // namespace qv

#endif  // QV_CORE_SYNC_SYNC_UPDATER_H_
