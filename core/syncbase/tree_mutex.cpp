/*
 * Keeps the set of tree pairs in use and a second set of pairs whose sync was turned away. A
 * failed sync attempt leaves a note in the second set, and the Unlock that frees the pair takes
 * the note and issues the sync again. Both sets change under one mutex, and TreePairLock ties a
 * successful try to a scope.
 */
#include "core/syncbase/tree_mutex.h"

#include "core/foundation/base/abort.h"
#include "core/foundation/base/log.h"
#include "core/foundation/messaging/inner_request.h"

namespace qv {

std::set<std::pair<int32_t, int32_t>> TreeMutex::tree_mutex_set;
std::set<std::pair<int32_t, int32_t>> TreeMutex::sync_owed_set;
Mutex TreeMutex::mutex;

bool TreeMutex::TryLock(int32_t local_tree_id, int32_t remote_tree_id) {
  MutexAuto lock(&mutex);
  return tree_mutex_set.emplace(local_tree_id, remote_tree_id).second;
}

bool TreeMutex::TryLockForSync(int32_t local_tree_id, int32_t remote_tree_id) {
  MutexAuto lock(&mutex);
  if (tree_mutex_set.emplace(local_tree_id, remote_tree_id).second) {
    // This sync now does the owed work, so the note goes; otherwise Unlock would request one more.
    sync_owed_set.erase({local_tree_id, remote_tree_id});
    return true;
  }
  // A set keeps one entry per pair, so several failed attempts lead to a single new request.
  sync_owed_set.emplace(local_tree_id, remote_tree_id);
  return false;
}

void TreeMutex::Unlock(int32_t local_tree_id, int32_t remote_tree_id) {
  bool owed = false;
  {
    MutexAuto lock(&mutex);
    tree_mutex_set.erase({local_tree_id, remote_tree_id});
    // Taken in the same locked section as the release, so a sync attempt either leaves its note
    // before this point or finds the pair free.
    owed = sync_owed_set.erase({local_tree_id, remote_tree_id}) > 0;
  }
  // The request leaves after the pair is free, so the sync it starts finds the pair free.
  if (owed && !IsAborted()) {
    QV_LOG_I("Sync(%d, %d) waited for the pair: issued again", local_tree_id, remote_tree_id);
    IssueSync(local_tree_id, remote_tree_id);
  }
}

TreePairLock::TreePairLock(int32_t local_tree_id, int32_t remote_tree_id, Mode mode)
    : local_tree_id_(local_tree_id),
      remote_tree_id_(remote_tree_id),
      held_(mode == kTryForSync ? TreeMutex::TryLockForSync(local_tree_id, remote_tree_id)
                                : TreeMutex::TryLock(local_tree_id, remote_tree_id)) {}

TreePairLock::~TreePairLock() {
  if (held_) TreeMutex::Unlock(local_tree_id_, remote_tree_id_);
}

}  // namespace qv
