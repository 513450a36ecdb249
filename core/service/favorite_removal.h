// The removal of a favourite's local copy: only favourites stay on the device, so the files of a
// favourite that is given up go. Every step stays beneath the tree root.
#ifndef QV_CORE_SERVICE_FAVORITE_REMOVAL_H_
#define QV_CORE_SERVICE_FAVORITE_REMOVAL_H_

#include <string>

namespace qv {

// Removes the local copy of the favourite path (normalised, tree-relative) of the tree at root.
// "/" empties the root and keeps the folder; another path removes the file, link or folder it
// names with everything inside. Symbolic links are removed as links and never followed: a link
// inside the favourite goes without its target, and a favourite whose path passes through a link
// leaves the disk as it is. Failures are ignored (the rows go all the same).
//
// Thread contract: any thread; touches nothing but the disk.
void RemoveFavoriteLocalCopy(const std::string& root, const std::string& path);

}  // namespace qv

#endif  // QV_CORE_SERVICE_FAVORITE_REMOVAL_H_
