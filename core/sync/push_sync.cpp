/*
 * Applies a push received from another tree of the same sync to the local tree, using the metadata
 * and file contents left under a temporary folder. Run checks both trees, the permissions and the
 * local database, then RunIntern maps the pusher's clock slots and decides on every received row
 * before it applies one. Decisions are kept as small records that index the received rows;
 * MakeTask turns them into SyncFile objects a batch at a time, and CloseBatch applies the queued
 * operations. Counters filled along the way tell Run at the end what still waits and whether to
 * sync back.
 */
#include "core/sync/push_sync.h"

#include <string.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "core/foundation/base/abort.h"
#include "core/foundation/base/event_notifier.h"
#include "core/foundation/base/log.h"
#include "core/foundation/base/mutex.h"
#include "core/foundation/messaging/inner_request.h"
#include "core/foundation/os/sha1.h"
#include "core/store/content/content_framework.h"
#include "core/store/content/content_provider.h"
#include "core/store/content/content_resolver.h"
#include "core/store/content/table_device.h"
#include "core/store/content/table_file.h"
#include "core/store/content/table_share_sync.h"
#include "core/store/content/table_sync.h"
#include "core/store/content/table_tree.h"
#include "core/store/models/sync.h"
#include "core/store/models/sync_list.h"
#include "core/store/models/tree.h"
#include "core/store/peers/remote_meta_store.h"
#include "core/store/sqlite/content_values.h"
#include "core/store/sqlite/cursor.h"
#include "core/store/sqlite/operation_list.h"
#include "core/store/sqlite/selection.h"
#include "core/sync/push_sync_meta.h"
#include "core/sync/sync_file.h"
#include "core/sync/sync_file_rename.h"
#include "core/sync/tree_change_observer.h"
#include "core/sync/tree_folder.h"
#include "core/sync/tree_mounts.h"
#include "core/sync/unscanned_change_log.h"
#include "core/syncbase/path_rules.h"
#include "core/syncbase/vector_clock.h"

