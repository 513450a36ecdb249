/*
 * Binds one tree's uuid to a database file and answers for its File table. The constructors only
 * store names and derive the authority; OnCreate has to follow, as it checks the uuid and then
 * opens the file through OpenDatabase.
 */
#include "core/store/content/tree_provider.h"

#include "core/foundation/base/log.h"
#include "core/foundation/base/uuid.h"
#include "core/store/content/table_file.h"

namespace qv {

TreeProvider::TreeProvider(const std::string& tree_uuid)
    : TreeProvider(tree_uuid, tree_uuid + ".db") {}

TreeProvider::TreeProvider(const std::string& tree_uuid, const std::string& file_name)
    : tree_uuid_(tree_uuid),
      file_name_(file_name),
      authority_(TableFile::GenAuthority(tree_uuid)) {}

err_t TreeProvider::OnCreate(const std::string& folder) {
  folder_ = folder;
  if (!IsValidUuid(tree_uuid_)) {
    QV_LOG_E("Refuse tree database of invalid uuid %s", tree_uuid_.c_str());
    return ERR_INVALID_UUID;
  }
  return OpenDatabase(file_name_, ERR_CONTENT, "Create Version table fail", false);
}

const char* TreeProvider::GetTable(const Uri& /*uri*/) { return TableFile::NAME; }

bool TreeProvider::OnCreateDatabase() {
  // The table comes before the index that refers to it; the count passed below has to match this
  // array.
  const char* const kCreate[] = {TableFile::CREATE_TABLE, TableFile::CREATE_USN_INDEX};
  return db_.ExecSQLs(kCreate, 2) == ERR_OK;
}

bool TreeProvider::OnUpgradeDatabase(int /*version*/) { return true; }

}  // namespace qv
