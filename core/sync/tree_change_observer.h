// The tree watcher: keeps the sets of live tree pairs and live local trees equal to the Tree
// table, starts a sync for every new pair and a refresh for every new local tree, and drops the
// database of a removed local tree. Long-running work asks the sets whether its pair or tree
// still exists.
#ifndef QV_CORE_SYNC_TREE_CHANGE_OBSERVER_H_
#define QV_CORE_SYNC_TREE_CHANGE_OBSERVER_H_

#include <utility>
#include <vector>

#include "core/store/content/content_observer.h"

namespace qv {

// Registered on the Tree table; runs on whichever thread changed it, possibly several at once,
// while that provider's observer lock is held: it reads the store, removes providers and sends
// messages, but never writes to the main database.
class TreeChangeObserver : public ContentObserver {
 public:
  void* OnQueryChange() override { return nullptr; }
  // Deletes change when it is not null.
  void OnHandleChange(void* change) override;
};

// Lowers the abort flag, takes everything in the Tree table that the sets do not hold yet as new
// (syncing and refreshing it), then starts observing the Tree table.
void AbortInit();
// Stops observing the Tree table and empties both sets and the marks.
void AbortClear();

// A manual sync registers its pair before it runs.
void AbortAddSyncTree(int local_tree_id, int other_tree_id);
void AbortDelSyncTree(int local_tree_id, int other_tree_id);
// True when the pair is not live (also before AbortInit).
bool AbortHasSyncTreeDelete(int local_tree_id, int other_tree_id);
// True when the local tree is not live (also before AbortInit).
bool AbortHasFsTreeDelete(int tree_id);

// A sync or a received push that left a difference it could not settle now (a decision dropped or
// failed) marks the pair; the sync timer asks for another sync of every marked pair, so the pair
// does not wait for an unrelated change. Safe from any thread.
void MarkPairForSync(int local_tree_id, int other_tree_id);
// The marked pairs (local, other) in ascending order; they are no longer marked.
std::vector<std::pair<int, int>> TakePairsMarkedForSync();

}  // namespace qv

#endif  // QV_CORE_SYNC_TREE_CHANGE_OBSERVER_H_
