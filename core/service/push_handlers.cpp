/*
 * Tells other devices about changes on this one by sending a message to each recorded address of
 * the chosen devices and waiting for the answers. A handler reads its targets from the device
 * table, builds what each may learn, queues the requests in a batch local to the call, then
 * collects the answers and records the outcomes before it answers its own caller. Own devices and
 * devices of other accounts are treated apart: which syncs, which permission and whether folder
 * paths are included is settled per target. Besides the store, calls share one flag, which keeps
 * two full device pushes from overlapping.
 */
#include "core/service/push_handlers.h"

#include <atomic>
#include <memory>
#include <vector>

#include "core/foundation/account/config.h"
#include "core/foundation/base/abort.h"
#include "core/foundation/base/log.h"
#include "core/foundation/base/string_format.h"
#include "core/foundation/messaging/inner_request.h"
#include "core/store/content/content_resolver.h"
#include "core/store/content/table_device.h"
#include "core/store/content/table_device_ip.h"
#include "core/store/content/table_sync.h"
#include "core/store/content/table_tree.h"
#include "core/store/models/device.h"
#include "core/store/models/sync.h"
#include "core/store/models/tree.h"
#include "core/store/peers/device_report.h"
#include "core/store/peers/store_device.h"
#include "core/store/sqlite/selection.h"

