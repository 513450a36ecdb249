// The backups of the core's API: making and removing a backup, and the destinations that hold
// its copies, on this device or on another device of the account. A peer of this system always
// refuses to hold a destination, so a remote destination ends with its refusal.
#ifndef QV_CORE_SERVICE_BACKUP_OPERATIONS_H_
#define QV_CORE_SERVICE_BACKUP_OPERATIONS_H_

#include "core/foundation/base/errors.h"

namespace qv {

struct BackupInfo;
struct ListBackupTargetDeviceResult;
struct TreeInfo;

// Thread contract: no state; any thread, once the core has started, under the API read lock the
// caller holds (the operations reach the store and the workers that Startup brings up). Record
// pointers are the caller's and not null.
class BackupOperations {
 public:
  // A backup of the folder root (normalized first). When a tree of this device already has the
  // root, *info receives the backup that holds it and the result tells its role.
  [[nodiscard]] static err_t Create(const char* name, const char* root, BackupInfo* info);
  [[nodiscard]] static err_t Destroy(int backup_id);
  // A destination of the backup on the device: made here for this device, offered to the device
  // and answered with the tree it made otherwise. backup_root may be null (the device's own).
  [[nodiscard]] static err_t AddTarget(int backup_id, int device_id, TreeInfo* info,
                                       const char* backup_root);
  // The device's destination of the backup, if it holds one; no destination is no failure.
  [[nodiscard]] static err_t DelTargetDevice(int backup_id, int device_id);
  [[nodiscard]] static err_t DelTarget(int dst_tree_id);
  // The devices of the account that hold a destination of the backup or are online to hold one;
  // Android and iOS devices never hold one.
  [[nodiscard]] static err_t ListTargetDevices(int backup_id, ListBackupTargetDeviceResult* result);
};

}  // namespace qv

#endif  // QV_CORE_SERVICE_BACKUP_OPERATIONS_H_
