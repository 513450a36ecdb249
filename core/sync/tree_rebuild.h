// The way back for a local tree whose database is gone: the other devices of this account still
// hold a copy of its rows (each keeps one of every tree it syncs with), with the version vectors
// and usns as they last saw them. Rebuilt from those copies, the tree keeps its uuid and its
// history; the scan that follows the start then records what changed in the folder since as
// changes of this tree, so a file deleted anywhere stays deleted and an edit made on one side only
// wins over the older version, where a new tree would have found every file concurrent.
#ifndef QV_CORE_SYNC_TREE_REBUILD_H_
#define QV_CORE_SYNC_TREE_REBUILD_H_

#include <string>

#include "core/foundation/base/errors.h"

namespace qv {

struct TreeWithoutDatabase;

// Asks every device of this account that has a normal tree in the tree's sync, one after the
// other, for its whole copy of the tree (MC_FIND_REQUEST naming the tree as both the asking and
// the asked tree, page by page, each page within the find time-out), and builds
// folder/<uuid>.db from what they send: per path the row with the highest usn, in this device's
// slot layout. The file takes its place only once at least one device has sent its whole copy
// and that copy holds rows; otherwise nothing is left behind and ERR_TREE_NOENT is returned.
// Nothing else is registered: the caller opens the database.
//
// Thread contract: the start-up thread, before any worker runs; blocks for at most the find
// time-out per silent device and page.
[[nodiscard]] err_t RebuildTreeFromPeers(const std::string& folder,
                                         const TreeWithoutDatabase& tree);

// Every tree the content framework found without its database: rebuilt and opened where a copy
// can be had, otherwise taken out of its sync (TakeTreeOutOfSync). Returns the first error of
// opening a rebuilt database or of taking a tree out.
[[nodiscard]] err_t RebuildTreesWithoutDatabase(const std::string& folder);

}  // namespace qv

#endif  // QV_CORE_SYNC_TREE_REBUILD_H_