namespace qv {

namespace {

// The pointer leads into the received row that the file borrows, so it must not outlive that row.
// Callers that need the path after the consistency handler has run copy it into a std::string
// first.
const char* SourcePath(const SyncFile* file) {
  return file != nullptr && file->remote_file_stat() != nullptr
             ? file->remote_file_stat()->path.c_str()
             : "";
}

bool PermMayWrite(int32_t perm) {
  return perm == TableSync::PERM_WRONLY || perm == TableSync::PERM_RDWR;
}

}  // namespace

PushSync::PushSync(const std::string& tmp_root)
    : tmp_root_(tmp_root), list_(std::make_unique<OperationList>()) {}

// The operations point to the batch's objects, which point to the rows: they go first.
PushSync::~PushSync() {
  list_.reset();
  ReleaseBatch();
}

err_t PushSync::Run() {
  const std::string meta_path = tmp_root_ + "/" + SYNC_FILE_TASKS_META_FILE;
  if (err_t rc = ReadPushSyncMetaRows(meta_path, &meta_); rc != ERR_OK) return rc;

  {
    // The local tree must belong to this device, while the remote tree below is looked up by uuid
    // and status alone. Both trees may therefore sit on this device, which is why the share check
    // further down tests the remote tree's device first.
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
  // This is the local side's own permission, so PERM_WRONLY shuts a push out here, whereas
  // PermMayWrite below accepts it: there the permission is the pusher's, and write-only still lets
  // the pusher write.
  if (sync_ == nullptr || sync_->permission() == TableSync::PERM_WRONLY ||
      sync_->permission() == TableSync::PERM_CREATOR_DELETE ||
      sync_->permission() == TableSync::PERM_TOKEN_DIFF ||
      sync_->permission() == TableSync::PERM_DISCONNECT) {
    QV_LOG_E("Noent Sync(%d)", sync_id);
    return ERR_SYNC_NOENT;
  }
  // A device of another account writes into a shared sync only as its share allows.
  if (remote_tree_->device_id() != TableDevice::LOCAL_DEVICE_ID) {
    // -1 is the default handed to the query for when no share row gives a value. It skips the
    // check, so a device without a share row is not held back here.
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

  if (TreeAwaitsCopy(local_tree_->id())) return ERR_TREE_AWAITING_COPY;
  if (LocalStoreDamaged()) return ERR_DATABASE_DAMAGED;
  if (err_t rc = CheckTreeFolder(local_tree_->id(), local_tree_->uuid(), local_root_);
      rc != ERR_OK) {
    return rc;
  }
  consistent_handler_ = std::make_unique<LocalFileConsistentHandler>(
      local_tree_.get(), remote_tree_.get(), sync_.get());
  judge_ = std::make_unique<LandingJudge>(local_root_);
  mounts_ = std::make_unique<MountGuard>(local_tree_->id(), local_tree_->uuid(), local_root_);
  // TransferRemoteFileStats hands its failure back without setting error_, so it is stored here
  // for the steps below. They run after a failure too, because earlier batches may already have
  // changed the tree.
  if (err_t rc = RunIntern(); rc != ERR_OK) error_ = rc;
  ScanIfWrittenWhileUnwritable(local_tree_->id(), applied_, "push");
  // Refused decisions do not set error_, so a push that leaves some files waiting still counts as
  // a finished sync here.
  if (error_ == ERR_OK) UpdateLastSync(sync_id);
  // What could not be applied waits, and counts as files to download until a sync lands it.
  if (const int32_t waiting = refused_ + not_applied_; waiting > 0) {
    AddWaitCauses(local_tree_->id(), remote_tree_->id(), wait_causes_, waiting - with_cause_);
    // Each unscanned refusal is also counted in refused_, so the last argument says whether
    // anything else waits. With 5 waiting and 5 unscanned it is false; with 5 waiting and 3
    // unscanned it is true.
    NoteFilesWaiting(local_tree_->id(), remote_tree_->id(), waiting, 0, waiting > unscanned_);
  }
  // A conflict leaves this tree newer than the pusher's, and a decision not applied leaves the
  // two apart: the pusher learns the result only from a sync back. It is asked for now and runs
  // once the receiving connection releases the pair (TreeMutex).
  if (conflicts_ > 0 || refused_ > 0 || error_ != ERR_OK) {
    QV_LOG_I("Push from Tree(%s): %d conflicts, %d decisions not applied: sync back",
             remote_tree_->uuid().c_str(), conflicts_, refused_ + not_applied_);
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

// Prepares map_, which FileStat::FromPeer needs to translate a received row, so it must succeed
// before HandleRemoteChanges or MakeTask runs. Trees the pusher knows and this layout lacks come
// back in map_.added and get placeholder rows.
err_t PushSync::TransferRemoteFileStats() {
  const int sync_id = sync_->id();
  // The slots of placeholders follow the rows already there: nobody may append between the read
  // and the inserts (received metadata pages of the same sync take the same lock).
  MutexAuto lock(SyncLayoutLock(sync_id));
  const std::vector<std::string> known = SyncTreeLayout(sync_id, local_tree_->uuid());
  if (err_t rc = MapPushSlots(meta_.remote_meta(), known, &map_); rc != ERR_OK) return rc;
  if (!InsertPlaceholderTrees(sync_id, map_.added)) return ERR_GENERAL;
  return ERR_OK;
}

// Null stands both for a path with no row and for a query that failed. The two cannot be told
// apart here, so HandleRemoteChanges checks the database for damage after its reads and before it
// acts on the decisions. uri_ must be set before the call.
std::unique_ptr<FileStat> PushSync::ReadLocalRow(const std::string& path) {
  Selection selection("%s = ?", TableFile::COLUMN_PATH);
  selection.Put(path);
  std::unique_ptr<ICursor2> cursor = GetContentResolver()->sQuery(
      uri_, FileStat::file_projs_with_remote_vclock, FileStat::file_projs_with_remote_vclock_len,
      &selection, nullptr);
  if (cursor == nullptr || !cursor->MoveToNext()) return nullptr;
  return std::make_unique<FileStat>(cursor.get(), true);
}

// Turns one received row into at most one decision and files it in the task list that will apply
// it. On true a present local row has moved into local_stats_; on false nothing was recorded and
// the caller still owns it.
bool PushSync::AddSyncFile(int32_t row, std::unique_ptr<FileStat>* local, const FileStat& remote) {
  // The raw pointer stays usable after *local is moved into local_stats_: the owner changes, the
  // object stays where it is. The key for a deletion candidate is read through it after that move.
  FileStat* const dst = local->get();
  int mask = 0;
  SyncFile::SetSyncFileMask(dst, &remote, &mask);
  if (SyncFile::IsBackupNotSync(dst, &remote, mask, local_tree_->type())) return false;
  if (dst != nullptr) {
    // The local clock is compared with the received one. Local (1,2) against (1,3) is LESS and
    // gives an update; local (2,1) against (1,2) is CONCURRENT and gives a conflict; equal or
    // greater means the push brings nothing new.
    switch (dst->vclock.Compare(remote.vclock)) {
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
  // Both bits are masked and compared so that a DIR bit beside NORMAL does not pass for a regular
  // file. Folders therefore lose SYNC_FILE_DATA below.
  const bool source_normal_file =
      (mask & (SYNC_FILE_SRC_NORMAL | SYNC_FILE_SRC_DIR)) == SYNC_FILE_SRC_NORMAL;
  const bool destination_normal_file =
      (mask & (SYNC_FILE_DST_NORMAL | SYNC_FILE_DST_DIR)) == SYNC_FILE_DST_NORMAL;
  // Content is needed unless the local regular file already has the same sha1. An update that
  // changes just the metadata of an unchanged file thus drops SYNC_FILE_DATA and needs nothing
  // from the received folder.
  if (source_normal_file && !(destination_normal_file && dst->sha1 == remote.sha1)) {
    mask |= SYNC_FILE_DATA;
  } else {
    mask &= ~SYNC_FILE_DATA;
  }
  // No class for the mask: logged, the path is left.
  if (SyncFile::Create(meta_.local_tree_uuid(), meta_.remote_tree_uuid(), mask) == nullptr) {
    return false;
  }
  if ((mask & SYNC_FILE_CONFLICT) != 0) ++conflicts_;

  // Both indexes are sizes taken before the matching push_back. With 4 decisions and 2 local rows
  // stored, the new decision gets index 4 and its local row index 2; -1 marks a path without a
  // local row.
  const uint32_t d = static_cast<uint32_t>(decisions_.size());
  decisions_.push_back(
      Decision{row, mask, dst != nullptr ? static_cast<int32_t>(local_stats_.size()) : -1});
  if (dst != nullptr) local_stats_.push_back(std::move(*local));
  QV_LOG_I("Add SyncTask(path = (%s), sync_mask = %s)", remote.path.c_str(), SyncMaskLogName(mask));
  // Keys are packed into one string and addressed by offset and length, because a pointer would
  // dangle when the string grows. A 40-character key added to an arena of 80 gives at = 80 and
  // size = 40.
  auto keyed = [d](std::string* arena, const std::string& key) {
    Keyed k{d, static_cast<uint32_t>(arena->size()), static_cast<uint32_t>(key.size())};
    arena->append(key);
    return k;
  };
  // The decisions RenameManager takes: a deletion of a present local file, an insertion.
  if (mask == (SYNC_FILE_UPDATE | SYNC_FILE_DST_NORMAL) && dst != nullptr) {
    // The masks are compared whole, so a conflict, or an insertion over a present local file, is
    // no rename candidate. A deletion is keyed by the local sha1 and an insertion by the received
    // one, so equal keys mean equal content.
    candidates_.push_back(keyed(&candidate_keys_, dst->sha1));
    candidate_is_deletion_.push_back(true);
  } else if (mask == (SYNC_FILE_DATA | SYNC_FILE_SRC_NORMAL) ||
             mask == (SYNC_FILE_DATA | SYNC_FILE_UPDATE | SYNC_FILE_SRC_NORMAL)) {
    candidates_.push_back(keyed(&candidate_keys_, remote.sha1));
    candidate_is_deletion_.push_back(false);
  } else if ((mask & SYNC_FILE_DATA) != 0) {
    data_tasks_.push_back(d);
  } else if ((mask & SYNC_FILE_SRC_NORMAL) != 0) {
    meta_tasks_.push_back(d);
  } else {
    removal_tasks_.push_back(keyed(&removal_paths_, remote.path));
  }
  return true;
}

// Matches deletions with insertions of the same sha1, so that a file renamed on the pusher's side
// is moved here instead of deleted and written again. Candidates left without a partner go back to
// the removal and data lists, hence the call must come before those lists are sorted or applied.
void PushSync::PairRenames() {
  const std::string_view keys(candidate_keys_);
  auto key = [&](uint32_t c) { return keys.substr(candidates_[c].at, candidates_[c].size); };
  std::vector<uint32_t> order(candidates_.size());
  for (uint32_t c = 0; c < order.size(); ++c) order[c] = c;
  // Sorting brings equal keys together, and stability keeps candidates of one key in the order
  // their rows arrived, which the matching below relies on.
  std::stable_sort(order.begin(), order.end(),
                   [&](uint32_t a, uint32_t b) { return key(a) < key(b); });
  struct Formed {
    uint32_t at;  // the candidate that completed it: pairs keep this order
    uint32_t from;
    uint32_t to;
  };
  std::vector<Formed> formed;
  std::vector<uint32_t> deletions;   // waiting, of the current key
  std::vector<uint32_t> insertions;  // waiting, of the current key
  std::vector<uint32_t> lone_insertions;
  std::vector<Keyed> lone_deletions;
  for (size_t i = 0; i < order.size();) {
    size_t end = i;
    while (end < order.size() && key(order[end]) == key(order[i])) ++end;
    deletions.clear();
    insertions.clear();
    for (; i < end; ++i) {
      const uint32_t c = order[i];
      // A candidate takes the latest one waiting on the opposite side, and waits itself if there
      // is none, so at most one of the two lists holds entries. For one key, deletions 0 and 1
      // followed by insertions 2 and 5 form the pairs 1 to 2 and 0 to 5.
      std::vector<uint32_t>& others = candidate_is_deletion_[c] ? insertions : deletions;
      if (others.empty()) {
        (candidate_is_deletion_[c] ? deletions : insertions).push_back(c);
        continue;
      }
      const uint32_t other = others.back();
      others.pop_back();
      formed.push_back(candidate_is_deletion_[c] ? Formed{c, c, other} : Formed{c, other, c});
    }
    for (uint32_t c : deletions) lone_deletions.push_back(candidates_[c]);
    for (uint32_t c : insertions) lone_insertions.push_back(candidates_[c].decision);
  }
  // A candidate completes at most one pair, so the at values are distinct and a plain sort gives
  // one fixed order.
  std::sort(formed.begin(), formed.end(),
            [](const Formed& a, const Formed& b) { return a.at < b.at; });

  // A lone deletion is ordered with the removals by its path, which is the received row's.
  for (const Keyed& deletion : lone_deletions) {
    MsgStat stat;
    std::string path;
    if (PushedRow(meta_, decisions_[deletion.decision].row, &stat)) path = stat.path();
    // The old offsets lead into candidate_keys_, which holds sha1 values, so a new Keyed is made
    // over removal_paths_. Its offset is the size before the append below.
    removal_tasks_.push_back(Keyed{deletion.decision, static_cast<uint32_t>(removal_paths_.size()),
                                   static_cast<uint32_t>(path.size())});
    removal_paths_.append(path);
  }
  data_tasks_.insert(data_tasks_.end(), lone_insertions.begin(), lone_insertions.end());
  for (const Formed& pair : formed) {
    const uint32_t from = candidates_[pair.from].decision;
    const uint32_t to = candidates_[pair.to].decision;
    MsgStat from_row;
    MsgStat to_row;
    (void)PushedRow(meta_, decisions_[from].row, &from_row);
    (void)PushedRow(meta_, decisions_[to].row, &to_row);
    QV_LOG_I("Add SyncTaskRename(path_from = (%s), path_to = (%s)", from_row.path().c_str(),
             to_row.path().c_str());
    rename_tasks_.push_back(Pair{from, to});
  }
  // The rename tasks hold decision indexes and the lone deletions have new keys, so nothing refers
  // to the candidates or their key string any more and their memory can go before the batches are
  // built.
  candidates_.clear();
  candidates_.shrink_to_fit();
  candidate_is_deletion_.clear();
  candidate_is_deletion_.shrink_to_fit();
  std::string().swap(candidate_keys_);
}

// Builds the working object of one decision by reading the received row again, so full rows exist
// for just the open batch. The object borrows its rows: the remote one is kept by batch_rows_
// until ReleaseBatch, the local one by local_stats_. Null means the row could not be read or the
// mask has no class.
std::unique_ptr<SyncFile> PushSync::MakeTask(uint32_t d) {
  const Decision& decision = decisions_[d];
  auto remote = std::make_unique<FileStat>();
  MsgStat stat;
  if (!PushedRow(meta_, decision.row, &stat) ||
      FileStat::FromPeer(stat, map_.index_map, map_.slots, remote.get()) != ERR_OK) {
    return nullptr;
  }
  std::unique_ptr<SyncFile> file =
      SyncFile::Create(meta_.local_tree_uuid(), meta_.remote_tree_uuid(), decision.mask);
  if (file == nullptr) return nullptr;
  file->set_local_tree_root(local_root_);
  file->set_local_file_stat(decision.local >= 0 ? local_stats_[decision.local].get() : nullptr);
  file->set_remote_file_stat(remote.get());
  file->set_uri(&uri_);
  batch_rows_.push_back(std::move(remote));
  return file;
}

// Tasks go before the rows they point to. The operation list must be emptied before this is
// called, since its operations point to the tasks.
void PushSync::ReleaseBatch() {
  batch_renames_.clear();
  batch_files_.clear();
  batch_rows_.clear();
}

// Decides on all rows first, as a rename shows up only once both its deletion and its insertion
// are known. A batch that fails sets error_ but does not stop the lists after it; MayContinue is
// what ends them early.
void PushSync::HandleRemoteChanges() {
  uri_ = TableFile::GenUri(meta_.local_tree_uuid());
  authority_ = TableFile::GenAuthority(meta_.local_tree_uuid());

  int refused_rows = 0;
  MsgStat stat;
  for (int row = 0; row < meta_.remote_meta().stats_size(); ++row) {
    FileStat remote;
    if (!PushedRow(meta_, row, &stat) ||
        FileStat::FromPeer(stat, map_.index_map, map_.slots, &remote) != ERR_OK) {
      ++refused_rows;
      continue;
    }
    if (!SyncList::NeedSync(local_tree_->id(), remote.path.c_str())) continue;
    std::unique_ptr<FileStat> local = ReadLocalRow(remote.path);
    (void)AddSyncFile(row, &local, remote);
  }
  if (refused_rows > 0) {
    QV_LOG_W("Skip %d refused rows of pushed Tree(%s)", refused_rows, remote_tree_->uuid().c_str());
  }
  // A damaged page reads as a row that is not there: decisions made on such reads would write
  // over or beside files this device holds.
  if (LocalStoreDamaged()) {
    error_ = ERR_DATABASE_DAMAGED;
    return;
  }
  PairRenames();

  // Everything inside a folder goes before the folder, and the removals go after the renames,
  // which may be what empties a removed folder.
  const std::string_view paths(removal_paths_);
  // Descending order puts a path before its own prefix: "/a/b/c", then "/a/b", then "/a". The view
  // over removal_paths_ has to be taken after PairRenames, which may still append to that string.
  std::stable_sort(removal_tasks_.begin(), removal_tasks_.end(),
                   [&](const Keyed& a, const Keyed& b) {
                     return paths.substr(a.at, a.size) > paths.substr(b.at, b.size);
                   });

  // Received folders need no content and so are among the metadata tasks; applied first, they are
  // in place when renames and new files have to land in them.
  ApplyMetaTasks(&meta_tasks_);
  ApplyRenameTasks();
  ApplyMetaTasks(&removal_tasks_);
  ApplyDataTasks();
  GetEventNotifier()->NotifyDownloadFileNumber(content_rows_changed_);
}

namespace {

// A peer pushes again and again into a tree whose database is damaged (every few seconds, for as
// long as the fault lasts): its refusals are said once, then counted on a line at most a minute.
struct Refusals {
  // Refusals counted since the last line was logged, including the one that triggers the next
  // line.
  int64_t unsaid = 0;
  std::chrono::steady_clock::time_point said;
};
Mutex g_refusals_mutex;
// Shared by all pushes in the process and keyed by tree and database path, so the count carries
// over from one PushSync object to the next.
std::map<std::string, Refusals> g_refusals GUARDED_BY(g_refusals_mutex);

// Logs the first refusal at once and then at most one line a minute. With a push every 5 seconds,
// the first is logged at 0, those at 5 to 55 seconds are counted silently, and the one at 60 logs
// "12 more times". Logging happens after the lock is released.
void SayRefusal(const std::string& tree_uuid, const std::string& path) {
  constexpr auto kCountEvery = std::chrono::minutes(1);
  const auto now = std::chrono::steady_clock::now();
  int64_t unsaid = 0;
  bool first = false;
  {
    MutexAuto lock(&g_refusals_mutex);
    auto [it, added] = g_refusals.try_emplace(tree_uuid + "\n" + path);
    first = added;
    if (!added) {
      ++it->second.unsaid;
      if (now - it->second.said < kCountEvery) return;
    }
    unsaid = it->second.unsaid;
    it->second.unsaid = 0;
    it->second.said = now;
  }
  if (first) {
    QV_LOG_E("Push to Tree(%s) refused: its database %s is damaged", tree_uuid.c_str(),
             path.c_str());
  } else {
    QV_LOG_E("Push to Tree(%s) refused %lld more times: its database %s is damaged",
             tree_uuid.c_str(), static_cast<long long>(unsaid), path.c_str());
  }
}

}  // namespace

// Asked once before any work and again after the local rows were read, because damage may come to
// light during those reads. A true result has already been reported through SayRefusal, so callers
// just stop.
bool PushSync::LocalStoreDamaged() const {
  std::string path;
  if (GetContentResolver()->GetStoreFault(TableFile::GenAuthority(local_tree_->uuid()), &path) !=
      STORE_FAULT_DAMAGED) {
    return false;
  }
  SayRefusal(local_tree_->uuid(), path);
  return true;
}

bool PushSync::MayContinue() const {
  return !IsAborted() && !AbortHasSyncTreeDelete(local_tree_->id(), remote_tree_->id());
}

// Applies the queued operations, sorts out what did not land, and frees the batch's objects. The
// result is the number applied, with a failed batch given as 0, so callers can add it to a total.
int32_t PushSync::CloseBatch(const char* line) {
  int32_t applied = 0;
  const int32_t count = list_->GetCount();
  if (count > 0) applied = GetContentResolver()->ApplyBatch(authority_, *list_);
  list_->Clear();
  // Steps held back because a disk went away as they landed wait for it; they did not fail.
  const MountGuard::Held held = mounts_->EndBatch();
  int32_t skipped = 0;
  if (applied >= 0) {
    skipped = held.steps;
    for (const std::string& folder : held.folders) WaitForDisk(folder);
  }
  // A name the file system refused waits for that, as a sync's does.
  for (const std::unique_ptr<SyncFile>& file : batch_files_) {
    // The flag is read after ApplyBatch has run the operations and before ReleaseBatch destroys
    // the files. Entries may be null where MakeTask or the consistency handler left no object.
    if (file != nullptr && file->name_refused() && file->remote_file_stat() != nullptr) {
      wait_causes_.push_back(NoteNameRefused(local_root_, file->remote_file_stat()->path));
    }
  }
  // Held steps are not failures. Of 10 operations, 7 applied and 3 held is a full success; 6
  // applied and 3 held leaves 1 in not_applied_; a negative result sets no steps aside and counts
  // all 10.
  if (applied != count - skipped) {
    QV_LOG_E("%s", line);
    error_ = ERR_GENERAL;
    not_applied_ += count - std::max(applied, 0) - skipped;
  }
  applied_ += std::max(applied, 0);
  // A batch of refused decisions queued no operation, but its objects go all the same.
  ReleaseBatch();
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
      // The operations have to go here, because the caller releases the objects they point to as
      // soon as the walk returns.
      list->Clear();
      return;
    }
    add(&tasks[i]);
    // The span counts tasks, whether or not they queued an operation. With a span of 3, a batch
    // starting at 0 closes after task 4 and so holds five tasks; the next one starts at 5.
    if (i - first > static_cast<size_t>(kPushSyncBatchSpan) || i + 1 == tasks.size()) {
      close();
      first = i + 1;
    }
  }
}

}  // namespace

// Asks whether the path can land in the local root at all. A true result has already been counted
// and its cause stored, so the caller must not refuse the path a second time.
bool PushSync::CannotExist(const std::string& path) {
  LandingCause cause;
  if (judge_->JudgePath(path, false, &cause) == LandingBlock::kNone) return false;
  ++refused_;
  wait_causes_.push_back(cause);
  return true;
}

void PushSync::Refuse(const char* path, const char* why) {
  QV_LOG_I("SyncTask(path = (%s)) not applied: %s", path, why);
  ++refused_;
}

// A move passes its second path as also, since it needs the disks of both ends. As with
// CannotExist, a true result is already counted.
bool PushSync::WaitsForDisk(const std::string& path, const std::string& also) {
  const std::string* folder = mounts_->Away(path, also);
  if (folder == nullptr) return false;
  WaitForDisk(*folder);
  return true;
}

void PushSync::WaitForDisk(const std::string& folder) {
  // Not logged per file: the pair says its cause once.
  ++refused_;
  ++with_cause_;
  const LandingCause cause = mounts_->CauseOf(folder);
  // A cause is compared with the last one stored, so a run of files under the same absent disk
  // adds one entry, while causes alternating A, B, A add three.
  if (wait_causes_.empty() || wait_causes_.back().block != cause.block ||
      wait_causes_.back().where != cause.where) {
    wait_causes_.push_back(cause);
  }
}

// Counts the file in both unscanned_ and refused_, which lets Run tell whether these are the only
// files waiting. UnscannedChangeLog decides whether this refusal gets a line of its own; -1 stands
// in for the usn when there is no local row.
void PushSync::RefuseUnscanned(const SyncFile* file, const std::string& path) {
  ++unscanned_;
  const FileStat* row = file != nullptr ? file->local_file_stat() : nullptr;
  if (UnscannedChangeLog::Say(local_tree_->uuid(), path, row != nullptr ? row->usn : -1)) {
    Refuse(path.c_str(), "the local file changed since the last scan");
  } else {
    ++refused_;
  }
}

// Serves both the metadata list, whose entries are plain decision indexes, and the removal list,
// whose entries are Keyed; DecisionOf hides the difference. Nothing here reads received content,
// so the operations get no source folder.
template <typename Task>
void PushSync::ApplyMetaTasks(std::vector<Task>* tasks) {
  WalkBatches(
      *tasks, [this] { return MayContinue(); },
      [this](Task* task) {
        batch_files_.push_back(MakeTask(DecisionOf(*task)));
        std::unique_ptr<SyncFile>* slot = &batch_files_.back();
        if (*slot == nullptr) return;
        const std::string path = SourcePath(slot->get());
        // What stands in the mount point of a disk away is not the file the row describes.
        if (WaitsForDisk(path)) return;
        // A removal needs no place for its path, so just decisions with a present source are
        // judged.
        if (((*slot)->mask() & SYNC_FILE_SRC_NORMAL) != 0 && CannotExist(path)) return;
        // The handler may replace or clear the object in the slot. False means the local file no
        // longer matches its row; true with an empty slot means no decision fits; otherwise the
        // mask may be a new one, which is why SYNC_FILE_DATA is tested again below.
        if (!consistent_handler_->Handle(slot)) {
          RefuseUnscanned(slot->get(), path);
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
        // Marks where this task's operations begin, so that Gate covers those and not earlier
        // ones: with 6 queued and 2 added, it starts at index 6.
        const int first = list_->GetCount();
        (*slot)->Handle(list_.get(), nullptr);
        mounts_->Gate(list_.get(), first, path);
      },
      [this] { (void)CloseBatch("Some MetaTask fail."); }, list_.get());
  // A walk stopped by MayContinue leaves the open batch's objects behind, with no CloseBatch to
  // free them.
  ReleaseBatch();
}

void PushSync::HandleHalfAlone(std::unique_ptr<SyncFile>* half, OperationList* list) {
  if (*half == nullptr) return;
  // The half is handled without a folder of received content, so one that still needs data cannot
  // be carried out here.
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

// Applies each pair as one move where the local state allows it, and falls back to its two halves
// where it does not. A pair that waits for a disk or cannot land is held back before the
// consistency handler sees it.
void PushSync::ApplyRenameTasks() {
  WalkBatches(
      rename_tasks_, [this] { return MayContinue(); },
      [this](Pair* pair) {
        std::unique_ptr<SyncFile> deletion = MakeTask(pair->from);
        std::unique_ptr<SyncFile> insertion = MakeTask(pair->to);
        if (deletion == nullptr || insertion == nullptr) return;
        auto rename = std::make_unique<SyncFileRename>(
            std::make_unique<SyncFileFnFrUpdateRenameFrom>(*deletion), std::move(insertion));
        rename->set_local_tree_root(local_root_);
        // The move starts from where the file stands on this device, so the local row's path is
        // preferred and the received one is the fallback.
        const std::string from = rename->from()->local_file_stat() != nullptr
                                     ? rename->from()->local_file_stat()->path
                                     : SourcePath(rename->from().get());
        const std::string to = SourcePath(rename->to().get());
        // A move this device cannot make now waits whole: split, its deletion would go and its
        // file be fetched anew once the folder takes it.
        if (WaitsForDisk(from, to)) {
          batch_renames_.push_back(std::move(rename));
          return;
        }
        LandingCause cause;
        if (rename->from()->local_file_stat() != nullptr &&
            rename->to()->remote_file_stat() != nullptr &&
            judge_->JudgeMove(
                rename->from()->local_file_stat()->path, rename->to()->remote_file_stat()->path,
                rename->to()->remote_file_stat()->length, &cause) != LandingBlock::kNone) {
          ++refused_;
          ++with_cause_;
          wait_causes_.push_back(cause);
          batch_renames_.push_back(std::move(rename));
          return;
        }
        batch_renames_.push_back(std::move(rename));
        std::unique_ptr<SyncFileRename>* slot = &batch_renames_.back();
        const int first = list_->GetCount();
        if (consistent_handler_->Handle(slot)) {
          (*slot)->Handle(list_.get(), nullptr);
        } else {
          // The pair failed its check as a move, so each half goes by its own mask. Both add to
          // the same stretch of the list, and the Gate call below ties all of it to both paths.
          HandleHalfAlone(&(*slot)->from(), list_.get());
          HandleHalfAlone(&(*slot)->to(), list_.get());
        }
        mounts_->Gate(list_.get(), first, from, to);
      },
      [this] { (void)CloseBatch("Some PullMetaTask fail."); }, list_.get());
  ReleaseBatch();
}

// Writes received content into the tree. Each file is hashed before the local file is checked, so
// a missing or damaged transfer is refused early and the time spent hashing does not fall between
// that check and the queued operation.
void PushSync::ApplyDataTasks() {
  WalkBatches(
      data_tasks_, [this] { return MayContinue(); },
      [this](uint32_t* task) {
        batch_files_.push_back(MakeTask(*task));
        std::unique_ptr<SyncFile>* slot = &batch_files_.back();
        if (*slot == nullptr || (*slot)->remote_file_stat() == nullptr) return;
        const FileStat& source = *(*slot)->remote_file_stat();
        if (WaitsForDisk(source.path)) return;
        if (CannotExist(source.path)) return;
        // No separator is added, because the row's path brings its own leading slash, unlike the
        // file name Run joins to the same root.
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
        // source refers to a row reached through the slot, which the handler may replace or clear,
        // so the path is copied before the call and source is not used after it.
        const std::string path = source.path;
        if (!consistent_handler_->Handle(slot)) {
          RefuseUnscanned(slot->get(), path);
          return;
        }
        if (*slot == nullptr) {
          Refuse(path.c_str(), "no decision fits the local file");
          return;
        }
        // The handler may have settled on a decision without content, for which the received
        // folder must not be offered as a source.
        const bool data = ((*slot)->mask() & SYNC_FILE_DATA) != 0;
        const int first = list_->GetCount();
        (*slot)->Handle(list_.get(), data ? tmp_root_.c_str() : nullptr);
        mounts_->Gate(list_.get(), first, path);
      },
      [this] { content_rows_changed_ += CloseBatch("Some DataTask fail."); }, list_.get());
  ReleaseBatch();
}

}  // namespace qv
