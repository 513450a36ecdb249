// The device reports this device sends to peers, built from the main database: its identity, the
// syncs that concern the peer with their trees, permissions and creators, and backup sync modes.
// A peer merges them with StoreDeviceIntoDatabase.
//
// The kernel composes them: for a device of this account SetMsgDeviceForMyDevice then
// AddBackupInMsgDevice; for a device of another account SetDeviceMetaInMsgDevice then
// AddShareSyncInMsgDevice; a plain identity answer is SetDeviceMetaInMsgDevice alone;
// SetBackupRootInMsgDevice follows either composition.
//
// Thread contract: any thread; each query holds the main database's connection mutex only while
// its cursor is open. The report being built belongs to the caller.
#ifndef QV_CORE_STORE_PEERS_DEVICE_REPORT_H_
#define QV_CORE_STORE_PEERS_DEVICE_REPORT_H_

#include "core/foundation/base/errors.h"
#include "kernel.pb.h"

namespace qv {

// This device's identity: name, uuid, ports, this platform's device type and the version.
void SetDeviceMetaInMsgDevice(MsgDevice* report);
// Leaves the report unchanged: reports of this device never carry backup_root.
void SetBackupRootInMsgDevice(int device_id, MsgDevice* report);
// The identity plus every sync that is not a backup and not suspended or disconnected here,
// whatever its status. A sync whose creator row is missing is left out; a sync created outside
// this account goes out as removed, so another device of this account does not adopt it.
void SetMsgDeviceForMyDevice(MsgDevice* report);
// Every backup, whatever its status: a backup created elsewhere with this device's removed
// destination trees, a backup created here with its source side for device_id.
void AddBackupInMsgDevice(MsgDevice* report, int device_id);
// The syncs shared between this device and device_id of another account: those created here
// that device_id has a share of (with that share's permission), and those device_id created.
void AddShareSyncInMsgDevice(MsgDevice* report, int device_id);
// This device's trees of the sync, whatever their status. Logs "SetTreesInMsgSync(%d)".
void SetTreesInMsgSync(int sync_id, MsgSync* msg);
// The source side of a backup created here, for the destination device_id: the source tree when
// it was removed, device_id's removed trees, and the sync mode of each of its normal trees that
// has one. ERR_TREE_NOENT, nothing added, when this device has no tree of the sync.
[[nodiscard]] err_t SetTreesAndSyncModeInMsgSyncBackupSrc(int sync_id, int device_id, MsgSync* msg);
// The destination side of a backup created elsewhere: only this device's removed trees.
void SetTreesInMsgSyncBackupDst(int sync_id, MsgSync* msg);
// What a device of another account is told of this device's trees: their uuids and states, not
// where their folders are (the wire's root field goes empty).
void DropFolderPaths(MsgSync* msg);
void DropFolderPaths(MsgDevice* report);

}  // namespace qv

#endif  // QV_CORE_STORE_PEERS_DEVICE_REPORT_H_
