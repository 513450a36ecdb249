#include "core/store/content/content_framework.h"

#include <errno.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <set>
#include <vector>

#include "core/foundation/base/log.h"
#include "core/foundation/base/mutex.h"
#include "core/foundation/base/string_format.h"
#include "core/foundation/base/uuid.h"
#include "core/foundation/os/os_file.h"
#include "core/foundation/os/rooted_dir.h"
#include "core/store/content/content_provider.h"
#include "core/store/content/content_resolver.h"
#include "core/store/content/table_device.h"
#include "core/store/content/table_file.h"
#include "core/store/content/table_sync.h"
#include "core/store/content/table_sync_list.h"
#include "core/store/content/table_tree.h"
#include "core/store/content/tree_provider.h"
#include "core/store/sqlite/content_values.h"
#include "core/store/sqlite/xsqlite.h"

namespace qv {
namespace {

// Left in the database folder by a shutdown that closed every database, and taken away by the
// start that follows: a start that finds none follows a crash, a kill or a power cut, after which
// an index may have lost rows its table kept, so every database is checked in full.
constexpr const char* kCleanStopMark = ".clean-stop";

// The folder of the store that started fully; only its shutdown leaves the mark. Touched by the
// thread that starts and stops the store, never while other threads use it.
std::string& StartedFolder() {
  static std::string folder;
  return folder;
}

void LeaveCleanStopMark(const std::string& folder) {
  std::string mark = folder;
  OsPathAppend(&mark, kCleanStopMark);
  // Without waiting: a FIFO at the mark's path fails the mark instead of holding the stop. Nor
  // through a link: a link put there would have the stop truncate whatever file it names.
  int fd =
      open(mark.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0 || fsync(fd) != 0) {
    QV_LOG_E("Leave mark of a clean stop %s fail : %s", mark.c_str(), strerror(errno));
  }
  if (fd >= 0) close(fd);
}

std::atomic<int>& CheckChoice() {
  static std::atomic<int> check{STARTUP_CHECK_AS_NEEDED};
  return check;
}

// Whether the databases of the running start are checked in full when opened: a tree database
// opened later in the start (one rebuilt from a copy) is checked as the others were.
std::atomic<bool>& FullCheckAtOpen() {
  static std::atomic<bool> full{false};
  return full;
}

// The size of the file at path; -1 when it cannot be told (missing, say).
int64_t FileSize(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

void SetTemporaryFolder(const std::string& folder) {
  // A process-wide setting of the library; set while no other thread uses SQLite.
  char* previous = sqlite3_temp_directory;
  if (previous != nullptr && folder == previous) return;
  sqlite3_temp_directory = sqlite3_mprintf("%s", folder.c_str());
  sqlite3_free(previous);
}

// The local trees found without their database by the last start, until each has a copy.
Mutex g_missing_mutex;
std::vector<TreeWithoutDatabase> g_missing GUARDED_BY(g_missing_mutex);

}  // namespace

std::vector<TreeWithoutDatabase> TreesAwaitingCopy() {
  MutexAuto lock(&g_missing_mutex);
  return g_missing;
}

bool TreeAwaitsCopy(int32_t tree_id) {
  MutexAuto lock(&g_missing_mutex);
  return std::any_of(g_missing.begin(), g_missing.end(),
                     [tree_id](const TreeWithoutDatabase& tree) { return tree.id == tree_id; });
}

bool TreeAwaitsCopy(const std::string& uuid) {
  MutexAuto lock(&g_missing_mutex);
  return std::any_of(g_missing.begin(), g_missing.end(),
                     [&uuid](const TreeWithoutDatabase& tree) { return tree.uuid == uuid; });
}

void EndAwaitingCopy(int32_t tree_id) {
  MutexAuto lock(&g_missing_mutex);
  std::erase_if(g_missing,
                [tree_id](const TreeWithoutDatabase& tree) { return tree.id == tree_id; });
}

namespace {

std::string TreeDatabasePath(const std::string& folder, const std::string& uuid) {
  std::string path = folder;
  OsPathAppend(&path, uuid + ".db");
  return path;
}

// Opens folder/<uuid>.db, checked as the start checks; again: it was checked by this process
// before (and closed since to bound the open ones), so only a damage mark refuses it.
err_t OpenTreeProvider(const std::string& folder, const std::string& uuid, bool again,
                       std::unique_ptr<TreeProvider>* out) {
  auto provider = std::make_unique<TreeProvider>(uuid);
  provider->set_full_check(!again && FullCheckAtOpen().load());
  provider->set_no_check(again || CheckChoice().load() == STARTUP_CHECK_NONE);
  if (err_t rc = provider->OnCreate(folder); rc != ERR_OK) return rc;
  *out = std::move(provider);
  return ERR_OK;
}

// Registers another device's tree as closable; opened, when given, holds its provider opened
// (and checked) already.
err_t ServeClosable(const std::string& folder, const std::string& uuid,
                    std::unique_ptr<TreeProvider> opened) {
  auto checked = std::make_shared<std::atomic<bool>>(opened != nullptr);
  auto open = [folder, uuid, checked]() -> std::unique_ptr<IContentProvider> {
    std::unique_ptr<TreeProvider> provider;
    if (err_t rc = OpenTreeProvider(folder, uuid, checked->load(), &provider); rc != ERR_OK) {
      QV_LOG_E("Open database of another device's tree %s fail : %s", uuid.c_str(),
               quorvel_strerror(rc));
      return nullptr;
    }
    checked->store(true);
    return provider;
  };
  IContentResolver* resolver = GetContentResolver();
  const std::string authority = TableFile::GenAuthority(uuid);
  if (!resolver->AddClosableProvider(authority, TreeDatabasePath(folder, uuid), std::move(open),
                                     std::move(opened))) {
    return ERR_CONTENT;
  }
  return ERR_OK;
}

}  // namespace

err_t OpenTreeDatabase(const std::string& folder, const std::string& uuid) {
  std::unique_ptr<TreeProvider> provider;
  if (err_t rc = OpenTreeProvider(folder, uuid, false, &provider); rc != ERR_OK) return rc;
  return GetContentResolver()->AddProvider(std::move(provider)) ? ERR_OK : ERR_CONTENT;
}

err_t RegisterTreeDatabase(const std::string& folder, const std::string& uuid) {
  // The uuid becomes a file name and may come from a peer: refused before anything is served.
  if (!IsValidUuid(uuid)) {
    QV_LOG_E("Refuse tree database of invalid uuid %s", uuid.c_str());
    return ERR_INVALID_UUID;
  }
  // False when served already (this device's own tree, or registered before): kept as it is.
  (void)ServeClosable(folder, uuid, nullptr);
  return ERR_OK;
}

void DropTreeDatabase(const std::string& folder, const std::string& uuid) {
  if (!IsValidUuid(uuid)) return;
  IContentResolver* resolver = GetContentResolver();
  // Served: the resolver deletes the file, now or as the last call using it ends.
  (void)resolver->DelProvider(TableFile::GenAuthority(uuid), true);
  // Never served in this run (a file left by an earlier one): deleted unless open, as a provider
  // that is open still deletes it when it closes.
  XSQLite::DeleteUnlessOpen(TreeDatabasePath(folder, uuid));
}

namespace {

// The condition, on a row of the table Tree, that this device keeps a folder in the row's sync.
// The syncs are collected once for the whole query: a subquery per row would walk the trees of a
// sync again for each of its rows, so an offer naming thousands of folders would cost their
// square.
std::string JoinedSyncCondition() {
  std::string joined;
  StringFormat(&joined, "%s.%s IN (SELECT jt.%s FROM %s AS jt WHERE jt.%s = %d AND jt.%s = %d)",
               TableTree::NAME, TableTree::COLUMN_SYNC_ID, TableTree::COLUMN_SYNC_ID,
               TableTree::NAME, TableTree::COLUMN_DEVICE_ID, TableDevice::LOCAL_DEVICE_ID,
               TableTree::COLUMN_STATUS, TableTree::STATUS_NORMAL);
  return joined;
}

}  // namespace

std::vector<std::string> StartupTreeColumns() {
  // Whether the sync is an offer of another account's device that this device never took up (it
  // saved no permission to restore, as a sync learnt from this account's devices does); collected
  // once, as the joined syncs are.
  std::string offer;
  StringFormat(&offer,
               "%s.%s IN (SELECT os.%s FROM %s AS os WHERE os.%s > 0 AND os.%s = %d AND os.%s NOT "
               "IN (SELECT od.%s FROM %s AS od WHERE od.%s = 1))",
               TableTree::NAME, TableTree::COLUMN_SYNC_ID, TableSync::COLUMN_ID, TableSync::NAME,
               TableSync::COLUMN_DEVICE_ID, TableSync::COLUMN_RESTORE_SHARE_PERM,
               TableSync::RESTORE_SHARE_PERM_NULL, TableSync::COLUMN_DEVICE_ID,
               TableDevice::COLUMN_ID, TableDevice::NAME, TableDevice::COLUMN_IS_MINE);
  return {TableTree::COLUMN_ID,
          TableTree::COLUMN_UUID,
          TableTree::COLUMN_ROOT,
          TableTree::COLUMN_DEVICE_ID,
          TableTree::COLUMN_SYNC_ID,
          JoinedSyncCondition(),
          offer};
}

void KeepTreeDatabasesOfJoinedSyncs() {
  IContentResolver* resolver = GetContentResolver();
  std::set<std::string> kept;
  {
    const char* columns[] = {TableTree::COLUMN_UUID};
    const std::string joined = JoinedSyncCondition();
    std::unique_ptr<ICursor2> cursor =
        resolver->Query(TableTree::URI, columns, 1, "%s <> %d AND %s = %d AND %s",
                        TableTree::COLUMN_DEVICE_ID, TableDevice::LOCAL_DEVICE_ID,
                        TableTree::COLUMN_STATUS, TableTree::STATUS_NORMAL, joined.c_str());
    while (cursor->MoveToNext()) {
      const char* uuid = cursor->GetString(0);
      if (uuid != nullptr && IsValidUuid(uuid)) kept.insert(TableFile::GenAuthority(uuid));
    }
  }
  resolver->SetKeptClosable(std::move(kept));
}

void BoundOpenDatabases(uint64_t descriptor_limit) {
  // The folders remembered while walking trees take their own bound, and sockets, watches, files
  // in transfer and journals a fixed share more: at most 90 descriptors beside 801 databases were
  // seen at a device with 400 syncs of one peer, all of which this holds open under 1,024.
  const uint64_t reserve = RememberedFoldersBound(descriptor_limit) + 64;
  const uint64_t total = descriptor_limit > reserve ? descriptor_limit - reserve : 0;
  IContentResolver* resolver = GetContentResolver();
  resolver->SetOpenBound(static_cast<size_t>(std::min<uint64_t>(total, SIZE_MAX)));
  resolver->SetClosableBound(static_cast<size_t>(std::min<uint64_t>(total, kMostOpenClosable)));
}

err_t StartupContentFramework(const std::string& folder) {
  IContentResolver* resolver = GetContentResolver();
  StartedFolder().clear();
  std::string clean_mark = folder;
  OsPathAppend(&clean_mark, kCleanStopMark);
  const int check = CheckChoice().load();
  // Only a stop of the store leaves the mark, and it leaves a regular file: anything else at its
  // path (a FIFO, a folder, a link that may point at any file) says nothing of the last stop.
  struct stat mark_stat;
  const bool mark_found = lstat(clean_mark.c_str(), &mark_stat) == 0;
  const bool mark_regular = mark_found && S_ISREG(mark_stat.st_mode);
  // A folder may hold what is not the store's: it stays. Anything else goes as a name alone.
  const bool mark_removable = !mark_found || !S_ISDIR(mark_stat.st_mode);
  if (mark_found && !mark_regular) {
    QV_LOG_W(
        "Mark of a clean stop %s is no regular file: the last stop is taken as not clean, "
        "and the entry is %s",
        clean_mark.c_str(), mark_removable ? "removed" : "left as it is");
  }
  const bool clean =
      check == STARTUP_CHECK_NONE || (check == STARTUP_CHECK_AS_NEEDED && mark_regular);
  std::string main_path = folder;
  OsPathAppend(&main_path, "Quorvel.db");
  FullCheckAtOpen().store(!clean);
  if (!clean && access(main_path.c_str(), F_OK) == 0) {
    QV_LOG_W("The store in %s was not closed cleanly: each database is checked in full",
             folder.c_str());
  }
  auto main_provider = std::make_unique<ContentProvider>();
  main_provider->set_full_check(!clean);
  main_provider->set_no_check(check == STARTUP_CHECK_NONE);
  if (err_t rc = main_provider->OnCreate(folder); rc != ERR_OK) return rc;
  SetTemporaryFolder(folder);
  if (!resolver->AddProvider(std::move(main_provider))) return ERR_CONTENT;

  // Collect the trees and let the cursor go before opening anything else.
  struct StoredTree {
    int32_t id;
    int32_t sync_id;
    std::string uuid;
    std::string root;
    bool local;
    bool joined;  // this device keeps a folder in the tree's sync
    bool offer;   // the tree's sync is an offer never taken up
  };
  std::vector<StoredTree> trees;
  {
    const std::vector<std::string> expressions = StartupTreeColumns();
    std::vector<const char*> columns;
    for (const std::string& expression : expressions) columns.push_back(expression.c_str());
    std::unique_ptr<ICursor2> cursor =
        resolver->Query(TableTree::URI, columns.data(), static_cast<int>(columns.size()), "%s = %d",
                        TableTree::COLUMN_STATUS, TableTree::STATUS_NORMAL);
    while (cursor->MoveToNext()) {
      const char* root = cursor->GetString(2);
      trees.push_back({cursor->GetInt32(0), cursor->GetInt32(4), cursor->GetString(1),
                       root != nullptr ? root : "",
                       cursor->GetInt32(3) == TableDevice::LOCAL_DEVICE_ID,
                       cursor->GetInt32(5) != 0, cursor->GetInt32(6) != 0});
    }
  }
  // The databases this device syncs from are read every round: the bound closes them last, so
  // that strangers' folders are what it closes first.
  {
    std::set<std::string> kept;
    for (const StoredTree& tree : trees) {
      if (!tree.local && tree.joined) kept.insert(TableFile::GenAuthority(tree.uuid));
    }
    resolver->SetKeptClosable(std::move(kept));
  }
  std::vector<TreeWithoutDatabase> missing_trees;
  int offered_dropped = 0;
  err_t refused = ERR_OK;
  for (const StoredTree& tree : trees) {
    if (!tree.local && !tree.joined && IsValidUuid(tree.uuid)) {
      // Nothing reads another device's tree in a sync this device keeps no folder in: served, and
      // opened only if that changes. An untaken offer's database, left by an earlier run, goes.
      if (tree.offer) {
        std::string path = TreeDatabasePath(folder, tree.uuid);
        if (FileSize(path) >= 0) {
          XSQLite::DeleteUnlessOpen(path);
          ++offered_dropped;
        }
      }
      (void)ServeClosable(folder, tree.uuid, nullptr);
      continue;
    }
    std::string path = folder;
    OsPathAppend(&path, tree.uuid + ".db");
    // A uuid that is no uuid is refused by the provider before its name touches the disk. A tree's
    // database is made whole (its tables) before its row is written, so an empty one was cut
    // (a disk that lost it, a careless program): it holds no more than a missing one.
    const int64_t size = IsValidUuid(tree.uuid) ? FileSize(path) : 1;
    if (size == 0) {
      QV_LOG_W("Database %s of tree %s is empty (0 bytes): %s", path.c_str(), tree.uuid.c_str(),
               tree.local ? "taken as missing" : "made again and fetched again from its device");
    }
    if (tree.local && size <= 0) {
      // No provider, so nothing writes a new empty database in its place before the start has
      // asked the other devices for their copy of the tree.
      QV_LOG_W("Database %s of tree %s is missing: its rows are asked of this account's devices",
               path.c_str(), tree.uuid.c_str());
      missing_trees.push_back({tree.id, tree.sync_id, tree.uuid, tree.root});
      continue;
    }
    if (!tree.local && size < 0) {
      // Another device's folder that never held a row here has no database, and gets one only
      // once a call needs its rows: a start does not make thousands of them (an offer taken up).
      (void)ServeClosable(folder, tree.uuid, nullptr);
      continue;
    }
    err_t rc = ERR_OK;
    if (tree.local) {
      rc = OpenTreeDatabase(folder, tree.uuid);
    } else {
      // Checked now, as this device's own are; closed again while idle beyond the bound.
      std::unique_ptr<TreeProvider> provider;
      rc = OpenTreeProvider(folder, tree.uuid, false, &provider);
      if (rc == ERR_OK && ServeClosable(folder, tree.uuid, std::move(provider)) != ERR_OK) {
        rc = ERR_CONTENT;
      }
    }
    if (rc != ERR_OK) {
      // Whose tree it is decides the user's way out: this device's tree waits for a copy once
      // its file is moved out, another device's copy is fetched again.
      QV_LOG_E("Open database of %s tree %s (%s) fail : %s",
               tree.local ? "this device's" : "another device's", tree.uuid.c_str(),
               tree.root.c_str(), quorvel_strerror(rc));
      // Another device's tree that could not be opened for a cause other than damage (no
      // descriptor left, say) is tried again when a call first needs it: the start needs none of
      // them open.
      if (!tree.local && rc != ERR_DATABASE_DAMAGED &&
          ServeClosable(folder, tree.uuid, nullptr) == ERR_OK) {
        continue;
      }
      // The other trees' databases are still checked, so one start names every damaged file.
      if (rc == ERR_DATABASE_DAMAGED) {
        if (refused == ERR_OK) refused = rc;
        continue;
      }
      (void)resolver->Cleanup();
      return rc;
    }
  }
  if (refused != ERR_OK) {
    (void)resolver->Cleanup();
    return refused;
  }
  if (offered_dropped > 0) {
    QV_LOG_W("Deleted the databases of %d folders in offers never taken up", offered_dropped);
  }
  {
    MutexAuto lock(&g_missing_mutex);
    g_missing = std::move(missing_trees);
  }
  // From here until the shutdown the databases are written: a crash meanwhile leaves no mark.
  if (mark_removable && unlink(clean_mark.c_str()) != 0 && errno != ENOENT) {
    QV_LOG_E("Remove mark of a clean stop %s fail : %s", clean_mark.c_str(), strerror(errno));
  }
  StartedFolder() = folder;
  return ERR_OK;
}

void SetStartupCheck(StartupCheck check) { CheckChoice().store(check); }

void ShutdownContentFramework() {
  {
    MutexAuto lock(&g_missing_mutex);
    g_missing.clear();
  }
  (void)GetContentResolver()->Cleanup();
  if (StartedFolder().empty()) return;
  LeaveCleanStopMark(StartedFolder());
  StartedFolder().clear();
}

}  // namespace qv
