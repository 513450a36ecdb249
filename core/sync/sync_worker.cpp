#include "core/sync/sync_worker.h"

#include <map>
#include <utility>
#include <vector>

#include "core/foundation/base/abort.h"
#include "core/foundation/base/event_notifier.h"
#include "core/foundation/base/log.h"
#include "core/foundation/base/mutex.h"
#include "core/foundation/os/os_time.h"
#include "core/foundation/zmq/inproc_endpoints.h"
#include "core/foundation/zmq/zmq_msg.h"
#include "core/foundation/zmq/zmq_socket.h"
#include "core/store/content/content_resolver.h"
#include "core/store/content/table_device.h"
#include "core/store/content/table_device_ip.h"
#include "core/store/content/table_file.h"
#include "core/store/content/table_share_sync.h"
#include "core/store/content/table_tree.h"
#include "core/store/models/device.h"
#include "core/store/models/sync.h"
#include "core/store/models/sync_list.h"
#include "core/store/models/tree.h"
#include "core/store/models/usn_content.h"
#include "core/store/peers/remote_meta_store.h"
#include "core/store/sqlite/content_values.h"
#include "core/store/sqlite/cursor.h"
#include "core/store/sqlite/selection.h"
#include "core/sync/issue_find_request.h"
#include "core/sync/sync_file_task.h"
#include "core/sync/tree_change_observer.h"
#include "core/sync/tree_folder.h"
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

// Row count and highest usn of a File table, read in one statement. Another device's folder that
// never held a row here has no database, and reading it would make one: it holds none.
bool ReadTableState(const std::string& tree_uuid, int64_t* rows, int64_t* max_usn) {
  if (!GetContentResolver()->HasDatabase(TableFile::GenAuthority(tree_uuid))) {
    *rows = 0;
    *max_usn = 0;
    return true;
  }
  const std::string max = std::string("MAX(") + TableFile::COLUMN_USN + ")";
  const char* columns[] = {"COUNT(*)", max.c_str()};
  std::unique_ptr<ICursor2> cursor =
      GetContentResolver()->sQuery(TableFile::GenUri(tree_uuid), columns, 2, nullptr, nullptr);
  if (cursor == nullptr || !cursor->MoveToNext()) return false;
  *rows = cursor->GetInt64(0);
  *max_usn = cursor->GetInt64(1);  // NULL for an empty table reads as 0
  return true;
}

// Per pair (local tree id, remote tree id): the state a run left behind whose final comparison
// found nothing to do. Kept in memory only: a new process compares every pair once.
Mutex g_settled_mutex;
std::map<std::pair<int32_t, int32_t>, std::string> g_settled GUARDED_BY(g_settled_mutex);

std::string StateKey(int64_t a, int64_t b, int64_t c, int64_t d, const std::string& setting) {
  return std::to_string(a) + "," + std::to_string(b) + "," + std::to_string(c) + "," +
         std::to_string(d) + "|" + setting;
}

}  // namespace

void ForgetSettledPairs() {
  MutexAuto lock(&g_settled_mutex);
  g_settled.clear();
}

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
  // Nothing is fetched into a folder that is not the tree's, nor is its table compared as if it
  // described what stands there; the folder's return asks for this sync again.
  if (err_t rc = CheckTreeFolder(local->id(), local->uuid(), local->root()); rc != ERR_OK) {
    result_ = rc;
    return;
  }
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

bool SyncTask::ReadPairState(PairState* state) const {
  const Tree* local = sync_updater_.local_tree();
  const Tree* remote = sync_updater_.remote_tree();
  const Sync* sync = sync_updater_.sync();
  // Read before the tables: a list changed after this read shows as another generation next time.
  std::string setting = std::to_string(SyncList::Generation());
  int32_t share_perm = -1;
  if (remote->device_id() != TableDevice::LOCAL_DEVICE_ID) {
    share_perm = GetContentResolver()->QueryInt32(
        TableShareSync::URI, TableShareSync::COLUMN_SYNC_PERM, -1, "%s = %d AND %s = %d",
        TableShareSync::COLUMN_DEVICE_ID, remote->device_id(), TableShareSync::COLUMN_SYNC_ID,
        sync->id());
  }
  setting += ";" + std::to_string(sync->id()) + ":" + std::to_string(sync->permission()) + ":" +
             std::to_string(share_perm) + ";" + local->uuid() + ":" +
             std::to_string(local->type()) + ":" + local->root() + ";" + remote->uuid() + ":" +
             std::to_string(remote->type());
  // The slot layout of the comparison: every tree of the sync, in id order.
  static const char* const kColumns[] = {TableTree::COLUMN_ID, TableTree::COLUMN_UUID,
                                         TableTree::COLUMN_STATUS};
  {
    Selection selection("%s = %d", TableTree::COLUMN_SYNC_ID, local->sync_id());
    std::unique_ptr<ICursor2> cursor =
        GetContentResolver()->sQuery(TableTree::URI, kColumns, 3, &selection, TableTree::COLUMN_ID);
    if (cursor == nullptr) return false;
    while (cursor->MoveToNext()) {
      setting += ";" + std::to_string(cursor->GetInt32(0)) + ":" + cursor->GetString(1) + ":" +
                 std::to_string(cursor->GetInt32(2));
    }
  }
  state->setting = std::move(setting);
  return ReadTableState(local->uuid(), &state->local_rows, &state->local_max_usn) &&
         ReadTableState(remote->uuid(), &state->remote_rows, &state->remote_max_usn);
}

