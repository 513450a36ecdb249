#include "core/service/outer_device_handlers.h"

#include <memory>
#include <string>
#include <vector>

#include "core/foundation/account/config.h"
#include "core/foundation/base/log.h"
#include "core/foundation/base/uuid.h"
#include "core/foundation/messaging/inner_request.h"
#include "core/foundation/os/sha1.h"
#include "core/service/device_info_questions.h"
#include "core/service/issue_device_info_handler.h"
#include "core/service/peer_address.h"
#include "core/service/peer_messages.h"
#include "core/service/peer_rights.h"
#include "core/store/content/content_resolver.h"
#include "core/store/content/table_device.h"
#include "core/store/content/table_share_sync.h"
#include "core/store/content/table_sync.h"
#include "core/store/models/device.h"
#include "core/store/models/sync.h"
#include "core/store/peers/device_report.h"
#include "core/store/peers/store_device.h"
#include "core/store/sqlite/content_values.h"
#include "core/store/sqlite/selection.h"

namespace qv {
namespace {

// The longest address text a question may name (an IPv6 text with an IPv4 tail is 45 bytes).
constexpr size_t kMaxAskedHostBytes = 64;

struct DeviceRow {
  int32_t id = -1;
  int32_t route_port = 0;
  bool is_mine = false;
};

// The row of the device with that uuid (bound as a value), restricted to this account's devices
// when only_mine. False when there is none.
bool FindDeviceByUuid(const std::string& uuid, bool only_mine, DeviceRow* row) {
  Selection selection = only_mine ? Selection("%s = ? AND %s = 1", TableDevice::COLUMN_UUID,
                                              TableDevice::COLUMN_IS_MINE)
                                  : Selection("%s = ?", TableDevice::COLUMN_UUID);
  selection.Put(uuid);
  const char* columns[] = {TableDevice::COLUMN_ID, TableDevice::COLUMN_ROUTE_PORT,
                           TableDevice::COLUMN_IS_MINE};
  std::unique_ptr<ICursor2> cursor =
      GetContentResolver()->sQuery(TableDevice::URI, columns, 3, &selection, nullptr);
  if (!cursor || !cursor->MoveToNext()) return false;
  row->id = cursor->GetInt32(0);
  row->route_port = cursor->GetInt32(1);
  row->is_mine = cursor->GetBool(2);
  return true;
}

// The address a level-0 report may be merged with: the sender's, when the report names a device
// of this account (whose merge then insists on a recorded address) or when it is recorded for the
// device of another account that the report names. No address otherwise: the merge keeps no
// address of a device it meets this way, and takes a report about a device with recorded
// addresses from none of them as the word of a stranger.
const char* AddressForReport(const MsgDevice& device, const std::string& sender) {
  DeviceRow row;
  if (!FindDeviceByUuid(device.uuid(), /*only_mine=*/false, &row)) return nullptr;
  if (row.is_mine || IsAddressOfDevice(row.id, sender)) return sender.c_str();
  return nullptr;
}

// A sync that the device with that id takes part in with this one, by uuid: one it created, or
// one created here and shared with it. Empty when there is none.
std::string SyncSharedWith(int device_id) {
  Selection selection("%s = %d OR (%s = %d AND %s IN (SELECT %s FROM %s WHERE %s = %d))",
                      TableSync::COLUMN_DEVICE_ID, device_id, TableSync::COLUMN_DEVICE_ID,
                      TableDevice::LOCAL_DEVICE_ID, TableSync::COLUMN_ID,
                      TableShareSync::COLUMN_SYNC_ID, TableShareSync::NAME,
                      TableShareSync::COLUMN_DEVICE_ID, device_id);
  return GetContentResolver()
      ->sQueryString(TableSync::URI, TableSync::COLUMN_UUID, selection)
      .value_or(std::string());
}

// A report in the name of a known device of another account that comes from an address not
// recorded for it is that device's word only if it moved there. Ignored for good, the device's
// old address would stay its own until it expires, and a host that took it would be taken for the
// device, and the device refused, meanwhile. So the device is asked at the new address, about a
// sync the two take part in; its answer there goes through the claim check (see
// StillAnswersElsewhere): recorded only when it no longer answers at the recorded addresses,
// which are then forgotten. Paced per device, and queued with the other questions (bounded).
void AskAtTheNewAddress(const MsgDevice& device, const std::string& sender) {
  if (sender.empty()) return;
  if (device.route_port() < 1024 || device.route_port() > 65535) return;
  DeviceRow row;
  if (!FindDeviceByUuid(device.uuid(), /*only_mine=*/false, &row) || row.is_mine ||
      row.id <= TableDevice::LOCAL_DEVICE_ID || !HasAddresses(row.id) ||
      IsAddressOfDevice(row.id, sender)) {
    return;
  }
  DeviceInfoQuestions* questions = DeviceInfoQuestions::Get();
  const auto now = DeviceInfoQuestions::Clock::now();
  if (questions->WaitsFor(sender) || questions->IsSilent(sender, now)) return;
  const std::string sync_uuid = SyncSharedWith(row.id);
  if (sync_uuid.empty()) return;
  if (!questions->TakeAskAgain("heard elsewhere " + device.uuid(), now)) return;
  QV_LOG_I("Ask Device(%s) at (%s), where it was heard", device.uuid().c_str(), sender.c_str());
  DeviceInfoQuestion question;
  question.host = sender;
  question.port = device.route_port();
  question.is_ipv6 = sender.find(':') != std::string::npos;
  question.has_sync = true;
  question.sync_uuid = sync_uuid;
  QueueDeviceInfoQuestion(question);
}

// The shared sync (any status) that a question names: by its uuid, as devices that predate the
// hash ask, or by the hex SHA-1 of its uuid. Null when there is none.
std::unique_ptr<Sync> AskedSharedSync(const std::string& named) {
  if (IsValidUuid(named)) {
    Selection selection("%s = ? AND %s = %d", TableSync::COLUMN_UUID, TableSync::COLUMN_TYPE,
                        TableSync::TYPE_SHARED);
    selection.Put(named);
    return Sync::GetBy(selection);
  }
  if (named.size() != 40) return nullptr;
  const char* columns[] = {TableSync::COLUMN_UUID};
  std::vector<std::string> uuids;
  {
    std::unique_ptr<ICursor2> cursor = GetContentResolver()->Query(
        TableSync::URI, columns, 1, "%s = %d", TableSync::COLUMN_TYPE, TableSync::TYPE_SHARED);
    while (cursor && cursor->MoveToNext()) {
      const char* uuid = cursor->GetString(0);
      if (uuid != nullptr) uuids.emplace_back(uuid);
    }
  }
  for (const std::string& uuid : uuids) {
    std::string hash;
    if (Sha1Hex(uuid, &hash) == 0 && hash == named) return AskedSharedSync(uuid);
  }
  return nullptr;
}

// Whether the asker may be told about a sync it named by hash: it takes part in the sync (a
// device of this account, its creator, or a device this device shares it with) and asks from an
// address recorded for it, or sealed with the account key.
bool MayBeToldAbout(const DeviceRow& asker, const Sync& sync, bool sealed,
                    const std::string& sender) {
  if (asker.id == -1) return false;
  const bool takes_part = asker.is_mine || sync.device_id() == asker.id ||
                          (sync.device_id() == TableDevice::LOCAL_DEVICE_ID &&
                           GetShareSyncPerm(asker.id, sync.id(), nullptr) == ERR_OK);
  if (!takes_part) return false;
  return (sealed && asker.is_mine) || IsAddressOfDevice(asker.id, sender);
}

}  // namespace

err_t DeviceInfoHandler::HandleMessage(const ZmqSocket& socket, const MsgHead& head,
                                       void* context) {
  QV_LOG_I("Start DeviceInfo");
  const MsgDeviceInfoRequest& request = msg();
  if (!request.has_sync_uuid() && head.level() != EL_ENCRYPT_WITH_ACCOUNT) {
    QV_LOG_E("Expected EncryptLevel(%d) but is (%d)", EL_ENCRYPT_WITH_ACCOUNT, head.level());
    return ERR_PERMISSION_DENY;
  }
  // A sealed question names the address it was sent to. Answered at another address, it was
  // passed on by the host it was sent to, and an answer would let the asker record that host for
  // this device. A question without the name comes from a device that predates it: it is
  // answered as before, and its asker cannot take the answer for a current device's binding.
  const bool account_form = !request.has_sync_uuid();
  if (account_form && request.has_asked_host() &&
      (request.asked_host().size() > kMaxAskedHostBytes ||
       !IsOwnHostAddress(request.asked_host()))) {
    QV_LOG_W("Refuse a device question sent to (%.64s), not an address of this device",
             request.asked_host().c_str());
    return ERR_PERMISSION_DENY;
  }
  DeviceInfoResponse response;
  MsgDevice* device = response.mutable_msg()->mutable_device();
  SetDeviceMetaInMsgDevice(device);

  DeviceRow asker;
  if (!request.has_device_uuid() || !FindDeviceByUuid(request.device_uuid(), false, &asker)) {
    asker = DeviceRow();
  }
  std::unique_ptr<Sync> sync;
  if (request.has_sync_uuid()) {
    sync = AskedSharedSync(request.sync_uuid());
    if (!sync) return ERR_SYNC_NOENT;
  }
  if (sync && !MayBeToldAbout(asker, *sync, head.level() == EL_ENCRYPT_WITH_ACCOUNT,
                              RequestPeerAddress(context))) {
    // Anyone may ask by a hash that discovery announces, or by a uuid learnt anywhere: who does
    // not take part in the sync, or asks from no address of its own, learns who this device is
    // and nothing of the sync.
    QV_LOG_I("Tell only who this is to a question about Sync(%d)", sync->id());
  } else if (sync) {
    MsgSync* msg_sync = device->add_syncs();
    sync->ToMsgSync(msg_sync);
    SetTreesInMsgSync(sync->id(), msg_sync);
    if (head.level() != EL_ENCRYPT_WITH_ACCOUNT) DropFolderPaths(msg_sync);
    if (asker.id != -1 && !asker.is_mine) {
      if (sync->device_id() == TableDevice::LOCAL_DEVICE_ID) {
        int perm = -1;
        if (err_t rc = GetShareSyncPerm(asker.id, sync->id(), &perm); rc != ERR_OK) {
          QV_LOG_W("GetShareSyncPerm(%d, %d) fail : %s", asker.id, sync->id(),
                   quorvel_strerror(rc));
          return rc;
        }
        msg_sync->set_perm(Sync::PermToMsgPerm(perm));
      } else if (sync->device_id() == asker.id) {
        msg_sync->set_perm(Sync::PermToMsgPerm(sync->permission()));
      }
    }
  } else {
    if (asker.id != -1) {
      AddBackupInMsgDevice(device, asker.id);
      SetBackupRootInMsgDevice(asker.id, device);
    }
    SetMsgDeviceForMyDevice(device);
  }
  if (account_form && request.has_asked_host() && request.has_nonce()) {
    response.mutable_msg()->set_answered_host(request.asked_host());
    response.mutable_msg()->set_binding(
        DeviceInfoBinding(request.nonce(), request.asked_host(), device->uuid()));
  }
  if (head.level() == EL_ENCRYPT_WITH_ACCOUNT) {
    (void)response.SendToWithAccountEncrypt(socket);
  } else {
    (void)response.SendTo(socket);
  }
  QV_LOG_I("End DeviceInfo");
  return ERR_OK;
}

err_t PushDeviceInfoHandler::HandleMessage(const ZmqSocket& socket, const MsgHead& head,
                                           void* context) {
  QV_LOG_I("Start PushDeviceInfo");
  const MsgDevice& device = msg().device();
  const bool is_mine = head.level() == EL_ENCRYPT_WITH_ACCOUNT;
  const std::string sender = RequestPeerAddress(context);
  const char* ip = is_mine ? nullptr : AddressForReport(device, sender);
  if (!is_mine && ip == nullptr) AskAtTheNewAddress(device, sender);
  const int id = StoreDeviceIntoDatabase(device, ip, is_mine, false, false);
  if (id == -1) {
    QV_LOG_E("StoreDeviceIntoDatabase(%s) fail", device.uuid().c_str());
    return ERR_CONTENT;
  }
  if (id == TableDevice::LOCAL_DEVICE_ID) return ERR_PERMISSION_DENY;
  PushDeviceInfoResponse response;
  if (is_mine) {
    (void)response.SendToWithAccountEncrypt(socket);
  } else {
    (void)response.SendTo(socket);
  }
  QV_LOG_I("End PushDeviceInfo");
  return ERR_OK;
}

err_t PushBackupInfoHandler::HandleMessage(const ZmqSocket&, const MsgHead& head, void*) {
  QV_LOG_I("Start PushBackupInfo");
  if (head.level() == EL_ENCRYPT_WITH_ACCOUNT) {
    QV_LOG_E("Mobile device can not be backup target");
    return ERR_GENERAL;
  }
  QV_LOG_E("Expected EncryptLevel(%d) but is (%d)", EL_ENCRYPT_WITH_ACCOUNT, head.level());
  return ERR_PERMISSION_DENY;
}

err_t AnnounceExitHandler::HandleMessage(const ZmqSocket& socket, const MsgHead&, void* context) {
  const std::string& uuid = msg().device_uuid();
  DeviceRow row;
  // An exit heard from an address that is not the device's own is treated as one from a device
  // this device does not know: it changes nothing.
  if (!FindDeviceByUuid(uuid, false, &row) ||
      !IsAddressOfDevice(row.id, RequestPeerAddress(context))) {
    QV_LOG_W("Noent Device(%s)", uuid.c_str());
    return ERR_DEVICE_NOENT;
  }
  ContentValues values;
  values.Put(TableDevice::COLUMN_STATUS, TableDevice::STATUS_OFFLINE);
  if (GetContentResolver()->Update(TableDevice::URI, values, "%s = %d", TableDevice::COLUMN_ID,
                                   row.id) != 1) {
    QV_LOG_E("Update device(%s) to offline fail", uuid.c_str());
    return ERR_CONTENT;
  }
  IssueErasePeer(row.id, row.route_port);
  AnnounceExitResponse response;
  (void)response.SendTo(socket);
  return ERR_OK;
}

namespace {

// An offer from a device with no address recorded is anyone's word. Asked at the address the
// offer came from, about the offered sync, the offering device answers as itself there and is
// recorded at that address; its offer then outlasts those of hosts that never do (see
// DropOffersBeyondCap). One question to a host waits at a time, and hosts that stayed silent
// are not asked again for a while.
void AskTheOfferingDevice(const MsgDevice& device, int id, const std::string& sender) {
  if (device.syncs_size() == 0 || sender.empty() || HasAddresses(id)) return;
  if (device.route_port() < 1024 || device.route_port() > 65535) return;
  DeviceInfoQuestions* questions = DeviceInfoQuestions::Get();
  if (questions->WaitsFor(sender) ||
      questions->IsSilent(sender, DeviceInfoQuestions::Clock::now())) {
    return;
  }
  Selection offered("%s = ? AND %s = %d", TableSync::COLUMN_UUID, TableSync::COLUMN_DEVICE_ID, id);
  offered.Put(device.syncs(0).uuid());
  if (GetContentResolver()->sQueryInt32(TableSync::URI, TableSync::COLUMN_DEVICE_ID, -1, offered) !=
      id) {
    return;
  }
  DeviceInfoQuestion question;
  question.host = sender;
  question.port = device.route_port();
  question.is_ipv6 = sender.find(':') != std::string::npos;
  question.has_sync = true;
  question.sync_uuid = device.syncs(0).uuid();
  QueueDeviceInfoQuestion(question);
}

}  // namespace

err_t ShareSyncHandler::HandleMessage(const ZmqSocket& socket, const MsgHead&, void* context) {
  QV_LOG_I("Start ShareSyncHandler");
  const MsgDevice& device = msg().device();
  const std::string sender = RequestPeerAddress(context);
  const char* ip = AddressForReport(device, sender);
  if (ip == nullptr) AskAtTheNewAddress(device, sender);
  const int id = StoreDeviceIntoDatabase(device, ip, false, false, true);
  if (id == -1) {
    // A known device offering from an address not recorded for it is refused as such, so that
    // the device, which is asked there now, can tell that its offer will be taken once it is
    // recorded there (after a move), rather than that the offer failed.
    DeviceRow known;
    if (FindDeviceByUuid(device.uuid(), /*only_mine=*/false, &known) &&
        !IsAddressOfDevice(known.id, sender)) {
      QV_LOG_W("Refuse the offer of Device(%s) from (%s): no address recorded for it",
               device.uuid().c_str(), sender.c_str());
      return ERR_PERMISSION_DENY;
    }
    QV_LOG_E("StoreDeviceIntoDatabase(%s) fail", device.uuid().c_str());
    return ERR_CONTENT;
  }
  if (id == TableDevice::LOCAL_DEVICE_ID) return ERR_PERMISSION_DENY;
  if (device.syncs_size() > 0 && !Device::IsMyDevice(id) && IsAddressOfDevice(id, sender)) {
    // A device offers only syncs it created: only such a sync is listed again, never one of
    // another device (this one's included) that an offer names. A sync the user removed is
    // listed as an offer only, with no folder of this device in it, until the user takes it up.
    ContentValues values;
    values.Put(TableSync::COLUMN_STATUS, TableSync::STATUS_NORMAL);
    Selection selection("%s = ? AND %s = %d", TableSync::COLUMN_UUID, TableSync::COLUMN_DEVICE_ID,
                        id);
    selection.Put(device.syncs(0).uuid());
    (void)GetContentResolver()->sUpdate(TableSync::URI, values, selection);
  }
  AskTheOfferingDevice(device, id, sender);
  ShareSyncResponse response;
  SetDeviceMetaInMsgDevice(response.mutable_msg()->mutable_device());
  (void)response.SendTo(socket);
  QV_LOG_I("End ShareSyncHandler");
  return ERR_OK;
}

err_t DeviceMetaHandler::HandleMessage(const ZmqSocket& socket, const MsgHead&, void*) {
  DeviceMetaResponse response;
  SetDeviceMetaInMsgDevice(response.mutable_msg()->mutable_device());
  response.mutable_msg()->set_token(Config::token_sha1());
  (void)response.SendTo(socket);
  return ERR_OK;
}

err_t AnnounceTokenChangedHandler::HandleMessage(const ZmqSocket& socket, const MsgHead&,
                                                 void* context) {
  const MsgAnnounceTokenChangedRequest& request = msg();
  if (request.new_token() != Config::token_sha1()) {
    DeviceRow row;
    if (FindDeviceByUuid(request.device_uuid(), /*only_mine=*/true, &row) &&
        row.id != TableDevice::LOCAL_DEVICE_ID && row.id != TableDevice::NULL_DEVICE_ID) {
      if (IsAddressOfDevice(row.id, RequestPeerAddress(context))) {
        RemoteDeviceTokenChangeToDiff(row.id, row.route_port);
      } else {
        QV_LOG_W("Ignore token change of device(%s) from an address not its own",
                 request.device_uuid().c_str());
      }
    }
  }
  AnnounceTokenChangedResponse response;
  (void)response.SendTo(socket);
  return ERR_OK;
}

}  // namespace qv
