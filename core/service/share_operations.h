// The sharing of the core's API: offering a sync to a discovered device, each shared device's
// permission, leaving a sync another device shares with this one, and claiming a sync that has no
// creator.
#ifndef QV_CORE_SERVICE_SHARE_OPERATIONS_H_
#define QV_CORE_SERVICE_SHARE_OPERATIONS_H_

#include "core/foundation/base/errors.h"

namespace qv {

// Thread contract: no state; any thread, once the core has started, under the API read lock the
// caller holds (the operations reach the store, the discovery handler and the workers that
// Startup brings up).
class ShareOperations {
 public:
  // Offers the sync of the discovery to its device_index-th device with the permission, and
  // records the permission once the device answered.
  [[nodiscard]] static err_t Share(int discover_id, int device_index, int sync_perm);
  // Sets the device's permission on a sync this device created; a disconnected device stays
  // disconnected, and disconnecting one drops its trees of the sync.
  [[nodiscard]] static err_t SetPerm(int device_id, int sync_id, int sync_perm);
  // Leaves a sync another account's device shares with this one: this device's tree of it goes.
  [[nodiscard]] static err_t Disconnect(int sync_id);
  // Makes this device the creator of a sync that has none, and grants the other accounts'
  // devices that hold trees of it their permission.
  [[nodiscard]] static err_t SetLocalDeviceAsCreator(int sync_id);
};

}  // namespace qv

#endif  // QV_CORE_SERVICE_SHARE_OPERATIONS_H_
