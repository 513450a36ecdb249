// The walk over the enabled normal trees: every local tree, and every (local tree, other tree)
// pair of the same sync.
#ifndef QV_CORE_STORE_MODELS_TREE_TRAVERSE_H_
#define QV_CORE_STORE_MODELS_TREE_TRAVERSE_H_

namespace qv {

class ITreeTraverseVisitor {
 public:
  virtual ~ITreeTraverseVisitor() = default;
  virtual void TreePairVisit(int local_tree_id, int other_tree_id) = 0;
  virtual void LocalTreeVisit(int) {}
};

// Reads the Tree table (status normal, enabled) ordered by sync and calls LocalTreeVisit for each
// local tree as it is read, then TreePairVisit for each local tree L and each other tree T of the
// same sync (T != L), both in row order. Two local trees of one sync are visited both ways; a sync
// without a local tree gives no call. The visitor is called after the table's cursor is gone, so
// it may use the store.
void TreeTraverse(ITreeTraverseVisitor* visitor);

}  // namespace qv

#endif  // QV_CORE_STORE_MODELS_TREE_TRAVERSE_H_
