#include "core/store/models/tree_conditions.h"

#include <memory>
#include <vector>

#include "core/foundation/account/config.h"
#include "core/foundation/base/log.h"
#include "core/store/content/content_framework.h"
#include "core/store/content/content_resolver.h"
#include "core/store/content/table_file.h"
#include "core/store/content/table_tree.h"
#include "core/store/content/tree_provider.h"
#include "core/store/models/sync_list.h"
#include "core/store/models/tree.h"
#include "core/store/models/tree_watch_hooks.h"

namespace qv {

Selection NarrowSelection(const Selection& selection, const char* column, int value) {
  Selection narrowed;
  const char* where = selection.GetWhere();
  if (where == nullptr) {
    narrowed = Selection("%s = %d", column, value);
  } else {
    narrowed = Selection("( %s ) AND %s = %d", where, column, value);
  }
  for (int i = 0; i < selection.GetCount(); ++i) {
    switch (selection.GetType(i)) {
      case CONTENT_VALUE_INT32:
        narrowed.Put(selection.GetInt32(i));
        break;
      case CONTENT_VALUE_INT64:
        narrowed.Put(selection.GetInt64(i));
        break;
      case CONTENT_VALUE_TEXT:
        narrowed.Put(selection.GetString(i));
        break;
      default:
        narrowed.Put(selection.GetBlobBase(i), selection.GetBlobSize(i));
        break;
    }
  }
  return narrowed;
}

bool AddProviderCondition::Evaluate(ContentOperation* /*operation*/) {
  // A remote tree marked removed keeps its database registered (only local trees' databases are
  // dropped when they go), so a peer that reports it normal again finds it still served: that
  // database is the one to revive the tree on. A tree newly served costs no file and no
  // descriptor until its rows are needed: an offer may name thousands of folders that this
  // device never takes up.
  std::string folder = Config::database_dir();
  if (err_t rc = RegisterTreeDatabase(folder, tree_uuid_); rc != ERR_OK) {
    QV_LOG_W("Insert Tree fail due to RegisterTreeDatabase(%s/%s) fail : %s", folder.c_str(),
             tree_uuid_.c_str(), quorvel_strerror(rc));
    return false;
  }
  return true;
}

bool SingleLocalTreeDeleteCondition::Evaluate(ContentOperation* /*operation*/) {
  // Removed by the user, a tree that waited for a copy of its rows waits no longer.
  EndAwaitingCopy(tree_id_);
  if (err_t rc = GetTreeWatchHooks()->DelWatchDir(root_); rc != ERR_OK) {
    QV_LOG_W("DelWatchDir(%s) fail : %s", root_.c_str(), quorvel_strerror(rc));
  }
  if (err_t rc = SyncList::DelSyncList(tree_id_); rc != ERR_OK) {
    QV_LOG_W("DelSyncList(%d) fail : %s", tree_id_, quorvel_strerror(rc));
  }
  return true;
}

TreeDeleteCondition::TreeDeleteCondition(const Selection& selection)
    : selection_(NarrowSelection(selection, TableTree::COLUMN_DEVICE_ID, 0)) {}

bool TreeDeleteCondition::Evaluate(ContentOperation* operation) {
  std::vector<std::unique_ptr<Tree>> trees;
  Tree::QueryBy(&trees, selection_);
  for (const auto& tree : trees) {
    SingleLocalTreeDeleteCondition release(tree->root(), tree->id());
    (void)release.Evaluate(operation);
  }
  return true;
}

}  // namespace qv