namespace qv {
namespace {

struct Target {
  int32_t id = -1;
  int32_t route_port = 0;
  bool is_mine = false;
};

// Copies the rows out, so the cursor is gone before requests are built and answers awaited. A
// query that gives no cursor yields an empty list, and the handler then answers as if there were
// nobody to tell. The condition is passed as an argument of "%s", so a percent sign in it is not
// formatted a second time.
std::vector<Target> QueryTargets(const char* fmt_condition) {
  std::vector<Target> targets;
  const char* columns[] = {TableDevice::COLUMN_ID, TableDevice::COLUMN_ROUTE_PORT,
                           TableDevice::COLUMN_IS_MINE};
  std::unique_ptr<ICursor2> cursor =
      GetContentResolver()->Query(TableDevice::URI, columns, 3, "%s", fmt_condition);
  while (cursor && cursor->MoveToNext()) {
    // The indexes follow the order of the columns array above; change both together.
    targets.push_back({cursor->GetInt32(0), cursor->GetInt32(1), cursor->GetBool(2)});
  }
  return targets;
}

// With a device id: that device when it is online; without: every online device but this one.
std::vector<Target> OnlineTargets(bool has_device_id, int device_id) {
  std::string condition;
  if (has_device_id) {
    // Naming this device itself makes the condition contradict itself (id = 0 AND id != 0), so the
    // list is empty rather than this device pushing to itself.
    StringFormat(&condition, "%s = %d AND %s = %d AND %s != %d", TableDevice::COLUMN_ID, device_id,
                 TableDevice::COLUMN_STATUS, TableDevice::STATUS_ONLINE, TableDevice::COLUMN_ID,
                 TableDevice::LOCAL_DEVICE_ID);
  } else {
    StringFormat(&condition, "%s = %d AND %s != %d", TableDevice::COLUMN_STATUS,
                 TableDevice::STATUS_ONLINE, TableDevice::COLUMN_ID, TableDevice::LOCAL_DEVICE_ID);
  }
  return QueryTargets(condition.c_str());
}

std::vector<std::string> AddressesOf(int device_id) {
  std::vector<std::string> ips;
  const char* columns[] = {TableDeviceIP::COLUMN_IP};
  std::unique_ptr<ICursor2> cursor = GetContentResolver()->Query(
      TableDeviceIP::URI, columns, 1, "%s = %d", TableDeviceIP::COLUMN_DEVICE_ID, device_id);
  while (cursor && cursor->MoveToNext()) {
    const char* ip = cursor->GetString(0);
    if (ip != nullptr) ips.emplace_back(ip);
  }
  return ips;
}

// Collects the answers of a push pass (their content is not used) and records each address's
// outcome; a pass cut short by shutdown records nothing.
template <typename Req>
void CollectAndRecord(IssueRequests<Req>* batch) {
  while (!IsAborted() && batch->RecvNextResponsedRequest() != nullptr) {
  }
  // Asked again because shutdown may be what ended the loop: addresses that had no time to answer
  // must not be recorded as silent.
  if (!IsAborted()) batch->UpdateDeviceInDatabase();
}

// One report to each target: own devices at level 2, others at level 0.
void PushReport(int device_id, int route_port, bool is_mine, const MsgDevice& report,
                IssueRequests<IssuePushDeviceInfoReq>* batch) {
  MsgPushDeviceInfoRequest body;
  *body.mutable_device() = report;
  // Strips only the copy in body. Callers may pass the same report for all targets, so stripping
  // the report itself would also take the paths from own devices that come later in the list.
  if (!is_mine) DropFolderPaths(body.mutable_device());
  AddRequestForDevice(device_id, route_port, is_mine, body, batch);
}

}  // namespace

template <typename Req, typename Body>
void AddRequestForDevice(int device_id, int route_port, bool is_encrypt, const Body& body,
                         IssueRequests<Req>* batch) {
  for (const std::string& ip : AddressesOf(device_id)) {
    // Each address needs a request of its own, since host, body and response live in it. A device
    // with two addresses thus gets the same report twice if both reach it. The pointer is handed
    // to the batch and not deleted here.
    auto* request = new Req();
    *request->body() = body;
    request->device_id = device_id;
    request->host = ip;
    request->port = route_port;
    request->is_encrypt = is_encrypt;
    batch->IssueOneRequest(request);
  }
}

// The template is defined here and not in the header, so other source files can link only against
// the pairs instantiated below. A new request type used elsewhere needs its own line.
template void AddRequestForDevice<IssuePushDeviceInfoReq, MsgPushDeviceInfoRequest>(
    int, int, bool, const MsgPushDeviceInfoRequest&, IssueRequests<IssuePushDeviceInfoReq>*);
template void AddRequestForDevice<IssueAnnounceTokenChangedReq, MsgAnnounceTokenChangedRequest>(
    int, int, bool, const MsgAnnounceTokenChangedRequest&,
    IssueRequests<IssueAnnounceTokenChangedReq>*);

err_t IssuePushDeviceInfoHandler::HandleMessage(const ZmqSocket& socket, const MsgHead&, void*) {
  const MsgIssuePushDeviceInfoRequest& request = msg();
  // A push to every online device while another runs would only send the same reports again, and
  // each holds an inner worker for the whole answer time when an online device's address is
  // silent (it moved): pushes queued by the timer would take every inner worker in turn, and the
  // question that records the moved device where it is now would wait behind them.
  static std::atomic<bool> full_push_running{false};
  const bool full = !request.has_device_id();
  // exchange sets the flag and returns its former value in one step, so of two workers arriving
  // together only one sees false and goes on. A push to a single device stops at the first operand
  // and neither reads nor sets the flag. The skipped push still answers, so its caller does not
  // wait.
  if (full && full_push_running.exchange(true)) {
    (void)IssuePushDeviceInfoResponse().SendTo(socket);
    return ERR_OK;
  }
  // Clears the flag on whichever return ends the push. It is declared after the early return above
  // on purpose: a skipped push must not clear the flag that the running one holds.
  struct EndFullPush {
    bool full;
    ~EndFullPush() {
      if (full) full_push_running = false;
    }
  } end_full_push{full};
  QV_LOG_I("Start IssuePushDeviceInfo");
  IssueRequests<IssuePushDeviceInfoReq> batch(GetDefaultAbort());
  batch.set_timeout(kPushTimeoutMs);
  std::unique_ptr<MsgDevice> own_base;
  std::unique_ptr<MsgDevice> other_base;
  for (const Target& target : OnlineTargets(request.has_device_id(), request.device_id())) {
    MsgDevice report;
    if (target.is_mine) {
      // The part common to all own devices is built once, when the first such target turns up,
      // then copied; only the backups are added per target. With two own devices and one other,
      // each base is built once. The copy matters: adding to the base would leak one target's
      // backups into the next report.
      if (!own_base) {
        own_base = std::make_unique<MsgDevice>();
        SetMsgDeviceForMyDevice(own_base.get());
      }
      report = *own_base;
      AddBackupInMsgDevice(&report, target.id);
    } else {
      if (!other_base) {
        other_base = std::make_unique<MsgDevice>();
        SetDeviceMetaInMsgDevice(other_base.get());
      }
      report = *other_base;
      AddShareSyncInMsgDevice(&report, target.id);
    }
    PushReport(target.id, target.route_port, target.is_mine, report, &batch);
  }
  CollectAndRecord(&batch);
  IssuePushDeviceInfoResponse response;
  (void)response.SendTo(socket);
  QV_LOG_I("End IssuePushDeviceInfo");
  return ERR_OK;
}

// Sends the same identity report, with no syncs added, to each target; PushReport picks the level.
// Unlike the full device push, it does not look at the running flag.
err_t IssuePushDeviceMetaHandler::HandleMessage(const ZmqSocket& socket, const MsgHead&, void*) {
  const MsgIssuePushDeviceMetaRequest& request = msg();
  IssueRequests<IssuePushDeviceInfoReq> batch(GetDefaultAbort());
  batch.set_timeout(kPushTimeoutMs);
  MsgDevice meta;
  SetDeviceMetaInMsgDevice(&meta);
  for (const Target& target : OnlineTargets(request.has_device_id(), request.device_id())) {
    PushReport(target.id, target.route_port, target.is_mine, meta, &batch);
  }
  CollectAndRecord(&batch);
  IssuePushDeviceMetaResponse response;
  (void)response.SendTo(socket);
  return ERR_OK;
}

err_t IssuePushSyncInfoHandler::HandleMessage(const ZmqSocket& socket, const MsgHead&, void*) {
  QV_LOG_I("Start IssuePushSyncInfo");
  const MsgIssuePushSyncInfoRequest& request = msg();
  std::unique_ptr<Sync> sync = Sync::GetBy("%s = %d", TableSync::COLUMN_ID, request.sync_id());
  // An unknown sync ends the call before any device is contacted, and the caller sees an error
  // instead of a response.
  if (!sync) {
    QV_LOG_E("Noent Sync(%d)", request.sync_id());
    return ERR_SYNC_NOENT;
  }
  const bool creator_is_mine = Device::IsMyDevice(sync->device_id());
  // Withholds a sync that is not a backup from own devices; the other branches below do not
  // consult it.
  const bool suspended = sync->permission() == TableSync::PERM_TOKEN_DIFF ||
                         sync->permission() == TableSync::PERM_DISCONNECT;
  MsgDevice meta;
  SetDeviceMetaInMsgDevice(&meta);
  std::unique_ptr<MsgSync> base_sync;
  // Fills base_sync on first use and returns the same message afterwards, so a pass in which no
  // target qualifies never loads the trees. Callers copy it before changing the permission, which
  // differs from target to target.
  auto shared_base = [&]() -> const MsgSync& {
    if (!base_sync) {
      base_sync = std::make_unique<MsgSync>();
      sync->ToMsgSync(base_sync.get());
      SetTreesInMsgSync(sync->id(), base_sync.get());
    }
    return *base_sync;
  };

  IssueRequests<IssuePushDeviceInfoReq> batch(GetDefaultAbort());
  batch.set_timeout(kPushTimeoutMs);
  for (const Target& target : OnlineTargets(request.has_device_id(), request.device_id())) {
    MsgDevice report = meta;
    if (target.is_mine) {
      if (sync->type() == TableSync::TYPE_BACKUP) {
        MsgSync* added = report.add_syncs();
        sync->ToMsgSync(added);
        // A backup is described from this device's side: as its source when the sync was created
        // here, where the trees depend on the target, otherwise as its destination. This is why a
        // backup cannot use shared_base.
        if (sync->device_id() == TableDevice::LOCAL_DEVICE_ID) {
          (void)SetTreesAndSyncModeInMsgSyncBackupSrc(sync->id(), target.id, added);
        } else {
          SetTreesInMsgSyncBackupDst(sync->id(), added);
        }
      } else {
        // continue skips PushReport as well, so the target gets no message at all, not even the
        // identity. For example, a shared sync created by device 7 of another account is not
        // passed on to own device 5.
        if (!creator_is_mine || suspended) continue;
        *report.add_syncs() = shared_base();
      }
    } else {
      if (sync->type() != TableSync::TYPE_SHARED) continue;
      if (sync->device_id() == TableDevice::LOCAL_DEVICE_ID) {
        int perm = -1;
        // A device without a share row fails here and is skipped: when a sync created here is
        // shared with device 6 only, device 7 hears nothing of it.
        if (err_t rc = GetShareSyncPerm(target.id, sync->id(), &perm); rc != ERR_OK) {
          QV_LOG_E("GetShareSyncPerm fail : %s", quorvel_strerror(rc));
          continue;
        }
        MsgSync* added = report.add_syncs();
        *added = shared_base();
        // The receiver is told the permission of its own share row, not the one this device holds
        // on the sync.
        added->set_perm(Sync::PermToMsgPerm(perm, SP_CREATOR_DELETE));
      } else if (sync->device_id() == target.id) {
        MsgSync* added = report.add_syncs();
        *added = shared_base();
        // The target created the sync, so this device has no permission to grant it; the field is
        // left unset and not sent as some default.
        added->clear_perm();
      } else {
        continue;
      }
    }
    PushReport(target.id, target.route_port, target.is_mine, report, &batch);
  }
  CollectAndRecord(&batch);
  // A push to one device follows a change of its share (or this device leaving its sync): once
  // told, a device of another account that shares nothing more with this one keeps no address
  // here, and whatever claimed its uuid meanwhile loses it.
  if (request.has_device_id() && !IsAborted()) ForgetAddressesIfNothingShared(request.device_id());
  IssuePushSyncInfoResponse response;
  (void)response.SendTo(socket);
  QV_LOG_I("End IssuePushSyncInfo");
  return ERR_OK;
}

err_t IssuePushTreeInfoHandler::HandleMessage(const ZmqSocket& socket, const MsgHead&, void*) {
  QV_LOG_I("Start IssuePushTreeInfo");
  const MsgIssuePushTreeInfoRequest& request = msg();
  // Only this device's own trees may be announced; the id of another device's tree gives
  // ERR_TREE_NOENT. Status is left out of the condition so that a removed tree is still found and
  // its removal can be reported.
  std::unique_ptr<Tree> tree =
      Tree::GetBy("%s = %d AND %s = %d", TableTree::COLUMN_ID, request.tree_id(),
                  TableTree::COLUMN_DEVICE_ID, TableDevice::LOCAL_DEVICE_ID);
  if (!tree) return ERR_TREE_NOENT;
  // A sync that is disconnected or has a differing token counts as missing here, so its trees are
  // announced to nobody.
  std::unique_ptr<Sync> sync =
      Sync::GetBy("%s = %d AND %s != %d AND %s != %d", TableSync::COLUMN_ID, tree->sync_id(),
                  TableSync::COLUMN_PERM, TableSync::PERM_DISCONNECT, TableSync::COLUMN_PERM,
                  TableSync::PERM_TOKEN_DIFF);
  if (!sync) {
    QV_LOG_E("Noent Sync(%d)", tree->sync_id());
    return ERR_SYNC_NOENT;
  }
  MsgDevice report;
  SetDeviceMetaInMsgDevice(&report);
  MsgSync* msg_sync = report.add_syncs();
  sync->ToMsgSync(msg_sync);
  // Leaves exactly one tree in the message, the one that changed, whatever ToMsgSync put there.
  msg_sync->clear_trees();
  MsgTree* msg_tree = msg_sync->add_trees();
  msg_tree->set_uuid(tree->uuid());
  msg_tree->set_root(tree->root());
  // False for a removed tree, which is how the receivers learn that it is gone.
  msg_tree->set_is_normal(tree->status() == TableTree::STATUS_NORMAL);
  const bool creator_is_mine = Device::IsMyDevice(sync->device_id());

  IssueRequests<IssuePushDeviceInfoReq> batch(GetDefaultAbort());
  batch.set_timeout(kPushTimeoutMs);
  for (const Target& target : OnlineTargets(false, -1)) {
    if (target.is_mine) {
      if (sync->type() == TableSync::TYPE_SHARED && !creator_is_mine) continue;
    } else if (sync->device_id() != target.id) {
      if (sync->device_id() != TableDevice::LOCAL_DEVICE_ID) continue;
      if (err_t rc = GetShareSyncPerm(target.id, sync->id(), nullptr); rc != ERR_OK) {
        // A sync not shared with the target is simply not reported to it.
        if (rc != ERR_SHARESYNC_NOENT) QV_LOG_E("GetShareSyncPerm fail : %s", quorvel_strerror(rc));
        continue;
      }
    }
    PushReport(target.id, target.route_port, target.is_mine, report, &batch);
  }
  CollectAndRecord(&batch);
  IssuePushTreeInfoResponse response;
  (void)response.SendTo(socket);
  QV_LOG_I("End IssuePushTreeInfo");
  return ERR_OK;
}

err_t IssueTokenChangedHandler::HandleMessage(const ZmqSocket& socket, const MsgHead&, void*) {
  // The request carries the previous account name, a secret: it is never logged.
  QV_LOG_I("Start IssueTokenChanged");
  IssueRequests<IssueAnnounceTokenChangedReq> batch(GetDefaultAbort());
  batch.set_timeout(kTokenChangedTimeoutMs);
  MsgAnnounceTokenChangedRequest body;
  body.set_device_uuid(Config::device_uuid());
  body.set_new_token(Config::token_sha1());
  std::string others;
  StringFormat(&others, "%s != %d AND %s != %d", TableDevice::COLUMN_ID,
               TableDevice::LOCAL_DEVICE_ID, TableDevice::COLUMN_ID, TableDevice::NULL_DEVICE_ID);
  // Uses QueryTargets directly, without the online condition, so devices believed offline are told
  // too. The level is fixed to unencrypted even for own devices, whatever is_mine says.
  for (const Target& target : QueryTargets(others.c_str())) {
    AddRequestForDevice(target.id, target.route_port, false, body, &batch);
  }
  std::string sync_condition;
  StringFormat(&sync_condition, "%s != %d AND %s != %d", TableSync::COLUMN_DEVICE_ID,
               TableDevice::LOCAL_DEVICE_ID, TableSync::COLUMN_DEVICE_ID,
               TableDevice::NULL_DEVICE_ID);
  // Reuses the condition that chose the receivers, so the devices announced to and those handled
  // here are selected alike. The sync condition picks syncs created by some other device.
  TokenChangeToDiff(sync_condition, others);
  IssueEraseAllPeer(msg().origin_token().c_str());
  IssueDiscover();
  // Collected last, so that waiting up to a second for silent devices does not hold up the local
  // steps above.
  CollectAndRecord(&batch);
  IssueTokenChangedResponse response;
  (void)response.SendTo(socket);
  QV_LOG_I("End IssueTokenChanged");
  return ERR_OK;
}

}  // namespace qv
