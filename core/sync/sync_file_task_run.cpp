// The run of a SyncFileTask's queues: four phases, each in batches that bound one database
// transaction, one metadata file and one transfer.
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/foundation/base/abort.h"
#include "core/foundation/base/event_notifier.h"
#include "core/foundation/base/log.h"
#include "core/foundation/base/unique_fd.h"
#include "core/foundation/os/os_file.h"
#include "core/foundation/os/rooted_dir.h"
#include "core/foundation/os/sha1.h"
#include "core/store/content/content_resolver.h"
#include "core/store/models/tree.h"
#include "core/store/models/tree_manager.h"
#include "core/sync/fetch_ahead.h"
#include "core/sync/push_sync_meta.h"
#include "core/sync/sync_file_task.h"
#include "core/sync/tree_change_observer.h"
#include "core/sync/unscanned_change_log.h"
#include "core/syncbase/file_stat.h"
#include "core/syncbase/path_rules.h"
#include "core/transfer/disk_room.h"
#include "core/transfer/task_monitor.h"
#include "core/transfer/transfer_server.h"
#include "core/transfer/tree_removal.h"

namespace qv {

namespace {

// A pulled-metadata batch is closed by a decision more than this many places after its first.
constexpr size_t kPullMetaBatchSpan = 500;
// Stats in one metadata file of the metadata phase.
constexpr int kPushMetaBatchStats = 10001;
// A data batch is closed by its 501st decision or by the one whose length takes the batch's sum
// over 4 MiB.
constexpr int kDataBatchFiles = 501;
constexpr int64_t kDataBatchBytes = 0x400000;

constexpr char kTarFormat[] = "tar";

const char* SourcePath(const SyncFile& file) {
  return file.remote_file_stat() != nullptr ? file.remote_file_stat()->path.c_str() : "";
}
int64_t SourceLength(const SyncFile& file) {
  return file.remote_file_stat() != nullptr ? file.remote_file_stat()->length : 0;
}
bool HasData(const SyncFile& file) { return (file.mask() & SYNC_FILE_DATA) != 0; }

// The stream name of the metadata file.
std::string MetaTarPath() { return std::string("/") + SYNC_FILE_TASKS_META_FILE; }

// Whether the decision makes a folder where none stands: a new folder, or one in a file's place.
bool MakesFolder(const SyncFile& file) {
  constexpr int kSourceFolder = SYNC_FILE_SRC_NORMAL | SYNC_FILE_SRC_DIR;
  constexpr int kFolderHere = SYNC_FILE_DST_NORMAL | SYNC_FILE_DST_DIR;
  const int mask = file.mask();
  return (mask & SYNC_FILE_DATA) == 0 && (mask & kSourceFolder) == kSourceFolder &&
         (mask & kFolderHere) != kFolderHere;
}

// The rows a try of the decision is made from.
LandingTry TryOf(const SyncFile& file) {
  LandingTry attempt;
  if (const FileStat* source = file.remote_file_stat(); source != nullptr) {
    attempt.source_usn = source->usn;
    attempt.source_sha1 = source->sha1;
  }
  if (file.local_file_stat() != nullptr) attempt.local_usn = file.local_file_stat()->usn;
  return attempt;
}

// Stands in for a row operation's guard (a decision's disk step) while its batch is applied, and
// keeps whether the step was made.
class StepOutcome : public OperationCondition {
 public:
  // owned: the step itself where the operation owned it (a landing gate of MountGuard).
  StepOutcome(OperationCondition* step, std::unique_ptr<OperationCondition> owned)
      : step_(step), owned_(std::move(owned)) {}
  bool Evaluate(ContentOperation* operation) override {
    evaluated_ = true;
    made_ = step_->Evaluate(operation);
    return made_;
  }
  OperationCondition* step() const { return step_; }
  bool evaluated() const { return evaluated_; }
  bool made() const { return made_; }

