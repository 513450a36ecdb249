#include "core/sync/tree_folder.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include <memory>
#include <vector>

#include "core/foundation/base/log.h"
#include "core/foundation/messaging/inner_request.h"
#include "core/store/models/tree.h"
#include "core/store/models/tree_manager.h"

namespace qv {
namespace {

uint64_t FsidOf(const struct statfs& fs) {
  uint32_t words[2];
  static_assert(sizeof(words) == sizeof(fs.f_fsid));
  memcpy(words, &fs.f_fsid, sizeof(words));
  return (static_cast<uint64_t>(words[0]) << 32) | words[1];
}

// The root as the log shows it: the system root is kept as "".
const char* Shown(const std::string& root) { return root.empty() ? "/" : root.c_str(); }

}  // namespace

err_t ReadTreeFolderId(const std::string& root, TreeFolderId* id) {
  const std::string path = root.empty() ? std::string("/") : root;
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    return errno == ENOENT || errno == ENOTDIR ? ERR_DIR_NOENT : ERR_OS_IO;
  }
  if (!S_ISDIR(st.st_mode)) return ERR_NOT_DIR;
  id->dev = static_cast<uint64_t>(st.st_dev);
  id->ino = static_cast<uint64_t>(st.st_ino);
  // A file system that names no id leaves the device number alone to tell it.
  struct statfs fs;
  id->fsid = statfs(path.c_str(), &fs) == 0 ? FsidOf(fs) : 0;
  return ERR_OK;
}

FolderMatch MatchTreeFolder(const std::string& tree_uuid, const TreeFolderId& now) {
  TreeFolderId recorded;
  if (!LoadTreeFolderId(tree_uuid, &recorded)) return FolderMatch::kUnrecorded;
  if (!recorded.SameFileSystem(now)) return FolderMatch::kOtherFileSystem;
  return recorded.ino == now.ino ? FolderMatch::kSame : FolderMatch::kOtherFolder;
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
  const int32_t sync_id = Tree::GetSyncIdByIdWhereStatusNormal(tree_id);
  if (sync_id < 0) return;
  std::vector<std::unique_ptr<Tree>> trees;
  Tree::QueryBySyncIdWhereStatusNormal(sync_id, &trees);
  for (const auto& other : trees) {
    if (other->id() != tree_id) IssueSync(tree_id, other->id());
  }
}

err_t CheckTreeFolder(int32_t tree_id, const std::string& tree_uuid, const std::string& root) {
  TreeFolderId now;
  switch (ReadTreeFolderId(root, &now)) {
    case ERR_OK:
      break;
    case ERR_DIR_NOENT:
      ReportTreeFolder(tree_id, tree_uuid, root, ERR_DIR_NOENT, "missing");
      return ERR_DIR_NOENT;
    default:
      // Not a folder, or unreadable: the work meets it and fails as it always has.
      return ERR_OK;
  }
  switch (MatchTreeFolder(tree_uuid, now)) {
    case FolderMatch::kSame:
      return ERR_OK;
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
