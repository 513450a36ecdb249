#include "core/store/models/tree_folder_record.h"

#include <inttypes.h>
#include <stdio.h>

#include <utility>
#include <vector>

#include "core/foundation/base/log.h"
#include "core/store/content/content_resolver.h"
#include "core/store/content/table_config.h"
#include "core/store/sqlite/content_values.h"
#include "core/store/sqlite/selection.h"

namespace qv {
namespace {

// No other Config name begins so.
std::string RecordName(const std::string& tree_uuid) { return "tree_folder:" + tree_uuid; }

std::string MountsName(const std::string& tree_uuid) { return "tree_mounts:" + tree_uuid; }

Selection ByName(const std::string& name) {
  Selection selection("%s = ?", TableConfig::COLUMN_NAME);
  selection.Put(name);
  return selection;
}

}  // namespace

bool LoadTreeFolderId(const std::string& tree_uuid, TreeFolderId* id) {
  std::string text;
  if (!GetContentResolver()->sQueryString(TableConfig::URI, TableConfig::COLUMN_VALUE, &text,
                                          ByName(RecordName(tree_uuid)))) {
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
  (void)GetContentResolver()->sDelete(TableConfig::URI, ByName(RecordName(tree_uuid)));
  (void)GetContentResolver()->sDelete(TableConfig::URI, ByName(MountsName(tree_uuid)));
}

// One mount a line, "dev:fsid:length:path": the length keeps any byte of a path, a newline too.
bool LoadTreeMounts(const std::string& tree_uuid, std::vector<TreeMount>* mounts) {
  std::string text;
  if (!GetContentResolver()->sQueryString(TableConfig::URI, TableConfig::COLUMN_VALUE, &text,
                                          ByName(MountsName(tree_uuid)))) {
    return false;
  }
  std::vector<TreeMount> read;
  size_t at = 0;
  while (at < text.size()) {
    TreeMount mount;
    size_t length = 0;
    int used = 0;
    if (sscanf(text.c_str() + at, "%" SCNu64 ":%" SCNu64 ":%zu:%n", &mount.dev, &mount.fsid,
               &length, &used) != 3 ||
        used <= 0 || length > text.size() - at - static_cast<size_t>(used)) {
      QV_LOG_W("Record of the mounts in tree %s is not readable: taken as none", tree_uuid.c_str());
      return false;
    }
    at += static_cast<size_t>(used);
    mount.path = text.substr(at, length);
    at += length;
    if (at < text.size() && text[at] == '\n') ++at;
    read.push_back(std::move(mount));
  }
  *mounts = std::move(read);
  return true;
}

bool SaveTreeMounts(const std::string& tree_uuid, const std::vector<TreeMount>& mounts) {
  std::string text;
  for (const TreeMount& mount : mounts) {
    char head[96];
    snprintf(head, sizeof(head), "%" PRIu64 ":%" PRIu64 ":%zu:", mount.dev, mount.fsid,
             mount.path.size());
    text += head;
    text += mount.path;
    text += '\n';
  }
  ContentValues values;
  values.Put(TableConfig::COLUMN_NAME, MountsName(tree_uuid));
  values.Put(TableConfig::COLUMN_VALUE, text);
  if (!GetContentResolver()->InsertEx(TableConfig::URI, values, OP_ON_CONFLICT_REPLACE).ok) {
    QV_LOG_E("Record of the mounts in tree %s not written", tree_uuid.c_str());
    return false;
  }
  return true;
}

}  // namespace qv
