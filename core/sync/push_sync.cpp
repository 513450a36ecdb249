#include "core/sync/push_sync.h"

#include <string.h>

#include <algorithm>
#include <utility>

#include "core/foundation/abort.h"
#include "core/foundation/event_notifier.h"
#include "core/foundation/inner_request.h"
#include "core/foundation/log.h"
#include "core/foundation/mutex.h"
#include "core/foundation/sha1.h"
#include "core/store/content_provider.h"
#include "core/store/content_resolver.h"
#include "core/store/content_values.h"
#include "core/store/cursor.h"
#include "core/store/operation_list.h"
#include "core/store/remote_meta_store.h"
#include "core/store/selection.h"
#include "core/store/sync.h"
#include "core/store/sync_list.h"
#include "core/store/table_device.h"
#include "core/store/table_file.h"
#include "core/store/table_share_sync.h"
#include "core/store/table_sync.h"
#include "core/store/table_tree.h"
#include "core/store/tree.h"
#include "core/sync/push_sync_meta.h"
#include "core/sync/sync_file.h"
#include "core/sync/sync_file_rename.h"
#include "core/sync/tree_change_observer.h"
#include "core/syncbase/path_rules.h"
#include "core/syncbase/vector_clock.h"

namespace qv {

namespace {

void LogAdd(const SyncFile& file) {
  const FileStat* source = file.remote_file_stat();
  QV_LOG_I("Add SyncTask(path = (%s), sync_mask = %s)",
           source != nullptr ? source->path.c_str() : "", SyncMaskLogName(file.mask()));
}

const char* SourcePath(const SyncFile* file) {
  return file != nullptr && file->remote_file_stat() != nullptr
             ? file->remote_file_stat()->path.c_str()
             : "";
}

bool PermMayWrite(int32_t perm) {
  return perm == TableSync::PERM_WRONLY || perm == TableSync::PERM_RDWR;
}

}  // namespace

void PushSyncRenameHandler::HandleRename(std::unique_ptr<SyncFile> from,
                                         std::unique_ptr<SyncFile> to) {
  QV_LOG_I("Add SyncTaskRename(path_from = (%s), path_to = (%s)", SourcePath(from.get()),
           SourcePath(to.get()));
  auto rename = std::make_unique<SyncFileRename>(std::move(from), std::move(to));
  rename->set_local_tree_root(push_->local_root_);
  push_->rename_tasks_.push_back(std::move(rename));
}

void PushSyncRenameHandler::HandleRenameFrom(std::unique_ptr<SyncFile> from) {
  LogAdd(*from);
  push_->removal_tasks_.push_back(std::move(from));
}

void PushSyncRenameHandler::HandleRenameTo(std::unique_ptr<SyncFile> to) {
  LogAdd(*to);
  push_->data_tasks_.push_back(std::move(to));
}

PushSync::PushSync(const std::string& tmp_root)
    : tmp_root_(tmp_root), list_(std::make_unique<OperationList>()) {}

// The decisions point to the rows: they go first.
PushSync::~PushSync() {
  list_.reset();
  removal_tasks_.clear();
  meta_tasks_.clear();
  data_tasks_.clear();
  rename_tasks_.clear();
}

err_t PushSync::Run() {
  const std::string meta_path = tmp_root_ + "/" + SYNC_FILE_TASKS_META_FILE;
  if (err_t rc = ReadPushSyncMetaFile(meta_path, &meta_); rc != ERR_OK) return rc;

  {
    Selection selection("%s = ? AND %s = %d AND %s = %d", TableTree::COLUMN_UUID,
                        TableTree::COLUMN_DEVICE_ID, TableDevice::LOCAL_DEVICE_ID,
                        TableTree::COLUMN_STATUS, TableTree::STATUS_NORMAL);
    selection.Put(meta_.local_tree_uuid());
    local_tree_ = Tree::GetBy(selection);
  }
  if (local_tree_ == nullptr) {
    QV_LOG_E("Tree(%s) does not exist", meta_.local_tree_uuid().c_str());
    return ERR_TREE_NOENT;
  }
  local_root_ = local_tree_->root();
  {
    Selection selection("%s = ? AND %s = %d", TableTree::COLUMN_UUID, TableTree::COLUMN_STATUS,
                        TableTree::STATUS_NORMAL);
    selection.Put(meta_.remote_tree_uuid());
    remote_tree_ = Tree::GetBy(selection);
  }
  if (remote_tree_ == nullptr) {
    QV_LOG_E("Tree(%s) does not exist", meta_.remote_tree_uuid().c_str());
    return ERR_TREE_NOENT;
  }
  if (local_tree_->sync_id() != remote_tree_->sync_id()) {
    QV_LOG_E("Tree(%s) and Tree(%s) has different sync->id()", local_tree_->uuid().c_str(),
             remote_tree_->uuid().c_str());
    return ERR_SYNCDIR_MISMATCH;
  }
  const int sync_id = local_tree_->sync_id();
  sync_ = Sync::GetByIdWhereStatusNormal(sync_id);
  if (sync_ == nullptr || sync_->permission() == TableSync::PERM_WRONLY ||
      sync_->permission() == TableSync::PERM_CREATOR_DELETE ||
      sync_->permission() == TableSync::PERM_TOKEN_DIFF ||
      sync_->permission() == TableSync::PERM_DISCONNECT) {
    QV_LOG_E("Noent Sync(%d)", sync_id);
    return ERR_SYNC_NOENT;
  }
  // A device of another account writes into a shared sync only as its share allows.
  if (remote_tree_->device_id() != TableDevice::LOCAL_DEVICE_ID) {
    int32_t share_perm = GetContentResolver()->QueryInt32(
        TableShareSync::URI, TableShareSync::COLUMN_SYNC_PERM, -1, "%s = %d AND %s = %d",
        TableShareSync::COLUMN_DEVICE_ID, remote_tree_->device_id(), TableShareSync::COLUMN_SYNC_ID,
        sync_id);
    if (share_perm != -1 && !PermMayWrite(share_perm)) {
      QV_LOG_E("Push from Device(%d) refused : share permission(%d)", remote_tree_->device_id(),
               share_perm);
      return ERR_PERMISSION_DENY;
    }
  }

  consistent_handler_ = std::make_unique<LocalFileConsistentHandler>(
      local_tree_.get(), remote_tree_.get(), sync_.get());
  if (err_t rc = RunIntern(); rc != ERR_OK) error_ = rc;
  if (error_ == ERR_OK) UpdateLastSync(sync_id);
  // A conflict leaves this tree newer than the pusher's, and a decision not applied leaves the
  // two apart: the pusher learns the result only from a sync back. It is asked for now and runs
  // once the receiving connection releases the pair (TreeMutex).
  if (conflicts_ > 0 || refused_ > 0 || error_ != ERR_OK) {
    QV_LOG_I("Push from Tree(%s): %d conflicts, %d decisions not applied: sync back",
             remote_tree_->uuid().c_str(), conflicts_, refused_);
    sync_back_ = true;
    IssueSync(local_tree_->id(), remote_tree_->id());
  }
  return error_;
}

err_t PushSync::RunIntern() {
  if (err_t rc = TransferRemoteFileStats(); rc != ERR_OK) return rc;
  HandleRemoteChanges();
  return error_;
}

err_t PushSync::TransferRemoteFileStats() {
  const int sync_id = sync_->id();
  PushSlotMap map;
  {
    // The slots of placeholders follow the rows already there: nobody may append between the read
    // and the inserts (received metadata pages of the same sync take the same lock).
    MutexAuto lock(SyncLayoutLock(sync_id));
    const std::vector<std::string> known = SyncTreeLayout(sync_id, local_tree_->uuid());
    if (err_t rc = MapPushSlots(meta_.remote_meta(), known, &map); rc != ERR_OK) return rc;
    if (!InsertPlaceholderTrees(sync_id, map.added)) return ERR_GENERAL;
  }
  int refused = ConvertPushedRows(meta_.remote_meta(), map, &remote_stats_);
  // The parsed rows are as large again as the converted ones; nothing reads them after this.
  google::protobuf::RepeatedPtrField<MsgStat>().Swap(meta_.mutable_remote_meta()->mutable_stats());
  if (refused > 0) {
    QV_LOG_W("Skip %d refused rows of pushed Tree(%s)", refused, remote_tree_->uuid().c_str());
  }
  return ERR_OK;
}

std::unique_ptr<FileStat> PushSync::ReadLocalRow(const std::string& path) {
  Selection selection("%s = ?", TableFile::COLUMN_PATH);
  selection.Put(path);
  std::unique_ptr<ICursor2> cursor = GetContentResolver()->sQuery(
      uri_, FileStat::file_projs_with_remote_vclock, FileStat::file_projs_with_remote_vclock_len,
      &selection, nullptr);
  if (cursor == nullptr || !cursor->MoveToNext()) return nullptr;
  return std::make_unique<FileStat>(cursor.get(), true);
}

bool PushSync::AddSyncFile(FileStat* local, FileStat* remote) {
  int mask = 0;
  SyncFile::SetSyncFileMask(local, remote, &mask);
  if (SyncFile::IsBackupNotSync(local, remote, mask, local_tree_->type())) return false;
  if (local != nullptr) {
    switch (local->vclock.Compare(remote->vclock)) {
      case VectorClock::CONCURRENT:
        mask |= SYNC_FILE_CONFLICT;
        break;
      case VectorClock::LESS:
        mask |= SYNC_FILE_UPDATE;
        break;
      default:
        QV_LOG_I("Vclock equal or local Greater.");
        return false;
    }
  }
  const bool source_normal_file =
      (mask & (SYNC_FILE_SRC_NORMAL | SYNC_FILE_SRC_DIR)) == SYNC_FILE_SRC_NORMAL;
  const bool destination_normal_file =
      (mask & (SYNC_FILE_DST_NORMAL | SYNC_FILE_DST_DIR)) == SYNC_FILE_DST_NORMAL;
  if (source_normal_file && !(destination_normal_file && local->sha1 == remote->sha1)) {
    mask |= SYNC_FILE_DATA;
  } else {
    mask &= ~SYNC_FILE_DATA;
  }

  std::unique_ptr<SyncFile> file =
      SyncFile::Create(meta_.local_tree_uuid(), meta_.remote_tree_uuid(), mask);
  if (file == nullptr) return false;  // no class for the mask: logged, the path is left
  if ((mask & SYNC_FILE_CONFLICT) != 0) ++conflicts_;
  file->set_local_tree_root(local_root_);
  file->set_local_file_stat(local);
  file->set_remote_file_stat(remote);
  file->set_uri(&uri_);
  if (rename_manager_.AddSyncFile(&file)) return true;

  LogAdd(*file);
  if ((mask & SYNC_FILE_DATA) != 0) {
    data_tasks_.push_back(std::move(file));
  } else if ((mask & SYNC_FILE_SRC_NORMAL) != 0) {
    meta_tasks_.push_back(std::move(file));
  } else {
    removal_tasks_.push_back(std::move(file));
  }
  return true;
}

void PushSync::HandleRemoteChanges() {
  uri_ = TableFile::GenUri(meta_.local_tree_uuid());
  authority_ = TableFile::GenAuthority(meta_.local_tree_uuid());

  for (auto& remote : remote_stats_) {
    if (!SyncList::NeedSync(local_tree_->id(), remote->path.c_str())) continue;
    std::unique_ptr<FileStat> local = ReadLocalRow(remote->path);
    if (AddSyncFile(local.get(), remote.get()) && local != nullptr) {
      local_stats_.push_back(std::move(local));
    }
  }
  PushSyncRenameHandler handler(this);
  rename_manager_.HandleRename(&handler);

  // Everything inside a folder goes before the folder, and the removals go after the renames,
  // which may be what empties a removed folder.
  std::stable_sort(removal_tasks_.begin(), removal_tasks_.end(),
                   [](const std::unique_ptr<SyncFile>& a, const std::unique_ptr<SyncFile>& b) {
                     return strcmp(SourcePath(a.get()), SourcePath(b.get())) > 0;
                   });

  ApplyMetaTasks(&meta_tasks_);
  ApplyRenameTasks();
  ApplyMetaTasks(&removal_tasks_);
  ApplyDataTasks();
  GetEventNotifier()->NotifyDownloadFileNumber(content_rows_changed_);
}

bool PushSync::MayContinue() const {
  return !IsAborted() && !AbortHasSyncTreeDelete(local_tree_->id(), remote_tree_->id());
}

int32_t PushSync::CloseBatch(const char* line) {
  if (list_->GetCount() == 0) return 0;
  int32_t applied = GetContentResolver()->ApplyBatch(authority_, *list_);
  if (applied != list_->GetCount()) {
    QV_LOG_E("%s", line);
    error_ = ERR_GENERAL;
  }
  list_->Clear();
  return std::max(applied, 0);
}

namespace {

// Walks tasks in batches: a task more than kPushSyncBatchSpan places after its batch's first, or
// the last task, closes the batch. Stops, dropping the open batch, when may_continue says so.
template <typename Task, typename AddFn, typename MayFn, typename CloseFn>
void WalkBatches(std::vector<Task>& tasks, MayFn may_continue, AddFn add, CloseFn close,
                 OperationList* list) {
  size_t first = 0;
  for (size_t i = 0; i < tasks.size(); ++i) {
    if (!may_continue()) {
      list->Clear();
      return;
    }
    add(&tasks[i]);
    if (i - first > static_cast<size_t>(kPushSyncBatchSpan) || i + 1 == tasks.size()) {
      close();
      first = i + 1;
    }
  }
}

}  // namespace

void PushSync::Refuse(const char* path, const char* why) {
  QV_LOG_I("SyncTask(path = (%s)) not applied: %s", path, why);
  ++refused_;
}

void PushSync::ApplyMetaTasks(Queue* tasks) {
  WalkBatches(
      *tasks, [this] { return MayContinue(); },
      [this](std::unique_ptr<SyncFile>* slot) {
        if (*slot == nullptr) return;
        const std::string path = SourcePath(slot->get());
        if (!consistent_handler_->Handle(slot)) {
          Refuse(path.c_str(), "the local file changed since the last scan");
          return;
        }
        if (*slot == nullptr) {
          Refuse(path.c_str(), "no decision fits the local file");
          return;
        }
        // The received folder holds no content for a decision that needs some.
        if (((*slot)->mask() & SYNC_FILE_DATA) != 0) {
          Refuse(path.c_str(), "its content was not sent");
          return;
        }
        (*slot)->Handle(list_.get(), nullptr);
      },
      [this] { (void)CloseBatch("Some MetaTask fail."); }, list_.get());
}

void PushSync::HandleHalfAlone(std::unique_ptr<SyncFile>* half, OperationList* list) {
  if (*half == nullptr) return;
  if (((*half)->mask() & SYNC_FILE_DATA) != 0) {
    Refuse(SourcePath(half->get()), "its content was not sent");
    return;
  }
  // The deletion half of a pair has no disk step of its own (the insertion half moves the file);
  // alone it must delete, or the file would stay on disk behind a removed row.
  if (dynamic_cast<SyncFileFnFrUpdateRenameFrom*>(half->get()) != nullptr) {
    consistent_handler_->GenNewSyncFile(half, (*half)->mask());
    if (*half == nullptr) return;
  }
  (*half)->Handle(list, nullptr);
}

void PushSync::ApplyRenameTasks() {
  WalkBatches(
      rename_tasks_, [this] { return MayContinue(); },
      [this](std::unique_ptr<SyncFileRename>* slot) {
        if (*slot == nullptr) return;
        if (consistent_handler_->Handle(slot)) {
          (*slot)->Handle(list_.get(), nullptr);
          return;
        }
        HandleHalfAlone(&(*slot)->from(), list_.get());
        HandleHalfAlone(&(*slot)->to(), list_.get());
      },
      [this] { (void)CloseBatch("Some PullMetaTask fail."); }, list_.get());
}

void PushSync::ApplyDataTasks() {
  WalkBatches(
      data_tasks_, [this] { return MayContinue(); },
      [this](std::unique_ptr<SyncFile>* slot) {
        if (*slot == nullptr || (*slot)->remote_file_stat() == nullptr) return;
        const FileStat& source = *(*slot)->remote_file_stat();
        const std::string received = tmp_root_ + source.path;
        std::string sha1;
        if (err_t rc = FileSha1(received, &sha1); rc != ERR_OK) {
          QV_LOG_E("FileSha1(%s) fail : %s", received.c_str(), quorvel_strerror(rc));
          ++refused_;
          return;
        }
        if (sha1 != source.sha1) {
          QV_LOG_E("tmp_file sha1(%s) != remote_file_stat.sha1(%s)", sha1.c_str(),
                   source.sha1.c_str());
          ++refused_;
          return;
        }
        const std::string path = source.path;
        if (!consistent_handler_->Handle(slot)) {
          Refuse(path.c_str(), "the local file changed since the last scan");
          return;
        }
        if (*slot == nullptr) {
          Refuse(path.c_str(), "no decision fits the local file");
          return;
        }
        const bool data = ((*slot)->mask() & SYNC_FILE_DATA) != 0;
        (*slot)->Handle(list_.get(), data ? tmp_root_.c_str() : nullptr);
      },
      [this] { content_rows_changed_ += CloseBatch("Some DataTask fail."); }, list_.get());
}

}  // namespace qv
