#include "core/store/models/usn_content.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "core/foundation/base/log.h"
#include "core/store/content/content_framework.h"
#include "core/store/content/content_resolver.h"
#include "core/store/content/table_device.h"
#include "core/store/content/table_file.h"
#include "core/store/content/table_tree.h"

namespace qv {

err_t GetTreeMaxUsnFromContent(const std::string& tree_uuid, int64_t* max_usn) {
  const std::string column = std::string("MAX(") + TableFile::COLUMN_USN + ")";
  const char* columns[] = {column.c_str()};
  std::unique_ptr<ICursor2> cursor =
      GetContentResolver()->sQuery(TableFile::GenUri(tree_uuid), columns, 1, nullptr, nullptr);
  if (!cursor->MoveToNext()) {
    QV_LOG_E("Read MAX Usn of Tree(%s) from Content fail.", tree_uuid.c_str());
    return ERR_CONTENT;
  }
  // An empty table gives SQL NULL, which reads as 0.
  *max_usn = cursor->GetInt64(0);
  return ERR_OK;
}

err_t GetMaxUsnFromContent() {
  std::vector<std::string> uuids;
  std::vector<bool> local;
  {
    // Another device's tree in a sync this device keeps no folder in (an offer never taken up,
    // say) is not read: its database is made only once its rows are needed, and they would hold
    // only that device's usns. The syncs this device keeps a folder in are collected once: a
    // subquery per row would walk a sync's folders again for each of them.
    const char* columns[] = {TableTree::COLUMN_UUID, TableTree::COLUMN_DEVICE_ID};
    std::unique_ptr<ICursor2> cursor = GetContentResolver()->Query(
        TableTree::URI, columns, 2,
        "%s = %d AND (%s = %d OR %s IN (SELECT lt.%s FROM %s AS lt WHERE lt.%s = %d AND lt.%s = "
        "%d))",
        TableTree::COLUMN_STATUS, TableTree::STATUS_NORMAL, TableTree::COLUMN_DEVICE_ID,
        TableDevice::LOCAL_DEVICE_ID, TableTree::COLUMN_SYNC_ID, TableTree::COLUMN_SYNC_ID,
        TableTree::NAME, TableTree::COLUMN_DEVICE_ID, TableDevice::LOCAL_DEVICE_ID,
        TableTree::COLUMN_STATUS, TableTree::STATUS_NORMAL);
    while (cursor->MoveToNext()) {
      uuids.emplace_back(cursor->GetString(0));
      local.push_back(cursor->GetInt32(1) == TableDevice::LOCAL_DEVICE_ID);
    }
  }
  // Each tree's table is read after the main database's cursor is gone, so no two database
  // mutexes are held at once.
  int64_t highest = 0;
  for (size_t i = 0; i < uuids.size(); ++i) {
    const std::string& uuid = uuids[i];
    // A tree that waits for a copy of its rows has no table yet; its copy raises the counter when
    // it comes. Another device's folder without a database holds no row, and a read would make
    // its file: thousands of them after an offer is taken up.
    if (local[i] ? TreeAwaitsCopy(uuid)
                 : !GetContentResolver()->HasDatabase(TableFile::GenAuthority(uuid))) {
      continue;
    }
    int64_t tree_max = 0;
    if (err_t rc = GetTreeMaxUsnFromContent(uuid, &tree_max); rc != ERR_OK) return rc;
    highest = std::max(highest, tree_max);
  }
  usn.set_value(highest + 1);
  return ERR_OK;
}

}  // namespace qv
