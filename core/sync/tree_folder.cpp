#include "core/sync/tree_folder.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "core/foundation/base/log.h"
#include "core/foundation/base/mutex.h"
#include "core/foundation/messaging/inner_request.h"
#include "core/foundation/os/os_file.h"
#include "core/store/content/content_resolver.h"
#include "core/store/content/table_file.h"
#include "core/store/models/tree.h"
#include "core/store/models/tree_manager.h"
#include "core/store/sqlite/cursor.h"
#include "core/store/sqlite/selection.h"
#include "core/sync/disk_identity.h"
#include "core/sync/landing.h"
#include "core/sync/tree_change_observer.h"

namespace qv {
namespace {

// The root as the log shows it: the system root is kept as "".
const char* Shown(const std::string& root) { return root.empty() ? "/" : root.c_str(); }

// Rows looked at in a folder that is not the one recorded: enough to tell the tree's files moved
// or restored from a folder holding a few files of its own, few enough to cost nothing beside a
// scan.
constexpr int kSampleRows = 64;

// Whether the row's file stands at root as recorded: a regular file of the recorded size. Links
// are not followed: a link inside the folder is not the file the row names.
bool StandsAsRecorded(const std::string& root, const std::string& path, int64_t length) {
  struct stat st;
  if (lstat((root + path).c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && static_cast<int64_t>(st.st_size) == length;
}

// Trees whose access fault came from a read-only file system: a look that finds it writable
// again asks for a scan, which judges the whole folder.
Mutex g_read_only_mutex;
std::set<int32_t> g_read_only_trees GUARDED_BY(g_read_only_mutex);

}  // namespace

uint64_t FileSystemIdOf(const std::string& path) {
  struct statfs fs;
  return statfs(path.c_str(), &fs) == 0 ? FileSystemIdOf(fs) : 0;
}

uint64_t FileSystemIdOf(const struct statfs& fs) {
  uint32_t words[2];
  static_assert(sizeof(words) == sizeof(fs.f_fsid));
  memcpy(words, &fs.f_fsid, sizeof(words));
  return (static_cast<uint64_t>(words[0]) << 32) | words[1];
}

const char kRootUnreadable[] = "no right to read it";
const char kRootUnwritable[] = "no right to write it";
const char kFolderInsideUnreadable[] = "a folder in it cannot be read";
const char kFolderInsideUnwritable[] = "a folder in it cannot be written";
const char kFileInsideUnreadable[] = "a file in it cannot be read";
const char kReadOnlyFileSystem[] = "a read-only file system";

bool OnReadOnlyFileSystem(const std::string& root) {
  struct statvfs vfs;
  return statvfs(root.empty() ? "/" : root.c_str(), &vfs) == 0 && (vfs.f_flag & ST_RDONLY) != 0;
}

bool OnReadOnlyMount(const std::string& path) {
  // The write check of faccessat answers EROFS for a read-only mount as well as for a read-only
  // file system, whoever asks; statvfs would need the mount's flags besides.
  return faccessat(AT_FDCWD, path.empty() ? "/" : path.c_str(), W_OK,
                   AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0 &&
         errno == EROFS;
}

bool AccessRefused(const std::string& path, int mode, bool follow_link) {
  // The effective ids and capabilities, not the real ones access() would take: a device root
  // may run without the rights to override modes, and its writes meet the modes then.
  const int flags = AT_EACCESS | (follow_link ? 0 : AT_SYMLINK_NOFOLLOW);
  if (faccessat(AT_FDCWD, path.empty() ? "/" : path.c_str(), mode, flags) == 0) return false;
  return errno == EACCES || errno == EPERM;
}

void ReportTreeAccess(int32_t tree_id, const std::string& tree_uuid, const std::string& root,
                      err_t fault, const char* why) {
  // Only a root on a read-only file system is looked at by every sync and push: one inside would
  // have each of them ask for a scan.
  const bool root_read_only =
      fault != ERR_OK && strcmp(why, kReadOnlyFileSystem) == 0 && OnReadOnlyFileSystem(root);
  {
    MutexAuto lock(&g_read_only_mutex);
    if (root_read_only) {
      g_read_only_trees.insert(tree_id);
    } else {
      g_read_only_trees.erase(tree_id);
    }
  }
  const err_t before = GetTreeManager()->SetTreeAccessFault(tree_id, fault);
  if (fault == before) return;
  if (fault != ERR_OK) {
    QV_LOG_E(
        "Folder %s of tree %s cannot be read or written whole (%s): what it cannot give or take "
        "does not sync, and the tree's status says so until it can",
        Shown(root), tree_uuid.c_str(), why);
  } else {
    QV_LOG_W("Folder %s of tree %s can be read and written again", Shown(root), tree_uuid.c_str());
    // The syncs met meanwhile could not write what they fetched, nor send what they could not
    // read.
    AskPairsToSync(tree_id);
  }
}

err_t ReadTreeFolderId(const std::string& root, TreeFolderId* id) {
  const std::string path = root.empty() ? std::string("/") : root;
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    return errno == ENOENT || errno == ENOTDIR ? ERR_DIR_NOENT : ERR_OS_IO;
  }
  if (!S_ISDIR(st.st_mode)) return ERR_NOT_DIR;
  // What tells its file system: a telling fsid, or the UUID where the fsid does not tell.
  DiskId disk;
  if (!ReadDiskId(path, &disk)) {
    return errno == ENOENT || errno == ENOTDIR ? ERR_DIR_NOENT : ERR_OS_IO;
  }
  id->dev = disk.dev;
  id->fsid = disk.fsid;
  id->ino = disk.ino;
  id->birth = disk.birth;
  id->type = disk.type;
  id->blocks = disk.blocks;
  id->uuid = disk.uuid;
  return ERR_OK;
}

FolderMatch MatchTreeFolder(const std::string& tree_uuid, const TreeFolderId& now) {
  TreeFolderId recorded;
  if (!LoadTreeFolderId(tree_uuid, &recorded)) return FolderMatch::kUnrecorded;
  if (!recorded.SameFileSystem(now)) return FolderMatch::kOtherFileSystem;
  return recorded.SameFolder(now) ? FolderMatch::kSame : FolderMatch::kOtherFolder;
}

bool FolderHoldsTreeFiles(const std::string& tree_uuid, const std::string& root, int* looked,
                          int* found, const std::string& below) {
  *looked = 0;
  *found = 0;
  const Uri uri = TableFile::GenUri(tree_uuid);
  static const char* const kColumns[] = {TableFile::COLUMN_ID, TableFile::COLUMN_LENGTH,
                                         TableFile::COLUMN_PATH};
  // Only files count: a restore tool lays out the folders first, and a folder says nothing of
  // the files it should hold.
  auto rows = [&](const char* more) {
    if (below.empty()) {
      return Selection("%s = %d AND %s = %d%s", TableFile::COLUMN_STATUS, TableFile::STATUS_NORMAL,
                       TableFile::COLUMN_TYPE, OS_FILE_TYPE_FILE, more);
    }
    Selection selection(
        ("%s = %d AND %s = %d AND " + Selection::PrefixCondition(TableFile::COLUMN_PATH) + "%s")
            .c_str(),
        TableFile::COLUMN_STATUS, TableFile::STATUS_NORMAL, TableFile::COLUMN_TYPE,
        OS_FILE_TYPE_FILE, more);
    selection.PutPrefix(below + "/");
    return selection;
  };
  auto live = [&](int64_t from) {
    const std::string more = std::string(" AND ") + TableFile::COLUMN_ID + " >= ?";
    Selection selection = rows(more.c_str());
    selection.Put(from);
    return selection;
  };
  // Ids count from 1, and an aggregate of no row reads as 0; a table that cannot be read tells
  // nothing, and the folder is not taken on nothing.
  const Selection all = rows("");
  const std::string max_id = std::string("MAX(") + TableFile::COLUMN_ID + ")";
  const std::string min_id = std::string("MIN(") + TableFile::COLUMN_ID + ")";
  const int64_t last = GetContentResolver()->sQueryInt64(uri, max_id.c_str(), -1, all);
  if (last < 0) return false;
  if (last == 0) return true;
  const int64_t first = GetContentResolver()->sQueryInt64(uri, min_id.c_str(), -1, all);
  if (first <= 0) return false;
  // One index lookup per row, at ids spread evenly from the first live row to the last.
  const std::string walk_root = root == "/" ? std::string() : root;
  int64_t next = first;
  for (int i = 0; i < kSampleRows && next <= last; ++i) {
    const int64_t target = first + (last - first) * i / kSampleRows;
    const Selection selection = live(std::max(next, target));
    std::unique_ptr<ICursor2> cursor = GetContentResolver()->sQuery(
        uri, kColumns, 3, &selection, (std::string(TableFile::COLUMN_ID) + " ASC LIMIT 1").c_str());
    if (!cursor || !cursor->MoveToNext()) break;
    const int64_t id = cursor->GetInt64(0);
    const int64_t length = cursor->GetInt64(1);
    const std::string path = cursor->GetString(2);
    cursor.reset();
    next = id + 1;
    ++*looked;
    if (StandsAsRecorded(walk_root, path, length)) ++*found;
  }
  return *looked == 0 || *found * 2 > *looked;
}

void ReportTreeFolder(int32_t tree_id, const std::string& tree_uuid, const std::string& root,
                      err_t state, const char* why) {
  const err_t before = GetTreeManager()->SetTreeFolderState(tree_id, state);
  if (state != ERR_OK) {
    if (before == ERR_OK) {
      QV_LOG_E(
          "Folder %s of tree %s is missing or not mounted (%s): nothing in it is taken as "
          "deleted and the tree does no work until it is back",
          Shown(root), tree_uuid.c_str(), why);
    }
    return;
  }
  if (before == ERR_OK) return;
  QV_LOG_W("Folder %s of tree %s is back: the tree resumes", Shown(root), tree_uuid.c_str());
  AskPairsToSync(tree_id);
}

void AskPairsToSync(int32_t tree_id) {
  const int32_t sync_id = Tree::GetSyncIdByIdWhereStatusNormal(tree_id);
  if (sync_id < 0) return;
  std::vector<std::unique_ptr<Tree>> trees;
  Tree::QueryBySyncIdWhereStatusNormal(sync_id, &trees);
  std::vector<std::pair<int, int>> pairs;
  for (const auto& other : trees) {
    if (other->id() != tree_id) pairs.emplace_back(tree_id, other->id());
  }
  for (const auto& [local, other] : IssueSyncs(pairs)) MarkPairForSync(local, other);
}

void AskWaitingPairsToSync(int32_t tree_id) {
  std::vector<std::pair<int, int>> pairs;
  for (int32_t remote : GetTreeManager()->PairsWithFilesWaiting(tree_id)) {
    // What waits for a cause that still stands would only be judged again, or fetched and thrown
    // away; it is asked for once the cause may have gone.
    if (WaitMayHaveEnded(tree_id, remote)) pairs.emplace_back(tree_id, remote);
  }
  if (pairs.empty()) return;
  QV_LOG_I("Tree(%d): %zu pairs have files waiting: asked to sync", tree_id, pairs.size());
  for (const auto& [local, other] : IssueSyncs(pairs)) MarkPairForSync(local, other);
}

void NoteFilesWaiting(int32_t local_id, int32_t remote_id, int32_t files, int64_t bytes,
                      bool scan_now) {
  if (GetTreeManager()->SetFilesWaiting(local_id, remote_id, files, bytes) != 0 || files == 0 ||
      !scan_now) {
    return;
  }
  QV_LOG_I("Pair(%d, %d) left %d files waiting: the folder is scanned", local_id, remote_id, files);
  IssueRefresh(local_id);
}

void ScanIfWrittenWhileUnwritable(int32_t tree_id, int32_t written, const char* by) {
  if (written <= 0 || GetTreeManager()->GetTreeAccessFault(tree_id) == ERR_OK) return;
  QV_LOG_I("Tree(%d) cannot be written whole and a %s wrote into it: the folder is scanned",
           tree_id, by);
  IssueRefresh(tree_id);
}

err_t CheckTreeFolder(int32_t tree_id, const std::string& tree_uuid, const std::string& root) {
  TreeFolderId now;
  switch (ReadTreeFolderId(root, &now)) {
    case ERR_OK:
      break;
    case ERR_DIR_NOENT:
      ReportTreeFolder(tree_id, tree_uuid, root, ERR_DIR_NOENT, "missing");
      return ERR_DIR_NOENT;
    case ERR_NOT_DIR:
      ReportTreeFolder(tree_id, tree_uuid, root, ERR_FOLDER_NOT_MOUNTED, "a file at its path");
      return ERR_NOT_DIR;
    default:
      // Unreadable: the work meets it and fails as it always has.
      return ERR_OK;
  }
  switch (MatchTreeFolder(tree_uuid, now)) {
    case FolderMatch::kSame: {
      // Back since the last look: the status follows now, not at the next scan.
      if (GetTreeManager()->GetTreeFolderState(tree_id) != ERR_OK) {
        ReportTreeFolder(tree_id, tree_uuid, root, ERR_OK, "");
      }
      if (OnReadOnlyFileSystem(root)) {
        ReportTreeAccess(tree_id, tree_uuid, root, ERR_PERMISSION_DENY, kReadOnlyFileSystem);
      } else {
        bool was_read_only;
        {
          MutexAuto lock(&g_read_only_mutex);
          was_read_only = g_read_only_trees.count(tree_id) != 0;
        }
        if (was_read_only) IssueRefresh(tree_id);
      }
      return ERR_OK;
    }
    case FolderMatch::kUnrecorded:
      return GetTreeManager()->GetTreeFolderState(tree_id) == ERR_OK ? ERR_OK
                                                                     : ERR_FOLDER_NOT_MOUNTED;
    case FolderMatch::kOtherFileSystem:
      ReportTreeFolder(tree_id, tree_uuid, root, ERR_FOLDER_NOT_MOUNTED,
                       "another file system at its path");
      return ERR_FOLDER_NOT_MOUNTED;
    case FolderMatch::kOtherFolder:
      IssueRefresh(tree_id);
      return ERR_FOLDER_NOT_MOUNTED;
  }
  return ERR_FOLDER_NOT_MOUNTED;
}

}  // namespace qv
