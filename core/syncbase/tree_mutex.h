// The process-wide, non-blocking lock of a (local tree, remote tree) pair.
#ifndef QV_CORE_SYNCBASE_TREE_MUTEX_H_
#define QV_CORE_SYNCBASE_TREE_MUTEX_H_

#include <stdint.h>

#include <set>
#include <utility>

#include "core/foundation/base/mutex.h"

namespace qv {

// A sync of a pair and a push received for it both take the pair, so one pair is never worked on
// twice at once. Thread-safe; (A, B) and (B, A) are different locks. The mutex is held only for
// the set operations, never across any work, so it has no order with other locks.
class TreeMutex {
 public:
  // True when the caller now holds the pair; false at once when somebody holds it already.
  static bool TryLock(int32_t local_tree_id, int32_t remote_tree_id);
  // A sync's attempt: as TryLock, but when the pair is held the sync is owed to the pair, and the
  // holder's Unlock asks for it again (IssueSync). A sync that meets a push being applied is so
  // run after it instead of being lost.
  static bool TryLockForSync(int32_t local_tree_id, int32_t remote_tree_id);
  // Releases the pair; releasing a pair that is not held does nothing. A sync owed to the pair is
  // requested once the pair is free.
  static void Unlock(int32_t local_tree_id, int32_t remote_tree_id);

  static std::set<std::pair<int32_t, int32_t>> tree_mutex_set GUARDED_BY(mutex);
  // Pairs whose sync found them held.
  static std::set<std::pair<int32_t, int32_t>> sync_owed_set GUARDED_BY(mutex);
  static Mutex mutex;
};

// Holds a pair from a successful try until the end of its scope, then releases it with
// TreeMutex::Unlock, which also asks again for a sync owed to the pair. Thread contract: the
// thread that made it.
class TreePairLock {
 public:
  enum Mode {
    kTry,         // TreeMutex::TryLock
    kTryForSync,  // TreeMutex::TryLockForSync: a sync that finds the pair held is owed to it
  };
  TreePairLock(int32_t local_tree_id, int32_t remote_tree_id, Mode mode);
  ~TreePairLock();
  TreePairLock(const TreePairLock&) = delete;
  TreePairLock& operator=(const TreePairLock&) = delete;

  // False when the try found the pair held: this guard then releases nothing.
  bool held() const { return held_; }

 private:
  const int32_t local_tree_id_;
  const int32_t remote_tree_id_;
  const bool held_;
};

}  // namespace qv

#endif  // QV_CORE_SYNCBASE_TREE_MUTEX_H_
