/*
 * Loads, creates, removes and converts rows of the table Sync, and keeps the share rows and
 * tree-pair modes that go with them. A full load queries the full_projs columns and fills an
 * object through ParseFromCursor, with Generate choosing the class when the kind is not known
 * beforehand. Removal only changes the status, so lookups that filter on STATUS_NORMAL stop
 * finding the row while Create can still revive it by uuid. Objects are copies of a row and do not
 * follow later changes to it.
 */
#include "core/store/models/sync.h"

#include <stdarg.h>

#include "core/foundation/base/log.h"
#include "core/foundation/base/uuid.h"
#include "core/foundation/messaging/inner_request.h"
#include "core/foundation/os/os_time.h"
#include "core/store/content/content_resolver.h"
#include "core/store/content/table_device.h"
#include "core/store/content/table_share_sync.h"
#include "core/store/content/table_sync.h"
#include "core/store/content/table_sync_mode.h"
#include "core/store/content/table_tree.h"
#include "core/store/models/api_records.h"
#include "core/store/models/device.h"
#include "core/store/models/tree.h"
#include "core/store/sqlite/content_values.h"
#include "core/store/sqlite/cursor.h"
#include "core/store/sqlite/selection.h"

namespace qv {
namespace {

// Positions in full_projs, which must keep the same order because ParseFromCursor reads by index.
// For example, kColPerm is 7 and COLUMN_PERM is the eighth entry.
enum {
  kColId = 0,
  kColUuid,
  kColName,
  kColLastSync,
  kColStatus,
  kColType,
  kColDeviceId,
  kColPerm,
  kColRestoreSharePerm,
};

// Reads one row at most and gives null when nothing matches. The cursor has to be moved onto a row
// before Generate may read it.
std::unique_ptr<Sync> LoadFirst(const Selection& selection) {
  std::unique_ptr<ICursor2> cursor = GetContentResolver()->sQuery(
      TableSync::URI, Sync::full_projs, Sync::full_projs_count, &selection, nullptr);
  if (!cursor->MoveToNext()) return nullptr;
  return Sync::Generate(cursor.get());
}

}  // namespace

const char* const Sync::full_projs[] = {
    TableSync::COLUMN_ID,        TableSync::COLUMN_UUID,   TableSync::COLUMN_NAME,
    TableSync::COLUMN_LAST_SYNC, TableSync::COLUMN_STATUS, TableSync::COLUMN_TYPE,
    TableSync::COLUMN_DEVICE_ID, TableSync::COLUMN_PERM,   TableSync::COLUMN_RESTORE_SHARE_PERM,
};
// Counted from the array, so a new column needs its entry there, a matching kCol index and a read
// in ParseFromCursor.
const int Sync::full_projs_count = sizeof(Sync::full_projs) / sizeof(Sync::full_projs[0]);

// Expects a cursor already on a row with the full_projs columns. The type column is used only to
// choose the class; after that type() answers for it.
std::unique_ptr<Sync> Sync::Generate(ICursor2* cursor) {
  std::unique_ptr<Sync> sync;
  switch (cursor->GetInt32(kColType)) {
    case TableSync::TYPE_NORMAL:
      sync = std::make_unique<NormalSync>();
      break;
    case TableSync::TYPE_SHARED:
      sync = std::make_unique<ShareSync>();
      break;
    // Takes TYPE_BACKUP and every unknown code, so a new kind of sync without its own case would
    // load as a backup.
    default:
      sync = std::make_unique<Backup>();
      break;
  }
  sync->ParseFromCursor(cursor);
  return sync;
}

// Sets every field from the current row, so nothing from an earlier load or a default value stays
// behind.
void Sync::ParseFromCursor(ICursor2* cursor) {
  id_ = cursor->GetInt32(kColId);
  uuid_ = cursor->GetString(kColUuid);
  name_ = cursor->GetString(kColName);
  last_sync_ = cursor->GetInt64(kColLastSync);
  // Any status other than STATUS_NORMAL becomes false; the exact code is not kept.
  is_normal_ = cursor->GetInt32(kColStatus) == TableSync::STATUS_NORMAL;
  device_id_ = cursor->GetInt32(kColDeviceId);
  permission_ = cursor->GetInt32(kColPerm);
  restore_share_perm_ = cursor->GetInt32(kColRestoreSharePerm);
}

// Asks for the id column alone, since only the presence of a row matters.
bool Sync::ExistsWhereStatusNormal(int id) {
  static const char* const kColumns[] = {TableSync::COLUMN_ID};
  Selection selection("%s = %d AND %s = %d", TableSync::COLUMN_ID, id, TableSync::COLUMN_STATUS,
                      TableSync::STATUS_NORMAL);
  std::unique_ptr<ICursor2> cursor =
      GetContentResolver()->sQuery(TableSync::URI, kColumns, 1, &selection, nullptr);
  return cursor->MoveToNext();
}

std::unique_ptr<Sync> Sync::GetByIdWhereStatusNormal(int id) {
  return LoadFirst(Selection("%s = %d AND %s = %d", TableSync::COLUMN_STATUS,
                             TableSync::STATUS_NORMAL, TableSync::COLUMN_ID, id));
}

// Gives null for a backup's id just as for an unknown or removed one, so the caller cannot tell
// these apart.
std::unique_ptr<Sync> Sync::GetByIdWhereStatusNormalTypeNotBackup(int id) {
  return LoadFirst(Selection("%s = %d AND %s = %d AND %s != %d", TableSync::COLUMN_ID, id,
                             TableSync::COLUMN_STATUS, TableSync::STATUS_NORMAL,
                             TableSync::COLUMN_TYPE, TableSync::TYPE_BACKUP));
}

// The matching rows can be of different kinds, so each goes through Generate to get its own class.
void Sync::QueryWhereStatusNormalTypeNotBackup(std::vector<std::unique_ptr<Sync>>* syncs) {
  Selection selection("%s = %d AND %s != %d", TableSync::COLUMN_STATUS, TableSync::STATUS_NORMAL,
                      TableSync::COLUMN_TYPE, TableSync::TYPE_BACKUP);
  std::unique_ptr<ICursor2> cursor = GetContentResolver()->sQuery(
      TableSync::URI, full_projs, full_projs_count, &selection, nullptr);
  while (cursor->MoveToNext()) syncs->push_back(Generate(cursor.get()));
}

// The uuid is bound to the placeholder instead of being formatted into the condition, so quotes in
// it stay plain data. A removed row is found too; check is_normal() on the result.
std::unique_ptr<Sync> Sync::GetByUuid(const std::string& uuid) {
  Selection selection("%s = ?", TableSync::COLUMN_UUID);
  selection.Put(uuid);
  return LoadFirst(selection);
}

// The arguments are printed straight into the condition. Text values belong in a Selection, bound
// with Put and passed to the other overload.
std::unique_ptr<Sync> Sync::GetBy(const char* fmt, ...) {
  Selection selection;
  va_list args;
  va_start(args, fmt);
  selection.SetWhereV(fmt, args);
  va_end(args);
  return LoadFirst(selection);
}

std::unique_ptr<Sync> Sync::GetBy(const Selection& selection) { return LoadFirst(selection); }

int32_t Sync::GetSyncPermByIdWhereStatusNormal(int id) {
  // The -1 stands for "no row", so it must not be used as a stored permission.
  int32_t perm = GetContentResolver()->QueryInt32(
      TableSync::URI, TableSync::COLUMN_PERM, -1, "%s = %d AND %s = %d", TableSync::COLUMN_ID, id,
      TableSync::COLUMN_STATUS, TableSync::STATUS_NORMAL);
  if (perm == -1) QV_LOG_E("Noent Sync(%d)", id);
  return perm;
}

// Looks up a preset uuid, then either updates the removed row it names or inserts a new one. name_
// changes even when the call fails, and so does an empty uuid_, which keeps its generated value.
err_t Sync::Create(const std::string& name) {
  name_ = name;
  IContentResolver* resolver = GetContentResolver();
  bool revive = false;
  if (!uuid_.empty()) {
    static const char* const kColumns[] = {TableSync::COLUMN_ID, TableSync::COLUMN_STATUS};
    Selection selection("%s = ?", TableSync::COLUMN_UUID);
    selection.Put(uuid_);
    std::unique_ptr<ICursor2> cursor =
        resolver->sQuery(TableSync::URI, kColumns, 2, &selection, nullptr);
    if (cursor->MoveToNext()) {
      // Set before the status check, so after ERR_SYNC_EXIST the caller can read id() of the
      // existing sync. The revive update below needs it as well.
      id_ = cursor->GetInt32(0);
      if (cursor->GetInt32(1) == TableSync::STATUS_NORMAL) {
        QV_LOG_E("Import an existing Sync(%s)", uuid_.c_str());
        return ERR_SYNC_EXIST;
      }
      // The uuid belongs to a row that is not normal. That row is updated in place and keeps its
      // id.
      revive = true;
    }
  } else {
    OsGenUuid(&uuid_);
  }

  // These columns are written on both paths, so a revived row takes the new name, this object's
  // type, the local device and full permission. The uuid and the last-sync value are added only
  // for an insert.
  ContentValues values;
  values.Put(TableSync::COLUMN_NAME, name_);
  values.Put(TableSync::COLUMN_TYPE, type());
  values.Put(TableSync::COLUMN_STATUS, TableSync::STATUS_NORMAL);
  values.Put(TableSync::COLUMN_DEVICE_ID, TableDevice::LOCAL_DEVICE_ID);
  values.Put(TableSync::COLUMN_PERM, TableSync::PERM_RDWR);
  values.Put(TableSync::COLUMN_RESTORE_SHARE_PERM, TableSync::RESTORE_SHARE_PERM_NULL);
  if (revive) {
    // The id came from the lookup above, so exactly one row has to change; a count of 0 means
    // nothing was revived.
    if (resolver->Update(TableSync::URI, values, "%s = %d", TableSync::COLUMN_ID, id_) != 1) {
      QV_LOG_E("Insert existing sync fail.");
      return ERR_CONTENT;
    }
  } else {
    values.Put(TableSync::COLUMN_UUID, uuid_);
    values.Put(TableSync::COLUMN_LAST_SYNC, TableSync::LAST_SYNC_NONE);
    // Ignored rather than failed when another thread inserted the uuid meanwhile: the changes
    // count tells the two apart.
    InsertResult result = resolver->InsertEx(TableSync::URI, values, OP_ON_CONFLICT_IGNORE);
    if (!result.ok || result.changes < 1) {
      QV_LOG_E("Insert new sync fail.");
      return ERR_CONTENT;
    }
    // Read only after the check on changes, because an ignored insert adds no row whose id could
    // be taken.
    id_ = static_cast<int32_t>(result.row_id);
  }
  // Copies the status, device and permissions just written into the object, so its getters agree
  // with the row without a reload.
  is_normal_ = true;
  device_id_ = TableDevice::LOCAL_DEVICE_ID;
  permission_ = TableSync::PERM_RDWR;
  restore_share_perm_ = TableSync::RESTORE_SHARE_PERM_NULL;
  QV_LOG_I("Sync::Create(%s)", name_.c_str());
  return ERR_OK;
}

// Works from the trees to the shares and marks the sync row last. If that last update fails the
// sync still counts as normal, so the call can be repeated; with the status set first, a repeat
// would stop at the check below.
err_t Sync::DeleteById(int id) {
  IContentResolver* resolver = GetContentResolver();
  int32_t status = resolver->QueryInt32(TableSync::URI, TableSync::COLUMN_STATUS, -1, "%s = %d",
                                        TableSync::COLUMN_ID, id);
  // A second delete of the same id ends here, before its trees and shares are touched again.
  if (status == -1 || status == TableSync::STATUS_REMOVE) {
    QV_LOG_E("Noent Sync(%d)", id);
    return ERR_SYNC_NOENT;
  }
  (void)Tree::DeleteBy("%s = %d", TableTree::COLUMN_SYNC_ID, id);
  // Share rows are kept and only their permission changes, so GetShareSyncPerm for another device
  // still finds the row and reports PERM_DISCONNECT.
  ContentValues disconnect;
  disconnect.Put(TableShareSync::COLUMN_SYNC_PERM, TableSync::PERM_DISCONNECT);
  (void)resolver->Update(TableShareSync::URI, disconnect, "%s = %d", TableShareSync::COLUMN_SYNC_ID,
                         id);
  ContentValues removed;
  removed.Put(TableSync::COLUMN_STATUS, TableSync::STATUS_REMOVE);
  if (resolver->Update(TableSync::URI, removed, "%s = %d", TableSync::COLUMN_ID, id) != 1) {
    QV_LOG_E("Update Sync to remove fail.");
    return ERR_CONTENT;
  }
  return ERR_OK;
}

bool Sync::ToSyncInfo(SyncInfo* info) const {
  info->sync_id = id_;
  info->sync_uuid = uuid_;
  info->sync_name = name_;
  info->last_sync = last_sync_;
  info->sync_perm = PermToSyncInfoPerm(permission_);

  std::unique_ptr<Device> creator = Device::GetById(device_id_);
  // Returns before the two lists are cleared, so a reused record can still hold the trees and
  // shares of an earlier sync.
  if (!creator) return false;
  // Both conditions must hold: a TYPE_SHARED sync whose creator is_mine() is not reported as a
  // share.
  info->is_share = type() == TableSync::TYPE_SHARED && !creator->is_mine();
  creator->ToDeviceInfo(&info->creator);

  info->trees.clear();
  std::vector<std::unique_ptr<Tree>> trees;
  Tree::QueryBySyncIdWhereStatusNormal(id_, &trees);
  for (const auto& tree : trees) {
    TreeInfo tree_info;
    // A tree that fails to convert is left out of the list, and the result is still true.
    if (tree->ToTreeInfo(&tree_info) == ERR_OK) info->trees.push_back(std::move(tree_info));
  }

  info->share_syncs.clear();
  // Shares are listed only for a sync whose creator is the local device; for any other the list
  // stays empty.
  if (device_id_ == TableDevice::LOCAL_DEVICE_ID) {
    struct Share {
      int32_t device_id;
      int32_t perm;
    };
    // The rows are copied out first, so the cursor is closed at the end of the inner block, before
    // the device lookups start.
    std::vector<Share> shares;
    {
      static const char* const kColumns[] = {TableShareSync::COLUMN_DEVICE_ID,
                                             TableShareSync::COLUMN_SYNC_PERM};
      Selection selection("%s = %d", TableShareSync::COLUMN_SYNC_ID, id_);
      std::unique_ptr<ICursor2> cursor =
          GetContentResolver()->sQuery(TableShareSync::URI, kColumns, 2, &selection, nullptr);
      while (cursor->MoveToNext()) shares.push_back({cursor->GetInt32(0), cursor->GetInt32(1)});
    }
    for (const Share& share : shares) {
      std::unique_ptr<Device> device = Device::GetById(share.device_id);
      // Skips a share whose device row is missing, and one that points at a device of our own.
      if (!device || device->is_mine()) continue;
      ShareSyncInfo share_info;
      device->ToDeviceInfo(&share_info.device);
      // Uses the share mapping, not the one for the sync's own permission: PERM_TOKEN_DIFF becomes
      // 5 here but 4 in info->sync_perm.
      share_info.sync_perm = PermToShareSyncInfoPerm(share.perm);
      info->share_syncs.push_back(std::move(share_info));
    }
  }
  return true;
}

// A missing creator is no failure here, unlike in ToSyncInfo: the message simply goes out without
// one.
void Sync::ToMsgSync(MsgSync* msg) const {
  msg->set_uuid(uuid_);
  msg->set_name(name_);
  msg->set_type(TypeToMsgType(type()));
  msg->set_is_normal(is_normal_);
  msg->set_perm(PermToMsgPerm(permission_));
  if (device_id_ != TableDevice::NULL_DEVICE_ID) {
    std::unique_ptr<Device> creator = Device::GetById(device_id_);
    if (creator) creator->ToMsgDevice(msg->mutable_creator());
  }
}

// PERM_TOKEN_DIFF and PERM_DISCONNECT share one wire value, so a trip through MsgPermToPerm brings
// both back as PERM_DISCONNECT.
MsgSyncPerm Sync::PermToMsgPerm(int32_t perm, MsgSyncPerm unknown) {
  switch (perm) {
    case TableSync::PERM_RDONLY:
      return SP_RDONLY;
    case TableSync::PERM_WRONLY:
      return SP_WRONLY;
    case TableSync::PERM_RDWR:
      return SP_RDWR;
    case TableSync::PERM_CREATOR_DELETE:
      return SP_CREATOR_DELETE;
    case TableSync::PERM_TOKEN_DIFF:
    case TableSync::PERM_DISCONNECT:
      return SP_DISCONNECT;
    default:
      return unknown;
  }
}

// SP_CREATOR_DELETE has no case of its own and is handled by the default, together with unknown
// values.
int32_t Sync::MsgPermToPerm(int msg_perm) {
  switch (msg_perm) {
    case SP_RDONLY:
      return TableSync::PERM_RDONLY;
    case SP_WRONLY:
      return TableSync::PERM_WRONLY;
    case SP_RDWR:
      return TableSync::PERM_RDWR;
    case SP_DISCONNECT:
      return TableSync::PERM_DISCONNECT;
    default:
      return TableSync::PERM_CREATOR_DELETE;
  }
}

// Codes without a case pass through as stored, so PERM_RDWR keeps its number and an unknown code
// reaches the record unchanged.
int32_t Sync::PermToSyncInfoPerm(int32_t perm) {
  switch (perm) {
    case TableSync::PERM_CREATOR_DELETE:
    case TableSync::PERM_DISCONNECT:
      return 5;
    case TableSync::PERM_TOKEN_DIFF:
      return 4;
    default:
      return perm;
  }
}

// Here 4 stands for PERM_CREATOR_DELETE, while in PermToSyncInfoPerm it stands for
// PERM_TOKEN_DIFF. The two results must not be mixed.
int32_t Sync::PermToShareSyncInfoPerm(int32_t perm) {
  switch (perm) {
    case TableSync::PERM_CREATOR_DELETE:
      return 4;
    case TableSync::PERM_TOKEN_DIFF:
    case TableSync::PERM_DISCONNECT:
      return 5;
    default:
      return perm;
  }
}

// Unknown codes fall back differently in each place: shared here, normal in MsgTypeToType, backup
// in Generate.
MsgSyncType Sync::TypeToMsgType(int32_t type) {
  switch (type) {
    case TableSync::TYPE_NORMAL:
      return ST_NORMAL;
    case TableSync::TYPE_BACKUP:
      return ST_BACKUP;
    default:
      return ST_SHARED;
  }
}

int32_t Sync::MsgTypeToType(int msg_type) {
  switch (msg_type) {
    case ST_BACKUP:
      return TableSync::TYPE_BACKUP;
    case ST_SHARED:
      return TableSync::TYPE_SHARED;
    default:
      return TableSync::TYPE_NORMAL;
  }
}

// Create writes this value to the type column, and Generate later picks the class from it, so the
// two must agree.
int32_t NormalSync::type() const { return TableSync::TYPE_NORMAL; }

int32_t ShareSync::type() const { return TableSync::TYPE_SHARED; }

int32_t Backup::type() const { return TableSync::TYPE_BACKUP; }

// Hides the function of the same name in Sync, so a call through Backup finds backups only. The
// type filter already fixes the class, so the object is built directly and needs no cast.
std::unique_ptr<Backup> Backup::GetByIdWhereStatusNormal(int id) {
  Selection selection("%s = %d AND %s = %d AND %s = %d", TableSync::COLUMN_ID, id,
                      TableSync::COLUMN_STATUS, TableSync::STATUS_NORMAL, TableSync::COLUMN_TYPE,
                      TableSync::TYPE_BACKUP);
  std::unique_ptr<ICursor2> cursor = GetContentResolver()->sQuery(
      TableSync::URI, full_projs, full_projs_count, &selection, nullptr);
  if (!cursor->MoveToNext()) return nullptr;
  auto backup = std::make_unique<Backup>();
  backup->ParseFromCursor(cursor.get());
  return backup;
}

// Matches TYPE_BACKUP exactly, so a row with an unknown type, which Generate would load as a
// Backup, is not listed.
void Backup::QueryWhereStatusNormal(std::vector<std::unique_ptr<Backup>>* backups) {
  Selection selection("%s = %d AND %s = %d", TableSync::COLUMN_STATUS, TableSync::STATUS_NORMAL,
                      TableSync::COLUMN_TYPE, TableSync::TYPE_BACKUP);
  std::unique_ptr<ICursor2> cursor = GetContentResolver()->sQuery(
      TableSync::URI, full_projs, full_projs_count, &selection, nullptr);
  while (cursor->MoveToNext()) {
    auto backup = std::make_unique<Backup>();
    backup->ParseFromCursor(cursor.get());
    backups->push_back(std::move(backup));
  }
}

err_t Backup::Create(const std::string& name, const std::string& root) {
  // The sync row comes first because the source tree is created with its id. type() is virtual, so
  // the base function stores TYPE_BACKUP for this object.
  if (err_t rc = Sync::Create(name); rc != ERR_OK) {
    QV_LOG_E("Sync::Create() fail : %s", quorvel_strerror(rc));
    return rc;
  }
  BackupSrcTree tree;
  if (err_t rc = tree.Create(id(), root); rc != ERR_OK) {
    // The delete only marks the row removed, and its own result is ignored in favour of the tree's
    // code. The object keeps its uuid, so calling Create on it again revives the same row.
    QV_LOG_E("Tree::Create(%s) fail : %s", root.c_str(), quorvel_strerror(rc));
    (void)Sync::DeleteById(id());
    return rc;
  }
  // Comes last, so no refresh is asked for a tree that could not be created.
  IssueRefresh(tree.id());
  return ERR_OK;
}

bool Backup::ToBackupInfo(BackupInfo* info) const {
  info->backup_id = id();
  info->backup_name = name();
  info->last_sync = last_sync();
  info->dst_trees.clear();
  bool has_src = false;
  std::vector<std::unique_ptr<Tree>> trees;
  Tree::QueryBySyncIdWhereStatusNormal(id(), &trees);
  for (const auto& tree : trees) {
    // Should there be more than one source tree, the last one read stays in src_tree. Without any,
    // src_tree is left as the caller passed it.
    if (tree->type() == TableTree::BACKUP_SRC) {
      (void)tree->ToTreeInfo(&info->src_tree);
      has_src = true;
    } else {
      // Every other tree type counts as a destination. The entry is added even if its conversion
      // fails, unlike in ToSyncInfo.
      TreeInfo dst;
      (void)tree->ToTreeInfo(&dst);
      info->dst_trees.push_back(std::move(dst));
    }
  }
  return has_src;
}

// An unknown mode goes out as SM_MANUAL and comes back as SYNC_MODE_MANUAL, so the original code
// does not survive the round trip.
MsgSyncMode SyncModeToMsgMode(int32_t mode) {
  switch (mode) {
    case SYNC_MODE_AUTO:
      return SM_AUTO;
    case SYNC_MODE_TIMER:
      return SM_TIMER;
    default:
      return SM_MANUAL;
  }
}

int32_t MsgModeToSyncMode(int msg_mode) {
  switch (msg_mode) {
    case SM_AUTO:
      return SYNC_MODE_AUTO;
    case SM_TIMER:
      return SYNC_MODE_TIMER;
    default:
      return SYNC_MODE_MANUAL;
  }
}

// The local device has its permission in the Sync row, other devices in ShareSync. Only the local
// branch checks the sync's status, so the share row of a removed sync is still returned. *perm is
// written on success only.
err_t GetShareSyncPerm(int device_id, int sync_id, int* perm) {
  int32_t value;
  if (device_id == TableDevice::LOCAL_DEVICE_ID) {
    value = GetContentResolver()->QueryInt32(TableSync::URI, TableSync::COLUMN_PERM, -1,
                                             "%s = %d AND %s = %d", TableSync::COLUMN_ID, sync_id,
                                             TableSync::COLUMN_STATUS, TableSync::STATUS_NORMAL);
    if (value == -1) {
      QV_LOG_E("Noent ShareSync(%d, %d)", device_id, sync_id);
      return ERR_SYNC_NOENT;
    }
  } else {
    value = GetContentResolver()->QueryInt32(
        TableShareSync::URI, TableShareSync::COLUMN_SYNC_PERM, -1, "%s = %d AND %s = %d",
        TableShareSync::COLUMN_DEVICE_ID, device_id, TableShareSync::COLUMN_SYNC_ID, sync_id);
    // "Does it share?" is asked of every listed device: no share is an answer, not an error; a
    // caller that needs the share logs its own failure.
    if (value == -1) return ERR_SHARESYNC_NOENT;
  }
  if (perm != nullptr) *perm = value;
  return ERR_OK;
}

err_t SetShareSyncPerm(int device_id, int sync_id, int perm) {
  ContentValues values;
  values.Put(TableShareSync::COLUMN_DEVICE_ID, static_cast<int32_t>(device_id));
  values.Put(TableShareSync::COLUMN_SYNC_ID, static_cast<int32_t>(sync_id));
  values.Put(TableShareSync::COLUMN_SYNC_PERM, static_cast<int32_t>(perm));
  // Replacing drops the old row and inserts this one, so a column not put above would fall back to
  // its default.
  if (!GetContentResolver()->InsertEx(TableShareSync::URI, values, OP_ON_CONFLICT_REPLACE).ok) {
    QV_LOG_E("Insert ShareSync(%d, %d) fail", device_id, sync_id);
    return ERR_CONTENT;
  }
  return ERR_OK;
}

// The time is stored for every mode, but GetSyncMode hands it out only for SYNC_MODE_TIMER.
err_t SetSyncMode(int local_tree_id, int remote_tree_id, int sync_mode, int sync_time) {
  ContentValues values;
  values.Put(TableSyncMode::COLUMN_LOCAL_TREE_ID, static_cast<int32_t>(local_tree_id));
  values.Put(TableSyncMode::COLUMN_REMOTE_TREE_ID, static_cast<int32_t>(remote_tree_id));
  values.Put(TableSyncMode::COLUMN_SYNC_MODE, static_cast<int32_t>(sync_mode));
  values.Put(TableSyncMode::COLUMN_SYNC_TIME, static_cast<int32_t>(sync_time));
  if (!GetContentResolver()->InsertEx(TableSyncMode::URI, values, OP_ON_CONFLICT_REPLACE).ok) {
    QV_LOG_E("Insert SyncMode(%d, %d) fail", local_tree_id, remote_tree_id);
    return ERR_CONTENT;
  }
  return ERR_OK;
}

// The pair has a direction: a row stored for local 3 and remote 8 is not found when asking for
// local 8 and remote 3.
void GetSyncMode(int local_tree_id, int local_backup_type, int remote_tree_id, int* sync_mode,
                 int* sync_time) {
  static const char* const kColumns[] = {TableSyncMode::COLUMN_SYNC_MODE,
                                         TableSyncMode::COLUMN_SYNC_TIME};
  Selection selection("%s = %d AND %s = %d", TableSyncMode::COLUMN_LOCAL_TREE_ID, local_tree_id,
                      TableSyncMode::COLUMN_REMOTE_TREE_ID, remote_tree_id);
  std::unique_ptr<ICursor2> cursor =
      GetContentResolver()->sQuery(TableSyncMode::URI, kColumns, 2, &selection, nullptr);
  if (cursor->MoveToNext()) {
    *sync_mode = cursor->GetInt32(0);
    // For the other modes *sync_time is not written, so the caller should give it a value
    // beforehand.
    if (*sync_mode == SYNC_MODE_TIMER && sync_time != nullptr) *sync_time = cursor->GetInt32(1);
    return;
  }
  *sync_mode = local_backup_type != TableTree::BACKUP_NONE ? SYNC_MODE_MANUAL : SYNC_MODE_AUTO;
}

// A missing or removed sync matches no row, and the call then does nothing. Objects already loaded
// keep their old last_sync().
void UpdateLastSync(int sync_id) {
  ContentValues values;
  values.Put(TableSync::COLUMN_LAST_SYNC, OsTimeInS());
  (void)GetContentResolver()->Update(TableSync::URI, values, "%s = %d AND %s = %d",
                                     TableSync::COLUMN_ID, sync_id, TableSync::COLUMN_STATUS,
                                     TableSync::STATUS_NORMAL);
}

}  // namespace qv
