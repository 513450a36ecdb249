// Removal of a folder with everything below it, by names relative to open folders only.
//
// A received PUT's temporary folder holds what a peer sent: folder modes that deny the owner
// (0000, 0500, 0300) and paths longer than PATH_MAX once the folder's own path is put in front.
// Removal by full paths fails on both; this one works from open descriptors, gives the owner
// back rwx on folders it owns before descending, never follows a symbolic link (a link is removed
// as the link itself) and never descends into another file system.
#ifndef QV_CORE_TRANSFER_TREE_REMOVAL_H_
#define QV_CORE_TRANSFER_TREE_REMOVAL_H_

#include <string>
#include <vector>

namespace qv {

// Appends every name of the folder open at fd but "." and "..", from its start whatever was read
// of fd before; fd stays open. False, with errno, when the folder cannot be read.
bool ReadFolderNames(int fd, std::vector<std::string>* names);

// Removes the entry `name` of the folder open at dir_fd and, when it is a folder, everything
// below it. Holds a few descriptors at a time whatever the depth. 0 when it is gone (or
// was never there); -1 with the errno of the first failure, after removing all it could.
int RemoveTreeAt(int dir_fd, const std::string& name);

}  // namespace qv

#endif  // QV_CORE_TRANSFER_TREE_REMOVAL_H_
