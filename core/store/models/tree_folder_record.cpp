#include "core/store/models/tree_folder_record.h"

#include <inttypes.h>
#include <stdio.h>

#include "core/foundation/base/log.h"
#include "core/store/content/content_resolver.h"
#include "core/store/content/table_config.h"
#include "core/store/sqlite/content_values.h"
#include "core/store/sqlite/selection.h"

namespace qv {
namespace {

// No other Config name begins so.
std::string RecordName(const std::string& tree_uuid) { return "tree_folder:" + tree_uuid; }

Selection ByName(const std::string& tree_uuid) {
  Selection selection("%s = ?", TableConfig::COLUMN_NAME);
  selection.Put(RecordName(tree_uuid));
  return selection;
}

}  // namespace

bool LoadTreeFolderId(const std::string& tree_uuid, TreeFolderId* id) {
  std::string text;
  if (!GetContentResolver()->sQueryString(TableConfig::URI, TableConfig::COLUMN_VALUE, &text,
                                          ByName(tree_uuid))) {
    return false;
  }
  TreeFolderId read;
  char end = 0;
  // Records of earlier versions hold no birth time.
  const int fields = sscanf(text.c_str(), "%" SCNu64 ":%" SCNu64 ":%" SCNu64 ":%" SCNu64 "%c",
                            &read.dev, &read.fsid, &read.ino, &read.birth, &end);
  if (fields != 3 && fields != 4) {
    QV_LOG_W("Record of the folder of tree %s is not readable (%s): taken as none",
             tree_uuid.c_str(), text.c_str());
    return false;
  }
  *id = read;
  return true;
}

bool SaveTreeFolderId(const std::string& tree_uuid, const TreeFolderId& id) {
  char text[96];
  snprintf(text, sizeof(text), "%" PRIu64 ":%" PRIu64 ":%" PRIu64 ":%" PRIu64, id.dev, id.fsid,
           id.ino, id.birth);
  ContentValues values;
  values.Put(TableConfig::COLUMN_NAME, RecordName(tree_uuid));
  values.Put(TableConfig::COLUMN_VALUE, std::string(text));
  if (!GetContentResolver()->InsertEx(TableConfig::URI, values, OP_ON_CONFLICT_REPLACE).ok) {
    QV_LOG_E("Record of the folder of tree %s not written", tree_uuid.c_str());
    return false;
  }
  return true;
}

void ForgetTreeFolderId(const std::string& tree_uuid) {
  (void)GetContentResolver()->sDelete(TableConfig::URI, ByName(tree_uuid));
}

}  // namespace qv
