#include "core/sync/tree_change_observer.h"

#include <stdint.h>

#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/foundation/base/abort.h"
#include "core/foundation/base/log.h"
#include "core/foundation/base/mutex.h"
#include "core/foundation/messaging/inner_request.h"
#include "core/store/content/content_resolver.h"
#include "core/store/content/table_file.h"
#include "core/store/content/table_tree.h"
#include "core/store/models/tree_manager.h"
#include "core/store/models/tree_traverse.h"
#include "core/sync/landing.h"
#include "core/sync/sync_worker.h"

namespace qv {
namespace {

int64_t PairKey(int local_tree_id, int other_tree_id) {
  return static_cast<int64_t>(local_tree_id) * (int64_t{1} << 32) + other_tree_id;
}
int PairOther(int64_t key) { return static_cast<int32_t>(static_cast<uint32_t>(key)); }
int PairLocal(int64_t key) { return static_cast<int>((key - PairOther(key)) >> 32); }

Mutex g_pair_mutex;
std::set<int64_t> g_live_pairs GUARDED_BY(g_pair_mutex);
Mutex g_tree_mutex;
std::set<int> g_live_trees GUARDED_BY(g_tree_mutex);
Mutex g_mark_mutex;
std::set<std::pair<int, int>> g_marked_pairs GUARDED_BY(g_mark_mutex);

TreeChangeObserver g_observer;

class CollectVisitor : public ITreeTraverseVisitor {
 public:
  void TreePairVisit(int local_tree_id, int other_tree_id) override {
    pairs.insert(PairKey(local_tree_id, other_tree_id));
  }
  void LocalTreeVisit(int tree_id) override { trees.insert(tree_id); }

