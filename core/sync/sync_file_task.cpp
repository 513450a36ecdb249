#include "core/sync/sync_file_task.h"

#include <zmq.h>

#include <utility>

#include "core/foundation/base/log.h"
#include "core/foundation/os/os_file.h"
#include "core/foundation/os/os_socket_address.h"
#include "core/foundation/zmq/zmq_context.h"
#include "core/foundation/zmq/zmq_socket.h"
#include "core/store/content/content_resolver.h"
#include "core/store/content/table_device.h"
#include "core/store/content/table_file.h"
#include "core/store/content/table_share_sync.h"
#include "core/store/content/table_sync.h"
#include "core/store/content/table_tree.h"
#include "core/store/models/device.h"
#include "core/store/models/sync.h"
#include "core/store/models/tree.h"
#include "core/sync/issue_find_request.h"
#include "core/syncbase/file_stat.h"
#include "core/syncbase/vector_clock.h"

namespace qv {

namespace {

constexpr const char* kModePull = "SYNC_FILE_TASK_MODE_PULL";
constexpr const char* kModePush = "SYNC_FILE_TASK_MODE_PUSH";

// The path a decision is logged under: the destination row's, the source row's without one.
const char* LogPath(const SyncFile& file) {
  if (file.local_file_stat() != nullptr) return file.local_file_stat()->path.c_str();
  if (file.remote_file_stat() != nullptr) return file.remote_file_stat()->path.c_str();
  return "";
}

void LogAdd(const SyncFile& file, const char* mode) {
  QV_LOG_I("Add SyncTask(path = (%s), sync_mask = %s, sync_mode = %s", LogPath(file),
           SyncMaskLogName(file.mask()), mode);
}

void LogAddRename(const SyncFile* from, const SyncFile* to, const char* mode) {
  QV_LOG_I("Add SyncTaskRename(path_from = (%s), path_to = (%s), sync_mode = %s",
           from != nullptr ? LogPath(*from) : "", to != nullptr ? LogPath(*to) : "", mode);
}

int64_t SumSourceLengths(const SyncFileTask::Queue& queue) {
  int64_t sum = 0;
  for (const auto& file : queue) {
    if (file != nullptr && file->remote_file_stat() != nullptr) {
      sum += file->remote_file_stat()->length;
    }
  }
  return sum;
}

bool PermAllowsRead(int32_t perm) {
  return perm == TableSync::PERM_RDONLY || perm == TableSync::PERM_RDWR;
}
// A row no sync has touched since a scan recorded it in a new tree (the folder added again, or
// this device under a new identity): only its own tree's slot is set. The other row does not know
// that tree's version yet, and holds a file (or the deletion of one) of the same size and SHA-1.
// Such a row is the old file found again, not an edit made concurrently: what the other side
// holds is at least as new, its deletion or later edit still applies, and no conflict copy is
// made of a file equal on both sides.
bool NewInTree(const FileStat& fresh, int fresh_slot, const FileStat& known) {
  if (fresh_slot < 0 || fresh.type != OS_FILE_TYPE_FILE ||
      fresh.status != TableFile::STATUS_NORMAL || known.type != OS_FILE_TYPE_FILE ||
      known.vclock.at(fresh_slot) != 0) {
    return false;
  }
  for (int i = 0; i < fresh.vclock.size(); ++i) {
    if (i != fresh_slot && fresh.vclock.at(i) != 0) return false;
  }
  return true;
}

bool FoundAgain(const FileStat& fresh, int fresh_slot, const FileStat& known) {
  return NewInTree(fresh, fresh_slot, known) && !fresh.sha1.empty() && fresh.sha1 == known.sha1 &&
         fresh.length == known.length;
}

bool PermAllowsWrite(int32_t perm) {
  return perm == TableSync::PERM_WRONLY || perm == TableSync::PERM_RDWR;
}

}  // namespace

// Unpaired deletions go to pull-removal, unpaired insertions to pull-data, pairs become one
// SyncFileRename.
class SyncFileTask::PullRenameHandler : public RenameHandler {
 public:
  explicit PullRenameHandler(SyncFileTask* task) : task_(task) {}
  void HandleRename(std::unique_ptr<SyncFile> from, std::unique_ptr<SyncFile> to) override {
    LogAddRename(from.get(), to.get(), kModePull);
    auto rename = std::make_unique<SyncFileRename>(std::move(from), std::move(to));
    rename->set_local_tree_root(task_->local_tree_root_);
    task_->pull_renames_.push_back(std::move(rename));
  }
  void HandleRenameFrom(std::unique_ptr<SyncFile> from) override {
    task_->pull_removal_.push_back(std::move(from));
  }
  void HandleRenameTo(std::unique_ptr<SyncFile> to) override {
    task_->pull_data_.push_back(std::move(to));
  }

