#include "core/sync/refresh_task.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "core/foundation/base/abort.h"
#include "core/foundation/base/log.h"
#include "core/foundation/base/unique_fd.h"
#include "core/foundation/os/os_file.h"
#include "core/store/content/content_framework.h"
#include "core/store/content/content_resolver.h"
#include "core/store/content/table_file.h"
#include "core/store/models/tree_manager.h"
#include "core/store/sqlite/cursor.h"
#include "core/sync/disk_identity.h"
#include "core/sync/tree_change_observer.h"
#include "core/sync/tree_folder.h"
#include "core/sync/tree_mounts.h"
#include "core/syncbase/usn.h"
#include "core/transfer/task_monitor.h"

namespace qv {
namespace {

// The walker needs a path to open; the tree root "/" is kept as "" for joining paths.
std::string WalkRoot(const std::string& root) { return root.empty() ? std::string("/") : root; }

// The first row only is read, whatever the table's size.
bool HasNoRow(const Uri& uri) {
  static const char* const kColumns[] = {TableFile::COLUMN_ID};
  std::unique_ptr<ICursor2> cursor =
      GetContentResolver()->sQuery(uri, kColumns, 1, nullptr, nullptr);
  return !cursor->MoveToNext();
}

}  // namespace

RefreshTask::RefreshTask(const std::string& tree_uuid, const std::string& root, int tree_id,
                         int type)
    : ReadFsTask(tree_uuid, root, type),
      FsVisitor(root, tree_id),
      traverser_(WalkRoot(ReadFsTask::root()), this),
      tree_id_(tree_id) {}

RefreshTask::~RefreshTask() = default;

err_t RefreshTask::RootWentDuringWalk(const std::string& walk_root, const TreeFolderId& before,
                                      uint64_t mount_before) {
  TreeFolderId after;
  const err_t read = ReadTreeFolderId(walk_root, &after);
  if (read == ERR_OK && after.SameFileSystem(before) && after.SameFolder(before) &&
      MountIdOf(walk_root) == mount_before) {
    return ERR_OK;
  }
  QV_LOG_W("Tree root (%s) went while the scan read it: nothing of the scan is recorded",
           walk_root.c_str());
  if (read == ERR_DIR_NOENT) {
    ReportTreeFolder(tree_id_, tree_uuid(), walk_root, ERR_DIR_NOENT, "missing");
    return ERR_DIR_NOENT;
  }
  ReportTreeFolder(tree_id_, tree_uuid(), walk_root, ERR_FOLDER_NOT_MOUNTED,
                   read == ERR_NOT_DIR ? "a file at its path" : "gone while the scan read it");
  return read == ERR_NOT_DIR ? ERR_NOT_DIR : ERR_FOLDER_NOT_MOUNTED;
}

bool RefreshTask::Stop() const { return IsAborted() || AbortHasFsTreeDelete(tree_id_); }

void RefreshTask::JudgeMounts(bool plain) {
  recorded_.clear();
  waiting_.clear();
  joining_.clear();
  mounted_during_walk_.clear();
  mounts_recorded_ = LoadTreeMounts(tree_uuid(), &recorded_);
  auto found_at = [this](const std::string& path) -> const TreeMount* {
    for (const TreeMount& found : mounts_found()) {
      if (found.path == path) return &found;
    }
    return nullptr;
  };
  auto below_waiting = [this](const std::string& path) {
    for (const std::string& folder : waiting_) {
      if (AtOrBelow(path, folder)) return true;
    }
    return false;
  };
  // A folder's row describes what its disk held; nothing of it is known where it was not read.
  for (const TreeMount& mount : recorded_) {
    if (plain || IsUnread(mount.path) || below_waiting(mount.path)) continue;
    // Another disk in its place says nothing of its own disk's files, as at the root; nor does
    // its disk if it went while the walk read it.
    const TreeMount* found = found_at(mount.path);
    if (found != nullptr) {
      if (MountWentDuringWalk(mount.path) || !mount.SameDisk(*found)) {
        waiting_.push_back(mount.path);
      }
      continue;
    }
    // The folder still there, not a mount of its own: its disk is not mounted. A folder gone (or
    // a file or a link at its path) is the user's doing: its rows follow the disk.
    auto it = std::lower_bound(entries_.begin(), entries_.end(), mount.path,
                               [](const std::unique_ptr<FileStat>& entry, const std::string& p) {
                                 return entry->path < p;
                               });
    if (it == entries_.end() || (*it)->path != mount.path || (*it)->type != OS_FILE_TYPE_DIR) {
      continue;
    }
    const std::string path = ReadFsTask::root() + mount.path;
    // Mounted again after the walk passed its empty mount point: what follows judges the folder
    // as it is now, which is not what the walk read.
    if (BeginsAMountNow(mount.path)) {
      QV_LOG_W(
          "The disk at (%s) was mounted again while the scan read its mount point: nothing it "
          "lacked is taken as gone, the next scan reads it",
          path.c_str());
      waiting_.push_back(mount.path);
      mounted_during_walk_.push_back(mount.path);
      continue;
    }
    // The very folder that was mounted (bound onto itself, and that binding taken away): nothing
    // changed beneath it.
    DiskId now;
    if (ReadDiskId(path, &now) && mount.SameDisk(now)) continue;
    // The folder that lay under a disk mounted by mistake, holding the tree's files as recorded:
    // the tree's again, it joins by content and its disk is forgotten. A disk's empty mount
    // point, or one with a few files saved into it, waits.
    int looked = 0, held = 0;
    if (FolderHoldsTreeFiles(tree_uuid(), ReadFsTask::root(), &looked, &held, mount.path) &&
        looked > 0) {
      QV_LOG_W(
          "Folder %s of tree %s is no longer a mount, and holds the tree's files (%d of %d looked "
          "at): it is the tree's again, not waiting for a disk",
          path.c_str(), tree_uuid().c_str(), held, looked);
      joining_.push_back(mount.path);
      continue;
    }
    waiting_.push_back(mount.path);
  }
  // Another mount over a folder where none was recorded: its files join. A tree whose mounts were
  // never recorded knew of none, and scans as ever. One that went while the walk read it waits
  // for the next scan.
  for (const TreeMount& found : mounts_found()) {
    if (below_waiting(found.path)) continue;
    if (MountWentDuringWalk(found.path)) {
      waiting_.push_back(found.path);
      continue;
    }
    if (plain || !mounts_recorded_) continue;
    bool known = false;
    for (const TreeMount& mount : recorded_) known = known || mount.path == found.path;
    if (!known) joining_.push_back(found.path);
  }
  for (const std::string& folder : joining_) {
    QV_LOG_W(
        "Folder %s%s of tree %s is on another file system than at the last scan: it joins by "
        "content, what it lacks is fetched and nothing is taken as deleted",
        ReadFsTask::root().c_str(), folder.c_str(), tree_uuid().c_str());
  }
}

RefreshTask::MountState RefreshTask::MountStateOf(const std::string& path) const {
  // Strictly below: the folder itself stands there either way.
  for (const std::string& folder : waiting_) {
    if (path.size() > folder.size() && AtOrBelow(path, folder)) return MountState::kWaits;
  }
  for (const std::string& folder : joining_) {
    if (path.size() > folder.size() && AtOrBelow(path, folder)) return MountState::kJoins;
  }
  return MountState::kPlain;
}

void RefreshTask::RecordMounts(bool joins_whole) {
  std::vector<TreeMount> mounts;
  auto recorded_at = [this](const std::string& path) -> const TreeMount* {
    for (const TreeMount& mount : recorded_) {
      if (mount.path == path) return &mount;
    }
    return nullptr;
  };
  auto joins = [this](const std::string& path) {
    return std::find(joining_.begin(), joining_.end(), path) != joining_.end();
  };
  auto waits = [this](const std::string& path) {
    return std::find(waiting_.begin(), waiting_.end(), path) != waiting_.end() ||
           MountStateOf(path) == MountState::kWaits;
  };
  for (const TreeMount& found : mounts_found()) {
    if (waits(found.path)) continue;
    // A join not whole is made again by the next scan: the mount stays as it was recorded.
    if (joins(found.path) && !joins_whole) {
      if (const TreeMount* before = recorded_at(found.path)) mounts.push_back(*before);
      continue;
    }
    mounts.push_back(found);
  }
  auto found_at = [this](const std::string& path) {
    for (const TreeMount& found : mounts_found()) {
      if (found.path == path) return true;
    }
    return false;
  };
  // What waits, or was not read, is as the last scan knew it; so is a folder that is the tree's
  // again until its join is whole.
  for (const TreeMount& mount : recorded_) {
    if (waits(mount.path) || IsUnread(mount.path) ||
        (joins(mount.path) && !joins_whole && !found_at(mount.path))) {
      mounts.push_back(mount);
    }
  }
  std::sort(mounts.begin(), mounts.end(),
            [](const TreeMount& a, const TreeMount& b) { return a.path < b.path; });
  mounts.erase(std::unique(mounts.begin(), mounts.end(),
                           [](const TreeMount& a, const TreeMount& b) { return a.path == b.path; }),
               mounts.end());
  if (mounts_recorded_ && mounts == recorded_) return;
  (void)SaveTreeMounts(tree_uuid(), mounts);
}

err_t RefreshTask::Run() {
  if (StoreDamaged(tree_id_)) return ERR_DATABASE_DAMAGED;
  if (TreeAwaitsCopy(tree_id_)) return ERR_TREE_AWAITING_COPY;
  const std::string walk_root = WalkRoot(ReadFsTask::root());
  TreeFolderId folder;
  switch (ReadTreeFolderId(walk_root, &folder)) {
    case ERR_OK:
      break;
    case ERR_DIR_NOENT:
      ReportTreeFolder(tree_id_, tree_uuid(), walk_root, ERR_DIR_NOENT, "missing");
      return ERR_DIR_NOENT;
    case ERR_NOT_DIR:
      ReportTreeFolder(tree_id_, tree_uuid(), walk_root, ERR_FOLDER_NOT_MOUNTED,
                       "a file at its path");
      return ERR_NOT_DIR;
    default:
      QV_LOG_E("Tree root (%s) cannot be read : %s", walk_root.c_str(), strerror(errno));
      return ERR_OS_IO;
  }
  // Another file system at the path is a disk not mounted, or another disk: whatever it holds,
  // its listing says nothing of the tree's files.
  const FolderMatch match = MatchTreeFolder(tree_uuid(), folder);
  if (match == FolderMatch::kOtherFileSystem) {
    ReportTreeFolder(tree_id_, tree_uuid(), walk_root, ERR_FOLDER_NOT_MOUNTED,
                     "another file system at its path");
    return ERR_FOLDER_NOT_MOUNTED;
  }
  // Another folder at the path, or one where none is recorded, is the tree's only when it plainly
  // holds the tree's files (moved there by the user, or a copy restored): a folder made in place
  // of the real one, and whatever is saved into it, says nothing of the tree's files. Even then
  // another folder is not the one whose changes the rows followed: it may be a copy made long
  // ago, or a restore not finished yet. It joins by content, as a folder given to the tree anew
  // does: what it lacks is fetched, never taken as deleted, and what it holds of the rows' content
  // keeps their versions, so that nothing other devices changed or deleted meanwhile is undone.
  const bool join = match == FolderMatch::kOtherFolder;
  int looked = 0, found = 0;
  if (match != FolderMatch::kSame &&
      !FolderHoldsTreeFiles(tree_uuid(), ReadFsTask::root(), &looked, &found)) {
    ReportTreeFolder(tree_id_, tree_uuid(), walk_root, ERR_FOLDER_NOT_MOUNTED,
                     match == FolderMatch::kOtherFolder
                         ? "another folder at its path, without the tree's files"
                         : "none recorded for the tree, and the folder does not hold its files");
    return ERR_FOLDER_NOT_MOUNTED;
  }
  // A root this device may not read lists as empty, or not at all: nothing of it is recorded.
  if (DIR* dir = opendir(walk_root.c_str()); dir != nullptr) {
    closedir(dir);
  } else if (errno == EACCES || errno == EPERM) {
    if (!join) ReportTreeFolder(tree_id_, tree_uuid(), walk_root, ERR_OK, "");
    ReportTreeAccess(tree_id_, tree_uuid(), walk_root, ERR_PERMISSION_DENY, kRootUnreadable);
    return ERR_PERMISSION_DENY;
  }
  // A root that can be read but not written is still scanned: what it holds is sent as ever.
  const bool root_unwritable = AccessRefused(walk_root, W_OK, true);
  // A sync of this tree keeps writing while the walk runs: a file it moves in and records after
  // the walk listed its folder would look removed, and one it removes would look like a local
  // edit. Rows stamped from here on were written by someone else after the walk began; the next
  // refresh judges them.
  const int64_t walk_usn = usn.value();
  // The root is held while the walk reads it, as each mount inside is (FsVisitor): a plain
  // unmount of its disk waits for the walk, and a lazy one cannot pass the mount's id on.
  UniqueFd root_held(open(walk_root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  const uint64_t root_mount = MountIdOf(walk_root);
  SeedMounts(walk_root, folder.dev);
  const int walked = traverser_.traverse();
  LookAgainAtMounts();
  if (walked != 0) {
    if (stopped()) return ERR_OK;
    QV_LOG_E("Walk of tree root (%s) fail", walk_root.c_str());
    return ERR_OS_IO;
  }
  // A root whose disk went while the walk read it, or that another folder replaced, was not read
  // whole: nothing the walk missed is taken as deleted, and the folder is said as a scan starting
  // now would find it.
  if (err_t gone = RootWentDuringWalk(walk_root, folder, root_mount); gone != ERR_OK) {
    return gone;
  }
  root_held.reset();
  // A joining folder is said back only once its join is recorded: until then no sync may write
  // into it as if it were the folder the rows describe.
  if (!join) ReportTreeFolder(tree_id_, tree_uuid(), walk_root, ERR_OK, "");

  // The order of the C string comparison, which is SQLite's for the path column.
  std::sort(entries_.begin(), entries_.end(),
            [](const std::unique_ptr<FileStat>& a, const std::unique_ptr<FileStat>& b) {
              return a->path < b->path;
            });

  IndexMonitor progress(tree_id_, static_cast<int32_t>(entries_.size()));
  // Read before this tree's cursor is open: no two databases are held at once.
  const bool first_scan = HasNoRow(uri());
  JudgeMounts(join || first_scan);
  // A disk mounted again during the walk is left as it is, but it is there: not said to wait.
  std::vector<std::string> away;
  for (const std::string& folder : waiting_) {
    if (std::find(mounted_during_walk_.begin(), mounted_during_walk_.end(), folder) ==
        mounted_during_walk_.end()) {
      away.push_back(folder);
    }
  }
  ReportFoldersWaitingForDisk(tree_id_, tree_uuid(), walk_root, away);
  if (first_scan) {
    LoadKnownVersions();
  } else if (join) {
    LoadKnownVersions(true);
  } else if (!joining_.empty()) {
    LoadMountJoinVersions(joining_);
  }
  // Rows a joining folder's scan left to the next refresh: the join is not whole, and the next
  // refresh joins again rather than take what it lacks as deleted.
  int left = 0;
  {
    std::unique_ptr<ICursor2> cursor = GetContentResolver()->sQuery(
        uri(), FileStat::file_projs_without_remote_vclock,
        FileStat::file_projs_without_remote_vclock_len, nullptr, TableFile::COLUMN_PATH);
    std::unique_ptr<FileStat> row;
    auto next_row = [&] {
      if (cursor->MoveToNext()) {
        row = std::make_unique<FileStat>(cursor.get());
      } else {
        row.reset();
      }
    };
    next_row();
    size_t next = 0;
    for (;;) {
      const bool have_entry = next < entries_.size();
      if (!have_entry && !row) break;
      if (Stop()) {
        DiscardBatch();
        return ERR_OK;
      }
      const int order = !row ? -1 : !have_entry ? 1 : entries_[next]->path.compare(row->path);
      // Below a folder that waits for its disk, neither what the folder shows now nor what it
      // lacks says anything of the tree's files; below another file system mounted over a folder
      // what it holds joins by content.
      const std::string& path = order < 0 ? entries_[next]->path : row->path;
      const MountState state = MountStateOf(path);
      const bool joins = join || state == MountState::kJoins;
      // An entry is done with once its step holds what it needs: freeing it as the merge goes
      // keeps the listing and the batch from both being whole at once.
      if (order < 0) {
        if (state == MountState::kJoins && !join) {
          AddMountJoinFileOp(*entries_[next], nullptr);
        } else if (state != MountState::kWaits) {
          AddInsertFileOp(*entries_[next]);
        }
        entries_[next++].reset();
        progress.OnFileIndexed(1);
      } else if (order > 0) {
        if (!IsUnread(row->path) && state != MountState::kWaits) {
          if (row->usn >= walk_usn) {
            ++left;
            if (state == MountState::kJoins) ++mount_left_;
          } else if (joins) {
            AddForgetFileOp(*row);
          } else {
            AddRemoveFileOp(*row);
          }
        }
        next_row();
      } else {
        if (state == MountState::kWaits) {
          // Left as it is.
        } else if (row->usn >= walk_usn) {
          ++left;
          if (state == MountState::kJoins) ++mount_left_;
        } else if (join) {
          AddJoinFileOp(*entries_[next], *row);
        } else if (state == MountState::kJoins) {
          AddMountJoinFileOp(*entries_[next], row.get());
        } else {
          AddUpdateFileOp(*entries_[next], *row);
        }
        entries_[next++].reset();
        progress.OnFileIndexed(1);
        next_row();
      }
    }
  }
  ApplyBatchTail();
  ReportStoreState(tree_id_, true);
  // What cannot be read does not sync, nor does a folder that cannot be written receive anything.
  // Said once the merge has hashed what it needed: a file it was refused counts too.
  const char* access_fault = HasUnread()                             ? kFolderInsideUnreadable
                             : root_unwritable                       ? kRootUnwritable
                             : HasUnwritableFolder()                 ? kFolderInsideUnwritable
                             : HasUnreadableFile() || hash_refused() ? kFileInsideUnreadable
                             : OnReadOnlyFileSystem(walk_root) || HasReadOnlyFolder()
                                 ? kReadOnlyFileSystem
                                 : nullptr;
  ReportTreeAccess(tree_id_, tree_uuid(), walk_root,
                   access_fault != nullptr ? ERR_PERMISSION_DENY : ERR_OK,
                   access_fault != nullptr ? access_fault : "");
  // Recorded once a scan of it was kept whole: the main database lies beside the tree's, and a
  // store that cannot be written takes neither. A join that is not whole is made again by the
  // next refresh; only once recorded does the folder delete what the user deletes in it.
  if (store_fault() != STORE_FAULT_NONE) return error();
  RecordMounts(error() == ERR_OK && mount_left_ == 0 && !(join && left > 0));
  if (match == FolderMatch::kSame) {
    // A record of an earlier version learns the folder's birth time from the folder it names.
    TreeFolderId recorded;
    if (folder.birth != 0 && LoadTreeFolderId(tree_uuid(), &recorded) && recorded.birth == 0) {
      (void)SaveTreeFolderId(tree_uuid(), folder);
    }
    return error();
  }
  if (join && (error() != ERR_OK || left > 0)) return error() != ERR_OK ? error() : ERR_GENERAL;
  if (!SaveTreeFolderId(tree_uuid(), folder) || !join) return error();
  QV_LOG_W(
      "Folder %s of tree %s is another folder than the one recorded, holding the tree's files "
      "(%d of %d looked at): taken as the tree's folder; it joined by content, what it lacks is "
      "fetched and nothing is taken as deleted",
      walk_root.c_str(), tree_uuid().c_str(), found, looked);
  // What it lacks comes by the sync: a tree said missing until now asks for it as it is back.
  if (GetTreeManager()->GetTreeFolderState(tree_id_) == ERR_OK) {
    AskPairsToSync(tree_id_);
  } else {
    ReportTreeFolder(tree_id_, tree_uuid(), walk_root, ERR_OK, "");
  }
  return error();
}

}  // namespace qv
