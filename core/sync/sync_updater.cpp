#include "core/sync/sync_updater.h"

#include <string.h>

#include <utility>

#include "core/foundation/base/abort.h"
#include "core/foundation/base/log.h"
#include "core/foundation/messaging/inner_request.h"
#include "core/store/content/content_framework.h"
#include "core/store/content/content_resolver.h"
#include "core/store/content/table_file.h"
#include "core/store/content/table_sync.h"
#include "core/store/content/table_tree.h"
#include "core/store/models/sync.h"
#include "core/store/models/sync_list.h"
#include "core/store/models/tree.h"
#include "core/store/models/tree_manager.h"
#include "core/store/sqlite/cursor.h"
#include "core/store/sqlite/selection.h"
#include "core/sync/sync_file_task.h"
#include "core/sync/tree_change_observer.h"

namespace qv {

SyncUpdater::SyncUpdater(int local_tree_id, int remote_tree_id)
    : local_tree_id_(local_tree_id), remote_tree_id_(remote_tree_id) {}

SyncUpdater::~SyncUpdater() = default;

bool SyncUpdater::Initialize() {
  if (local_tree_id_ == remote_tree_id_) {
    QV_LOG_E("local_tree_id(%d) = remote_tree_id", local_tree_id_);
    return false;
  }
  local_tree_ = Tree::GetByIdWhereStatusNormal(local_tree_id_);
  if (local_tree_ == nullptr || !local_tree_->IsLocalTree()) {
    QV_LOG_E("Local Tree(%d) does not exist", local_tree_id_);
    return false;
  }
  local_tree_->FixRootForSync();
  remote_tree_ = Tree::GetByIdWhereStatusNormal(remote_tree_id_);
  if (remote_tree_ == nullptr) {
    QV_LOG_E("Tree(%d) does not exist", remote_tree_id_);
    return false;
  }
  if (local_tree_->sync_id() != remote_tree_->sync_id()) {
    QV_LOG_E("sync_id(%d) of Tree(%d) != sync_id(%d) of Tree(%d)", local_tree_->sync_id(),
             local_tree_id_, remote_tree_->sync_id(), remote_tree_id_);
    return false;
  }
  sync_ = Sync::GetByIdWhereStatusNormal(local_tree_->sync_id());
  if (sync_ == nullptr || sync_->permission() == TableSync::PERM_CREATOR_DELETE ||
      sync_->permission() == TableSync::PERM_TOKEN_DIFF ||
      sync_->permission() == TableSync::PERM_DISCONNECT) {
    QV_LOG_E("Sync(%d) does not exist", local_tree_->sync_id());
    return false;
  }
  return CheckStores();
}

bool SyncUpdater::CheckStores() {
  // Without its table the tree would read as empty, and every file of the other side as one to
  // fetch: nothing is compared until its copy is in place.
  if (TreeAwaitsCopy(local_tree_id_)) return false;
  ITreeManager* manager = GetTreeManager();
  bool damaged = false;
  for (const Tree* tree : {local_tree_.get(), remote_tree_.get()}) {
    std::string path;
    const StoreFault fault =
        GetContentResolver()->GetStoreFault(TableFile::GenAuthority(tree->uuid()), &path);
    TreeStatus known;
    const bool known_damaged = manager->QueryTreeStatus(tree->id(), &known) == ERR_DATABASE_DAMAGED;
    manager->SetTreeStoreFault(tree->id(), fault, path);
    if (fault != STORE_FAULT_DAMAGED) continue;
    damaged = true;
    // Said once per tree; the pair is refused every time.
    if (!known_damaged) {
      QV_LOG_E("Tree(%d) is not synced: its database %s is damaged", tree->id(), path.c_str());
    }
  }
  if (damaged) return false;
  // Files a scan met while the database could not take them are still unrecorded: once it can,
  // a scan records them, and this pair's comparison shows them until then.
  std::string path;
  if (manager->GetFilesNotRecorded(local_tree_id_) > 0 &&
      GetContentResolver()->GetStoreFault(TableFile::GenAuthority(local_tree_->uuid()), &path) ==
          STORE_FAULT_NONE) {
    IssueRefresh(local_tree_id_);
  }
  return true;
}

void SyncUpdater::Update(const Device* remote_device, const std::string& remote_ip) {
  if (sync_ == nullptr) return;  // not initialised
  // The old task goes before the rows its decisions point to.
  sync_file_task_.reset();
  kept_local_.clear();
  kept_remote_.clear();
  index_map_.clear();
  sync_file_task_ =
      std::make_unique<SyncFileTask>(local_tree_.get(), remote_tree_.get(), sync_.get());
  sync_file_task_->set_uuids(&uuids_);
  if (remote_device != nullptr) {
    sync_file_task_->set_remote_device(remote_device);
    sync_file_task_->set_remote_device_ip(remote_ip);
  }
  SetSyncFileTask();
  // A damaged page ends a cursor's rows as the end of the table would: the comparison then took
  // the rows past it for files deleted on one side, and acting on it would delete or fetch them.
  // Nothing of such a pass is kept.
  if (!CheckStores()) {
    sync_file_task_ =
        std::make_unique<SyncFileTask>(local_tree_.get(), remote_tree_.get(), sync_.get());
    sync_file_task_->set_uuids(&uuids_);
    kept_local_.clear();
    kept_remote_.clear();
    last_pass_complete_ = false;
    return;
  }
  sync_file_task_->HandlePullRename();
  sync_file_task_->FilterPushTasks();
  sync_file_task_->HandlePushRename();
  UpdateTreePairStatus();
}

bool SyncUpdater::BuildSlotLayout() {
  uuids_.clear();
  index_map_.clear();
  static const char* const kColumns[] = {TableTree::COLUMN_ID, TableTree::COLUMN_UUID};
  std::vector<std::pair<int32_t, std::string>> rows;
  {
    Selection selection("%s = %d", TableTree::COLUMN_SYNC_ID, local_tree_->sync_id());
    std::unique_ptr<ICursor2> cursor =
        GetContentResolver()->sQuery(TableTree::URI, kColumns, 2, &selection, TableTree::COLUMN_ID);
    while (cursor->MoveToNext()) rows.emplace_back(cursor->GetInt32(0), cursor->GetString(1));
  }
  int local_pos = -1;
  int remote_pos = -1;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].first == local_tree_id_) local_pos = static_cast<int>(i);
    if (rows[i].first == remote_tree_id_) remote_pos = static_cast<int>(i);
  }
  if (local_pos < 0 || remote_pos < 0) {
    QV_LOG_E("Tree(%d) or Tree(%d) is not a tree of Sync(%d)", local_tree_id_, remote_tree_id_,
             local_tree_->sync_id());
    return false;
  }
  uuids_.push_back(local_tree_->uuid());
  for (size_t i = 0; i < rows.size(); ++i) {
    if (static_cast<int>(i) != local_pos) uuids_.push_back(rows[i].second);
  }
  // The local slot of the tree at table position p.
  auto local_slot = [local_pos](int p) { return p == local_pos ? 0 : (p < local_pos ? p + 1 : p); };
  // A stored remote row's slot 0 is the remote tree, its slot j >= 1 the j-th tree of the table
  // without the remote tree.
  index_map_.push_back(local_slot(remote_pos));
  for (size_t i = 0; i < rows.size(); ++i) {
    if (static_cast<int>(i) != remote_pos) index_map_.push_back(local_slot(static_cast<int>(i)));
  }
  return true;
}

