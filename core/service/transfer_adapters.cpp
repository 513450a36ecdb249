#include "core/service/transfer_adapters.h"

#include <zmq.h>

#include <memory>

#include "core/foundation/base/abort.h"
#include "core/foundation/base/log.h"
#include "core/foundation/os/tmp_name_tag.h"
#include "core/foundation/zmq/inproc_endpoints.h"
#include "core/foundation/zmq/zmq_context.h"
#include "core/foundation/zmq/zmq_socket.h"
#include "core/service/peer_messages.h"
#include "core/service/peer_rights.h"
#include "core/store/content/content_resolver.h"
#include "core/store/content/table_device.h"
#include "core/store/content/table_tree.h"
#include "core/store/models/sync_list.h"
#include "core/store/peers/store_device.h"
#include "core/store/sqlite/selection.h"
#include "core/sync/tree_change_observer.h"
#include "core/sync/tree_folder.h"
#include "core/syncbase/path_rules.h"
#include "core/syncbase/tree_mutex.h"

namespace qv {
namespace {

constexpr char kPushMetaName[] = ".quorvel.meta";
constexpr char kTmpDirPrefix[] = ".qvtm";

bool TreeColumnByUuid(const std::string& uuid, const char* column, bool own_normal_only,
                      std::string* out) {
  Selection selection = own_normal_only
                            ? Selection("%s = ? AND %s = %d AND %s = %d", TableTree::COLUMN_UUID,
                                        TableTree::COLUMN_DEVICE_ID, TableDevice::LOCAL_DEVICE_ID,
                                        TableTree::COLUMN_STATUS, TableTree::STATUS_NORMAL)
                            : Selection("%s = ?", TableTree::COLUMN_UUID);
  selection.Put(uuid);
  return GetContentResolver()->sQueryString(TableTree::URI, column, out, selection);
}

int32_t TreeIntByUuid(const std::string& uuid, const char* column) {
  Selection selection("%s = ?", TableTree::COLUMN_UUID);
  selection.Put(uuid);
  return GetContentResolver()->sQueryInt32(TableTree::URI, column, -1, selection);
}

}  // namespace

std::string SyncTreeAgent::GetTreeRoot(const std::string& tree_uuid) {
  std::string root;
  if (!TreeColumnByUuid(tree_uuid, TableTree::COLUMN_ROOT, true, &root)) {
    QV_LOG_E("Nonexistent tree(%s)", tree_uuid.c_str());
    return std::string();
  }
  return root;
}

std::string SyncTreeAgent::GetNewTmpDir(const std::string& tree_uuid) {
  const std::string root = GetTreeRoot(tree_uuid);
  if (root.empty()) {
    QV_LOG_E("Nonexistent tree(%s)", tree_uuid.c_str());
    return std::string();
  }
  // A push is received only into the tree's own folder, not into what stands at its path while
  // its disk is not mounted.
  if (CheckTreeFolder(TreeIntByUuid(tree_uuid, TableTree::COLUMN_ID), tree_uuid, root) != ERR_OK) {
    return std::string();
  }
  std::string path;
  // Marked as this device's, so that the sweep after a crash tells it from a user's folder.
  if (!MarkedTmpPath(root, kTmpDirPrefix, &path)) return std::string();
  return path;
}

int32_t SyncTreeAgent::GetTreeId(const std::string& tree_uuid) {
  const int32_t id = TreeIntByUuid(tree_uuid, TableTree::COLUMN_ID);
  if (id == -1) QV_LOG_E("Nonexistent tree(%s)", tree_uuid.c_str());
  return id;
}

int32_t SyncTreeAgent::GetSyncId(const std::string& tree_uuid) {
  const int32_t id = TreeIntByUuid(tree_uuid, TableTree::COLUMN_SYNC_ID);
  if (id == -1) QV_LOG_E("Nonexistent tree(%s)", tree_uuid.c_str());
  return id;
}

std::string SyncTreeAgent::GetTreeUuid(int32_t tree_id) {
  std::string uuid;
  if (!GetContentResolver()->QueryString(TableTree::URI, TableTree::COLUMN_UUID, &uuid, "%s = %d",
                                         TableTree::COLUMN_ID, tree_id)) {
    QV_LOG_E("Nonexistent tree(%d)", tree_id);
    return std::string();
  }
  return uuid;
}

bool SyncTreeAgent::AllowPut(int32_t tree_id, int32_t peer_tree_id, const std::string& path) {
  if (peer_tree_id == -2) return false;
  if (AbortHasSyncTreeDelete(tree_id, peer_tree_id)) return false;
  if (path.size() > 1 && path[0] == '/' && path.compare(1, std::string::npos, kPushMetaName) == 0) {
    return true;
  }
  if (!IsAcceptablePeerPath(path)) return false;
  return SyncList::NeedSync(tree_id, path.c_str());
}

bool SyncTreeAgent::AllowRequest(int32_t tree_id, int32_t peer_tree_id, bool is_put,
                                 const std::string& peer_host) {
  const int32_t sync_id = GetContentResolver()->QueryInt32(
      TableTree::URI, TableTree::COLUMN_SYNC_ID, -1, "%s = %d", TableTree::COLUMN_ID, tree_id);
  if (sync_id == -1) return false;
  int asker = -1;
  if (peer_tree_id >= 0) {
    asker = GetContentResolver()->QueryInt32(TableTree::URI, TableTree::COLUMN_DEVICE_ID, -1,
                                             "%s = %d AND %s = %d", TableTree::COLUMN_ID,
                                             peer_tree_id, TableTree::COLUMN_SYNC_ID, sync_id);
  } else {
    asker = DeviceOfPeerAddress(peer_host);
  }
  return CheckPeerRight(asker, sync_id, is_put ? PEER_WRITE : PEER_READ, peer_host) == ERR_OK;
}

bool SyncTreeAgent::IsKnownPeer(const std::string& peer_host) {
  return IsKnownPeerAddress(peer_host);
}

bool SyncTreeAgent::TryLock(int32_t tree_id, int32_t peer_tree_id) {
  // A push refused because the pair is held (most often by this device's own sync pushing the
  // other way) leaves the peer's change unapplied, and the peer tries again only at its periodic
  // pass: this device owes the pair a sync instead, asked for as soon as the holder lets go.
  return TreeMutex::TryLockForSync(tree_id, peer_tree_id);
}

void SyncTreeAgent::Unlock(int32_t tree_id, int32_t peer_tree_id) {
  TreeMutex::Unlock(tree_id, peer_tree_id);
}

err_t SyncPutHandler::OnHandlePut(const std::string& tmp_dir) {
  ZmqSocket socket(GetGlobalContext(), ZMQ_REQ, 0);
  if (err_t rc = socket.Connect(inner_fronter_uri); rc != ERR_OK) {
    QV_LOG_E("Connect to router fail,");
    return rc;
  }
  PushSyncRequest request;
  request.mutable_msg()->set_tmp_root(tmp_dir);
  if (err_t rc = request.SendTo(socket); rc != ERR_OK) return rc;
  PushSyncResponse response;
  // No bound but shutdown: applying a large push takes as long as it takes.
  for (;;) {
    err_t rc = response.RecvFrom(socket, EL_NONE, 1000, nullptr);
    if (rc != ERR_TIMEOUT || IsAborted()) return rc;
  }
}

}  // namespace qv
