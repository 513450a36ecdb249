// Start and stop of the content store: the main database and one provider per normal tree.
#ifndef QV_CORE_STORE_CONTENT_CONTENT_FRAMEWORK_H_
#define QV_CORE_STORE_CONTENT_CONTENT_FRAMEWORK_H_

#include <string>

#include "core/foundation/base/errors.h"

namespace qv {

// Opens the main database in folder (creating the folder, mode 0700) and a provider for every
// tree whose status is normal, and makes folder SQLite's folder for temporary files. At the first
// failure every provider registered so far is dropped and that error returned: a damaged, emptied
// or unwritable database refuses the whole start (see ContentProvider::OnCreate). A local tree
// whose database file is missing leaves its sync (status removed, favourites dropped, its folder
// untouched) instead of starting afresh with no record of what was deleted in it. Called once at
// start-up, before any other thread uses the store.
[[nodiscard]] err_t StartupContentFramework(const std::string& folder);
// Drops every provider; each database closes when its last reference goes.
void ShutdownContentFramework();

}  // namespace qv

#endif  // QV_CORE_STORE_CONTENT_CONTENT_FRAMEWORK_H_
