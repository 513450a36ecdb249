// What identifies the folder a local tree was made on: the file system it lies on and its inode,
// kept in the main database's Config table under a name of the tree's own, so that a store of any
// earlier version holds it without a change of schema.
#ifndef QV_CORE_STORE_MODELS_TREE_FOLDER_RECORD_H_
#define QV_CORE_STORE_MODELS_TREE_FOLDER_RECORD_H_

#include <stdint.h>

#include <string>
#include <vector>

namespace qv {

// st_dev, the file system id of statfs (0 where the file system gives none), st_ino and the birth
// time of a folder. The device number of a disk may change from one boot to the next; the file
// system id of most disk file systems does not, so either one that still matches names the same
// file system. A folder deleted and made again at its path often gets the inode number the old
// one had; its birth time (nanoseconds, 0 where the file system gives none, and in records of
// earlier versions) tells it apart.
struct TreeFolderId {
  uint64_t dev = 0;
  uint64_t fsid = 0;
  uint64_t ino = 0;
  uint64_t birth = 0;

  // The same folder: its inode, and its birth time where both sides know one.
  bool SameFolder(const TreeFolderId& other) const {
    return ino == other.ino && (birth == 0 || other.birth == 0 || birth == other.birth);
  }

  bool SameFileSystem(const TreeFolderId& other) const {
    return dev == other.dev || (fsid != 0 && fsid == other.fsid);
  }
  bool operator==(const TreeFolderId& other) const = default;
};

// The folder recorded for the tree; false when none is (a tree made by an earlier version, or
// one whose root changed since) or the record cannot be read.
bool LoadTreeFolderId(const std::string& tree_uuid, TreeFolderId* id);
// Records the folder; false (logged) when the database did not take it.
bool SaveTreeFolderId(const std::string& tree_uuid, const TreeFolderId& id);
// Forgets the record, and the mounts recorded inside the tree: the next scan of the tree records
// the folder it finds.
void ForgetTreeFolderId(const std::string& tree_uuid);

// A folder inside a tree where another file system was mounted at the tree's last whole scan: its
// path below the root ("/sub") and that file system's st_dev and statfs id, as in TreeFolderId.
struct TreeMount {
  std::string path;
  uint64_t dev = 0;
  uint64_t fsid = 0;

  bool SameFileSystem(uint64_t other_dev, uint64_t other_fsid) const {
    return dev == other_dev || (fsid != 0 && fsid == other_fsid);
  }
  bool operator==(const TreeMount& other) const = default;
};

// The mounts recorded inside the tree, in path order; false when none were ever recorded (a tree
// not yet scanned whole by a build that records them) or the record cannot be read. Kept beside
// the folder's record, under a name of the tree's own.
bool LoadTreeMounts(const std::string& tree_uuid, std::vector<TreeMount>* mounts);
// Records them (an empty list too); false (logged) when the database did not take them.
bool SaveTreeMounts(const std::string& tree_uuid, const std::vector<TreeMount>& mounts);

}  // namespace qv

#endif  // QV_CORE_STORE_MODELS_TREE_FOLDER_RECORD_H_
