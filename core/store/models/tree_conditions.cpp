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
  // database is the one to revive the tree on.
  auto* resolver = static_cast<ContentResolver*>(GetContentResolver());
  if (resolver->FindProvider(TableFile::GenAuthority(tree_uuid_))) return true;
  std::string folder = Config::database_dir();
  auto provider = std::make_unique<TreeProvider>(tree_uuid_);
  if (err_t rc = provider->OnCreate(folder); rc != ERR_OK) {
    QV_LOG_W("Insert Tree fail due to OnCreate Provider(%s/%s) fail : %s", folder.c_str(),
             tree_uuid_.c_str(), quorvel_strerror(rc));
    return false;
  }
  if (!GetContentResolver()->AddProvider(std::move(provider))) {
    QV_LOG_W("Insert Tree fail due to AddTreeProvider(%s) fail", tree_uuid_.c_str());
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
