// What identifies the folder a local tree was made on: the file system it lies on and its inode,
// kept in the main database's Config table under a name of the tree's own, so that a store of any
// earlier version holds it without a change of schema.
#ifndef QV_CORE_STORE_MODELS_TREE_FOLDER_RECORD_H_
#define QV_CORE_STORE_MODELS_TREE_FOLDER_RECORD_H_

#include <stdint.h>

#include <string>
#include <vector>

namespace qv {

// What tells one disk (a file system, or a folder of one bound elsewhere) from another. The
// device number is kept but proves nothing alone: a loop device freed by one image is taken by
// the next, a new tmpfs gets the number the last one had, a second USB stick gets the first one's
// /dev/sdX1; and the same disk may come up on another number after a boot.
struct DiskId {
  uint64_t dev = 0;   // st_dev
  uint64_t fsid = 0;  // statfs f_fsid, 0 where the file system gives none
  // statfs f_type and f_blocks; 0 where unknown (records of earlier versions).
  uint64_t type = 0;
  uint64_t blocks = 0;
  // The inode and birth time (nanoseconds) of the mount's own root folder: the disk's root folder,
  // or for a bind mount the folder bound. 0 where unknown (the root's record, earlier versions).
  uint64_t ino = 0;
  uint64_t birth = 0;
  // The file system's UUID as its block device tells it, looked up only where the fsid does not
  // tell the disk; for a file system on an anonymous device (a network share, a FUSE disk), the
  // SHA-1 of its type and the source it was mounted from. Empty where unknown. Only hex digits and
  // dashes.
  std::string uuid;

  // Whether the fsid tells this disk from others: not 0, and not the device number encoded (as
  // vfat, exfat, xfs and other file systems without an id of their own give it).
  bool FsidTells() const;
  // The same disk: every identifier known on both sides agrees (a telling fsid, the UUID, the type,
  // the root folder's inode and birth time). Where neither side knows one that tells disks apart
  // (a file system without an id of its own, whose UUID could not be looked up, and without birth
  // times), its type, size and device number must agree: such disks alike in these cannot be told
  // apart.
  bool SameDisk(const DiskId& other) const;
  bool operator==(const DiskId& other) const = default;
};

// st_dev, the file system id of statfs (0 where the file system gives none), st_ino and the birth
// time of a folder, and what else tells its file system (DiskId). A folder deleted and made again
// at its path often gets the inode number the old one had; its birth time (nanoseconds, 0 where
// the file system gives none, and in records of earlier versions) tells it apart.
struct TreeFolderId {
  uint64_t dev = 0;
  uint64_t fsid = 0;
  uint64_t ino = 0;
  uint64_t birth = 0;
  uint64_t type = 0;    // statfs f_type; 0 in records of earlier versions
  uint64_t blocks = 0;  // statfs f_blocks
  std::string uuid;     // as DiskId::uuid

  // The same folder: its inode, and its birth time where both sides know one.
  bool SameFolder(const TreeFolderId& other) const {
    return ino == other.ino && (birth == 0 || other.birth == 0 || birth == other.birth);
  }
  // The file system the folder lies on, without the folder (which need not be its root).
  DiskId FileSystem() const { return {dev, fsid, type, blocks, 0, 0, uuid}; }
  bool SameFileSystem(const TreeFolderId& other) const {
    return FileSystem().SameDisk(other.FileSystem());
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

// A folder inside a tree that was a mount of its own at the tree's last whole scan (another disk,
// a bind mount of a folder of any disk, the same one included): its path below the root ("/sub")
// and what tells its disk. Records of earlier versions know only dev and fsid.
struct TreeMount : DiskId {
  std::string path;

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
