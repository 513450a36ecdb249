#include "core/sync/sync_file_conflict.h"

#include <errno.h>
#include <sys/stat.h>

#include <algorithm>

#include "core/foundation/base/file_change.h"
#include "core/foundation/base/log.h"
#include "core/foundation/os/os_file.h"
#include "core/foundation/os/rooted_dir.h"
#include "core/store/content/content_resolver.h"
#include "core/store/content/table_file.h"
#include "core/store/sqlite/cursor.h"
#include "core/store/sqlite/operation_list.h"
#include "core/store/sqlite/selection.h"
#include "core/syncbase/file_stat.h"
#include "core/syncbase/vector_clock.h"

namespace qv {

namespace {

// Writes row's content columns at conflict_path: a row already there is updated (guarded by
// its id and usn) with its local counter raised by one, otherwise a new row with counter 1 is
// inserted. The operation is guarded by condition.
void AddConflictRow(OperationList* list, const Uri& uri, const FileStat& row,
                    const std::string& conflict_path, OperationCondition* condition) {
  static const char* const kColumns[] = {TableFile::COLUMN_ID, TableFile::COLUMN_USN,
                                         TableFile::COLUMN_LOCAL_VCLOCK};
  bool found = false;
  int32_t id = -1;
  int64_t usn = -1;
  int32_t local_vclock = 0;
  {
    Selection selection("%s = ?", TableFile::COLUMN_PATH);
    selection.Put(conflict_path);
    std::unique_ptr<ICursor2> cursor =
        GetContentResolver()->sQuery(uri, kColumns, 3, &selection, nullptr);
    if (cursor->MoveToNext()) {
      found = true;
      id = cursor->GetInt32(0);
      usn = cursor->GetInt64(1);
      local_vclock = cursor->GetInt32(2);
    }
  }  // the cursor holds the database's connection mutex until here
  ContentOperation* op;
  ContentValues* values;
  if (found) {
    UpdateOperation* update =
        list->NewUpdate(uri, "%s = %d AND %s = %lld", TableFile::COLUMN_ID, id,
                        TableFile::COLUMN_USN, static_cast<long long>(usn));
    values = update->GetContentValues();
    sync_file_values::PutContentColumns(values, row);
    values->Put(TableFile::COLUMN_LOCAL_VCLOCK, SaturatingInc(local_vclock));
    op = update;
  } else {
    InsertOperation* insert = list->NewInsert(uri, OP_ON_CONFLICT_IGNORE);
    values = insert->GetContentValues();
    sync_file_values::PutContentColumns(values, row);
    values->Put(TableFile::COLUMN_PATH, conflict_path);
    values->Put(TableFile::COLUMN_LOCAL_VCLOCK, static_cast<int32_t>(1));
    op = insert;
  }
  op->SetCondition(condition, false);
}

// True when nothing (not even a dangling link) is at rel; logs otherwise.
bool ExpectNoent(RootedDir* root, const std::string& rel, const std::string& abs) {
  struct stat st;
  if (root->Lstat(rel, &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) return true;
  QV_LOG_I("File(%s) expected to be noent but not.", abs.c_str());
  return false;
}

}  // namespace

// 0x25

void SyncFileFnFnConflictMeta::Handle(OperationList* list, const char* /*tmp_root*/) {
  const FileStat& destination = *local_file_stat();
  const FileStat& source = *remote_file_stat();
  UpdateOperation* op =
      list->NewUpdate(*uri(), "%s = %d AND %s = %lld", TableFile::COLUMN_ID, destination.id,
                      TableFile::COLUMN_USN, static_cast<long long>(destination.usn));
  ContentValues* values = op->GetContentValues();
  values->Put(TableFile::COLUMN_MTIME, std::max(destination.mtime, source.mtime));
  values->Put(TableFile::COLUMN_UNIX_ATTR, destination.unix_attr | source.unix_attr);
  values->Put(TableFile::COLUMN_WIN_ATTR, destination.win_attr | source.win_attr);
  values->Put(TableFile::COLUMN_ANDROID_ATTR, destination.android_attr | source.android_attr);
  sync_file_values::PutVclock(values, sync_file_values::MergedVclock(source, destination));
  op->SetCondition(this, false);
}

bool SyncFileFnFnConflictMeta::DiskStep(RootedDir* root) {
  const FileStat& destination = *local_file_stat();
  const FileStat& source = *remote_file_stat();
  const std::string& rel = path();
  // The merge holds for the content both rows name; a file written since keeps its own time.
  if (!LocalFileUnchanged(root)) return false;
  if (destination.mtime < source.mtime && root->SetMtime(rel, source.mtime) != 0) {
    QV_LOG_E("SetMtime(%s) fail : %s", AbsPath(rel).c_str(), OsGetLastErr());
    return false;
  }
  if (destination.attr != source.attr &&
      root->Chmod(rel, static_cast<mode_t>(destination.attr | source.attr)) != 0) {
    QV_LOG_E("Chmod(%s) fail : %s", AbsPath(rel).c_str(), OsGetLastErr());
    return false;
  }
  return true;
}

// Local file to a conflict name

void SyncFileFnFnConflictDataMvLocalOnLocal::Handle(OperationList* list, const char* /*tmp_root*/) {
  moved_ = false;
  GenConflictFilePath(&conflict_path_, local_tree_root(), local_file_stat()->path);
  AddConflictRow(list, *uri(), *local_file_stat(), conflict_path_, this);
}

bool SyncFileFnFnConflictDataMvLocalOnLocal::DiskStep(RootedDir* root) {
  const std::string& rel = path();
  std::string abs = AbsPath(rel);
  std::string conflict_abs = AbsPath(conflict_path_);
  if (replacement_ != nullptr) {
    // Without the content that is to take the path, the local file stays where it is.
    std::string tmp_rel;
    struct stat st;
    if (!RelPath(replacement_->tmp_file_path(), &tmp_rel) || root->Stat(tmp_rel, &st) != 0 ||
        !S_ISREG(st.st_mode)) {
      QV_LOG_E("Temp file(%s) of (%s) missing", replacement_->tmp_file_path().c_str(), abs.c_str());
      return false;
    }
  }
  if (!ExpectNoent(root, conflict_path_, conflict_abs)) return false;
  // The conflict row describes the destination row's content: a file written since that row was
  // read stays at the path, and the path is decided again.
  if (!LocalFileUnchanged(root)) return false;
  if (root->Rename(rel, conflict_path_, false) != 0) {
    QV_LOG_E("Rename(%s) to (%s) fail : %s", abs.c_str(), conflict_abs.c_str(), OsGetLastErr());
    return false;
  }
  moved_ = true;
  return true;
}

bool SyncFileFnFnConflictDataMvLocalOnRemote::DiskStep(RootedDir* root) {
  if (local_part_ == nullptr || !local_part_->moved()) {
    // The local content is still at the path: moving the download there would replace it.
    QV_LOG_I("File(%s) kept: its conflict copy was not made", AbsPath(path()).c_str());
    return false;
  }
  return MoveTempIntoPlace(root);
}

// Download to a conflict name

void SyncFileFnFnConflictDataMvRemoteOnRemote::Handle(OperationList* list, const char* tmp_root) {
  SetTmpFromRoot(tmp_root);
  GenConflictFilePath(&conflict_path_, local_tree_root(), local_file_stat()->path);
  AddConflictRow(list, *uri(), *remote_file_stat(), conflict_path_, this);
}

bool SyncFileFnFnConflictDataMvRemoteOnRemote::CanStore(RootedDir* root) const {
  if (!ExpectNoent(root, conflict_path_, AbsPath(conflict_path_))) return false;
  std::string tmp_rel;
  struct stat st;
  if (!RelPath(tmp_file_path(), &tmp_rel) || root->Stat(tmp_rel, &st) != 0 ||
      !S_ISREG(st.st_mode)) {
    QV_LOG_E("Temp file(%s) of (%s) missing", tmp_file_path().c_str(), AbsPath(path()).c_str());
    return false;
  }
  return true;
}

bool SyncFileFnFnConflictDataMvRemoteOnRemote::DiskStep(RootedDir* root) {
  const FileStat& source = *remote_file_stat();
  std::string conflict_abs = AbsPath(conflict_path_);
  if (!ExpectNoent(root, conflict_path_, conflict_abs)) return false;
  std::string tmp_rel;
  if (!RelPath(tmp_file_path(), &tmp_rel)) {
    errno = EXDEV;
    QV_LOG_E("Rename(%s) to (%s) fail : %s", tmp_file_path().c_str(), conflict_abs.c_str(),
             OsGetLastErr());
    return false;
  }
  if (root->SetMtime(tmp_rel, source.mtime) != 0) {
    QV_LOG_E("Set (%s) Mtime fail : %s", source.path.c_str(), OsGetLastErr());
    return false;
  }
  if (root->Chmod(tmp_rel, static_cast<mode_t>(source.attr)) != 0) {
    QV_LOG_E("Chmod(%s) fail : %s", source.path.c_str(), OsGetLastErr());
    return false;
  }
  if (root->Rename(tmp_rel, conflict_path_, false) != 0) {
    QV_LOG_E("Rename(%s) to (%s) fail : %s", tmp_file_path().c_str(), conflict_abs.c_str(),
             OsGetLastErr());
    return false;
  }
  return true;
}

bool SyncFileFnFnConflictDataMvRemoteOnLocal::DiskStep(RootedDir* root) {
  // Merging the vector makes the local content the newer one, which a later sync pushes over
  // the peer's: only while the peer's content is about to be kept here as a conflict copy.
  if (remote_part_ != nullptr && !remote_part_->CanStore(root)) {
    QV_LOG_I("File(%s) keeps its vector: the conflict copy cannot be made",
             AbsPath(path()).c_str());
    return false;
  }
  return true;
}

// Two-part wholes

SyncFileFnFnConflictDataMvLocal::SyncFileFnFnConflictDataMvLocal(int mask) : SyncFileTwoPart(mask) {
  local_.set_replacement(&remote_);
  remote_.set_local_part(&local_);
}

SyncFileFnFnConflictDataMvRemote::SyncFileFnFnConflictDataMvRemote(int mask)
    : SyncFileTwoPart(mask) {
  local_.set_remote_part(&remote_);
}

SyncFileDnFnConflict::SyncFileDnFnConflict(int mask) : SyncFileTwoPart(mask) {
  local_.set_remote_part(&remote_);
}

}  // namespace qv
