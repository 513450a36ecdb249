// Folders inside a local tree that are mounts of their own (another disk, a bind mount of a folder
// of any disk, the same one included). A full scan sees where each begins (a folder on another
// mount than its parent) and records them with what tells their disk (tree_folder_record.h). A
// recorded one whose disk is no longer there (not mounted, so the folder shows what lies under it;
// another disk in its place, even on the same device number; or the folder gone) waits for its
// disk: what it no longer shows is not taken as deleted, nothing is written into it, and the rest
// of the tree syncs. Another file system mounted over a folder joins by content, as a folder taken
// in the root's place does (refresh_task.h).
#ifndef QV_CORE_SYNC_TREE_MOUNTS_H_
#define QV_CORE_SYNC_TREE_MOUNTS_H_

#include <stdint.h>

#include <string>
#include <vector>

#include "core/store/models/tree_folder_record.h"

namespace qv {

// True when rel (a tree-relative path) is folder (tree-relative) or lies below it.
bool AtOrBelow(const std::string& rel, const std::string& folder);

// For work that writes into the tree, or records what it holds, without a full walk (a sync's
// pulls, a received push, a rescan of reported paths): the recorded mounts of the tree that are
// not there now, each judged with a stat, a statx and a statfs of its folder (and a look for its
// file system's UUID where the fsid does not tell the disk). A tree without recorded mounts costs
// one read of the record.
class DiskWaits {
 public:
  // root as the tree keeps it ("/" or "" for the system root).
  DiskWaits(const std::string& tree_uuid, const std::string& root);

  // The folder waiting for its disk at or above rel, or nullptr.
  const std::string* FolderOf(const std::string& rel) const;

 private:
  std::vector<std::string> waiting_;
};

// Tells the tree statistics which folders of the tree wait for their disk (tree-relative), and
// logs each once when its wait begins and once when it ends. A wait that ends asks every pair of
// the tree to sync: what the other devices changed there meanwhile comes now.
void ReportFoldersWaitingForDisk(int32_t tree_id, const std::string& tree_uuid,
                                 const std::string& root, const std::vector<std::string>& folders);

}  // namespace qv

#endif  // QV_CORE_SYNC_TREE_MOUNTS_H_