bool SyncTask::Settled() const {
  PairState now;
  if (!ReadPairState(&now)) return false;
  const std::string key =
      StateKey(now.local_rows, now.local_max_usn, now.remote_rows, now.remote_max_usn, now.setting);
  MutexAuto lock(&g_settled_mutex);
  auto it = g_settled.find({sync_updater_.local_tree()->id(), sync_updater_.remote_tree()->id()});
  return it != g_settled.end() && it->second == key;
}

void SyncTask::RunIntern() {
  if (err_t rc = UpdateRemoteMeta(); rc != ERR_OK) {
    result_ = rc;
    QV_LOG_E("Update fail : %s", quorvel_strerror(rc));
    return;
  }
  const Tree* local = sync_updater_.local_tree();
  const Tree* remote = sync_updater_.remote_tree();
  const std::pair<int32_t, int32_t> pair_key{local->id(), remote->id()};
  // A sync asked for by the last run's own writes (the File table's observer) would compare every
  // path again only to find them equal: when neither tree nor anything the comparison depends on
  // has changed since a run found nothing to do, its outcome is known. A manual sync compares.
  skipped_compare_ = !is_manual_ && Settled();
  if (skipped_compare_) {
    QV_LOG_I("Sync(%d, %d): no change since the last run, nothing to compare", local->id(),
             remote->id());
  } else {
    sync_updater_.Update(device_.get(), remote_ip_);
  }

  if (!is_manual_) {
    // A backup destination never starts a sync itself, and only automatic pairs run on their own.
    if (local->type() == TableTree::BACKUP_DST) return;
    int mode = SYNC_MODE_AUTO;
    GetSyncMode(local->id(), local->type(), remote->id(), &mode, nullptr);
    if (mode != SYNC_MODE_AUTO) return;
  }

  const int sync_id = local->sync_id();
  GetEventNotifier()->NotifySyncStart(sync_id);
  if (!skipped_compare_) {
    SyncFileTask* task = sync_updater_.sync_file_task();
    if (task->Run() != ERR_OK) result_ = ERR_GENERAL;
    dropped_ = task->dropped();
    blocked_ = task->blocked();
    held_for_disk_ = task->held_for_disk();
    unscanned_ = task->unscanned();
    wait_causes_ = task->wait_causes();
    ScanIfWrittenWhileUnwritable(local->id(), task->applied(), "sync");
    GetEventNotifier()->NotifySyncFinish(sync_id);
    // A run cut short by an abort or the pair's removal did not synchronise the pair: its time is
    // not recorded as the last sync.
    if (task->stopped()) {
      result_ = ERR_GENERAL;
      return;
    }
  } else {
    GetEventNotifier()->NotifySyncFinish(sync_id);
  }

  if (err_t rc = UpdateRemoteMeta(); rc != ERR_OK) {
    result_ = rc;
    QV_LOG_E("Update fail : %s", quorvel_strerror(rc));
    return;
  }
  // Read before the final comparison opens its cursors: a row written after this read, seen by
  // the comparison or not, leaves another count or a higher usn than recorded.
  PairState before;
  const bool read = ReadPairState(&before);
  const std::string key = StateKey(before.local_rows, before.local_max_usn, before.remote_rows,
                                   before.remote_max_usn, before.setting);
  if (skipped_compare_ && read) {
    MutexAuto lock(&g_settled_mutex);
    auto it = g_settled.find(pair_key);
    // Unchanged since the start of this run: the statistics stand as published.
    if (it != g_settled.end() && it->second == key) return;
  }
  sync_updater_.Update();
  const SyncFileTask* final_pass = sync_updater_.sync_file_task();
  const bool settled = read && result_ == ERR_OK && dropped_ == 0 &&
                       sync_updater_.last_pass_complete() && final_pass != nullptr &&
                       !final_pass->HasDecisions();
  if (sync_updater_.last_pass_complete() && final_pass != nullptr) NoteFilesWaiting(*final_pass);
  MutexAuto lock(&g_settled_mutex);
  if (settled) {
    g_settled[pair_key] = key;
  } else {
    g_settled.erase(pair_key);
  }
}

void SyncTask::NoteFilesWaiting(const SyncFileTask& final_pass) {
  const Tree* local = sync_updater_.local_tree();
  const Tree* remote = sync_updater_.remote_tree();
  const int32_t files = dropped_ > 0 ? final_pass.NumPullDecisions() : 0;
  const int64_t bytes = dropped_ > 0 ? final_pass.num_byte_to_download() : 0;
  if (files > 0) {
    RecordWaitCauses(local->id(), remote->id(), wait_causes_, dropped_ - blocked_ - held_for_disk_);
  } else {
    ForgetWaitCauses(local->id(), remote->id());
  }
  qv::NoteFilesWaiting(local->id(), remote->id(), files, bytes, dropped_ > unscanned_);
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
  // A folder that never held a row here has no database: asked from the start, its file is made
  // only once rows come. Read, it would be made now, and stay empty after a fetch that fails (an
  // online device that does not answer leaves one for each of its folders).
  const bool has_rows = GetContentResolver()->HasDatabase(TableFile::GenAuthority(remote->uuid()));
  if (err_t rc = has_rows ? GetTreeMaxUsnFromContent(remote->uuid(), &since) : ERR_OK;
      rc != ERR_OK) {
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
