// The reset of the whole store when an account is set up on this device, and the writers of this
// device's settings into its own device row and the table Config. Config::ReadFromContent reads
// back what these write.
#ifndef QV_CORE_STORE_MODELS_DATABASE_INIT_H_
#define QV_CORE_STORE_MODELS_DATABASE_INIT_H_

#include "core/foundation/base/errors.h"

namespace qv {

// Drops every tree database and empties the main database, then writes the two fixed device
// rows: this device (id 0) under the host name and a new uuid, and the placeholder creator (id
// -1, "NULL"). ERR_CONFIG when a fixed row cannot be written; a watch that cannot be released
// stops the reset before the database is cleared and its code is returned.
//
// Thread contract: the caller keeps every other core operation out while it runs (the API
// object's write lock).
[[nodiscard]] err_t DatabaseInit();

// Each writes the database first and changes Config only after that write succeeded.
// ERR_CONTENT on failure, except SaveDeviceName (ERR_CONFIG).
[[nodiscard]] err_t SaveDiscoverPort(int port);
[[nodiscard]] err_t SaveRoutePort(int port);
[[nodiscard]] err_t SaveDataPort(int port);
// Stores the account name and the hex SHA-1 of the password; the password itself stays in memory.
[[nodiscard]] err_t SaveAccount(const char* username, const char* passwd);
// Also forgets the backup root every device row had recorded.
[[nodiscard]] err_t SaveBackupRoot(const char* root);
[[nodiscard]] err_t SaveTreeRootPrefix(const char* prefix);
[[nodiscard]] err_t SaveDeviceName(const char* name);

}  // namespace qv

#endif  // QV_CORE_STORE_MODELS_DATABASE_INIT_H_
