// The API slots of one area: Backups.
#include "core/foundation/errors.h"
#include "core/service/quorvel_kernel.h"

namespace qv {

// Through the interface: AddBackupTargetDevice's lock, check and line apply.
int QuorvelKernel::AddBackupTarget(int backup_id, int device_id, TreeInfo* info,
                                   const char* backup_root) {
  return AddBackupTargetDevice(backup_id, device_id, info, backup_root);
}

int QuorvelKernel::QueryBackupInfo(QueryBackupInfoResult* result) {
  RwLockRdAuto lock(&api_lock_);
  if (NotStarted("QueryBackupInfo")) return ERR_KERNEL_NOT_STARTUP;
  if (NullArgument("QueryBackupInfo", result)) return ERR_GENERAL;
  return Unavailable("QueryBackupInfo");
}

int QuorvelKernel::QueryBackupInfo(int backup_id, BackupInfo* info) {
  RwLockRdAuto lock(&api_lock_);
  if (NotStarted("QueryBackupInfo")) return ERR_KERNEL_NOT_STARTUP;
  if (NullArgument("QueryBackupInfo", info)) return ERR_GENERAL;
  (void)backup_id;
  return Unavailable("QueryBackupInfo");
}

int QuorvelKernel::CreateBackup(const char* name, const char* root, BackupInfo* info) {
  RwLockRdAuto lock(&api_lock_);
  if (NotStarted("CreateBackup")) return ERR_KERNEL_NOT_STARTUP;
  if (NullArgument("CreateBackup", name, root, info)) return ERR_GENERAL;
  return Unavailable("CreateBackup");
}

int QuorvelKernel::DestroyBackup(int backup_id) {
  RwLockRdAuto lock(&api_lock_);
  if (NotStarted("DestroyBackup")) return ERR_KERNEL_NOT_STARTUP;
  (void)backup_id;
  return Unavailable("DestroyBackup");
}

int QuorvelKernel::AddBackupTargetDevice(int backup_id, int device_id, TreeInfo* info,
                                         const char* backup_root) {
  RwLockRdAuto lock(&api_lock_);
  if (NotStarted("AddBackupTragetDevice")) return ERR_KERNEL_NOT_STARTUP;
  if (NullArgument("AddBackupTargetDevice", info)) return ERR_GENERAL;
  (void)backup_id;
  (void)device_id;
  (void)backup_root;
  return Unavailable("AddBackupTargetDevice");
}

int QuorvelKernel::DelBackupTargetDevice(int backup_id, int device_id) {
  RwLockRdAuto lock(&api_lock_);
  if (NotStarted("DelBackupDevice")) return ERR_KERNEL_NOT_STARTUP;
  (void)backup_id;
  (void)device_id;
  return Unavailable("DelBackupTargetDevice");
}

int QuorvelKernel::DelBackupTarget(int dst_tree_id) {
  RwLockRdAuto lock(&api_lock_);
  if (NotStarted("DelBackupDevice")) return ERR_KERNEL_NOT_STARTUP;
  (void)dst_tree_id;
  return Unavailable("DelBackupTarget");
}

int QuorvelKernel::ListBackupTargetDevice(int backup_id, ListBackupTargetDeviceResult* result) {
  RwLockRdAuto lock(&api_lock_);
  if (NotStarted("ListBackupTargetDevice")) return ERR_KERNEL_NOT_STARTUP;
  if (NullArgument("ListBackupTargetDevice", result)) return ERR_GENERAL;
  (void)backup_id;
  return Unavailable("ListBackupTargetDevice");
}

int QuorvelKernel::SetLocalDeviceAsCreator(int sync_id) {
  RwLockRdAuto lock(&api_lock_);
  if (NotStarted("SetLocalDeviceAsCreator")) return ERR_KERNEL_NOT_STARTUP;
  (void)sync_id;
  return Unavailable("SetLocalDeviceAsCreator");
}

}  // namespace qv
