// The sharing of the core's API: offering a sync to a discovered device, each shared device's
// permission, leaving a sync another device shares with this one, and claiming a sync that has no
// creator.
#ifndef QV_CORE_SERVICE_SHARE_OPERATIONS_H_
#define QV_CORE_SERVICE_SHARE_OPERATIONS_H_

#include <string>

#include "core/foundation/base/errors.h"
#include "kernel.pb.h"

namespace qv {

// How long an offer that the device refuses for the address it came from is made again. A
// device records another account's device at a new address only once it asked it there and its
// recorded addresses stayed silent for their answer time (5 s), after the questions before it.
inline constexpr int kShareRefusedRetryMs = 25000;

// The offer to the device at host and route_port, and its answer, over a ZeroMQ context of the
// call's own. A refusal for this device's address (ERR_PERMISSION_DENY: this device moved, and
// the device asks it there who it is) has the offer made again every second for at most
// retry_ms; refused all that time, the offer answers ERR_TIMEOUT, which a later try may turn into
// a share. Any other failure is returned as it comes.
[[nodiscard]] err_t OfferShareSync(const std::string& host, int route_port,
                                   const MsgShareSyncRequest& offer, MsgShareSyncResponse* answer,
                                   int retry_ms = kShareRefusedRetryMs);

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
