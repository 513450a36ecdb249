// The API slots of one area: sharing, device discovery, status, downloads and the creator claim.
// The sharing logic is ShareOperations'.
#include <string>
#include <vector>

#include "core/discover/discover_device_handler.h"
#include "core/foundation/base/errors.h"
#include "core/foundation/base/log.h"
#include "core/service/api_paths.h"
#include "core/service/quorvel_kernel.h"
#include "core/service/share_operations.h"
#include "core/store/content/table_sync.h"
#include "core/store/models/sync.h"
#include "core/store/models/tree.h"
#include "core/store/models/tree_manager.h"
#include "core/transfer/download_handler.h"

namespace qv {

// Checks and forwards the API calls for tree status, device discovery, sharing and downloads.
// Every method holds the read side of api_lock_ while it runs and looks first at whether the core
// is started, then at the pointers it must fill, and then at any ids or paths it checks itself.
// Discovery and downloads are followed by number: StartupDiscoverDevice gives the discover_id that
// GetDiscoveredDevice, ShareSync and ShutdownDiscoverDevice take, and StartupDownload gives the
// task_id for QueryDownloadStatus and ShutdownDownload. The state behind these numbers is kept by
// the handlers, not here.
int QuorvelKernel::QueryTreeStatus(int tree_id, TreeStatus* status) {
  RwLockRdAuto lock(&api_lock_);
  if (NotStarted("QueryTreeStatus")) return ERR_KERNEL_NOT_STARTUP;
  if (NullArgument("QueryTreeStatus", status)) return ERR_GENERAL;
  // The id -1 skips the check and goes to the tree manager as it is; any other id has to be a tree
  // of this device with normal status.
  if (tree_id != -1 && !Tree::ExistsWhereStatusNormalDeviceLocal(tree_id)) {
    QV_LOG_E("Tree(%d) does not exist", tree_id);
    return ERR_TREE_NOENT;
  }
  // A damaged database answers its error, with the counts still filled in.
  return GetTreeManager()->QueryTreeStatus(tree_id, status);
}

int QuorvelKernel::QueryFoldersWaitingForDisk(int tree_id, std::vector<std::string>* folders) {
  RwLockRdAuto lock(&api_lock_);
  if (NotStarted("QueryFoldersWaitingForDisk")) return ERR_KERNEL_NOT_STARTUP;
  if (NullArgument("QueryFoldersWaitingForDisk", folders)) return ERR_GENERAL;
  // Emptied before the tree is looked up, so ERR_TREE_NOENT comes with an empty list and not with
  // the entries of the caller's previous query.
  folders->clear();
  if (!Tree::ExistsWhereStatusNormalDeviceLocal(tree_id)) {
    QV_LOG_E("Tree(%d) does not exist", tree_id);
    return ERR_TREE_NOENT;
  }
  *folders = GetTreeManager()->GetFoldersWaitingForDisk(tree_id);
  return ERR_OK;
}

int QuorvelKernel::QueryTreePairStatus(int local_tree_id, int remote_tree_id,
                                       TreePairStatus* status) {
  RwLockRdAuto lock(&api_lock_);
  if (NotStarted("QueryTreePairStatus")) return ERR_KERNEL_NOT_STARTUP;
  if (NullArgument("QueryTreePairStatus", status)) return ERR_GENERAL;
  // The two checks differ on purpose: the first tree must belong to this device, the second only
  // needs normal status. A pair whose trees are both on this device therefore passes.
  if (!Tree::ExistsWhereStatusNormalDeviceLocal(local_tree_id)) {
    QV_LOG_E("Tree(%d) does not exist", local_tree_id);
    return ERR_TREE_NOENT;
  }
  if (!Tree::ExistsWhereStatusNormal(remote_tree_id)) {
    QV_LOG_E("Tree(%d) does not exist", remote_tree_id);
    return ERR_TREE_NOENT;
  }
  return GetTreeManager()->QueryTreePairStatus(local_tree_id, remote_tree_id, status);
}

int QuorvelKernel::StartupDiscoverDevice(int sync_id, int* discover_id) {
  RwLockRdAuto lock(&api_lock_);
  if (NotStarted("StartupDiscoverDevice")) return ERR_KERNEL_NOT_STARTUP;
  if (NullArgument("StartupDiscoverDevice", discover_id)) return ERR_GENERAL;
  // The lookup leaves out backups, so the id of a backup is answered with ERR_SYNC_NOENT just like
  // an unknown one, and no discovery is started for it.
  if (!Sync::GetByIdWhereStatusNormalTypeNotBackup(sync_id)) {
    QV_LOG_E("Nonent Sync(%d)", sync_id);
    return ERR_SYNC_NOENT;
  }
  return IDiscoverDeviceHandler::GetInstance()->StartupDiscover(sync_id, discover_id);
}

int QuorvelKernel::GetDiscoveredDevice(int discover_id, DiscoverDeviceResult* result) {
  RwLockRdAuto lock(&api_lock_);
  if (NotStarted("GetDiscoveredDevice")) return ERR_KERNEL_NOT_STARTUP;
  if (NullArgument("GetDiscoveredDevice", result)) return ERR_GENERAL;
  // A caller may ask repeatedly with the same result object; clearing it here keeps the devices of
  // an earlier answer from staying in the list, also when the handler fails.
  result->devices.clear();
  return IDiscoverDeviceHandler::GetInstance()->GetDiscoveredDevice(discover_id, result);
}

int QuorvelKernel::ShutdownDiscoverDevice(int discover_id) {
  RwLockRdAuto lock(&api_lock_);
  if (NotStarted("ShutdownDiscoverDevice")) return ERR_KERNEL_NOT_STARTUP;
  return IDiscoverDeviceHandler::GetInstance()->ShutDownDiscover(discover_id);
}

// The other device is given by its discovery and an index, not by a device id, so a discovery has
// to be started before anything can be shared. The later calls on an existing share, such as
// SetShareSyncPerm, take a device_id.
int QuorvelKernel::ShareSync(int discover_id, int device_index, int sync_perm) {
  RwLockRdAuto lock(&api_lock_);
  if (NotStarted("ShareSync")) return ERR_KERNEL_NOT_STARTUP;
  return ShareOperations::Share(discover_id, device_index, sync_perm);
}

// Under its own read lock with SetShareSyncPerm's check and line; never through the interface
// again, whose second read lock would wait behind a writer (Shutdown) waiting for the first.
int QuorvelKernel::CancelShareSync(int device_id, int sync_id) {
  RwLockRdAuto lock(&api_lock_);
  if (NotStarted("SetShareSyncPerm")) return ERR_KERNEL_NOT_STARTUP;
  return ShareOperations::SetPerm(device_id, sync_id, TableSync::PERM_DISCONNECT);
}

// Passing TableSync::PERM_DISCONNECT here does exactly what CancelShareSync does, since both end
// in the same SetPerm call.
int QuorvelKernel::SetShareSyncPerm(int device_id, int sync_id, int sync_perm) {
  RwLockRdAuto lock(&api_lock_);
  if (NotStarted("SetShareSyncPerm")) return ERR_KERNEL_NOT_STARTUP;
  return ShareOperations::SetPerm(device_id, sync_id, sync_perm);
}

int QuorvelKernel::GetShareSyncPerm(int device_id, int sync_id, int* sync_perm) {
  RwLockRdAuto lock(&api_lock_);
  if (NotStarted("GetShareSyncPerm")) return ERR_KERNEL_NOT_STARTUP;
  if (NullArgument("GetShareSyncPerm", sync_perm)) return ERR_GENERAL;
  // Without the leading :: the name would find this method, which takes the same parameters, and
  // it would call itself until the stack ran out.
  return ::qv::GetShareSyncPerm(device_id, sync_id, sync_perm);
}

// Takes the sync alone, where CancelShareSync ends the share with one device.
int QuorvelKernel::DisconnectShareSync(int sync_id) {
  RwLockRdAuto lock(&api_lock_);
  if (NotStarted("DisconnectShareSync")) return ERR_KERNEL_NOT_STARTUP;
  return ShareOperations::Disconnect(sync_id);
}

int QuorvelKernel::StartupDownload(int sync_id, const std::string& relative_path,
                                   const std::string& target_path, int* task_id) {
  RwLockRdAuto lock(&api_lock_);
  if (NotStarted("StartupDownload")) return ERR_KERNEL_NOT_STARTUP;
  if (NullArgument("StartupDownload", task_id)) return ERR_GENERAL;
  // The two paths follow different rules: relative_path is a place inside the sync, target_path a
  // root on this device. Both are normalised before the handler is called, so it sees only the
  // normalised forms. If either is refused, no task is started and task_id is left as it was.
  std::string relative;
  if (!NormalizeApiRelativePath(relative_path, &relative)) {
    QV_LOG_E("Invalid relative_path of relative_path(%s)", relative_path.c_str());
    return ERR_INVALID_PATH;
  }
  std::string target;
  if (!NormalizeApiRoot(target_path, &target)) {
    QV_LOG_E("Invalid target_path of target_path(%s)", target_path.c_str());
    return ERR_INVALID_PATH;
  }
  return IDownloadHandler::GetInstance()->Startup(sync_id, relative, target, task_id);
}

int QuorvelKernel::ShutdownDownload(int task_id) {
  RwLockRdAuto lock(&api_lock_);
  if (NotStarted("ShutdownDownload")) return ERR_KERNEL_NOT_STARTUP;
  return IDownloadHandler::GetInstance()->Shutdown(task_id);
}

int QuorvelKernel::QueryDownloadStatus(int task_id, DownloadStatus* status) {
  RwLockRdAuto lock(&api_lock_);
  if (NotStarted("QueryDownloadStatus")) return ERR_KERNEL_NOT_STARTUP;
  if (NullArgument("QueryDownloadStatus", status)) return ERR_GENERAL;
  return IDownloadHandler::GetInstance()->QueryStatus(task_id, status);
}

int QuorvelKernel::SetLocalDeviceAsCreator(int sync_id) {
  RwLockRdAuto lock(&api_lock_);
  if (NotStarted("SetLocalDeviceAsCreator")) return ERR_KERNEL_NOT_STARTUP;
  return ShareOperations::SetLocalDeviceAsCreator(sync_id);
}

}  // namespace qv
