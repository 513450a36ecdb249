// Start and stop of the content store: the main database and one provider per normal tree.
#ifndef QV_CORE_STORE_CONTENT_CONTENT_FRAMEWORK_H_
#define QV_CORE_STORE_CONTENT_CONTENT_FRAMEWORK_H_

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "core/foundation/base/errors.h"

namespace qv {

// A local tree of this device whose database file is missing (moved away by the user after it
// was found damaged): it is still in its sync, and has no provider.
struct TreeWithoutDatabase {
  int32_t id = -1;
  int32_t sync_id = -1;
  std::string uuid;
  std::string root;
};

// Opens the main database in folder (creating the folder, mode 0700) and a provider for every
// tree whose status is normal, and makes folder SQLite's folder for temporary files. Another
// device's tree in a sync where this device keeps no folder is only registered
// (RegisterTreeDatabase), not opened; the database of such a tree in an offer never taken up is
// deleted (nothing reads it: it is made again if the offer is taken up). At the first
// failure every provider registered so far is dropped and that error returned: a damaged, emptied
// or unwritable database refuses the whole start (see ContentProvider::OnCreate); a damaged tree
// database only once every other tree database is checked too, so that each damaged one is
// marked and named at the one start. A local tree
// whose database file is missing, or empty (0 bytes), gets no provider and no new empty database
// (which would start it afresh with no record of what was deleted in it): it stays in its sync
// and waits, listed by TreesAwaitingCopy, until a copy of its rows is put in place.
// Each stored database is checked page by page, or in full (every index against its table) when
// the folder lacks the mark of a clean stop. Called once at start-up, before any other thread uses
// the store.
[[nodiscard]] err_t StartupContentFramework(const std::string& folder);
// The local trees the last StartupContentFramework found without their database that still wait
// for a copy of their rows. Nothing may scan, sync or record such a tree: it has no provider, and
// its reads would find an empty table. Any thread.
std::vector<TreeWithoutDatabase> TreesAwaitingCopy();
bool TreeAwaitsCopy(int32_t tree_id);
bool TreeAwaitsCopy(const std::string& uuid);
// The tree has its database again (a copy put in place and opened) or left its sync: it waits no
// longer. Any thread.
void EndAwaitingCopy(int32_t tree_id);
// Opens folder/<uuid>.db (checked as at start-up) and registers its provider.
[[nodiscard]] err_t OpenTreeDatabase(const std::string& folder, const std::string& uuid);
// Serves another device's tree: folder/<uuid>.db is made or opened only when a call first needs
// its rows (checked then as at start-up), and is closed again while idle when more tree databases
// than the resolver's bound are open. Until then the tree costs no descriptor and no file. An
// invalid uuid is refused (ERR_INVALID_UUID); a tree already served is left as it is.
[[nodiscard]] err_t RegisterTreeDatabase(const std::string& folder, const std::string& uuid);
// The tree's rows are not wanted any more (its row went with an offer that was dropped): its
// provider goes and folder/<uuid>.db is deleted, now or when the last call using it ends.
void DropTreeDatabase(const std::string& folder, const std::string& uuid);
// The databases of other devices' trees in the syncs this device keeps a folder in are read at
// every round of those syncs: the resolver's bound on open tree databases closes them only once
// none of the others (strangers' offered folders above all) may close. The start sets them; this
// updates them after the trees or this device's folders changed. Any thread.
void KeepTreeDatabasesOfJoinedSyncs();
// Sizes the resolver's bounds on open databases to a process that may hold descriptor_limit
// descriptors: all databases together leave a share of them to sockets, folders and files, and
// the tree databases that may close are held open up to what the others leave of that (at most
// kMostOpenClosable), so that a device in many syncs neither runs out of descriptors nor closes
// and opens its trees' databases again at every round. Called before the start.
void BoundOpenDatabases(uint64_t descriptor_limit);
inline constexpr size_t kMostOpenClosable = 512;
// The columns (expressions over the table Tree) the start reads of each tree row: id, uuid,
// root, device id, sync id, whether this device keeps a folder in the sync, whether the sync is
// an offer never taken up. Each row costs the same whatever the rows of its sync: given out so
// that a test can read the query's plan.
std::vector<std::string> StartupTreeColumns();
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
