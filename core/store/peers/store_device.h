// The merge of a peer's device report into the main database (the peer's row and address, the
// creators of its syncs, the syncs, their trees and the sync modes of backups), and the demotion
// of devices that no longer share this device's account.
//
// Who may change what: only the creator of a sync changes its name and permission; a device of
// another account changes only what its share permission allows; a device changes only its own
// trees; this device's own rows are never taken over. Every value taken from a report is checked
// first and reaches the database as a bound statement argument.
//
// Thread contract: any thread (the kernel's worker threads, device discovery). Each batch is one
// transaction on the main database; two merges may interleave between batches.
#ifndef QV_CORE_STORE_PEERS_STORE_DEVICE_H_
#define QV_CORE_STORE_PEERS_STORE_DEVICE_H_

#include <string>
#include <vector>

#include "core/foundation/base/errors.h"
#include "core/syncbase/vector_clock.h"
#include "kernel.pb.h"

namespace qv {

class Device;
class OperationList;
class Sync;

// The most one report may carry: devices (the reporter and the distinct creators of its syncs),
// syncs, and trees over all its syncs. An honest device stays far below.
inline constexpr int kMaxReportDevices = 64;
inline constexpr int kMaxReportSyncs = 1024;
inline constexpr int kMaxReportTrees = 4096;
// Stored text from peers is bounded: a name (device, sync, creator) is cut to this many bytes on
// a UTF-8 character boundary; a reported root longer than a path leaves its tree out.
inline constexpr size_t kMaxDeviceNameBytes = 255;
inline constexpr size_t kMaxReportedRootBytes = 4096;
// Devices that belong to no account of this device and share nothing with it (no share row, no
// sync, no tree here) keep at most this many rows; a new one replaces the least recently seen.
inline constexpr int kMaxStrangerDevices = 256;
// Syncs offered by other devices (of another account, known or not) that this device keeps no
// folder in are kept up to this many, and the folders they name up to kMaxStrangerOfferFolders in
// all: what other devices make this device store through syncs it keeps no folder in is bounded
// in total, not per message or per sender. A re-offer replaces what its sender said before;
// beyond a bound, the sender holding the most loses its oldest offer first (see
// DropOffersBeyondCap).
inline constexpr int kMaxStrangerOffers = 64;
inline constexpr int kMaxStrangerOfferFolders = 4096;
// Every push and metadata page of a sync lists all the folders it holds, and no device takes a
// list longer than kMaxVclockSlots: a sync holds at most this many folders of other devices, so
// that this device's own always fits beside them. A report or offer that would take a sync beyond
// it changes nothing of that sync (logged), whoever sent it.
inline constexpr int kMaxSyncFoldersOfOthers = kMaxVclockSlots - 1;

// Checks a report from a peer and gives the form that may be merged. The whole report is refused
// (ERR_INVALID_MSG) when it exceeds a cap or its device has a malformed uuid (ERR_INVALID_UUID)
// or a name that cannot become a folder name. A sync with a malformed uuid, name or creator, a
// tree with a malformed uuid or an overlong root and a sync mode with a malformed uuid are left
// out (logged), and so is an overlong backup root. Names are cut to kMaxDeviceNameBytes and kept
// as one path component ("/" and NUL replaced).
[[nodiscard]] err_t CheckDeviceReport(const MsgDevice& report, MsgDevice* out);

// Merges a report. ip: the address the report came from, or null when unknown; it is recorded in
// the form RecordableHostAddress gives, or not at all when it has none (an IPv6 link-local address,
// a text that is no address), and its family is read from that form (is_ipv6 is not trusted).
// is_mine: the caller knows the peer belongs to this account (it answered or sent encrypted with
// the account key). from_share: the report came with a share request. Returns the peer's Device
// row id (> 0), 0 when the report describes this device (nothing stored), -1 on failure or when
// the report is refused. A report that is not known to come from this account and names one of
// this account's devices changes nothing unless it came from an address recorded for that device.
// A null ip for a known device of another account with recorded addresses is refused as well: a
// report from an address not recorded for it must change nothing, so a caller passes the sender
// only when it is one of them, or the address whose answer it has taken as the device's.
int StoreDeviceIntoDatabase(const MsgDevice& device, const char* ip, bool is_mine, bool is_ipv6,
                            bool from_share);

// The steps the merge builds; the reports they take have passed CheckDeviceReport.
void AppendCreatorInsertOperation(OperationList* list, const MsgDevice& creator, bool is_mine);
void AppendSyncInsertOperation(OperationList* list, const Device& peer, const MsgSync& sync,
                               bool from_share);
void AppendNormalSyncUpdateOperation(OperationList* list, const Device& peer, const Sync& local,
                                     const MsgSync& sync, bool from_share);
void AppendBackupUpdateOpertion(OperationList* list, const Sync& local, const MsgSync& sync);

// The account changed: the syncs matching sync_condition whose permission was saved get it back
// (a saved 5 also removes their remote trees and disables their local ones), and the devices of
// this account matching device_condition lose their trees and become offline devices of another
// account. Both conditions are texts of column names and integers written by the caller, never
// taken from a peer.
void TokenChangeToDiff(const std::string& sync_condition, const std::string& device_condition);
// TokenChangeToDiff for one device (nothing for 0 and -1), then discovery forgets its addresses.
void RemoteDeviceTokenChangeToDiff(int device_id, int route_port);

// True when at least one address is recorded for device_id.
bool HasAddresses(int device_id);
// Forgets every address recorded for device_id when it is a device of another account and no
// share remains between the two: no share of a sync created here that lets it read or write,
// and no normal sync it created that this device may read or write and holds a folder in (an
// offer never taken up does not count). Sharing again then records only the address that
// answers the new share. Nothing for this account's devices.
void ForgetAddressesIfNothingShared(int device_id);
// True when ip is one of the addresses recorded for device_id.
bool IsAddressOfDevice(int device_id, const std::string& ip);
// True when device_id is another device known through this device's own act: it is of this
// account, this device shares a sync with it (read, write or both), or this device keeps a folder
// in a normal sync it created that this device may read or write. The rule by which
// ForgetAddressesIfNothingShared keeps addresses. What a host sends (an offer, a report, a
// broadcast) never makes it known by itself.
bool IsKnownDevice(int device_id);

// Drops offers never taken up (UntakenOfferCondition) beyond kMaxStrangerOffers and
// kMaxStrangerOfferFolders, with their folders and the databases of those: one at a time from the
// sender holding the most, so that no sender's offers push out another's. Each merge of another
// account's report ends with it, and so does each start, for what an earlier build kept beyond
// the bounds. Costs a pass over the offers and their folders.
void DropOffersBeyondCap();

// The SQL condition, on a row of the table Sync (columns qualified with its name), that the sync
// is an offer never taken up: created by a device that is not of this account, learnt only from
// that device's own offer, and without a folder of this device in it. Such an offer is its
// sender's word alone: it stays out of what this device reports to its account and announces.
std::string UntakenOfferCondition();
// The uuids of the normal shared syncs that this device announces and asks its peers about, in
// query order: offers never taken up are left out.
std::vector<std::string> AnnouncedSharedSyncUuids();

}  // namespace qv

#endif  // QV_CORE_STORE_PEERS_STORE_DEVICE_H_