 private:
  SyncFileTask* task_;
};

// Only rows travel for a pushed rename: the peer moves its own file.
class SyncFileTask::PushRenameHandler : public RenameHandler {
 public:
  explicit PushRenameHandler(SyncFileTask* task) : task_(task) {}
  void HandleRename(std::unique_ptr<SyncFile> from, std::unique_ptr<SyncFile> to) override {
    LogAddRename(from.get(), to.get(), kModePush);
    task_->push_meta_.push_back(std::move(from));
    task_->push_meta_.push_back(std::move(to));
  }
  void HandleRenameFrom(std::unique_ptr<SyncFile> from) override {
    LogAdd(*from, kModePush);
    task_->push_meta_.push_back(std::move(from));
  }
  void HandleRenameTo(std::unique_ptr<SyncFile> to) override {
    LogAdd(*to, kModePush);
    task_->push_data_.push_back(std::move(to));
  }

 private:
  SyncFileTask* task_;
};

SyncFileTask::SyncFileTask(const Tree* local_tree, const Tree* remote_tree, const Sync* sync)
    : local_tree_(local_tree),
      remote_tree_(remote_tree),
      sync_(sync),
      authority_(TableFile::GenAuthority(local_tree->uuid())),
      uri_(TableFile::GenUri(local_tree->uuid())),
      local_tree_root_(local_tree->root().empty() ? "/" : local_tree->root()),
      consistent_handler_(local_tree, remote_tree, sync) {
  // A device of another account reaches the sync only as its share row allows. No share row
  // (a device of this account) leaves the sync's own permission in charge.
  if (remote_tree_->device_id() != TableDevice::LOCAL_DEVICE_ID) {
    share_perm_ = GetContentResolver()->QueryInt32(
        TableShareSync::URI, TableShareSync::COLUMN_SYNC_PERM, -1, "%s = %d AND %s = %d",
        TableShareSync::COLUMN_DEVICE_ID, remote_tree_->device_id(), TableShareSync::COLUMN_SYNC_ID,
        sync_->id());
  }
}

SyncFileTask::~SyncFileTask() = default;

MountGuard& SyncFileTask::mounts() {
  if (mounts_ == nullptr) {
    mounts_ =
        std::make_unique<MountGuard>(local_tree_->id(), local_tree_->uuid(), local_tree_root_);
  }
  return *mounts_;
}

bool SyncFileTask::HasDecisions() const {
  auto holds = [](const auto& queue) {
    for (const auto& decision : queue) {
      if (decision != nullptr) return true;
    }
    return false;
  };
  return held_for_disk_ > 0 || holds(pull_meta_) || holds(pull_removal_) || holds(pull_data_) ||
         holds(pull_renames_) || holds(push_candidates_) || holds(push_data_) || holds(push_meta_);
}

void SyncFileTask::set_remote_device_ip(const std::string& ip) {
  if (remote_device_ == nullptr) return;
  route_uri_ = TcpEndpoint(ip, remote_device_->route_port());
  data_uri_ = TcpEndpoint(ip, remote_device_->data_port());
}

bool SyncFileTask::SharePermitsPull() const {
  return share_perm_ == -1 || PermAllowsWrite(share_perm_);
}

bool SyncFileTask::SharePermitsPush() const {
  return share_perm_ == -1 || PermAllowsRead(share_perm_);
}

bool SyncFileTask::Add(FileStat* local, FileStat* remote) {
  bool pull;
  int mask = 0;
  SyncFile::Keeper keeper = SyncFile::KEEPER_BY_UUID;
  if (local != nullptr && remote != nullptr) {
    switch (local->vclock.Compare(remote->vclock)) {
      case VectorClock::EQUAL:
        QV_LOG_I("Vclock equal.");
        if (local->type == OS_FILE_TYPE_FILE) {
          ++num_file_consistent_;
          num_byte_consistent_ += local->length;
        }
        return false;
      case VectorClock::LESS:
        pull = true;
        mask = SYNC_FILE_UPDATE;
        break;
      case VectorClock::GREATER:
        pull = false;
        mask = SYNC_FILE_UPDATE;
        break;
      default:
        if (FoundAgain(*local, 0, *remote)) {
          // Takes the remote's version: its equal content, or its deletion.
          pull = true;
          mask = SYNC_FILE_UPDATE;
          break;
        }
        if (FoundAgain(*remote, RemoteSlot(), *local)) {
          // The other side takes this version when it walks the pair; nothing goes there.
          QV_LOG_I("File(%s) found again in Tree(%s): it takes this version", local->path.c_str(),
                   remote_tree_->uuid().c_str());
          if (local->status == TableFile::STATUS_NORMAL) {
            ++num_file_consistent_;
            num_byte_consistent_ += local->length;
          }
          return false;
        }
        // Both devices of a pair take a conflict as a pull; its class settles what each keeps.
        // Content a new tree found that differs from the other side's may be older than it (a
        // folder added again with files edited elsewhere since): the side with a history keeps
        // the path, and the found content is kept beside it, on both devices alike.
        pull = true;
        mask = SYNC_FILE_CONFLICT;
        if (local->status == TableFile::STATUS_NORMAL &&
            remote->status == TableFile::STATUS_NORMAL) {
          if (NewInTree(*local, 0, *remote) && !NewInTree(*remote, RemoteSlot(), *local)) {
            keeper = SyncFile::KEEPER_REMOTE;
          } else if (NewInTree(*remote, RemoteSlot(), *local) && !NewInTree(*local, 0, *remote)) {
            keeper = SyncFile::KEEPER_LOCAL;
          }
        }
        break;
    }
  } else if (remote != nullptr) {
    pull = true;
  } else if (local != nullptr) {
    pull = false;
  } else {
    return false;
  }

  if (pull && (sync_->permission() == TableSync::PERM_WRONLY || !SharePermitsPull())) return false;
  if (!pull && (sync_->permission() == TableSync::PERM_RDONLY || !SharePermitsPush())) {
    return false;
  }
  // Nothing lands in a folder whose disk is not mounted: on the parent's disk it would stand in
  // the disk's place. It waits, and comes once the disk is back.
  if (pull) {
    const std::string& path = local != nullptr ? local->path : remote->path;
    if (const std::string* folder = mounts().Away(path)) {
      QV_LOG_I("File(%s) waits: folder %s waits for its disk", path.c_str(), folder->c_str());
      ++held_for_disk_;
      ++dropped_;
      KeepCause(mounts().CauseOf(*folder));
      return false;
    }
  }

  FileStat* destination = pull ? local : remote;
  FileStat* source = pull ? remote : local;
  SyncFile::SetSyncFileMask(destination, source, &mask);
  int tree_type = pull ? local_tree_->type() : remote_tree_->type();

  if (SyncFile::IsBackupSrcRemove(destination, source, mask, tree_type)) {
    if (tree_type == TableTree::BACKUP_DST) {
      if (destination != nullptr && (mask & SYNC_FILE_DST_NORMAL) != 0 && local != nullptr &&
          local->type == OS_FILE_TYPE_FILE) {
        ++num_file_consistent_;
        num_byte_consistent_ += destination->length;
      }
    } else if ((mask & SYNC_FILE_SRC_NORMAL) != 0 && remote != nullptr &&
               remote->type == OS_FILE_TYPE_FILE) {
      ++num_file_consistent_;
      num_byte_consistent_ += source->length;
    }
    return false;
  }
  if (SyncFile::IsBackupDstInsert(destination, source, mask, tree_type)) return false;

  bool source_normal_file =
      (mask & (SYNC_FILE_SRC_NORMAL | SYNC_FILE_SRC_DIR)) == SYNC_FILE_SRC_NORMAL;
  bool destination_normal_file =
      (mask & (SYNC_FILE_DST_NORMAL | SYNC_FILE_DST_DIR)) == SYNC_FILE_DST_NORMAL;
  if (source_normal_file && (!destination_normal_file || destination->sha1 != source->sha1)) {
    mask |= SYNC_FILE_DATA;
  } else {
    mask &= ~SYNC_FILE_DATA;
  }

  std::unique_ptr<SyncFile> file =
      SyncFile::Create(local_tree_->uuid(), remote_tree_->uuid(), mask, keeper);
  if (file == nullptr) return false;  // a mask without a class: logged, no decision
  file->set_local_file_stat(destination);
  file->set_remote_file_stat(source);
  if (!pull) {
    push_candidates_.push_back(std::move(file));
    return true;
  }
  file->set_local_tree_root(local_tree_root_);
  file->set_uri(&uri_);
  if (pull_rename_manager_.AddSyncFile(&file)) return true;
  const SyncFile& queued = *file;
  if ((mask & SYNC_FILE_DATA) != 0) {
    pull_data_.push_back(std::move(file));
  } else if ((mask & SYNC_FILE_SRC_NORMAL) != 0) {
    pull_meta_.push_back(std::move(file));
  } else {
    pull_removal_.push_back(std::move(file));
  }
  LogAdd(queued, kModePull);
  return true;
}

int SyncFileTask::RemoteSlot() const {
  if (uuids_ == nullptr) return -1;
  for (size_t i = 1; i < uuids_->size(); ++i) {
    if ((*uuids_)[i] == remote_tree_->uuid()) return static_cast<int>(i);
  }
  return -1;
}

void SyncFileTask::HandlePullRename() {
  PullRenameHandler handler(this);
  pull_rename_manager_.HandleRename(&handler);
}

void SyncFileTask::HandlePushRename() {
  PushRenameHandler handler(this);
  push_rename_manager_.HandleRename(&handler);
}

bool SyncFileTask::AddPushTask(std::unique_ptr<SyncFile>* file) {
  if (file == nullptr || *file == nullptr) return false;
  if (push_rename_manager_.AddSyncFile(file)) return true;
  if (((*file)->mask() & SYNC_FILE_DATA) != 0) {
    push_data_.push_back(std::move(*file));
  } else {
    push_meta_.push_back(std::move(*file));
  }
  return true;
}

void SyncFileTask::FilterPushTasks() {
  if (remote_device_ == nullptr) {
    for (auto& file : push_candidates_) AddPushTask(&file);
  } else {
    FilterWithPeer();
  }
  push_candidates_.clear();
}

void SyncFileTask::FilterWithPeer() {
  // Requests of at most kFilterPushMaxStats offered stats each (empty slots are not offered).
  size_t begin = 0;
  while (begin < push_candidates_.size()) {
    size_t end = begin;
    int offered = 0;
    while (end < push_candidates_.size() && offered < kFilterPushMaxStats) {
      if (push_candidates_[end] != nullptr) ++offered;
      ++end;
    }
    std::span<std::unique_ptr<SyncFile>> chunk(push_candidates_.data() + begin, end - begin);
    begin = end;
    if (offered == 0) continue;

    FilterPushSyncMetaResponse response;
    err_t rc = FilterPushMeta(chunk, &response);
    if (rc == ERR_PERMISSION_DENY) return;  // the peer takes no pushes: nothing to send
    if (rc != ERR_OK) {
      result_ = rc;
      QV_LOG_E("FilterPushMeta fail : %s", quorvel_strerror(rc));
      return;
    }
    // The answer lists wanted stats in offer order. Only offered candidates are taken: a stat that
    // matches none of the remaining ones (unknown, out of order or repeated) ends the walk.
    size_t next = 0;
    for (const MsgStat& wanted : response.msg().stats()) {
      while (next < chunk.size() &&
             (chunk[next] == nullptr || chunk[next]->remote_file_stat() == nullptr ||
              chunk[next]->remote_file_stat()->path != wanted.path())) {
        ++next;
      }
      if (next == chunk.size()) break;
      AddPushTask(&chunk[next]);
      ++next;
    }
  }
}

err_t SyncFileTask::FilterPushMeta(std::span<const std::unique_ptr<SyncFile>> candidates,
                                   FilterPushSyncMetaResponse* response) {
  FilterPushSyncMetaRequest request;
  request.mutable_msg()->set_local_tree_uuid(remote_tree_->uuid());
  for (const auto& file : candidates) {
    if (file == nullptr || file->remote_file_stat() == nullptr) continue;
    file->remote_file_stat()->ToMsgStat(request.mutable_msg()->add_stats());
  }
  ZmqSocket socket(GetGlobalContext(), ZMQ_REQ, 0);
  err_t rc = socket.SetMaxMsgSize(kPeerMaxMsgSize);
  if (rc == ERR_OK) rc = socket.Connect(route_uri_);
  if (rc == ERR_OK) rc = request.SendTo(socket);
  if (rc == ERR_OK)
    rc = response->RecvFrom(socket, EL_NONE, PeerAnswerWaitMs(kFilterPushTimeoutMs), nullptr);
  if (rc == ERR_TIMEOUT) {
    QV_LOG_E("Recv response from (%s) timeout", route_uri_.c_str());
  } else if (rc != ERR_OK && rc != ERR_PERMISSION_DENY) {
    QV_LOG_E("Recv response from (%s) fail : %s", route_uri_.c_str(), quorvel_strerror(rc));
  }
  return rc;
}

int64_t SyncFileTask::num_byte_to_upload() const { return SumSourceLengths(push_data_); }

int64_t SyncFileTask::num_byte_to_download() const { return SumSourceLengths(pull_data_); }

int32_t SyncFileTask::NumPullDecisions() const {
  auto count = [](const auto& queue) {
    int32_t n = 0;
    for (const auto& decision : queue) n += decision != nullptr ? 1 : 0;
    return n;
  };
  return count(pull_meta_) + count(pull_removal_) + count(pull_data_) + count(pull_renames_) +
         held_for_disk_;
}

}  // namespace qv
