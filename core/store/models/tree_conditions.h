// Guards of batch steps on the table Tree: a tree's database must exist before its row does, and
// a local tree's watch and selective-sync list go with its removal.
#ifndef QV_CORE_STORE_MODELS_TREE_CONDITIONS_H_
#define QV_CORE_STORE_MODELS_TREE_CONDITIONS_H_

#include <string>

#include "core/store/sqlite/content_operation.h"
#include "core/store/sqlite/selection.h"

namespace qv {

// Creates and registers the tree's database; false (the step skipped) when either fails, also
// for a uuid that cannot name a database file.
class AddProviderCondition : public OperationCondition {
 public:
  explicit AddProviderCondition(std::string tree_uuid) : tree_uuid_(std::move(tree_uuid)) {}
  bool Evaluate(ContentOperation* operation) override;

 private:
  std::string tree_uuid_;
};

// Releases one local tree's watch and list; failures are only logged. Always true.
class SingleLocalTreeDeleteCondition : public OperationCondition {
 public:
  SingleLocalTreeDeleteCondition(std::string root, int tree_id)
      : root_(std::move(root)), tree_id_(tree_id) {}
  bool Evaluate(ContentOperation* operation) override;

 private:
  std::string root_;
  int tree_id_;
};

// Releases the watch and list of every local tree that a removal condition matches. Always true.
class TreeDeleteCondition : public OperationCondition {
 public:
  // Keeps selection narrowed to local trees.
  explicit TreeDeleteCondition(const Selection& selection);
  bool Evaluate(ContentOperation* operation) override;

 private:
  Selection selection_;
};

// A copy of selection whose condition is "( <its condition> ) AND <column> = <value>", with the
// same arguments. Without a condition of its own it becomes "<column> = <value>".
Selection NarrowSelection(const Selection& selection, const char* column, int value);

}  // namespace qv

#endif  // QV_CORE_STORE_MODELS_TREE_CONDITIONS_H_
