/*
 * Creates and removes backups, adds and removes their destination trees, and lists the devices
 * that can hold one. Paths are normalised before they are compared or stored. A destination on
 * this device is made directly in the database, while one on another device is asked for by a
 * network request, whose answer is merged into the database and then read back as a tree. Changes
 * are written locally first and announced to other devices afterwards, so a failed write announces
 * nothing. Database lookups take only rows of normal status where a deleted one must not count.
 */
#include "core/service/backup_operations.h"

#include <memory>
#include <string>
#include <vector>

#include "core/foundation/base/log.h"
#include "core/foundation/messaging/inner_request.h"
#include "core/foundation/messaging/issue_request.h"
#include "core/foundation/messaging/issue_requests.h"
#include "core/service/api_paths.h"
#include "core/service/peer_messages.h"
#include "core/store/content/content_resolver.h"
#include "core/store/content/table_device.h"
#include "core/store/content/table_device_ip.h"
#include "core/store/content/table_sync.h"
#include "core/store/content/table_sync_mode.h"
#include "core/store/content/table_tree.h"
#include "core/store/models/api_records.h"
#include "core/store/models/device.h"
#include "core/store/models/sync.h"
#include "core/store/models/tree.h"
#include "core/store/peers/device_report.h"
#include "core/store/peers/store_device.h"
#include "core/store/sqlite/selection.h"

namespace qv {

namespace {

// The offer of one backup to one address of a device of this account.
class IssuePushBackupInfoRequest : public IssueRequest {
 public:
  Message* mutable_request() override { return &request_; }
  Message* mutable_response() override { return &response_; }
  // Typed access to the message inside the request, next to the untyped Message pointers of the
  // base interface.
  MsgPushBackupInfoRequest* offer() { return request_.mutable_msg(); }
  const MsgPushBackupInfoResponse& answer() const { return response_.msg(); }