bool SyncUpdater::NextLocal() {
  if (local_cursor_ == nullptr || !local_cursor_->MoveToNext()) {
    local_file_stat_.reset();
    return false;
  }
  if (local_file_stat_ == nullptr) local_file_stat_ = std::make_unique<FileStat>();
  *local_file_stat_ = FileStat(local_cursor_.get(), true);
  return true;
}

bool SyncUpdater::NextRemote() {
  if (remote_cursor_ == nullptr || !remote_cursor_->MoveToNext()) {
    remote_file_stat_.reset();
    return false;
  }
  if (remote_file_stat_ == nullptr) remote_file_stat_ = std::make_unique<FileStat>();
  *remote_file_stat_ =
      FileStat(remote_cursor_.get(), true, index_map_, static_cast<int>(uuids_.size()));
  return true;
}

void SyncUpdater::SetSyncFileTask() {
  last_pass_complete_ = false;
  if (!BuildSlotLayout()) return;
  Uri local_uri = TableFile::GenUri(local_tree_->uuid());
  Uri remote_uri = TableFile::GenUri(remote_tree_->uuid());
  // Another device's folder that never held a row here (its fetches answered empty) has no
  // database: it is compared as holding nothing, and no file is made for it.
  const bool remote_has_rows =
      GetContentResolver()->HasDatabase(TableFile::GenAuthority(remote_tree_->uuid()));
  auto open = [remote_has_rows, &remote_uri](const Uri& uri) -> std::unique_ptr<ICursor2> {
    if (&uri == &remote_uri && !remote_has_rows) return nullptr;
    return GetContentResolver()->sQuery(uri, FileStat::file_projs_with_remote_vclock,
                                        FileStat::file_projs_with_remote_vclock_len, nullptr,
                                        TableFile::COLUMN_PATH);
  };
  // Each cursor holds its database's lock; every holder of two takes the lower tree id first.
  if (local_tree_id_ < remote_tree_id_) {
    local_cursor_ = open(local_uri);
    remote_cursor_ = open(remote_uri);
  } else {
    remote_cursor_ = open(remote_uri);
    local_cursor_ = open(local_uri);
  }
  NextLocal();
  NextRemote();
  bool cut_short = false;
  while (local_file_stat_ != nullptr || remote_file_stat_ != nullptr) {
    if (IsAborted() || AbortHasSyncTreeDelete(local_tree_id_, remote_tree_id_)) {
      cut_short = true;
      break;
    }
    if (local_file_stat_ == nullptr) {
      RemoteNewFile();
    } else if (remote_file_stat_ == nullptr) {
      LocalNewFile();
    } else {
      int order = strcmp(remote_file_stat_->path.c_str(), local_file_stat_->path.c_str());
      if (order < 0) {
        RemoteNewFile();
      } else if (order > 0) {
        LocalNewFile();
      } else {
        UpdateFile();
      }
    }
  }
  local_file_stat_.reset();
  remote_file_stat_.reset();
  remote_cursor_.reset();
  local_cursor_.reset();
  last_pass_complete_ = !cut_short;
}