 private:
  OperationCondition* step_;
  std::unique_ptr<OperationCondition> owned_;
  bool evaluated_ = false;
  bool made_ = false;
};

// Removes the download folder when the phase ends, however it ends. Beneath the root, by
// descriptors: a fetch may have left folders in it whose paths are longer than the system takes,
// and a removal by path failed on them at every run after.
class DownloadFolder {
 public:
  ~DownloadFolder() {
    if (!made_) return;
    UniqueFd root(open(disk_root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (root.valid() && RemoveTreeAt(root.get(), PULL_DATA_TEMP_DIR) == 0) return;
    QV_LOG_E("Delete tmp dir(%s) fail : %s", path_.c_str(), OsGetLastErr());
  }
  // Creates root/.qvtm beneath the root (an existing folder is kept) and marks it hidden. A link
  // or anything but a real folder of that name is refused. ERR_OS_IO on failure.
  err_t Make(const std::string& disk_root, const std::string& path) {
    path_ = path;
    disk_root_ = disk_root;
    RootedDir root(disk_root);
    const std::string rel = std::string("/") + PULL_DATA_TEMP_DIR;
    struct stat st;
    if (!root.ok() || root.CreateDirectory(rel) < 0 || root.Lstat(rel, &st) != 0 ||
        !S_ISDIR(st.st_mode)) {
      if (errno == 0) errno = ENOTDIR;
      QV_LOG_E("Create tmp dir(%s) fail : %s", path.c_str(), OsGetLastErr());
      return ERR_OS_IO;
    }
    made_ = true;
    if (OsAddHiddenAttr(path) != 0) {
      QV_LOG_E("OsAddHiddenAttr(%s) fail : %s", path.c_str(), OsGetLastErr());
      return ERR_OS_IO;
    }
    return ERR_OK;
  }

 private:
  std::string path_;
  std::string disk_root_;
  bool made_ = false;
};

}  // namespace

bool SyncFileTask::MayContinue() {
  if (stopped_) return false;
  const bool aborted = IsAborted();
  stopped_ = aborted || AbortHasSyncTreeDelete(local_tree_->id(), remote_tree_->id());
  if (stopped_) {
    QV_LOG_I("Sync of Tree(%s) with Tree(%s) stopped, its remaining decisions left: %s",
             local_tree_->uuid().c_str(), remote_tree_->uuid().c_str(),
             aborted ? "abort" : "the pair is no longer live");
  }
  return !stopped_;
}

void SyncFileTask::Drop(const char* path, const char* why) {
  QV_LOG_I("SyncTask(path = (%s)) not applied: %s", path, why);
  ++dropped_;
}

void SyncFileTask::Block(const LandingCause& cause) {
  ++dropped_;
  ++blocked_;
  KeepCause(cause);
}

void SyncFileTask::KeepCause(const LandingCause& cause) {
  // A thousand files into one read-only folder wait for one cause.
  if (wait_causes_.empty() || wait_causes_.back().block != cause.block ||
      wait_causes_.back().where != cause.where) {
    wait_causes_.push_back(cause);
  }
}

bool SyncFileTask::WaitsForDisk(const std::string& path, const std::string& also) {
  const std::string* folder = mounts().Away(path, also);
  if (folder == nullptr) return false;
  Block(mounts().CauseOf(*folder));
  return true;
}

bool SyncFileTask::MoveBlocked(SyncFileRename& rename) {
  const SyncFile* from = rename.from().get();
  const SyncFile* to = rename.to().get();
  if (judge_ == nullptr || from == nullptr || to == nullptr || from->local_file_stat() == nullptr ||
      to->remote_file_stat() == nullptr) {
    return false;
  }
  if (WaitsForDisk(from->local_file_stat()->path, to->remote_file_stat()->path)) return true;
  LandingCause cause;
  if (judge_->JudgeMove(from->local_file_stat()->path, to->remote_file_stat()->path,
                        to->remote_file_stat()->length, &cause) == LandingBlock::kNone) {
    return false;
  }
  // Both halves wait: the file stays where its row says, and nothing is fetched for the new path.
  Block(cause);
  return true;
}

std::string SyncFileTask::LocalPath(const std::string& rel) const {
  // A tree at the system root uses an empty prefix, so no "//" arises.
  return (local_tree_root_ == "/" ? std::string() : local_tree_root_) + rel;
}

int32_t SyncFileTask::ApplyOperations(const char* line) {
  const int count = operation_list_.GetCount();
  // Each guard's outcome is kept: a decision whose disk step failed waits by its path. A step held
  // back at its landing because its disk went away is kept apart: it did not fail.
  std::vector<StepOutcome> outcomes;
  outcomes.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    ContentOperation* operation = operation_list_.GetAt(i);
    if (operation->GetCondition() == nullptr) continue;
    outcomes.emplace_back(operation->GetCondition(), operation->ReleaseOwnedCondition());
    operation->SetCondition(&outcomes.back(), false);
  }
  const int32_t applied =
      count > 0 ? GetContentResolver()->ApplyBatch(authority_, operation_list_) : 0;
  // Steps held back because a disk went away as they landed wait for it; they did not fail. The
  // gates live until the batch is ended below.
  int32_t skipped = 0;
  if (applied >= 0) {
    for (const StepOutcome& outcome : outcomes) {
      if (outcome.evaluated() && MountGuard::HeldBack(outcome.step())) ++skipped;
    }
  }
  int32_t unapplied = 0;
  if (applied != count - skipped) {
    QV_LOG_E("%s", line);
    result_ = ERR_GENERAL;
    // Each decision whose disk step failed (a folder that may not be written, a read-only mount)
    // is left unapplied like one the run dropped, and waits for another sync.
    unapplied = count - std::max(applied, 0) - skipped;
    dropped_ += unapplied;
  }
  applied_ += std::max(applied, 0);
  // A failed step waits for the cause a fresh look at the disk names, or as a failure no judge
  // names, which is tried again once something may have ended it rather than at every refresh.
  std::unique_ptr<LandingJudge> fresh;
  std::string last_failed;
  for (const StepOutcome& outcome : outcomes) {
    if (!outcome.evaluated() || MountGuard::HeldBack(outcome.step())) continue;
    const auto* file = dynamic_cast<const SyncFile*>(MountGuard::OwnStep(outcome.step()));
    if (file == nullptr || file->remote_file_stat() == nullptr) continue;
    const std::string& rel = file->remote_file_stat()->path;
    if (outcome.made()) {
      if (AnyLandingFailure()) NoteLanded(local_tree_->id(), remote_tree_->id(), LocalPath(rel));
      continue;
    }
    if (unapplied == 0) continue;
    --unapplied;
    if (rel == last_failed) {
      // The other step of the same decision waits with it, for the same cause.
      ++blocked_;
      continue;
    }
    last_failed = rel;
    if (fresh == nullptr) fresh = std::make_unique<LandingJudge>(local_tree_root_);
    const int64_t bytes = HasData(*file) ? SourceLength(*file) : MakesFolder(*file) ? 0 : -1;
    LandingCause cause;
    if (file->name_refused()) {
      // The file system refused the name: it waits for that, while its folder is on that disk.
      cause = NoteNameRefused(local_tree_root_, rel);
    } else if (fresh->JudgeFailure(rel, bytes, &cause) == LandingBlock::kNone) {
      cause = {LandingBlock::kFailed, LocalPath(rel), 0};
      NoteLandingFailed(local_tree_->id(), remote_tree_->id(), cause.where, TryOf(*file));
    }
    Block(cause);
    --dropped_;  // counted as unapplied above
  }
  const MountGuard::Held held = mounts_ != nullptr ? mounts_->EndBatch() : MountGuard::Held();
  if (applied >= 0) {
    for (const std::string& folder : held.folders) Block(mounts().CauseOf(folder));
  }
  operation_list_.Clear();
  if (count > 0) RefreshFolders();
  return std::max(applied, 0);
}

void SyncFileTask::RefreshFolders() {
  // The run's own disk steps keep the open root right by themselves (its moves and removals of
  // folders drop what they may have moved); only other processes move folders behind its back.
  // Looking every folder up again after each batch cost a lookup for every few files.
  const auto now = std::chrono::steady_clock::now();
  if (run_root_ == nullptr || now - folders_since_ < std::chrono::seconds(1)) return;
  run_root_->ForgetFolders();
  folders_since_ = now;
}

err_t SyncFileTask::Run() {
  // The tree root stays open for the run: every look at the disk and every move of the pulled
  // decisions goes through it rather than opening the root again for each file.
  RootedDir root(local_tree_root_);
  run_root_ = root.ok() ? &root : nullptr;
  folders_since_ = std::chrono::steady_clock::now();
  consistent_handler_.set_open_root(run_root_);
  LandingJudge judge(local_tree_root_);
  judge_ = LandingJudgeOn() ? &judge : nullptr;
  // The mounts are judged afresh for the run, not as the comparison found them.
  if (mounts_ != nullptr) (void)mounts_->EndBatch();
  HandlePullMetaTasks();
  HandlePushMetaTasks();
  HandlePullDataTasks();
  HandlePushDataTasks();
  judge_ = nullptr;
  consistent_handler_.set_open_root(nullptr);
  run_root_ = nullptr;
  return result_;
}

void SyncFileTask::HandlePullMetaTask(std::unique_ptr<SyncFile>* slot) {
  const std::string path = SourcePath(**slot);
  // What stands in the mount point of a disk away is not the file the row describes.
  if (WaitsForDisk(path)) return;
  // What is made at the path (a folder, a file's time and mode) must be able to exist here.
  LandingCause cause;
  if (judge_ != nullptr && ((*slot)->mask() & SYNC_FILE_SRC_NORMAL) != 0 && !HasData(**slot) &&
      judge_->JudgePath(path, false, &cause) != LandingBlock::kNone) {
    Block(cause);
    return;
  }
  if (!consistent_handler_.Handle(slot)) {
    ++unscanned_;
    const FileStat* row = *slot != nullptr ? (*slot)->local_file_stat() : nullptr;
    if (UnscannedChangeLog::Say(local_tree_->uuid(), path, row != nullptr ? row->usn : -1)) {
      Drop(path.c_str(), "the local file changed since the last scan");
    } else {
      ++dropped_;
    }
    return;
  }
  if (*slot == nullptr) {
    Drop(path.c_str(), "no decision fits the local file");
    return;
  }
  if (HasData(**slot)) {
    pull_data_.push_back(std::move(*slot));
    return;
  }
  if (AnyLandingFailure() &&
      LandingFailureHolds(local_tree_->id(), remote_tree_->id(), LocalPath(path), TryOf(**slot))) {
    Block({LandingBlock::kFailed, LocalPath(path), 0});
    return;
  }
  // A folder that cannot be made is judged like a file, and waits with the files to go in it.
  if (judge_ != nullptr && MakesFolder(**slot) &&
      judge_->JudgeFolder(path, &cause) != LandingBlock::kNone) {
    Block(cause);
    return;
  }
  const int first = operation_list_.GetCount();
  (*slot)->Handle(&operation_list_, nullptr);
  mounts().Gate(&operation_list_, first, path);
}

void SyncFileTask::HandleRenameHalfAlone(std::unique_ptr<SyncFile>* half) {
  if (*half == nullptr) return;
  if (HasData(**half)) {
    pull_data_.push_back(std::move(*half));
    return;
  }
  // The deletion half has no disk step of its own (the insertion half would have moved the
  // file); alone it must delete the file, or the file would stay behind a removed row.
  if (dynamic_cast<SyncFileFnFrUpdateRenameFrom*>(half->get()) != nullptr) {
    consistent_handler_.GenNewSyncFile(half, (*half)->mask());
    if (*half == nullptr) return;
  }
  (*half)->Handle(&operation_list_, nullptr);
}

void SyncFileTask::HandlePullMetaTasks() {
  // Children before their folders, after every other decision and after the renames, which may
  // be what empties a removed folder.
  std::stable_sort(pull_removal_.begin(), pull_removal_.end(),
                   [](const std::unique_ptr<SyncFile>& a, const std::unique_ptr<SyncFile>& b) {
                     const char* pa = a != nullptr ? SourcePath(*a) : "";
                     const char* pb = b != nullptr ? SourcePath(*b) : "";
                     return strcmp(pa, pb) > 0;
                   });
  const size_t removals_from = pull_meta_.size();
  for (auto& removal : pull_removal_) pull_meta_.push_back(std::move(removal));
  pull_removal_.clear();

  operation_list_.Clear();
  // pull_meta_ only shrinks into pull_data_ here, so its size is fixed for the walks.
  if (!WalkPullMeta(0, removals_from)) return;

  size_t first = 0;
  for (size_t i = 0; i < pull_renames_.size(); ++i) {
    if (!MayContinue()) {
      operation_list_.Clear();
      return;
    }
    std::unique_ptr<SyncFileRename>* slot = &pull_renames_[i];
    if (*slot != nullptr && !MoveBlocked(**slot)) {
      const std::string from = (*slot)->from() != nullptr ? SourcePath(*(*slot)->from()) : "";
      const std::string to = (*slot)->to() != nullptr ? SourcePath(*(*slot)->to()) : "";
      const int first = operation_list_.GetCount();
      if (consistent_handler_.Handle(slot)) {
        (*slot)->Handle(&operation_list_, nullptr);
      } else {
        HandleRenameHalfAlone(&(*slot)->from());
        HandleRenameHalfAlone(&(*slot)->to());
      }
      mounts().Gate(&operation_list_, first, from, to);
    }
    if (i - first > kPullMetaBatchSpan || i + 1 == pull_renames_.size()) {
      (void)ApplyOperations("Some PullMetaTask fail.");
      first = i + 1;
    }
  }

  (void)WalkPullMeta(removals_from, pull_meta_.size());
}

bool SyncFileTask::WalkPullMeta(size_t begin, size_t end) {
  size_t first = begin;
  for (size_t i = begin; i < end; ++i) {
    if (!MayContinue()) {
      operation_list_.Clear();
      return false;
    }
    std::unique_ptr<SyncFile>* slot = &pull_meta_[i];
    if (*slot != nullptr) HandlePullMetaTask(slot);
    if (i - first > kPullMetaBatchSpan || i + 1 == end) {
      (void)ApplyOperations("Some PullMetaTask fail.");
      first = i + 1;
    }
  }
  return true;
}

bool SyncFileTask::SendMetaFile(MsgPushSyncMeta* meta, IPutTask* task, bool log_failures) {
  std::string bytes;
  const bool serialised = meta->SerializeToString(&bytes);
  meta->mutable_remote_meta()->clear_stats();
  const std::string path = LocalPath(MetaTarPath());
  if (!serialised || CreateFile(path, bytes) != ERR_OK) {
    if (log_failures) QV_LOG_E("Create Meta file fail");
    result_ = ERR_GENERAL;
    return false;
  }
  OsFileStat stat;
  if (OsStat(path, &stat) != 0) {
    if (log_failures) QV_LOG_E("OsStat Meta file fail");
    result_ = ERR_GENERAL;
    return false;
  }
  if (task == nullptr || task->AppendFile(path, MetaTarPath(), stat.length) != ERR_OK) {
    if (log_failures) QV_LOG_E("Apend Meta file fail");
    result_ = ERR_GENERAL;
    return false;
  }
  if (task->Execute() != ERR_OK) result_ = ERR_GENERAL;
  return true;
}

namespace {

void FillMetaHead(MsgPushSyncMeta* meta, const Tree& local, const Tree& remote,
                  const std::vector<std::string>* uuids) {
  // Named from the receiver's side: its tree, then the pusher's.
  meta->set_local_tree_uuid(remote.uuid());
  meta->set_remote_tree_uuid(local.uuid());
  MsgRemoteMeta* rows = meta->mutable_remote_meta();
  if (uuids != nullptr) {
    for (const std::string& uuid : *uuids) rows->add_uuids(uuid);
  }
}

}  // namespace

void SyncFileTask::HandlePushMetaTasks() {
  TaskMonitor monitor(local_tree_->id(), remote_tree_->id(), STATUS_TYPE_UPLOAD, 0, 0);
  MsgPushSyncMeta meta;
  FillMetaHead(&meta, *local_tree_, *remote_tree_, uuids_);
  ITransferServer* server = GetTransferServer();
  bool wrote = false;
  for (size_t i = 0; i < push_meta_.size(); ++i) {
    if (!MayContinue()) break;
    const SyncFile* file = push_meta_[i].get();
    if (file != nullptr && file->remote_file_stat() != nullptr) {
      file->remote_file_stat()->ToMsgStat(meta.mutable_remote_meta()->add_stats());
    }
    const int held = meta.remote_meta().stats_size();
    if (held > 0 && (held >= kPushMetaBatchStats || i + 1 == push_meta_.size())) {
      std::unique_ptr<IPutTask> task(server->CreatePutTask(&monitor, local_tree_->id(), kTarFormat,
                                                           remote_tree_->uuid(), data_uri_));
      wrote = true;
      (void)SendMetaFile(&meta, task.get(), false);
    }
  }
  if (wrote) (void)OsDeleteFile(LocalPath(MetaTarPath()));
}

void SyncFileTask::HandlePullDataTasks() {
  if (!MayContinue()) return;
  // The decisions the disk allows now, in order.
  std::vector<std::unique_ptr<SyncFile>*> kept;
  int32_t files = 0;
  int64_t bytes = 0;
  // A file is fetched only when it can land: its folder takes it and the disks it is written on
  // (the download folder's, and its folder's when that is a disk of its own) have room for it.
  // One that cannot waits for a later sync, without holding back the files after it, and is not
  // fetched again while its cause stands; a full disk is named once while it lasts, not at every
  // try, and the pair's status gives it as the cause.
  DiskRoom room(local_tree_root_);
  bool waits_for_room = false;
  std::shared_ptr<ITreePairStat> pair_stat =
      GetTreeManager()->GetTreePairStat(local_tree_->id(), remote_tree_->id());
  for (auto& slot : pull_data_) {
    if (slot == nullptr) continue;
    const std::string path = SourcePath(*slot);
    if (WaitsForDisk(path)) continue;
    if (!consistent_handler_.Handle(&slot)) {
      QV_LOG_I("file(%s) is not consistent", path.c_str());
      ++dropped_;
      continue;
    }
    if (slot == nullptr) {
      Drop(path.c_str(), "no decision fits the local file");
      continue;
    }
    // A file whose last try failed for a cause no judge names is not fetched again until
    // something may have ended it.
    if (AnyLandingFailure() &&
        LandingFailureHolds(local_tree_->id(), remote_tree_->id(), LocalPath(path), TryOf(*slot))) {
      Block({LandingBlock::kFailed, LocalPath(path), 0});
      continue;
    }
    LandingCause cause;
    if (HasData(*slot) && judge_ != nullptr &&
        judge_->JudgeFile(path, SourceLength(*slot), &cause) != LandingBlock::kNone) {
      if (cause.block == LandingBlock::kNoRoom) waits_for_room = true;
      Block(cause);
      continue;
    }
    kept.push_back(&slot);
    if (HasData(*slot)) {
      ++files;
      bytes += SourceLength(*slot);
    }
  }
  TaskMonitor monitor(local_tree_->id(), remote_tree_->id(), STATUS_TYPE_DOWNLOAD, files, bytes);

  const std::string tmp_dir = LocalPath(std::string("/") + PULL_DATA_TEMP_DIR);
  DownloadFolder folder;
  if (folder.Make(local_tree_root_, tmp_dir) != ERR_OK) {
    // Nothing can be fetched into a root this device may not write: every file waits.
    result_ = ERR_OS_IO;
    dropped_ += static_cast<int32_t>(kept.size());
    return;
  }

  // Opened beneath the open root: the folder just made, not whatever its path names later. One
  // object moves the fetched files out of it on this thread; the other is written by the
  // batches' fetches, one after another on their helper threads, and keeps the folders it
  // opened beneath the folder from one batch to the next.
  std::unique_ptr<RootedDir> tmp;
  std::unique_ptr<RootedDir> fetch_folder;
  if (run_root_ != nullptr) {
    tmp = std::make_unique<RootedDir>(run_root_, std::string("/") + PULL_DATA_TEMP_DIR);
    fetch_folder = std::make_unique<RootedDir>(run_root_, std::string("/") + PULL_DATA_TEMP_DIR);
    if (!fetch_folder->ok()) fetch_folder.reset();
  }
  // One batch is fetched on a helper thread while the one before it is checked and applied
  // here: at most one batch ahead, and the decisions still applied one batch after another.
  FetchAhead fetch(GetTransferServer(), &monitor, local_tree_->id(), remote_tree_->uuid(),
                   data_uri_, tmp_dir, std::move(fetch_folder));
  FetchedFiles* fetched_files = fetch.fetched_files();
  std::unique_ptr<IGetTask> task = fetch.NewBatch();
  int32_t downloaded = 0;
  size_t first_unapplied = 0;  // in kept: the first decision not yet checked and applied
  // Set when a batch ended with ERR_TAR: the disk is full (or no stream could be read at all), so
  // every further batch would fail the same way and name the full disk once more.
  bool stop_fetching = false;
  // A file that waits for room on the root's disk, where it is fetched.
  auto wait_for_room = [&](const FileStat& source) {
    waits_for_room = true;
    Block({LandingBlock::kNoRoom, local_tree_root_, source.length});
  };
  // A file fetched whole and still not landed for a cause no judge names.
  auto wait_after_failure = [&](const SyncFile& file) {
    const std::string abs = LocalPath(file.remote_file_stat()->path);
    NoteLandingFailed(local_tree_->id(), remote_tree_->id(), abs, TryOf(file));
    Block({LandingBlock::kFailed, abs, 0});
  };
  // Checks and applies the decisions of a fetched batch, up to kept[last], in their order. The
  // last batch of the phase has no later one to carry its files.
  auto apply = [&](err_t rc, size_t last, bool last_batch) {
    if (rc != ERR_OK) {
      QV_LOG_I("Execute task fail : %s", quorvel_strerror(rc));
      result_ = ERR_GENERAL;
      operation_list_.Clear();
      // Files of this batch that arrived whole are applied with the next one; after a full disk,
      // or after the last batch, no batch follows, so they are applied now and the rest wait.
      if (rc != ERR_TAR && !last_batch) return;
      if (rc == ERR_TAR) {
        stop_fetching = true;
        waits_for_room = true;
      }
    }
    RefreshFolders();
    for (size_t k = first_unapplied; k <= last; ++k) {
      std::unique_ptr<SyncFile>* slot = kept[k];
      if (*slot == nullptr || (*slot)->remote_file_stat() == nullptr) continue;
      const FileStat& source = *(*slot)->remote_file_stat();
      const std::string fetched = tmp_dir + source.path;
      // The digest of the bytes as they were written: the file is not read back for it.
      std::string sha1;
      if (!fetched_files->Take(source, &sha1)) {
        // A file the full disk refused waits for room; the disk was named already.
        if (rc == ERR_TAR || (room.known() && DiskFullLog::Full(room.dev()))) {
          wait_for_room(source);
          continue;
        }
        QV_LOG_E("FileSha1(%s) fail : %s", fetched.c_str(), quorvel_strerror(ERR_OS_IO));
        if (rc == ERR_OK) {
          // The fetch went through and this file was not written whole here.
          wait_after_failure(**slot);
        } else {
          // The fetch failed on its way: asked for again at the next refresh.
          ++dropped_;
        }
        continue;
      }
      if (sha1 != source.sha1) {
        QV_LOG_E("tmp_file sha1(%s) != remote_file_stat.sha1(%s)", sha1.c_str(),
                 source.sha1.c_str());
        // The source changed since its row was read: another row brings another try.
        wait_after_failure(**slot);
        continue;
      }
      const std::string path = source.path;
      // Judged again now: the disk may have gone while the file was fetched.
      if (const std::string* folder = mounts().AwayNow(path)) {
        Block(mounts().CauseOf(*folder));
        continue;
      }
      if (!consistent_handler_.Handle(slot)) {
        ++unscanned_;
        Drop(path.c_str(), "the local file changed while it was fetched");
        continue;
      }
      if (*slot == nullptr) {
        Drop(path.c_str(), "no decision fits the local file");
        continue;
      }
      if (tmp != nullptr && tmp->ok()) (*slot)->set_open_folders(run_root_, tmp.get(), true);
      const int first = operation_list_.GetCount();
      (*slot)->Handle(&operation_list_, HasData(**slot) ? tmp_dir.c_str() : nullptr);
      mounts().Gate(&operation_list_, first, path);
    }
    downloaded += ApplyOperations("Some PullDataTask fail when local handle");
    // The open folders end with the phase; no decision keeps pointers to them.
    for (size_t k = first_unapplied; k <= last; ++k) {
      if (*kept[k] != nullptr) (*kept[k])->set_open_folders(nullptr, nullptr, false);
    }
    first_unapplied = last + 1;
  };
  int batch_files = 0;
  int64_t batch_bytes = 0;
  for (size_t i = 0; i < kept.size(); ++i) {
    if (!MayContinue()) break;
    SyncFile* file = kept[i]->get();
    bool joins = true;
    if (HasData(*file)) {
      if (task == nullptr ||
          task->AppendFile(file->remote_file_stat()->path, SourceLength(*file)) != ERR_OK) {
        result_ = ERR_GENERAL;
        ++dropped_;
        joins = false;
      } else {
        fetched_files->Expect(*file->remote_file_stat());
      }
    }
    // A decision that could not be appended joins no batch and closes none.
    if (!joins) continue;
    ++batch_files;
    batch_bytes += SourceLength(*file);
    const bool last = i + 1 == kept.size();
    if (!(batch_files >= kDataBatchFiles || batch_bytes > kDataBatchBytes || last)) continue;
    batch_files = 0;
    batch_bytes = 0;

    // The batch before ends first; this one then starts, and the one before is applied while it
    // is fetched.
    const bool previous = fetch.in_flight();
    size_t previous_last = 0;
    const err_t previous_rc = previous ? fetch.Wait(&previous_last) : ERR_OK;
    fetch.Start(std::move(task), i);
    task = fetch.NewBatch();
    if (previous) apply(previous_rc, previous_last, false);
    if (stop_fetching) break;
  }
  if (fetch.in_flight() && stop_fetching) {
    // The batch already on its way meets the same disk: it ends at its next chunk, unapplied.
    fetch.Cancel();
  }
  if (fetch.in_flight()) {
    if (MayContinue()) {
      size_t last = 0;
      const err_t rc = fetch.Wait(&last);
      apply(rc, last, true);
    } else {
      // Stopped: the batch in flight ends at its next chunk and is not applied.
      fetch.Cancel();
    }
  }
  if (stop_fetching) {
    // What the full disk kept from being fetched waits for room with what it refused.
    for (size_t k = first_unapplied; k < kept.size(); ++k) {
      const std::unique_ptr<SyncFile>& file = *kept[k];
      if (file != nullptr && file->remote_file_stat() != nullptr) {
        wait_for_room(*file->remote_file_stat());
      }
    }
  }
  // A folder or a move judged not to fit waits for room as well.
  for (const LandingCause& cause : wait_causes_) {
    if (cause.block == LandingBlock::kNoRoom) waits_for_room = true;
  }
  if (pair_stat != nullptr) pair_stat->SetWaitCause(waits_for_room ? ERR_TAR : ERR_OK);
  GetEventNotifier()->NotifyDownloadFileNumber(downloaded);
}

void SyncFileTask::HandlePushDataTasks() {
  if (!MayContinue()) return;
  std::vector<const SyncFile*> kept;
  int64_t bytes = 0;
  {
    RootedDir root(local_tree_root_);
    for (const auto& slot : push_data_) {
      if (slot == nullptr || slot->remote_file_stat() == nullptr) continue;
      const FileStat& source = *slot->remote_file_stat();
      const std::string abs = LocalPath(source.path);
      if (!root.ok() ||
          !SyncFile::IsFileStatConsistent(&root, source.path, local_tree_root_, &source)) {
        QV_LOG_I("file(%s) is not consistent", abs.c_str());
        ++dropped_;
        // A root that cannot be opened is the disk's fault; a file that moved on since its row
        // waits for this device's scan.
        if (root.ok()) ++unscanned_;
        continue;
      }
      kept.push_back(slot.get());
      bytes += source.length;
    }
  }
  TaskMonitor monitor(local_tree_->id(), remote_tree_->id(), STATUS_TYPE_UPLOAD,
                      static_cast<int32_t>(kept.size()), bytes);
  ITransferServer* server = GetTransferServer();
  auto new_task = [&] {
    return std::unique_ptr<IPutTask>(server->CreatePutTask(&monitor, local_tree_->id(), kTarFormat,
                                                           remote_tree_->uuid(), data_uri_));
  };
  std::unique_ptr<IPutTask> task = new_task();
  MsgPushSyncMeta meta;
  FillMetaHead(&meta, *local_tree_, *remote_tree_, uuids_);
  bool wrote = false;
  int batch_files = 0;
  int64_t batch_bytes = 0;
  for (size_t i = 0; i < kept.size(); ++i) {
    if (!MayContinue()) break;
    const FileStat& source = *kept[i]->remote_file_stat();
    if (task != nullptr &&
        task->AppendFile(LocalPath(source.path), source.path, source.length) == ERR_OK) {
      source.ToMsgStat(meta.mutable_remote_meta()->add_stats());
      ++batch_files;
      batch_bytes += source.length;
    } else {
      // It joins no batch and no metadata, and closes none.
      result_ = ERR_GENERAL;
      continue;
    }
    const bool last = i + 1 == kept.size();
    if (!(batch_files >= kDataBatchFiles || batch_bytes > kDataBatchBytes || last)) continue;
    wrote = true;
    (void)SendMetaFile(&meta, task.get(), true);
    batch_files = 0;
    batch_bytes = 0;
    task = new_task();
  }
  if (wrote) (void)OsDeleteFile(LocalPath(MetaTarPath()));
}

}  // namespace qv