 private:
  PushBackupInfoRequest request_;
  PushBackupInfoResponse response_;
};

constexpr int kPushBackupInfoTimeoutMs = 5000;

// A destination of the backup on another device of the account: the device is offered the
// backup and must answer with the one destination tree it made.
err_t AddBackupTargetRemoteDevice(int backup_id, int device_id, TreeInfo* info,
                                  const char* backup_root) {
  // The device row is needed later too: it gives the port for the requests and the uuid that the
  // answer must carry.
  std::unique_ptr<Device> device = Device::GetBy("%s = %d", TableDevice::COLUMN_ID, device_id);
  if (!device) return ERR_DEVICE_NOENT;
  std::unique_ptr<Backup> backup = Backup::GetByIdWhereStatusNormal(backup_id);
  if (!backup) {
    QV_LOG_E("Noent Backup(%d)", backup_id);
    return ERR_SYNC_NOENT;
  }
  MsgPushBackupInfoRequest offer;
  SetDeviceMetaInMsgDevice(offer.mutable_device());
  MsgSync* sync = offer.mutable_device()->add_syncs();
  backup->ToMsgSync(sync);
  // Whatever trees the conversion put into the message are dropped, so that the list holds just
  // the local source trees added below and the count check means what it says.
  sync->clear_trees();
  {
    std::vector<std::unique_ptr<Tree>> sources;
    Tree::QueryBy(&sources, "%s = %d AND %s = %d AND %s = %d", TableTree::COLUMN_SYNC_ID, backup_id,
                  TableTree::COLUMN_DEVICE_ID, TableDevice::LOCAL_DEVICE_ID,
                  TableTree::COLUMN_BACKUP_TYPE, TableTree::BACKUP_SRC);
    for (const auto& source : sources) {
      MsgTree* tree = sync->add_trees();
      tree->set_uuid(source->uuid());
      tree->set_root(source->root());
      // The query does not filter by status, so the state of the source travels with it as a flag.
      tree->set_is_normal(source->status() == TableTree::STATUS_NORMAL);
    }
  }
  // The root stays unset when the caller named none, which the receiver can tell apart from a
  // given path.
  if (backup_root != nullptr) offer.set_root(backup_root);
  // Exactly one source is required. With none or several the call ends here, before the device is
  // contacted.
  if (sync->trees_size() != 1) {
    QV_LOG_E("sync->trees_size() should be 1 but is %d", sync->trees_size());
    return ERR_TREE_NOENT;
  }

  IssueRequests<IssuePushBackupInfoRequest> batch(GetDefaultAbort());
  batch.set_timeout(kPushBackupInfoTimeoutMs);
  std::vector<std::string> addresses;
  {
    const char* columns[] = {TableDeviceIP::COLUMN_IP};
    std::unique_ptr<ICursor2> cursor = GetContentResolver()->Query(
        TableDeviceIP::URI, columns, 1, "%s = %d", TableDeviceIP::COLUMN_DEVICE_ID, device_id);
    while (cursor && cursor->MoveToNext()) addresses.push_back(cursor->GetString(0));
  }
  // A device may be recorded under several addresses, so each gets its own request with a copy of
  // the same offer.
  for (const std::string& address : addresses) {
    auto* request = new IssuePushBackupInfoRequest();
    *request->offer() = offer;
    // The record's id, address and port are set before issuing, as the batch is handed the
    // finished request. This function does not delete the pointer.
    request->device_id = device_id;
    request->host = address;
    request->port = device->route_port();
    request->is_encrypt = true;
    batch.IssueOneRequest(request);
  }
  // One answer is enough: the first request the batch returns decides the result, and the others
  // are not looked at.
  IssuePushBackupInfoRequest* answered = batch.RecvNextResponsedRequest();
  if (answered == nullptr) {
    // The batch updates the device records even when nobody answered, so this comes before the
    // early return.
    batch.UpdateDeviceInDatabase();
    QV_LOG_E("PushBackupInfoReq fail : %s", quorvel_strerror(ERR_TIMEOUT));
    return ERR_TIMEOUT;
  }
  batch.UpdateDeviceInDatabaseWithRecvResp(answered);
  // A request can come back with an error of its own; its response is read only after this check.
  if (answered->error != ERR_OK) {
    QV_LOG_E("PushBackupInfoReq fail : %s", quorvel_strerror(answered->error));
    return answered->error;
  }
  const MsgDevice& remote_device = answered->answer().device();
  // The counts are checked before syncs(0) and trees(0) are read, because an index outside a
  // repeated field is not allowed.
  if (remote_device.syncs_size() != 1) {
    QV_LOG_E("remote_device.syncs_size() should be 1 but is %d", remote_device.syncs_size());
    return ERR_INVALID_MSG;
  }
  const MsgSync& remote_sync = remote_device.syncs(0);
  if (remote_sync.trees_size() != 1) {
    QV_LOG_E("remote_sync.trees_size() should be = 1 but is %d", remote_sync.trees_size());
    return ERR_INVALID_MSG;
  }
  // The answer is merged as the asked device's own report, never as another device's.
  if (remote_device.uuid() != device->uuid()) {
    QV_LOG_E("PushBackupInfoReq fail : %s", quorvel_strerror(ERR_INVALID_MSG));
    return ERR_INVALID_MSG;
  }
  // A result below 1 means that the report was not stored, and the lookup by uuid below would then
  // have nothing new to find.
  if (StoreDeviceIntoDatabase(remote_device, nullptr, true, false, false) < 1) {
    QV_LOG_E("Store Remote Tree fail");
    return ERR_CONTENT;
  }
  const std::string& tree_uuid = remote_sync.trees(0).uuid();
  // The uuid is what both devices share, so the local row is found by it. The type check refuses
  // an answer that names some other kind of tree, such as the source.
  std::unique_ptr<Tree> tree = Tree::GetByUuidWhereStatusNormal(tree_uuid);
  if (!tree || tree->type() != TableTree::BACKUP_DST) {
    QV_LOG_E("Tree(%s) does not exist", tree_uuid.c_str());
    return ERR_GENERAL;
  }
  (void)tree->ToTreeInfo(info);
  return ERR_OK;
}

}  // namespace

// On ERR_BACKUP_SRC_EXIST or ERR_BACKUP_DST_EXIST, info describes the backup that already uses the
// folder, so it can be filled in although the call fails. For a plain tree it is left untouched.
err_t BackupOperations::Create(const char* name, const char* root, BackupInfo* info) {
  std::string normal;
  // "/a/../../x" is refused: "a" raises the depth to 1, the first ".." brings it back to 0 and the
  // second would climb above the start.
  if (!NormalizeApiRoot(root, &normal)) {
    QV_LOG_E("Invalid root of root(%s)", root);
    return ERR_INVALID_PATH;
  }
  Selection same_root("%s = ? AND %s = %d AND %s = %d", TableTree::COLUMN_ROOT,
                      TableTree::COLUMN_DEVICE_ID, TableDevice::LOCAL_DEVICE_ID,
                      TableTree::COLUMN_STATUS, TableTree::STATUS_NORMAL);
  // The path is bound to the "?" and not formatted into the condition like the numbers, so quotes
  // in a folder name stay plain characters. The normalised form is used because that is what
  // Create stores.
  same_root.Put(normal);
  if (std::unique_ptr<Tree> tree = Tree::GetBy(same_root)) {
    // The folder belongs to a tree that is in no backup, so there is no backup to report.
    if (tree->type() == TableTree::BACKUP_NONE) return ERR_TREE_EXIST;
    std::unique_ptr<Backup> backup = Backup::GetByIdWhereStatusNormal(tree->sync_id());
    if (!backup) {
      QV_LOG_E("Should Not Happen : Noent Sync(%d)", tree->sync_id());
      return ERR_GENERAL;
    }
    (void)backup->ToBackupInfo(info);
    return tree->type() == TableTree::BACKUP_DST ? ERR_BACKUP_DST_EXIST : ERR_BACKUP_SRC_EXIST;
  }
  Backup backup;
  if (err_t rc = backup.Create(name, normal); rc != ERR_OK) {
    QV_LOG_E("Create backup fail : %s", quorvel_strerror(rc));
    return rc;
  }
  (void)backup.ToBackupInfo(info);
  return ERR_OK;
}

// The deletion must succeed before the change is pushed. The push passes -1 where DelTarget names
// a single device.
err_t BackupOperations::Destroy(int backup_id) {
  if (err_t rc = Sync::DeleteById(backup_id); rc != ERR_OK) {
    QV_LOG_E("Backup::DeleteById(%d) fail : %s", backup_id, quorvel_strerror(rc));
    return rc;
  }
  IssuePushSyncInfo(backup_id, -1);
  return ERR_OK;
}

// The backup must exist with normal status and be of the backup type; another kind of sync with
// the same id gives ERR_SYNC_NOENT. The root is checked first, so a bad path is reported whatever
// the id.
err_t BackupOperations::AddTarget(int backup_id, int device_id, TreeInfo* info,
                                  const char* backup_root) {
  std::string root;
  if (backup_root != nullptr) {
    if (!NormalizeApiRoot(backup_root, &root)) {
      QV_LOG_E("Invalid path of backup_root(%s)", backup_root);
      return ERR_INVALID_PATH;
    }
  }
  if (!Sync::GetBy("%s = %d AND %s = %d AND %s = %d", TableSync::COLUMN_ID, backup_id,
                   TableSync::COLUMN_TYPE, TableSync::TYPE_BACKUP, TableSync::COLUMN_STATUS,
                   TableSync::STATUS_NORMAL)) {
    return ERR_SYNC_NOENT;
  }
  if (device_id == TableDevice::LOCAL_DEVICE_ID) {
    BackupDstTree tree;
    // With no backup_root the local tree is created with root still empty.
    if (err_t rc = tree.Create(TableDevice::LOCAL_DEVICE_ID, backup_id, root); rc != ERR_OK) {
      return rc;
    }
    // The refresh needs the id that Create has just given the tree.
    IssueRefresh(tree.id());
    (void)tree.ToTreeInfo(info);
    return ERR_OK;
  }
  // An absent root is passed on as null and not as an empty string, so that the offer leaves the
  // field out.
  return AddBackupTargetRemoteDevice(backup_id, device_id, info,
                                     backup_root != nullptr ? root.c_str() : nullptr);
}

// Ids of source trees and of plain trees are refused, so this cannot delete the folder being
// backed up. The deletion comes before the clean-up and the announcement, and a failure there
// leaves both undone.
err_t BackupOperations::DelTarget(int dst_tree_id) {
  std::unique_ptr<Tree> dst = Tree::GetByIdWhereStatusNormal(dst_tree_id);
  if (!dst || dst->type() != TableTree::BACKUP_DST) {
    QV_LOG_E("Noent BackupDstTree(%d)", dst_tree_id);
    return ERR_TREE_NOENT;
  }
  const int backup_id = dst->sync_id();
  std::unique_ptr<Backup> backup = Backup::GetByIdWhereStatusNormal(backup_id);
  if (!backup) {
    QV_LOG_E("Noent Backup(%d)", backup_id);
    return ERR_SYNC_NOENT;
  }
  if (err_t rc = Tree::DeleteById(dst_tree_id); rc != ERR_OK) {
    QV_LOG_E("Tree::DeleteById(%d) fail : %s", dst_tree_id, quorvel_strerror(rc));
    return rc;
  }
  // When the backup belongs to this device, the sync mode rows pair its source tree with the
  // destination. They are removed for this one pair, and the source's rows for other destinations
  // stay.
  if (backup->device_id() == TableDevice::LOCAL_DEVICE_ID) {
    std::unique_ptr<Tree> src =
        Tree::GetBy("%s = %d AND %s = %d AND %s = %d", TableTree::COLUMN_SYNC_ID, backup_id,
                    TableTree::COLUMN_BACKUP_TYPE, TableTree::BACKUP_SRC, TableTree::COLUMN_STATUS,
                    TableTree::STATUS_NORMAL);
    if (src) {
      (void)GetContentResolver()->Delete(TableSyncMode::URI, "%s = %d AND %s = %d",
                                         TableSyncMode::COLUMN_LOCAL_TREE_ID, src->id(),
                                         TableSyncMode::COLUMN_REMOTE_TREE_ID, dst_tree_id);
    }
  }
  // The other end of the pair is told. A destination on device 7 means 7 is told; a local
  // destination of a backup owned by device 3 means 3 is told. When both ends are local the value
  // is the local id and nothing is sent.
  const int tell =
      dst->device_id() != TableDevice::LOCAL_DEVICE_ID ? dst->device_id() : backup->device_id();
  if (tell != TableDevice::LOCAL_DEVICE_ID) IssuePushSyncInfo(backup_id, tell);
  return ERR_OK;
}

err_t BackupOperations::DelTargetDevice(int backup_id, int device_id) {
  // Only a destination: on this device the source tree has the same sync and device.
  const int32_t tree_id = GetContentResolver()->QueryInt32(
      TableTree::URI, TableTree::COLUMN_ID, -1, "%s = %d AND %s = %d AND %s = %d AND %s = %d",
      TableTree::COLUMN_SYNC_ID, backup_id, TableTree::COLUMN_DEVICE_ID, device_id,
      TableTree::COLUMN_BACKUP_TYPE, TableTree::BACKUP_DST, TableTree::COLUMN_STATUS,
      TableTree::STATUS_NORMAL);
  // -1 is the query's default for no match, so a device without a destination needs no work.
  if (tree_id != -1) (void)DelTarget(tree_id);
  return ERR_OK;
}

// Works in two passes: the first collects this account's devices from the cursor, the second looks
// up for each whether it holds a destination of this backup. The result is cleared first, so old
// entries do not survive.
err_t BackupOperations::ListTargetDevices(int backup_id, ListBackupTargetDeviceResult* result) {
  result->devices.clear();
  QV_LOG_I("ListBackupTargetDevice(%d)", backup_id);
  std::vector<DeviceInfo> candidates;
  {
    // The cursor is read by position, so the order here must match the indexes below: 0 id, 1
    // name, 2 type, 3 status, 4 root.
    const char* columns[] = {TableDevice::COLUMN_ID, TableDevice::COLUMN_NAME,
                             TableDevice::COLUMN_TYPE, TableDevice::COLUMN_STATUS,
                             TableDevice::COLUMN_BACKUP_DST_ROOT};
    // The placeholder creator (-1) is no device and never holds a destination.
    std::unique_ptr<ICursor2> cursor = GetContentResolver()->Query(
        TableDevice::URI, columns, 5, "%s = 1 AND %s <> %d", TableDevice::COLUMN_IS_MINE,
        TableDevice::COLUMN_ID, TableDevice::NULL_DEVICE_ID);
    while (cursor && cursor->MoveToNext()) {
      const int32_t type = cursor->GetInt32(2);
      // Phones are left out before the second pass, whether or not they are online.
      if (type == Device::kTypeAndroid || type == Device::kTypeIos) continue;
      DeviceInfo device;
      device.device_id = cursor->GetInt32(0);
      device.device_name = cursor->GetString(1);
      device.device_type = Device::StoredTypeToApiType(type);
      device.is_mine = true;
      device.is_online = cursor->GetInt32(3) == TableDevice::STATUS_ONLINE;
      device.backup_root = cursor->GetString(4);
      candidates.push_back(std::move(device));
    }
  }
  for (DeviceInfo& device : candidates) {
    // A tree id other than the default -1 means that a destination of normal status exists on the
    // device.
    device.is_backup =
        GetContentResolver()->QueryInt32(
            TableTree::URI, TableTree::COLUMN_ID, -1, "%s = %d AND %s = %d AND %s = %d AND %s = %d",
            TableTree::COLUMN_SYNC_ID, backup_id, TableTree::COLUMN_DEVICE_ID, device.device_id,
            TableTree::COLUMN_BACKUP_TYPE, TableTree::BACKUP_DST, TableTree::COLUMN_STATUS,
            TableTree::STATUS_NORMAL) != -1;
    // An offline device is listed if it already holds a destination, so that it can still be shown
    // and removed; an offline one without a destination is dropped. The move comes last because it
    // empties the candidate.
    if (device.is_backup || device.is_online) result->devices.push_back(std::move(device));
  }
  return ERR_OK;
}

}  // namespace qv
