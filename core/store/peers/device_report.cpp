/*
 * Reads the Sync, Tree, SyncMode and ShareSync tables and turns their rows into protobuf messages
 * that the caller owns. The functions that add syncs append and never clear, so two compositions
 * run on one report add up, and DropFolderPaths reaches only what has been added before it. Sync
 * rows are read into a vector first; the creator, tree and mode lookups then run once per row.
 * Removed syncs and trees are mostly sent with is_normal false instead of being skipped, so the
 * receiver can tell a removal from something it was never told about.
 */
#include "core/store/peers/device_report.h"

#include <memory>
#include <string>
#include <vector>

#include "core/foundation/account/config.h"
#include "core/foundation/base/log.h"
#include "core/foundation/base/platform_device_type.h"
#include "core/store/content/content_resolver.h"
#include "core/store/content/table_device.h"
#include "core/store/content/table_share_sync.h"
#include "core/store/content/table_sync.h"
#include "core/store/content/table_sync_mode.h"
#include "core/store/content/table_tree.h"
#include "core/store/models/device.h"
#include "core/store/models/sync.h"
#include "core/store/peers/store_device.h"
#include "core/store/sqlite/cursor.h"
#include "core/store/sqlite/selection.h"

namespace qv {
namespace {

// The columns of a Sync row that the reports use.
struct SyncRow {
  int32_t id = 0;
  std::string name;
  std::string uuid;
  int32_t type = 0;
  int32_t status = 0;
  int32_t device_id = 0;
  int32_t permission = 0;
};

// Rows are collected first so that no cursor stays open while the report's other queries run.
std::vector<SyncRow> QuerySyncRows(const Selection& selection) {
  // The getters below address columns by position in this array, so a new column means changing
  // the array, the count 7 given to sQuery and the getters together.
  static const char* const kColumns[] = {
      TableSync::COLUMN_ID,   TableSync::COLUMN_NAME,   TableSync::COLUMN_UUID,
      TableSync::COLUMN_TYPE, TableSync::COLUMN_STATUS, TableSync::COLUMN_DEVICE_ID,
      TableSync::COLUMN_PERM,
  };
  std::vector<SyncRow> rows;
  std::unique_ptr<ICursor2> cursor =
      GetContentResolver()->sQuery(TableSync::URI, kColumns, 7, &selection, nullptr);
  while (cursor->MoveToNext()) {
    SyncRow row;
    row.id = cursor->GetInt32(0);
    row.name = cursor->GetString(1);
    row.uuid = cursor->GetString(2);
    row.type = cursor->GetInt32(3);
    row.status = cursor->GetInt32(4);
    row.device_id = cursor->GetInt32(5);
    row.permission = cursor->GetInt32(6);
    rows.push_back(std::move(row));
  }
  return rows;
}

// The Tree columns the reports need. The root is the folder's path, which DropFolderPaths blanks
// for devices of another account.
struct TreeRow {
  int32_t id = 0;
  std::string uuid;
  std::string root;
  int32_t status = 0;
};

// Works like QuerySyncRows: the cursor is gone on return, so a caller may run another query for
// each tree. No match gives an empty vector.
std::vector<TreeRow> QueryTreeRows(const Selection& selection) {
  static const char* const kColumns[] = {TableTree::COLUMN_ID, TableTree::COLUMN_UUID,
                                         TableTree::COLUMN_ROOT, TableTree::COLUMN_STATUS};
  std::vector<TreeRow> rows;
  std::unique_ptr<ICursor2> cursor =
      GetContentResolver()->sQuery(TableTree::URI, kColumns, 4, &selection, nullptr);
  while (cursor->MoveToNext()) {
    TreeRow row;
    row.id = cursor->GetInt32(0);
    row.uuid = cursor->GetString(1);
    row.root = cursor->GetString(2);
    row.status = cursor->GetInt32(3);
    rows.push_back(std::move(row));
  }
  return rows;
}

// Writes is_normal as false without looking at the row's status, so callers must have established
// that the tree is not normal. The folder path is still included.
void AddRemovedTree(const TreeRow& tree, MsgSync* msg) {
  MsgTree* out = msg->add_trees();
  out->set_uuid(tree.uuid);
  out->set_root(tree.root);
  out->set_is_normal(false);
}

}  // namespace

void SetDeviceMetaInMsgDevice(MsgDevice* report) {
  report->set_name(Config::device_name());
  report->set_uuid(Config::device_uuid());
  report->set_data_port(Config::data_port());
  report->set_route_port(Config::route_port());
  report->set_type(kOsDeviceType);
  report->set_version(Config::version());
}

void SetBackupRootInMsgDevice(int /*device_id*/, MsgDevice* /*report*/) {}

// The condition on the device id matters because peers' trees of the same sync sit in the same
// table and must not go out as this device's.
void SetTreesInMsgSync(int sync_id, MsgSync* msg) {
  QV_LOG_E("SetTreesInMsgSync(%d)", sync_id);
  // The returned vector lives for the whole loop. The Selection is needed only while the query
  // runs, so it may be gone before the first pass.
  for (const TreeRow& tree :
       QueryTreeRows(Selection("%s = %d AND %s = %d", TableTree::COLUMN_SYNC_ID, sync_id,
                               TableTree::COLUMN_DEVICE_ID, TableDevice::LOCAL_DEVICE_ID))) {
    MsgTree* out = msg->add_trees();
    out->set_uuid(tree.uuid);
    out->set_root(tree.root);
    // Any status other than normal is sent as false; the row itself is not dropped.
    out->set_is_normal(tree.status == TableTree::STATUS_NORMAL);
  }
}

void DropFolderPaths(MsgSync* msg) {
  // The field is set to an empty string, not cleared, and the uuid and state of the tree stay as
  // they were.
  for (MsgTree& tree : *msg->mutable_trees()) tree.set_root(std::string());
}

// Call this once the report is complete, since a sync added later would keep its paths.
void DropFolderPaths(MsgDevice* report) {
  for (MsgSync& sync : *report->mutable_syncs()) DropFolderPaths(&sync);
}

// The string from UntakenOfferCondition is a temporary that lives until the whole QuerySyncRows
// call has returned, so the pointer taken from it stays valid while the query runs.
void SetMsgDeviceForMyDevice(MsgDevice* report) {
  SetDeviceMetaInMsgDevice(report);
  // An offer never taken up is its sender's word alone: it is no sync of this device's to tell
  // its account about, and any number of strangers could otherwise swell the report beyond what
  // this account's devices accept.
  const std::vector<SyncRow> rows = QuerySyncRows(Selection(
      "%s != %d AND %s != %d AND %s != %d AND NOT (%s)", TableSync::COLUMN_TYPE,
      TableSync::TYPE_BACKUP, TableSync::COLUMN_PERM, TableSync::PERM_TOKEN_DIFF,
      TableSync::COLUMN_PERM, TableSync::PERM_DISCONNECT, UntakenOfferCondition().c_str()));
  for (const SyncRow& row : rows) {
    std::unique_ptr<Device> creator = Device::GetById(row.device_id);
    // The check comes before add_syncs so that a skipped row leaves no half-filled entry in the
    // report.
    if (!creator) continue;
    MsgSync* sync = report->add_syncs();
    // Both conditions must hold. A sync with STATUS_NORMAL whose creator belongs to another
    // account still goes out with is_normal false.
    sync->set_is_normal(creator->is_mine() && row.status == TableSync::STATUS_NORMAL);
    sync->set_type(Sync::TypeToMsgType(row.type));
    sync->set_name(row.name);
    sync->set_uuid(row.uuid);
    // A row with NULL_DEVICE_ID can get here when a device row exists for that id; its sync is
    // sent with the creator field unset.
    if (row.device_id != TableDevice::NULL_DEVICE_ID) creator->ToMsgDevice(sync->mutable_creator());
    sync->set_perm(Sync::PermToMsgPerm(row.permission));
    SetTreesInMsgSync(row.id, sync);
  }
}

// Neither status nor creator filters the rows. The device_id is used only for backups created
// here; if those turn out to have no local tree, the error is dropped and the sync entry stays in
// the report without trees or modes.
void AddBackupInMsgDevice(MsgDevice* report, int device_id) {
  const std::vector<SyncRow> rows =
      QuerySyncRows(Selection("%s = %d", TableSync::COLUMN_TYPE, TableSync::TYPE_BACKUP));
  for (const SyncRow& row : rows) {
    MsgSync* sync = report->add_syncs();
    sync->set_type(ST_BACKUP);
    sync->set_name(row.name);
    sync->set_uuid(row.uuid);
    sync->set_is_normal(row.status == TableSync::STATUS_NORMAL);
    // The creator of a backup holds its source, so this column alone decides which side is
    // described.
    if (row.device_id != TableDevice::LOCAL_DEVICE_ID) {
      SetTreesInMsgSyncBackupDst(row.id, sync);
    } else {
      (void)SetTreesAndSyncModeInMsgSyncBackupSrc(row.id, device_id, sync);
    }
  }
}

err_t SetTreesAndSyncModeInMsgSyncBackupSrc(int sync_id, int device_id, MsgSync* msg) {
  const std::vector<TreeRow> sources =
      QueryTreeRows(Selection("%s = %d AND %s = %d", TableTree::COLUMN_SYNC_ID, sync_id,
                              TableTree::COLUMN_DEVICE_ID, TableDevice::LOCAL_DEVICE_ID));
  // Returns before anything is written to msg.
  if (sources.empty()) return ERR_TREE_NOENT;
  // Only the first local tree is taken as the source; further rows would be ignored.
  const TreeRow& source = sources.front();
  // Stays -1 when the source was removed. The mode query below then looks for local tree -1 and
  // finds nothing, so no modes are sent.
  int32_t local_tree_id = -1;
  if (source.status != TableTree::STATUS_NORMAL) {
    AddRemovedTree(source, msg);
  } else {
    local_tree_id = source.id;
  }
  // With a normal source, a normal destination on a 3600 timer and a removed destination, msg ends
  // up with one tree, the removed one, and one mode, the timer.
  for (const TreeRow& tree :
       QueryTreeRows(Selection("%s = %d AND %s = %d", TableTree::COLUMN_SYNC_ID, sync_id,
                               TableTree::COLUMN_DEVICE_ID, device_id))) {
    if (tree.status != TableTree::STATUS_NORMAL) {
      AddRemovedTree(tree, msg);
      continue;
    }
    static const char* const kColumns[] = {TableSyncMode::COLUMN_SYNC_MODE,
                                           TableSyncMode::COLUMN_SYNC_TIME};
    Selection selection("%s = %d AND %s = %d", TableSyncMode::COLUMN_LOCAL_TREE_ID, local_tree_id,
                        TableSyncMode::COLUMN_REMOTE_TREE_ID, tree.id);
    std::unique_ptr<ICursor2> cursor =
        GetContentResolver()->sQuery(TableSyncMode::URI, kColumns, 2, &selection, nullptr);
    // A destination without a mode row is not mentioned at all.
    if (!cursor->MoveToNext()) continue;
    MsgBackupSyncMode* mode = msg->add_sync_mode();
    // The uuid names the tree to the receiver, because row ids belong to this database only.
    mode->set_uuid(tree.uuid);
    mode->set_mode(SyncModeToMsgMode(cursor->GetInt32(0)));
    // The time is sent for timer mode only; in other modes the column is ignored and the field
    // left unset.
    if (mode->mode() == SM_TIMER) mode->set_sync_time(cursor->GetInt32(1));
  }
  return ERR_OK;
}

// The status condition sits in the query, so each row found meets AddRemovedTree's requirement. A
// backup with only normal trees here gets an empty tree list.
void SetTreesInMsgSyncBackupDst(int sync_id, MsgSync* msg) {
  for (const TreeRow& tree :
       QueryTreeRows(Selection("%s = %d AND %s = %d AND %s = %d", TableTree::COLUMN_SYNC_ID,
                               sync_id, TableTree::COLUMN_DEVICE_ID, TableDevice::LOCAL_DEVICE_ID,
                               TableTree::COLUMN_STATUS, TableTree::STATUS_REMOVE))) {
    AddRemovedTree(tree, msg);
  }
}

void AddShareSyncInMsgDevice(MsgDevice* report, int device_id) {
  struct Share {
    int32_t sync_id;
    int32_t perm;
  };
  // Filled inside a block of its own so that the cursor closes before the lookups for each share
  // begin.
  std::vector<Share> shares;
  {
    static const char* const kColumns[] = {TableShareSync::COLUMN_SYNC_ID,
                                           TableShareSync::COLUMN_SYNC_PERM};
    Selection selection("%s = %d", TableShareSync::COLUMN_DEVICE_ID, device_id);
    std::unique_ptr<ICursor2> cursor =
        GetContentResolver()->sQuery(TableShareSync::URI, kColumns, 2, &selection, nullptr);
    while (cursor->MoveToNext()) shares.push_back({cursor->GetInt32(0), cursor->GetInt32(1)});
  }
  for (const Share& share : shares) {
    std::unique_ptr<Sync> local = Sync::GetByIdWhereStatusNormal(share.sync_id);
    // A share of a removed sync is skipped, whereas the syncs created by the peer below are sent
    // even when removed.
    if (!local) continue;
    MsgSync* sync = report->add_syncs();
    local->ToMsgSync(sync);
    // Must follow ToMsgSync, so that the permission granted to this peer stands and not one
    // written by that call.
    sync->set_perm(Sync::PermToMsgPerm(share.perm));
    SetTreesInMsgSync(local->id(), sync);
  }
  const std::vector<SyncRow> created =
      QuerySyncRows(Selection("%s = %d AND %s = %d", TableSync::COLUMN_TYPE, TableSync::TYPE_SHARED,
                              TableSync::COLUMN_DEVICE_ID, device_id));
  // No creator is filled in here: the query selected these rows because the receiver itself
  // created them.
  for (const SyncRow& row : created) {
    MsgSync* sync = report->add_syncs();
    sync->set_type(Sync::TypeToMsgType(row.type));
    sync->set_name(row.name);
    sync->set_uuid(row.uuid);
    sync->set_is_normal(row.status == TableSync::STATUS_NORMAL);
    sync->set_perm(Sync::PermToMsgPerm(row.permission));
    SetTreesInMsgSync(row.id, sync);
  }
}

}  // namespace qv
