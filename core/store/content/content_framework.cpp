#include "core/store/content/content_framework.h"

#include <sqlite3.h>

#include <memory>
#include <vector>

#include "core/foundation/base/log.h"
#include "core/store/content/content_provider.h"
#include "core/store/content/content_resolver.h"
#include "core/store/content/table_tree.h"
#include "core/store/content/tree_provider.h"

namespace qv {
namespace {

void SetTemporaryFolder(const std::string& folder) {
  // A process-wide setting of the library; set while no other thread uses SQLite.
  char* previous = sqlite3_temp_directory;
  if (previous != nullptr && folder == previous) return;
  sqlite3_temp_directory = sqlite3_mprintf("%s", folder.c_str());
  sqlite3_free(previous);
}

}  // namespace

err_t StartupContentFramework(const std::string& folder) {
  IContentResolver* resolver = GetContentResolver();
  auto main_provider = std::make_unique<ContentProvider>();
  if (err_t rc = main_provider->OnCreate(folder); rc != ERR_OK) return rc;
  SetTemporaryFolder(folder);
  if (!resolver->AddProvider(std::move(main_provider))) return ERR_CONTENT;

  // Collect the uuids and let the cursor go before opening anything else.
  std::vector<std::string> uuids;
  {
    const char* columns[] = {TableTree::COLUMN_UUID};
    std::unique_ptr<ICursor2> cursor = resolver->Query(
        TableTree::URI, columns, 1, "%s = %d", TableTree::COLUMN_STATUS, TableTree::STATUS_NORMAL);
    while (cursor->MoveToNext()) uuids.emplace_back(cursor->GetString(0));
  }
  for (const std::string& uuid : uuids) {
    auto provider = std::make_unique<TreeProvider>(uuid);
    err_t rc = provider->OnCreate(folder);
    if (rc == ERR_OK && !resolver->AddProvider(std::move(provider))) rc = ERR_CONTENT;
    if (rc != ERR_OK) {
      QV_LOG_E("Open database of tree %s fail : %s", uuid.c_str(), quorvel_strerror(rc));
      (void)resolver->Cleanup();
      return rc;
    }
  }
  return ERR_OK;
}

void ShutdownContentFramework() { (void)GetContentResolver()->Cleanup(); }

}  // namespace qv
