#include "core/service/share_operations.h"

#include <zmq.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/discover/discover_device_handler.h"
#include "core/foundation/base/abort.h"
#include "core/foundation/base/log.h"
#include "core/foundation/messaging/inner_request.h"
#include "core/foundation/os/os_socket_address.h"
#include "core/foundation/zmq/zmq_context.h"
#include "core/foundation/zmq/zmq_socket.h"
#include "core/service/device_claim.h"
#include "core/service/peer_messages.h"
#include "core/store/content/content_resolver.h"
#include "core/store/content/table_device.h"
#include "core/store/content/table_sync.h"
#include "core/store/content/table_tree.h"
#include "core/store/models/device.h"
#include "core/store/models/sync.h"
#include "core/store/models/tree.h"
#include "core/store/peers/device_report.h"
#include "core/store/peers/store_device.h"
#include "core/store/sqlite/content_values.h"
#include "core/store/sqlite/selection.h"

namespace qv {

namespace {

constexpr int kShareSyncTimeoutMs = 5000;
constexpr int kDiscoveryPollMs = 50;

// The chosen device once its discovery has asked every address: a host that answers as the
// same device later than the others must not be missed. A discovery ends within its own time-out
// and one poll slice; twice that bounds the wait.
err_t WaitForDiscoveryDone(IDiscoverDeviceHandler* handler, int discover_id, int device_index,
                           DiscoveredDevice* device) {
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(2 * DiscoverDeviceThread::kTimeoutMs);
  for (;;) {
    if (err_t rc = handler->GetDiscoveredDevice(discover_id, device_index, device); rc != ERR_OK)
      return rc;
    if (device->is_done) return ERR_OK;
    if (IsAborted() || std::chrono::steady_clock::now() >= deadline) return ERR_TIMEOUT;
    std::this_thread::sleep_for(std::chrono::milliseconds(kDiscoveryPollMs));
  }
}

std::string JoinedHosts(const std::string& first, const std::vector<std::string>& others) {
  std::string joined = first;
  for (const std::string& host : others) joined += ", " + host;
  return joined;
}

// One offer and its answer. The socket faces a peer: its messages are capped like every other
// such socket's.
err_t AskShareSync(const std::string& host, int route_port, const MsgShareSyncRequest& offer,
                   MsgShareSyncResponse* answer) {
  ZmqContext context;
  if (context.handle() == nullptr) return ERR_ZMQ;
  ZmqSocket socket(&context, ZMQ_REQ, 0);
  if (err_t rc = socket.SetMaxMsgSize(kPeerMaxMsgSize); rc != ERR_OK) return rc;
  if (err_t rc = socket.Connect(TcpEndpoint(host, route_port)); rc != ERR_OK) return rc;
  ShareSyncRequest request;
  *request.mutable_msg() = offer;
  if (err_t rc = request.SendTo(socket); rc != ERR_OK) return rc;
  ShareSyncResponse response;
  if (err_t rc = response.RecvFrom(socket, EL_NONE, kShareSyncTimeoutMs, nullptr); rc != ERR_OK)
    return rc;
  *answer = response.msg();
  return ERR_OK;
}

}  // namespace

err_t OfferShareSync(const std::string& host, int route_port, const MsgShareSyncRequest& offer,
                     MsgShareSyncResponse* answer, int retry_ms) {
  constexpr auto kPause = std::chrono::seconds(1);
  const auto given_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(retry_ms);
  for (bool said = false;; said = true) {
    const err_t rc = AskShareSync(host, route_port, offer, answer);
    if (rc != ERR_PERMISSION_DENY) return rc;
    if (!said) {
      QV_LOG_W(
          "The device at (%s) refuses the offer from this device's address until it has "
          "asked this device there who it is: offered again",
          host.c_str());
    }
    const auto next = std::chrono::steady_clock::now() + kPause;
    if (next >= given_up) break;
    while (std::chrono::steady_clock::now() < next) {
      if (IsAborted()) return ERR_CANCEL;
      std::this_thread::sleep_for(std::chrono::milliseconds(kDiscoveryPollMs));
    }
  }
  QV_LOG_E(
      "The device at (%s) still refuses the offer from this device's address: it has not "
      "recorded this device there yet; try again",
      host.c_str());
  return ERR_TIMEOUT;
}

err_t ShareOperations::Share(int discover_id, int device_index, int sync_perm) {
  IDiscoverDeviceHandler* handler = IDiscoverDeviceHandler::GetInstance();
  DiscoveredDevice device;
  if (err_t rc = WaitForDiscoveryDone(handler, discover_id, device_index, &device); rc != ERR_OK) {
    QV_LOG_E("GetDiscoveredDevice(discover_id = %d, device_id = %d) fail : %s", discover_id,
             device_index, quorvel_strerror(rc));
    return rc;
  }
  // A device of another account is known by its word alone, which any host can copy. When
  // several hosts answer as one device, the list shows each with its address and the user picks
  // one; an answer the user has not been shown yet leaves the choice unmade.
  if (!device.unseen_hosts.empty()) {
    QV_LOG_E("ShareSync(discover_id = %d, device_id = %d) fail : %s (%s)", discover_id,
             device_index, quorvel_strerror(ERR_DEVICE_AMBIGUOUS),
             JoinedHosts(device.host, device.unseen_hosts).c_str());
    return ERR_DEVICE_AMBIGUOUS;
  }
  int sync_id = -1;
  if (err_t rc = handler->GetSyncId(discover_id, &sync_id); rc != ERR_OK) {
    QV_LOG_E("GetSyncId(discover_id = %d) fail : %s", discover_id, quorvel_strerror(rc));
    return rc;
  }
  std::unique_ptr<Sync> sync = Sync::GetByIdWhereStatusNormal(sync_id);
  if (!sync || sync->type() == TableSync::TYPE_BACKUP) {
    QV_LOG_E("Noent Sync(%d)", sync_id);
    return ERR_SYNC_NOENT;
  }
  if (sync->device_id() != TableDevice::LOCAL_DEVICE_ID) {
    QV_LOG_E("ShareSync with is not created by local is not allowed");
    return ERR_NOT_SYNC_CREATOR;
  }
  if (sync->type() == TableSync::TYPE_NORMAL) {
    ContentValues values;
    values.Put(TableSync::COLUMN_TYPE, TableSync::TYPE_SHARED);
    if (GetContentResolver()->Update(TableSync::URI, values, "%s = %d", TableSync::COLUMN_ID,
                                     sync_id) != 1) {
      QV_LOG_E("Update Sync(%d) from NORMAL to SHARED faile", sync_id);
      return ERR_CONTENT;
    }
  }
  MsgShareSyncRequest offer;
  SetDeviceMetaInMsgDevice(offer.mutable_device());
  MsgSync* offered = offer.mutable_device()->add_syncs();
  sync->ToMsgSync(offered);
  offered->set_type(ST_SHARED);
  offered->set_perm(Sync::PermToMsgPerm(sync_perm, SP_CREATOR_DELETE));
  offered->clear_trees();
  SetTreesInMsgSync(sync_id, offered);
  DropFolderPaths(offered);
  MsgShareSyncResponse answer;
  if (err_t rc = OfferShareSync(device.host, device.route_port, offer, &answer); rc != ERR_OK) {
    QV_LOG_E("ShareSync(discover_id = %d, device_id = %d) fail : %s", discover_id, device_index,
             quorvel_strerror(rc));
    return rc;
  }
  // The peer's own report, checked and merged like any other; a report that names this device
  // itself records no share either. The answer is plain, so it is taken as another account's
  // word: the token that listed the device as one of this account's can be replayed, and only
  // the sealed exchange makes a device this account's. A device of another account that still
  // answers at its recorded address is not taken over from this one. Addresses recorded for a
  // device that shares nothing with this one protect no right: they go, so that a host that
  // claimed its uuid meanwhile cannot keep the real device from being shared with again.
  {
    Selection by_uuid("%s = ?", TableDevice::COLUMN_UUID);
    by_uuid.Put(answer.device().uuid());
    if (std::unique_ptr<Device> known = Device::GetBy(by_uuid)) {
      ForgetAddressesIfNothingShared(known->id());
    }
  }
  // Refused all the same, since that refusal is what keeps a host from taking the device's place;
  // but the user is told why, and where the device is to be picked instead.
  std::vector<std::string> silent;
  if (std::string recorded_at;
      StillAnswersElsewhere(answer.device().uuid(), device.host, &recorded_at, &silent)) {
    QV_LOG_E(
        "ShareSync(discover_id = %d, device_id = %d) fail : %s: recorded at (%s), picked at (%s)",
        discover_id, device_index, quorvel_strerror(ERR_DEVICE_RECORDED_ELSEWHERE),
        recorded_at.c_str(), device.host.c_str());
    return ERR_DEVICE_RECORDED_ELSEWHERE;
  }
  // It answers where the user picked it and at none of the addresses recorded for it before.
  ForgetSilentAddresses(answer.device().uuid(), silent, device.host);
  const int device_id = StoreDeviceIntoDatabase(answer.device(), device.host.c_str(),
                                                /*is_mine=*/false, device.is_ipv6, false);
  if (device_id <= TableDevice::LOCAL_DEVICE_ID) {
    QV_LOG_W("StoreDeviceIntoDatabase(%s) fail", device.host.c_str());
    return ERR_OK;
  }
  if (err_t rc = ::qv::SetShareSyncPerm(device_id, sync_id, sync_perm); rc != ERR_OK) {
    QV_LOG_E("SetSyncPerm fail : %s", quorvel_strerror(rc));
    return rc;
  }
  return ERR_OK;
}

err_t ShareOperations::SetPerm(int device_id, int sync_id, int sync_perm) {
  std::unique_ptr<Sync> sync = Sync::GetByIdWhereStatusNormal(sync_id);
  if (!sync) {
    QV_LOG_E("Noent Sync(%d)", sync_id);
    return ERR_SYNC_NOENT;
  }
  if (sync->device_id() != TableDevice::LOCAL_DEVICE_ID) {
    QV_LOG_E("SetShareSyncPermSync with is not created by local is not allowed");
    return ERR_NOT_SYNC_CREATOR;
  }
  if (device_id == TableDevice::LOCAL_DEVICE_ID) {
    QV_LOG_E("Can not SetShareSyncPerm with device_id == LOCAL_DEVICE_ID");
    return ERR_DEVICE_NOENT;
  }
  std::unique_ptr<Device> device = Device::GetBy("%s = %d", TableDevice::COLUMN_ID, device_id);
  if (!device || device->is_mine()) {
    QV_LOG_E("Noent Device(%d)", device_id);
    return ERR_DEVICE_NOENT;
  }
  int current = 0;
  if (err_t rc = ::qv::GetShareSyncPerm(device_id, sync_id, &current); rc != ERR_OK) {
    QV_LOG_E("GetSyncPerm(%d, %d) fail : %s", device_id, sync_id, quorvel_strerror(rc));
    return rc;
  }
  if (current == sync_perm) return ERR_OK;
  if (current == TableSync::PERM_DISCONNECT) {
    QV_LOG_E("You can SetShareSyncPerm for a discconet Sync");
    return ERR_SHARESYNC_DISCONNECT;
  }
  if (err_t rc = ::qv::SetShareSyncPerm(device_id, sync_id, sync_perm); rc != ERR_OK) {
    QV_LOG_E("SetShareSyncPerm(%d, %d) fail : %s", device_id, sync_id, quorvel_strerror(rc));
    return rc;
  }
  if (sync_perm == TableSync::PERM_DISCONNECT) {
    (void)Tree::DeleteBy("%s = %d AND %s = %d", TableTree::COLUMN_SYNC_ID, sync_id,
                         TableTree::COLUMN_DEVICE_ID, device_id);
  }
  IssuePushSyncInfo(sync_id, device_id);
  return ERR_OK;
}

err_t ShareOperations::Disconnect(int sync_id) {
  std::unique_ptr<Sync> sync = Sync::GetBy(
      "%s = %d AND %s = %d AND %s = %d", TableSync::COLUMN_ID, sync_id, TableSync::COLUMN_STATUS,
      TableSync::STATUS_NORMAL, TableSync::COLUMN_TYPE, TableSync::TYPE_SHARED);
  if (!sync) {
    QV_LOG_E("Noent Sync(%d)", sync_id);
    return ERR_SYNC_NOENT;
  }
  if (sync->device_id() == TableDevice::LOCAL_DEVICE_ID) {
    QV_LOG_E("You can not call DisconnectShareSync in Creator");
    return ERR_IS_SYNC_CREATOR;
  }
  if (Device::IsMyDevice(sync->device_id())) {
    QV_LOG_E(
        "Can not call DisconnectShareSync with a Sync who's device has same token with creator");
    return ERR_SYNC_NOENT;
  }
  if (sync->permission() == TableSync::PERM_DISCONNECT) return ERR_OK;
  ContentValues values;
  values.Put(TableSync::COLUMN_PERM, TableSync::PERM_DISCONNECT);
  if (GetContentResolver()->Update(TableSync::URI, values, "%s = %d", TableSync::COLUMN_ID,
                                   sync_id) != 1) {
    QV_LOG_E("Update Sync(%d) to TableSync::PERM_DISCONNECT fail", sync_id);
    return ERR_CONTENT;
  }
  (void)Tree::DeleteBy("%s = %d AND %s = %d", TableTree::COLUMN_SYNC_ID, sync_id,
                       TableTree::COLUMN_DEVICE_ID, TableDevice::LOCAL_DEVICE_ID);
  IssuePushSyncInfo(sync_id, sync->device_id());
  return ERR_OK;
}

err_t ShareOperations::SetLocalDeviceAsCreator(int sync_id) {
  std::unique_ptr<Sync> sync = Sync::GetByIdWhereStatusNormal(sync_id);
  if (!sync) {
    QV_LOG_E("Noent Sync(%d)", sync_id);
    return ERR_SYNC_NOENT;
  }
  if (sync->device_id() != TableDevice::NULL_DEVICE_ID) {
    QV_LOG_E("Sync(%d) already has creator", sync_id);
    return ERR_SYNC_CREATOR_EXIST;
  }
  ContentValues values;
  values.Put(TableSync::COLUMN_DEVICE_ID, static_cast<int32_t>(TableDevice::LOCAL_DEVICE_ID));
  if (GetContentResolver()->Update(TableSync::URI, values, "%s = %d AND %s = %d",
                                   TableSync::COLUMN_ID, sync_id, TableSync::COLUMN_DEVICE_ID,
                                   TableDevice::NULL_DEVICE_ID) != 1) {
    QV_LOG_E("SetLocalDeviceAsCreator in Database fail");
    return ERR_CONTENT;
  }
  std::vector<std::unique_ptr<Tree>> trees;
  Tree::QueryBy(&trees, "%s = %d AND %s <> %d", TableTree::COLUMN_SYNC_ID, sync_id,
                TableTree::COLUMN_DEVICE_ID, TableDevice::LOCAL_DEVICE_ID);
  for (const auto& tree : trees) {
    if (Device::IsMyDevice(tree->device_id())) continue;
    int perm;
    if (tree->status() == TableTree::STATUS_NORMAL) {
      perm = TableSync::PERM_RDWR;
    } else if (tree->status() == TableTree::STATUS_REMOVE) {
      perm = TableSync::PERM_CREATOR_DELETE;
    } else {
      continue;
    }
    if (err_t rc = ::qv::SetShareSyncPerm(tree->device_id(), sync_id, perm); rc != ERR_OK) {
      QV_LOG_W("SetShareSyncPerm fail : %s", quorvel_strerror(rc));
    }
  }
  IssuePushSyncInfo(sync_id, -1);
  return ERR_OK;
}

}  // namespace qv
