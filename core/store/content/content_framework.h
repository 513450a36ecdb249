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
// untouched) instead of starting afresh with no record of what was deleted in it; so does one whose
// database is empty (0 bytes). Each stored database is checked page by page, or in full (every
// index against its table) when the folder lacks the mark of a clean stop. Called once at
// start-up, before any other thread uses the store.
[[nodiscard]] err_t StartupContentFramework(const std::string& folder);
// Drops every provider; each database closes when its last reference goes. Once every database of
// a full start is closed, the mark of a clean stop is left in the folder.
void ShutdownContentFramework();

// How StartupContentFramework checks the stored databases. The core always uses
// STARTUP_CHECK_AS_NEEDED; the start-up benchmark sets the others to compare their cost.
enum StartupCheck {
  STARTUP_CHECK_AS_NEEDED = 0,  // page by page; in full after a stop that was not clean
  STARTUP_CHECK_NONE = 1,       // no check at all, as the core did before it had one
  STARTUP_CHECK_FULL = 2,       // in full, every index against its table, at every start
};
void SetStartupCheck(StartupCheck check);

}  // namespace qv

#endif  // QV_CORE_STORE_CONTENT_CONTENT_FRAMEWORK_H_
