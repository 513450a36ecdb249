// Config's read of the main database. It lives with the store rather than beside config.cpp so
// that the foundation stays below the store.
#include <stdlib.h>
#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include "core/foundation/account/config.h"
#include "core/store/content/content_resolver.h"
#include "core/store/content/table_config.h"
#include "core/store/content/table_device.h"

namespace qv {

// The device row is read first and nothing is set until it is found, so a missing row returns
// ERR_CONFIG with Config exactly as it was. A setting without a row in the table Config keeps the
// value it had, so a caller that wants defaults there resets Config beforehand.
err_t Config::ReadFromContent() {
  IContentResolver* resolver = GetContentResolver();
  std::string name, uuid;
  int data_port = 0, route_port = 0;
  {
    // The order here fixes the indexes 0 to 3 below. The data port comes before the route port, so
    // swapping the two in this list alone would exchange them in Config.
    static const char* const kColumns[] = {TableDevice::COLUMN_NAME, TableDevice::COLUMN_UUID,
                                           TableDevice::COLUMN_DATA_PORT,
                                           TableDevice::COLUMN_ROUTE_PORT};
    std::unique_ptr<ICursor2> cursor =
        resolver->Query(TableDevice::URI, kColumns, 4, "%s = %d", TableDevice::COLUMN_ID,
                        TableDevice::LOCAL_DEVICE_ID);
    if (!cursor || !cursor->MoveToNext()) return ERR_CONFIG;
    name = cursor->GetString(0);
    uuid = cursor->GetString(1);
    data_port = cursor->GetInt32(2);
    route_port = cursor->GetInt32(3);
  }
  set_device_name(name);
  set_device_uuid(uuid);
  set_data_port(data_port);
  set_route_port(route_port);

  // Rows are collected first so the database is released before the settings change.
  std::vector<std::pair<std::string, std::string>> rows;
  {
    static const char* const kColumns[] = {TableConfig::COLUMN_NAME, TableConfig::COLUMN_VALUE};
    std::unique_ptr<ICursor2> cursor =
        resolver->sQuery(TableConfig::URI, kColumns, 2, nullptr, nullptr);
    while (cursor && cursor->MoveToNext())
      rows.emplace_back(cursor->GetString(0), cursor->GetString(1));
  }
  // A name without a branch is skipped. NAME_PASSWD is one of them: SaveAccount stores a hash
  // there, not the password, so account_passwd is left alone.
  for (const auto& [key, value] : rows) {
    if (key == TableConfig::NAME_USERNAME) {
      set_account_name(value);
    } else if (key == TableConfig::NAME_DISCOVER_PORT) {
      // atoi gives 0 for a text without leading digits, so "not a number" sets port 0, while
      // "3002" sets 3002.
      set_discover_port(atoi(value.c_str()));
    } else if (key == TableConfig::NAME_SYNC_INTERVAL) {
      config.sync_interval_.store(atoi(value.c_str()));
    } else if (key == TableConfig::NAME_BACKUP_ROOT) {
      set_backup_root(value);
    } else if (key == TableConfig::NAME_TREE_ROOT_PREFIX) {
      set_tree_root_prefix(value);
    }
  }
  return ERR_OK;
}

}  // namespace qv
