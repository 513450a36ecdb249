// One full refresh of a local tree: the File table is made to follow the folder on disk.
#ifndef QV_CORE_SYNC_REFRESH_TASK_H_
#define QV_CORE_SYNC_REFRESH_TASK_H_

#include <string>
#include <vector>

#include "core/foundation/base/errors.h"
#include "core/foundation/os/os_fs_traverser.h"
#include "core/sync/read_fs_task.h"

namespace qv {

// Lives for one request on the refresh worker's stack; nothing is kept between refreshes.
//
// Thread contract: made, run and destroyed by one thread.
class RefreshTask : public ReadFsTask, public FsVisitor {
 public:
  RefreshTask(const std::string& tree_uuid, const std::string& root, int tree_id, int type);
  ~RefreshTask() override;

  // Walks the root, sorts the entries byte-wise, streams the stored rows in the same order and
  // merges the two in one pass into one batch. ERR_OK, or ERR_GENERAL after a failed hash or a
  // step that did not take effect. An abort, or the tree leaving the live set, ends it with
  // ERR_OK and nothing written. A root that is missing (ERR_DIR_NOENT), not the folder the tree
  // was made on (ERR_FOLDER_NOT_MOUNTED: tree_folder.h), not a folder (ERR_NOT_DIR), that this
  // device may not read (ERR_PERMISSION_DENY) or that cannot be walked (ERR_OS_IO) writes nothing;
  // all but the last are said in the tree's status (tree_folder.h): an unmounted drive is not an
  // empty tree. Rows at or below what the walk could not read are not marked removed, and the
  // status says that not all of the folder syncs; so it does for a folder this device may not
  // write (the root or one in it), a file it may not read, and a read-only file system.
  //
  // Another folder taken in place of the recorded one joins by content: a row whose file or
  // folder it lacks goes (the sync fetches it; nothing is deleted elsewhere), and what it holds
  // takes the version known for its content (ReadFsTask::AddJoinFileOp). Only once such a scan
  // was kept whole is the folder recorded, said back, and its pairs asked to sync; a join that is
  // not whole (ERR_GENERAL) is made again by the next refresh.
  [[nodiscard]] err_t Run() override;

 private:
  enum class MountState {
    kPlain,  // as ever
    kWaits,  // below a folder that waits for its disk: left as it is
    kJoins,  // below another file system mounted over a folder: joins by content
  };

  bool Stop() const;
  // After the walk: ERR_OK when the root is still the folder it read at the start, on the same
  // mount (mount_before, 0 where the kernel gives none). Otherwise says it in the tree's status
  // as a scan would find it now, and answers as Run.
  err_t RootWentDuringWalk(const std::string& walk_root, const TreeFolderId& before,
                           uint64_t mount_before);
  // After the walk: the recorded mounts against those the walk found, by what tells their disks
  // apart. One whose disk is another, or went while the walk read it, waits; one that is no longer
  // a mount waits too, unless it is the very folder that was mounted (a folder bound onto itself)
  // or plainly holds the tree's files below it (a disk mounted over it by mistake and taken off):
  // then it joins by content and its disk is forgotten. One that is a mount again by the walk's
  // end was not read. plain (a first scan, or a root that joins whole) leaves every folder as ever,
  // but one whose disk went during the walk.
  void JudgeMounts(bool plain);
  MountState MountStateOf(const std::string& path) const;
  // Records the mounts the walk found, those it could not judge as they were; the file systems of
  // the folders that joined only with joins_whole.
  void RecordMounts(bool joins_whole);

  OsFsTraverser traverser_;
  int tree_id_;
  std::vector<TreeMount> recorded_;
  // Relative folders whose rows stay as they are: the disk away, or not read by the walk.
  std::vector<std::string> waiting_;
  std::vector<std::string> joining_;  // relative folders
  // Those of waiting_ that the walk read as plain folders (their disks away) and that are mounts
  // again once it ended: what the walk read there is not their disks, but the disks are not away.
  std::vector<std::string> mounted_during_walk_;
  bool mounts_recorded_ = false;
  int mount_left_ = 0;
};

}  // namespace qv

#endif  // QV_CORE_SYNC_REFRESH_TASK_H_
