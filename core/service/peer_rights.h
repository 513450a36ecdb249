// Who may read or write a tree of this device. Peers name trees by uuid on an unauthenticated
// wire, and a tree uuid proves nothing, so every query, push and transfer is checked against the
// device that asks and the address it asks from: this device itself (a pair of two local trees)
// only over loopback; another device only from an address recorded for it, and then a device of
// this account passes, a device of another account reaches a sync created here only as its
// share row allows, and a sync shared with this device only when it is that sync's creator.
//
// Thread contract: any thread; every call reads the store through the content resolver.
#ifndef QV_CORE_SERVICE_PEER_RIGHTS_H_
#define QV_CORE_SERVICE_PEER_RIGHTS_H_

#include <set>
#include <string>
#include <vector>

#include "core/foundation/base/errors.h"
#include "core/store/sqlite/uri.h"

namespace qv {

enum PeerAccess {
  PEER_READ = 0,   // metadata queries, single-file requests, GET
  PEER_WRITE = 1,  // push filters, PUT
};

// 127.0.0.0/8, ::1 and their IPv4-mapped forms.
bool IsLoopbackHost(const std::string& host);

// The device that an address belongs to: this device (0) for a loopback address, the device
// recorded for the address, or -1 when none is.
int DeviceOfPeerAddress(const std::string& host);
// True when host is loopback or an address recorded for a device this device syncs with.
bool IsKnownPeerAddress(const std::string& host);
// Every address recorded for a device this device syncs with, canonical, into *addresses; false
// when the store cannot be read.
bool LoadKnownPeerAddresses(std::set<std::string>* addresses);
// The tables whose changes may change what LoadKnownPeerAddresses gives: the addresses, the
// devices, the shares, and the syncs and folders that make a sync's creator known once this device
// keeps a folder in it.
std::vector<Uri> KnownPeerTables();

// ERR_OK when asker_device_id may have access to the sync; ERR_PERMISSION_DENY otherwise (logged
// with the address). host: the address the request came from. When it is not recorded for a
// known asker, the address is asked who it is (now and then, not for every refusal), so that a
// device whose address changed passes once its answer is stored.
[[nodiscard]] err_t CheckPeerRight(int asker_device_id, int sync_id, PeerAccess access,
                                   const std::string& host);

// The sender's address of the request that the worker (a handler's context) is serving, as the
// router recorded it; empty when unknown.
std::string RequestPeerAddress(void* context);

}  // namespace qv

#endif  // QV_CORE_SERVICE_PEER_RIGHTS_H_
