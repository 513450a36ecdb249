#include "core/syncbase/tree_mutex.h"

namespace qv {

std::set<std::pair<int32_t, int32_t>> TreeMutex::tree_mutex_set;
Mutex TreeMutex::mutex;

bool TreeMutex::TryLock(int32_t local_tree_id, int32_t remote_tree_id) {
  MutexAuto lock(&mutex);
  return tree_mutex_set.emplace(local_tree_id, remote_tree_id).second;
}

void TreeMutex::Unlock(int32_t local_tree_id, int32_t remote_tree_id) {
  MutexAuto lock(&mutex);
  tree_mutex_set.erase({local_tree_id, remote_tree_id});
}

}  // namespace qv
