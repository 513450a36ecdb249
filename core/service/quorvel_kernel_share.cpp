// The API slots of one area: Sharing, device discovery, status and downloads.
#include "core/foundation/errors.h"
#include "core/service/quorvel_kernel.h"

namespace qv {

// Through the interface: SetShareSyncPerm's lock, check and line apply.
int QuorvelKernel::CancelShareSync(int device_id, int sync_id) {
  return SetShareSyncPerm(device_id, sync_id, 6);
}

int QuorvelKernel::QueryTreeStatus(int tree_id, TreeStatus* status) {
  RwLockRdAuto lock(&api_lock_);
  if (NotStarted("QueryTreeStatus")) return ERR_KERNEL_NOT_STARTUP;
  if (NullArgument("QueryTreeStatus", status)) return ERR_GENERAL;
  (void)tree_id;
  return Unavailable("QueryTreeStatus");
}

int QuorvelKernel::QueryTreePairStatus(int local_tree_id, int remote_tree_id,
                                       TreePairStatus* status) {
  RwLockRdAuto lock(&api_lock_);
  if (NotStarted("QueryTreePairStatus")) return ERR_KERNEL_NOT_STARTUP;
  if (NullArgument("QueryTreePairStatus", status)) return ERR_GENERAL;
  (void)local_tree_id;
  (void)remote_tree_id;
  return Unavailable("QueryTreePairStatus");
}

int QuorvelKernel::StartupDiscoverDevice(int sync_id, int* discover_id) {
  RwLockRdAuto lock(&api_lock_);
  if (NotStarted("StartupDiscoverDevice")) return ERR_KERNEL_NOT_STARTUP;
  if (NullArgument("StartupDiscoverDevice", discover_id)) return ERR_GENERAL;
  (void)sync_id;
  return Unavailable("StartupDiscoverDevice");
}

int QuorvelKernel::GetDiscoveredDevice(int discover_id, DiscoverDeviceResult* result) {
  RwLockRdAuto lock(&api_lock_);
  if (NotStarted("GetDiscoveredDevice")) return ERR_KERNEL_NOT_STARTUP;
  if (NullArgument("GetDiscoveredDevice", result)) return ERR_GENERAL;
  (void)discover_id;
  return Unavailable("GetDiscoveredDevice");
}

int QuorvelKernel::ShutdownDiscoverDevice(int discover_id) {
  RwLockRdAuto lock(&api_lock_);
  if (NotStarted("ShutdownDiscoverDevice")) return ERR_KERNEL_NOT_STARTUP;
  (void)discover_id;
  return Unavailable("ShutdownDiscoverDevice");
}

int QuorvelKernel::ShareSync(int discover_id, int device_index, int sync_perm) {
  RwLockRdAuto lock(&api_lock_);
  if (NotStarted("ShareSync")) return ERR_KERNEL_NOT_STARTUP;
  (void)discover_id;
  (void)device_index;
  (void)sync_perm;
  return Unavailable("ShareSync");
}

int QuorvelKernel::DisconnectShareSync(int sync_id) {
  RwLockRdAuto lock(&api_lock_);
  if (NotStarted("DisconnectShareSync")) return ERR_KERNEL_NOT_STARTUP;
  (void)sync_id;
  return Unavailable("DisconnectShareSync");
}

int QuorvelKernel::SetShareSyncPerm(int device_id, int sync_id, int sync_perm) {
  RwLockRdAuto lock(&api_lock_);
  if (NotStarted("SetShareSyncPerm")) return ERR_KERNEL_NOT_STARTUP;
  (void)device_id;
  (void)sync_id;
  (void)sync_perm;
  return Unavailable("SetShareSyncPerm");
}

int QuorvelKernel::GetShareSyncPerm(int device_id, int sync_id, int* sync_perm) {
  RwLockRdAuto lock(&api_lock_);
  if (NotStarted("GetShareSyncPerm")) return ERR_KERNEL_NOT_STARTUP;
  if (NullArgument("GetShareSyncPerm", sync_perm)) return ERR_GENERAL;
  (void)device_id;
  (void)sync_id;
  return Unavailable("GetShareSyncPerm");
}

int QuorvelKernel::StartupDownload(int sync_id, const std::string& relative_path,
                                   const std::string& target_path, int* task_id) {
  RwLockRdAuto lock(&api_lock_);
  if (NotStarted("StartupDownload")) return ERR_KERNEL_NOT_STARTUP;
  if (NullArgument("StartupDownload", task_id)) return ERR_GENERAL;
  (void)sync_id;
  (void)relative_path;
  (void)target_path;
  return Unavailable("StartupDownload");
}

int QuorvelKernel::ShutdownDownload(int task_id) {
  RwLockRdAuto lock(&api_lock_);
  if (NotStarted("ShutdownDownload")) return ERR_KERNEL_NOT_STARTUP;
  (void)task_id;
  return Unavailable("ShutdownDownload");
}

int QuorvelKernel::QueryDownloadStatus(int task_id, DownloadStatus* status) {
  RwLockRdAuto lock(&api_lock_);
  if (NotStarted("QueryDownloadStatus")) return ERR_KERNEL_NOT_STARTUP;
  if (NullArgument("QueryDownloadStatus", status)) return ERR_GENERAL;
  (void)task_id;
  return Unavailable("QueryDownloadStatus");
}

}  // namespace qv
