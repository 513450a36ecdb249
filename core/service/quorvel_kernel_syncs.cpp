// The API slots of one area: Syncs, trees and favourites.
#include "core/foundation/errors.h"
#include "core/service/kernel_timers.h"
#include "core/service/quorvel_kernel.h"

namespace qv {

int QuorvelKernel::SyncOnce(int sync_id) {
  RwLockRdAuto lock(&api_lock_);
  if (NotStarted("SyncOnce")) return ERR_KERNEL_NOT_STARTUP;
  SyncOnceIntern(sync_id, true);
  return ERR_OK;
}

int QuorvelKernel::ListSync(int sync_id, const std::string& path, ListSyncResult* result) {
  RwLockRdAuto lock(&api_lock_);
  // No start check of its own: a stopped core has no sync to list, and its databases and
  // context are not touched.
  if (!has_startup_) return ERR_SYNC_NOENT;
  if (NullArgument("ListSync", result)) return ERR_GENERAL;
  (void)sync_id;
  (void)path;
  return Unavailable("ListSync");
}

int QuorvelKernel::QuerySyncInfo(QuerySyncInfoResult* result) {
  RwLockRdAuto lock(&api_lock_);
  if (NotStarted("QuerySyncInfo")) return ERR_KERNEL_NOT_STARTUP;
  if (NullArgument("QuerySyncInfo", result)) return ERR_GENERAL;
  return Unavailable("QuerySyncInfo");
}

int QuorvelKernel::QuerySyncInfo(int sync_id, SyncInfo* info) {
  RwLockRdAuto lock(&api_lock_);
  if (NotStarted("QuerySyncInfo")) return ERR_KERNEL_NOT_STARTUP;
  if (NullArgument("QuerySyncInfo", info)) return ERR_GENERAL;
  (void)sync_id;
  return Unavailable("QuerySyncInfo");
}

int QuorvelKernel::CreateSync(const char* name, SyncInfo* info) {
  RwLockRdAuto lock(&api_lock_);
  if (NotStarted("CreateSync")) return ERR_KERNEL_NOT_STARTUP;
  if (NullArgument("CreateSync", name, info)) return ERR_GENERAL;
  return Unavailable("CreateSync");
}

int QuorvelKernel::DestroySync(int sync_id) {
  RwLockRdAuto lock(&api_lock_);
  if (NotStarted("DestroySync")) return ERR_KERNEL_NOT_STARTUP;
  (void)sync_id;
  return Unavailable("DestroySync");
}

int QuorvelKernel::ImportSync(const std::string& blob, SyncInfo* info) {
  RwLockRdAuto lock(&api_lock_);
  if (NotStarted("ImportSync")) return ERR_KERNEL_NOT_STARTUP;
  if (NullArgument("ImportSync", info)) return ERR_GENERAL;
  (void)blob;
  return Unavailable("ImportSync");
}

int QuorvelKernel::ExportSync(int sync_id, std::string* blob) {
  RwLockRdAuto lock(&api_lock_);
  if (NotStarted("ExportSync")) return ERR_KERNEL_NOT_STARTUP;
  if (NullArgument("ExportSync", blob)) return ERR_GENERAL;
  (void)sync_id;
  return Unavailable("ExportSync");
}

int QuorvelKernel::CreateTree(int sync_id, const char* root, TreeInfo* info) {
  RwLockRdAuto lock(&api_lock_);
  if (NotStarted("CreateTree")) return ERR_KERNEL_NOT_STARTUP;
  if (NullArgument("CreateTree", root, info)) return ERR_GENERAL;
  (void)sync_id;
  return Unavailable("CreateTree");
}

int QuorvelKernel::DestroyTree(int tree_id) {
  RwLockRdAuto lock(&api_lock_);
  if (NotStarted("DestroyTree")) return ERR_KERNEL_NOT_STARTUP;
  (void)tree_id;
  return Unavailable("DestroyTree");
}

int QuorvelKernel::QueryTreeInfo(int tree_id, TreeInfo* info) {
  RwLockRdAuto lock(&api_lock_);
  if (NotStarted("QueryTreeInfo")) return ERR_KERNEL_NOT_STARTUP;
  if (NullArgument("QueryTreeInfo", info)) return ERR_GENERAL;
  (void)tree_id;
  return Unavailable("QueryTreeInfo");
}

int QuorvelKernel::SetTreeRoot(int tree_id, const char* root) {
  RwLockRdAuto lock(&api_lock_);
  if (NotStarted("SetTreeRoot")) return ERR_KERNEL_NOT_STARTUP;
  if (NullArgument("SetTreeRoot", root)) return ERR_GENERAL;
  (void)tree_id;
  return Unavailable("SetTreeRoot");
}

int QuorvelKernel::AddFavorite(int tree_id, const char* path) {
  RwLockRdAuto lock(&api_lock_);
  if (NotStarted("AddFavorite")) return ERR_KERNEL_NOT_STARTUP;
  if (NullArgument("AddFavorite", path)) return ERR_GENERAL;
  (void)tree_id;
  return Unavailable("AddFavorite");
}

int QuorvelKernel::DelFavorite(int tree_id, const char* path) {
  RwLockRdAuto lock(&api_lock_);
  if (NotStarted("DelFavorite")) return ERR_KERNEL_NOT_STARTUP;
  if (NullArgument("DelFavorite", path)) return ERR_GENERAL;
  (void)tree_id;
  return Unavailable("DelFavorite");
}

int QuorvelKernel::GetFavoriteStatus(int tree_id, const char* path) {
  RwLockRdAuto lock(&api_lock_);
  if (NotStarted("IsFavorite")) return ERR_KERNEL_NOT_STARTUP;
  if (NullArgument("GetFavoriteStatus", path)) return ERR_GENERAL;
  (void)tree_id;
  return Unavailable("GetFavoriteStatus");
}

int QuorvelKernel::EnableSync(int tree_id) {
  RwLockRdAuto lock(&api_lock_);
  if (NotStarted("EnableSync")) return ERR_KERNEL_NOT_STARTUP;
  (void)tree_id;
  return Unavailable("EnableSync");
}

int QuorvelKernel::DisableSync(int tree_id) {
  RwLockRdAuto lock(&api_lock_);
  if (NotStarted("DisableSync")) return ERR_KERNEL_NOT_STARTUP;
  (void)tree_id;
  return Unavailable("DisableSync");
}

int QuorvelKernel::SetSyncMode(int local_tree_id, int remote_tree_id, int sync_mode,
                               int sync_time) {
  RwLockRdAuto lock(&api_lock_);
  if (NotStarted("SetSyncMode")) return ERR_KERNEL_NOT_STARTUP;
  (void)local_tree_id;
  (void)remote_tree_id;
  (void)sync_mode;
  (void)sync_time;
  return Unavailable("SetSyncMode");
}

int QuorvelKernel::GetSyncMode(int local_tree_id, int remote_tree_id, int* sync_mode,
                               int* sync_time) {
  RwLockRdAuto lock(&api_lock_);
  if (NotStarted("GetSyncMode")) return ERR_KERNEL_NOT_STARTUP;
  if (NullArgument("GetSyncMode", sync_mode, sync_time)) return ERR_GENERAL;
  (void)local_tree_id;
  (void)remote_tree_id;
  return Unavailable("GetSyncMode");
}

}  // namespace qv
