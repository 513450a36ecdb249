// The sync layer's side of the store's tree watch hooks: the process-wide event monitor and the
// tree watcher.
#ifndef QV_CORE_SYNC_TREE_WATCH_H_
#define QV_CORE_SYNC_TREE_WATCH_H_

namespace qv {

// Registers the monitor and the tree watcher with the store. Called by start-up before the tree
// models are used; calling it again changes nothing.
void RegisterTreeWatch();

}  // namespace qv

#endif  // QV_CORE_SYNC_TREE_WATCH_H_
