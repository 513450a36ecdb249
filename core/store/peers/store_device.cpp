#include "core/store/peers/store_device.h"

#include <sys/socket.h>

#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "core/foundation/account/config.h"
#include "core/foundation/base/log.h"
#include "core/foundation/base/string_format.h"
#include "core/foundation/base/uuid.h"
#include "core/foundation/messaging/inner_request.h"
#include "core/foundation/os/os_socket_address.h"
#include "core/store/content/content_framework.h"
#include "core/store/content/content_provider.h"
#include "core/store/content/content_resolver.h"
#include "core/store/content/table_device.h"
#include "core/store/content/table_device_ip.h"
#include "core/store/content/table_share_sync.h"
#include "core/store/content/table_sync.h"
#include "core/store/content/table_sync_mode.h"
#include "core/store/content/table_tree.h"
#include "core/store/models/device.h"
#include "core/store/models/path_component.h"
#include "core/store/models/sync.h"
#include "core/store/models/tree.h"
#include "core/store/peers/store_device_conditions.h"
#include "core/store/sqlite/content_values.h"
#include "core/store/sqlite/cursor.h"
#include "core/store/sqlite/operation_list.h"
#include "core/store/sqlite/selection.h"

namespace qv {
namespace {

void ApplyMainBatch(const OperationList& list) {
  if (list.GetCount() == 0) return;
  (void)GetContentResolver()->ApplyBatch(ContentProvider::AUTHORITY, list);
}

std::unique_ptr<Device> GetDeviceByUuid(const std::string& uuid) {
  Selection selection("%s = ?", TableDevice::COLUMN_UUID);
  selection.Put(uuid);
  return Device::GetBy(selection);
}

// A name from a peer, as one path component; false when it cannot be one.
// Cuts text to at most max bytes without splitting a UTF-8 character.
void CutUtf8(std::string* text, size_t max) {
  if (text->size() <= max) return;
  size_t end = max;
  while (end > 0 && (static_cast<unsigned char>((*text)[end]) & 0xC0) == 0x80) --end;
  text->resize(end);
}

bool CleanName(std::string* name) {
  CutUtf8(name, kMaxDeviceNameBytes);
  return MakePathComponent(*name, name) == ERR_OK;
}

// A root a peer reports is shown, never opened here; one longer than a path can be is refused.
bool AcceptableRoot(const std::string& root) { return root.size() <= kMaxReportedRootBytes; }

// The SQL condition that the device whose id is the SQL expression id is known (IsKnownDevice):
// of this account, a share of a sync created here that lets it read or write, or a normal sync it
// created that this device may read or write and keeps a folder in. Each list is collected once
// for the whole statement, never again per row.
std::string KnownDeviceCondition(const std::string& id) {
  std::string condition;
  StringFormat(
      &condition,
      "(%s IN (SELECT kd.%s FROM %s AS kd WHERE kd.%s = 1) OR %s IN (SELECT kh.%s FROM %s AS kh "
      "WHERE kh.%s IN (%d, %d, %d)) OR %s IN (SELECT ks.%s FROM %s AS ks WHERE ks.%s = %d AND "
      "ks.%s IN (%d, %d, %d) AND ks.%s IN (SELECT kt.%s FROM %s AS kt WHERE kt.%s = %d AND kt.%s "
      "= %d)))",
      id.c_str(), TableDevice::COLUMN_ID, TableDevice::NAME, TableDevice::COLUMN_IS_MINE,
      id.c_str(), TableShareSync::COLUMN_DEVICE_ID, TableShareSync::NAME,
      TableShareSync::COLUMN_SYNC_PERM, TableSync::PERM_RDONLY, TableSync::PERM_WRONLY,
      TableSync::PERM_RDWR, id.c_str(), TableSync::COLUMN_DEVICE_ID, TableSync::NAME,
      TableSync::COLUMN_STATUS, TableSync::STATUS_NORMAL, TableSync::COLUMN_PERM,
      TableSync::PERM_RDONLY, TableSync::PERM_WRONLY, TableSync::PERM_RDWR, TableSync::COLUMN_ID,
      TableTree::COLUMN_SYNC_ID, TableTree::NAME, TableTree::COLUMN_DEVICE_ID,
      TableDevice::LOCAL_DEVICE_ID, TableTree::COLUMN_STATUS, TableTree::STATUS_NORMAL);
  return condition;
}

}  // namespace

// A sync learnt from this account's devices saves a permission to restore; one learnt from an
// offer does not. The syncs this device keeps a folder in, and this account's devices, are
// collected once for the whole query: a subquery per row would walk a sync's folders again for
// each row, so an offer naming thousands of folders would cost their square.
std::string UntakenOfferCondition() {
  std::string condition;
  StringFormat(&condition,
               "%s.%s > 0 AND %s.%s = %d AND %s.%s NOT IN (SELECT ot.%s FROM %s AS ot WHERE ot.%s "
               "= %d AND ot.%s = %d AND ot.%s IS NOT NULL) AND %s.%s NOT IN (SELECT od.%s FROM %s "
               "AS od WHERE od.%s = 1)",
               TableSync::NAME, TableSync::COLUMN_DEVICE_ID, TableSync::NAME,
               TableSync::COLUMN_RESTORE_SHARE_PERM, TableSync::RESTORE_SHARE_PERM_NULL,
               TableSync::NAME, TableSync::COLUMN_ID, TableTree::COLUMN_SYNC_ID, TableTree::NAME,
               TableTree::COLUMN_DEVICE_ID, TableDevice::LOCAL_DEVICE_ID, TableTree::COLUMN_STATUS,
               TableTree::STATUS_NORMAL, TableTree::COLUMN_SYNC_ID, TableSync::NAME,
               TableSync::COLUMN_DEVICE_ID, TableDevice::COLUMN_ID, TableDevice::NAME,
               TableDevice::COLUMN_IS_MINE);
  return condition;
}

std::vector<std::string> AnnouncedSharedSyncUuids() {
  std::vector<std::string> uuids;
  const char* columns[] = {TableSync::COLUMN_UUID};
  std::string where;
  StringFormat(&where, "%s = %d AND %s = %d AND NOT (%s)", TableSync::COLUMN_TYPE,
               TableSync::TYPE_SHARED, TableSync::COLUMN_STATUS, TableSync::STATUS_NORMAL,
               UntakenOfferCondition().c_str());
  Selection selection("%s", where.c_str());
  std::unique_ptr<ICursor2> cursor =
      GetContentResolver()->sQuery(TableSync::URI, columns, 1, &selection, nullptr);
  while (cursor && cursor->MoveToNext()) {
    const char* uuid = cursor->GetString(0);
    if (uuid != nullptr) uuids.emplace_back(uuid);
  }
  return uuids;
}

namespace {

// Rows of devices that any host may add by sending a new uuid: not of this account, no share of a
// sync created here, and nothing here but the offers they made and never saw taken up (and their
// folders in such offers).
std::string StrangerRowsCondition() {
  const std::string offer = UntakenOfferCondition();
  std::string condition;
  StringFormat(&condition,
               "%s = 0 AND %s > 0 AND %s NOT IN (SELECT %s FROM %s) AND %s NOT IN (SELECT %s FROM "
               "%s WHERE NOT (%s)) AND %s NOT IN (SELECT %s FROM %s WHERE %s NOT IN (SELECT %s "
               "FROM %s WHERE %s))",
               TableDevice::COLUMN_IS_MINE, TableDevice::COLUMN_ID, TableDevice::COLUMN_ID,
               TableShareSync::COLUMN_DEVICE_ID, TableShareSync::NAME, TableDevice::COLUMN_ID,
               TableSync::COLUMN_DEVICE_ID, TableSync::NAME, offer.c_str(), TableDevice::COLUMN_ID,
               TableTree::COLUMN_DEVICE_ID, TableTree::NAME, TableTree::COLUMN_SYNC_ID,
               TableSync::COLUMN_ID, TableSync::NAME, offer.c_str());
  return condition;
}

// Deletes the rows of the trees of column = value, and the databases of other devices' trees
// among them: what a dropped offer or stranger leaves must not stay open or on disk.
void DeleteTrees(const char* column, int32_t value) {
  IContentResolver* resolver = GetContentResolver();
  std::vector<std::string> uuids;
  {
    const char* columns[] = {TableTree::COLUMN_UUID};
    std::unique_ptr<ICursor2> cursor =
        resolver->Query(TableTree::URI, columns, 1, "%s = %d AND %s <> %d", column, value,
                        TableTree::COLUMN_DEVICE_ID, TableDevice::LOCAL_DEVICE_ID);
    while (cursor && cursor->MoveToNext()) {
      const char* uuid = cursor->GetString(0);
      if (uuid != nullptr) uuids.emplace_back(uuid);
    }
  }
  (void)resolver->Delete(TableTree::URI, "%s = %d", column, value);
  const std::string folder = Config::database_dir();
  for (const std::string& uuid : uuids) DropTreeDatabase(folder, uuid);
}

// Forgets an offer never taken up: the sync and every folder listed in it.
void DropOffer(int32_t sync_id) {
  DeleteTrees(TableTree::COLUMN_SYNC_ID, sync_id);
  (void)GetContentResolver()->Delete(TableSync::URI, "%s = %d", TableSync::COLUMN_ID, sync_id);
}

std::vector<int32_t> QueryIds(const Uri& uri, const char* column, const std::string& where,
                              const char* order) {
  std::vector<int32_t> ids;
  const char* columns[] = {column};
  Selection selection("%s", where.c_str());
  std::unique_ptr<ICursor2> cursor =
      GetContentResolver()->sQuery(uri, columns, 1, &selection, order);
  while (cursor && cursor->MoveToNext()) ids.push_back(cursor->GetInt32(0));
  return ids;
}

int CountStrangers() {
  const std::string where = StrangerRowsCondition();
  return GetContentResolver()->QueryInt32(TableDevice::URI, "COUNT(*)", 0, "%s", where.c_str());
}

// The SQL expression, 1 or 0, that an address is recorded for the device whose id is the SQL
// expression id (qualified with its table's name): it answered as itself at that address.
std::string AnsweredAtItsAddress(const std::string& id) {
  std::string expression;
  StringFormat(&expression, "%s IN (SELECT aa.%s FROM %s AS aa)", id.c_str(),
               TableDeviceIP::COLUMN_DEVICE_ID, TableDeviceIP::NAME);
  return expression;
}

// Makes room for one more stranger's row: devices that never answered as themselves at an
// address go before those that did, then the least recently seen (offline ones before online
// ones, then the oldest rows), with their addresses, their offers and their folders.
void DropStrangersBeyondCap() {
  const int excess = CountStrangers() - (kMaxStrangerDevices - 1);
  if (excess <= 0) return;
  std::string order;
  StringFormat(
      &order, "%s ASC, %s = %d DESC, %s ASC",
      AnsweredAtItsAddress(std::string(TableDevice::NAME) + "." + TableDevice::COLUMN_ID).c_str(),
      TableDevice::COLUMN_STATUS, TableDevice::STATUS_OFFLINE, TableDevice::COLUMN_ID);
  std::vector<int32_t> ids =
      QueryIds(TableDevice::URI, TableDevice::COLUMN_ID, StrangerRowsCondition(), order.c_str());
  if (static_cast<int>(ids.size()) > excess) ids.resize(excess);
  for (int32_t id : ids) {
    std::string offers;
    StringFormat(&offers, "%s = %d", TableSync::COLUMN_DEVICE_ID, id);
    for (int32_t sync_id : QueryIds(TableSync::URI, TableSync::COLUMN_ID, offers, nullptr)) {
      DropOffer(sync_id);
    }
    DeleteTrees(TableTree::COLUMN_DEVICE_ID, id);
    (void)GetContentResolver()->Delete(TableDeviceIP::URI, "%s = %d",
                                       TableDeviceIP::COLUMN_DEVICE_ID, id);
    (void)GetContentResolver()->Delete(TableDevice::URI, "%s = %d", TableDevice::COLUMN_ID, id);
  }
  QV_LOG_W("Dropped %d devices that share nothing with this device", static_cast<int>(ids.size()));
}

// The creator record of a sync: identity only.
bool CleanCreator(MsgDevice* creator) {
  creator->clear_syncs();
  return IsValidUuid(creator->uuid()) && CleanName(creator->mutable_name());
}

// The sync with the trees and modes whose uuids are well formed; false when the sync itself is
// not acceptable.
bool CleanSync(const MsgSync& in, MsgSync* out) {
  if (!IsValidUuid(in.uuid())) {
    QV_LOG_W("Skip Sync(%.64s): invalid uuid", in.uuid().c_str());
    return false;
  }
  out->CopyFrom(in);
  if (!CleanName(out->mutable_name())) {
    QV_LOG_W("Skip Sync(%s): invalid name", in.uuid().c_str());
    return false;
  }
  if (out->has_creator() && !CleanCreator(out->mutable_creator())) {
    QV_LOG_W("Skip Sync(%s): invalid creator", in.uuid().c_str());
    return false;
  }
  out->clear_trees();
  for (const MsgTree& tree : in.trees()) {
    if (IsValidUuid(tree.uuid()) && AcceptableRoot(tree.root())) {
      *out->add_trees() = tree;
    } else {
      QV_LOG_W("Skip Tree(%.64s) of Sync(%s): invalid uuid or root", tree.uuid().c_str(),
               in.uuid().c_str());
    }
  }
  out->clear_sync_mode();
  for (const MsgBackupSyncMode& mode : in.sync_mode()) {
    if (IsValidUuid(mode.uuid())) {
      *out->add_sync_mode() = mode;
    } else {
      QV_LOG_W("Skip SyncMode(%.64s) of Sync(%s): invalid uuid", mode.uuid().c_str(),
               in.uuid().c_str());
    }
  }
  return true;
}

int32_t ReportedVersion(const MsgDevice& device) {
  return device.has_version() ? device.version() : 0;
}

int32_t ReportedPerm(const MsgSync& sync) { return sync.has_perm() ? sync.perm() : SP_RDONLY; }

void AppendEnableLocalTrees(OperationList* list, int sync_id) {
  UpdateOperation* op =
      list->NewUpdate(TableTree::URI, "%s = %d AND %s = %d", TableTree::COLUMN_SYNC_ID, sync_id,
                      TableTree::COLUMN_DEVICE_ID, TableDevice::LOCAL_DEVICE_ID);
  op->GetContentValues()->Put(TableTree::COLUMN_IS_ENABLED, true);
}

// The backup type of the peer's trees in a sync: none outside backups; a source when the peer
// created the backup.
int32_t PeerBackupType(const Sync& local, int peer_id) {
  if (local.type() != TableSync::TYPE_BACKUP) return TableTree::BACKUP_NONE;
  return local.device_id() == peer_id && local.is_normal() ? TableTree::BACKUP_SRC
                                                           : TableTree::BACKUP_DST;
}

// Whether this device keeps a folder in the sync.
bool HoldsFolderIn(int sync_id) {
  return GetContentResolver()->QueryInt32(
             TableTree::URI, TableTree::COLUMN_SYNC_ID, -1, "%s = %d AND %s = %d AND %s = %d",
             TableTree::COLUMN_SYNC_ID, sync_id, TableTree::COLUMN_DEVICE_ID,
             TableDevice::LOCAL_DEVICE_ID, TableTree::COLUMN_STATUS,
             TableTree::STATUS_NORMAL) == sync_id;
}

// Whether the peer takes part in a sync known here: it created the sync, it is of this account,
// or the sync was created here and shared with it. Anyone else may have learnt the sync's uuid.
bool TakesPart(const Device& peer, const Sync& local) {
  if (peer.is_mine() || local.device_id() == peer.id()) return true;
  return local.device_id() == TableDevice::LOCAL_DEVICE_ID &&
         GetShareSyncPerm(peer.id(), local.id(), nullptr) == ERR_OK;
}

// Whether the user removed the sync, or left it (or its creator cancelled or deleted it): it
// holds no folder of this device, and what a report says of it is no longer the user's sync.
bool SetAside(const Sync& local) {
  const int32_t perm = local.permission();
  return !local.is_normal() || perm == TableSync::PERM_DISCONNECT ||
         perm == TableSync::PERM_CREATOR_DELETE;
}

// Whether a report may change a sync known here (its permission, its trees, "the creator deleted
// it"). from_own_address: the report came encrypted with the account key or from an address
// recorded for the peer. A report from no address of the peer's is anyone's word: it may touch only
// an offer of the peer's own that this device never took up.
bool MayChangeSync(const Device& peer, const Sync& local, bool from_own_address, bool from_share) {
  if (!TakesPart(peer, local)) {
    QV_LOG_W("Ignore Sync(%s) reported by Device(%d): it takes no part in it", local.uuid().c_str(),
             peer.id());
    return false;
  }
  if (from_own_address) return true;
  // An offer of the creator's touches a sync this device keeps no folder in: one never taken up,
  // or one the user removed or left, which the offer only lists among the offers again (see
  // SetAside). Anything else from no address of the creator's changes nothing.
  if (local.device_id() == peer.id() && !HoldsFolderIn(local.id()) &&
      (from_share || (local.is_normal() && local.permission() != TableSync::PERM_DISCONNECT))) {
    return true;
  }
  QV_LOG_W("Ignore Sync(%s) reported by Device(%d): not from an address of its own",
           local.uuid().c_str(), peer.id());
  return false;
}

// Whether the peer's report may change or add trees of a sync created here. A device of another
// account reaches such a sync only through an active share.
bool PeerMayTouchTreesOf(const Sync& local, int peer_id, bool is_mine) {
  if (local.device_id() != TableDevice::LOCAL_DEVICE_ID || is_mine) return true;
  int perm = 0;
  return GetShareSyncPerm(peer_id, local.id(), &perm) == ERR_OK &&
         perm != TableSync::PERM_DISCONNECT;
}

void AppendTreeSteps(OperationList* trees, const Device& peer, const Sync& local,
                     const MsgSync& sync, bool is_mine) {
  const int32_t backup_type = PeerBackupType(local, peer.id());
  const bool may_touch = PeerMayTouchTreesOf(local, peer.id(), is_mine);
  const int32_t perm = local.permission();
  const bool frozen = perm == TableSync::PERM_CREATOR_DELETE ||
                      perm == TableSync::PERM_TOKEN_DIFF || perm == TableSync::PERM_DISCONNECT;
  for (const MsgTree& reported : sync.trees()) {
    std::unique_ptr<Tree> known = Tree::GetByUuid(reported.uuid());
    if (!known) {
      if (!reported.is_normal()) continue;
      if (!may_touch) {
        QV_LOG_W("Ignore Tree(%s): Device(%d) has no share of Sync(%d)", reported.uuid().c_str(),
                 peer.id(), local.id());
        continue;
      }
      Tree::AppendTreeInsertOpertion(trees, reported, local.id(), peer.id(), backup_type);
      continue;
    }
    if (!known->HasChanged(reported)) continue;
    if (!may_touch) {
      QV_LOG_W("Ignore Tree(%s): Device(%d) has no share of Sync(%d)", reported.uuid().c_str(),
               peer.id(), local.id());
      continue;
    }
    if (known->status() == TableTree::STATUS_VCLOCK) {
      // A slot this device learnt from a version vector of the same sync: whoever holds the tree
      // tells what it is.
      if (known->sync_id() != local.id()) {
        QV_LOG_W("Ignore Tree(%s): it belongs to Sync(%d)", reported.uuid().c_str(),
                 known->sync_id());
        continue;
      }
    } else if (!known->IsLocalTree()) {
      // Honest reports carry only the sender's own trees.
      if (known->device_id() != peer.id()) {
        QV_LOG_W("Ignore Tree(%s) of Device(%d) reported by Device(%d)", reported.uuid().c_str(),
                 known->device_id(), peer.id());
        continue;
      }
    } else if (known->type() != TableTree::BACKUP_DST || reported.is_normal() || !peer.is_mine()) {
      // Backups stay within this account, so only its devices remove a destination here.
      QV_LOG_W("For Local tree, the only handle is remove backup target");
      continue;
    }
    if (frozen) continue;
    known->AppendTreeUpdateOperation(trees, reported, peer.id(), backup_type);
  }
}

// Whether the report is an offer of the peer's own sync that this device never took up, whose
// folders replace those the peer named before.
bool DropsUnnamedFolders(const Device& peer, const Sync& local, bool from_share) {
  return from_share && !peer.is_mine() && local.device_id() == peer.id() &&
         !HoldsFolderIn(local.id());
}

// An offer names every folder its sender has in the sync: a re-offer replaces what the sender
// said before, so the sender's folders it no longer names go (their uuids into *dropped, whose
// databases go once the batch is applied). Without this, offers naming new folders each time
// would pile up rows without end.
void AppendDropUnnamedFolders(OperationList* trees, const Device& peer, const Sync& local,
                              const MsgSync& sync, std::vector<std::string>* dropped) {
  std::set<std::string> named;
  for (const MsgTree& tree : sync.trees()) named.insert(tree.uuid());
  const char* columns[] = {TableTree::COLUMN_ID, TableTree::COLUMN_UUID};
  std::vector<int32_t> ids;
  {
    std::unique_ptr<ICursor2> cursor = GetContentResolver()->Query(
        TableTree::URI, columns, 2, "%s = %d AND %s = %d", TableTree::COLUMN_SYNC_ID, local.id(),
        TableTree::COLUMN_DEVICE_ID, peer.id());
    while (cursor && cursor->MoveToNext()) {
      const char* uuid = cursor->GetString(1);
      if (uuid == nullptr || named.count(uuid) > 0) continue;
      ids.push_back(cursor->GetInt32(0));
      dropped->emplace_back(uuid);
    }
  }
  for (int32_t id : ids) {
    (void)trees->NewDelete(TableTree::URI, "%s = %d", TableTree::COLUMN_ID, id);
  }
}

// Whether the trees the peer names in sync would leave the sync known here (local, null for a new
// one) holding more folders of other devices than kMaxSyncFoldersOfOthers. drops_unnamed: the
// peer's folders the report leaves unnamed go with it (see AppendDropUnnamedFolders). A named
// folder known in no row of the sync counts as added, as AppendTreeSteps adds it at most.
bool OverflowsSync(const Device& peer, const Sync* local, const MsgSync& sync, bool drops_unnamed) {
  std::set<std::string> named;
  for (const MsgTree& tree : sync.trees()) {
    if (tree.is_normal()) named.insert(tree.uuid());
  }
  if (static_cast<int>(named.size()) > kMaxSyncFoldersOfOthers) return true;
  if (local == nullptr) return false;
  int others = 0;
  const char* columns[] = {TableTree::COLUMN_UUID, TableTree::COLUMN_DEVICE_ID};
  std::unique_ptr<ICursor2> cursor = GetContentResolver()->Query(
      TableTree::URI, columns, 2, "%s = %d", TableTree::COLUMN_SYNC_ID, local->id());
  while (cursor && cursor->MoveToNext()) {
    const char* uuid = cursor->GetString(0);
    const int32_t device = cursor->GetInt32(1);
    const bool is_named = uuid != nullptr && named.erase(uuid) > 0;
    if (device == TableDevice::LOCAL_DEVICE_ID) continue;
    if (drops_unnamed && device == peer.id() && !is_named) continue;
    ++others;
  }
  return others + static_cast<int>(named.size()) > kMaxSyncFoldersOfOthers;
}

int32_t QueryTreeId(const Selection& selection) {
  return GetContentResolver()->sQueryInt32(TableTree::URI, TableTree::COLUMN_ID, -1, selection);
}

void AppendSyncModeSteps(OperationList* modes, const Device& peer, const Sync& local,
                         const MsgSync& sync) {
  if (sync.sync_mode_size() == 0) return;
  // The source tree of the backup, held by the reporting device.
  const int32_t src_id = QueryTreeId(Selection(
      "%s = %d AND %s = %d AND %s = %d AND %s != %d AND %s = %d", TableTree::COLUMN_SYNC_ID,
      local.id(), TableTree::COLUMN_BACKUP_TYPE, TableTree::BACKUP_SRC, TableTree::COLUMN_STATUS,
      TableTree::STATUS_NORMAL, TableTree::COLUMN_DEVICE_ID, TableDevice::LOCAL_DEVICE_ID,
      TableTree::COLUMN_DEVICE_ID, peer.id()));
  if (src_id == -1) return;
  for (const MsgBackupSyncMode& mode : sync.sync_mode()) {
    Selection dst("%s = ? AND %s = %d AND %s = %d AND %s = %d AND %s = %d", TableTree::COLUMN_UUID,
                  TableTree::COLUMN_SYNC_ID, local.id(), TableTree::COLUMN_BACKUP_TYPE,
                  TableTree::BACKUP_DST, TableTree::COLUMN_STATUS, TableTree::STATUS_NORMAL,
                  TableTree::COLUMN_DEVICE_ID, TableDevice::LOCAL_DEVICE_ID);
    dst.Put(mode.uuid());
    const int32_t dst_id = QueryTreeId(dst);
    if (dst_id == -1) continue;
    const int new_mode = MsgModeToSyncMode(mode.mode());
    const int new_time = mode.has_sync_time() ? mode.sync_time() : -1;
    int cur_mode = SYNC_MODE_MANUAL;
    int cur_time = -1;
    GetSyncMode(dst_id, TableTree::BACKUP_SRC, src_id, &cur_mode, &cur_time);
    if (new_mode == cur_mode && (new_mode != SYNC_MODE_TIMER || new_time == cur_time)) continue;
    ContentValues* values =
        modes->NewInsert(TableSyncMode::URI, OP_ON_CONFLICT_REPLACE)->GetContentValues();
    values->Put(TableSyncMode::COLUMN_LOCAL_TREE_ID, dst_id);
    values->Put(TableSyncMode::COLUMN_REMOTE_TREE_ID, src_id);
    values->Put(TableSyncMode::COLUMN_SYNC_MODE, static_cast<int32_t>(new_mode));
    values->Put(TableSyncMode::COLUMN_SYNC_TIME, static_cast<int32_t>(new_time));
  }
}

}  // namespace

// Offers are dropped one at a time from the sender that holds the most (folders while they are
// over their bound, then offers while those are): a sender that names more only loses more of
// its own, so no flood from one sender pushes out another's offer. A device id costs nothing to
// make up, but an address is recorded for one device at a time, so one host answers as one
// sender per address; among senders holding as much, those that never answered as themselves at
// an address go first, then the one whose offer came first. Within a sender, its oldest offer
// goes first; an offer too large for a sync goes before any of these. Every query here reads each
// row once: this runs at every start as well, on a store an earlier build may have filled beyond
// the bounds.
void DropOffersBeyondCap() {
  IContentResolver* resolver = GetContentResolver();
  struct Offer {
    int32_t id;
    int32_t sender;
    int folders = 0;
  };
  std::vector<Offer> offers;
  std::map<int32_t, size_t> index;
  {
    const char* columns[] = {TableSync::COLUMN_ID, TableSync::COLUMN_DEVICE_ID};
    Selection selection("%s", UntakenOfferCondition().c_str());
    std::unique_ptr<ICursor2> cursor =
        resolver->sQuery(TableSync::URI, columns, 2, &selection, TableSync::COLUMN_ID);
    while (cursor && cursor->MoveToNext()) {
      index[cursor->GetInt32(0)] = offers.size();
      offers.push_back({cursor->GetInt32(0), cursor->GetInt32(1)});
    }
  }
  if (offers.empty()) return;
  {
    // The folders of all offers in one pass over their rows.
    const char* columns[] = {TableTree::COLUMN_SYNC_ID};
    std::string where;
    StringFormat(&where, "%s IN (SELECT %s FROM %s WHERE %s)", TableTree::COLUMN_SYNC_ID,
                 TableSync::COLUMN_ID, TableSync::NAME, UntakenOfferCondition().c_str());
    Selection selection("%s", where.c_str());
    std::unique_ptr<ICursor2> cursor =
        resolver->sQuery(TableTree::URI, columns, 1, &selection, nullptr);
    while (cursor && cursor->MoveToNext()) {
      auto found = index.find(cursor->GetInt32(0));
      if (found != index.end()) ++offers[found->second].folders;
    }
  }
  std::set<int32_t> answered;
  {
    const char* columns[] = {TableDeviceIP::COLUMN_DEVICE_ID};
    std::unique_ptr<ICursor2> cursor =
        resolver->sQuery(TableDeviceIP::URI, columns, 1, nullptr, nullptr);
    while (cursor && cursor->MoveToNext()) answered.insert(cursor->GetInt32(0));
  }
  struct Sender {
    int folders = 0;
    int count = 0;
    std::deque<size_t> offers;  // oldest first
  };
  std::map<int32_t, Sender> senders;
  int folders = 0;
  for (size_t i = 0; i < offers.size(); ++i) {
    Sender& sender = senders[offers[i].sender];
    sender.folders += offers[i].folders;
    ++sender.count;
    sender.offers.push_back(i);
    folders += offers[i].folders;
  }
  int count = static_cast<int>(offers.size());
  std::vector<int32_t> dropped;
  // An offer naming more folders than a sync may hold beside this device's own (one an earlier
  // build kept) could never be pushed once taken up, and a new one naming as many changes nothing:
  // it goes first, whatever else is held.
  for (auto& [id, sender] : senders) {
    for (auto it = sender.offers.begin(); it != sender.offers.end();) {
      const Offer& offer = offers[*it];
      if (offer.folders <= kMaxSyncFoldersOfOthers) {
        ++it;
        continue;
      }
      sender.folders -= offer.folders;
      --sender.count;
      folders -= offer.folders;
      --count;
      dropped.push_back(offer.id);
      it = sender.offers.erase(it);
    }
  }
  // One pass per bound; each keeps the senders ordered by what they hold, so the work grows with
  // the offers' number times its logarithm.
  for (const bool by_folders : {true, false}) {
    auto over = [&] {
      return by_folders ? folders > kMaxStrangerOfferFolders : count > kMaxStrangerOffers;
    };
    if (!over()) continue;
    // Most held first; then senders that never answered; then the sender of the oldest offer.
    using Key = std::tuple<int, bool, int32_t, int32_t>;
    auto key = [&](int32_t id, const Sender& sender) {
      return Key{-(by_folders ? sender.folders : sender.count), answered.count(id) > 0,
                 offers[sender.offers.front()].id, id};
    };
    std::set<Key> order;
    for (const auto& [id, sender] : senders) {
      if (!sender.offers.empty()) order.insert(key(id, sender));
    }
    while (over() && !order.empty()) {
      const int32_t id = std::get<3>(*order.begin());
      order.erase(order.begin());
      Sender& sender = senders[id];
      const Offer& offer = offers[sender.offers.front()];
      sender.offers.pop_front();
      sender.folders -= offer.folders;
      --sender.count;
      folders -= offer.folders;
      --count;
      dropped.push_back(offer.id);
      if (!sender.offers.empty()) order.insert(key(id, sender));
    }
  }
  for (int32_t id : dropped) DropOffer(id);
  if (!dropped.empty()) {
    QV_LOG_W("Dropped %d syncs offered by other devices beyond the bounds on offers",
             static_cast<int>(dropped.size()));
  }
}

err_t CheckDeviceReport(const MsgDevice& report, MsgDevice* out) {
  if (!IsValidUuid(report.uuid())) {
    QV_LOG_E("Refuse report of Device(%.64s): invalid uuid", report.uuid().c_str());
    return ERR_INVALID_UUID;
  }
  if (report.syncs_size() > kMaxReportSyncs) {
    QV_LOG_E("Refuse report of Device(%s): %d syncs", report.uuid().c_str(), report.syncs_size());
    return ERR_INVALID_MSG;
  }
  int trees = 0;
  std::set<std::string> devices = {report.uuid()};
  for (const MsgSync& sync : report.syncs()) {
    trees += sync.trees_size();
    if (sync.has_creator()) devices.insert(sync.creator().uuid());
  }
  if (trees > kMaxReportTrees || static_cast<int>(devices.size()) > kMaxReportDevices) {
    QV_LOG_E("Refuse report of Device(%s): %d trees, %d devices", report.uuid().c_str(), trees,
             static_cast<int>(devices.size()));
    return ERR_INVALID_MSG;
  }
  MsgDevice clean;
  clean.CopyFrom(report);
  if (!CleanName(clean.mutable_name())) {
    QV_LOG_E("Refuse report of Device(%s): invalid name", report.uuid().c_str());
    return ERR_INVALID_MSG;
  }
  if (clean.has_backup_root() && !AcceptableRoot(clean.backup_root())) clean.clear_backup_root();
  clean.clear_syncs();
  for (const MsgSync& sync : report.syncs()) {
    MsgSync checked;
    if (CleanSync(sync, &checked)) *clean.add_syncs() = std::move(checked);
  }
  out->Swap(&clean);
  return ERR_OK;
}

int StoreDeviceIntoDatabase(const MsgDevice& report, const char* ip, bool is_mine, bool /*is_ipv6*/,
                            bool from_share) {
  MsgDevice device;
  if (CheckDeviceReport(report, &device) != ERR_OK) return -1;
  QV_LOG_I("Store Device(%s)", device.uuid().c_str());
  IContentResolver* resolver = GetContentResolver();

  std::unique_ptr<Device> known = GetDeviceByUuid(device.uuid());
  if (known && known->id() == TableDevice::LOCAL_DEVICE_ID) {
    QV_LOG_I("Update local_uuid is not allowed");
    return 0;
  }
  // Nothing authenticates a report that did not come encrypted with the account key, so it may
  // speak for one of this account's devices only from an address recorded for that device.
  if (known && known->is_mine() && !is_mine &&
      (ip == nullptr || !IsAddressOfDevice(known->id(), ip))) {
    QV_LOG_W("Ignore report of Device(%s) from an address not its own", device.uuid().c_str());
    return -1;
  }
  // A device of another account has nothing but its addresses to tell it from a host that
  // claims its uuid. Once addresses are recorded for it, a report without one of them (the
  // caller passes none) would let any host move its ports away from the device, after which
  // the device no longer answers where this one asks and a claim to be it is taken.
  if (known && !known->is_mine() && !is_mine && ip == nullptr && HasAddresses(known->id())) {
    QV_LOG_W("Ignore report of Device(%s) from an address not its own", device.uuid().c_str());
    return -1;
  }

  ContentValues values;
  values.Put(TableDevice::COLUMN_NAME, device.name());
  values.Put(TableDevice::COLUMN_TYPE, Device::MsgTypeToStoredType(device.type()));
  values.Put(TableDevice::COLUMN_DATA_PORT, device.data_port());
  values.Put(TableDevice::COLUMN_ROUTE_PORT, device.route_port());
  values.Put(TableDevice::COLUMN_STATUS, TableDevice::STATUS_ONLINE);
  if (device.has_backup_root())
    values.Put(TableDevice::COLUMN_BACKUP_DST_ROOT, device.backup_root());
  values.Put(TableDevice::COLUMN_VERSION, ReportedVersion(device));

  int peer_id;
  if (known) {
    const bool becomes_mine = !known->is_mine() && is_mine;
    if (becomes_mine) values.Put(TableDevice::COLUMN_IS_MINE, true);
    if (!known->online() || known->HasChanged(device) || becomes_mine) {
      (void)resolver->Update(TableDevice::URI, values, "%s = %d", TableDevice::COLUMN_ID,
                             known->id());
    }
    peer_id = known->id();
  } else {
    if (!is_mine) DropStrangersBeyondCap();
    values.Put(TableDevice::COLUMN_IS_MINE, is_mine);
    values.Put(TableDevice::COLUMN_UUID, device.uuid());
    InsertResult inserted = resolver->InsertEx(TableDevice::URI, values, OP_ON_CONFLICT_IGNORE);
    if (!inserted.ok) {
      QV_LOG_E("Insert new device(%s) fail", device.uuid().c_str());
      return -1;
    }
    if (inserted.changes > 0) {
      peer_id = static_cast<int>(inserted.row_id);
    } else {
      // A concurrent merge of the same device inserted it first.
      std::unique_ptr<Device> raced = GetDeviceByUuid(device.uuid());
      if (!raced) {
        QV_LOG_E("Insert new device(%s) fail", device.uuid().c_str());
        return -1;
      }
      peer_id = raced->id();
    }
  }

  // Every socket that later uses the address must reach it, and every check against a
  // connection's peer must match it: it is kept in one numeric form, its family read from that
  // form rather than taken from the caller; a form no socket can reach is not kept at all.
  std::string recorded;
  if (ip != nullptr && !RecordableHostAddress(ip, &recorded)) {
    QV_LOG_W("Keep no address (%s) for Device(%s): no socket could reach it", ip,
             device.uuid().c_str());
  } else if (ip != nullptr) {
    ContentValues address;
    address.Put(TableDeviceIP::COLUMN_DEVICE_ID, static_cast<int32_t>(peer_id));
    address.Put(TableDeviceIP::COLUMN_IS_IPV6, HostFamily(recorded) == AF_INET6);
    address.Put(TableDeviceIP::COLUMN_EARLIEST_NO_RESP_TIME,
                TableDeviceIP::EARLIEST_NO_RESP_TIME_NONE);
    address.Put(TableDeviceIP::COLUMN_IP, recorded);
    (void)WriteDeviceIPRows("address " + recorded + " of Device(" + device.uuid() + ")", [&] {
      return resolver->InsertEx(TableDeviceIP::URI, address, OP_ON_CONFLICT_REPLACE).ok;
    });
  }

  std::unique_ptr<Device> peer = GetDeviceByUuid(device.uuid());
  if (!peer) {
    QV_LOG_E("this should not happen.");
    return -1;
  }
  // What this account's devices say about syncs (a creator's deletion passed on, rights, new
  // syncs) counts only sealed with the account key: an address alone is anyone's who holds it.
  if (peer->is_mine() && !is_mine) {
    if (device.syncs_size() > 0) {
      QV_LOG_W("Ignore the syncs reported by Device(%s): not sealed with the account key",
               device.uuid().c_str());
    }
    return peer->id();
  }
  const bool from_own_address =
      is_mine || (!recorded.empty() && IsAddressOfDevice(peer->id(), recorded));

  // Batch 1: creators this device has not heard of, learnt only from this account's devices.
  {
    OperationList creators;
    if (peer->is_mine()) {
      for (const MsgSync& sync : device.syncs()) {
        if (sync.has_creator() && !GetDeviceByUuid(sync.creator().uuid())) {
          AppendCreatorInsertOperation(&creators, sync.creator(), is_mine);
        }
      }
    }
    ApplyMainBatch(creators);
  }

  // Batch 2: the syncs. Those the peer may not change stay out of batch 3 too.
  std::set<std::string> refused;
  {
    OperationList syncs;
    for (const MsgSync& sync : device.syncs()) {
      std::unique_ptr<Sync> local = Sync::GetByUuid(sync.uuid());
      if (OverflowsSync(*peer, local.get(), sync,
                        local && DropsUnnamedFolders(*peer, *local, from_share))) {
        QV_LOG_E("Refuse Sync(%s) reported by Device(%s): more than %d folders of other devices",
                 sync.uuid().c_str(), device.uuid().c_str(), kMaxSyncFoldersOfOthers);
        refused.insert(sync.uuid());
      } else if (!local) {
        AppendSyncInsertOperation(&syncs, *peer, sync, from_share);
      } else if (!MayChangeSync(*peer, *local, from_own_address, from_share)) {
        refused.insert(sync.uuid());
      } else if (local->type() == TableSync::TYPE_NORMAL ||
                 local->type() == TableSync::TYPE_SHARED) {
        AppendNormalSyncUpdateOperation(&syncs, *peer, *local, sync, from_share);
      } else if (peer->is_mine()) {
        AppendBackupUpdateOpertion(&syncs, *local, sync);
      } else {
        // Backups stay within this account.
        QV_LOG_W("Ignore Backup(%s) reported by Device(%d)", sync.uuid().c_str(), peer->id());
      }
    }
    ApplyMainBatch(syncs);
  }
  // Batches 3 and 4: trees and the sync modes of backups, for the syncs known by now.
  OperationList trees;
  OperationList modes;
  std::vector<std::string> unnamed;
  for (const MsgSync& sync : device.syncs()) {
    std::unique_ptr<Sync> local = Sync::GetByUuid(sync.uuid());
    if (!local || refused.count(sync.uuid()) > 0) continue;
    if (DropsUnnamedFolders(*peer, *local, from_share)) {
      AppendDropUnnamedFolders(&trees, *peer, *local, sync, &unnamed);
    }
    AppendTreeSteps(&trees, *peer, *local, sync, is_mine);
    AppendSyncModeSteps(&modes, *peer, *local, sync);
  }
  ApplyMainBatch(trees);
  ApplyMainBatch(modes);
  const std::string folder = Config::database_dir();
  for (const std::string& uuid : unnamed) DropTreeDatabase(folder, uuid);
  // Whoever sent it, what is stored in syncs this device keeps no folder in stays within the
  // bounds: a known device's offers and reports count as a stranger's do.
  if (!peer->is_mine() && (from_share || trees.GetCount() > 0)) DropOffersBeyondCap();
  if (trees.GetCount() > 0) KeepTreeDatabasesOfJoinedSyncs();
  return peer->id();
}

void AppendCreatorInsertOperation(OperationList* list, const MsgDevice& creator, bool is_mine) {
  ContentValues* values =
      list->NewInsert(TableDevice::URI, OP_ON_CONFLICT_IGNORE)->GetContentValues();
  values->Put(TableDevice::COLUMN_UUID, creator.uuid());
  values->Put(TableDevice::COLUMN_NAME, creator.name());
  values->Put(TableDevice::COLUMN_DATA_PORT, creator.data_port());
  values->Put(TableDevice::COLUMN_ROUTE_PORT, creator.route_port());
  values->Put(TableDevice::COLUMN_STATUS, TableDevice::STATUS_OFFLINE);
  values->Put(TableDevice::COLUMN_TYPE, Device::MsgTypeToStoredType(creator.type()));
  values->Put(TableDevice::COLUMN_IS_MINE, is_mine);
  values->Put(TableDevice::COLUMN_VERSION, ReportedVersion(creator));
}

void AppendSyncInsertOperation(OperationList* list, const Device& peer, const MsgSync& sync,
                               bool from_share) {
  const int perm = ReportedPerm(sync);
  if (!sync.is_normal() || perm == SP_DISCONNECT || perm == SP_CREATOR_DELETE ||
      sync.type() == ST_BACKUP) {
    return;
  }
  if (from_share ? !sync.has_perm() : !peer.is_mine()) return;
  // A device shares only syncs it created: an offer of anyone else's sync (or of one without a
  // creator) is never sent by an honest peer, and would stand in the sync list under a name that
  // is not the sender's, beyond the bound on offers.
  if (from_share && (!sync.has_creator() || sync.creator().uuid() != peer.uuid())) {
    QV_LOG_W("Ignore Sync(%s) offered by Device(%d): not created by it", sync.uuid().c_str(),
             peer.id());
    return;
  }
  int32_t creator_id = TableDevice::NULL_DEVICE_ID;
  if (sync.has_creator()) {
    std::unique_ptr<Device> creator = GetDeviceByUuid(sync.creator().uuid());
    if (!creator) {
      QV_LOG_E("Should find Creator in database but not");
      return;
    }
    creator_id = creator->id();
  }
  QV_LOG_I("Insert Sync(%s)", sync.uuid().c_str());
  ContentValues* values =
      list->NewInsert(TableSync::URI, OP_ON_CONFLICT_IGNORE)->GetContentValues();
  values->Put(TableSync::COLUMN_NAME, sync.name());
  values->Put(TableSync::COLUMN_STATUS, TableSync::STATUS_NORMAL);
  values->Put(TableSync::COLUMN_UUID, sync.uuid());
  values->Put(TableSync::COLUMN_TYPE, Sync::MsgTypeToType(sync.type()));
  values->Put(TableSync::COLUMN_LAST_SYNC, TableSync::LAST_SYNC_NONE);
  values->Put(TableSync::COLUMN_DEVICE_ID, creator_id);
  if (from_share) {
    values->Put(TableSync::COLUMN_PERM, Sync::MsgPermToPerm(perm));
  } else {
    values->Put(TableSync::COLUMN_PERM, TableSync::PERM_RDWR);
    values->Put(TableSync::COLUMN_RESTORE_SHARE_PERM, TableSync::PERM_TOKEN_DIFF);
  }
}

void AppendNormalSyncUpdateOperation(OperationList* list, const Device& peer, const Sync& local,
                                     const MsgSync& sync, bool from_share) {
  if (local.device_id() == TableDevice::LOCAL_DEVICE_ID) {
    // A sync created here: a device of another account can only leave it.
    if (peer.is_mine() || sync.is_normal()) return;
    QV_LOG_I("Update Sync(%s)", sync.uuid().c_str());
    DeleteOperation* op = list->NewDelete(TableShareSync::URI, "%s = %d AND %s = %d",
                                          TableShareSync::COLUMN_DEVICE_ID, peer.id(),
                                          TableShareSync::COLUMN_SYNC_ID, local.id());
    op->SetCondition(new DisconnectShareSyncInCreatorCondition(local.id(), peer.id()), true);
    return;
  }

  auto op = std::make_unique<UpdateOperation>(TableSync::URI);
  *op->GetSelection() = Selection("%s = ?", TableSync::COLUMN_UUID);
  op->GetSelection()->Put(sync.uuid());
  ContentValues* values = op->GetContentValues();
  bool changed = false;
  bool disconnect = false;
  const int32_t old_perm = local.permission();
  const bool peer_is_creator = peer.id() == local.device_id();

  if (local.device_id() == TableDevice::NULL_DEVICE_ID && sync.has_creator()) {
    std::unique_ptr<Device> creator = GetDeviceByUuid(sync.creator().uuid());
    if (!creator) {
      QV_LOG_E("Should find Creator in database but not");
      return;
    }
    values->Put(TableSync::COLUMN_DEVICE_ID, creator->id());
    changed = true;
  }
  if (sync.type() == ST_SHARED && local.type() == TableSync::TYPE_NORMAL) {
    values->Put(TableSync::COLUMN_TYPE, TableSync::TYPE_SHARED);
    changed = true;
  }
  if (!peer_is_creator) {
    // Only the creator deletes a sync; this account's devices pass on what it said.
    if (peer.is_mine() && sync.has_perm() &&
        Sync::MsgPermToPerm(sync.perm()) == TableSync::PERM_CREATOR_DELETE &&
        old_perm != TableSync::PERM_CREATOR_DELETE) {
      values->Put(TableSync::COLUMN_PERM, TableSync::PERM_CREATOR_DELETE);
      changed = true;
      disconnect = true;
    }
  } else if (!sync.is_normal()) {
    if (old_perm != TableSync::PERM_CREATOR_DELETE) {
      values->Put(TableSync::COLUMN_PERM, TableSync::PERM_CREATOR_DELETE);
      changed = true;
      disconnect = true;
    }
  } else {
    // Another account's creator renames only a sync this device keeps a folder in. A sync the
    // user removed or left keeps the name the user knew (an offer lists it among the offers
    // again, and only taking it up makes it the user's sync again), and an offer keeps the name
    // it was first listed under: a host that took the creator's place would rename it at will.
    const bool renames = peer.is_mine() || (!SetAside(local) && HoldsFolderIn(local.id()));
    if (sync.name() != local.name() && renames) {
      values->Put(TableSync::COLUMN_NAME, sync.name());
      changed = true;
    }
    if ((from_share || peer.is_mine()) && !local.is_normal()) {
      values->Put(TableSync::COLUMN_STATUS, TableSync::STATUS_NORMAL);
      changed = true;
    }
    if (peer.is_mine()) {
      if (old_perm != TableSync::PERM_RDWR) {
        values->Put(TableSync::COLUMN_PERM, TableSync::PERM_RDWR);
        values->Put(TableSync::COLUMN_RESTORE_SHARE_PERM,
                    old_perm == TableSync::PERM_DISCONNECT ? TableSync::PERM_TOKEN_DIFF : old_perm);
        changed = true;
        if (old_perm == TableSync::PERM_RDONLY) IssueRefreshWithSyncId(local.id());
        if (old_perm == TableSync::PERM_TOKEN_DIFF) AppendEnableLocalTrees(list, local.id());
      }
    } else {
      const int reported = ReportedPerm(sync);
      const int32_t converted = Sync::MsgPermToPerm(reported);
      const int32_t current =
          old_perm == TableSync::PERM_TOKEN_DIFF ? TableSync::PERM_DISCONNECT : old_perm;
      if (converted != current) {
        values->Put(TableSync::COLUMN_PERM, converted);
        changed = true;
        if (reported == SP_DISCONNECT) {
          disconnect = true;
        } else {
          if (old_perm == TableSync::PERM_RDONLY && reported != SP_RDONLY) {
            op->SetPostProcess(new ShareSyncChangeFromPermRdonly(local.id()), true);
          }
          if (old_perm == TableSync::PERM_TOKEN_DIFF) AppendEnableLocalTrees(list, local.id());
        }
      }
    }
  }
  QV_LOG_I("Update Sync(%s)", sync.uuid().c_str());
  if (disconnect) op->SetCondition(new DisconnectShareSyncInNotCreatorCondition(local.id()), true);
  // The step that enables the local trees again was appended ahead of this one, and only on
  // paths that also set changed.
  if (!changed) return;
  list->AddOperation(op.release());
}

void AppendBackupUpdateOpertion(OperationList* list, const Sync& local, const MsgSync& sync) {
  if (local.device_id() != TableDevice::LOCAL_DEVICE_ID) return;
  if (sync.is_normal() == local.is_normal() && Sync::MsgTypeToType(sync.type()) == local.type()) {
    return;
  }
  QV_LOG_I("Update Backup(%s)", sync.uuid().c_str());
  UpdateOperation* op = list->NewUpdate(TableSync::URI, "%s = ?", TableSync::COLUMN_UUID);
  op->GetSelection()->Put(sync.uuid());
  ContentValues* values = op->GetContentValues();
  values->Put(TableSync::COLUMN_NAME, sync.name());
  values->Put(TableSync::COLUMN_STATUS,
              sync.is_normal() ? TableSync::STATUS_NORMAL : TableSync::STATUS_REMOVE);
  values->Put(TableSync::COLUMN_TYPE, Sync::MsgTypeToType(sync.type()));
  if (!sync.is_normal()) op->SetCondition(new RemoveBackupCondition(local.id()), true);
}

void TokenChangeToDiff(const std::string& sync_condition, const std::string& device_condition) {
  IContentResolver* resolver = GetContentResolver();
  OperationList batch;

  struct Saved {
    int32_t id;
    int32_t perm;
  };
  std::vector<Saved> saved;
  {
    static const char* const kColumns[] = {TableSync::COLUMN_ID,
                                           TableSync::COLUMN_RESTORE_SHARE_PERM};
    std::unique_ptr<ICursor2> cursor =
        resolver->Query(TableSync::URI, kColumns, 2, "(%s) AND %s = %d AND %s != %d",
                        sync_condition.c_str(), TableSync::COLUMN_STATUS, TableSync::STATUS_NORMAL,
                        TableSync::COLUMN_RESTORE_SHARE_PERM, TableSync::RESTORE_SHARE_PERM_NULL);
    while (cursor->MoveToNext()) saved.push_back({cursor->GetInt32(0), cursor->GetInt32(1)});
  }
  for (const Saved& sync : saved) {
    if (sync.perm == TableSync::PERM_TOKEN_DIFF) {
      Tree::AppendDeleteBy(&batch, "%s = %d AND %s != %d", TableTree::COLUMN_SYNC_ID, sync.id,
                           TableTree::COLUMN_DEVICE_ID, TableDevice::LOCAL_DEVICE_ID);
      UpdateOperation* disable =
          batch.NewUpdate(TableTree::URI, "%s = %d AND %s = %d", TableTree::COLUMN_SYNC_ID, sync.id,
                          TableTree::COLUMN_DEVICE_ID, TableDevice::LOCAL_DEVICE_ID);
      disable->GetContentValues()->Put(TableTree::COLUMN_IS_ENABLED, false);
    }
    UpdateOperation* restore =
        batch.NewUpdate(TableSync::URI, "%s = %d", TableSync::COLUMN_ID, sync.id);
    restore->GetContentValues()->Put(TableSync::COLUMN_PERM, sync.perm);
    restore->GetContentValues()->Put(TableSync::COLUMN_RESTORE_SHARE_PERM,
                                     TableSync::RESTORE_SHARE_PERM_NULL);
  }

  std::vector<int32_t> devices;
  {
    static const char* const kColumns[] = {TableDevice::COLUMN_ID};
    std::unique_ptr<ICursor2> cursor =
        resolver->Query(TableDevice::URI, kColumns, 1, "(%s) AND %s = %d", device_condition.c_str(),
                        TableDevice::COLUMN_IS_MINE, 1);
    while (cursor->MoveToNext()) devices.push_back(cursor->GetInt32(0));
  }
  for (int32_t id : devices) {
    Tree::AppendDeleteBy(&batch, "%s = %d", TableTree::COLUMN_DEVICE_ID, id);
  }
  UpdateOperation* demote =
      batch.NewUpdate(TableDevice::URI, "(%s) AND %s = %d", device_condition.c_str(),
                      TableDevice::COLUMN_IS_MINE, 1);
  demote->GetContentValues()->Put(TableDevice::COLUMN_STATUS, TableDevice::STATUS_OFFLINE);
  demote->GetContentValues()->Put(TableDevice::COLUMN_IS_MINE, false);

  ApplyMainBatch(batch);
}

void RemoteDeviceTokenChangeToDiff(int device_id, int route_port) {
  if (device_id == TableDevice::LOCAL_DEVICE_ID || device_id == TableDevice::NULL_DEVICE_ID) {
    return;
  }
  std::string sync_condition;
  std::string device_condition;
  StringFormat(&sync_condition, "%s = %d", TableSync::COLUMN_DEVICE_ID, device_id);
  StringFormat(&device_condition, "%s = %d", TableDevice::COLUMN_ID, device_id);
  TokenChangeToDiff(sync_condition, device_condition);
  IssueErasePeer(device_id, route_port);
}

bool HasAddresses(int device_id) {
  return GetContentResolver()->QueryInt32(TableDeviceIP::URI, TableDeviceIP::COLUMN_DEVICE_ID, -1,
                                          "%s = %d", TableDeviceIP::COLUMN_DEVICE_ID,
                                          device_id) == device_id;
}

void ForgetAddressesIfNothingShared(int device_id) {
  if (device_id == TableDevice::LOCAL_DEVICE_ID || device_id == TableDevice::NULL_DEVICE_ID) {
    return;
  }
  // One statement, so that a share recorded meanwhile keeps the addresses. A sync the device
  // created counts only once this device holds a folder in it: an offer in its name is anyone's
  // to send, and one never taken up gives the device nothing here to reach.
  const int forgotten = GetContentResolver()->Delete(
      TableDeviceIP::URI,
      "%s = %d AND EXISTS (SELECT 1 FROM %s WHERE %s = %d AND %s = 0) AND NOT %s",
      TableDeviceIP::COLUMN_DEVICE_ID, device_id, TableDevice::NAME, TableDevice::COLUMN_ID,
      device_id, TableDevice::COLUMN_IS_MINE,
      KnownDeviceCondition(std::to_string(device_id)).c_str());
  if (forgotten > 0) {
    QV_LOG_I("Forget %d addresses of Device(%d): it shares nothing with this device", forgotten,
             device_id);
  }
}

bool IsAddressOfDevice(int device_id, const std::string& ip) {
  Selection selection("%s = %d AND %s = ?", TableDeviceIP::COLUMN_DEVICE_ID, device_id,
                      TableDeviceIP::COLUMN_IP);
  selection.Put(ip);
  return GetContentResolver()->sQueryInt32(TableDeviceIP::URI, TableDeviceIP::COLUMN_DEVICE_ID, -1,
                                           selection) == device_id;
}

bool IsKnownDevice(int device_id) {
  if (device_id <= 0) return false;
  return GetContentResolver()->QueryInt32(
             TableDevice::URI, TableDevice::COLUMN_ID, -1, "%s = %d AND %s", TableDevice::COLUMN_ID,
             device_id, KnownDeviceCondition(std::to_string(device_id)).c_str()) == device_id;
}

}  // namespace qv
