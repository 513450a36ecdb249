// The API slots of one area: backups, whose logic is BackupOperations'. No screen reaches them,
// but they are complete.
#include "core/foundation/base/errors.h"
#include "core/service/backup_operations.h"
#include "core/service/quorvel_kernel.h"
#include "core/store/peers/query_cache.h"

namespace qv {

// Puts the backup calls of the API behind one lock and a few checks, then hands each to the code
// that does the work. A method takes the read side of api_lock_, makes sure the core is started,
// refuses a null among the pointers it must have, and only then makes its one call out. The lock
// is held until that call has returned, so a writer waits for the whole operation. The two info
// queries are answered by free functions of the namespace, the other calls by BackupOperations,
// whose code goes back unchanged.
int QuorvelKernel::QueryBackupInfo(QueryBackupInfoResult* result) {
  RwLockRdAuto lock(&api_lock_);
  if (NotStarted("QueryBackupInfo")) return ERR_KERNEL_NOT_STARTUP;
  if (NullArgument("QueryBackupInfo", result)) return ERR_GENERAL;
  (void)::qv::QueryBackupInfo(result);
  // The query's own code is dropped: once the checks have passed, this overload answers ERR_OK,
  // while the one for a single backup passes the code on.
  return ERR_OK;
}

int QuorvelKernel::QueryBackupInfo(int backup_id, BackupInfo* info) {
  RwLockRdAuto lock(&api_lock_);
  if (NotStarted("QueryBackupInfo")) return ERR_KERNEL_NOT_STARTUP;
  if (NullArgument("QueryBackupInfo", info)) return ERR_GENERAL;
  // The leading :: is needed: inside the class the bare name finds the members first, and this
  // call would come back to this very method without end.
  return ::qv::QueryBackupInfo(backup_id, info);
}

int QuorvelKernel::CreateBackup(const char* name, const char* root, BackupInfo* info) {
  RwLockRdAuto lock(&api_lock_);
  if (NotStarted("CreateBackup")) return ERR_KERNEL_NOT_STARTUP;
  if (NullArgument("CreateBackup", name, root, info)) return ERR_GENERAL;
  return BackupOperations::Create(name, root, info);
}

int QuorvelKernel::DestroyBackup(int backup_id) {
  RwLockRdAuto lock(&api_lock_);
  if (NotStarted("DestroyBackup")) return ERR_KERNEL_NOT_STARTUP;
  return BackupOperations::Destroy(backup_id);
}

int QuorvelKernel::AddBackupTargetDevice(int backup_id, int device_id, TreeInfo* info,
                                         const char* backup_root) {
  RwLockRdAuto lock(&api_lock_);
  if (NotStarted("AddBackupTragetDevice")) return ERR_KERNEL_NOT_STARTUP;
  // Only info is checked; backup_root goes on to AddTarget as given, null included.
  if (NullArgument("AddBackupTargetDevice", info)) return ERR_GENERAL;
  return BackupOperations::AddTarget(backup_id, device_id, info, backup_root);
}

// The same operation; it runs under its own read lock and never calls the interface again, whose
// second read lock would wait behind a writer (Shutdown) waiting for the first.
int QuorvelKernel::AddBackupTarget(int backup_id, int device_id, TreeInfo* info,
                                   const char* backup_root) {
  RwLockRdAuto lock(&api_lock_);
  if (NotStarted("AddBackupTragetDevice")) return ERR_KERNEL_NOT_STARTUP;
  if (NullArgument("AddBackupTarget", info)) return ERR_GENERAL;
  return BackupOperations::AddTarget(backup_id, device_id, info, backup_root);
}

int QuorvelKernel::DelBackupTargetDevice(int backup_id, int device_id) {
  RwLockRdAuto lock(&api_lock_);
  if (NotStarted("DelBackupDevice")) return ERR_KERNEL_NOT_STARTUP;
  return BackupOperations::DelTargetDevice(backup_id, device_id);
}

// Takes the target's tree alone, where DelBackupTargetDevice needs the pair of backup and device.
int QuorvelKernel::DelBackupTarget(int dst_tree_id) {
  RwLockRdAuto lock(&api_lock_);
  if (NotStarted("DelBackupDevice")) return ERR_KERNEL_NOT_STARTUP;
  return BackupOperations::DelTarget(dst_tree_id);
}

int QuorvelKernel::ListBackupTargetDevice(int backup_id, ListBackupTargetDeviceResult* result) {
  RwLockRdAuto lock(&api_lock_);
  if (NotStarted("ListBackupTargetDevice")) return ERR_KERNEL_NOT_STARTUP;
  if (NullArgument("ListBackupTargetDevice", result)) return ERR_GENERAL;
  return BackupOperations::ListTargetDevices(backup_id, result);
}

}  // namespace qv