void SyncUpdater::RemoteNewFile() {
  if (SyncList::NeedSync(local_tree_id_, remote_file_stat_->path.c_str()) &&
      sync_file_task_->Add(nullptr, remote_file_stat_.get())) {
    kept_remote_.push_back(std::move(remote_file_stat_));
  }
  NextRemote();
}

void SyncUpdater::LocalNewFile() {
  if (SyncList::NeedSync(local_tree_id_, local_file_stat_->path.c_str()) &&
      sync_file_task_->Add(local_file_stat_.get(), nullptr)) {
    kept_local_.push_back(std::move(local_file_stat_));
  }
  NextLocal();
}

void SyncUpdater::UpdateFile() {
  // Only rows a decision points to are kept, so memory follows the changes, not the tables.
  if (SyncList::NeedSync(local_tree_id_, local_file_stat_->path.c_str()) &&
      sync_file_task_->Add(local_file_stat_.get(), remote_file_stat_.get())) {
    kept_local_.push_back(std::move(local_file_stat_));
    kept_remote_.push_back(std::move(remote_file_stat_));
  }
  NextLocal();
  NextRemote();
}

void SyncUpdater::UpdateTreePairStatus() {
  std::shared_ptr<ITreePairStat> stat =
      GetTreeManager()->GetTreePairStat(local_tree_id_, remote_tree_id_);
  if (stat == nullptr || sync_file_task_ == nullptr) return;
  auto count = [](const SyncFileTask::Queue& queue) {
    int32_t n = 0;
    for (const auto& file : queue) n += file != nullptr ? 1 : 0;
    return n;
  };
  stat->SetStaticFileToUpload(count(sync_file_task_->push_data()));
  stat->SetStaticFileToDownload(count(sync_file_task_->pull_data()));
  stat->SetStaticFileConsistent(sync_file_task_->num_file_consistent());
  stat->SetStaticByteToUpload(sync_file_task_->num_byte_to_upload());
  stat->SetStaticByteToDownload(sync_file_task_->num_byte_to_download());
  stat->SetStaticByteConsistent(sync_file_task_->num_byte_consistent());
}

}  // namespace qv
