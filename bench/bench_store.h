// A sync of the store's own account with a database per tree, as the benchmarks that sync or
// push between two trees of one process set it up.
#pragma once

#include <stdint.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/foundation/base/errors.h"
#include "core/store/content/content_resolver.h"
#include "core/store/content/table_sync.h"
#include "core/store/content/table_tree.h"
#include "core/store/content/tree_provider.h"
#include "core/store/sqlite/content_values.h"

namespace qv::bench {

struct BenchTree {
  int32_t id;
  std::string uuid;
  std::string root;  // "" for another device's tree
  int32_t device_id;
};

// The sync's row (named "bench", read-write, never synced), then for each tree its database and
// its row. False at the first step that fails.
inline bool AddBenchSync(const std::string& db_dir, int32_t sync_id, const std::string& sync_uuid,
                         const std::vector<BenchTree>& trees) {
  auto insert = [](const Uri& uri, const ContentValues& values) {
    return GetContentResolver()->InsertEx(uri, values, OP_ON_CONFLICT_NONE).ok;
  };
  ContentValues sync;
  sync.Put(TableSync::COLUMN_ID, sync_id);
  sync.Put(TableSync::COLUMN_UUID, sync_uuid);
  sync.Put(TableSync::COLUMN_NAME, "bench");
  sync.Put(TableSync::COLUMN_LAST_SYNC, TableSync::LAST_SYNC_NONE);
  sync.Put(TableSync::COLUMN_TYPE, TableSync::TYPE_NORMAL);
  sync.Put(TableSync::COLUMN_STATUS, TableSync::STATUS_NORMAL);
  sync.Put(TableSync::COLUMN_DEVICE_ID, int32_t{0});
  sync.Put(TableSync::COLUMN_PERM, TableSync::PERM_RDWR);
  if (!insert(TableSync::URI, sync)) return false;
  for (const BenchTree& t : trees) {
    auto provider = std::make_unique<TreeProvider>(t.uuid);
    if (provider->OnCreate(db_dir) != ERR_OK ||
        !GetContentResolver()->AddProvider(std::move(provider))) {
      return false;
    }
    ContentValues tree;
    tree.Put(TableTree::COLUMN_ID, t.id);
    tree.Put(TableTree::COLUMN_UUID, t.uuid);
    tree.Put(TableTree::COLUMN_ROOT, t.root);
    tree.Put(TableTree::COLUMN_DEVICE_ID, t.device_id);
    tree.Put(TableTree::COLUMN_SYNC_ID, sync_id);
    tree.Put(TableTree::COLUMN_STATUS, static_cast<int32_t>(TableTree::STATUS_NORMAL));
    tree.Put(TableTree::COLUMN_LAST_FIND, TableTree::LAST_FIND_NONE);
    tree.Put(TableTree::COLUMN_BACKUP_TYPE, static_cast<int32_t>(TableTree::BACKUP_NONE));
    tree.Put(TableTree::COLUMN_IS_ENABLED, int32_t{1});
    if (!insert(TableTree::URI, tree)) return false;
  }
  return true;
}

}  // namespace qv::bench