  std::set<int64_t> pairs;
  std::set<int> trees;
};

}  // namespace

void TreeChangeObserver::OnHandleChange(void* change) {
  QV_LOG_I("Tree table changed, reload from SQLite");
  CollectVisitor now;
  TreeTraverse(&now);

  std::vector<int64_t> new_pairs;
  std::set<int64_t> old_pairs;
  {
    MutexAuto lock(&g_pair_mutex);
    for (int64_t key : now.pairs) {
      if (g_live_pairs.count(key) == 0) new_pairs.push_back(key);
    }
    old_pairs.swap(g_live_pairs);
    g_live_pairs = now.pairs;
  }
  // What waited in a pair that is gone waits no more.
  for (int64_t key : old_pairs) {
    if (now.pairs.count(key) == 0) {
      (void)GetTreeManager()->SetFilesWaiting(PairLocal(key), PairOther(key), 0, 0);
      ForgetWaitCauses(PairLocal(key), PairOther(key));
    }
  }
  // A new sync of thousands of folders is as many new pairs: they share one socket.
  std::vector<std::pair<int, int>> to_sync;
  for (int64_t key : new_pairs) to_sync.emplace_back(PairLocal(key), PairOther(key));
  for (const auto& [local, other] : IssueSyncs(to_sync)) MarkPairForSync(local, other);

  std::vector<int> new_trees;
  std::set<int> gone_trees;
  {
    MutexAuto lock(&g_tree_mutex);
    for (int id : now.trees) {
      if (g_live_trees.count(id) == 0) new_trees.push_back(id);
    }
    for (int id : g_live_trees) {
      if (now.trees.count(id) == 0) gone_trees.insert(id);
    }
    g_live_trees = now.trees;
  }
  IssueRefreshes(new_trees);

  // The trees that no live pair or scan uses any more: the gone local trees and the ends of the
  // gone pairs.
  std::set<int> in_use = now.trees;
  for (int64_t key : now.pairs) {
    in_use.insert(PairLocal(key));
    in_use.insert(PairOther(key));
  }
  std::set<int> idle = gone_trees;
  for (int64_t key : old_pairs) {
    if (now.pairs.count(key) != 0) continue;
    idle.insert(PairLocal(key));
    idle.insert(PairOther(key));
  }
  for (int id : in_use) idle.erase(id);

  // Only a removed local tree loses its database; one that was disabled or is no longer local,
  // and a remote tree, keeps it. A kept database's connection lets go of its cached pages: each
  // can hold a few MiB that nothing reads until the tree is used again, and a device keeps every
  // such tree it ever had.
  IContentResolver* resolver = GetContentResolver();
  for (int id : idle) {
    static const char* const kColumns[] = {TableTree::COLUMN_UUID, TableTree::COLUMN_STATUS};
    std::unique_ptr<ICursor2> row =
        resolver->Query(TableTree::URI, kColumns, 2, "%s = %d", TableTree::COLUMN_ID, id);
    if (row == nullptr || !row->MoveToNext()) continue;
    const std::string uuid = row->GetString(0);
    const bool removed = row->GetInt32(1) == TableTree::STATUS_REMOVE;
    row.reset();
    if (gone_trees.count(id) != 0 && removed) {
      if (!resolver->DelProvider(TableFile::GenAuthority(uuid), true)) {
        QV_LOG_W("DelTreeProvider(%s) fail", uuid.c_str());
      }
      // A removed tree's missing folder is no longer anything the device waits for.
      (void)GetTreeManager()->SetTreeFolderState(id, ERR_OK);
      (void)GetTreeManager()->SetTreeAccessFault(id, ERR_OK);
    } else {
      resolver->ReleaseMemory(TableFile::GenAuthority(uuid));
    }
  }
  // Nothing is gathered by OnQueryChange, so there is no change object to free.
  (void)change;
}

void AbortInit() {
  ResetAbortFlag();
  ForgetSettledPairs();
  GetTreeManager()->ForgetFilesWaiting();
  ForgetWaitCauses(-1, -1);
  g_observer.OnHandleChange(nullptr);
  // Registered once however often start-up runs on the same database.
  IContentResolver* resolver = GetContentResolver();
  (void)resolver->UnregisterContentObserver(TableTree::URI, &g_observer);
  (void)resolver->RegisterContentObserver(TableTree::URI, false, &g_observer);
}

void AbortClear() {
  (void)GetContentResolver()->UnregisterContentObserver(TableTree::URI, &g_observer);
  {
    MutexAuto pairs(&g_pair_mutex);
    MutexAuto trees(&g_tree_mutex);
    g_live_pairs.clear();
    g_live_trees.clear();
  }
  {
    MutexAuto marks(&g_mark_mutex);
    g_marked_pairs.clear();
  }
  ForgetSettledPairs();
  GetTreeManager()->ForgetFilesWaiting();
  ForgetWaitCauses(-1, -1);
}

void MarkPairForSync(int local_tree_id, int other_tree_id) {
  MutexAuto lock(&g_mark_mutex);
  g_marked_pairs.emplace(local_tree_id, other_tree_id);
}

std::vector<std::pair<int, int>> TakePairsMarkedForSync() {
  MutexAuto lock(&g_mark_mutex);
  std::vector<std::pair<int, int>> pairs(g_marked_pairs.begin(), g_marked_pairs.end());
  g_marked_pairs.clear();
  return pairs;
}

void AbortAddSyncTree(int local_tree_id, int other_tree_id) {
  MutexAuto lock(&g_pair_mutex);
  g_live_pairs.insert(PairKey(local_tree_id, other_tree_id));
}

void AbortDelSyncTree(int local_tree_id, int other_tree_id) {
  MutexAuto lock(&g_pair_mutex);
  g_live_pairs.erase(PairKey(local_tree_id, other_tree_id));
}

bool AbortHasSyncTreeDelete(int local_tree_id, int other_tree_id) {
  MutexAuto lock(&g_pair_mutex);
  return g_live_pairs.count(PairKey(local_tree_id, other_tree_id)) == 0;
}

bool AbortHasFsTreeDelete(int tree_id) {
  MutexAuto lock(&g_tree_mutex);
  return g_live_trees.count(tree_id) == 0;
}

}  // namespace qv
