// What tells a disk from another, read from a folder: its file system's ids (DiskId), and the
// mount the folder lies on. The scan records it for the tree's root and for every mount inside
// the tree (tree_folder_record.h), and judges by it whether the disk found at a path is the one
// recorded there.
//
// Thread contract: functions of no state; any thread.
#ifndef QV_CORE_SYNC_DISK_IDENTITY_H_
#define QV_CORE_SYNC_DISK_IDENTITY_H_

#include <stdint.h>

#include <string>

#include "core/store/models/tree_folder_record.h"

namespace qv {

// The disk of the folder at path (links followed) or, with fd >= 0 (an O_PATH descriptor will
// do), of the folder fd holds: its device number, fsid, type and size, the folder's inode and
// birth time, and the file system's UUID where the fsid does not tell the disk (costs a look in
// /dev/disk/by-uuid, or a probe of the block device where that holds none). *mount_id, where
// given, is the id of the mount the folder lies on (0 where the kernel gives none). False, with
// errno set, when the folder cannot be looked at.
[[nodiscard]] bool ReadDiskId(const std::string& path, DiskId* id, uint64_t* mount_id = nullptr);
[[nodiscard]] bool ReadDiskIdOf(int fd, DiskId* id, uint64_t* mount_id = nullptr);

// The id of the mount the folder at path (links followed, automounts not) lies on: one the
// kernel never gives again where it can (Linux 6.8 on), else its reusable one (5.8 on); 0 where
// it gives none or the entry cannot be looked at. *dev, where given, gets its st_dev.
uint64_t MountIdOf(const std::string& path, uint64_t* dev = nullptr);
// The same for the entry name of the folder open at dirfd (AT_FDCWD: name is a path), a link at
// name not followed.
uint64_t MountIdAt(int dirfd, const char* name);
// The same where the kernel gives ids never given again, else 0: a reusable id may pass to the
// next mount once this one is gone, so only such an id, or a mount held open, proves the mount
// the same.
uint64_t UniqueMountIdOf(const std::string& path);

// Tests only: the mount ids of an older kernel, reusable (before 6.8) or none (before 5.8).
enum class MountIds { kAsTheKernelGives, kReusable, kNone };
void SetMountIdsForTesting(MountIds ids);

// The UUID of the file system on block device dev, or "" (none found, or the device may not be
// read). For an anonymous device (a network share, a FUSE disk), what tells its file system in
// its place: the SHA-1 of its type and the source it was mounted from, where that names a place
// ("server:/export", a folder), else "".
std::string FileSystemUuidOf(uint64_t dev);

}  // namespace qv

#endif  // QV_CORE_SYNC_DISK_IDENTITY_H_
