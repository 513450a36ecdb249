// One full refresh of a local tree: the File table is made to follow the folder on disk.
#ifndef QV_CORE_SYNC_REFRESH_TASK_H_
#define QV_CORE_SYNC_REFRESH_TASK_H_

#include <string>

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
  bool Stop() const;

  OsFsTraverser traverser_;
  int tree_id_;
};

}  // namespace qv

#endif  // QV_CORE_SYNC_REFRESH_TASK_H_
