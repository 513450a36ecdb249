/*
 * Runs single-file downloads as thread objects kept in a map under a numeric id. Startup resolves
 * the sync to its uuid and starts a thread; the thread looks up the local tree, asks the devices
 * that share the sync for the file, and hands the address that answered to a transfer task. The
 * task reports progress to a monitor, which QueryStatus reads from the caller's side, and a
 * failure is held in the thread object until someone asks for it. A finished download keeps its
 * map entry, and so its status, until Shutdown or CleanUp removes it.
 */
#include "core/transfer/download_handler.h"

#include <errno.h>
#include <string.h>

#include <memory>
#include <vector>

#include "core/foundation/base/log.h"
#include "core/foundation/os/os_file.h"
#include "core/foundation/os/os_socket_address.h"
#include "core/store/content/content_resolver.h"
#include "core/store/content/table_device.h"
#include "core/store/content/table_device_ip.h"
#include "core/store/content/table_sync.h"
#include "core/store/content/table_tree.h"
#include "core/transfer/download_monitor.h"
#include "core/transfer/issue_find_file_request.h"
#include "core/transfer/transfer_server.h"

namespace qv {

namespace {

// Devices of these types (the mobile ones) never serve files to others.
bool IsMobileType(int32_t type) { return type == 4 || type == 5; }

}  // namespace

DownloadHandler DownloadHandler::handler;

IDownloadHandler* IDownloadHandler::GetInstance() { return &DownloadHandler::handler; }

err_t DownloadHandler::Startup(int32_t sync_id, const std::string& relative_path,
                               const std::string& target_path, int32_t* task_id) {
  const char* columns[] = {TableSync::COLUMN_UUID};
  std::unique_ptr<ICursor2> cursor = GetContentResolver()->Query(
      TableSync::URI, columns, 1, "%s = %d", TableSync::COLUMN_ID, sync_id);
  // An unknown sync returns before an id is taken, so *task_id keeps its old value and the count
  // does not move.
  if (!cursor || !cursor->MoveToNext()) {
    QV_LOG_E("Noent Sync(%d)", sync_id);
    return ERR_SYNC_NOENT;
  }
  std::string sync_uuid = cursor->GetString(0) != nullptr ? cursor->GetString(0) : "";
  // The query is closed before the lock is taken, since the wait for the lock can be long while
  // another call joins a thread.
  cursor.reset();

  MutexAuto lock(&mutex_);
  *task_id = next_task_id_++;
  // The object enters the map only once its thread runs. If the start fails it is destroyed here
  // and its id is spent: after a failure with id 3 the next download gets 4.
  auto thread = std::make_unique<DownloadThread>(sync_id, sync_uuid, relative_path, target_path);
  if (thread->Startup() != 0) {
    QV_LOG_E("Start thread fail");
    return ERR_OS_THREAD;
  }
  threads_[*task_id] = std::move(thread);
  return ERR_OK;
}

err_t DownloadHandler::Shutdown(int32_t task_id) {
  MutexAuto lock(&mutex_);
  auto it = threads_.find(task_id);
  if (it == threads_.end()) return ERR_DOWNLOAD_ID_NOENT;
  threads_.erase(it);
  return ERR_OK;
}

err_t DownloadHandler::QueryStatus(int32_t task_id, DownloadStatus* status) {
  MutexAuto lock(&mutex_);
  auto it = threads_.find(task_id);
  if (it == threads_.end()) return ERR_DOWNLOAD_ID_NOENT;
  it->second->QueryStatus(status);
  return ERR_OK;
}

void DownloadHandler::CleanUp() {
  MutexAuto lock(&mutex_);
  // Each destructor joins its own thread before the next one runs, so the waits add up. The old
  // downloads are gone before the count restarts, so no id can mean two of them.
  threads_.clear();
  next_task_id_ = 0;
}

DownloadThread::DownloadThread(int32_t sync_id, const std::string& sync_uuid,
                               const std::string& relative_path, const std::string& target_path)
    : sync_id_(sync_id),
      sync_uuid_(sync_uuid),
      relative_path_(relative_path),
      target_path_(target_path) {}

DownloadThread::~DownloadThread() {
  int32_t task_id = transfer_task_id_.load();
  // Marking the task is all a cancel does; a task that ended already is no failure.
  if (task_id != -1) (void)GetTransferServer()->CancelTask(task_id);
  Abort();
  // The join has to happen in this body: the members that Run uses are destroyed right after it.
  OsThread::Shutdown();
}

// done_ is set last, after RunIntern has recorded its error and released the transfer task, so a
// reader that sees done_ also sees the final error_.
int DownloadThread::Run() {
  RunIntern();
  MutexAuto lock(&mutex_);
  done_ = true;
  return 0;
}

void DownloadThread::SetError(err_t error) {
  MutexAuto lock(&mutex_);
  error_ = error;
}

// An error counts only once done_ is set: after a failed AppendFile the status still reads running
// until Run finishes. The failed and waiting branches return early and leave the byte counts and
// speed in *status as the caller passed them.
void DownloadThread::QueryStatus(DownloadStatus* status) {
  MutexAuto lock(&mutex_);
  if (done_ && error_ != ERR_OK) {
    status->status = DOWNLOAD_STATE_FAILED;
    status->error_code = error_;
    return;
  }
  if (!done_ && !monitor_) {
    status->status = DOWNLOAD_STATE_WAITING;
    return;
  }
  status->status = done_ ? DOWNLOAD_STATE_DONE : DOWNLOAD_STATE_RUNNING;
  if (monitor_) {
    status->total_num_byte = monitor_->total();
    status->num_byte_to_download = monitor_->bytes_left();
    status->speed_download = monitor_->speed();
  }
}

void DownloadThread::RunIntern() {
  const char* columns[] = {TableTree::COLUMN_UUID, TableTree::COLUMN_ID};
  // Device id 0 marks this machine's own tree; GetDownloadSource uses the opposite condition to
  // find the others.
  std::unique_ptr<ICursor2> cursor = GetContentResolver()->Query(
      TableTree::URI, columns, 2, "%s = %d AND %s = 1 AND %s = 0", TableTree::COLUMN_SYNC_ID,
      sync_id_, TableTree::COLUMN_STATUS, TableTree::COLUMN_DEVICE_ID);
  if (!cursor || !cursor->MoveToNext()) {
    QV_LOG_E("Can not find local tree for sync(%d)", sync_id_);
    SetError(ERR_TREE_NOENT);
    return;
  }
  local_tree_uuid_ = cursor->GetString(0) != nullptr ? cursor->GetString(0) : "";
  local_tree_id_ = cursor->GetInt32(1);
  cursor.reset();

  if (!GetDownloadSource()) return;

  DownloadMonitor* monitor;
  {
    // The monitor is built outside the lock, which then covers only the pointer's move. Once
    // monitor_ is set the status changes from waiting to running. The raw pointer stays good for
    // the task because monitor_ is not replaced and goes away only after the join.
    auto fresh = std::make_unique<DownloadMonitor>(length_);
    MutexAuto lock(&mutex_);
    monitor_ = std::move(fresh);
    monitor = monitor_.get();
  }
  std::unique_ptr<IDownloadTask> task(GetTransferServer()->CreateDownloadTask(
      monitor, local_tree_id_, "tar", remote_tree_uuid_, source_address_));
  if (!task) {
    SetError(ERR_INVALID_FORMAT);
    return;
  }
  transfer_task_id_.store(task->GetTaskId());
  // A cancellation that came before the id was known still stops the transfer.
  if (IsAborted()) (void)GetTransferServer()->CancelTask(task->GetTaskId());  // only marks it
  err_t rc = task->AppendFile(relative_path_, target_path_, length_);
  // Each step runs only if the one before succeeded, so the date is set on a finished copy. An
  // mtime of 0 or less leaves the date that writing gave.
  if (rc != ERR_OK) {
    QV_LOG_E("DownloadTask AppendFile(%s) fail : %s", relative_path_.c_str(), quorvel_strerror(rc));
    SetError(rc);
  } else if ((rc = task->Execute()) != ERR_OK) {
    QV_LOG_E("Execute DownloadTask fail : %s", quorvel_strerror(rc));
    SetError(rc);
  } else if (mtime_ > 0 && OsSetMtime(target_path_, mtime_) != 0) {
    // The copy is whole and is shown all the same; only its date is the day it arrived.
    QV_LOG_E("Set (%s) Mtime fail : %s", target_path_.c_str(), strerror(errno));
  }
}

bool DownloadThread::GetDownloadSource() {
  struct Remote {
    std::string tree_uuid;
    int32_t device_id;
  };
  // The trees are collected first, so this query is closed before the queries for each device
  // begin.
  std::vector<Remote> remotes;
  {
    const char* columns[] = {TableTree::COLUMN_UUID, TableTree::COLUMN_DEVICE_ID};
    std::unique_ptr<ICursor2> cursor = GetContentResolver()->Query(
        TableTree::URI, columns, 2, "%s = %d AND %s = 1 AND %s != 0", TableTree::COLUMN_SYNC_ID,
        sync_id_, TableTree::COLUMN_STATUS, TableTree::COLUMN_DEVICE_ID);
    while (cursor && cursor->MoveToNext()) {
      remotes.push_back(
          {cursor->GetString(0) != nullptr ? cursor->GetString(0) : "", cursor->GetInt32(1)});
    }
  }

  // The batch gets this object as its IAbortable, which lets Abort end the wait for answers.
  FindFileBatch batch(this);
  for (const Remote& remote : remotes) {
    int32_t type, route_port, data_port;
    {
      const char* columns[] = {TableDevice::COLUMN_TYPE, TableDevice::COLUMN_ROUTE_PORT,
                               TableDevice::COLUMN_DATA_PORT};
      std::unique_ptr<ICursor2> cursor = GetContentResolver()->Query(
          TableDevice::URI, columns, 3, "%s = %d AND %s = 1", TableDevice::COLUMN_ID,
          remote.device_id, TableDevice::COLUMN_STATUS);
      // A device without a row of status 1 is skipped before its type and ports are read, so those
      // variables are not used unset.
      if (!cursor || !cursor->MoveToNext()) continue;
      type = cursor->GetInt32(0);
      route_port = cursor->GetInt32(1);
      data_port = cursor->GetInt32(2);
    }
    if (IsMobileType(type)) continue;
    std::vector<std::string> hosts;
    {
      const char* columns[] = {TableDeviceIP::COLUMN_IP};
      std::unique_ptr<ICursor2> cursor =
          GetContentResolver()->Query(TableDeviceIP::URI, columns, 1, "%s = %d",
                                      TableDeviceIP::COLUMN_DEVICE_ID, remote.device_id);
      while (cursor && cursor->MoveToNext()) {
        if (cursor->GetString(0) != nullptr) hosts.push_back(cursor->GetString(0));
      }
    }
    // One request goes out per address: two devices with two addresses and one make three
    // requests.
    for (const std::string& host : hosts) {
      batch.Issue(remote.device_id, host, route_port, data_port, sync_uuid_, local_tree_uuid_,
                  remote.tree_uuid, relative_path_);
    }
  }

  FindFileAnswer answer;
  err_t rc = batch.FindSource(&answer);
  if (rc != ERR_OK) {
    SetError(rc);
    return false;
  }
  length_ = answer.length;
  mtime_ = answer.mtime;
  remote_tree_uuid_ = answer.tree_uuid;
  // The query went to the route port; the bytes are fetched from the data port of the device that
  // answered.
  source_address_ = TcpEndpoint(answer.host, answer.data_port);
  return true;
}

}  // namespace qv
