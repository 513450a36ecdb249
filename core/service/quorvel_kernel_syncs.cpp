// The API slots of one area: syncs, trees and favourites.
#include <memory>
#include <string>

#include "core/foundation/base/errors.h"
#include "core/foundation/base/log.h"
#include "core/foundation/messaging/inner_request.h"
#include "core/service/api_paths.h"
#include "core/service/favorite_removal.h"
#include "core/service/kernel_timers.h"
#include "core/service/list_sync.h"
#include "core/service/quorvel_kernel.h"
#include "core/store/content/content_resolver.h"
#include "core/store/content/table_device.h"
#include "core/store/content/table_file.h"
#include "core/store/content/table_tree.h"
#include "core/store/models/sync.h"
#include "core/store/models/sync_list.h"
#include "core/store/models/tree.h"
#include "core/store/models/tree_folder_record.h"
#include "core/store/models/tree_manager.h"
#include "core/store/peers/query_cache.h"
#include "core/store/sqlite/content_values.h"
#include "core/store/sqlite/selection.h"
#include "core/sync/tree_change_observer.h"
#include "core/sync/tree_folder.h"
#include "core/syncbase/trie.h"

namespace qv {
namespace {

// Rows of the tree's File table at the path and beneath it; every row for "/". Deleted, not
// marked removed: the other devices must not take the local copy's absence as a change.
void DeleteFileRows(const std::string& tree_uuid, const std::string& path) {
  IContentResolver* resolver = GetContentResolver();
  // The root needs its own branch: the prefix built below would be "//", which the paths under "/"
  // do not begin with. A null condition deletes all rows of the tree's table instead.
  if (path == "/") {
    (void)resolver->Delete(TableFile::GenUri(tree_uuid), nullptr);
    return;
  }
  // Matches the path itself or anything that begins with it and a slash. For "/a" that takes "/a"
  // and "/a/b" but leaves "/ab", which a prefix without the slash would take too. The values have
  // to be put in the order of their places in the condition: first the exact path, then the
  // prefix.
  Selection rows(("%s = ? OR " + Selection::PrefixCondition(TableFile::COLUMN_PATH)).c_str(),
                 TableFile::COLUMN_PATH);
  rows.Put(path);
  rows.PutPrefix(path + "/");
  (void)resolver->sDelete(TableFile::GenUri(tree_uuid), rows);
}

// The same check and line for both trees of a pair.
bool PairTreeMissing(int tree_id, bool exists) {
  // The sense is turned round: true means missing, with the line already written, so a caller only
  // has to return ERR_TREE_NOENT.
  if (exists) return false;
  QV_LOG_E("Tree(%d) does not exist", tree_id);
  return true;
}

// No sync or push follows: a disabled local tree simply takes no part in the next passes.
err_t SetLocalTreeEnabled(int tree_id, bool enabled) {
  if (!Tree::ExistsWhereStatusNormalDeviceLocal(tree_id)) {
    QV_LOG_E("Noent tree(%d)", tree_id);
    return ERR_TREE_NOENT;
  }
  // Enabling a tree that is already enabled writes the same value again and is answered with
  // ERR_OK.
  ContentValues values;
  values.Put(TableTree::COLUMN_IS_ENABLED, enabled);
  (void)GetContentResolver()->Update(TableTree::URI, values, "%s = %d", TableTree::COLUMN_ID,
                                     tree_id);
  return ERR_OK;
}

}  // namespace

int QuorvelKernel::SyncOnce(int sync_id) {
  RwLockRdAuto lock(&api_lock_);
  if (NotStarted("SyncOnce")) return ERR_KERNEL_NOT_STARTUP;
  // The id is not checked here, and nothing about the outcome comes back: ERR_OK says that the
  // core was started and the call was made, not that anything was synchronised.
  SyncOnceIntern(sync_id, true);
  return ERR_OK;
}

int QuorvelKernel::ListSync(int sync_id, const std::string& path, ListSyncResult* result) {
  RwLockRdAuto lock(&api_lock_);
  // No start check of its own: a stopped core has no sync to list, and its databases and
  // context are not touched.
  if (!has_startup_) return ERR_SYNC_NOENT;
  if (NullArgument("ListSync", result)) return ERR_GENERAL;
  std::string folder = path;
  // Unlike the other calls that take a path, this one does not refuse a path that cannot be
  // normalised; ListSyncFolder gets it as the caller gave it. Assigning it again discards whatever
  // the failed attempt may have left in folder.
  if (!NormalizeApiRelativePath(path, &folder)) folder = path;
  return ListSyncFolder(sync_id, folder, result);
}

int QuorvelKernel::QuerySyncInfo(QuerySyncInfoResult* result) {
  RwLockRdAuto lock(&api_lock_);
  if (NotStarted("QuerySyncInfo")) return ERR_KERNEL_NOT_STARTUP;
  if (NullArgument("QuerySyncInfo", result)) return ERR_GENERAL;
  (void)::qv::QuerySyncInfo(result);
  // The result of the query is dropped, so this overload answers ERR_OK where the one for a single
  // sync passes its code on.
  return ERR_OK;
}

int QuorvelKernel::QuerySyncInfo(int sync_id, SyncInfo* info) {
  RwLockRdAuto lock(&api_lock_);
  if (NotStarted("QuerySyncInfo")) return ERR_KERNEL_NOT_STARTUP;
  if (NullArgument("QuerySyncInfo", info)) return ERR_GENERAL;
  // As with the other calls of this kind, the :: is what keeps the method from calling itself.
  return ::qv::QuerySyncInfo(sync_id, info);
}

int QuorvelKernel::CreateSync(const char* name, SyncInfo* info) {
  RwLockRdAuto lock(&api_lock_);
  if (NotStarted("CreateSync")) return ERR_KERNEL_NOT_STARTUP;
  if (NullArgument("CreateSync", name, info)) return ERR_GENERAL;
  NormalSync sync;
  if (err_t rc = sync.Create(name); rc != ERR_OK) {
    QV_LOG_E("Create Sync fail : %s", quorvel_strerror(rc));
    return rc;
  }
  // The id exists only after Create has succeeded, so the push cannot come earlier. From here on
  // the sync is there, and the call answers ERR_OK even if info could not be filled completely.
  IssuePushSyncInfo(sync.id(), -1);
  (void)sync.ToSyncInfo(info);
  return ERR_OK;
}

int QuorvelKernel::DestroySync(int sync_id) {
  RwLockRdAuto lock(&api_lock_);
  if (NotStarted("DestroySync")) return ERR_KERNEL_NOT_STARTUP;
  // A failed delete returns at once: the lists are not rebuilt and nothing is pushed.
  if (err_t rc = Sync::DeleteById(sync_id); rc != ERR_OK) {
    QV_LOG_E("DestroySync fail : %s", quorvel_strerror(rc));
    return rc;
  }
  // The lists are rebuilt before the call returns: the cache thread's rebuild may wait for its
  // interval, and a list read meanwhile would still hold the sync.
  QueryCacheUpdateIntern();
  IssuePushSyncInfo(sync_id, -1);
  return ERR_OK;
}

// Only the blob's form is checked: nothing is stored and the record stays as it is.
int QuorvelKernel::ImportSync(const std::string& blob, SyncInfo* info) {
  RwLockRdAuto lock(&api_lock_);
  if (NotStarted("ImportSync")) return ERR_KERNEL_NOT_STARTUP;
  if (NullArgument("ImportSync", info)) return ERR_GENERAL;
  MsgSyncBlob parsed;
  if (!parsed.ParseFromString(blob)) {
    QV_LOG_E("Invalid blob.");
    return ERR_INVALID_SYNCBLOB;
  }
  return ERR_OK;
}

int QuorvelKernel::ExportSync(int sync_id, std::string* blob) {
  RwLockRdAuto lock(&api_lock_);
  if (NotStarted("ExportSync")) return ERR_KERNEL_NOT_STARTUP;
  if (NullArgument("ExportSync", blob)) return ERR_GENERAL;
  (void)sync_id;
  return ERR_OK;
}

int QuorvelKernel::CreateTree(int sync_id, const char* root, TreeInfo* info) {
  RwLockRdAuto lock(&api_lock_);
  if (NotStarted("CreateTree")) return ERR_KERNEL_NOT_STARTUP;
  if (NullArgument("CreateTree", root, info)) return ERR_GENERAL;
  std::string normal;
  if (!NormalizeApiRoot(root, &normal)) {
    QV_LOG_E("Invalid path of tree_root(%s)", root);
    return ERR_INVALID_PATH;
  }
  SyncTree tree;
  // The tree is created with the normalised root, not with the caller's spelling. SetTreeRoot
  // relies on this form when it compares the stored root with a new one as plain strings.
  if (err_t rc = tree.Create(sync_id, normal); rc != ERR_OK) return rc;
  IssuePushTreeInfo(tree.id());
  (void)tree.ToTreeInfo(info);
  return ERR_OK;
}

int QuorvelKernel::DestroyTree(int tree_id) {
  RwLockRdAuto lock(&api_lock_);
  if (NotStarted("DestroyTree")) return ERR_KERNEL_NOT_STARTUP;
  if (err_t rc = Tree::DeleteById(tree_id); rc != ERR_OK) {
    QV_LOG_E("Tree::DeleteById(%d) fail : %s", tree_id, quorvel_strerror(rc));
    return rc;
  }
  QueryCacheUpdateIntern();  // as DestroySync does
  IssuePushTreeInfo(tree_id);
  return ERR_OK;
}

int QuorvelKernel::QueryTreeInfo(int tree_id, TreeInfo* info) {
  RwLockRdAuto lock(&api_lock_);
  if (NotStarted("QueryTreeInfo")) return ERR_KERNEL_NOT_STARTUP;
  if (NullArgument("QueryTreeInfo", info)) return ERR_GENERAL;
  // Any tree with normal status is found, whether or not it belongs to this device.
  std::unique_ptr<Tree> tree = Tree::GetByIdWhereStatusNormal(tree_id);
  if (!tree) return ERR_TREE_NOENT;
  // A tree of an offline device has no device part; its id, uuid and root are still given.
  (void)tree->ToTreeInfo(info);
  return ERR_OK;
}

int QuorvelKernel::SetTreeRoot(int tree_id, const char* root) {
  RwLockRdAuto lock(&api_lock_);
  if (NotStarted("SetTreeRoot")) return ERR_KERNEL_NOT_STARTUP;
  if (NullArgument("SetTreeRoot", root)) return ERR_GENERAL;
  std::string normal;
  if (!NormalizeApiRoot(root, &normal)) {
    QV_LOG_E("Invalid path of tree_root(%s)", root);
    return ERR_INVALID_PATH;
  }
  std::unique_ptr<Tree> tree = Tree::GetByIdWhereStatusNormal(tree_id);
  if (!tree) return ERR_TREE_NOENT;
  if (tree->root() == normal) {
    // The same path again: when what stands there is not the folder recorded for the tree (the
    // real one is lost and the user takes this one), it becomes the tree's folder, as any new
    // root would.
    TreeFolderId now;
    // Reading the folder's identity is also the test that it exists; a path where it cannot be
    // read is answered with ERR_DIR_NOENT and the record stays as it is.
    if (ReadTreeFolderId(normal, &now) != ERR_OK) {
      QV_LOG_E("Nonexistent Directory(%s)", normal.c_str());
      return ERR_DIR_NOENT;
    }
    const FolderMatch match = MatchTreeFolder(tree->uuid(), now);
    // Nothing has to be done in two cases: the folder is the one recorded, or none is recorded and
    // the tree manager finds nothing wrong with the tree's folder. In every other case the folder
    // is new to the tree, and the steps for a new root follow although the path is the same.
    if (match == FolderMatch::kSame || (match == FolderMatch::kUnrecorded &&
                                        GetTreeManager()->GetTreeFolderState(tree_id) == ERR_OK)) {
      return ERR_OK;
    }
    // Done before the file rows are deleted: if the identity cannot be stored, the call ends with
    // the rows still in place.
    if (!SaveTreeFolderId(tree->uuid(), now)) return ERR_CONTENT;
    QV_LOG_W("Folder %s is given as the root of tree %s again: taken as the tree's folder",
             normal.c_str(), tree->uuid().c_str());
  } else if (err_t rc = tree->SetRoot(normal); rc != ERR_OK) {
    QV_LOG_E("tree->SetRoot(%s) fail : %s", normal.c_str(), quorvel_strerror(rc));
    return rc;
  }
  (void)GetContentResolver()->Delete(TableFile::GenUri(tree->uuid()), nullptr);
  // Both ways to a new folder end here. The old rows describe the former folder and have to be
  // gone before the refresh is issued; otherwise files that the new folder lacks could pass for
  // deletions made on this device.
  IssueRefresh(tree_id);
  IssuePushTreeInfo(tree_id);
  return ERR_OK;
}

int QuorvelKernel::AddFavorite(int tree_id, const char* path) {
  RwLockRdAuto lock(&api_lock_);
  if (NotStarted("AddFavorite")) return ERR_KERNEL_NOT_STARTUP;
  if (NullArgument("AddFavorite", path)) return ERR_GENERAL;
  std::string normal;
  if (!NormalizeApiRelativePath(path, &normal)) {
    QV_LOG_E("Invalid path of favorite(%s)", path);
    return ERR_INVALID_PATH;
  }
  if (err_t rc = SyncList::Insert(tree_id, normal.c_str()); rc != ERR_OK) {
    // Favourites are kept as entries of SyncList, but callers of the API are given the favourite's
    // own code for a duplicate. Other errors pass through unchanged.
    return rc == ERR_SYNCLIST_EXIST ? ERR_FAVOURITE_EXIST : rc;
  }
  const int32_t sync_id = Tree::GetSyncIdByIdWhereStatusNormal(tree_id);
  // With -1 there is no sync to start, yet the favourite is already stored and the call still
  // succeeds.
  if (sync_id != -1) IssueSyncWithLocalTree(sync_id, tree_id);
  return ERR_OK;
}

int QuorvelKernel::DelFavorite(int tree_id, const char* path) {
  RwLockRdAuto lock(&api_lock_);
  if (NotStarted("DelFavorite")) return ERR_KERNEL_NOT_STARTUP;
  if (NullArgument("DelFavorite", path)) return ERR_GENERAL;
  std::string normal;
  if (!NormalizeApiRelativePath(path, &normal)) {
    QV_LOG_E("Invalid path of favorite(%s)", path);
    return ERR_INVALID_PATH;
  }
  // This has to succeed before anything on the disk is touched. A path that is not a favourite
  // leaves the method here with ERR_FAVOURITE_NOENT, so a mistaken call does not remove files.
  if (err_t rc = SyncList::Remove(tree_id, normal.c_str()); rc != ERR_OK) {
    return rc == ERR_SYNCLIST_NOENT ? ERR_FAVOURITE_NOENT : rc;
  }
  // Only favourites stay on the device: the local copy goes with its rows.
  std::unique_ptr<Tree> tree = Tree::GetByIdWhereStatusNormal(tree_id);
  // The root of another device's tree is a path on that device, so there is no local copy to
  // remove, and the same path on this disk may hold something unrelated.
  if (tree && tree->IsLocalTree()) {
    RemoveFavoriteLocalCopy(tree->root(), normal);
    // Takes the same normalised path as the removal above, so rows and files go together: for
    // "/photos" both its own row and that of "/photos/a.jpg".
    DeleteFileRows(tree->uuid(), normal);
  }
  return ERR_OK;
}

// Answers a state instead of a plain success code: 1 for a favourite itself, 2 for something
// beneath one, 0 for neither. A path that cannot be normalised also gives 0, while a null path or
// a stopped core gives an error code.
int QuorvelKernel::GetFavoriteStatus(int tree_id, const char* path) {
  RwLockRdAuto lock(&api_lock_);
  if (NotStarted("IsFavorite")) return ERR_KERNEL_NOT_STARTUP;
  if (NullArgument("GetFavoriteStatus", path)) return ERR_GENERAL;
  std::string normal;
  if (!NormalizeApiRelativePath(path, &normal)) {
    QV_LOG_E("Invalid path of path(%s)", path);
    return 0;
  }
  // With "/a/b" as the only favourite, "/a/b" gives 1, "/a/b/c" gives 2, and "/a" gives 0, because
  // holding a favourite does not make a folder one.
  switch (SyncList::GetSyncListPathType(tree_id, normal.c_str())) {
    case TRIE_UNDER:
      return 2;
    case TRIE_EXACT:
      return 1;
    default:  // an ancestor of a favourite, untouched, or a tree that keeps everything
      return 0;
  }
}

int QuorvelKernel::EnableSync(int tree_id) {
  RwLockRdAuto lock(&api_lock_);
  if (NotStarted("EnableSync")) return ERR_KERNEL_NOT_STARTUP;
  return SetLocalTreeEnabled(tree_id, true);
}

int QuorvelKernel::DisableSync(int tree_id) {
  RwLockRdAuto lock(&api_lock_);
  if (NotStarted("DisableSync")) return ERR_KERNEL_NOT_STARTUP;
  return SetLocalTreeEnabled(tree_id, false);
}

int QuorvelKernel::SetSyncMode(int local_tree_id, int remote_tree_id, int sync_mode,
                               int sync_time) {
  RwLockRdAuto lock(&api_lock_);
  if (NotStarted("SetSyncMode")) return ERR_KERNEL_NOT_STARTUP;
  // Filled in by the check that follows and needed afterwards to read the current mode, so the
  // check cannot be moved below that read.
  int backup_type = TableTree::BACKUP_NONE;
  if (PairTreeMissing(local_tree_id,
                      Tree::GetTypeWhereStatusNormalDeviceLocal(local_tree_id, &backup_type))) {
    return ERR_TREE_NOENT;
  }
  std::unique_ptr<Tree> remote = Tree::GetByIdWhereStatusNormal(remote_tree_id);
  if (PairTreeMissing(remote_tree_id, remote != nullptr)) return ERR_TREE_NOENT;
  // The old mode has to be read before SetSyncMode overwrites it, since the steps below depend on
  // the change and not on the new mode alone. The time is not needed, hence the null pointer.
  int current = SYNC_MODE_AUTO;
  ::qv::GetSyncMode(local_tree_id, backup_type, remote_tree_id, &current, nullptr);
  if (err_t rc = ::qv::SetSyncMode(local_tree_id, remote_tree_id, sync_mode, sync_time);
      rc != ERR_OK) {
    QV_LOG_E("SetSyncMode(%d, %d) fail : %s", local_tree_id, remote_tree_id, quorvel_strerror(rc));
    return rc;
  }
  // Three cases: any mode other than automatic takes the first branch, even if the old mode was
  // not automatic either. A change back to automatic takes the second and asks for a sync at once,
  // without waiting for a later pass. Automatic set again over automatic does neither.
  if (sync_mode != SYNC_MODE_AUTO) {
    AbortDelSyncTree(local_tree_id, remote_tree_id);
  } else if (current != SYNC_MODE_AUTO) {
    AbortAddSyncTree(local_tree_id, remote_tree_id);
    IssueSync(local_tree_id, remote_tree_id);
  }
  // Both trees may be on this device, and then there is no one to tell. Otherwise the push names
  // the device that owns the remote tree.
  if (remote->device_id() != TableDevice::LOCAL_DEVICE_ID)
    IssuePushSyncInfo(remote->sync_id(), remote->device_id());
  return ERR_OK;
}

int QuorvelKernel::GetSyncMode(int local_tree_id, int remote_tree_id, int* sync_mode,
                               int* sync_time) {
  RwLockRdAuto lock(&api_lock_);
  if (NotStarted("GetSyncMode")) return ERR_KERNEL_NOT_STARTUP;
  if (NullArgument("GetSyncMode", sync_mode, sync_time)) return ERR_GENERAL;
  int backup_type = TableTree::BACKUP_NONE;
  // The || stops at the first missing tree: the local one is checked first, and if it is missing,
  // the remote one is not looked up and only one line is written. Neither output is touched on
  // this way out.
  if (PairTreeMissing(local_tree_id,
                      Tree::GetTypeWhereStatusNormalDeviceLocal(local_tree_id, &backup_type)) ||
      PairTreeMissing(remote_tree_id, Tree::ExistsWhereStatusNormal(remote_tree_id))) {
    return ERR_TREE_NOENT;
  }
  ::qv::GetSyncMode(local_tree_id, backup_type, remote_tree_id, sync_mode, sync_time);
  return ERR_OK;
}

}  // namespace qv
