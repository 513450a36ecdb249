#include "core/sync/sync_worker.h"

#include <vector>

#include "core/foundation/base/event_notifier.h"
#include "core/foundation/base/log.h"
#include "core/foundation/os/os_time.h"
#include "core/foundation/zmq/inproc_endpoints.h"
#include "core/foundation/zmq/zmq_msg.h"
#include "core/foundation/zmq/zmq_socket.h"
#include "core/store/content/content_resolver.h"
#include "core/store/content/table_device.h"
#include "core/store/content/table_device_ip.h"
#include "core/store/content/table_tree.h"
#include "core/store/models/device.h"
#include "core/store/models/sync.h"
#include "core/store/models/tree.h"
#include "core/store/models/usn_content.h"
#include "core/store/peers/remote_meta_store.h"
#include "core/store/sqlite/content_values.h"
#include "core/store/sqlite/cursor.h"
#include "core/store/sqlite/selection.h"
#include "core/sync/issue_find_request.h"
#include "core/sync/sync_file_task.h"
#include "core/sync/tree_change_observer.h"
#include "core/syncbase/tree_mutex.h"
#include "core/transfer/tmp_data_sweep.h"

namespace qv {

namespace {

constexpr char kLoopback[] = "127.0.0.1";

// Every recorded address of the device.
std::vector<std::string> DeviceAddresses(int32_t device_id) {
  static const char* const kColumns[] = {TableDeviceIP::COLUMN_IP};
  Selection selection("%s = %d", TableDeviceIP::COLUMN_DEVICE_ID, device_id);
  std::unique_ptr<ICursor2> cursor =
      GetContentResolver()->sQuery(TableDeviceIP::URI, kColumns, 1, &selection, nullptr);
  std::vector<std::string> addresses;
  while (cursor->MoveToNext()) addresses.emplace_back(cursor->GetString(0));
  return addresses;
}

}  // namespace

SyncWorker::SyncWorker() : Worker("SyncWorker") {
  RegisterHandler(MC_SYNC_REQUEST, std::make_unique<SyncHanlder>());
}

err_t SyncWorker::Initialize() {
  if (err_t rc = backend_socket().Connect(sync_backend_uri); rc != ERR_OK) return rc;
  return exit_socket().Connect(exit_uri);
}

err_t SyncHanlder::HandleMessage(const ZmqSocket& socket, const MsgHead& /*head*/,
                                 void* /*context*/) {
  const MsgSyncRequest& request = msg();
  QV_LOG_I("Start Sync(%d, %d)", request.local_tree_id(), request.remote_tree_id());
  {
    SyncTask task(request.local_tree_id(), request.remote_tree_id(), request.is_manual());
    task.Run();
  }
  QV_LOG_I("End Sync(%d, %d)", request.local_tree_id(), request.remote_tree_id());
  SyncResponse response;
  response.mutable_msg()->set_local_tree_id(request.local_tree_id());
  response.mutable_msg()->set_remote_tree_id(request.remote_tree_id());
  if (err_t rc = response.SendTo(socket); rc != ERR_OK) {
    QV_LOG_E("Send SyncResponse fail : %s", quorvel_strerror(rc));
  }
  return ERR_OK;
}

SyncTask::SyncTask(int32_t local_tree_id, int32_t remote_tree_id, bool is_manual)
    : sync_updater_(local_tree_id, remote_tree_id), is_manual_(is_manual) {}

SyncTask::~SyncTask() = default;

void SyncTask::Run() {
  if (!sync_updater_.Initialize()) {
    QV_LOG_E("SyncUpdate::Initialize fail");
    return;
  }
  const Tree* local = sync_updater_.local_tree();
  const Tree* remote = sync_updater_.remote_tree();
  device_ = Device::GetByIdWhereStatusOnline(remote->device_id());
  if (device_ == nullptr) {
    QV_LOG_W("Device(%d) does not exist or is offline", remote->device_id());
    return;
  }
  if (!local->is_enabled()) return;
  // A tree added since start-up may hold what an earlier tree at the same root left behind.
  SweepTmpDataOnce(local->id(), local->root());
  // A received push holds the pair: its end asks for this sync again.
  TreePairLock pair(local->id(), remote->id(), TreePairLock::kTryForSync);
  if (!pair.held()) {
    QV_LOG_I("TryLock(%s, %s) fail", local->uuid().c_str(), remote->uuid().c_str());
    result_ = ERR_GENERAL;
    return;
  }
  RunIntern();
  if (result_ == ERR_OK) UpdateLastSync(local->sync_id());
  // Whatever this run could not settle is tried again by the sync timer, without waiting for
  // another change.
  if (result_ != ERR_OK || dropped_ > 0) {
    QV_LOG_I("Sync(%d, %d) left %d decisions unapplied (result %d): marked for another sync",
             local->id(), remote->id(), dropped_, result_);
    MarkPairForSync(local->id(), remote->id());
  }
}

void SyncTask::RunIntern() {
  if (err_t rc = UpdateRemoteMeta(); rc != ERR_OK) {
    result_ = rc;
    QV_LOG_E("Update fail : %s", quorvel_strerror(rc));
    return;
  }
  sync_updater_.Update(device_.get(), remote_ip_);

  const Tree* local = sync_updater_.local_tree();
  const Tree* remote = sync_updater_.remote_tree();
  if (!is_manual_) {
    // A backup destination never starts a sync itself, and only automatic pairs run on their own.
    if (local->type() == TableTree::BACKUP_DST) return;
    int mode = SYNC_MODE_AUTO;
    GetSyncMode(local->id(), local->type(), remote->id(), &mode, nullptr);
    if (mode != SYNC_MODE_AUTO) return;
  }

  const int sync_id = local->sync_id();
  GetEventNotifier()->NotifySyncStart(sync_id);
  SyncFileTask* task = sync_updater_.sync_file_task();
  if (task->Run() != ERR_OK) result_ = ERR_GENERAL;
  dropped_ = task->dropped();
  GetEventNotifier()->NotifySyncFinish(sync_id);
  // A run cut short by an abort or the pair's removal did not synchronise the pair: its time is
  // not recorded as the last sync.
  if (task->stopped()) {
    result_ = ERR_GENERAL;
    return;
  }

  if (err_t rc = UpdateRemoteMeta(); rc != ERR_OK) {
    result_ = rc;
    QV_LOG_E("Update fail : %s", quorvel_strerror(rc));
    return;
  }
  sync_updater_.Update();
}

err_t SyncTask::UpdateRemoteMeta() {
  const Tree* local = sync_updater_.local_tree();
  const Tree* remote = sync_updater_.remote_tree();
  const Sync* sync = sync_updater_.sync();
  if (remote->device_id() == TableDevice::LOCAL_DEVICE_ID) {
    // Both File tables are on this device.
    remote_ip_ = kLoopback;
    return ERR_OK;
  }
  int64_t since = 0;
  if (err_t rc = GetTreeMaxUsnFromContent(remote->uuid(), &since); rc != ERR_OK) {
    result_ = rc;
    QV_LOG_E("GetTreeMaxUsnFromContent fail : %s", quorvel_strerror(rc));
    return rc;
  }

  for (;;) {
    IssueRequests<IssueFindRequest> batch(GetDefaultAbort());
    batch.set_timeout(PeerAnswerWaitMs(kFindTimeoutMs));
    auto issue = [&](const std::string& host) {
      batch.IssueOneRequest(NewIssueFindRequest(device_->id(), host, device_->route_port(),
                                                sync->uuid(), local->uuid(), remote->uuid(), since,
                                                kFindPageLimit));
    };
    if (!remote_ip_.empty()) {
      issue(remote_ip_);
    } else {
      for (const std::string& address : DeviceAddresses(device_->id())) issue(address);
    }

    IssueFindRequest* answered = batch.RecvNextResponsedRequest();
    if (answered == nullptr) {
      std::string addresses;
      QV_LOG_E("Recv Reponse timeout: %s", GetRemoteIpString(batch, &addresses));
      batch.UpdateDeviceInDatabase();
      result_ = ERR_TIMEOUT;
      return ERR_TIMEOUT;
    }
    batch.UpdateDeviceInDatabaseWithRecvResp(answered);
    if (answered->error != ERR_OK) {
      result_ = answered->error;
      QV_LOG_E("Find fail : %s", quorvel_strerror(answered->error));
      return answered->error;
    }
    if (remote_ip_.empty()) remote_ip_ = answered->host;

    const MsgRemoteMeta& page = answered->answer().remote_meta();
    // An honest peer sends at most the rows asked for, in ascending usn order after since; any
    // other page would make the loop ask for the same rows again.
    if (page.stats_size() > kFindPageLimit ||
        (page.stats_size() > 0 && page.stats(page.stats_size() - 1).usn() <= since)) {
      QV_LOG_E("Find page refused: %d rows, last usn not after %lld", page.stats_size(),
               static_cast<long long>(since));
      result_ = ERR_GENERAL;
      return ERR_GENERAL;
    }
    if (err_t rc = StoreRemoteMeta(sync->id(), remote->uuid().c_str(), page); rc != ERR_OK) {
      result_ = rc;
      QV_LOG_E("StoreFindResponse fail :  %s", quorvel_strerror(rc));
      return rc;
    }
    if (page.stats_size() == 0) {
      ContentValues values;
      values.Put(TableTree::COLUMN_LAST_FIND, OsTimeInS());
      Selection selection("%s = ?", TableTree::COLUMN_UUID);
      selection.Put(remote->uuid());
      (void)GetContentResolver()->sUpdate(TableTree::URI, values, selection);
      return ERR_OK;
    }
    since = page.stats(page.stats_size() - 1).usn();
  }
}

}  // namespace qv
