/*
 * Reads the enabled normal trees in sync order, gathers the local ids and all ids of a sync, and
 * hands out the pairs when the sync id changes, so rows of one sync must arrive together.
 */
#include "core/store/models/tree_traverse.h"

#include <memory>
#include <vector>

#include "core/store/content/content_resolver.h"
#include "core/store/content/table_device.h"
#include "core/store/content/table_tree.h"
#include "core/store/sqlite/selection.h"

namespace qv {
namespace {

struct TreeRow {
  int id;
  int sync_id;
  int device_id;
};

// Emptying both lists keeps the trees of one sync from being paired with those of the next;
// without a local tree the loops make no call.
void FlushSync(ITreeTraverseVisitor* visitor, std::vector<int>* local, std::vector<int>* all) {
  for (int l : *local) {
    for (int t : *all) {
      if (t != l) visitor->TreePairVisit(l, t);
    }
  }
  local->clear();
  all->clear();
}

}  // namespace

void TreeTraverse(ITreeTraverseVisitor* visitor) {
  std::vector<TreeRow> rows;
  {
    const char* columns[] = {TableTree::COLUMN_ID, TableTree::COLUMN_SYNC_ID,
                             TableTree::COLUMN_DEVICE_ID};
    Selection selection("%s = %d AND %s = %d", TableTree::COLUMN_STATUS, TableTree::STATUS_NORMAL,
                        TableTree::COLUMN_IS_ENABLED, 1);
    std::unique_ptr<ICursor2> cursor = GetContentResolver()->sQuery(
        TableTree::URI, columns, 3, &selection, TableTree::COLUMN_SYNC_ID);
    while (cursor->MoveToNext()) {
      rows.push_back({cursor->GetInt32(0), cursor->GetInt32(1), cursor->GetInt32(2)});
    }
  }

  std::vector<int> local;
  std::vector<int> all;
  bool first = true;
  int current_sync = 0;
  for (const TreeRow& row : rows) {
    if (!first && row.sync_id != current_sync) FlushSync(visitor, &local, &all);
    first = false;
    current_sync = row.sync_id;
    if (row.device_id == TableDevice::LOCAL_DEVICE_ID) {
      visitor->LocalTreeVisit(row.id);
      local.push_back(row.id);
    }
    all.push_back(row.id);
  }
  // No row follows the last sync to trigger its flush, so it happens here; for an empty table both
  // lists are empty.
  FlushSync(visitor, &local, &all);
}

}  // namespace qv
